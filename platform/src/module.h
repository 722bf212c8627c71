// The virtual module as the platform services see it: root folders, scenario, output channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.h"
#include "module_root.h"
#include "scenario.h"

namespace vm {

enum class Usb0Output { Stdout, File, Both };

struct ModuleConfig {
  std::filesystem::path root;
  ClockMode clock = ClockMode::Virtual;
  double pace = 1.0;     // real clock: device time per wall time
  DeviceTime start = 0;  // device time at which this boot starts
  int boot = 1;
  std::string scenarioText;  // empty: the embedded default
  std::string scenarioName;
  // USB0 goes to standard output, to ROOT/usb0.log (rotated as the traces are) or to both;
  // tests may capture it instead.
  Usb0Output usb0 = Usb0Output::Stdout;
  bool captureUsb0 = false;
};

class Module {
 public:
  static Module& instance();

  // Powers the module up: folders, clock, faults, devices, modem. On a bad scenario returns false
  // with the reason in `error`.
  bool start(const ModuleConfig& config, std::string& error);

  const std::filesystem::path& root() const { return config_.root; }
  std::filesystem::path appDir() const { return config_.root / kAppFolder; }
  std::filesystem::path traceDir() const { return config_.root / kTraceFolder; }
  std::filesystem::path modemDir() const { return config_.root / kModemFolder; }
  const Scenario& scenario() const { return scenario_; }
  int bootNumber() const { return config_.boot; }

  // The log port USB0. The lines of it the report page shows as events (usb0EventKind) also go to
  // ROOT/trace/firmware.log with the device time they were written at.
  void writeUsb0(const char* data, size_t size);
  std::string usb0Captured();

  // Records how this boot ended (ROOT/trace/boots.log); the runner reads it.
  void recordBootEnd(const std::string& reason);

  // From now on the external watchdog resets the module when the scenario has it reset: the boot
  // ends as "watchdog" (kExitWatchdog). A boot of the image arms it at its start.
  void armWatchdogReset();

  // Ends this boot and its process with exit status `code`: records `reason`, writes out what
  // waits and ends the process (endProcess).
  [[noreturn]] void endBoot(const std::string& reason, int code);
  // Ends the process with exit status `code`. When an image server waits on the end channel
  // (setEndChannel), every other descriptor is closed first and the server told "ending <code>
  // <cpu_us>" (the boot's own CPU time),
  // so that the next boot need not wait until the kernel has taken this process down.
  [[noreturn]] void endProcess(int code);
  void setEndChannel(int channel) { endChannel_ = channel; }

 private:
  ModuleConfig config_;
  Scenario scenario_;
  int endChannel_ = -1;
  std::mutex usbMutex_;
  std::string usb0Path_;  // ROOT/usb0.log, when USB0 goes to a file
  std::string usb0_;
  // The USB0 line being written, up to its end, for firmware.log; cut at kUsb0LineMax bytes.
  std::string usb0Line_;
  int lastFix_ = -1;  // the receiver's fix as the firmware last logged it: 1, 0, -1 not yet
  void writeClockLine();
  void traceUsb0Line(std::string_view line);
};

inline constexpr std::size_t kUsb0LineMax = 480;

// What a line of the firmware's log (no line end) is as an event of the report page: "command",
// "fix", "downloading", "swapped", "trial", "confirmed", "reverted", "refused"; null for the
// other lines.
const char* usb0EventKind(std::string_view line);

// Maps a module path ("/data/azc/mod/...") into ROOT; false for any path that would leave it.
bool mapModulePath(const char* modulePath, std::filesystem::path& hostPath);

// Resets the device tables (file, GPIO, serial, RTC descriptors) for a new boot.
void resetDevices();

}  // namespace vm
