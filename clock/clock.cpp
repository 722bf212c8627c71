// The one clock of the module: discrete-event virtual time or the wall clock.
#include "clock.h"

#include <poll.h>

#include <algorithm>
#include <thread>

namespace vm {

namespace {

// From the start of one look at a peer that may be done with what it was sent to the start of the
// next: long enough for a peer that was only between two steps to show it is still at work, short
// enough that a keep-alive the broker only reads costs next to nothing.
constexpr std::chrono::microseconds kProbeGap(50);
// How long a hold for an answer looks on the CPU before it sleeps: a peer on loopback mostly
// answers within it, and the thread that waits is then running when the answer comes, not woken.
constexpr std::chrono::microseconds kReplySpin(50);
// Gaps between looks spent on the CPU before the hold sleeps through them: a peer done with its
// data is mostly told within a few looks, and one that cannot be told (a peer in this process)
// must not keep a core busy for the whole grace.
constexpr int kSpunGaps = 8;

}  // namespace

void TimerHeap::place(std::size_t i, Waiter* w) {
  heap_[i] = w;
  w->heapIndex = i;
}

void TimerHeap::siftUp(std::size_t i) {
  Waiter* w = heap_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!before(w, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, w);
}

void TimerHeap::siftDown(std::size_t i) {
  Waiter* w = heap_[i];
  std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], w)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, w);
}

void TimerHeap::push(Waiter& w) {
  w.order = nextOrder_++;
  w.inTimers = true;
  heap_.push_back(&w);
  siftUp(heap_.size() - 1);
}

void TimerHeap::erase(Waiter& w) {
  if (!w.inTimers) return;
  w.inTimers = false;
  std::size_t i = w.heapIndex;
  Waiter* last = heap_.back();
  heap_.pop_back();
  if (last == &w) return;
  place(i, last);
  siftUp(i);
  siftDown(last->heapIndex);
}

void TimerHeap::clear() {
  for (Waiter* w : heap_) w->inTimers = false;
  heap_.clear();
}

namespace {

struct OwnWaiter {
  Waiter waiter;
  bool busy = false;
};

OwnWaiter& ownWaiter() {
  thread_local OwnWaiter own;
  return own;
}

}  // namespace

ThreadWaiter::ThreadWaiter() {
  OwnWaiter& own = ownWaiter();
  own_ = !own.busy;
  if (own_) {
    own.busy = true;
    waiter_ = &own.waiter;
  } else {
    waiter_ = &spare_.emplace();
  }
  waiter_->woken = false;
  waiter_->deadline = kNever;
}

ThreadWaiter::~ThreadWaiter() {
  if (own_) ownWaiter().busy = false;
}

void Clock::reset(ClockMode mode, DeviceTime start, double pace) {
  ClockLock lock(mutex_);
  mode_ = mode;
  bootTime_ = start;
  pace_ = pace;
  virtualNow_.store(start, std::memory_order_relaxed);
  realStart_ = std::chrono::steady_clock::now();
  running_ = 0;
  timers_.clear();
  actions_.clear();
  holds_.clear();
  jumps_ = 0;
  // Room made once for what a boot's passes use at a time (a report's hold, a send's, the
  // watchdog's look and a scenario event), so that none of them allocates in a pass.
  constexpr std::size_t kRoom = 16;
  actions_.reserve(kRoom);
  for (std::vector<Hold>* holds : {&holds_, &looked_, &stillHeld_}) holds->reserve(kRoom);
  lookFds_.reserve(kRoom);
  lookDone_.reserve(kRoom);
}

DeviceTime Clock::realNowLocked() {
  std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - realStart_;
  return bootTime_ + static_cast<DeviceTime>(elapsed.count() * pace_);
}

std::chrono::steady_clock::time_point Clock::realWallAt(DeviceTime t) const {
  // Rounded up, so that device time has reached `t` when a wait until then ends. A deadline
  // decades away is as good as never, and further would overflow the wall clock's count.
  constexpr double kFarUs = 1e15;
  double us = t > bootTime_ ? std::min(static_cast<double>(t - bootTime_) / pace_, kFarUs) : 0.0;
  return realStart_ + std::chrono::ceil<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double, std::micro>(us));
}

