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
#include "report_time.h"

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

// A point received this much later after its own fix time than the device's reports on time came
// late: from the device's backlog, kept while its reports could not be sent. "On time" is the
// least delay from fix time to receipt among the fixes looked at: the device's clock may be
// anywhere (a virtual module's world has a date of its own), and the network adds its delay.
inline constexpr std::int64_t kLateMs = 60000;
// The most points a track answer holds.
inline constexpr int kMaxTrackPoints = 5000;

struct Position {
  std::int64_t id = 0;
  std::string receivedAt;
  std::optional<std::string> utc;
  std::optional<bool> fix;
  std::optional<double> latitude, longitude, speedKnots, course;
  // Received more than kLateMs later after its fix time than `onTimeMs`; false without a time.
  bool late(std::int64_t onTimeMs) const;
  // Receive time minus fix time; nothing without a time.
  std::optional<std::int64_t> delayMs() const;
};

struct DeviceSummary {
  std::string imei;
  std::int64_t reports = 0;
  std::int64_t malformed = 0;
  std::int64_t duplicates = 0;                // copies of its positions received again
  std::optional<std::string> firstUtc;        // the earliest fix time of its well-formed fixes
  std::optional<std::string> lastUtc;         // the latest one
  std::optional<std::string> lastReceivedAt;  // the receive time of its last datagram of any kind
  std::optional<Position> last;               // the latest well-formed report
  std::optional<Position> lastFix;            // the latest report with a fix
  std::int64_t onTimeMs = 0;                  // the least delay of its fixes (see kLateMs)
};

struct Summary {
  std::vector<DeviceSummary> devices;  // by IMEI
  std::int64_t total = 0;
  std::int64_t malformedWithoutImei = 0;
};

// One well-formed fix of a track, its times in milliseconds since the epoch.
struct TrackPoint {
  std::int64_t id = 0;
  std::int64_t fixMs = 0;       // the sentence's own UTC
  std::int64_t receivedMs = 0;  // the server's receive time
  double latitude = 0, longitude = 0;
  std::optional<double> speedKnots, course;
  std::int64_t delayMs() const { return receivedMs - fixMs; }
  bool late(std::int64_t onTimeMs) const { return delayMs() - onTimeMs > kLateMs; }
};

struct TrackQuery {
  std::string imei;
  // Fix times, both ends in the range. Without `toMs` the range ends at the device's last fix
  // (now when it has none); without `fromMs` it starts 24 hours before its end.
  std::optional<std::int64_t> fromMs, toMs;
  int maxPoints = kMaxTrackPoints;  // taken into 2..kMaxTrackPoints
  // Above 0: only the fixes stored after this row, never reduced: at most `maxPoints` of them,
  // the earliest stored, and `lastId` the last of those, so that asking again from there gets
  // the rest.
  std::int64_t afterId = 0;
};

struct Track {
  std::int64_t fromMs = 0, toMs = 0;  // the range answered
  std::int64_t total = 0;             // the device's well-formed fixes in the range
  bool reduced = false;               // some of them are not among `points`
  std::int64_t lastId = 0;            // the largest row id the answer accounts for; 0: none
  std::int64_t onTimeMs = 0;          // the least delay among the range's fixes (see kLateMs)
  std::vector<TrackPoint> points;     // by fix time, ties by row id
};

// Which of `points` (in fix-time order) a track of at most `maxPoints` (2 or more) keeps, as
// ascending indices: all of them when they fit. Otherwise the first and the last, every late
// point, both ends of every gap (consecutive fixes more than ten median intervals and at least a
// minute apart), and for the shape of the rest, in each of equal slices of the time range, the
// points of least and greatest latitude and longitude. When the points that must stay are more
// than `maxPoints` themselves, the ends come first, then the gaps, then the late points, each
// kind thinned evenly.
std::vector<std::size_t> reduceTrack(const std::vector<TrackPoint>& points, std::size_t maxPoints);

// The readers' queries, for a look at their plans (EXPLAIN QUERY PLAN).
namespace query {
extern const char* const kTrackRange;  // ?1 imei, ?2 first and ?3 last fix time, ?4 after row id
extern const char* const kTrackAfter;  // the same, the earliest stored first, ?5 how many
extern const char* const kRangeCount;  // ?1 imei, ?2 first and ?3 last fix time
extern const char* const kLastFix;     // ?1 imei
extern const char* const kExport;      // ?1 imei, ?2 first and ?3 last fix time
extern const char* const kDuplicates;  // no parameter
}  // namespace query

// Queries for the page and the exports, on a connection of its own (safe from any thread; readers
// never hold the writer up in WAL mode). A database of the previous version is read as it is.
class ReportReader {
 public:
  static std::unique_ptr<ReportReader> open(const std::filesystem::path& file, std::string& error);
  Summary summary();
  Track track(const TrackQuery& q);
  // Every well-formed fix of `imei` with a fix time in [fromMs, toMs] (each end open when not
  // given), by fix time.
  std::vector<Position> fixes(const std::string& imei, std::optional<std::int64_t> fromMs,
                              std::optional<std::int64_t> toMs);

 private:
  std::optional<Position> byId(std::int64_t id);
  std::mutex mutex_;
  Database db_;
  // Rows are only ever added: the summary counts the rows after the last one it saw.
  struct Tally {
    std::int64_t reports = 0, malformed = 0;
    std::int64_t lastId = 0, lastFixId = 0;         // 0: none yet
    std::string firstUtc, lastUtc, lastReceivedAt;  // "": none yet
    std::optional<std::int64_t> onTimeMs;           // the least delay of its fixes
  };
  std::map<std::string, Tally> tallies_;  // by IMEI; "" for rows without one
  std::int64_t countedUpTo_ = 0;
};

}  // namespace report
