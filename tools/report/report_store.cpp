// The report database in SQLite.
#include "report_store.h"

#include <algorithm>
#include <array>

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

std::optional<std::int64_t> Position::delayMs() const {
  if (!utc) return std::nullopt;
  auto fixMs = parseIsoTime(*utc), receivedMs = parseIsoTime(receivedAt);
  if (!fixMs || !receivedMs) return std::nullopt;
  return *receivedMs - *fixMs;
}

bool Position::late(std::int64_t onTimeMs) const {
  auto delay = delayMs();
  return delay && *delay - onTimeMs > kLateMs;
}

namespace query {

// Every query of a device's fixes says `malformed = 0 AND fix = 1 AND utc IS NOT NULL`, the
// fix-time index's own condition, so that SQLite may use it.
#define REPORT_FIXES_OF_DEVICE \
  " FROM reports WHERE imei = ?1 AND malformed = 0 AND fix = 1 AND utc IS NOT NULL"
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
const char* const kDuplicates =
    "SELECT imei, sum(duplicates) FROM reports WHERE duplicates > 0 GROUP BY imei";

#undef REPORT_FIXES_OF_DEVICE
#undef REPORT_POINT_COLUMNS

}  // namespace query

namespace {

// The bounds of a range of fix times as the stored text compares; an open end takes in all.
std::string lowerBound(std::optional<std::int64_t> ms) { return ms ? isoTime(*ms) : ""; }
std::string upperBound(std::optional<std::int64_t> ms) { return ms ? isoTime(*ms) : "~"; }

void bindText(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A row of the point columns; false for one without a readable time or position (none is stored
// so, but a database may have been written by another hand).
bool readPoint(sqlite3_stmt* s, TrackPoint& p) {
  auto textAt = [s](int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  };
  std::optional<std::int64_t> fixMs = parseIsoTime(textAt(1));
  if (!fixMs || sqlite3_column_type(s, 3) == SQLITE_NULL ||
      sqlite3_column_type(s, 4) == SQLITE_NULL)
    return false;
  p.id = sqlite3_column_int64(s, 0);
  p.fixMs = fixMs.value_or(0);
  p.receivedMs = parseIsoTime(textAt(2)).value_or(p.fixMs);
  p.latitude = sqlite3_column_double(s, 3);
  p.longitude = sqlite3_column_double(s, 4);
  p.speedKnots = columnDouble(s, 5);
  p.course = columnDouble(s, 6);
  return true;
}

bool byFixTime(const TrackPoint& a, const TrackPoint& b) {
  return a.fixMs != b.fixMs ? a.fixMs < b.fixMs : a.id < b.id;
}

// The points that the shape keeps of those not yet `kept`, with `buckets` equal slices of the
// time range: in each, those of least and greatest latitude and longitude. Ascending, distinct.
std::vector<std::size_t> shapePoints(const std::vector<TrackPoint>& p,
                                     const std::vector<char>& kept, std::size_t buckets) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::int64_t t0 = p.front().fixMs;
  const double span = static_cast<double>(p.back().fixMs - t0) + 1;
  std::vector<std::array<std::size_t, 4>> extremes(buckets, {kNone, kNone, kNone, kNone});
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (kept[i]) continue;
    auto b = static_cast<std::size_t>(static_cast<double>(p[i].fixMs - t0) / span *
                                      static_cast<double>(buckets));
    auto& e = extremes[std::min(b, buckets - 1)];
    if (e[0] == kNone) {
      e = {i, i, i, i};
      continue;
    }
    if (p[i].latitude < p[e[0]].latitude) e[0] = i;
    if (p[i].latitude > p[e[1]].latitude) e[1] = i;
    if (p[i].longitude < p[e[2]].longitude) e[2] = i;
    if (p[i].longitude > p[e[3]].longitude) e[3] = i;
  }
  std::vector<std::size_t> out;
  for (auto& e : extremes) {
    if (e[0] == kNone) continue;
    std::sort(e.begin(), e.end());
    for (std::size_t k = 0; k < 4; ++k)
      if (k == 0 || e[k] != e[k - 1]) out.push_back(e[k]);
  }
  return out;
}

}  // namespace

