// A module run in the background that a test watches while it runs, and what a run's positions
// became: taken by the module, stored by the report server, kept in the backlog, lost.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace netfaults {

// vmodule started at construction with its standard output (the USB0 log) and error in files of
// `dir`, which the test may read at any time; it leads a process group of its own, which holds
// every process the run starts. Ended (SIGKILL to the group) by the destructor if still running.
class ModuleRun {
 public:
  ModuleRun(const std::vector<std::string>& argv, const std::filesystem::path& dir);
  ~ModuleRun();
  ModuleRun(const ModuleRun&) = delete;
  ModuleRun& operator=(const ModuleRun&) = delete;

  bool started() const { return pid_ > 0; }
  bool running();
  // Waits for the run's own end for at most `limit` of real time, then kills it; the exit status,
  // -1 when it was killed or did not start.
  int wait(std::chrono::seconds limit);
  std::string log() const;
  std::string errors() const;
  // Polls the log in real time until `text` appears at or after `from`, for at most `limit` or
  // until the run ends; where it starts, or npos.
  size_t waitForLog(const std::string& text, size_t from, std::chrono::milliseconds limit);
  // Sleeps `span` of real time in short steps, ending early when the run does; false then.
  bool sleepWhileRunning(std::chrono::milliseconds span);

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The key of a position: the RMC sentence's UTC time and date ("081530.000/010326"), what makes
// it one position whatever datagram carried it; empty when the sentence has neither.
std::string positionKey(const std::string& sentence);

// What a run did with its positions.
struct Tally {
  std::set<std::string> taken;    // keys of the fixes the module sent, live or resent
  std::set<std::string> stored;   // keys of the well-formed fix rows of the IMEI in the database
  std::set<std::string> keptSet;  // keys of the positions in the backlog file at the end
  std::set<std::string> lost;     // taken, neither stored nor kept
  int keptLogged = 0;             // the last count of positions to send the log gave
  std::int64_t duplicatesStored = 0;  // rows beyond the first of a position
  std::int64_t copiesCounted = -1;    // further copies the server counted (-1: no such column)
  int backlogFull = 0;                // "Backlog full" lines: positions the module let go
  int boots = 0;
  int sendFailed = 0;  // "UDP sent failed" lines
  std::string databaseError;

  std::size_t kept() const { return keptSet.size(); }
  // One line of numbers for the table and the failure messages.
  std::string summary() const;
};

// Counts a run from its USB0 log, the report server's database and the module root.
Tally tally(const std::string& usb0, const std::filesystem::path& database,
            const std::filesystem::path& moduleRoot, const std::string& imei);

// The keys of the positions still to send in a backlog file (its entries: 'P' positions and
// 'D' delivery marks, each checked by its CRC-32; the positions above the highest mark wait).
std::set<std::string> backlogPositions(const std::filesystem::path& file);

// Device times of the watchdog pulses (one at the start of every pass) of ROOT/trace/watchdog.log.
std::vector<double> passStarts(const std::filesystem::path& moduleRoot);

// Lines of the USB0 log between two offsets that end a pass ("waiting for N seconds").
int passesBetween(const std::string& usb0, size_t from, size_t to);

}  // namespace netfaults
