// The status line of a run: the firmware's log lines read as facts, and their drawing.
#include "run_status.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "module_root.h"
#include "report_decode.h"

namespace runner {

namespace {

// Keeps a status line of a run on standard error and prints a summary at its end. LogTail cuts the
// growing USB0 log into lines, takeLogLine turns the ones it knows into RunFacts, and statusText
// and summaryText draw those facts. StatusLine joins them: its thread refreshes and draws about
// once a second, while other threads report messages and boots into the same facts, so all of this
// happens under mutex_. finish must be able to stop that thread before it prints the summary.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A report "<IMEI>$GPRMC,...", read as the report server reads it: the position shown.
void takeReport(RunFacts& f, std::string_view report) {
  report::Decoded d = report::decode(report);
  if (d.malformed || !d.utc || d.utc->size() < 19) return;
  // The newest fix by its own time (the stored form sorts as the times it names): a position
  // forwarded from the backlog is an old one.
  if (!f.positionKey.empty() && *d.utc < f.positionKey) return;
  // The key is taken even when the report has no fix, so a newer "no fix" replaces an older
  // position and keeps later backlog reports from bringing it back.
  f.positionKey = *d.utc;
  // The time of day is read from positions 11 to 18, which is why texts shorter than 19 were
  // turned away above.
  std::string time = d.utc->substr(11, 8);
  if (!d.fix.value_or(false) || !d.latitude || !d.longitude) {
    f.position = "no fix " + time;
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.5f,%.5f %s", *d.latitude, *d.longitude, time.c_str());
  f.position = text;
}

// The version in "Firmware is updating to 1.0.7..." and the like: the word after `prefix`.
std::string wordAfter(std::string_view line, std::string_view prefix) {
  std::size_t at = line.find(prefix);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + prefix.size());
  std::size_t end = 0;
  // A dot ends the word only when it is the last character or is followed by a dot or a blank. In
  // "1.0.7..." the first two dots are followed by digits and stay, the third is followed by a dot,
  // and the result is "1.0.7".
  while (end < rest.size() && rest[end] != ' ' && rest[end] != ':' &&
         !(rest[end] == '.' &&
           (end + 1 == rest.size() || rest[end + 1] == '.' || rest[end + 1] == ' '))) {
    ++end;
  }
  // The cut at 32 characters keeps an odd log line from filling the status line.
  return std::string(rest.substr(0, std::min<std::size_t>(end, 32)));
}

// The number before "%" in a download's progress line "<file> 45.00% 123456".
bool progress(std::string_view line, std::string& percent) {
  std::size_t sign = line.find("% ");
  if (sign == std::string_view::npos || sign == 0) return false;
  // For "f.bin 45.00% 123456" the last blank before the sign stands ahead of "45.00"; the fraction
  // is dropped below and percent becomes "45".
  std::size_t start = line.rfind(' ', sign);
  if (start == std::string_view::npos) return false;
  std::string_view number = line.substr(start + 1, sign - start - 1);
  // Other text in front of a percent sign means that this is no progress line; percent is then
  // left as it was.
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string_view::npos)
    return false;
  percent = std::string(number.substr(0, number.find('.')));
  return true;
}

// The number that ends just before `suffix` in `line`; -1 when there is none.
long numberBefore(std::string_view line, std::string_view suffix) {
  // The last occurrence counts: "Backlog: 2 sent, 1 to send" with " to send" gives 1.
  std::size_t end = line.rfind(suffix);
  if (end == std::string_view::npos) return -1;
  std::size_t start = end;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  // Nine digits at most, so that the value fits a long of 32 bits too.
  if (start == end || end - start > 9) return -1;
  return std::strtol(std::string(line.substr(start, end - start)).c_str(), nullptr, 10);
}

void setUpdate(RunFacts& f, const std::string& version, const std::string& state) {
  if (!version.empty()) f.updateVersion = version;
  f.update = f.updateVersion.empty() ? state : f.updateVersion + " " + state;
}

}  // namespace