std::vector<std::size_t> reduceTrack(const std::vector<TrackPoint>& p, std::size_t maxPoints) {
  const std::size_t n = p.size();
  maxPoints = std::max<std::size_t>(maxPoints, 2);
  std::vector<std::size_t> out;
  if (n <= maxPoints) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  std::vector<char> kept(n, 0);
  std::size_t count = 0;
  auto take = [&](std::size_t i) {
    if (!kept[i]) {
      kept[i] = 1;
      ++count;
    }
  };
  // Of `candidates` (ascending), as many as there is room for, spread evenly over them.
  auto takeEvenly = [&](const std::vector<std::size_t>& candidates) {
    std::vector<std::size_t> fresh;
    for (std::size_t i : candidates)
      if (!kept[i]) fresh.push_back(i);
    std::size_t room = maxPoints - count;
    if (fresh.size() <= room) {
      for (std::size_t i : fresh) take(i);
    } else {
      for (std::size_t k = 0; k < room; ++k) take(fresh[k * fresh.size() / room]);
    }
  };

  take(0);
  take(n - 1);
  // A gap is measured against the usual interval between fixes: ten of them, a minute at least.
  std::vector<std::int64_t> intervals;
  intervals.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) intervals.push_back(p[i].fixMs - p[i - 1].fixMs);
  std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
  const std::int64_t gap = std::max<std::int64_t>(10 * intervals[intervals.size() / 2], 60000);
  std::vector<std::size_t> gapEnds, late;
  for (std::size_t i = 1; i < n; ++i) {
    if (p[i].fixMs - p[i - 1].fixMs > gap) {
      if (gapEnds.empty() || gapEnds.back() != i - 1) gapEnds.push_back(i - 1);
      gapEnds.push_back(i);
    }
  }
  std::int64_t onTime = p[0].delayMs();
  for (const TrackPoint& q : p) onTime = std::min(onTime, q.delayMs());
  for (std::size_t i = 0; i < n; ++i)
    if (p[i].late(onTime)) late.push_back(i);
  takeEvenly(gapEnds);
  takeEvenly(late);

  // The shape: the most slices whose extremes still fit in the room left. More slices keep
  // more points, though not strictly so; a bisection finds a count close enough.
  std::size_t room = maxPoints - count;
  if (room > 0) {
    std::size_t lo = 1, hi = std::max<std::size_t>(room, 1);
    std::vector<std::size_t> best = shapePoints(p, kept, 1);
    if (best.size() > room) best.resize(room);
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo + 1) / 2;
      std::vector<std::size_t> picked = shapePoints(p, kept, mid);
      if (picked.size() <= room) {
        lo = mid;
        if (picked.size() > best.size()) best = std::move(picked);
      } else {
        hi = mid - 1;
      }
    }
    for (std::size_t i : best) take(i);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i]) out.push_back(i);
  return out;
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
  Statement s = prepare(db_.get(),
                        "SELECT id, imei, malformed, fix, utc, received_at FROM reports "
                        "WHERE id > ?1 ORDER BY id",
                        error);
  if (s) sqlite3_bind_int64(s.get(), 1, countedUpTo_);
  while (s && sqlite3_step(s.get()) == SQLITE_ROW) {
    std::int64_t id = sqlite3_column_int64(s.get(), 0);
    Tally& t = tallies_[columnText(s.get(), 1).value_or("")];
    bool malformed = sqlite3_column_int(s.get(), 2) != 0;
    ++t.reports;
    t.lastReceivedAt = columnText(s.get(), 5).value_or("");
    if (malformed) {
      ++t.malformed;
    } else {
      t.lastId = id;
      if (sqlite3_column_type(s.get(), 3) != SQLITE_NULL && sqlite3_column_int(s.get(), 3) != 0) {
        t.lastFixId = id;
        // The stored form sorts as the times it names.
        if (auto utc = columnText(s.get(), 4)) {
          if (t.firstUtc.empty() || *utc < t.firstUtc) t.firstUtc = *utc;
          if (*utc > t.lastUtc) t.lastUtc = *utc;
          auto fixMs = parseIsoTime(*utc), receivedMs = parseIsoTime(t.lastReceivedAt);
          if (fixMs && receivedMs && (!t.onTimeMs || *receivedMs - *fixMs < *t.onTimeMs))
            t.onTimeMs = *receivedMs - *fixMs;
        }
      }
    }
    countedUpTo_ = id;
  }
  // Copies change rows already counted: read again each time, from the few rows that have any.
  // A database of version 1 has no count of copies (each copy is a row of its own).
  std::map<std::string, std::int64_t> duplicates;
  std::string ignored;
  if (Statement d = prepare(db_.get(), query::kDuplicates, ignored)) {
    while (sqlite3_step(d.get()) == SQLITE_ROW)
      duplicates[columnText(d.get(), 0).value_or("")] = sqlite3_column_int64(d.get(), 1);
  }
  Summary out;
  auto optionalText = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  for (const auto& [imei, t] : tallies_) {
    out.total += t.reports;
    if (imei.empty()) {
      out.malformedWithoutImei += t.malformed;
      continue;
    }
    DeviceSummary d;
    d.imei = imei;
    d.reports = t.reports;
    d.malformed = t.malformed;
    d.duplicates = duplicates[imei];
    d.firstUtc = optionalText(t.firstUtc);
    d.lastUtc = optionalText(t.lastUtc);
    d.lastReceivedAt = optionalText(t.lastReceivedAt);
    d.last = byId(t.lastId);
    d.lastFix = byId(t.lastFixId);
    d.onTimeMs = t.onTimeMs.value_or(0);
    out.devices.push_back(std::move(d));
  }
  exec(db_.get(), "COMMIT", error);
  return out;
}

