// What the runner and a booted image tell each other.
#pragma once

namespace vm {

// Exit status of an image process.
constexpr int kExitPowerOff = 0;       // the firmware ended after a switch-off request
constexpr int kExitReboot = 10;        // the firmware rebooted the module
constexpr int kExitForcedOff = 11;     // switched off after the firmware ignored the request
constexpr int kExitBadSetup = 12;      // bad arguments or scenario; nothing ran
constexpr int kExitPowerCut = 13;      // the power went (a scenario's power-cut)

// Device time a reboot takes between the end of one boot and the start of the next.
constexpr unsigned long long kRebootGapUs = 3000000;
// Device time the firmware is given to end after the switch-off request before power goes.
constexpr unsigned long long kSwitchOffGraceUs = 600000000;

}  // namespace vm
