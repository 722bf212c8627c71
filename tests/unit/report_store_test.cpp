// The report database: a position stored once however often the device resends it, a datagram
// without a position stored every time, and a database of the previous version brought to this
// one when the writer opens it. The rows are read back with SQLite directly, not through the
// readers.
#include "report_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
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

report::Received received(const std::string& datagram) {
  return {"2026-03-01T08:00:40.000Z", "127.0.0.1:40321", datagram, report::decode(datagram)};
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
    EXPECT_EQ(reader->fixesInTimeOrder(kImei).size(), 5u);
    EXPECT_EQ(reader->track(kImei, 0, 100).size(), 5u);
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
  EXPECT_EQ(rows(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('reports')"),
            std::vector<std::string>{"reports_position|1|c|1"});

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

}  // namespace
