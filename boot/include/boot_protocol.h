// What the runner and a booted image tell each other.
#pragma once

namespace vm {

// Exit status of an image process.
constexpr int kExitPowerOff = 0;    // the firmware ended after a switch-off request
constexpr int kExitReboot = 10;     // the firmware rebooted the module
constexpr int kExitForcedOff = 11;  // switched off after the firmware ignored the request
constexpr int kExitBadSetup = 12;   // bad arguments or scenario; nothing ran
constexpr int kExitPowerCut = 13;   // the power went (a scenario's power-cut)
constexpr int kExitWatchdog = 14;   // the external watchdog reset the module

// Fork server: `IMAGE --serve FD` loads the image once and starts every boot as a fresh child of
// that loaded process. FD is one end of a SOCK_SEQPACKET socket pair, the server's first
// connection; each message is one packet:
//   image  -> runner  "ready <version>"              once, when the server is up
// and then on every connection, one boot at a time:
//   runner -> image   the boot's arguments           argv[1..], each ended by '\0'; a descriptor
//                                                    passed with it (SCM_RIGHTS) is the boot's
//                                                    device time word (kProgressFdVariable)
//   image  -> runner  "started <pid>"                the boot child runs
//   image  -> runner  "ended <wait status> <cpu>"    the boot child is over (the status as waitpid
//                                                    gives it, its CPU time in microseconds)
// Between boots a connection may ask for another one, for another runner of the same image:
//   runner -> image   "connect"
//   image  -> runner  "connected"                    with the new connection's other end passed
// Each connection is told only of the boots asked for on it. The server ends once every
// connection is closed, after their boots. Each boot child has a socket pair of its own with the
// server, on which it gets its arguments and, when it ends by itself, says
//   child  -> server  "ending <exit status> <cpu>"   its files and connections are closed
// just before it exits (<cpu>: the user and system time it has used, getrusage(RUSAGE_SELF), in
// microseconds); the server then tells "ended" with that CPU time, without waiting for the
// process to be taken down. A word without <cpu> ("ending <exit status>") is taken too, its CPU
// then read from /proc. A child that dies without the word is told as waitpid gives it.
constexpr const char* kServeFlag = "--serve";
constexpr const char* kEndingWord = "ending";
constexpr const char* kServeConnect = "connect";
constexpr const char* kServeConnected = "connected";
constexpr unsigned kServeMessageMax = 65536;

// The runner's watchdog: when this environment variable names a descriptor (a shared memory file
// of 8 bytes), a boot keeps its device time there, so that the runner sees whether time moves.
constexpr const char* kProgressFdVariable = "VMODULE_PROGRESS_FD";

// Device time a reboot takes between the end of one boot and the start of the next.
constexpr unsigned long long kRebootGapUs = 3000000;
// Device time the firmware is given to end after the switch-off request before power goes.
constexpr unsigned long long kSwitchOffGraceUs = 600000000;

}  // namespace vm
