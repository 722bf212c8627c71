// Fault injection for platform calls, and power cuts at them.
#include "faults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "boot_protocol.h"
#include "clock.h"
#include "module.h"
#include "trace.h"

namespace vm {

// Counts platform calls by name and decides which of them fails or ends the boot. Rules are kept
// under a mutex, with an atomic flag beside them so that calls made while nothing is armed skip
// the lock. A fault rule is consumed as it is hit, while a power cut compares the call's number in
// this boot and ends the process through Module::endBoot.
void Faults::arm(const std::string& kind, int nth, int count) {
  std::lock_guard lock(mutex_);
  rules_[kind] = Rule{nth - 1, count};
  armed_ = true;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  armed_ = false;
}

bool Faults::hit(std::string_view kind) {
  if (!armed_) return false;
  std::lock_guard lock(mutex_);
  if (rules_.empty()) return false;
  auto it = rules_.find(kind);
  if (it == rules_.end()) return false;
  Rule& r = it->second;
  // With arm(kind, 3, 2) this starts at 2: calls 1 and 2 pass, 3 and 4 fail, and the rule is then
  // erased.
  if (r.callsLeft > 0) {
    --r.callsLeft;
    return false;
  }
  if (r.failures > 0) {
    --r.failures;
    if (r.failures == 0) rules_.erase(it);
    return true;
  }
  return false;
}

void PowerCuts::armFromScenario(const std::vector<PowerCut>& cuts,
                                const std::filesystem::path& traceDir) {
  std::vector<std::string> taken;
  std::ifstream in(traceDir / "powercut.log");
  std::string line;
  while (std::getline(in, line)) {
    // Drops the leading time so that the rest can match PowerCut::text(), which cut() logged.
    auto pos = line.find(' ');
    if (pos != std::string::npos) taken.push_back(line.substr(pos + 1));
  }
  std::lock_guard lock(mutex_);
  rules_.clear();
  calls_.clear();
  for (const PowerCut& c : cuts) {
    if (std::find(taken.begin(), taken.end(), c.text()) == taken.end()) rules_.push_back(c);
  }
  armed_ = !rules_.empty();
}

void PowerCuts::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  calls_.clear();
  armed_ = false;
}

int PowerCuts::before(const char* call) {
  // Real numbers start at 1, so 0 tells after() that the call was not counted.
  if (!armed_ && !tracing_) return 0;
  std::lock_guard lock(mutex_);
  int ordinal = ++calls_[call];
  if (tracing_) {
    module().trace().line("files.log", module().clock().now(),
                          std::string(call) + " " + std::to_string(ordinal));
  }
  for (const PowerCut& r : rules_) {
    if (!r.after && r.nth == ordinal && r.call == call) cut(r);
  }
  return ordinal;
}

void PowerCuts::after(const char* call, int ordinal) {
  if (!armed_ || ordinal == 0) return;
  std::lock_guard lock(mutex_);
  for (const PowerCut& r : rules_) {
    if (r.after && r.nth == ordinal && r.call == call) cut(r);
  }
}

void PowerCuts::cut(const PowerCut& rule) {
  // Logged before the process ends, or the next boot would take the same cut again.
  module().trace().line("powercut.log", module().clock().now(), rule.text());
  module().endBoot("power cut", kExitPowerCut);
}

}  // namespace vm
