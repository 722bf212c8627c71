// Output of the module (the USB0 log, trace files) written in blocks instead of one write per line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace vm {

// What is written waits in memory per descriptor until 64 KiB have gathered, until 100 ms of wall
// time have passed since the oldest of it (a helper thread sees to that, so `tail -f` follows a
// run), or until flush(). Every end of a boot flushes, a crash included, so nothing written before
// it is lost; only a kill that cannot be caught loses the last 100 ms.
class BufferedOutput {
 public:
  // The module's one output (vm::Module owns it): its helper thread and a crash handler may use it
  // while the process ends, so it is never destroyed once either has started.
  BufferedOutput() = default;
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  // Off (the default), every write goes straight through, as a test that reads a trace right
  // after an action wants it; a booted image turns it on.
  void setBuffered(bool on);

  void write(int fd, std::string_view bytes);
  // Starts the helper thread now rather than at the first write that waits.
  void startFlusher();
  // Writes out everything that waits.
  void flush();
  // Writes out what waits for `fd`, which is about to be closed.
  void flushFd(int fd);
  // flush() for a crash handler: gives up when the lock is held (by the crashing thread, maybe)
  // rather than risk a deadlock in a dying process.
  void flushFromCrash();

  // The longest a byte waits before it is written.
  static constexpr std::chrono::milliseconds kMaxDelay{100};
  static constexpr size_t kBlock = size_t{64} * 1024;

 private:
  void flushLocked();
  void startFlusherLocked();
  void flusherLoop();

  std::mutex mutex_;
  std::condition_variable pendingCv_;
  std::unordered_map<int, std::string> pending_;
  size_t pendingBytes_ = 0;
  std::chrono::steady_clock::time_point oldest_{};
  bool flusherStarted_ = false;
  bool buffered_ = false;
};

// Installs handlers for the crash signals that write out what waits in `output`, then let the
// crash go on as it would have (the handler found before, or the default action).
void flushOutputOnCrash(BufferedOutput& output);

}  // namespace vm