DeviceTime Clock::realNow() {
  ClockLock lock(mutex_);
  return nowLocked(lock);
}

void Clock::attach() {
  ClockLock lock(mutex_);
  ++running_;
}

void Clock::detach() {
  ClockLock lock(mutex_);
  --running_;
  // The last running thread left: move time on for the blocked ones from here, since none of
  // them is awake to do it.
  while (mode_ == ClockMode::Virtual && running_ == 0 &&
         (!timers_.empty() || !actions_.empty() || !holds_.empty())) {
    advanceLocked(lock, nullptr);
  }
}

void Clock::wakeLocked(Waiter& w) {
  if (w.woken) return;
  w.woken = true;
  ++running_;
  timers_.erase(w);
  w.cv.notify_one();
  idle_.notify_all();
}

void Clock::block(ClockLock& lock, Waiter& w, DeviceTime deadline) {
  if (jumpAloneLocked(deadline)) {
    w.woken = true;
    return;
  }
  w.woken = false;
  w.deadline = deadline;
  if (deadline != kNever) timers_.push(w);
  --running_;
  if (mode_ == ClockMode::Virtual) {
    while (!w.woken) {
      if (running_ == 0) {
        advanceLocked(lock, &w);
      } else {
        w.cv.wait(lock);
      }
    }
  } else {
    auto until = realWallAt(deadline);
    while (!w.woken) {
      if (deadline == kNever) {
        w.cv.wait(lock);
        continue;
      }
      if (w.cv.wait_until(lock, until) == std::cv_status::timeout && !w.woken) wakeLocked(w);
    }
  }
  timers_.erase(w);
}

void Clock::advanceLocked(ClockLock& lock, Waiter* self) {
  if (!holds_.empty()) {
    settleHoldsLocked(lock);
    return;
  }
  DeviceTime next = kNever;
  if (!timers_.empty()) next = timers_.top().deadline;
  if (!actions_.empty()) next = std::min(next, actions_.front().when);
  if (next == kNever) {
    // Nothing in this module can happen by itself any more; only an outside event (a peer's
    // data, a signal) can wake a task.
    if (self != nullptr) idle_.wait(lock);
    return;
  }
  if (next > virtualNow_.load(std::memory_order_relaxed)) {
    virtualNow_.store(next, std::memory_order_relaxed);
    ++jumps_;
    if (published_ != nullptr) published_->store(next, std::memory_order_relaxed);
  }
  runDueActionsLocked(lock);
  while (!timers_.empty() &&
         timers_.top().deadline <= virtualNow_.load(std::memory_order_relaxed)) {
    wakeLocked(timers_.top());
  }
}

