// The status line of a run a person watches: what the module is doing, taken from the firmware's
// USB0 log (ROOT/usb0.log) and the runner's own events, redrawn in place on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace runner {

// What the run has shown so far.
struct RunFacts {
  std::uint64_t deviceUs = 0;
  double pace = 0;  // device time per wall time lately; 0: not measured yet
  int boots = 0;
  std::string lastEnd;  // end reason of the last boot that ended
  unsigned sent = 0;    // datagrams the firmware sent to the report server (resends included)
  unsigned acked = 0;   // those the report server answered
  unsigned unanswered = 0;
  unsigned sendFailed = 0;
  long backlog = -1;  // positions waiting in the backlog; -1: not said yet
  std::string mqtt = "none";
  unsigned sessions = 0;  // sessions the broker accepted
  unsigned commands = 0;  // messages the broker brought
  std::string lastCommand;
  std::string position;     // "28.52121,77.32247 08:40:01", the newest fix reported
  std::string positionKey;  // its fix time, to keep the newest when resends come late
  std::string update;       // "1.0.7 downloading 45%", "1.0.7 confirmed", ...
  std::string updateVersion;
};

// Takes one line of the firmware's log (or one the runner said) into `facts`.
void takeLogLine(RunFacts& facts, std::string_view line);

// "12m30s", "3h05m10s", "2d04h10m".
std::string formatSpan(std::uint64_t us);

// The line itself, at most `width` columns (0: no limit).
std::string statusText(const RunFacts& facts, const std::string& page, std::size_t width);

// The summary printed when the run ends.
std::string summaryText(const RunFacts& facts, double wallSeconds,
                        const std::filesystem::path& root);

// Reads the lines a file gains, across its rotation (the file renamed away and begun anew).
class LogTail {
 public:
  explicit LogTail(std::filesystem::path file) : file_(std::move(file)) {}
  ~LogTail();
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;
  // Calls `line` for every whole line that arrived since the last call.
  void poll(const std::function<void(std::string_view)>& line);

 private:
  void drain(const std::function<void(std::string_view)>& line);
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t inode_ = 0;
  std::string partial_;
};

// Shows the status of a run on standard error: redrawn in place about once a second on a
// terminal, a plain line every ten seconds otherwise. The runner's own lines go through `say`,
// so that they are not mixed into the status line.
class StatusLine {
 public:
  StatusLine(std::filesystem::path root, std::string page,
             std::function<std::uint64_t()> deviceTime);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void say(const std::string& text);
  void bootStarted(int n);
  void bootEnded(const std::string& reason);
  // Stops the line and prints the summary.
  void finish();

 private:
  void run();
  void refresh();  // reads new log lines, measures the pace; under mutex_
  void drawLocked(bool force);
  void clearLocked();
  std::filesystem::path root_;
  std::string page_;
  std::function<std::uint64_t()> deviceTime_;
  bool tty_ = false;
  std::mutex mutex_;
  RunFacts facts_;
  LogTail tail_;
  bool drawn_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastPlain_ = started_;
  std::chrono::steady_clock::time_point paceWall_ = started_;
  std::uint64_t paceDevice_ = 0;
  std::thread thread_;
};

}  // namespace runner
