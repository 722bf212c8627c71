// Fault injection for platform calls.
#include "faults.h"

namespace vm {

Faults& Faults::instance() {
  static Faults* faults = new Faults();
  return *faults;
}

void Faults::arm(const std::string& kind, int nth, int count) {
  std::lock_guard lock(mutex_);
  rules_[kind] = Rule{nth - 1, count};
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

bool Faults::hit(const std::string& kind) {
  std::lock_guard lock(mutex_);
  if (rules_.empty()) return false;
  auto it = rules_.find(kind);
  if (it == rules_.end()) return false;
  Rule& r = it->second;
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

}  // namespace vm
