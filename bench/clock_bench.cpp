// Cost of the virtual clock and of a boot in virtual time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  if (!vm::module().start(config, error)) {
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
  state.counters["device_s"] = static_cast<double>(vm::module().clock().now()) / 1e6;
}
BENCHMARK(BM_VirtualSleep5ms)->Unit(benchmark::kMillisecond)->Iterations(1);

// Wall time of one boot of a fresh module to the end of the LED greeting (virtual clock):
// vmodule with a fresh root, until the firmware's first bring-up line. The runner is then ended
// by its process id (it switches its boot off and exits).
void BM_BootToEndOfGreeting(benchmark::State& state) {
  for (auto _ : state) {
    vmtest::TempDir dir;
    std::string root = dir.path().string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      char* argv[] = {const_cast<char*>(VMODULE_PATH), const_cast<char*>("--root"), root.data(),
                      const_cast<char*>("--for"),      const_cast<char*>("21s"),    nullptr};
      ::execv(argv[0], argv);
      std::_Exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char buf[4096];
    ssize_t n;
    while (seen.find("Testing AT") == std::string::npos &&
           (n = ::read(out[0], buf, sizeof buf)) > 0) {
      seen.append(buf, static_cast<size_t>(n));
    }
    auto t1 = std::chrono::steady_clock::now();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      while (::read(out[0], buf, sizeof buf) > 0) {
      }
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_BootToEndOfGreeting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
