// The fault rules of the virtual module: the Nth next call of a kind fails, or the power is cut at
// it. The module owns them (module.h); platform calls ask through the fault points (faults.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace vm {

// A kind is the platform call's name ("m2mb_os_q_init", "m2mb_fs_rename", ...). Arming a kind
// with n makes its n-th call from now fail (1 = the very next one); `count` calls in a row fail.
class Faults {
 public:
  void arm(const std::string& kind, int nth, int count = 1);
  void clear();
  // Counts one call of `kind`; true when this call must fail.
  bool hit(std::string_view kind);
  // Whether any rule is armed: with none, a call needs no counting.
  bool armed() const { return armed_.load(std::memory_order_relaxed); }

 private:
  struct Rule {
    int callsLeft;  // calls still to pass before the first failure
    int failures;   // failures still to give
  };
  std::mutex mutex_;
  std::map<std::string, Rule, std::less<>> rules_;
  // Whether any rule is armed, for a look without the lock: every platform call asks.
  std::atomic<bool> armed_{false};
};

// Power cuts for tests: the image process ends at once, as if the power went, before or after
// performing the Nth call of a platform function in this boot. The boot record says "power cut"
// and ROOT/trace/powercut.log names the cut, so that later boots of the same root skip it.
class PowerCuts {
 public:
  // Arms the scenario's cuts that no earlier boot of this root has taken.
  void armFromScenario(const std::vector<PowerCut>& cuts, const std::filesystem::path& traceDir);
  // Writes every call counted, with its number in this boot, to ROOT/trace/files.log.
  void traceCalls(bool on) { tracing_ = on; }
  void clear();
  // Counts one call of `call` and cuts when a cut is due before it; returns the call's number.
  int before(const char* call);
  // Cuts when a cut is due after call number `ordinal` of `call`.
  void after(const char* call, int ordinal);

 private:
  [[noreturn]] void cut(const PowerCut& rule);
  std::atomic<bool> armed_{false};
  std::atomic<bool> tracing_{false};
  std::mutex mutex_;
  std::vector<PowerCut> rules_;
  std::map<std::string, int> calls_;
};

}  // namespace vm
