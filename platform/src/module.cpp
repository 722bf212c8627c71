// The virtual module as the platform services see it.
#include "module.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "boot_protocol.h"
#include "buffered_output.h"
#include "faults.h"
#include "modem.h"
#include "module_root.h"
#include "trace.h"
#include "watchdog.h"

namespace vm {

ServiceState* Module::makeService(ServiceSlot slot, std::unique_ptr<ServiceState> (*make)()) {
  std::size_t i = static_cast<std::size_t>(slot);
  std::lock_guard lock(servicesMutex_);
  if (!ownedServices_[i]) {
    ownedServices_[i] = make();
    services_[i].store(ownedServices_[i].get(), std::memory_order_release);
  }
  return ownedServices_[i].get();
}

bool Module::start(const ModuleConfig& config, std::string& error) {
  config_ = config;
  usb0Path_ = (config_.root / kUsb0Log).string();
  scenario_ = Scenario{};
  std::string_view text =
      config.scenarioText.empty() ? defaultScenarioText() : std::string_view(config.scenarioText);
  if (!parseScenario(text, scenario_, error)) return false;
  if (!config.scenarioName.empty()) scenario_.name = config.scenarioName;
  std::error_code ec;
  std::filesystem::create_directories(appDir(), ec);
  std::filesystem::create_directories(traceDir(), ec);
  std::filesystem::create_directories(modemDir(), ec);
  if (ec) {
    error = "cannot make the module folders under " + config_.root.string() + ": " + ec.message();
    return false;
  }
  clock_.reset(config.clock, config.start, config.pace);
  faults_.clear();
  for (const CallFault& f : scenario_.callFaults) faults_.arm(f.call, f.nth, f.count);
  trace_.open(traceDir(), scenario_.traceLimitBytes);
  writeClockLine();
  resetDevices();
  {
    std::lock_guard lock(usbMutex_);
    usb0_.clear();
    usb0Line_.clear();
    lastFix_ = -1;
  }
  modem_.boot(scenario_, modemDir(), config.start);
  return true;
}

// ROOT/trace/clock.log: one line, rewritten at every boot, of the device time this boot starts at
// and the world's UTC then, as the receiver gives it (the scenario's world start plus the device
// time), so that a reader of the traces can put their device times on the reports' fix times.
// A failed write leaves the previous line or none; the boot goes on without it.
void Module::writeClockLine() {
  const DeviceTime start = config_.start;
  std::time_t world = scenario_.worldStart + static_cast<std::time_t>(start / 1000000);
  std::tm tm{};
  gmtime_r(&world, &tm);
  char utc[80];  // room for any int the fields could hold, as a 32-bit build checks
  std::snprintf(utc, sizeof utc, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((start / 1000) % 1000));
  std::filesystem::path file = traceDir() / "clock.log";
  std::filesystem::path next = traceDir() / "clock.log.new";
  {
    std::ofstream out(next, std::ios::trunc);
    out << formatDeviceTime(start) << " utc " << utc << " imei " << scenario_.imei << " boot "
        << config_.boot << '\n';
    if (!out.flush()) return;
  }
  std::error_code ec;
  std::filesystem::rename(next, file, ec);
}

const char* usb0EventKind(std::string_view line) {
  auto has = [line](std::string_view part) { return line.find(part) != std::string_view::npos; };
  if (line.starts_with("BrokerMsg : ")) return "command";
  if (line == "GPS Fix" || line == "GPS Not Fix") return "fix";
  if (line.starts_with("Firmware is updating to ") ||
      line.starts_with("Firmware Update is in Progress") ||
      line.starts_with("Starting download of remote file "))
    return "downloading";
  if (has("the new image runs on trial")) return "swapped";
  if (!line.starts_with("Update ")) {
    if (has("Firmware update refused: ") || has(" refused and deleted, old application kept"))
      return "refused";
    return nullptr;
  }
  if (has(" not confirmed: ")) return "reverted";
  if (has(" confirmed: ")) return "confirmed";
  if (has(" on trial: ")) return "trial";
  return nullptr;
}

// A USB0 line of an event goes to firmware.log; of the fix lines only those that change it, as
// the firmware logs the fix at every pass.
void Module::traceUsb0Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const char* kind = usb0EventKind(line);
  if (kind == nullptr) return;
  if (std::string_view(kind) == "fix") {
    int fix = line == "GPS Fix" ? 1 : 0;
    if (fix == lastFix_) return;
    lastFix_ = fix;
  }
  std::string text(kind);
  text += ' ';
  text += line;
  trace_.line("firmware.log", clock_.now(), text);
}

