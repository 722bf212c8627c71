// Fault points of the platform calls: make the Nth next call of a kind fail, or cut the power at
// it.
#pragma once

#include "fault_rules.h"
#include "module.h"

namespace vm {

// Every platform call asks, mostly while nothing is armed: that look comes before the name's.
inline bool faultHit(const char* kind) {
  Faults& faults = module().faults();
  return faults.armed() && faults.hit(kind);
}

// Marks one platform call for power cuts: "before" when made, "after" when it goes out of scope,
// that is once the call has been performed.
class PowerCutPoint {
 public:
  explicit PowerCutPoint(const char* call)
      : call_(call), ordinal_(module().powerCuts().before(call)) {}
  ~PowerCutPoint() { module().powerCuts().after(call_, ordinal_); }
  PowerCutPoint(const PowerCutPoint&) = delete;
  PowerCutPoint& operator=(const PowerCutPoint&) = delete;

 private:
  const char* call_;
  int ordinal_;
};

}  // namespace vm
