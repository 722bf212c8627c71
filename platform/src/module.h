// The virtual module as the platform services see it: root folders, scenario, output channels, and
// the one owner of its state (clock, modem, traces, faults, power cuts, outputs).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "buffered_output.h"
#include "clock.h"
#include "fault_rules.h"
#include "modem.h"
#include "module_root.h"
#include "scenario.h"
#include "trace.h"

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

// The state of a platform service that the module keeps for it: the devices, the PDP services and
// their callback context, the FTP client's options, the OS objects, the firmware's UDP sockets.
// Each is defined in its service's own file and made at its first use.
enum class ServiceSlot { Devices, PdpServices, Callbacks, FtpOptions, OsObjects, Sockets };
inline constexpr std::size_t kServiceSlots = 6;

struct ServiceState {
  virtual ~ServiceState() = default;
};

// One image process is one module: module() reaches it. A test that starts it again (start())
// gets a fresh clock, fault rules, traces, devices and modem boot, as a new boot of the image does.
class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  Clock& clock() { return clock_; }
  BufferedOutput& output() { return output_; }
  Trace& trace() { return trace_; }
  Faults& faults() { return faults_; }
  PowerCuts& powerCuts() { return powerCuts_; }
  Modem& modem() { return modem_; }
  // The state of a service: `State` derives from ServiceState and names its slot as kSlot.
  template <class State>
  State& service() {
    std::atomic<ServiceState*>& slot = services_[static_cast<std::size_t>(State::kSlot)];
    ServiceState* made = slot.load(std::memory_order_acquire);
    if (made == nullptr) made = makeService(State::kSlot, &make<State>);
    return static_cast<State&>(*made);
  }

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
  // In the order they depend on one another: the trace writes through the output, the modem
  // traces and schedules on the clock.
  Clock clock_;
  BufferedOutput output_;
  Trace trace_{output_};
  Faults faults_;
  PowerCuts powerCuts_;
  Modem modem_{clock_, trace_};
  // A service's slot is looked at without the lock by every call of it, and filled once under it.
  std::array<std::atomic<ServiceState*>, kServiceSlots> services_{};
  std::array<std::unique_ptr<ServiceState>, kServiceSlots> ownedServices_;
  std::mutex servicesMutex_;
  template <class State>
  static std::unique_ptr<ServiceState> make() {
    return std::make_unique<State>();
  }
  ServiceState* makeService(ServiceSlot slot, std::unique_ptr<ServiceState> (*make)());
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

// The module of this process, made at its first use (a booted image's main, a test's fixture) and
// never destroyed: task threads, the output's helper thread and a crash handler may still use it
// while the process ends.
inline Module& module() {
  static Module* const owner = new Module();
  return *owner;
}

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