void Module::writeUsb0(const char* data, size_t size) {
  {
    std::lock_guard lock(usbMutex_);
    std::string_view rest(data, size);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view piece = rest.substr(0, end);
      size_t room = kUsb0LineMax - std::min(kUsb0LineMax, usb0Line_.size());
      usb0Line_.append(piece.substr(0, std::min(room, piece.size())));
      if (end == std::string_view::npos) break;
      traceUsb0Line(usb0Line_);
      usb0Line_.clear();
      rest.remove_prefix(end + 1);
    }
  }
  if (config_.captureUsb0) {
    std::lock_guard lock(usbMutex_);
    usb0_.append(data, size);
    return;
  }
  if (config_.usb0 != Usb0Output::Stdout) {
    trace_.raw(usb0Path_, std::string_view(data, size));
  }
  if (config_.usb0 != Usb0Output::File) {
    output_.write(STDOUT_FILENO, std::string_view(data, size));
  }
}

std::string Module::usb0Captured() {
  std::lock_guard lock(usbMutex_);
  return usb0_;
}

void Module::recordBootEnd(const std::string& reason) {
  modem_.watchdog().endBoot(config_.boot, clock_.now());
  trace_.line("boots.log", clock_.now(),
              "boot " + std::to_string(config_.boot) + " end reason " + reason);
  // Every end of a boot passes here: what the boot wrote is out before the process ends.
  output_.flush();
}

void Module::armWatchdogReset() {
  modem_.watchdog().armReset([this] { endBoot("watchdog", kExitWatchdog); });
}

void Module::endBoot(const std::string& reason, int code) {
  recordBootEnd(reason);
  endProcess(code);
}

void Module::endProcess(int code) {
  (void)std::fflush(nullptr);  // the process ends either way
  if (endChannel_ > STDERR_FILENO) {
    // The server tells the runner at once, and the next boot may start while the kernel still
    // takes this process down: its connections and files are closed first, as its end would
    // close them, so that no peer sees this boot's connection after the next boot's.
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(endChannel_) - 1, 0);
    ::close_range(static_cast<unsigned>(endChannel_) + 1, ~0U, 0);
    // Its own count of the CPU it used, to the microsecond: the server cannot ask the kernel
    // once the process is gone, and /proc counts the threads that ended to the tick only.
    rusage used{};
    unsigned long long cpuUs = 0;
    if (::getrusage(RUSAGE_SELF, &used) == 0) {
      cpuUs = static_cast<unsigned long long>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) *
                  1000000ull +
              static_cast<unsigned long long>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    }
    char word[48];
    int n = std::snprintf(word, sizeof word, "%s %d %llu", kEndingWord, code, cpuUs);
    (void)!::send(endChannel_, word, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
  std::_Exit(code);
}

bool mapModulePath(const char* modulePath, std::filesystem::path& hostPath) {
  static constexpr std::string_view kPrefix = kAppPath;
  if (modulePath == nullptr) return false;
  std::string_view p(modulePath);
  if (p.rfind(kPrefix, 0) != 0) return false;
  std::string_view rest = p.substr(kPrefix.size());
  if (rest.empty()) return false;
  // Every component must stay inside the folder: no "..", no ".", no empty component.
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  hostPath = module().appDir() / std::string(rest);
  return true;
}

}  // namespace vm
