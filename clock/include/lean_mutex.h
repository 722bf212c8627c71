// A mutex for short sections taken hundreds of times per second of the firmware's polling: free,
// it costs one atomic exchange each way and no library call; taken, the waiter sleeps on the word.
#pragma once

#include <atomic>

namespace vm {

class LeanMutex {
 public:
  void lock() {
    int free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire)) lockContended();
  }
  bool try_lock() {
    int free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  // State 2: locked, maybe with waiters; whoever takes it so wakes one on unlock.
  void lockContended() {
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
  }
  std::atomic<int> state_{0};
};

}  // namespace vm