// Takes one line, with or without its line end, and changes the facts by the first pattern that
// fits; a line that fits none changes nothing. The caller must keep other threads away from `f`
// meanwhile.
void takeLogLine(RunFacts& f, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == '\r' || line.front() == ' ')) line.remove_prefix(1);
  if (line.empty()) return;
  if (startsWith(line, "[+]Data Send: ")) {
    ++f.sent;
    takeReport(f, line.substr(14));
  } else if (startsWith(line, "recv data: no reply")) {
    ++f.unanswered;
  } else if (startsWith(line, "recv data ")) {
    ++f.acked;
  } else if (startsWith(line, "UDP sent failed")) {
    ++f.sendFailed;
  } else if (startsWith(line, "Backlog: ") || startsWith(line, "Position kept in the backlog (")) {
    // "Backlog: 3 positions to send", "Backlog: 2 sent, 1 to send", "... (4 to send)"
    long n = numberBefore(line, " to send");
    // In "3 positions to send" the first try finds a letter before " to send" and gives -1; the
    // longer suffix then finds the 3.
    if (n < 0) n = numberBefore(line, " positions to send");
    // A line without a number leaves the last known backlog standing.
    if (n >= 0) f.backlog = n;
  } else if (startsWith(line, "connection accepted")) {
    ++f.sessions;
    f.mqtt = "connected";
  } else if (startsWith(line, "Subscription successfull")) {
    f.mqtt = "subscribed";
  } else if (startsWith(line, "Subscription Failed")) {
    f.mqtt = "not subscribed";
  } else if (startsWith(line, "MQTT Connection Failed")) {
    f.mqtt = "connect failed";
  } else if (has(line, "session down")) {
    f.mqtt = "down";
  } else if (has(line, "BrokerMsg : ")) {
    // The line may follow the end of the modem's answer, which has no line end of its own.
    ++f.commands;
    // The text starts after the 12 characters of the marker and is cut to 40.
    f.lastCommand = std::string(line.substr(line.find("BrokerMsg : ") + 12, 40));
  } else if (startsWith(line, "Firmware is updating to ")) {
    // The word "downloading" in this state is also what opens the last branch below to progress
    // lines.
    setUpdate(f, wordAfter(line, "updating to "), "downloading");
  } else if (startsWith(line, "Firmware update refused: ")) {
    std::string why(line.substr(25, 48));
    // Only the part of the reason before a semicolon is shown; without one, all of the at most 48
    // characters are.
    setUpdate(f, "", "refused: " + why.substr(0, why.find(';')));
  } else if (has(line, "the new image runs on trial")) {
    setUpdate(f, "", "swapped, restarting");
  } else if (startsWith(line, "Update ") && has(line, " on trial: ")) {
    setUpdate(f, wordAfter(line, "Update "), "on trial");
  } else if (has(line, "Update to ") && has(line, " not confirmed: ")) {
    // This case must stay ahead of the next one: "Update to 1.0.7 not confirmed: " also contains "
    // confirmed: " and would otherwise be shown as confirmed, with "to" as its version.
    setUpdate(f, wordAfter(line, "Update to "), "reverted");
  } else if (startsWith(line, "Update ") && has(line, " confirmed: ")) {
    setUpdate(f, wordAfter(line, "Update "), "confirmed");
  } else if (f.update.ends_with("downloading") ||
             f.update.find("downloading ") != std::string::npos) {
    // Percentages are looked for only while a download is shown, so that a percent sign in other
    // log lines is not taken for progress. Both "1.0.7 downloading" and "1.0.7 downloading 45%"
    // lead here.
    std::string percent;
    if (progress(line, percent)) setUpdate(f, "", "downloading " + percent + "%");
  }
}

// Whole seconds, cut and not rounded, in units that grow with the span: 59 s gives "0m59s", 3725 s
// gives "1h02m05s", and 90061 s gives "1d01h01m", where the seconds are left out.
std::string formatSpan(std::uint64_t us) {
  std::uint64_t s = us / 1000000;
  char text[48];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else if (s < 86400) {
    std::snprintf(
        text, sizeof text, "%lluh%02llum%02llus", static_cast<unsigned long long>(s / 3600),
        static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llud%02lluh%02llum",
                  static_cast<unsigned long long>(s / 86400),
                  static_cast<unsigned long long>(s / 3600 % 24),
                  static_cast<unsigned long long>(s / 60 % 60));
  }
  return text;
}

