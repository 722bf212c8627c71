// The one clock of the module: every wait of the firmware and of the virtual module goes through
// it.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lean_mutex.h"

namespace vm {

// Device time in microseconds. It runs on across boots: the runner hands each boot the device time
// at which it starts.
using DeviceTime = std::uint64_t;
constexpr DeviceTime kNever = UINT64_MAX;

constexpr DeviceTime ms(std::uint64_t v) { return v * 1000; }
constexpr DeviceTime seconds(std::uint64_t v) { return v * 1000000; }

enum class ClockMode { Virtual, Real };

// The clock's one mutex and a hold of it. Taken by every sleep and every platform primitive, a
// few hundred times a second of the firmware's polling, so it is the lean one; waits on it go
// through condition_variable_any.
using ClockMutex = LeanMutex;
using ClockLock = std::unique_lock<ClockMutex>;

// One blocked task, for the length of one wait; a thread may use the same one for all its waits.
// It carries its own place in the clock's timer heap, so a timed wait allocates nothing.
struct Waiter {
  std::condition_variable_any cv;
  DeviceTime deadline = kNever;
  bool woken = false;
  bool inTimers = false;
  std::size_t heapIndex = 0;
  std::uint64_t order = 0;  // among equal deadlines, the earlier wait wakes first
};

// The waiter of one wait of the calling thread: the thread's own, reused from wait to wait, or a
// spare for a wait made while that one is in use.
class ThreadWaiter {
 public:
  ThreadWaiter();
  ~ThreadWaiter();
  ThreadWaiter(const ThreadWaiter&) = delete;
  ThreadWaiter& operator=(const ThreadWaiter&) = delete;
  Waiter& get() { return *waiter_; }

 private:
  std::optional<Waiter> spare_;
  Waiter* waiter_;
  bool own_;
};

// The timed waiters by deadline: a binary heap of pointers into the waiters themselves.
class TimerHeap {
 public:
  bool empty() const { return heap_.empty(); }
  Waiter& top() const { return *heap_.front(); }
  void push(Waiter& w);
  void erase(Waiter& w);
  void clear();

 private:
  static bool before(const Waiter* a, const Waiter* b) {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->order < b->order;
  }
  void place(std::size_t i, Waiter* w);
  void siftUp(std::size_t i);
  void siftDown(std::size_t i);
  std::vector<Waiter*> heap_;
  std::uint64_t nextOrder_ = 0;
};

// Virtual mode is discrete-event: device time stands still while any attached thread runs and
// jumps to the earliest deadline once every attached thread is blocked in a clock wait. Real I/O
// with a peer may hold a jump (holdForReply) until the peer's answer is readable or a short real
// grace has passed. Real mode follows the wall clock at a pace: device time runs that many times
// as fast as wall time, so that a test can cover hours of device time while it injects faults
// (a peer killed, a link cut) in wall time.
//
// Every platform primitive (queue, semaphore, event group, sleep) waits on the clock's one mutex,
// so that a wake-up and the running count change together and time can never jump between them.
// One module has one clock (vm::Module owns it); a test of the clock alone may make its own.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Starts a new boot: device time `start`, no attached threads, no timers. `pace` (positive)
  // is device time per wall time in real mode; virtual mode ignores it.
  void reset(ClockMode mode, DeviceTime start, double pace = 1.0);

  ClockMode mode() const { return mode_; }
  double pace() const { return pace_; }
  DeviceTime now() {
    // Without the lock: virtual time moves only while every attached thread waits, so a running
    // task reads it exactly, and any other thread reads it before or after a jump, as with the
    // lock.
    if (mode_ == ClockMode::Virtual) return virtualNow_.load(std::memory_order_relaxed);
    return realNow();
  }
  // Device time at which this boot started.
  DeviceTime bootTime() const { return bootTime_; }

  ClockMutex& mutex() { return mutex_; }
  DeviceTime nowLocked(ClockLock&) {
    if (mode_ == ClockMode::Virtual) return virtualNow_.load(std::memory_order_relaxed);
    return realNowLocked();
  }

  // A thread that runs platform tasks counts as running while attached and not waiting.
  void attach();
  void detach();

  // Blocks the calling (attached) thread until `ready()` holds or the deadline passes. Returns the
  // last value of `ready()`. `w` must be reachable by whoever calls wake() on it.
  template <class Ready>
  bool waitFor(ClockLock& lock, Waiter& w, DeviceTime deadline, Ready ready) {
    while (!ready()) {
      if (nowLocked(lock) >= deadline) return false;
      block(lock, w, deadline);
    }
    return true;
  }

  // Sleeps the calling thread for `duration` of device time.
  void sleepFor(DeviceTime duration);

