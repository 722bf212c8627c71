// Cost of the virtual clock and of a boot in virtual time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "clock.h"
#include "m2mb_os_api.h"
#include "module.h"
#include "module_fixture.h"
#include "os.h"

namespace {

// One virtual-clock event: a task sleeping 5 ms of device time, a million times.
void BM_VirtualSleep5ms(benchmark::State& state) {
  vmtest::TempDir dir;
  vm::ModuleConfig config;
  config.root = dir.path();
  config.captureUsb0 = true;
  std::string error;
  if (!vm::Module::instance().start(config, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  vm::adoptCurrentThread(vm::kMainTaskName);
  for (auto _ : state) {
    for (int i = 0; i < 1000000; ++i) m2mb_os_taskSleep(M2MB_OS_MS2TICKS(5));
  }
  vm::releaseCurrentTask();
  state.counters["ns_per_event"] = benchmark::Counter(
      1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["device_s"] = static_cast<double>(vm::Clock::instance().now()) / 1e6;
}
BENCHMARK(BM_VirtualSleep5ms)->Unit(benchmark::kMillisecond)->Iterations(1);

// Wall time of one boot of a fresh module to the end of the LED greeting (virtual clock):
// vmodule with a fresh root, until the firmware's first bring-up line or its end.
void BM_BootToEndOfGreeting(benchmark::State& state) {
  for (auto _ : state) {
    vmtest::TempDir dir;
    std::string cmd =
        std::string(VMODULE_PATH) + " --root " + dir.path().string() + " --for 21s 2>/dev/null";
    auto t0 = std::chrono::steady_clock::now();
    FILE* out = ::popen(cmd.c_str(), "r");
    char line[512];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      if (std::string(line).find("Testing AT") != std::string::npos) break;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (out != nullptr) {
      std::system(("pkill -TERM -f '" + dir.path().string() + "' >/dev/null 2>&1").c_str());
      ::pclose(out);
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_BootToEndOfGreeting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
