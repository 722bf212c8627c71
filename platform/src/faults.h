// Fault points of the platform calls: make the Nth next call of a kind fail, or cut the power at
// it.
#pragma once

#include "fault_rules.h"
#include "module.h"

namespace vm {

// Every platform call asks, mostly while nothing is armed: that look comes before the name's. A
// call asks under its own name (the caller's __func__, "m2mb_os_q_init"), the one a scenario and
// a test arm it by; a fault of another kind names itself.
inline bool faultHit(const char* kind = __builtin_FUNCTION()) {
  Faults& faults = module().faults();
  return faults.armed() && faults.hit(kind);
}

// Marks one platform call for power cuts: "before" when made, "after" when it goes out of scope,
// that is once the call has been performed. The cut is named by the call (the caller's __func__).
class PowerCutPoint {
 public:
  explicit PowerCutPoint(const char* call = __builtin_FUNCTION())
      : call_(call), ordinal_(module().powerCuts().before(call)) {}
  ~PowerCutPoint() { module().powerCuts().after(call_, ordinal_); }
  PowerCutPoint(const PowerCutPoint&) = delete;
  PowerCutPoint& operator=(const PowerCutPoint&) = delete;

 private:
  const char* call_;
  int ordinal_;
};

}  // namespace vm
