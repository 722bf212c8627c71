// Block writes of the module's output, with a helper thread that bounds how long a byte waits.
#include "buffered_output.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vm {

namespace {

void writeAll(int fd, const char* data, size_t size) {
  while (fd >= 0 && size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void BufferedOutput::setBuffered(bool on) {
  std::lock_guard lock(mutex_);
  if (!on) flushLocked();
  buffered_ = on;
}

void BufferedOutput::write(int fd, std::string_view bytes) {
  if (fd < 0 || bytes.empty()) return;
  std::lock_guard lock(mutex_);
  if (!buffered_) {
    writeAll(fd, bytes.data(), bytes.size());
    return;
  }
  if (pendingBytes_ == 0) {
    oldest_ = std::chrono::steady_clock::now();
    startFlusherLocked();
    pendingCv_.notify_one();
  }
  // Room for two blocks once, kept across flushes: a write then allocates nothing.
  std::string& out = pending_[fd];
  if (out.capacity() < 2 * kBlock) out.reserve(2 * kBlock);
  out.append(bytes);
  pendingBytes_ += bytes.size();
  if (pendingBytes_ >= kBlock) flushLocked();
}

void BufferedOutput::startFlusher() {
  std::lock_guard lock(mutex_);
  startFlusherLocked();
}

void BufferedOutput::startFlusherLocked() {
  if (flusherStarted_) return;
  flusherStarted_ = true;
  std::thread([this] { flusherLoop(); }).detach();
}

void BufferedOutput::flush() {
  std::lock_guard lock(mutex_);
  flushLocked();
}

void BufferedOutput::flushFd(int fd) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  writeAll(fd, it->second.data(), it->second.size());
  pendingBytes_ -= it->second.size();
  pending_.erase(it);
}

void BufferedOutput::flushFromCrash() {
  // The helper thread holds the lock for a moment at a time (it may have just been woken by the
  // first write); the crashing thread itself may hold it (a crash inside a write), so the wait for
  // it is bounded.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return;
    ::sched_yield();
  }
  flushLocked();
  mutex_.unlock();
}

void BufferedOutput::flushLocked() {
  for (auto& [fd, bytes] : pending_) {
    writeAll(fd, bytes.data(), bytes.size());
    bytes.clear();
  }
  pendingBytes_ = 0;
}

void BufferedOutput::flusherLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pendingBytes_ == 0) {
      pendingCv_.wait(lock);
      continue;
    }
    auto due = oldest_ + kMaxDelay;
    if (std::chrono::steady_clock::now() >= due) {
      flushLocked();
    } else {
      pendingCv_.wait_until(lock, due);
    }
  }
}

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[sizeof kCrashSignals / sizeof kCrashSignals[0]];
// What the handler writes out: a signal handler has no other way to it.
std::atomic<BufferedOutput*> crashOutput{nullptr};

void onCrash(int sig, siginfo_t* info, void*) {
  if (BufferedOutput* output = crashOutput.load()) output->flushFromCrash();
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    if (kCrashSignals[i] == sig) ::sigaction(sig, &previous[i], nullptr);
  }
  // A fault re-runs its instruction on return, now under the handler found before; a signal that
  // was sent (abort() among them) is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

void flushOutputOnCrash(BufferedOutput& output) {
  crashOutput = &output;
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = onCrash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    ::sigaction(kCrashSignals[i], &sa, &previous[i]);
  }
}

}  // namespace vm
