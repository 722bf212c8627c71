// The report database: a position stored once however often the device resends it, a datagram
// without a position stored every time, and a database of the previous version brought to this
// one when the writer opens it. The rows are read back with SQLite directly, not through the
// readers.
#include "report_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "nmea_text.h"

namespace {

namespace fs = std::filesystem;
using report::Stored;

const std::string kImei = "356938035643809";
const std::string kOtherImei = "490154203237518";

using vmtest::withChecksum;

const std::string kFix = "$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A";
const std::string kLater = "$GPRMC,080045.000,A,2836.9000,N,07712.6000,E,21.60,118.25,010326,,,A";
const std::string kAt0835 = "2026-03-01T08:00:35.000Z";

report::Received received(const std::string& datagram,
                          const std::string& receivedAt = "2026-03-01T08:00:40.000Z") {
  return {receivedAt, "127.0.0.1:40321", datagram, report::decode(datagram)};
}

// Each row of `sql` as its columns joined by '|', NULL as "NULL".
std::vector<std::string> rows(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << db << ": " << sqlite3_errmsg(h);
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      row += (i ? "|" : "") + std::string(text ? text : "NULL");
    }
    out.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

void execute(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(h);
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string outcomeLetters(const std::vector<Stored>& outcomes) {
  std::string letters;
  for (Stored o : outcomes) letters += o == Stored::kNew ? 'N' : 'D';
  return letters;
}

// ---- storing ----

struct PositionCase {
  const char* name;
  std::vector<std::vector<std::string>> batches;  // datagrams, one store() per batch
  const char* outcomes;                           // per datagram: N new, D duplicate
  std::vector<std::string> rows;                  // imei|utc|malformed|duplicates, in id order
};

class ReportStorePositions : public ::testing::TestWithParam<PositionCase> {};

TEST_P(ReportStorePositions, APositionIsStoredOnceAndItsCopiesCounted) {
  const PositionCase& c = GetParam();
  vmtest::TempDir dir;
  fs::path db = dir.path() / "reports.db";
  std::string error;
  auto writer = report::ReportWriter::open(db, error);
  ASSERT_TRUE(writer) << error;
  std::string outcomes;
  for (const auto& datagrams : c.batches) {
    std::vector<report::Received> batch;
    for (const std::string& d : datagrams) batch.push_back(received(d));
    std::vector<Stored> stored{Stored::kDuplicate};  // what was there before is not kept
    ASSERT_TRUE(writer->store(batch, stored, error)) << error;
    ASSERT_EQ(stored.size(), batch.size());
    outcomes += outcomeLetters(stored);
  }
  EXPECT_EQ(outcomes, c.outcomes);
  EXPECT_EQ(rows(db, "SELECT imei, utc, malformed, duplicates FROM reports ORDER BY id"), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportStorePositions,
    ::testing::Values(
        PositionCase{"TwiceInOneBatch",
                     {{kImei + withChecksum(kFix), kImei + withChecksum(kFix)}},
                     "ND",
                     {kImei + "|" + kAt0835 + "|0|1"}},
        PositionCase{"ThriceInTwoBatches",
                     {{kImei + withChecksum(kFix)},
                      {kImei + withChecksum(kFix), kImei + withChecksum(kFix)}},
                     "NDD",
                     {kImei + "|" + kAt0835 + "|0|2"}},
        // A copy that the receiver changed on the way still has the position's time: kept apart.
        PositionCase{"MalformedTwice",
                     {{kImei + kFix + "*00"}, {kImei + kFix + "*00"}},
                     "NN",
                     {kImei + "|" + kAt0835 + "|1|0", kImei + "|" + kAt0835 + "|1|0"}},
        PositionCase{
            "ImeiAloneTwice", {{kImei}, {kImei}}, "NN", {kImei + "|NULL|0|0", kImei + "|NULL|0|0"}},
        PositionCase{"NoFixWithoutTimeTwice",
                     {{kImei + withChecksum("$GPRMC,,V,,,,,,,,,,N")},
                      {kImei + withChecksum("$GPRMC,,V,,,,,,,,,,N")}},
                     "NN",
                     {kImei + "|NULL|0|0", kImei + "|NULL|0|0"}},
        PositionCase{"SameTimeOtherDevice",
                     {{kImei + withChecksum(kFix), kOtherImei + withChecksum(kFix)}},
                     "NN",
                     {kImei + "|" + kAt0835 + "|0|0", kOtherImei + "|" + kAt0835 + "|0|0"}},
        PositionCase{"SameDeviceNextTime",
                     {{kImei + withChecksum(kFix), kImei + withChecksum(kLater)},
                      {kImei + withChecksum(kFix)}},
                     "NND",
                     {kImei + "|" + kAt0835 + "|0|1", kImei + "|2026-03-01T08:00:45.000Z|0|0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the previous version ----

// The table as the server of schema version 1 made it.
const char* const kVersion1 = R"SQL(
PRAGMA journal_mode=WAL;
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
  checksum_valid INTEGER
);
PRAGMA user_version=1;
)SQL";

// A run of version 1 in which the device resent reports: `raw` names each row.
const char* const kVersion1Rows = R"SQL(
INSERT INTO reports (received_at, source, raw, malformed, problem, imei, fix, utc, latitude,
                     longitude) VALUES
  ('2026-03-01T08:00:36.000Z', 'a', 'first', 0, NULL, '356938035643809', 1,
   '2026-03-01T08:00:35.000Z', 28.6139, 77.209),
  ('2026-03-01T08:00:37.000Z', 'a', 'alone', 0, NULL, '356938035643809', NULL, NULL, NULL, NULL),
  ('2026-03-01T08:00:38.000Z', 'a', 'resent', 0, NULL, '356938035643809', 1,
   '2026-03-01T08:00:35.000Z', 28.6139, 77.209),
  ('2026-03-01T08:00:39.000Z', 'a', 'broken', 1, 'checksum mismatch', '356938035643809', 1,
   '2026-03-01T08:00:35.000Z', 28.6139, 77.209),
  ('2026-03-01T08:00:40.000Z', 'a', 'resent again', 0, NULL, '356938035643809', 1,
   '2026-03-01T08:00:35.000Z', 28.6139, 77.209),
  ('2026-03-01T08:00:41.000Z', 'a', 'broken again', 1, 'checksum mismatch', '356938035643809', 1,
   '2026-03-01T08:00:35.000Z', 28.6139, 77.209),
  ('2026-03-01T08:00:42.000Z', 'b', 'other device', 0, NULL, '490154203237518', 1,
   '2026-03-01T08:00:35.000Z', 28.6139, 77.209),
  ('2026-03-01T08:00:46.000Z', 'a', 'next', 0, NULL, '356938035643809', 1,
   '2026-03-01T08:00:45.000Z', 28.615, 77.21),
  ('2026-03-01T08:00:47.000Z', 'a', 'next resent', 0, NULL, '356938035643809', 1,
   '2026-03-01T08:00:45.000Z', 28.615, 77.21),
  ('2026-03-01T08:00:48.000Z', 'a', 'alone again', 0, NULL, '356938035643809', NULL, NULL, NULL,
   NULL);
)SQL";

TEST(ReportStoreVersion1, IsReadAsItIsAndFoldedWhenTheWriterOpensIt) {
  vmtest::TempDir dir;
  fs::path db = dir.path() / "reports.db";
  execute(db, std::string(kVersion1) + kVersion1Rows);
  std::string error;

  // The page and the exports read a file not yet brought up to date, and leave it so.
  {
    auto reader = report::ReportReader::open(db, error);
    ASSERT_TRUE(reader) << error;
    report::Summary summary = reader->summary();
    EXPECT_EQ(summary.total, 10);
    EXPECT_EQ(reader->fixes(kImei, std::nullopt, std::nullopt).size(), 5u);
    report::TrackQuery q;
    q.imei = kImei;
    EXPECT_EQ(reader->track(q).points.size(), 5u);
    EXPECT_EQ(summary.devices.at(0).duplicates, 0) << "version 1 has no count of copies";
  }
  EXPECT_EQ(rows(db, "PRAGMA user_version"), std::vector<std::string>{"1"});

  auto writer = report::ReportWriter::open(db, error);
  ASSERT_TRUE(writer) << error;
  EXPECT_EQ(rows(db, "PRAGMA user_version"), std::vector<std::string>{"2"});
  // The earliest row of each position stays and counts the others; the rest stays as it was.
  const std::vector<std::string> folded = {"1|first|2",        "2|alone|0",        "4|broken|0",
                                           "6|broken again|0", "7|other device|0", "8|next|1",
                                           "10|alone again|0"};
  EXPECT_EQ(rows(db, "SELECT id, raw, duplicates FROM reports ORDER BY id"), folded);
  // name|unique|made by CREATE INDEX|partial
  EXPECT_EQ(rows(db,
                 "SELECT name, \"unique\", origin, partial FROM pragma_index_list('reports') "
                 "ORDER BY name"),
            (std::vector<std::string>{"reports_fix_time|0|c|1", "reports_position|1|c|1",
                                      "reports_resent|0|c|1"}));

  // From now on a resent report is counted, a new one added.
  std::vector<report::Received> batch = {received(kImei + withChecksum(kFix)),
                                         received(kImei + withChecksum(kLater)),
                                         received(kOtherImei + withChecksum(kLater))};
  std::vector<Stored> stored;
  ASSERT_TRUE(writer->store(batch, stored, error)) << error;
  EXPECT_EQ(outcomeLetters(stored), "DDN");
  EXPECT_EQ(rows(db, "SELECT id, duplicates FROM reports WHERE id IN (1, 8) OR id > 10"),
            (std::vector<std::string>{"1|3", "8|2", "11|0"}));

  // Opened again, the file is taken as it is.
  writer.reset();
  writer = report::ReportWriter::open(db, error);
  ASSERT_TRUE(writer) << error;
  EXPECT_EQ(rows(db, "SELECT count(*), sum(duplicates) FROM reports"),
            std::vector<std::string>{"8|5"});
}

struct RefusedCase {
  const char* name;
  std::string setup;  // SQL that makes the file
  const char* message;
};

class ReportStoreRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReportStoreRefuses, AFileOfAnotherVersionOrKindAndLeavesItAsItWas) {
  const RefusedCase& c = GetParam();
  vmtest::TempDir dir;
  fs::path db = dir.path() / "reports.db";
  execute(db, c.setup);
  std::string before = contents(db);
  std::string error;
  EXPECT_FALSE(report::ReportWriter::open(db, error));
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  EXPECT_EQ(contents(db), before);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(
    ReportFiles, ReportStoreRefuses,
    ::testing::Values(
        RefusedCase{"NextVersion",
                    "CREATE TABLE reports (id INTEGER PRIMARY KEY); PRAGMA user_version=3;",
                    "not a report database of this version (user_version 3)"},
        RefusedCase{"VersionOneOfSomethingElse",
                    "CREATE TABLE trips (id INTEGER PRIMARY KEY); PRAGMA user_version=1;",
                    "from user_version 1: no such table: reports"},
        RefusedCase{"UnversionedReportsTable",
                    "CREATE TABLE reports (id INTEGER PRIMARY KEY, raw BLOB);",
                    "table reports already exists"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the queries ----

constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
const std::int64_t kMorning = report::epochMs(2026, 3, 1, 8, 0, 0, 0);

// A fix's datagram at `ms` (whole milliseconds of fix time) and position.
std::string fixAt(std::int64_t ms, double lat = 28.6139, double lon = 77.209,
                  const std::string& imei = kImei) {
  std::string iso = report::isoTime(ms);  // 2026-03-01T08:00:35.123Z
  std::string time = iso.substr(11, 2) + iso.substr(14, 2) + iso.substr(17, 6);
  std::string date = iso.substr(8, 2) + iso.substr(5, 2) + iso.substr(2, 2);
  auto angle = [](double v, int degreeDigits) {
    double a = std::abs(v);
    int degrees = static_cast<int>(a);
    char text[32];
    std::snprintf(text, sizeof text, "%0*d%07.4f", degreeDigits, degrees, (a - degrees) * 60);
    return std::string(text);
  };
  return imei +
         withChecksum("$GPRMC," + time + ",A," + angle(lat, 2) + (lat < 0 ? ",S," : ",N,") +
                      angle(lon, 3) + (lon < 0 ? ",W," : ",E,") + "21.60,118.25," + date + ",,,A");
}

// A writer and a reader of one new database.
struct Store {
  vmtest::TempDir dir;
  fs::path db = dir.path() / "reports.db";
  std::unique_ptr<report::ReportWriter> writer;
  std::unique_ptr<report::ReportReader> reader;
  Store() {
    std::string error;
    writer = report::ReportWriter::open(db, error);
    if (writer) reader = report::ReportReader::open(db, error);
    EXPECT_TRUE(writer && reader) << error;
  }
  // Fixes at `fixMs`, each received `lateBy` after its time, in one transaction.
  void fixes(const std::vector<std::int64_t>& fixMs, std::int64_t lateBy = kSecond) {
    std::vector<report::Received> batch;
    for (std::int64_t ms : fixMs)
      batch.push_back(received(fixAt(ms), report::isoTime(ms + lateBy)));
    store(batch);
  }
  void store(const std::vector<report::Received>& batch) {
    std::vector<Stored> outcomes;
    std::string error;
    ASSERT_TRUE(writer->store(batch, outcomes, error)) << error;
  }
};

std::vector<std::int64_t> ids(const report::Track& t) {
  std::vector<std::int64_t> out;
  for (const auto& p : t.points) out.push_back(p.id);
  return out;
}

// 'L' for a late point, '-' for one on time, in the track's order.
std::string lateMarks(const report::Track& t) {
  std::string marks;
  for (const auto& p : t.points) marks += p.late ? 'L' : '-';
  return marks;
}

std::vector<std::int64_t> every(std::int64_t from, std::int64_t step, int count) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(from + i * step);
  return out;
}

// The device came back after its reports had failed for a while: the backlog it kept arrives
// after the live fixes of later times, yet the track is in the order the fixes were taken.
TEST(ReportStoreTrack, IsInFixTimeOrderWithTheBacklogThatCameLateMarkedLate) {
  Store s;
  s.fixes({kMorning, kMorning + 10 * kSecond});                                // ids 1, 2
  s.fixes({kMorning + 5 * kMinute, kMorning + 5 * kMinute + 10 * kSecond});    // 3, 4
  s.fixes(every(kMorning + kMinute, kMinute, 3), 4 * kMinute + 30 * kSecond);  // 5, 6, 7: late

  report::TrackQuery q;
  q.imei = kImei;
  report::Track t = s.reader->track(q);
  EXPECT_EQ(ids(t), (std::vector<std::int64_t>{1, 2, 5, 6, 7, 3, 4}));
  EXPECT_EQ(t.total, 7);
  EXPECT_FALSE(t.reduced);
  EXPECT_EQ(t.lastId, 7);
  // The range by default: the 24 hours up to the last fix.
  EXPECT_EQ(t.toMs, kMorning + 5 * kMinute + 10 * kSecond);
  EXPECT_EQ(t.fromMs, t.toMs - 24 * kHour);
  EXPECT_EQ(lateMarks(t), "--LLL--");
  // The summary's last fix is the one stored last; its fix time is not the latest.
  report::Summary sum = s.reader->summary();
  ASSERT_EQ(sum.devices.size(), 1u);
  EXPECT_EQ(sum.devices[0].lastFix->id, 7);
  EXPECT_TRUE(sum.devices[0].lastFix->late);
  EXPECT_EQ(sum.devices[0].firstUtc, "2026-03-01T08:00:00.000Z");
  EXPECT_EQ(sum.devices[0].lastUtc, "2026-03-01T08:05:10.000Z");

  // Live appends: what was stored after a row, in fix-time order, at most `max` at a time, the
  // earliest stored first.
  q.afterId = 4;
  q.maxPoints = 2;
  t = s.reader->track(q);
  EXPECT_EQ(ids(t), (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(lateMarks(t), "--") << "judged among themselves: the page judges what it appends";
  EXPECT_EQ(t.lastId, 6);
  EXPECT_FALSE(t.reduced);
  EXPECT_EQ(t.total, 7);
  q.afterId = t.lastId;
  t = s.reader->track(q);
  EXPECT_EQ(ids(t), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(t.lastId, 7);
  q.afterId = 7;
  EXPECT_TRUE(s.reader->track(q).points.empty());
}

// Late is a matter of the order the reports were stored in and of their fix times, never of
// receive times: whatever the pace of the device's clock against the server's, the reports it
// sends as it takes them are on time, and a position forwarded from its backlog after a live
// report of a newer fix is late.
struct LateCase {
  const char* name;
  // In the order stored: fix and receive times in seconds after 08:00 of the morning.
  std::vector<std::pair<double, double>> stored;
  const char* late;  // per stored report: L late, - on time
};

class ReportStoreLate : public ::testing::TestWithParam<LateCase> {};

TEST_P(ReportStoreLate, IsAPositionStoredAfterAReportOfANewerFix) {
  const LateCase& c = GetParam();
  Store s;
  std::vector<report::Received> batch;
  for (auto [fix, at] : c.stored) {
    auto ms = [](double seconds) { return kMorning + std::llround(seconds * 1000); };
    batch.push_back(received(fixAt(ms(fix)), report::isoTime(ms(at))));
  }
  s.store(batch);
  // By row id, that is in the order stored.
  auto byId = [](auto points) {
    std::sort(points.begin(), points.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    std::string marks;
    for (const auto& p : points) marks += p.late ? 'L' : '-';
    return marks;
  };
  report::TrackQuery q;
  q.imei = kImei;
  q.fromMs = kMorning - kHour;
  q.toMs = kMorning + 24 * kHour;
  EXPECT_EQ(byId(s.reader->track(q).points), c.late) << "the track";
  EXPECT_EQ(byId(s.reader->fixes(kImei, std::nullopt, std::nullopt)), c.late) << "the exports";
  EXPECT_EQ(byId(s.reader->reports(kImei, std::nullopt, std::nullopt)), c.late) << "the events";
  report::Summary sum = s.reader->summary();
  ASSERT_EQ(sum.devices.size(), 1u);
  EXPECT_EQ(sum.devices[0].lastFix->late, std::string(c.late).back() == 'L') << "the last fix";
  EXPECT_EQ(sum.devices[0].last->late, std::string(c.late).back() == 'L') << "the last report";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ReportStoreLate,
    ::testing::Values(
        LateCase{"OnTime", {{0, 1}, {10, 11}, {20, 21}, {30, 31}}, "----"},
        // make run's default: the module's clock ten times as fast as the server's.
        LateCase{"PacedModuleTenTimesRealTime",
                 {{0, 1}, {100, 11}, {200, 21}, {300, 31}, {400, 41}},
                 "-----"},
        // A virtual clock: a day of device time in a moment of the server's.
        LateCase{"VirtualClock",
                 {{0, 0.001}, {600, 0.002}, {1200, 0.003}, {1800, 0.004}, {2400, 0.005}},
                 "-----"},
        // A world a year behind the server's, and a slow network: in order all the same.
        LateCase{"ClockAYearBehindAndSlowNetwork",
                 {{0, 31536000}, {10, 31536000 + 600}, {20, 31536000 + 30}},
                 "---"},
        LateCase{"BacklogForwardedAfterALiveReport",
                 {{0, 1}, {10, 11}, {600, 601}, {120, 602}, {130, 602}, {140, 603}, {610, 611}},
                 "---LLL-"},
        LateCase{"BacklogLastStored", {{0, 1}, {300, 301}, {60, 302}}, "--L"},
        // Two reports crossing on the way, or a backlog of a moment: no more than a minute older.
        LateCase{"AMinuteOlderIsNotLate", {{0, 1}, {70, 71}, {10, 72}, {9, 73}}, "---L"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportStoreTrack, ARangeHasOnlyItsFixesBothEndsIn) {
  Store s;
  s.fixes(every(kMorning, 10 * kSecond, 30));              // 08:00:00 .. 08:04:50, ids 1..30
  s.fixes({kMorning + 90 * kSecond + 500}, 10 * kMinute);  // 31: from the backlog, inside
  // Another device's fixes in the same range are not the track's.
  s.store({received(fixAt(kMorning + 70 * kSecond, 1, 2, kOtherImei))});

  report::TrackQuery q;
  q.imei = kImei;
  q.fromMs = kMorning + kMinute;
  q.toMs = kMorning + 2 * kMinute;
  report::Track t = s.reader->track(q);
  EXPECT_EQ(ids(t), (std::vector<std::int64_t>{7, 8, 9, 10, 31, 11, 12, 13}));
  EXPECT_EQ(t.total, 8);
  EXPECT_EQ(t.lastId, 31);
  EXPECT_EQ(t.fromMs, *q.fromMs);
  EXPECT_EQ(t.toMs, *q.toMs);
  // 31 was stored after fixes minutes newer, but the range holds none more than a minute newer:
  // a range judges on what it holds.
  EXPECT_EQ(lateMarks(t), "--------");
  q.toMs = kMorning + 4 * kMinute;
  EXPECT_EQ(s.reader->track(q).points.at(4).late, true);
  // Without its end, the range ends at the last fix; without its start, it begins 24 h before.
  q.toMs.reset();
  EXPECT_EQ(s.reader->track(q).points.size(), 25u);
  // The exports' query: the same range, every fix.
  auto fixes = s.reader->fixes(kImei, kMorning + kMinute, kMorning + 2 * kMinute);
  ASSERT_EQ(fixes.size(), 8u);
  EXPECT_EQ(fixes[4].utc, "2026-03-01T08:01:30.500Z");
  EXPECT_EQ(s.reader->fixes(kImei, std::nullopt, std::nullopt).size(), 31u);
  EXPECT_TRUE(s.reader->fixes(kImei, kMorning + kHour, std::nullopt).empty());
}

// The events' query: every well-formed report with a time, with a fix or without, by fix time,
// the newest when there are more than asked for.
TEST(ReportStoreReports, AreEveryWellFormedReportWithATimeTheNewestWhenBounded) {
  Store s;
  auto noFixAt = [](std::int64_t ms) {
    std::string iso = report::isoTime(ms);
    return kImei + withChecksum("$GPRMC," + iso.substr(11, 2) + iso.substr(14, 2) +
                                iso.substr(17, 6) + ",V,,,,,,," + iso.substr(8, 2) +
                                iso.substr(5, 2) + iso.substr(2, 2) + ",,,N");
  };
  s.store({received(fixAt(kMorning)), received(noFixAt(kMorning + 10 * kSecond)), received(kImei),
           received(kImei + withChecksum("$GPRMC,,V,,,,,,,,,,N")),
           received(kImei + "$GPRMC,broken"), received(fixAt(kMorning + 30 * kSecond)),
           received(fixAt(kMorning + 20 * kSecond, 1, 2, kOtherImei)),
           received(noFixAt(kMorning + 40 * kSecond)), received(fixAt(kMorning + 5 * kSecond))});
  auto described = [](const std::vector<report::Position>& reports) {
    std::string text;
    for (const auto& p : reports)
      text += std::to_string(p.id) + (p.fix.value_or(false) ? "A" : "V") + (p.late ? "L " : " ");
    return text;
  };
  EXPECT_EQ(described(s.reader->reports(kImei, std::nullopt, std::nullopt)), "1A 9A 2V 6A 8V ");
  EXPECT_EQ(described(s.reader->reports(kImei, kMorning + 5 * kSecond, kMorning + 30 * kSecond)),
            "9A 2V 6A ");
  EXPECT_EQ(described(s.reader->reports(kImei, std::nullopt, std::nullopt, 2)), "6A 8V ");
  EXPECT_EQ(described(s.reader->reports(kOtherImei, std::nullopt, std::nullopt)), "7A ");
}

// A generated database of 200,000 fixes, a second apart, along a wave, with two gaps and a
// backlog received late: the track of the whole range has at most `max` points, and among them
// the ends, every late fix, both ends of each gap and the extremes of the shape.
TEST(ReportStoreTrack, TwoHundredThousandFixesAreReducedToMaxKeepingWhatMatters) {
  constexpr int kFixes = 200000;
  Store s;
  std::vector<std::int64_t> times;
  for (int i = 0; i < kFixes; ++i) {
    std::int64_t t = kMorning + i * kSecond;
    if (i >= 60000) t += 2 * kHour;      // the device was off
    if (i >= 150000) t += 30 * kMinute;  // and again
    times.push_back(t);
  }
  std::set<std::size_t> late;
  for (std::size_t i = 100000; i < 100040; ++i) late.insert(i);  // a backlog of 40 fixes
  std::vector<report::Received> batch;
  auto flush = [&] {
    s.store(batch);
    batch.clear();
  };
  std::vector<std::size_t> order;  // the backlog comes last
  for (std::size_t i = 0; i < times.size(); ++i)
    if (!late.count(i)) order.push_back(i);
  order.insert(order.end(), late.begin(), late.end());
  std::vector<std::int64_t> idOf(times.size());
  std::int64_t nextId = 1;
  for (std::size_t i : order) {
    double lat = 28.5 + 0.1 * std::sin(static_cast<double>(i) / 3000.0);
    double lon = 77.0 + static_cast<double>(i) * 1e-6;
    std::int64_t lateBy = late.count(i) ? 20 * kMinute : kSecond;
    batch.push_back(received(fixAt(times[i], lat, lon), report::isoTime(times[i] + lateBy)));
    idOf[i] = nextId++;
    if (batch.size() == 20000) flush();
  }
  flush();

  for (int max : {5000, 300}) {
    SCOPED_TRACE("max " + std::to_string(max));
    report::TrackQuery q;
    q.imei = kImei;
    q.fromMs = times.front();
    q.toMs = times.back();
    q.maxPoints = max;
    report::Track t = s.reader->track(q);
    EXPECT_EQ(t.total, kFixes);
    EXPECT_TRUE(t.reduced);
    EXPECT_EQ(t.lastId, kFixes);
    ASSERT_LE(t.points.size(), static_cast<std::size_t>(max));
    EXPECT_GT(t.points.size(), static_cast<std::size_t>(max) * 8 / 10) << "room left unused";
    EXPECT_TRUE(std::is_sorted(t.points.begin(), t.points.end(),
                               [](const auto& a, const auto& b) { return a.fixMs < b.fixMs; }));
    std::set<std::int64_t> kept;
    for (const auto& p : t.points) kept.insert(p.id);
    for (std::size_t i : {std::size_t{0}, times.size() - 1, std::size_t{59999}, std::size_t{60000},
                          std::size_t{149999}, std::size_t{150000}})
      EXPECT_EQ(kept.count(idOf[i]), 1u) << "fix " << i << " (an end or a gap's end)";
    for (std::size_t i : late) EXPECT_EQ(kept.count(idOf[i]), 1u) << "late fix " << i;
    // The crests and troughs of the wave are still there: the extremes of latitude.
    auto [low, high] =
        std::minmax_element(t.points.begin(), t.points.end(),
                            [](const auto& a, const auto& b) { return a.latitude < b.latitude; });
    EXPECT_NEAR(low->latitude, 28.4, 1e-4);
    EXPECT_NEAR(high->latitude, 28.6, 1e-4);
  }
  // A day of it: the default range.
  report::TrackQuery day;
  day.imei = kImei;
  report::Track t = s.reader->track(day);
  EXPECT_EQ(t.points.size(), static_cast<std::size_t>(report::kMaxTrackPoints));
  EXPECT_TRUE(t.reduced);
  EXPECT_EQ(t.toMs, times.back());
}

struct ReduceCase {
  const char* name;
  std::vector<std::int64_t> fixSeconds;  // fix times
  std::vector<std::int64_t> lateAt;      // indices marked late
  std::size_t max;
  std::vector<std::size_t> mustKeep;  // indices
};

class ReportReduceTrack : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ReportReduceTrack, KeepsAtMostMaxAndWhatMustStay) {
  const ReduceCase& c = GetParam();
  std::vector<report::TrackPoint> points;
  for (std::size_t i = 0; i < c.fixSeconds.size(); ++i) {
    report::TrackPoint p;
    p.id = static_cast<std::int64_t>(i) + 1;
    p.fixMs = c.fixSeconds[i] * kSecond;
    p.late = std::find(c.lateAt.begin(), c.lateAt.end(), i) != c.lateAt.end();
    p.receivedMs = p.fixMs + kSecond;
    p.latitude = std::sin(static_cast<double>(i));
    p.longitude = static_cast<double>(i);
    points.push_back(p);
  }
  std::vector<std::size_t> kept = report::reduceTrack(points, c.max);
  EXPECT_LE(kept.size(), std::max<std::size_t>(c.max, 2));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(std::set<std::size_t>(kept.begin(), kept.end()).size(), kept.size());
  for (std::size_t i : c.mustKeep)
    EXPECT_NE(std::find(kept.begin(), kept.end(), i), kept.end()) << "index " << i;
  if (points.size() <= c.max) {
    EXPECT_EQ(kept.size(), points.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, ReportReduceTrack,
    ::testing::Values(
        ReduceCase{"FitsWhole", {0, 10, 20}, {}, 3, {0, 1, 2}},
        ReduceCase{"EndsAndLate", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, {5}, 4, {0, 5, 9}},
        // 10 s apart, then 100 s: ten intervals and over a minute.
        ReduceCase{
            "BothEndsOfAGap", {0, 10, 20, 30, 40, 141, 151, 161, 171, 181}, {}, 4, {0, 4, 5, 9}},
        // 10 s apart, then 59 s: not a gap (under a minute), nothing but the ends must stay.
        ReduceCase{"ShortPauseIsNoGap", {0, 10, 20, 30, 89, 99, 109, 119}, {}, 2, {0, 7}},
        // More late points than room: the ends stay, the rest are thinned.
        ReduceCase{
            "MoreLateThanRoom", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7}, 5, {0, 9}},
        ReduceCase{"MaxBelowTwo", {0, 1, 2, 3}, {}, 0, {0, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportStoreSummary, CountsCopiesAndTellsFixTimesAndTheLastReceiveTime) {
  Store s;
  s.store({received(fixAt(kMorning + 10 * kSecond), "2026-03-01T08:00:11.000Z"),
           received(fixAt(kMorning), "2026-03-01T08:00:12.000Z"),
           received(fixAt(kMorning + 10 * kSecond), "2026-03-01T08:00:13.000Z"),
           received(fixAt(kMorning + 10 * kSecond), "2026-03-01T08:00:14.000Z")});
  report::Summary sum = s.reader->summary();
  ASSERT_EQ(sum.devices.size(), 1u);
  EXPECT_EQ(sum.devices[0].duplicates, 2);
  EXPECT_EQ(sum.devices[0].reports, 2);
  EXPECT_EQ(sum.devices[0].lastReceivedAt, "2026-03-01T08:00:12.000Z") << "a copy adds no row";
  // A copy of a row already counted is seen on the next summary; a malformed report with the
  // IMEI is its device's latest datagram.
  s.store({received(fixAt(kMorning), "2026-03-01T08:00:15.000Z"),
           received(kImei + "$GPRMC,broken", "2026-03-01T08:00:16.000Z"),
           received(fixAt(kMorning, 1, 1, kOtherImei), "2026-03-01T08:00:17.000Z")});
  sum = s.reader->summary();
  ASSERT_EQ(sum.devices.size(), 2u);
  const report::DeviceSummary& d = sum.devices[0];
  EXPECT_EQ(d.imei, kImei);
  EXPECT_EQ(d.duplicates, 3);
  EXPECT_EQ(d.malformed, 1);
  EXPECT_EQ(d.lastReceivedAt, "2026-03-01T08:00:16.000Z");
  EXPECT_EQ(d.firstUtc, "2026-03-01T08:00:00.000Z");
  EXPECT_EQ(d.lastUtc, "2026-03-01T08:00:10.000Z");
  EXPECT_EQ(sum.devices[1].duplicates, 0);
  EXPECT_EQ(rows(s.db, "SELECT count(*) FROM reports"), std::vector<std::string>{"4"});
}

// Every query of the readers goes through an index (or the row id), never a scan of the table.
TEST(ReportStoreQueries, UseAnIndex) {
  Store s;
  s.fixes(every(kMorning, kSecond, 100));
  execute(s.db, "ANALYZE");
  for (const char* sql :
       {report::query::kTrackRange, report::query::kTrackAfter, report::query::kRangeCount,
        report::query::kLastFix, report::query::kExport, report::query::kReports,
        report::query::kDuplicates}) {
    std::vector<std::string> plan = rows(s.db, std::string("EXPLAIN QUERY PLAN ") + sql);
    std::string text;
    for (const std::string& row : plan) text += row + "\n";
    SCOPED_TRACE(std::string(sql) + "\n" + text);
    ASSERT_FALSE(plan.empty());
    for (const std::string& row : plan) {
      if (row.find(" reports") != std::string::npos) {
        EXPECT_NE(row.find(" USING "), std::string::npos);
      }
    }
    EXPECT_NE(text.find(" USING "), std::string::npos);
  }
}

// A database of this version made before the queries' indexes keeps its rows as they were and
// gains the indexes.
TEST(ReportStoreVersion2, OpensAsItIsAndGainsTheQueriesIndexes) {
  vmtest::TempDir dir;
  fs::path db = dir.path() / "reports.db";
  execute(db, std::string(R"SQL(
CREATE TABLE reports (
  id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, source TEXT NOT NULL, raw BLOB NOT NULL,
  malformed INTEGER NOT NULL, problem TEXT, imei TEXT, fix INTEGER, utc TEXT, latitude REAL,
  longitude REAL, speed_knots REAL, course REAL, checksum_valid INTEGER,
  duplicates INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX reports_position ON reports(imei, utc) WHERE malformed = 0 AND utc IS NOT NULL;
PRAGMA user_version=2;
INSERT INTO reports (received_at, source, raw, malformed, imei, fix, utc, latitude, longitude,
                     duplicates) VALUES
  ('2026-03-01T08:00:36.000Z', 'a', 'first', 0, '356938035643809', 1, '2026-03-01T08:00:35.000Z',
   28.6139, 77.209, 2);
)SQL"));
  const std::string all = "SELECT * FROM reports ORDER BY id";
  std::vector<std::string> before = rows(db, all);
  std::string error;
  auto writer = report::ReportWriter::open(db, error);
  ASSERT_TRUE(writer) << error;
  EXPECT_EQ(rows(db, all), before);
  EXPECT_EQ(rows(db, "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_list('reports') ORDER BY name"),
            (std::vector<std::string>{"reports_fix_time", "reports_position", "reports_resent"}));
  auto reader = report::ReportReader::open(db, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->summary().devices.at(0).duplicates, 2);
}

// ---- where the database is ----

struct LocationCase {
  const char* name;
  const char* where;
  bool postgres;
  const char* shown;  // in a log or an error
};

class ReportStoreLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(ReportStoreLocation, NamesItsEngineAndShowsNoPassword) {
  const LocationCase& c = GetParam();
  EXPECT_EQ(report::isPostgresUri(c.where), c.postgres);
  EXPECT_EQ(report::maskedLocation(c.where), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, ReportStoreLocation,
    ::testing::Values(
        LocationCase{"File", "build/run-peers/reports.db", false, "build/run-peers/reports.db"},
        LocationCase{"FileWithAColonAndAnAt", "a:b@c.db", false, "a:b@c.db"},
        LocationCase{"UriWithoutPassword", "postgresql://tracker@127.0.0.1:5432/reports", true,
                     "postgresql://tracker@127.0.0.1:5432/reports"},
        LocationCase{"UriWithPassword", "postgresql://tracker:s3cr%40t@db.local:5432/reports", true,
                     "postgresql://tracker:***@db.local:5432/reports"},
        LocationCase{"ShortScheme", "postgres://u:pw@h/d", true, "postgres://u:***@h/d"},
        LocationCase{"PasswordParameter", "postgresql://h/d?user=u&password=pw&sslmode=require",
                     true, "postgresql://h/d?user=u&password=***&sslmode=require"},
        LocationCase{"BothPasswords", "postgresql://u:a@h/d?password=b", true,
                     "postgresql://u:***@h/d?password=***"},
        LocationCase{"AnAtInTheParameters", "postgresql://h/d?application_name=x@y", true,
                     "postgresql://h/d?application_name=x@y"}),
    [](const ::testing::TestParamInfo<LocationCase>& info) { return info.param.name; });

}  // namespace
