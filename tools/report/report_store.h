// The report database: every datagram the report server received, raw and decoded, in SQLite.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "report_decode.h"

namespace report {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, SqliteCloser>;

// One received datagram, as the writer stores it.
struct Received {
  std::string receivedAt;  // receive time, "2026-03-01T08:00:35.123Z" (the server's clock, UTC)
  std::string source;      // "127.0.0.1:40321"
  std::string raw;         // the bytes as they came
  Decoded decoded;
};

// Receive time in the stored form.
std::string isoTime(std::chrono::system_clock::time_point t);

// What storing a datagram did.
enum class Stored {
  kNew,        // a row of its own
  kDuplicate,  // its position (IMEI, the sentence's date and time) was stored: counted there
};

// The one writer of the database. Opening creates the file and its table when missing, brings a
// database of the previous version to this one, and puts the database in WAL mode with
// synchronous=NORMAL: a commit writes the log without waiting for the disk, which a crash of this
// process cannot undo (a power cut of the machine may lose the last commits). Checkpoints are left
// to a `Checkpointer`, so that their disk syncs stay off the path from a datagram to its answer.
class ReportWriter {
 public:
  // Null with `error` set when the file cannot be opened or is not a report database of this
  // version or the previous one; such a file is left as it was.
  static std::unique_ptr<ReportWriter> open(const std::filesystem::path& file, std::string& error);
  // All rows in one transaction; true once it is committed, with `outcomes[i]` saying what became
  // of `batch[i]`. On false nothing of the batch is stored, `outcomes` is empty and `error` says
  // why.
  bool store(std::span<const Received> batch, std::vector<Stored>& outcomes, std::string& error);

 private:
  Database db_;
  Statement insert_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
};

// Copies the write-ahead log into the database file in the background, once a second and when
// asked, and once more when it ends.
class Checkpointer {
 public:
  explicit Checkpointer(const std::filesystem::path& file);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  void run();
  Database db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

struct Position {
  std::int64_t id = 0;
  std::string receivedAt;
  std::optional<std::string> utc;
  std::optional<bool> fix;
  std::optional<double> latitude, longitude, speedKnots, course;
};

struct DeviceSummary {
  std::string imei;
  std::int64_t reports = 0;
  std::int64_t malformed = 0;
  std::optional<Position> last;     // the latest well-formed report
  std::optional<Position> lastFix;  // the latest report with a fix
};

struct Summary {
  std::vector<DeviceSummary> devices;
  std::int64_t total = 0;
  std::int64_t malformedWithoutImei = 0;
};

// Queries for the page and the exports, on a connection of its own (safe from any thread; readers
// never hold the writer up in WAL mode).
class ReportReader {
 public:
  static std::unique_ptr<ReportReader> open(const std::filesystem::path& file, std::string& error);
  Summary summary();
  // Well-formed fixes of `imei` stored after row `afterId`, in the order received, at most `limit`.
  std::vector<Position> track(const std::string& imei, std::int64_t afterId, int limit);
  // Every well-formed fix of `imei` in the order of the sentences' own time.
  std::vector<Position> fixesInTimeOrder(const std::string& imei);

 private:
  std::optional<Position> byId(std::int64_t id);
  std::mutex mutex_;
  Database db_;
  // Rows are only ever added: the summary counts the rows after the last one it saw.
  struct Tally {
    std::int64_t reports = 0, malformed = 0;
    std::int64_t lastId = 0, lastFixId = 0;  // 0: none yet
  };
  std::map<std::string, Tally> tallies_;  // by IMEI; "" for rows without one
  std::int64_t countedUpTo_ = 0;
};

}  // namespace report
