// The radio of the virtual module as the rest of the module sees it: registration and data path.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "at_commands.h"
#include "scenario.h"

namespace vm {

// Registration, operator, signal quality and the packet data context: a part of the modem that the
// SMS store, the sockets and the platform's network services ask about service.
class Radio final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override;
  void boot(Modem& modem) override;

  // True while the firmware can move packets: context 1 was activated this boot, the radio is on,
  // the SIM is in, packet registration is home or roaming and `now` lies outside every coverage
  // gap. A coverage gap takes the data path down; once it ends the path is up again without a new
  // activation.
  bool dataPathUp(DeviceTime now);

  // Circuit-switched registration (home or roaming) at `now`: what SMS and the operator query need.
  bool csRegistered(DeviceTime now);

  // Packet-switched registration status at `now` (a RegStat: home, roaming, searching, denied, not
  // searching): what the platform's network registration service reports.
  int psStat(DeviceTime now);

  // The earliest device time in [from, to] at which the module is circuit-switched registered.
  std::optional<DeviceTime> firstCsRegistered(DeviceTime from, DeviceTime to);

 private:
  void registration(AtCall& c, int Radio::*mode, const char* prefix, bool packet);
  void creg(AtCall& c) { registration(c, &Radio::cregN_, "+CREG", false); }
  void cgreg(AtCall& c) { registration(c, &Radio::cgregN_, "+CGREG", true); }
  void cereg(AtCall& c) { registration(c, &Radio::ceregN_, "+CEREG", true); }
  void cops(AtCall& c);
  void csq(AtCall& c);
  void cfun(AtCall& c);
  void sgact(AtCall& c);
  bool radioOn(DeviceTime t) const;
  int stat(const Timeline<int>& timeline, DeviceTime t) const;
  int csStat(DeviceTime t) const { return scenario_ ? stat(scenario_->csReg, t) : kNotSearching; }
  int psStatLocked(DeviceTime t) const {
    return scenario_ ? stat(scenario_->psReg, t) : kNotSearching;
  }
  bool dataPathUpLocked(DeviceTime now) const;

  // Commands run under the modem's lock, but the socket layer asks about the data path from its
  // own tasks, so the radio keeps a lock of its own.
  mutable std::mutex mutex_;
  const Scenario* scenario_ = nullptr;
  int cregN_ = 0;
  int cgregN_ = 0;
  int ceregN_ = 0;
  // Kept as history so that the SMS store can ask about earlier moments of this boot.
  std::vector<Interval> offPeriods_;
  std::optional<DeviceTime> offSince_;
  bool contextActive_ = false;
};

}  // namespace vm
