// The report database in SQLite.
#include "report_store.h"

#include <ctime>

namespace report {
namespace {

constexpr int kSchemaVersion = 2;

// One index beside the row id: the position, a device's report by the sentence's own date and
// time. It is what answers a resent report (its acknowledgement lost) without storing it again,
// and it serves the queries by device and time; it costs a commit one page more. Malformed
// datagrams and the IMEI alone have no position: each of them is a row of its own.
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

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::unique_ptr<ReportWriter> ReportWriter::open(const std::filesystem::path& file,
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
      return exec(h, "COMMIT", error);
    } else if (found != 1 && (found != 0 || others != 0)) {
      error = "not a report database of this version (user_version " + std::to_string(found) + ")";
    } else if (!exec(h, found == 0 ? kSchema : kFromVersion1, error)) {
      if (found == 1) error = "from user_version 1: " + error;
    } else if (exec(h, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error) &&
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
  auto w = std::unique_ptr<ReportWriter>(new ReportWriter());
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

bool ReportWriter::store(std::span<const Received> batch, std::vector<Stored>& outcomes,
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

Checkpointer::Checkpointer(const std::filesystem::path& file) {
  std::string error;
  db_ = openDatabase(file, SQLITE_OPEN_READWRITE, error);
  thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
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

std::unique_ptr<ReportReader> ReportReader::open(const std::filesystem::path& file,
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
  auto r = std::unique_ptr<ReportReader>(new ReportReader());
  r->db_ = std::move(db);
  return r;
}

std::optional<Position> ReportReader::byId(std::int64_t id) {
  if (id == 0) return std::nullopt;
  std::string error;
  std::string sql = std::string("SELECT ") + kPositionColumns + " FROM reports WHERE id = ?1";
  Statement s = prepare(db_.get(), sql.c_str(), error);
  if (!s) return std::nullopt;
  sqlite3_bind_int64(s.get(), 1, id);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return readPosition(s.get());
}

Summary ReportReader::summary() {
  std::lock_guard lock(mutex_);
  std::string error;
  // One read transaction, so that counts and last positions agree.
  exec(db_.get(), "BEGIN", error);
  Statement s = prepare(
      db_.get(), "SELECT id, imei, malformed, fix FROM reports WHERE id > ?1 ORDER BY id", error);
  if (s) sqlite3_bind_int64(s.get(), 1, countedUpTo_);
  while (s && sqlite3_step(s.get()) == SQLITE_ROW) {
    std::int64_t id = sqlite3_column_int64(s.get(), 0);
    Tally& t = tallies_[columnText(s.get(), 1).value_or("")];
    bool malformed = sqlite3_column_int(s.get(), 2) != 0;
    ++t.reports;
    if (malformed) {
      ++t.malformed;
    } else {
      t.lastId = id;
      if (sqlite3_column_type(s.get(), 3) != SQLITE_NULL && sqlite3_column_int(s.get(), 3) != 0)
        t.lastFixId = id;
    }
    countedUpTo_ = id;
  }
  Summary out;
  for (const auto& [imei, t] : tallies_) {
    out.total += t.reports;
    if (imei.empty()) {
      out.malformedWithoutImei += t.malformed;
      continue;
    }
    out.devices.push_back({imei, t.reports, t.malformed, byId(t.lastId), byId(t.lastFixId)});
  }
  exec(db_.get(), "COMMIT", error);
  return out;
}

std::vector<Position> ReportReader::track(const std::string& imei, std::int64_t afterId,
                                          int limit) {
  std::lock_guard lock(mutex_);
  std::vector<Position> out;
  std::string error;
  std::string sql = std::string("SELECT ") + kPositionColumns +
                    " FROM reports WHERE imei = ?1 AND malformed = 0 AND fix = 1 AND id > ?2 "
                    "ORDER BY id LIMIT ?3";
  Statement s = prepare(db_.get(), sql.c_str(), error);
  if (!s) return out;
  sqlite3_bind_text(s.get(), 1, imei.data(), static_cast<int>(imei.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s.get(), 2, afterId);
  sqlite3_bind_int(s.get(), 3, limit);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(readPosition(s.get()));
  return out;
}

std::vector<Position> ReportReader::fixesInTimeOrder(const std::string& imei) {
  std::lock_guard lock(mutex_);
  std::vector<Position> out;
  std::string error;
  // A fix always has its time; saying so lets the position index give the order.
  std::string sql = std::string("SELECT ") + kPositionColumns +
                    " FROM reports WHERE imei = ?1 AND malformed = 0 AND fix = 1 "
                    "AND utc IS NOT NULL ORDER BY utc, id";
  Statement s = prepare(db_.get(), sql.c_str(), error);
  if (!s) return out;
  sqlite3_bind_text(s.get(), 1, imei.data(), static_cast<int>(imei.size()), SQLITE_STATIC);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(readPosition(s.get()));
  return out;
}

}  // namespace report
