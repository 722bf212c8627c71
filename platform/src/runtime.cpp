// The platform runtime of an application image: powers the virtual module up and runs M2MB_main
// on the main task, once per process (one process is one boot).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "boot_protocol.h"
#include "clock.h"
#include "faults.h"
#include "m2mb_types.h"
#include "module.h"
#include "os.h"

#ifndef TRACKER_IMAGE_VERSION
#define TRACKER_IMAGE_VERSION "unknown"
#endif

// The two names of the application the runtime knows: its entry point and its switch-off request.
void M2MB_main(int argc, char** argv);
extern volatile UINT8 swoff;

namespace {

void raiseSwitchOff(int) { swoff = 1; }

int usage(const char* why) {
  std::fprintf(stderr,
               "tracker image: %s\n"
               "usage: r2odid.bin --root DIR [--scenario FILE] [--clock virtual|real]\n"
               "                  [--start-us T] [--swoff-at-us T] [--boot N] | --version\n"
               "Normally started by vmodule, once per boot.\n",
               why);
  return vm::kExitBadSetup;
}

}  // namespace

int main(int argc, char** argv) {
  vm::ModuleConfig config;
  unsigned long long swoffAt = 0;
  std::string scenarioPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--version") {
      std::printf("%s\n", TRACKER_IMAGE_VERSION);
      return 0;
    }
    const char* v = value();
    if (v == nullptr) return usage(("missing value after " + arg).c_str());
    if (arg == "--root") {
      config.root = v;
    } else if (arg == "--scenario") {
      scenarioPath = v;
    } else if (arg == "--clock") {
      if (std::strcmp(v, "virtual") == 0) {
        config.clock = vm::ClockMode::Virtual;
      } else if (std::strcmp(v, "real") == 0) {
        config.clock = vm::ClockMode::Real;
      } else {
        return usage("--clock is virtual or real");
      }
    } else if (arg == "--start-us") {
      config.start = std::strtoull(v, nullptr, 10);
    } else if (arg == "--swoff-at-us") {
      swoffAt = std::strtoull(v, nullptr, 10);
    } else if (arg == "--boot") {
      config.boot = std::atoi(v);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (config.root.empty()) return usage("--root is required");
  if (!scenarioPath.empty()) {
    std::ifstream in(scenarioPath);
    if (!in) return usage(("cannot read scenario " + scenarioPath).c_str());
    std::stringstream text;
    text << in.rdbuf();
    config.scenarioText = text.str();
    config.scenarioName = scenarioPath;
  }
  std::string error;
  if (!vm::Module::instance().start(config, error)) return usage(error.c_str());
  vm::PowerCuts::instance().armFromScenario(vm::Module::instance().scenario().powerCuts,
                                            vm::Module::instance().traceDir());
  vm::PowerCuts::instance().traceCalls(vm::Module::instance().scenario().traceFileCalls);

  std::signal(SIGINT, raiseSwitchOff);
  std::signal(SIGTERM, raiseSwitchOff);
  vm::Clock& clock = vm::Clock::instance();
  if (swoffAt != 0) {
    clock.schedule(swoffAt, [] { swoff = 1; });
    // A firmware that does not end after the request is switched off all the same.
    clock.schedule(swoffAt + vm::kSwitchOffGraceUs, [] {
      vm::Module::instance().recordBootEnd("forced-off");
      std::fflush(nullptr);
      std::_Exit(vm::kExitForcedOff);
    });
  }

  vm::adoptCurrentThread(vm::kMainTaskName);
  M2MB_main(argc, argv);
  vm::Module::instance().recordBootEnd("poweroff");
  std::fflush(nullptr);
  std::_Exit(vm::kExitPowerOff);
}
