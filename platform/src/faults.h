// Fault injection for platform calls: make the Nth next call of a kind fail.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace vm {

// A kind is the platform call's name ("m2mb_os_q_init", "m2mb_fs_rename", ...). Arming a kind
// with n makes its n-th call from now fail (1 = the very next one); `count` calls in a row fail.
class Faults {
 public:
  static Faults& instance();
  void arm(const std::string& kind, int nth, int count = 1);
  void clear();
  // Counts one call of `kind`; true when this call must fail.
  bool hit(const std::string& kind);

 private:
  struct Rule {
    int callsLeft;  // calls still to pass before the first failure
    int failures;   // failures still to give
  };
  std::mutex mutex_;
  std::map<std::string, Rule> rules_;
};

inline bool faultHit(const char* kind) { return Faults::instance().hit(kind); }

}  // namespace vm
