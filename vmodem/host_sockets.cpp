// The helper thread that makes spare sockets and closes used ones.
#include "host_sockets.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vm {

namespace {

// Spares kept of each kind asked for (a report or a connection attempt takes one), and the
// work gathered before the thread is woken for it: waking it costs about what making one does.
constexpr size_t kSparesPerKind = 8;
constexpr size_t kRefillBelow = 3;
constexpr size_t kClosesGathered = 8;

// The spares of one kind, oldest first, in a fixed ring: taking and making them allocates nothing.
class Spares {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  int takeOldest() {
    int fd = fds_[first_];
    first_ = (first_ + 1) % fds_.size();
    --count_;
    return fd;
  }
  // Only while size() < kSparesPerKind.
  void add(int fd) {
    fds_[(first_ + count_) % fds_.size()] = fd;
    ++count_;
  }

 private:
  std::array<int, kSparesPerKind> fds_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

struct Kind {
  int type;
  int protocol;
  Spares spares;
};

struct Keeper {
  pid_t owner = 0;  // the process whose thread this is: a forked child starts its own
  std::mutex mutex;
  std::condition_variable work;
  std::vector<Kind> kinds;
  // The sockets to close, gathered under the lock, and those the thread is closing: swapped, each
  // keeping the room reserved at the start, so that a close asked for allocates nothing. A close
  // beyond the room (the thread far behind) only grows the list.
  std::vector<int> toClose;
  std::vector<int> closing;

  Keeper() {
    toClose.reserve(4 * kClosesGathered);
    closing.reserve(4 * kClosesGathered);
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return toClose.size() >= kClosesGathered || anyBelow(kRefillBelow); });
      closing.swap(toClose);
      lock.unlock();
      for (int fd : closing) ::close(fd);
      closing.clear();
      lock.lock();
      // By index: a take may add a kind while the lock is let go for the socket call.
      for (size_t i = 0; i < kinds.size(); ++i) {
        while (kinds[i].spares.size() < kSparesPerKind) {
          int type = kinds[i].type, protocol = kinds[i].protocol;
          lock.unlock();
          int fd = ::socket(AF_INET, type, protocol);
          lock.lock();
          if (fd < 0) break;  // out of descriptors: the next take makes its own
          kinds[i].spares.add(fd);
        }
      }
      if (anyBelow(kSparesPerKind)) {
        // Making spares failed (no descriptors left): try again once one is closed.
        work.wait(lock, [&] { return toClose.size() >= kClosesGathered; });
      }
    }
  }

  // Whether a kind has fewer than `n` spares.
  bool anyBelow(size_t n) const {
    for (const Kind& k : kinds) {
      if (k.spares.size() < n) return true;
    }
    return false;
  }
};

// This process's id, kept: asking the kernel on every socket call would cost a system call each.
pid_t processId() {
  static pid_t id = [] {
    ::pthread_atfork(nullptr, nullptr, [] { id = ::getpid(); });
    return ::getpid();
  }();
  return id;
}

// The keeper of this process, started on first use. Never destroyed: its thread runs until the
// process ends. A child forked from a process that had one starts anew: the parent's thread did
// not come along, and its lock may have been held at the fork.
Keeper& keeper() {
  static std::atomic<Keeper*> current{nullptr};
  pid_t self = processId();
  Keeper* k = current.load(std::memory_order_acquire);
  if (k != nullptr && k->owner == self) return *k;
  static std::mutex starting;
  std::lock_guard lock(starting);
  k = current.load(std::memory_order_relaxed);
  if (k == nullptr || k->owner != self) {
    k = new Keeper();
    k->owner = self;
    std::thread([k] { k->run(); }).detach();
    current.store(k, std::memory_order_release);
  }
  return *k;
}

}  // namespace

void startHostSocketHelper() { (void)keeper(); }

int takeHostSocket(int type, int protocol) {
  Keeper& k = keeper();
  {
    std::lock_guard lock(k.mutex);
    Kind* kind = nullptr;
    for (Kind& each : k.kinds) {
      if (each.type == type && each.protocol == protocol) kind = &each;
    }
    if (kind == nullptr) kind = &k.kinds.emplace_back(Kind{type, protocol, {}});
    if (!kind->spares.empty()) {
      int fd = kind->spares.takeOldest();
      if (kind->spares.size() < kRefillBelow) k.work.notify_one();
      return fd;
    }
    k.work.notify_one();
  }
  return ::socket(AF_INET, type, protocol);
}

void closeHostSocketLater(int fd) {
  if (fd < 0) return;
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  k.toClose.push_back(fd);
  if (k.toClose.size() >= kClosesGathered) k.work.notify_one();
}

}  // namespace vm
