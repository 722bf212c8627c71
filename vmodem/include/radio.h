// The radio of the virtual module as the rest of the module sees it: registration and data path.
#pragma once

#include <optional>

#include "scenario.h"

namespace vm {

// True while the firmware can move packets: context 1 was activated this boot, the radio is on,
// the SIM is in, packet registration is home or roaming and `now` lies outside every coverage gap.
// A coverage gap takes the data path down; once it ends the path is up again without a new
// activation.
bool dataPathUp(DeviceTime now);

// Circuit-switched registration (home or roaming) at `now`: what SMS and the operator query need.
bool csRegistered(DeviceTime now);

// Packet-switched registration status at `now` (a RegStat: home, roaming, searching, denied, not
// searching): what the platform's network registration service reports.
int psStat(DeviceTime now);

// The earliest device time in [from, to] at which the module is circuit-switched registered.
std::optional<DeviceTime> firstCsRegistered(DeviceTime from, DeviceTime to);

}  // namespace vm