  // The calling (attached) thread is the only one running and nothing else is due by `deadline`:
  // device time goes straight there and true is returned, which is what a wait until then would
  // come to. False when the thread has to wait with the others (clock mutex held).
  bool jumpAloneLocked(DeviceTime deadline);

  // Marks a blocked waiter runnable (clock mutex held). Harmless on a waiter already woken.
  void wakeLocked(Waiter& w);

  // Runs `action` when device time reaches `when`, on the thread that moves time on, with the
  // clock mutex released. Actions must not wait on the clock.
  void schedule(DeviceTime when, std::function<void()> action);

  // Holds time jumps until `fd` is readable or `grace` of real time has passed. Called after the
  // virtual module wrote to a real peer, so that the peer's answer is there when the firmware
  // reads after its own (virtual) wait. `peerDone`, when given, tells that the peer has dealt
  // with what it was sent without answering; it must hold twice in a row, tens of microseconds
  // apart, to end the hold early. It is asked with the clock mutex released. `keep` is kept with
  // the hold until it ends: what `peerDone` looks at, so that the callback itself can hold a bare
  // pointer and fit in std::function's own room. A hold allocates nothing once the clock has
  // seen as many at a time before.
  void holdForReply(int fd, std::chrono::milliseconds grace,
                    std::function<bool()> peerDone = nullptr,
                    std::shared_ptr<const void> keep = nullptr);

  // Statistics for benchmarks.
  std::uint64_t jumps() const { return jumps_; }

  // From now on device time is also stored in `word` whenever it moves (a word shared with the
  // runner, which tells a boot that spins while time stands still from one that works).
  void publishTo(std::atomic<std::uint64_t>* word);

 private:
  DeviceTime realNow();        // takes the clock mutex
  DeviceTime realNowLocked();  // clock mutex held
  // The wall time at which real device time reaches `t` (clock mutex held).
  std::chrono::steady_clock::time_point realWallAt(DeviceTime t) const;
  void block(ClockLock& lock, Waiter& w, DeviceTime deadline);
  // Moves virtual time on (clock mutex held, nothing running). Returns after at least one thing
  // became runnable or after waiting for outside events.
  void advanceLocked(ClockLock& lock, Waiter* self);
  bool settleHoldsLocked(ClockLock& lock);
  void runDueActionsLocked(ClockLock& lock);
  void realTimerLoop();

  struct Hold {
    int fd;
    std::chrono::steady_clock::time_point until;
    std::function<bool()> peerDone;
    std::shared_ptr<const void> keep;
    int doneSeen = 0;  // consecutive looks that found the peer done
  };
  // A due action. The actions are kept sorted by time in a vector that keeps its room, so that
  // scheduling one allocates nothing once the clock has held as many before; of equal times the
  // one scheduled first runs first.
  struct Action {
    DeviceTime when;
    std::function<void()> run;
  };

  ClockMutex mutex_;
  std::atomic<ClockMode> mode_{ClockMode::Virtual};
  DeviceTime bootTime_ = 0;
  std::atomic<DeviceTime> virtualNow_{0};  // changed under mutex_, read without it by now()
  std::chrono::steady_clock::time_point realStart_{};
  double pace_ = 1.0;
  int running_ = 0;
  TimerHeap timers_;
  std::vector<Action> actions_;
  std::vector<Hold> holds_;
  // The lists of one round of settleHoldsLocked, kept from jump to jump with their room: the
  // holds looked at, their descriptors, what their peers told, and the holds that go on.
  std::vector<Hold> looked_;
  std::vector<pollfd> lookFds_;
  std::vector<char> lookDone_;
  std::vector<Hold> stillHeld_;
  std::condition_variable_any idle_;  // wakes a thread that waits for outside events
  bool realTimerStarted_ = false;
  std::condition_variable_any realTimerCv_;
  std::uint64_t jumps_ = 0;
  std::atomic<std::uint64_t>* published_ = nullptr;
};

inline bool Clock::jumpAloneLocked(DeviceTime deadline) {
  // The one running task waits for a deadline before anything else is due: time goes straight
  // there and the task runs on, as the slow path of block() would have it, without the timer heap.
  if (mode_ != ClockMode::Virtual || running_ != 1 || deadline == kNever || !holds_.empty() ||
      (!timers_.empty() && deadline >= timers_.top().deadline) ||
      (!actions_.empty() && deadline >= actions_.front().when)) {
    return false;
  }
  if (deadline > virtualNow_.load(std::memory_order_relaxed)) {
    virtualNow_.store(deadline, std::memory_order_relaxed);
    ++jumps_;
    if (published_ != nullptr) published_->store(deadline, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace vm