bool Clock::settleHoldsLocked(ClockLock& lock) {
  static bool settling = false;
  if (settling) {
    idle_.wait(lock);
    return false;
  }
  settling = true;
  // Looks at peers are a gap apart from start to start: a look itself takes a good part of one.
  auto lastLook = std::chrono::steady_clock::now();
  std::vector<Hold>& current = looked_;
  std::vector<pollfd>& fds = lookFds_;
  std::vector<char>& done = lookDone_;
  std::vector<Hold>& left = stillHeld_;
  for (int round = 0; !holds_.empty() && running_ == 0; ++round) {
    // Swapped and cleared, never made anew: each list keeps its room from round to round.
    current.clear();
    current.swap(holds_);
    fds.clear();
    auto first = current.front().until;
    bool probing = false;
    for (const Hold& h : current) {
      fds.push_back(pollfd{h.fd, POLLIN, 0});
      first = std::min(first, h.until);
      probing = probing || h.peerDone != nullptr;
    }
    lock.unlock();
    // The first stretch of a wait for an answer, and the first gaps between two looks at a peer,
    // are spent on the CPU: the waiting thread is running when the answer comes, not woken, and a
    // sleep as short as a gap would overshoot by the kernel's timer slack, as long again.
    bool spunGap = probing && round < kSpunGaps;
    auto nextLook = lastLook + kProbeGap;
    auto spinUntil = std::min(first, probing ? (spunGap ? nextLook : lastLook)
                                             : std::chrono::steady_clock::now() + kReplySpin);
    int ready = 0;
    while ((ready = ::poll(fds.data(), fds.size(), 0)) == 0 &&
           std::chrono::steady_clock::now() < spinUntil) {
    }
    if (ready == 0 && !spunGap) {
      auto now = std::chrono::steady_clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          (probing ? std::min(first, nextLook) : first) - now);
      wait = std::max(wait, std::chrono::nanoseconds(0));
      timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                       static_cast<long>(wait.count() % 1000000000)};
      ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    }
    done.assign(current.size(), 0);
    if (probing) lastLook = std::chrono::steady_clock::now();
    for (size_t i = 0; i < current.size(); ++i) {
      if (fds[i].revents == 0 && current[i].peerDone != nullptr) {
        done[i] = static_cast<char>(current[i].peerDone());
      }
    }
    lock.lock();
    auto realNow = std::chrono::steady_clock::now();
    left.clear();
    for (size_t i = 0; i < current.size(); ++i) {
      Hold& h = current[i];
      h.doneSeen = done[i] ? h.doneSeen + 1 : 0;
      bool over = fds[i].revents != 0 || realNow >= h.until || h.doneSeen >= 2;
      if (!over) left.push_back(std::move(h));
    }
    // Holds taken meanwhile stay.
    for (Hold& h : holds_) left.push_back(std::move(h));
    holds_.swap(left);
  }
  // What ended lets go of its peer's look and what it kept alive.
  current.clear();
  left.clear();
  settling = false;
  idle_.notify_all();
  return true;
}

void Clock::runDueActionsLocked(ClockLock& lock) {
  while (!actions_.empty() && actions_.front().when <= nowLocked(lock)) {
    auto action = std::move(actions_.front().run);
    actions_.erase(actions_.begin());
    ++running_;
    lock.unlock();
    action();
    lock.lock();
    --running_;
  }
}

void Clock::sleepFor(DeviceTime duration) {
  ClockLock lock(mutex_);
  ThreadWaiter waiter;
  Waiter& w = waiter.get();
  DeviceTime deadline = nowLocked(lock) + duration;
  waitFor(lock, w, deadline, [] { return false; });
}

void Clock::schedule(DeviceTime when, std::function<void()> action) {
  ClockLock lock(mutex_);
  // After the last of equal time, as a multimap would place it.
  auto at = std::upper_bound(actions_.begin(), actions_.end(), when,
                             [](DeviceTime t, const Action& a) { return t < a.when; });
  actions_.insert(at, Action{when, std::move(action)});
  idle_.notify_all();
  if (mode_ == ClockMode::Real) {
    if (!realTimerStarted_) {
      realTimerStarted_ = true;
      std::thread([this] { realTimerLoop(); }).detach();
    }
    realTimerCv_.notify_one();
  }
}

void Clock::realTimerLoop() {
  ClockLock lock(mutex_);
  for (;;) {
    // After a reset to virtual time (tests do it in one process) the actions are the virtual
    // clock's to run.
    if (actions_.empty() || mode_ != ClockMode::Real) {
      realTimerCv_.wait(lock);
      continue;
    }
    auto until = realWallAt(actions_.front().when);
    if (realTimerCv_.wait_until(lock, until) == std::cv_status::timeout) {
      runDueActionsLocked(lock);
    }
  }
}

void Clock::holdForReply(int fd, std::chrono::milliseconds grace, std::function<bool()> peerDone,
                         std::shared_ptr<const void> keep) {
  ClockLock lock(mutex_);
  if (mode_ != ClockMode::Virtual) return;
  holds_.push_back(
      Hold{fd, std::chrono::steady_clock::now() + grace, std::move(peerDone), std::move(keep)});
}

void Clock::publishTo(std::atomic<std::uint64_t>* word) {
  ClockLock lock(mutex_);
  published_ = word;
  if (word != nullptr) word->store(nowLocked(lock), std::memory_order_relaxed);
}

}  // namespace vm
