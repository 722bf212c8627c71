// The virtual module as the platform services see it.
#include "module.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "boot_protocol.h"
#include "buffered_output.h"
#include "faults.h"
#include "modem.h"
#include "trace.h"

namespace vm {

Module& Module::instance() {
  static Module* module = new Module();
  return *module;
}

bool Module::start(const ModuleConfig& config, std::string& error) {
  config_ = config;
  usb0Path_ = (config_.root / "usb0.log").string();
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
  Clock::instance().reset(config.clock, config.start, config.pace);
  Faults::instance().clear();
  for (const CallFault& f : scenario_.callFaults) Faults::instance().arm(f.call, f.nth, f.count);
  Trace::instance().open(traceDir(), scenario_.traceLimitBytes);
  resetDevices();
  {
    std::lock_guard lock(usbMutex_);
    usb0_.clear();
  }
  Modem::instance().boot(scenario_, modemDir(), config.start);
  return true;
}

void Module::writeUsb0(const char* data, size_t size) {
  if (config_.captureUsb0) {
    std::lock_guard lock(usbMutex_);
    usb0_.append(data, size);
    return;
  }
  if (config_.usb0 != Usb0Output::Stdout) {
    Trace::instance().raw(usb0Path_, std::string_view(data, size));
  }
  if (config_.usb0 != Usb0Output::File) {
    BufferedOutput::instance().write(STDOUT_FILENO, std::string_view(data, size));
  }
}

std::string Module::usb0Captured() {
  std::lock_guard lock(usbMutex_);
  return usb0_;
}

void Module::recordBootEnd(const std::string& reason) {
  Modem::instance().endWatchdogBoot(config_.boot, Clock::instance().now());
  Trace::instance().line("boots.log", Clock::instance().now(),
                         "boot " + std::to_string(config_.boot) + " end reason " + reason);
  // Every end of a boot passes here: what the boot wrote is out before the process ends.
  BufferedOutput::instance().flush();
}

void Module::armWatchdogReset() {
  Modem::instance().armWatchdogReset([this] { endBoot("watchdog", kExitWatchdog); });
}

void Module::endBoot(const std::string& reason, int code) {
  recordBootEnd(reason);
  endProcess(code);
}

void Module::endProcess(int code) {
  std::fflush(nullptr);
  if (endChannel_ > STDERR_FILENO) {
    // The server tells the runner at once, and the next boot may start while the kernel still
    // takes this process down: its connections and files are closed first, as its end would
    // close them, so that no peer sees this boot's connection after the next boot's.
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(endChannel_) - 1, 0);
    ::close_range(static_cast<unsigned>(endChannel_) + 1, ~0U, 0);
    char word[32];
    int n = std::snprintf(word, sizeof word, "%s %d", kEndingWord, code);
    (void)!::send(endChannel_, word, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
  std::_Exit(code);
}

bool mapModulePath(const char* modulePath, std::filesystem::path& hostPath) {
  static constexpr std::string_view kPrefix = "/data/azc/mod/";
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
  hostPath = Module::instance().appDir() / std::string(rest);
  return true;
}

}  // namespace vm