namespace {

// Brings its own leading blank, so that nothing at all is added while no pace is known. One
// decimal is kept below 100: 12.34 gives " x12.3" and 250.4 gives " x250".
std::string paceText(double pace) {
  if (pace <= 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, pace < 100 ? " x%.1f" : " x%.0f", pace);
  return text;
}

}  // namespace

std::string statusText(const RunFacts& f, const std::string& page, std::size_t width) {
  std::string s = formatSpan(f.deviceUs) + paceText(f.pace);
  s += " | boot " + std::to_string(f.boots);
  if (!f.lastEnd.empty()) s += " (last end: " + f.lastEnd + ")";
  s += " | reports " + std::to_string(f.sent) + " sent, " + std::to_string(f.acked) + " acked";
  // A negative backlog means that no line has told one yet.
  if (f.backlog >= 0) s += " | backlog " + std::to_string(f.backlog);
  s += " | mqtt " + f.mqtt;
  if (!f.position.empty()) s += " | " + f.position;
  if (!f.update.empty()) s += " | update " + f.update;
  if (!page.empty()) s += " | " + page;
  // A width of 0 means no limit, as for the plain lines written when standard error is no
  // terminal.
  if (width != 0 && s.size() > width) s.resize(width);
  return s;
}

std::string summaryText(const RunFacts& f, double wallSeconds, const std::filesystem::path& root) {
  std::string s = "run: " + formatSpan(f.deviceUs) + " of device time in " +
                  formatSpan(static_cast<std::uint64_t>(wallSeconds * 1e6)) + " of wall time";
  if (wallSeconds > 0)
    s += " (" + paceText(static_cast<double>(f.deviceUs) / 1e6 / wallSeconds).substr(1) + ")";
  s += "\nrun: " + std::to_string(f.boots) + (f.boots == 1 ? " boot" : " boots");
  if (!f.lastEnd.empty()) s += ", the last ended: " + f.lastEnd;
  s += "\nrun: reports " + std::to_string(f.sent) + " sent, " + std::to_string(f.acked) +
       " acknowledged, " + std::to_string(f.unanswered) + " unanswered, " +
       std::to_string(f.sendFailed) + " could not be sent";
  if (f.backlog >= 0) s += "; backlog " + std::to_string(f.backlog);
  s += "\nrun: mqtt " + std::to_string(f.sessions) + (f.sessions == 1 ? " session" : " sessions") +
       ", last state " + f.mqtt + "; " + std::to_string(f.commands) +
       (f.commands == 1 ? " message" : " messages") + " from the broker";
  if (!f.lastCommand.empty()) s += " (last: " + f.lastCommand + ")";
  if (!f.position.empty()) s += "\nrun: last position " + f.position;
  if (!f.update.empty()) s += "\nrun: update " + f.update;
  s += "\nrun: USB0 log " + (root / vm::kUsb0Log).string() + ", traces " +
       (root / vm::kTraceFolder).string() + "\n";
  return s;
}

LogTail::~LogTail() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads up to the present end of the file and calls `line` for each complete line, without its
// newline. The rest waits in partial_: "ab\ncd" gives "ab" now, and a later "e\n" gives "cde". The
// view points into partial_ and is good only during the call.
void LogTail::drain(const std::function<void(std::string_view)>& line) {
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
      line(std::string_view(partial_).substr(start, end - start));
    partial_.erase(0, start);
    // A line that never ends is cut rather than kept growing.
    if (partial_.size() > 4096) {
      // What follows of such a line is then treated as the start of a new one.
      line(partial_);
      partial_.clear();
    }
  }
}

void LogTail::poll(const std::function<void(std::string_view)>& line) {
  // The open file is drained before the name is looked at, because after a rotation the name leads
  // to another file and the last lines of the old one would be lost.
  if (fd_ >= 0) drain(line);
  struct stat st {};
  // While no file has the name, the old descriptor stays open and is read again at the next poll.
  if (::stat(file_.c_str(), &st) != 0) return;
  if (fd_ >= 0 && st.st_ino == inode_) return;
  // Rotated: what the old file got before it was renamed has been read above.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  inode_ = st.st_ino;
  // An unfinished line of the old file must not be joined to the first one of the new file.
  partial_.clear();
  drain(line);
}

