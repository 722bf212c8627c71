// The report database in SQLite: one file, one writer, readers beside it in WAL mode.
#include <sqlite3.h>

#include <algorithm>

#include "store_backend.h"

namespace report {
namespace {

constexpr int kSchemaVersion = 2;

// The position, a device's report by the sentence's own date and time, is unique: it is what
// answers a resent report (its acknowledgement lost) without storing it again. Malformed
// datagrams and the IMEI alone have no position: each of them is a row of its own. The queries'
// indexes (below) come with every version.
const char* const kSchema = R"SQL(
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  source TEXT NOT NULL,
  raw BLOB NOT NULL,
  malformed INTEGER NOT NULL,
  problem TEXT,
  imei TEXT,
  fix INTEGER,
  utc TEXT,
  latitude REAL,
  longitude REAL,
  speed_knots REAL,
  course REAL,
  checksum_valid INTEGER,
  duplicates INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX reports_position ON reports(imei, utc) WHERE malformed = 0 AND utc IS NOT NULL;
)SQL";

// Version 1 stored every copy of a resent report: the earliest row of a position keeps it and
// counts the others, which go.
const char* const kFromVersion1 = R"SQL(
ALTER TABLE reports ADD COLUMN duplicates INTEGER NOT NULL DEFAULT 0;
UPDATE reports SET duplicates = copies.n - 1
  FROM (SELECT min(id) AS first, count(*) AS n FROM reports
        WHERE malformed = 0 AND utc IS NOT NULL GROUP BY imei, utc HAVING n > 1) AS copies
  WHERE reports.id = copies.first;
DELETE FROM reports WHERE malformed = 0 AND utc IS NOT NULL AND id NOT IN
  (SELECT min(id) FROM reports WHERE malformed = 0 AND utc IS NOT NULL GROUP BY imei, utc);
CREATE UNIQUE INDEX reports_position ON reports(imei, utc) WHERE malformed = 0 AND utc IS NOT NULL;
)SQL";

// The indexes of the queries, added to a database of this version that lacks them: the fixes of
// a device by fix time (the track, its counts and the exports read the index alone or in its
// order), and the few rows whose position came again (the summary's copies without a scan).
const char* const kQueryIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS reports_fix_time ON reports(imei, utc)
  WHERE malformed = 0 AND fix = 1 AND utc IS NOT NULL;
CREATE INDEX IF NOT EXISTS reports_resent ON reports(imei, duplicates) WHERE duplicates > 0;
)SQL";

std::string lastError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Database openDatabase(const std::filesystem::path& file, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    error = file.string() + ": " + lastError(raw);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message ? message : lastError(db);
  sqlite3_free(message);
  return false;
}

Statement prepare(sqlite3* db, const char* sql, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    error = lastError(db);
    return nullptr;
  }
  return Statement(raw);
}

