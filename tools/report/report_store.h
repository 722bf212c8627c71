// The report database: every datagram the report server received, raw and decoded, in SQLite or
// PostgreSQL.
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
#include <string_view>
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

class WriterBackend;
class ReaderBackend;

// Where a report database is: a file of SQLite, or a PostgreSQL database named by a libpq
// connection URI ("postgresql://user@host:port/dbname", also "postgres://").
bool isPostgresUri(std::string_view where);
// `where` fit for a log or an error: a URI's password (in its user part or as `password=`) is
// replaced by "***"; a file path is as it is.
std::string maskedLocation(std::string_view where);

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

// A writer of the database. Opening creates the table and its indexes when missing.
//
// A file (SQLite): the one writer of it. A database of the previous version is brought to this
// one, and the file is put in WAL mode with synchronous=NORMAL: a commit writes the log without
// waiting for the disk, which a crash of this process cannot undo (a power cut of the machine may
// lose the last commits). Checkpoints are left to a `Checkpointer`, so that their disk syncs stay
// off the path from a datagram to its answer.
//
// A PostgreSQL URI: one of any number of writers (a report server per shard or region), each
// with a connection of its own. A commit is the server's own durable one. Writers that start
// together create the schema once; their batches take turns, so that row ids grow in the order
// the rows become visible, which the readers' counts rely on.
class ReportWriter {
 public:
  // Null with `error` set when the database cannot be opened or is not a report database of this
  // version (for a file, or the previous one); such a database is left as it was.
  static std::unique_ptr<ReportWriter> open(const std::filesystem::path& where, std::string& error);
  ~ReportWriter();
  // All rows in one transaction; true once it is committed, with `outcomes[i]` saying what became
  // of `batch[i]`. On false nothing of the batch is stored, `outcomes` is empty and `error` says
  // why.
  bool store(std::span<const Received> batch, std::vector<Stored>& outcomes, std::string& error);

 private:
  explicit ReportWriter(std::unique_ptr<WriterBackend> backend);
  std::unique_ptr<WriterBackend> backend_;
};

// Copies the write-ahead log of a file into the database file in the background, once a second
// and when asked, and once more when it ends. Does nothing for a PostgreSQL database, which keeps
// its own log.
class Checkpointer {
 public:
  explicit Checkpointer(const std::filesystem::path& where);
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

// A position came late, forwarded from the device's backlog, when a report of the same device
// with a fix time more than this newer was stored before it: the firmware keeps a position it
// could not send and forwards it after its next live report is delivered. Only the order of
// storing and the fix times count, never the receive times: the device's clock may run at any
// pace against the server's (a module run ten times real time, a virtual clock).
inline constexpr std::int64_t kLateMs = 60000;
// The most points a track answer holds.
inline constexpr int kMaxTrackPoints = 5000;
// The most reports the reports' events are found in: over a week of them, at one every 10 s.
inline constexpr std::size_t kMaxReports = 100000;

struct Position {
  std::int64_t id = 0;
  std::string receivedAt;
  std::optional<std::string> utc;
  std::optional<bool> fix;
  std::optional<double> latitude, longitude, speedKnots, course;
  bool late = false;  // see kLateMs; false without a time
};

struct DeviceSummary {
  std::string imei;
  std::int64_t reports = 0;
  std::int64_t malformed = 0;
  std::int64_t duplicates = 0;                // copies of its positions received again
  std::optional<std::string> firstUtc;        // the earliest fix time of its well-formed fixes
  std::optional<std::string> lastUtc;         // the latest one
  std::optional<std::string> lastReceivedAt;  // the receive time of its last datagram of any kind
  // The device's latest well-formed report and latest fix, both the newest stored of their kind:
  // late when their fix time is more than kLateMs before the latest of their kind.
  std::optional<Position> last;
  std::optional<Position> lastFix;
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
  bool late = false;  // see kLateMs
};

// Marks each of a device's positions late or not (see kLateMs), in any order given, by their row
// ids: those in row-id order with the running maximum of their fix times. Only the positions
// given count: one whose newer live report is not among them (it lies beyond the range asked
// for, say) is not late. A position without a fix time is never late and counts for none.
void markLate(std::vector<TrackPoint>& points);
void markLate(std::vector<Position>& positions);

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
  // By fix time, ties by row id; late as the points of the answer show it (markLate): for an
  // answer after a row, as those stored after it alone.
  std::vector<TrackPoint> points;
};

// Which of `points` (in fix-time order) a track of at most `maxPoints` (2 or more) keeps, as
// ascending indices: all of them when they fit. Otherwise the first and the last, every point
// marked late, both ends of every gap (consecutive fixes more than ten median intervals and at
// least a minute apart), and for the shape of the rest, in each of equal slices of the time range,
// the points of least and greatest latitude and longitude. When the points that must stay are more
// than `maxPoints` themselves, the ends come first, then the gaps, then the late points, each
// kind thinned evenly.
std::vector<std::size_t> reduceTrack(const std::vector<TrackPoint>& points, std::size_t maxPoints);

// The SQLite readers' queries, for a look at their plans (EXPLAIN QUERY PLAN).
namespace query {
extern const char* const kTrackRange;  // ?1 imei, ?2 first and ?3 last fix time, ?4 after row id
extern const char* const kTrackAfter;  // the same, the earliest stored first, ?5 how many
extern const char* const kRangeCount;  // ?1 imei, ?2 first and ?3 last fix time
extern const char* const kLastFix;     // ?1 imei
extern const char* const kExport;      // ?1 imei, ?2 first and ?3 last fix time
extern const char* const kReports;     // the same, the newest first, ?4 how many
extern const char* const kDuplicates;  // no parameter
}  // namespace query

// Queries for the page and the exports, on a connection of its own (safe from any thread; readers
// never hold a writer up: SQLite in WAL mode, PostgreSQL by its snapshots). The answers are the
// same whichever the database. A file of the previous version is read as it is.
class ReportReader {
 public:
  static std::unique_ptr<ReportReader> open(const std::filesystem::path& where, std::string& error);
  ~ReportReader();
  Summary summary();
  Track track(const TrackQuery& q);
  // Every well-formed fix of `imei` with a fix time in [fromMs, toMs] (each end open when not
  // given), by fix time, marked late among themselves.
  std::vector<Position> fixes(const std::string& imei, std::optional<std::int64_t> fromMs,
                              std::optional<std::int64_t> toMs);
  // Every well-formed report of `imei` with a fix time in the range, those without a fix too
  // (a report without a time has no place on it), by fix time and marked late among themselves:
  // at most `max`, the newest.
  std::vector<Position> reports(const std::string& imei, std::optional<std::int64_t> fromMs,
                                std::optional<std::int64_t> toMs, std::size_t max = kMaxReports);

 private:
  ReportReader() = default;
  std::mutex mutex_;
  std::unique_ptr<ReaderBackend> backend_;
  // Rows are only ever added: the summary counts the rows after the last one it saw.
  struct Tally {
    std::int64_t reports = 0, malformed = 0;
    std::int64_t lastId = 0, lastFixId = 0;         // 0: none yet
    std::string firstUtc, lastUtc, lastReceivedAt;  // "": none yet; lastUtc of its fixes
    std::string newestUtc;                          // the latest fix time of its reports
  };
  std::map<std::string, Tally> tallies_;  // by IMEI; "" for rows without one
  std::int64_t countedUpTo_ = 0;
};

}  // namespace report