StatusLine::StatusLine(std::filesystem::path root, std::string page,
                       std::function<std::uint64_t()> deviceTime)
    : root_(std::move(root)),
      page_(std::move(page)),
      deviceTime_(std::move(deviceTime)),
      tty_(::isatty(STDERR_FILENO) == 1),
      tail_(root_ / vm::kUsb0Log) {
  // Started in the body, when every member has been set up, because run uses them at once. tail_
  // takes its path from root_, as the parameter has been moved from, so root_ has to be declared
  // ahead of it.
  thread_ = std::thread([this] { run(); });
}

StatusLine::~StatusLine() { finish(); }

void StatusLine::run() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      refresh();
      auto now = std::chrono::steady_clock::now();
      // A terminal gets its line redrawn in place about every second; a file or pipe gets a whole
      // line at most every ten seconds, so that it does not fill up.
      if (tty_) {
        drawLocked(true);
      } else if (now - lastPlain_ >= std::chrono::seconds(10)) {
        lastPlain_ = now;
        std::fprintf(stderr, "status: %s\n", statusText(facts_, page_, 0).c_str());
      }
    }
    // Short naps, so that a finished run does not wait for the next look.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
  }
}

// The caller must hold mutex_, as the facts, the tail and the pace window are all changed here.
void StatusLine::refresh() {
  tail_.poll([this](std::string_view line) { takeLogLine(facts_, line); });
  // The shown device time does not go back, even if the source gives a smaller value for a while.
  facts_.deviceUs = std::max(facts_.deviceUs, deviceTime_());
  auto now = std::chrono::steady_clock::now();
  double wall = std::chrono::duration<double>(now - paceWall_).count();
  // The pace is measured over windows of at least 2 s, so that frequent calls do not make it jump:
  // 30 s of device time in 2.5 s give 12.
  if (wall >= 2) {
    // The min keeps the unsigned difference from wrapping below zero.
    facts_.pace =
        static_cast<double>(facts_.deviceUs - std::min(paceDevice_, facts_.deviceUs)) / 1e6 / wall;
    paceWall_ = now;
    paceDevice_ = facts_.deviceUs;
  }
}

void StatusLine::drawLocked(bool force) {
  // Without `force` the line is only put back where one has been drawn before.
  if (!tty_ || (!force && !drawn_)) return;
  winsize ws{};
  // One column is left free so that the line does not wrap: the erase sequence clears a single
  // row, and a wrapped line would leave its first row behind. An unknown width gives 0, which
  // means no cut.
  std::size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1
                          ? static_cast<std::size_t>(ws.ws_col) - 1
                          : 0;
  std::fprintf(stderr, "\r\033[K%s", statusText(facts_, page_, width).c_str());
  (void)std::fflush(stderr);  // a status line that cannot be shown is redrawn on the next tick
  drawn_ = true;
}

// drawn_ stays set, so that drawLocked(false) puts the line back after a message.
void StatusLine::clearLocked() {
  if (tty_ && drawn_) std::fputs("\r\033[K", stderr);
}

// The status line is erased, the message takes its row, and the status is drawn again below it.
// The text also goes through takeLogLine, so a runner message that fits one of the patterns
// changes the facts as a log line does.
void StatusLine::say(const std::string& text) {
  std::lock_guard lock(mutex_);
  clearLocked();
  std::fprintf(stderr, "vmodule: %s\n", text.c_str());
  takeLogLine(facts_, text);
  drawLocked(false);
}

void StatusLine::bootStarted(int n) {
  std::lock_guard lock(mutex_);
  // The log is read before the reset, so that a late connection line of the boot before does not
  // overwrite "none".
  refresh();
  facts_.boots = n;
  facts_.mqtt = "none";
}

void StatusLine::bootEnded(const std::string& reason) {
  std::lock_guard lock(mutex_);
  refresh();
  facts_.lastEnd = reason;
}

// May be called more than once: the destructor calls it too, and the stop_ test lets only the
// first call print the summary.
void StatusLine::finish() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  // Joined without the lock, because run needs mutex_ to see stop_; holding it here would leave
  // both waiting for ever.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // Takes the lines logged since the thread's last look, so that the summary counts them.
  refresh();
  clearLocked();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::fputs(summaryText(facts_, wall, root_).c_str(), stderr);
  (void)std::fflush(stderr);  // a terminal's summary: nothing to do when it cannot be written
}

}  // namespace runner