bool stepDone(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

template <typename T>
void bindOptional(sqlite3_stmt* s, int i, const std::optional<T>& v) {
  if (!v) {
    sqlite3_bind_null(s, i);
    // NOLINTNEXTLINE(bugprone-branch-clone): each instantiation keeps one of the constexpr branches
  } else if constexpr (std::is_same_v<T, bool>) {
    sqlite3_bind_int(s, i, *v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, double>) {
    sqlite3_bind_double(s, i, *v);
  } else {
    sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  }
}

std::optional<double> columnDouble(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, i);
}

std::optional<std::string> columnText(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

constexpr const char* kPositionColumns =
    "id, received_at, utc, fix, latitude, longitude, speed_knots, course";

Position readPosition(sqlite3_stmt* s) {
  Position p;
  p.id = sqlite3_column_int64(s, 0);
  p.receivedAt = columnText(s, 1).value_or("");
  p.utc = columnText(s, 2);
  if (sqlite3_column_type(s, 3) != SQLITE_NULL) p.fix = sqlite3_column_int(s, 3) != 0;
  p.latitude = columnDouble(s, 4);
  p.longitude = columnDouble(s, 5);
  p.speedKnots = columnDouble(s, 6);
  p.course = columnDouble(s, 7);
  return p;
}

class SqliteWriter : public WriterBackend {
 public:
  bool store(std::span<const Received> batch, std::vector<Stored>& outcomes,
             std::string& error) override;
  Database db_;
  Statement insert_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
};

}  // namespace

std::unique_ptr<WriterBackend> openSqliteWriter(const std::filesystem::path& file,
                                                std::string& error) {
  Database db = openDatabase(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  if (!db) return nullptr;
  sqlite3* h = db.get();
  // Only a new file or one of ours: a database of something else is left as it is. A new file
  // gets the schema, one of the previous version is brought to it; the file is read and changed
  // in one transaction, so that a failure leaves it as it was and two servers starting on it at
  // once do not both change it.
  auto integer = [h](const char* sql, int& value) {
    sqlite3_stmt* s = nullptr;
    bool ok =
        sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    if (ok) value = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return ok;
  };
  auto upToDate = [&]() {
    if (!exec(h, "BEGIN IMMEDIATE", error)) return false;
    int found = 0, others = 0;
    if (!integer("PRAGMA user_version", found) ||
        !integer("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'reports%'", others)) {
      error = lastError(h);
    } else if (found == kSchemaVersion) {
      if (exec(h, kQueryIndexes, error) && exec(h, "COMMIT", error)) return true;
    } else if (found != 1 && (found != 0 || others != 0)) {
      error = "not a report database of this version (user_version " + std::to_string(found) + ")";
    } else if (!exec(h, found == 0 ? kSchema : kFromVersion1, error)) {
      if (found == 1) error = "from user_version 1: " + error;
    } else if (exec(h, kQueryIndexes, error) &&
               exec(h, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error) &&
               exec(h, "COMMIT", error)) {
      return true;
    }
    std::string ignored;
    exec(h, "ROLLBACK", ignored);
    return false;
  };
  if (!upToDate()) {
    error = file.string() + ": " + error;
    return nullptr;
  }
  // The journal mode is the file's own (set once it is ours); the rest holds for this
  // connection.
  if (!exec(h, "PRAGMA journal_mode=WAL", error) || !exec(h, "PRAGMA synchronous=NORMAL", error) ||
      !exec(h, "PRAGMA wal_autocheckpoint=0", error)) {
    error = file.string() + ": " + error;
    return nullptr;
  }
  auto w = std::make_unique<SqliteWriter>();
  w->insert_ = prepare(h,
                       "INSERT INTO reports (received_at, source, raw, malformed, problem, imei, "
                       "fix, utc, latitude, longitude, speed_knots, course, checksum_valid) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                       "ON CONFLICT (imei, utc) WHERE malformed = 0 AND utc IS NOT NULL "
                       "DO UPDATE SET duplicates = duplicates + 1 RETURNING duplicates",
                       error);
  w->begin_ = prepare(h, "BEGIN IMMEDIATE", error);
  w->commit_ = prepare(h, "COMMIT", error);
  w->rollback_ = prepare(h, "ROLLBACK", error);
  if (!w->insert_ || !w->begin_ || !w->commit_ || !w->rollback_) return nullptr;
  w->db_ = std::move(db);
  return w;
}

bool SqliteWriter::store(std::span<const Received> batch, std::vector<Stored>& outcomes,
                         std::string& error) {
  sqlite3* h = db_.get();
  outcomes.clear();
  if (!stepDone(begin_.get())) {
    error = lastError(h);
    return false;
  }
  sqlite3_stmt* s = insert_.get();
  for (const Received& r : batch) {
    const Decoded& d = r.decoded;
    sqlite3_bind_text(s, 1, r.receivedAt.data(), static_cast<int>(r.receivedAt.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(s, 2, r.source.data(), static_cast<int>(r.source.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, r.raw.data(), static_cast<int>(r.raw.size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 4, d.malformed ? 1 : 0);
    bindOptional(s, 5, d.malformed ? std::optional<std::string>(d.problem) : std::nullopt);
    bindOptional(s, 6, d.imei);
    bindOptional(s, 7, d.fix);
    bindOptional(s, 8, d.utc);
    bindOptional(s, 9, d.latitude);
    bindOptional(s, 10, d.longitude);
    bindOptional(s, 11, d.speedKnots);
    bindOptional(s, 12, d.course);
    bindOptional(s, 13, d.checksumValid);
    // The row's count of further copies: 0 for a row just added.
    bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) outcomes.push_back(sqlite3_column_int64(s, 0) == 0 ? Stored::kNew : Stored::kDuplicate);
    ok = ok && sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (!ok) {
      error = lastError(h);
      stepDone(rollback_.get());
      outcomes.clear();
      return false;
    }
  }
  if (!stepDone(commit_.get())) {
    error = lastError(h);
    stepDone(rollback_.get());
    outcomes.clear();
    return false;
  }
  return true;
}

Checkpointer::Checkpointer(const std::filesystem::path& where) {
  if (isPostgresUri(where.native())) return;
  std::string error;
  db_ = openDatabase(where, SQLITE_OPEN_READWRITE, error);
  thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    bool stopping = wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
    if (!db_) return;
    lock.unlock();
    // A passive checkpoint copies what no reader still needs and never waits for the writer.
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr,
                              stopping ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                              nullptr, nullptr);
    lock.lock();
    if (stopping) return;
  }
}

namespace query {

// Every query of a device's fixes says `malformed = 0 AND fix = 1 AND utc IS NOT NULL`, the
// fix-time index's own condition, so that SQLite may use it; one of all its reports with a time
// says the position index's, `malformed = 0 AND utc IS NOT NULL`.
#define REPORT_FIXES_OF_DEVICE \
  " FROM reports WHERE imei = ?1 AND malformed = 0 AND fix = 1 AND utc IS NOT NULL"
#define REPORT_REPORTS_OF_DEVICE \
  " FROM reports WHERE imei = ?1 AND malformed = 0 AND utc IS NOT NULL"
#define REPORT_POINT_COLUMNS "SELECT id, utc, received_at, latitude, longitude, speed_knots, course"

const char* const kTrackRange = REPORT_POINT_COLUMNS REPORT_FIXES_OF_DEVICE
    " AND utc >= ?2 AND utc <= ?3 AND id > ?4 ORDER BY utc, id";
const char* const kTrackAfter = REPORT_POINT_COLUMNS REPORT_FIXES_OF_DEVICE
    " AND utc >= ?2 AND utc <= ?3 AND id > ?4 ORDER BY id LIMIT ?5";
const char* const kRangeCount =
    "SELECT count(*), coalesce(max(id), 0)" REPORT_FIXES_OF_DEVICE " AND utc >= ?2 AND utc <= ?3";
const char* const kLastFix = "SELECT max(utc)" REPORT_FIXES_OF_DEVICE;
const char* const kExport =
    "SELECT id, received_at, utc, fix, latitude, longitude, speed_knots, "
    "course" REPORT_FIXES_OF_DEVICE " AND utc >= ?2 AND utc <= ?3 ORDER BY utc, id";
const char* const kReports =
    "SELECT id, received_at, utc, fix, latitude, longitude, speed_knots, "
    "course" REPORT_REPORTS_OF_DEVICE
    " AND utc >= ?2 AND utc <= ?3 ORDER BY utc DESC, id DESC LIMIT ?4";
const char* const kDuplicates =
    "SELECT imei, sum(duplicates) FROM reports WHERE duplicates > 0 GROUP BY imei";

#undef REPORT_FIXES_OF_DEVICE
#undef REPORT_REPORTS_OF_DEVICE
#undef REPORT_POINT_COLUMNS

}  // namespace query

namespace {

void bindText(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string_view textAt(sqlite3_stmt* s, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// Failures read as no rows: the page shows what could be read.
class SqliteReader : public ReaderBackend {
 public:
  explicit SqliteReader(Database db) : db_(std::move(db)) {}

  void beginRead() override { exec(db_.get(), "BEGIN", ignored_); }
  void endRead() override { exec(db_.get(), "COMMIT", ignored_); }

  void rowsAfter(std::int64_t afterId,
                 const std::function<void(const CountedRow&)>& each) override {
    Statement s = prepare(db_.get(),
                          "SELECT id, imei, malformed, fix, utc, received_at FROM reports "
                          "WHERE id > ?1 ORDER BY id",
                          ignored_);
    if (!s) return;
    sqlite3_bind_int64(s.get(), 1, afterId);
    CountedRow row;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      row.id = sqlite3_column_int64(s.get(), 0);
      row.imei = columnText(s.get(), 1);
      row.malformed = sqlite3_column_int(s.get(), 2) != 0;
      row.fix = sqlite3_column_type(s.get(), 3) == SQLITE_NULL
                    ? std::nullopt
                    : std::optional<bool>(sqlite3_column_int(s.get(), 3) != 0);
      row.utc = columnText(s.get(), 4);
      row.receivedAt = columnText(s.get(), 5).value_or("");
      each(row);
    }
  }

  // A database of version 1 has no count of copies (each copy is a row of its own).
  std::map<std::string, std::int64_t> duplicates() override {
    std::map<std::string, std::int64_t> out;
    if (Statement d = prepare(db_.get(), query::kDuplicates, ignored_)) {
      while (sqlite3_step(d.get()) == SQLITE_ROW)
        out[columnText(d.get(), 0).value_or("")] = sqlite3_column_int64(d.get(), 1);
    }
    return out;
  }

  std::optional<Position> position(std::int64_t id) override {
    std::string sql = std::string("SELECT ") + kPositionColumns + " FROM reports WHERE id = ?1";
    Statement s = prepare(db_.get(), sql.c_str(), ignored_);
    if (!s) return std::nullopt;
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return readPosition(s.get());
  }

  std::optional<std::string> lastFixUtc(const std::string& imei) override {
    Statement s = prepare(db_.get(), query::kLastFix, ignored_);
    if (!s) return std::nullopt;
    bindText(s.get(), 1, imei);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return columnText(s.get(), 0);
  }

  void rangeCount(const std::string& imei, const std::string& from, const std::string& until,
                  std::int64_t& total, std::int64_t& lastId) override {
    Statement s = prepare(db_.get(), query::kRangeCount, ignored_);
    if (!s) return;
    bindText(s.get(), 1, imei);
    bindText(s.get(), 2, from);
    bindText(s.get(), 3, until);
    if (sqlite3_step(s.get()) == SQLITE_ROW) {
      total = sqlite3_column_int64(s.get(), 0);
      lastId = sqlite3_column_int64(s.get(), 1);
    }
  }

  void points(const std::string& imei, const std::string& from, const std::string& until,
              std::int64_t afterId, std::optional<int> limit,
              std::vector<TrackPoint>& out) override {
    Statement s = prepare(db_.get(), limit ? query::kTrackAfter : query::kTrackRange, ignored_);
    if (!s) return;
    bindText(s.get(), 1, imei);
    bindText(s.get(), 2, from);
    bindText(s.get(), 3, until);
    sqlite3_bind_int64(s.get(), 4, afterId);
    if (limit) sqlite3_bind_int(s.get(), 5, *limit);
    TrackPoint p;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      if (pointFromText(sqlite3_column_int64(s.get(), 0), textAt(s.get(), 1), textAt(s.get(), 2),
                        columnDouble(s.get(), 3), columnDouble(s.get(), 4),
                        columnDouble(s.get(), 5), columnDouble(s.get(), 6), p))
        out.push_back(p);
    }
  }

  void positions(const std::string& imei, const std::string& from, const std::string& until,
                 std::vector<Position>& out) override {
    Statement s = prepare(db_.get(), query::kExport, ignored_);
    if (!s) return;
    bindText(s.get(), 1, imei);
    bindText(s.get(), 2, from);
    bindText(s.get(), 3, until);
    while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(readPosition(s.get()));
  }

  void reports(const std::string& imei, const std::string& from, const std::string& until,
               std::size_t limit, std::vector<Position>& out) override {
    Statement s = prepare(db_.get(), query::kReports, ignored_);
    if (!s) return;
    bindText(s.get(), 1, imei);
    bindText(s.get(), 2, from);
    bindText(s.get(), 3, until);
    sqlite3_bind_int64(s.get(), 4, static_cast<sqlite3_int64>(limit));
    while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(readPosition(s.get()));
  }

 private:
  Database db_;
  std::string ignored_;
};

}  // namespace

std::unique_ptr<ReaderBackend> openSqliteReader(const std::filesystem::path& file,
                                                std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    error = file.string() + ": no such report database";
    return nullptr;
  }
  // Read-write without creating, so that the WAL index can be set up when no writer runs; this
  // connection never writes (query_only). A file we may not write is opened read-only.
  Database db = openDatabase(file, SQLITE_OPEN_READWRITE, error);
  if (!db) db = openDatabase(file, SQLITE_OPEN_READONLY, error);
  if (!db) return nullptr;
  std::string probe;
  exec(db.get(), "PRAGMA query_only=1", probe);
  if (!exec(db.get(), "SELECT count(*) FROM reports WHERE 0", probe)) {
    error = file.string() + ": not a report database (" + probe + ")";
    return nullptr;
  }
  return std::make_unique<SqliteReader>(std::move(db));
}

}  // namespace report