Track ReportReader::track(const TrackQuery& q) {
  std::lock_guard lock(mutex_);
  Track t;
  const int maxPoints = std::clamp(q.maxPoints, 2, kMaxTrackPoints);
  std::string error;
  // One read transaction: the count, the last row and the points agree.
  exec(db_.get(), "BEGIN", error);
  std::optional<std::int64_t> to = q.toMs;
  if (!to) {
    Statement last = prepare(db_.get(), query::kLastFix, error);
    if (last) {
      bindText(last.get(), 1, q.imei);
      if (sqlite3_step(last.get()) == SQLITE_ROW) {
        if (auto utc = columnText(last.get(), 0)) to = parseIsoTime(*utc);
      }
    }
  }
  if (!to) {
    to = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  t.toMs = *to;
  t.fromMs = q.fromMs.value_or(t.toMs - 24 * 3600 * 1000LL);
  const std::string from = isoTime(t.fromMs), until = isoTime(t.toMs);

  Statement count = prepare(db_.get(), query::kRangeCount, error);
  if (count) {
    bindText(count.get(), 1, q.imei);
    bindText(count.get(), 2, from);
    bindText(count.get(), 3, until);
    if (sqlite3_step(count.get()) == SQLITE_ROW) {
      t.total = sqlite3_column_int64(count.get(), 0);
      t.lastId = sqlite3_column_int64(count.get(), 1);
    }
  }
  const bool appending = q.afterId > 0;
  Statement s = prepare(db_.get(), appending ? query::kTrackAfter : query::kTrackRange, error);
  if (s) {
    bindText(s.get(), 1, q.imei);
    bindText(s.get(), 2, from);
    bindText(s.get(), 3, until);
    sqlite3_bind_int64(s.get(), 4, std::max<std::int64_t>(q.afterId, 0));
    // One more than the answer holds tells that there are more.
    sqlite3_bind_int(s.get(), 5, maxPoints + 1);
    t.points.reserve(static_cast<std::size_t>(appending ? maxPoints + 1 : t.total));
    TrackPoint p;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      if (readPoint(s.get(), p)) t.points.push_back(p);
  }
  exec(db_.get(), "COMMIT", error);

  if (!t.points.empty()) {
    t.onTimeMs = t.points[0].delayMs();
    for (const TrackPoint& p : t.points) t.onTimeMs = std::min(t.onTimeMs, p.delayMs());
  }
  const auto max = static_cast<std::size_t>(maxPoints);
  if (appending) {
    if (t.points.size() > max) {
      t.points.resize(max);
      t.lastId = t.points.back().id;
    }
    std::sort(t.points.begin(), t.points.end(), byFixTime);
  } else if (t.points.size() > max) {
    std::vector<std::size_t> keep = reduceTrack(t.points, max);
    std::vector<TrackPoint> reduced;
    reduced.reserve(keep.size());
    for (std::size_t i : keep) reduced.push_back(t.points[i]);
    t.points = std::move(reduced);
    t.reduced = true;
  }
  return t;
}

std::vector<Position> ReportReader::fixes(const std::string& imei,
                                          std::optional<std::int64_t> fromMs,
                                          std::optional<std::int64_t> toMs) {
  std::lock_guard lock(mutex_);
  std::vector<Position> out;
  std::string error;
  Statement s = prepare(db_.get(), query::kExport, error);
  if (!s) return out;
  bindText(s.get(), 1, imei);
  bindText(s.get(), 2, lowerBound(fromMs));
  bindText(s.get(), 3, upperBound(toMs));
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(readPosition(s.get()));
  return out;
}

}  // namespace report
