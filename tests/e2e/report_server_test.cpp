// The report server against the tracker: every datagram stored once and decoded, a position
// resent counted on its first copy, malformed ones kept and marked, nothing answered that is not
// committed, the live page in a real browser, and the track exports read by independent GIS tools.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "module_fixture.h"
#include "nmea_text.h"
#include "peers.h"
#include "tls_peers.h"

namespace {

namespace fs = std::filesystem;

const std::string kImei = "356938035643809";

// ---- reading the database independently of the server ----

struct Row {
  std::map<std::string, std::optional<std::string>> cols;
  bool isNull(const std::string& c) const { return !cols.at(c); }
  const std::string& text(const std::string& c) const { return *cols.at(c); }
  double real(const std::string& c) const { return std::stod(*cols.at(c)); }
  long long integer(const std::string& c) const { return std::stoll(*cols.at(c)); }
};

std::vector<Row> query(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<Row> rows;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(h);
    sqlite3_close(h);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  }
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    Row r;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      std::optional<std::string> v;
      if (sqlite3_column_type(s, i) != SQLITE_NULL) {
        // Blobs and texts as their bytes; numbers in full precision.
        if (sqlite3_column_type(s, i) == SQLITE_FLOAT) {
          char text[64];
          std::snprintf(text, sizeof text, "%.17g", sqlite3_column_double(s, i));
          v = text;
        } else {
          const void* data = sqlite3_column_blob(s, i);
          v = std::string(static_cast<const char*>(data ? data : ""),
                          static_cast<size_t>(sqlite3_column_bytes(s, i)));
        }
      }
      r.cols[sqlite3_column_name(s, i)] = v;
    }
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return rows;
}

// ---- what the module sent ----

// The report lines the module handed to the network and that left it: its "[+]Data Send: " log
// lines, paired in order with the data path's trace of each send (ROOT/trace/net.log).
std::vector<std::string> reportsThatLeft(const std::string& usbLog, const fs::path& root) {
  std::vector<std::string> lines;
  const std::string marker = "[+]Data Send: ";
  for (size_t pos = 0; (pos = usbLog.find(marker, pos)) != std::string::npos;) {
    pos += marker.size();
    size_t end = usbLog.find("\r\n", pos);
    lines.push_back(usbLog.substr(pos, end - pos));
  }
  std::vector<std::string> sends;
  for (const auto& l : e2e::lines(e2e::readFile(root / "trace/net.log"))) {
    if (l.find(" udp to ") != std::string::npos) sends.push_back(l);
  }
  EXPECT_EQ(lines.size(), sends.size()) << "every send is traced once";
  std::vector<std::string> left;
  for (size_t i = 0; i < std::min(lines.size(), sends.size()); ++i) {
    if (sends[i].find(" bytes") != std::string::npos) left.push_back(lines[i]);
  }
  return left;
}

// What a report says, read here on its own: IMEI, then the RMC fields by position.
struct Expected {
  std::optional<int> fix;
  std::optional<std::string> utc;
  std::optional<double> lat, lon, knots, course;
};

Expected readReport(const std::string& report) {
  Expected e;
  std::string sentence = report.substr(15);
  if (sentence.empty()) return e;
  std::string body = sentence.substr(1, sentence.find('*') - 1);
  std::vector<std::string> f;
  std::stringstream in(body);
  for (std::string item; std::getline(in, item, ',');) f.push_back(item);
  while (f.size() < 13) f.push_back("");
  e.fix = f[2] == "A" ? 1 : 0;
  if (f[2] != "A") return e;
  const std::string &t = f[1], &d = f[9];
  e.utc = "20" + d.substr(4, 2) + "-" + d.substr(2, 2) + "-" + d.substr(0, 2) + "T" +
          t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2) + "." + t.substr(7, 3) + "Z";
  e.lat = (std::stod(f[3].substr(0, 2)) + std::stod(f[3].substr(2)) / 60) * (f[4] == "S" ? -1 : 1);
  e.lon = (std::stod(f[5].substr(0, 3)) + std::stod(f[5].substr(3)) / 60) * (f[6] == "W" ? -1 : 1);
  e.knots = std::stod(f[7]);
  e.course = std::stod(f[8]);
  return e;
}

bool isFix(const std::string& report) { return report.find(",A,") != std::string::npos; }

// The reports as the server keeps them: a fix sent again (its answer lost or late) is a copy of
// the first one, counted there.
std::vector<std::string> storedOnce(const std::vector<std::string>& sent) {
  std::vector<std::string> kept;
  std::set<std::string> positions;
  for (const std::string& report : sent) {
    Expected e = readReport(report);
    if (!e.utc || positions.insert(report.substr(0, 15) + *e.utc).second) kept.push_back(report);
  }
  return kept;
}

using vmtest::withChecksum;

// ---- the run ----

// The default scenario (a drive) with the report server and the certificate servers (HTTP and
// HTTPS) mapped to the test's peers, and no broker: the module restarts on its failed keep-alives
// now and then, which gives the module panel boots to show.
std::string driveScenario(int reportPort, int httpPort, int httpsPort) {
  std::string s = e2e::readFile(fs::path(SOURCE_DIR) / "scenarios/default.scn");
  auto redirect = [&](const std::string& local, const std::string& to) {
    auto pos = s.find(local);
    if (pos != std::string::npos) s.replace(pos, local.size(), to);
  };
  redirect("127.0.0.1:4411", "127.0.0.1:" + std::to_string(reportPort));
  redirect("127.0.0.1:8080", "127.0.0.1:" + std::to_string(httpPort));
  redirect("127.0.0.1:8443", "127.0.0.1:" + std::to_string(httpsPort));
  redirect("127.0.0.1:8883", "127.0.0.1:9");
  return s;
}

class ReportServerRun : public ::testing::Test {
 protected:
  vmtest::TempDir dir;
  vmtest::TempDir www;
  fs::path db() const { return dir.path() / "reports.db"; }
  fs::path root() const { return dir.path() / "module"; }
  std::unique_ptr<e2e::ReportServer> server;

  void SetUp() override { start({"--db", db().string(), "--root", root().string()}); }

  void start(const std::vector<std::string>& args) {
    server = std::make_unique<e2e::ReportServer>(REPORT_SERVER_PATH, args,
                                                 dir.path() / "report_server.log");
  }

  // The module's reports of `forTime` of device time, as they left it.
  std::vector<std::string> runModule(const std::string& forTime) {
    e2e::HttpServer certServer(e2e::certificateTree(www.path()));
    const e2e::TlsIdentity tls = e2e::provisioningServer();
    e2e::HttpServer certHttpsServer(www.path(), &tls);
    e2e::writeFile(dir.path() / "drive.scn",
                   driveScenario(server->udpPort(), certServer.port(), certHttpsServer.port()));
    e2e::RunResult r = e2e::vmodule({"--root", root().string(), "--scenario",
                                     (dir.path() / "drive.scn").string(), "--for", forTime});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return reportsThatLeft(r.out, root());
  }

  std::string get(const std::string& path) {
    httplib::Client client("127.0.0.1", server->httpPort());
    auto res = client.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? res->body : "";
  }
};

TEST_F(ReportServerRun, EveryReportOfADayIsStoredExactlyOnceAndDecodedAsItsSentenceSays) {
  std::vector<std::string> sent = runModule("24h");
  // A report every ten seconds or so, less the boots' start-up.
  ASSERT_GT(sent.size(), 5000u);
  server->stop();

  std::vector<std::string> kept = storedOnce(sent);
  auto rows = query(db(), "SELECT * FROM reports ORDER BY id");
  ASSERT_EQ(rows.size(), kept.size());
  int fixes = 0, noFix = 0, imeiAlone = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + kept[i]);
    ASSERT_EQ(r.text("raw"), kept[i]);
    EXPECT_EQ(r.integer("malformed"), 0) << (r.isNull("problem") ? "" : r.text("problem"));
    EXPECT_EQ(r.text("imei"), kImei);
    EXPECT_EQ(r.text("source").rfind("127.0.0.1:", 0), 0u);
    EXPECT_FALSE(r.text("received_at").empty());
    Expected e = readReport(kept[i]);
    if (!e.fix) {
      ++imeiAlone;
      EXPECT_TRUE(r.isNull("fix") && r.isNull("checksum_valid"));
      continue;
    }
    EXPECT_EQ(r.integer("checksum_valid"), 1);
    EXPECT_EQ(r.integer("fix"), *e.fix);
    if (*e.fix == 0) {
      ++noFix;
      EXPECT_TRUE(r.isNull("latitude") && r.isNull("longitude") && r.isNull("utc"));
      continue;
    }
    ++fixes;
    EXPECT_EQ(r.text("utc"), *e.utc);
    EXPECT_NEAR(r.real("latitude"), *e.lat, 1e-9);
    EXPECT_NEAR(r.real("longitude"), *e.lon, 1e-9);
    EXPECT_NEAR(r.real("speed_knots"), *e.knots, 1e-9);
    EXPECT_NEAR(r.real("course"), *e.course, 1e-9);
  }
  // The day has all three kinds: fixes, sentences without a fix after each boot's start, and
  // (on a boot's first pass) the IMEI alone or a repeated sentence.
  EXPECT_GT(fixes, 5000);
  EXPECT_GT(noFix, 0);
  EXPECT_EQ(query(db(), "SELECT sum(duplicates) AS n FROM reports").at(0).integer("n"),
            static_cast<long long>(sent.size() - kept.size()));
  RecordProperty("reports", static_cast<int>(sent.size()));
  (void)imeiAlone;
}

// Datagrams that are not reports are kept as they came, marked with what is wrong, and answered.
TEST_F(ReportServerRun, MalformedDatagramsAreKeptMarkedAndAnswered) {
  const std::string fix = "$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A";
  struct Case {
    const char* name;
    std::string datagram;
    const char* problem;
    bool hasImei;
  };
  const std::vector<Case> cases = {
      {"empty", "", "no IMEI", false},
      {"short", "35693803", "no IMEI", false},
      {"letter in IMEI", "35693803564380X" + withChecksum(fix), "no IMEI", false},
      {"other sentence",
       kImei + withChecksum("$GPGGA,080035.000,2836.8340,N,07712.5400,E,1,08,1.0,"
                            "216.0,M,,M,,"),
       "not an RMC sentence", true},
      {"checksum wrong", kImei + fix + "*00", "checksum mismatch", true},
      {"no checksum", kImei + fix, "no checksum", true},
      {"binary", kImei + std::string("\x00\xff\x1a", 3), "not printable text", false},
      {"fix without position", kImei + withChecksum("$GPRMC,080035.000,A,,,,,,,010326,,,A"),
       "bad latitude", true},
      {"unknown status", kImei + withChecksum("$GPRMC,080035.000,X,,,,,,,010326,,,A"),
       "unknown status", true},
      {"31 February",
       kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,"
                            "118.25,310226,,,A"),
       "no such date 2026-02-31", true},
      {"29 February of a common year",
       kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,118.25,290226,,,A"),
       "no such date 2026-02-29", true},
      {"too long", kImei + std::string(3000, '7'), "longer than 2048 bytes", false},
  };
  e2e::UdpClient client(server->udpPort());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(c.datagram)) << c.name;
    auto reply = client.reply(5000);
    ASSERT_TRUE(reply) << c.name << ": not answered";
    EXPECT_EQ(*reply, "ACK:" + c.datagram.substr(0, 15)) << c.name;
  }
  auto rows = query(db(), "SELECT * FROM reports ORDER BY id");
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Row& r = rows[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.integer("malformed"), 1);
    EXPECT_NE(r.text("problem").find(c.problem), std::string::npos) << r.text("problem");
    EXPECT_EQ(r.text("raw"), c.datagram.substr(0, 2048));
    EXPECT_EQ(!r.isNull("imei"), c.hasImei);
  }
  EXPECT_EQ(query(db(), "SELECT 1 FROM reports WHERE checksum_valid = 0").size(), 2u);
  // The page counts them: none has a track point.
  std::string devices = get("/api/devices");
  auto summary = nlohmann::json::parse(devices);
  EXPECT_EQ(summary["malformedWithoutImei"], 5) << devices;
  ASSERT_EQ(summary["devices"].size(), 1u) << devices;
  EXPECT_EQ(summary["devices"][0]["reports"], 7) << devices;
  EXPECT_EQ(summary["devices"][0]["malformed"], 7) << devices;
  EXPECT_EQ(summary["devices"][0]["lastFix"], nullptr) << devices;
  EXPECT_EQ(summary["devices"][0]["firstUtc"], nullptr) << devices;
  EXPECT_TRUE(nlohmann::json::parse(get("/api/track?imei=" + kImei))["points"].empty());
}

// ---- reports resent ----

struct ResendCase {
  const char* name;
  // Datagrams sent back to back, then their answers awaited, round by round: a round's copies
  // may come in one batch of the server's, a round's answer always precedes the next round.
  std::vector<std::vector<std::string>> rounds;
  std::vector<std::string> rows;  // imei|utc|malformed|duplicates, in id order
};

class ReportServerResend : public ReportServerRun,
                           public ::testing::WithParamInterface<ResendCase> {};

// A device resends a report until it hears back: every copy is answered, the position is stored
// once and counts its copies; a datagram without a position is stored each time.
TEST_P(ReportServerResend, EveryCopyIsAnsweredAndAPositionStoredOnce) {
  const ResendCase& c = GetParam();
  e2e::UdpClient client(server->udpPort());
  int sent = 0;
  for (const auto& round : c.rounds) {
    std::multiset<std::string> expected, answers;
    for (const std::string& d : round) {
      ASSERT_TRUE(client.send(d));
      expected.insert("ACK:" + d.substr(0, 15));
    }
    for (size_t i = 0; i < round.size(); ++i) {
      auto reply = client.reply(5000);
      ASSERT_TRUE(reply) << answers.size() << " of " << round.size() << " answered";
      answers.insert(*reply);
    }
    EXPECT_EQ(answers, expected);
    sent += static_cast<int>(round.size());
  }
  server->stop();

  std::vector<std::string> stored;
  for (const Row& r : query(db(), "SELECT * FROM reports ORDER BY id")) {
    auto text = [&](const char* col) { return r.isNull(col) ? "NULL" : r.text(col); };
    stored.push_back(text("imei") + "|" + text("utc") + "|" + text("malformed") + "|" +
                     text("duplicates"));
  }
  EXPECT_EQ(stored, c.rows);
  // One line per datagram; a copy says that it was one.
  long long copies = 0;
  for (const Row& r : query(db(), "SELECT sum(duplicates) AS n FROM reports"))
    copies += r.integer("n");
  std::string log = server->log();
  EXPECT_EQ(e2e::occurrences(log, "duplicate of a stored position, answered"), copies) << log;
  EXPECT_EQ(e2e::occurrences(log, "report_server: IMEI ") +
                e2e::occurrences(log, "report_server: malformed report"),
            sent)
      << log;
}

const std::string kFix = "$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A";
const std::string kAt0835 = "2026-03-01T08:00:35.000Z";
const std::string kOtherImei = "490154203237518";

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportServerResend,
    ::testing::Values(
        ResendCase{"TwiceBackToBack",
                   {{kImei + withChecksum(kFix), kImei + withChecksum(kFix)}},
                   {kImei + "|" + kAt0835 + "|0|1"}},
        ResendCase{"TwiceAnswerBetween",
                   {{kImei + withChecksum(kFix)}, {kImei + withChecksum(kFix)}},
                   {kImei + "|" + kAt0835 + "|0|1"}},
        ResendCase{"MalformedTwice",
                   {{kImei + kFix + "*00"}, {kImei + kFix + "*00"}},
                   {kImei + "|" + kAt0835 + "|1|0", kImei + "|" + kAt0835 + "|1|0"}},
        ResendCase{
            "ImeiAloneTwice", {{kImei}, {kImei}}, {kImei + "|NULL|0|0", kImei + "|NULL|0|0"}},
        ResendCase{"SameTimeOtherDevice",
                   {{kImei + withChecksum(kFix), kOtherImei + withChecksum(kFix)},
                    {kOtherImei + withChecksum(kFix)}},
                   {kImei + "|" + kAt0835 + "|0|0", kOtherImei + "|" + kAt0835 + "|0|1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the page asks for every second: the devices' counts and last positions, and the fixes
// stored after the last one it drew. A new report shows there at once, without a reload.
TEST_F(ReportServerRun, TheSummaryAndTrackQueriesOfThePageSeeEachNewReport) {
  e2e::UdpClient client(server->udpPort());
  auto report = [&](const std::string& sentence) {
    ASSERT_TRUE(client.send(kImei + withChecksum(sentence)));
    ASSERT_TRUE(client.reply(5000));
  };
  using nlohmann::json;
  report("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A");
  json first = json::parse(get("/api/track?imei=" + kImei));
  ASSERT_EQ(first["points"].size(), 1u) << first;
  const json& p = first["points"][0];
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 1772352035000) << "2026-03-01T08:00:35Z in ms";
  EXPECT_EQ(p[2], 28.6139);
  EXPECT_EQ(p[3], 77.209);
  EXPECT_EQ(p[4], 40.0) << "21.6 knots";
  EXPECT_EQ(p[5], 118.25);
  EXPECT_GT(p[6].get<long long>(), 0) << "received";
  EXPECT_EQ(p[7], false) << "late";
  EXPECT_EQ(first["lastId"], 1);
  EXPECT_EQ(first["total"], 1);
  EXPECT_EQ(first["reduced"], false);
  EXPECT_EQ(first["to"], "2026-03-01T08:00:35.000Z");
  EXPECT_EQ(first["from"], "2026-02-28T08:00:35.000Z");
  EXPECT_EQ(json::parse(get("/api/devices"))["devices"][0]["reports"], 1);

  report("$GPRMC,080055.000,A,2836.9000,S,07712.6000,W,10.00,90.00,010326,,,A");
  report("$GPRMC,,V,,,,,,,,,,N");
  // A copy of the first report: answered, counted, not stored again.
  report("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A");
  json next = json::parse(get("/api/track?imei=" + kImei + "&afterId=1"));
  ASSERT_EQ(next["points"].size(), 1u) << next;
  EXPECT_EQ(next["points"][0][0], 2);
  EXPECT_EQ(next["points"][0][2], -28.615);
  EXPECT_EQ(next["points"][0][3], -77.21);
  EXPECT_EQ(next["lastId"], 2);
  json devices = json::parse(get("/api/devices"));
  ASSERT_EQ(devices["devices"].size(), 1u);
  const json& d = devices["devices"][0];
  EXPECT_EQ(d["imei"], kImei);
  EXPECT_EQ(d["reports"], 3);
  EXPECT_EQ(d["malformed"], 0);
  EXPECT_EQ(d["duplicates"], 1);
  EXPECT_EQ(d["firstUtc"], "2026-03-01T08:00:35.000Z");
  EXPECT_EQ(d["lastUtc"], "2026-03-01T08:00:55.000Z");
  EXPECT_EQ(d["online"], true);
  EXPECT_EQ(d["lastReceivedAt"], d["last"]["receivedAt"]);
  // The last report has no fix; the last fix is the one before it.
  EXPECT_EQ(d["last"]["id"], 3);
  EXPECT_EQ(d["last"]["fix"], false);
  EXPECT_EQ(d["last"]["lat"], nullptr);
  EXPECT_EQ(d["lastFix"]["id"], 2);
  EXPECT_EQ(d["lastFix"]["speedKmh"], 18.52);
  // Received long after 2026, as every report of this device, and stored in order: on time.
  EXPECT_EQ(d["lastFix"]["late"], false);
  EXPECT_EQ(d["last"]["late"], false);
  EXPECT_EQ(devices["total"], 3);
  EXPECT_TRUE(devices["serverTime"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(json::parse(get("/api/track?imei=" + kImei + "&afterId=2"))["points"].empty());
  json config = json::parse(get("/api/config"));
  EXPECT_EQ(config, json::parse(R"({"tiles":"","module":true,"silenceSeconds":300,
                                    "maxPoints":5000,"lateSeconds":60})"));
}

// A time range, a bound on the points, and what the track refuses.
TEST_F(ReportServerRun, TheTrackAnswersATimeRangeAndRefusesWhatIsNotOne) {
  e2e::UdpClient client(server->udpPort());
  // 08:00:00 to 08:09:00, a fix a minute.
  for (int minute = 0; minute < 10; ++minute) {
    char sentence[128];
    std::snprintf(sentence, sizeof sentence,
                  "$GPRMC,080%d00.000,A,2836.%04d,N,07712.5400,E,21.60,118.25,010326,,,A", minute,
                  minute * 100);
    ASSERT_TRUE(client.send(kImei + withChecksum(sentence)));
    ASSERT_TRUE(client.reply(5000));
  }
  using nlohmann::json;
  auto fixMinutes = [](const json& track) {
    std::vector<int> minutes;
    for (const json& p : track["points"])
      minutes.push_back(static_cast<int>((p[1].get<long long>() - 1772352000000) / 60000));
    return minutes;
  };
  json range = json::parse(get("/api/track?imei=" + kImei +
                               "&from=2026-03-01T08:02:00Z&to=2026-03-01T13:35:00%2B05:30"));
  EXPECT_EQ(fixMinutes(range), (std::vector<int>{2, 3, 4, 5})) << range;
  EXPECT_EQ(range["total"], 4);
  EXPECT_EQ(range["lastId"], 6);
  EXPECT_EQ(range["from"], "2026-03-01T08:02:00.000Z");
  EXPECT_EQ(range["to"], "2026-03-01T08:05:00.000Z");
  json bounded = json::parse(get("/api/track?imei=" + kImei + "&max=3"));
  EXPECT_EQ(bounded["total"], 10);
  EXPECT_EQ(bounded["reduced"], true);
  EXPECT_EQ(bounded["lastId"], 10);
  ASSERT_EQ(bounded["points"].size(), 3u);
  EXPECT_EQ(fixMinutes(bounded).front(), 0);
  EXPECT_EQ(fixMinutes(bounded).back(), 9);
  EXPECT_EQ(json::parse(get("/api/track?imei=" + kImei + "&max=1"))["points"].size(), 2u);
  EXPECT_EQ(json::parse(get("/api/track?imei=" + kImei + "&max=99999"))["reduced"], false);

  httplib::Client http("127.0.0.1", server->httpPort());
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"imei=12345", "imei"},
           {"imei=" + kImei + "&from=2026-02-31T00:00:00Z", "from"},
           {"imei=" + kImei + "&to=yesterday", "to"},
           {"imei=" + kImei + "&max=many", "max"},
           {"imei=" + kImei + "&afterId=-", "afterId"},
           {"imei=" + kImei + "&from=2026-03-02&to=2026-03-01", "from"}}) {
    auto res = http.Get("/api/track?" + query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_EQ(res->body.rfind(message, 0), 0u) << query << ": " << res->body;
  }
}

// A device is online while its last datagram is younger than --offline-after.
TEST_F(ReportServerRun, ADeviceSilentLongerThanTheOfflineTimeIsOffline) {
  e2e::UdpClient client(server->udpPort());
  ASSERT_TRUE(client.send(kImei));
  ASSERT_TRUE(client.reply(5000));
  server->stop();
  // Another device, last heard from an hour ago.
  std::string anHourAgo = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour')";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         ("INSERT INTO reports (received_at, source, raw, malformed, imei) VALUES "
                          "(" +
                          anHourAgo + ", 'x', '490154203237518', 0, '490154203237518')")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  start({"--db", db().string(), "--offline-after", "600"});
  auto devices = nlohmann::json::parse(get("/api/devices"));
  ASSERT_EQ(devices["devices"].size(), 2u);
  EXPECT_EQ(devices["devices"][0]["imei"], kImei);
  EXPECT_EQ(devices["devices"][0]["online"], true);
  EXPECT_EQ(devices["devices"][1]["online"], false);
  EXPECT_EQ(nlohmann::json::parse(get("/api/config"))["silenceSeconds"], 600);
  server->stop();
  e2e::RunResult bad =
      e2e::run({REPORT_SERVER_PATH, "--udp", "0", "--no-http", "--offline-after", "0"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--offline-after needs a number of seconds"), std::string::npos)
      << bad.err;
}

// SMS texts are UTF-8: the module panel passes them on as such, and what is not UTF-8 as U+FFFD.
TEST_F(ReportServerRun, SmsTextsReachTheModulePanelAsTheSameCharacters) {
  const std::string in = "नमस्ते, Grüße \xf0\x9f\x9a\x97 \"ok\"";
  fs::create_directories(root() / "trace");
  e2e::writeFile(root() / "trace/sms.log", "300.000 from=+919876543210 index=1 text=" + in +
                                               "\n301.000 to=+919876543210 text=caf\xe9\n");
  std::string body = get("/api/module");
  auto module = nlohmann::json::parse(body);
  ASSERT_EQ(module["sms"].size(), 2u) << body;
  EXPECT_EQ(module["sms"][0]["text"], in);
  EXPECT_EQ(module["sms"][1]["text"], "caf\xef\xbf\xbd");
  EXPECT_NE(body.find("नमस्ते"), std::string::npos) << "as UTF-8, not escaped: " << body;
  EXPECT_EQ(module["now"], 301.0);
}

// Connections that send nothing (a browser's spares, pages left open) do not hold a request up:
// with 64 of them open, a request's first byte comes back at once (it took 20 s when the idle
// ones held every thread of the server).
TEST_F(ReportServerRun, ARequestIsAnsweredAtOnceWhileManyConnectionsStayIdle) {
  constexpr int kIdle = 64;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(server->httpPort()));
  auto connectTo = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connectTo();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    idle.push_back(fd);
  }
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  int fd = connectTo();
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string request =
      "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no answer in 30 s";
  auto firstByte = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (int i : idle) ::close(i);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // Well under a second here; the bound leaves room for a loaded machine.
  EXPECT_LT(firstByte.count(), 1000) << "first byte after " << firstByte.count() << " ms";
  RecordProperty("first_byte_ms", static_cast<int>(firstByte.count()));
}

// The map is a plain grid unless a tile server is given; the page may then load images from it
// and from nowhere else.
TEST_F(ReportServerRun, ATileUrlGivenByFlagReachesThePage) {
  httplib::Client plain("127.0.0.1", server->httpPort());
  auto config = plain.Get("/api/config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->body.find("\"tiles\":\"\""), std::string::npos) << config->body;
  EXPECT_EQ(config->get_header_value("Content-Security-Policy").find("https:"), std::string::npos);
  server->stop();

  start({"--db", db().string(), "--tiles", "https://tiles.example.org/{z}/{x}/{y}.png"});
  httplib::Client tiled("127.0.0.1", server->httpPort());
  config = tiled.Get("/api/config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->body.find("\"tiles\":\"https://tiles.example.org/{z}/{x}/{y}.png\""),
            std::string::npos)
      << config->body;
  std::string policy = config->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("img-src 'self' data: http: https:"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
}

// A request that names another host (a page elsewhere whose name was made to resolve to
// 127.0.0.1) gets nothing.
TEST_F(ReportServerRun, OnlyRequestsForTheLoopbackHostAreServed) {
  std::string port = std::to_string(server->httpPort());
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, int>>{{"127.0.0.1:" + port, 200},
                                                {"localhost:" + port, 200},
                                                {"attacker.example:" + port, 403},
                                                {"127.0.0.1.attacker.example", 403},
                                                {"", 403}}) {
    httplib::Client client("127.0.0.1", server->httpPort());
    httplib::Headers headers{{"Host", host}};
    auto res = client.Get("/api/devices", headers);
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, status) << host;
  }
}

// A flood from many "devices" at once; the server dies (SIGKILL) right after. Every datagram it
// answered is in the database, once.
TEST_F(ReportServerRun, AFloodLosesNoAnsweredReportEvenWhenTheServerDies) {
  constexpr int kFlood = 20000;
  e2e::UdpClient client(server->udpPort());
  std::set<std::string> answered;
  auto drain = [&](int waitMs) {
    while (auto r = client.reply(waitMs)) answered.insert(r->substr(4));
  };
  for (int i = 0; i < kFlood; ++i) {
    std::string imei = std::to_string(100000000000000LL + i);
    client.send(imei + "$GPRMC,,V,,,,,,,,,,N*53");
    if (i % 64 == 0) drain(0);
  }
  drain(300);
  server->kill();
  // The kernel may drop some of a flood before the server reads it; those were never answered.
  ASSERT_GT(answered.size(), static_cast<size_t>(kFlood / 10));
  auto rows = query(db(), "SELECT imei, count(*) AS n FROM reports GROUP BY imei");
  std::set<std::string> stored;
  for (const Row& r : rows) {
    EXPECT_EQ(r.integer("n"), 1) << r.text("imei");
    stored.insert(r.text("imei"));
  }
  for (const std::string& imei : answered) EXPECT_EQ(stored.count(imei), 1u) << imei;
  EXPECT_LE(stored.size(), static_cast<size_t>(kFlood));
}

// ---- the page in a browser ----

// Chromium as found on the PATH when the build was configured, or as the CHROMIUM variable names.
std::string chromium() {
  const char* env = std::getenv("CHROMIUM");
  std::string path = env && *env ? env : CHROMIUM_PATH;
  EXPECT_EQ(::access(path.c_str(), X_OK), 0)
      << "no Chromium at '" << path
      << "': scripts/bootstrap.sh installs it, CHROMIUM=path names another";
  return path;
}

// Chromium without a display, sandbox only when it can have one (not as root), and no traffic
// of its own (no updates, sync or background requests): only the page's requests to loopback.
std::vector<std::string> chromiumArgs(const fs::path& profile) {
  std::vector<std::string> a{chromium(), "--headless", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile.string(), "--window-size=1280,960",
                             // Runs the page's timers and requests for ten seconds of page time.
                             "--virtual-time-budget=10000"};
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  return a;
}

// What the page says of itself on its <body> ("data-drawn-points" ...), or nullopt: the map is
// drawn on a canvas, which the DOM does not show.
std::optional<std::string> pageData(const std::string& dom, const std::string& name) {
  std::smatch body, a;
  if (!std::regex_search(dom, body, std::regex("<body[^>]*>"))) return std::nullopt;
  std::string tag = body.str();
  if (!std::regex_search(tag, a, std::regex(" data-" + name + "=\"([^\"]*)\""))) {
    return std::nullopt;
  }
  return a[1].str();
}

long long pageNumber(const std::string& dom, const std::string& name) {
  auto v = pageData(dom, name);
  EXPECT_TRUE(v) << "the page did not say " << name;
  return v ? std::stoll(*v) : -1;
}

// The speed bands' colours of the track, slowest first.
const std::vector<std::string> kBandColours = {"8a8f98", "2e8b57", "1f6fd1",
                                               "e67e22", "d0312d", "5b4a8a"};

// The pixels of a screenshot drawn in any of the track's colours.
int trackPixels(const fs::path& png) {
  int pixels = 0;
  for (const std::string& colour : kBandColours) {
    e2e::RunResult stats =
        e2e::run({"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/e2e/png_colors.py",
                  png.string(), colour});
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    int width = 0, height = 0, colours = 0, near = 0;
    std::istringstream(stats.out) >> width >> height >> colours >> near;
    pixels += near;
  }
  return pixels;
}

// The attribute `name` of the first element whose class list has `cls`, or nullopt.
std::optional<std::string> attributeOf(const std::string& dom, const std::string& cls,
                                       const std::string& name) {
  std::regex tag("<[a-z]+ [^>]*class=\"[^\"]*\\b" + cls + "\\b[^\"]*\"[^>]*>");
  std::smatch m;
  if (!std::regex_search(dom, m, tag)) return std::nullopt;
  std::string t = m.str();
  std::smatch a;
  if (!std::regex_search(t, a, std::regex(" " + name + "=\"([^\"]*)\""))) return std::nullopt;
  return a[1].str();
}

TEST_F(ReportServerRun, ThePageOfAFinishedRunDrawsTheTrackAndTheLastPosition) {
  std::vector<std::string> kept = storedOnce(runModule("3h"));
  int fixes = static_cast<int>(std::count_if(kept.begin(), kept.end(), isFix));
  ASSERT_GT(fixes, 100);
  std::string url = "http://127.0.0.1:" + std::to_string(server->httpPort()) + "/";

  auto args = chromiumArgs(dir.path() / "profile-dom");
  args.push_back("--dump-dom");
  args.push_back(url);
  e2e::RunResult dom = e2e::run(args, 120);
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  const std::string& html = dom.out;
  // Nothing comes from elsewhere: the page, its script and Leaflet are the server's own.
  std::smatch external;
  EXPECT_FALSE(std::regex_search(html, external, std::regex(R"((src|href)="(https?:)?//)")))
      << external.str();
  EXPECT_NE(html.find("src=\"/leaflet/leaflet.js\""), std::string::npos);
  // The track of the only device, selected: a point per fix reported, none left out.
  ASSERT_EQ(pageData(html, "selected"), kImei) << html.substr(0, 4000);
  EXPECT_EQ(pageNumber(html, "drawn-points"), fixes);
  EXPECT_EQ(pageNumber(html, "track-total"), fixes);
  EXPECT_EQ(pageData(html, "track-reduced"), "false");
  // Its row in the fleet list, and its card with the counts and the last position.
  EXPECT_EQ(attributeOf(html, "row", "data-imei"), kImei);
  EXPECT_NE(html.find("<dd class=\"count-reports\">" + std::to_string(kept.size()) + "</dd>"),
            std::string::npos);
  EXPECT_EQ(pageNumber(html, "replay-fix-ms"), pageNumber(html, "last-point-ms"))
      << "the marker waits at the last fix";
  EXPECT_NE(html.find("<dd class=\"count-malformed\">0</dd>"), std::string::npos);
  // The state of the last report, whatever it was when the run ended.
  const std::string& last = kept.back();
  std::string state = isFix(last)         ? "<dd class=\"fix-yes state\">fix</dd>"
                      : last.size() == 15 ? "<dd class=\"fix-no state\">no sentence yet</dd>"
                                          : "<dd class=\"fix-no state\">no fix</dd>";
  EXPECT_NE(html.find(state), std::string::npos) << state << " for " << last;
  // The module panel: a row per boot, and the SMS of the scenario.
  int boots = e2e::occurrences(e2e::readFile(root() / "trace/boots.log"), " start image ");
  std::string bootTable = html.substr(html.find("id=\"boots\""));
  bootTable = bootTable.substr(0, bootTable.find("</table>"));
  EXPECT_EQ(e2e::occurrences(bootTable, "<tr>") - 1, std::min(boots, 200));
  EXPECT_NE(html.find("GET SLTM"), std::string::npos);
  // The LEDs up to the module's latest time, not to their last change.
  std::string module = get("/api/module");
  std::smatch now;
  ASSERT_TRUE(std::regex_search(module, now, std::regex(R"("now":([0-9.]+))")))
      << module.substr(0, 300);
  EXPECT_NEAR(std::stod(pageData(html, "led-end").value_or("0")), std::stod(now[1]), 1e-6);

  // A screenshot that shows something: many colours, and the track's red among them.
  fs::path png = dir.path() / "page.png";
  auto shot = chromiumArgs(dir.path() / "profile-shot");
  shot.push_back("--screenshot=" + png.string());
  shot.push_back(url);
  e2e::RunResult s = e2e::run(shot, 120);
  ASSERT_EQ(s.exitCode, 0) << s.err;
  e2e::RunResult stats =
      e2e::run({"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/e2e/png_colors.py",
                png.string(), "d0312d"});
  ASSERT_EQ(stats.exitCode, 0) << stats.err;
  int width = 0, height = 0, colours = 0;
  std::istringstream(stats.out) >> width >> height >> colours;
  EXPECT_EQ(width, 1280);
  EXPECT_GT(colours, 50) << "a blank page has a handful of colours";
  EXPECT_GT(trackPixels(png), 200) << "the track is drawn";
  if (const char* keep = std::getenv("REPORT_PAGE_SCREENSHOT"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

// ---- exports ----

TEST_F(ReportServerRun, ExportsAreReadByGisToolsWithEveryFixInTimeOrder) {
  std::vector<std::string> kept = storedOnce(runModule("3h"));
  int fixes = static_cast<int>(std::count_if(kept.begin(), kept.end(), isFix));
  ASSERT_GT(fixes, 100);
  fs::path gpx = dir.path() / "track.gpx", geojson = dir.path() / "track.geojson",
           csv = dir.path() / "track.csv", kml = dir.path() / "track.kml";
  for (const fs::path& file : {gpx, geojson, csv, kml}) {
    e2e::RunResult r =
        e2e::run({REPORT_SERVER_PATH, "--export", kImei, file.string(), "--db", db().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The same track by URL, from the running server.
    EXPECT_EQ(get("/export/" + kImei + file.extension().string()), e2e::readFile(file));
  }

  // gpsbabel reads them and writes them out again: the GPX and the KML track point by point;
  // the GeoJSON line as a route and its points as waypoints, a fix each.
  for (const auto& [format, file] : std::vector<std::pair<std::string, fs::path>>{
           {"gpx", gpx}, {"geojson", geojson}, {"kml", kml}}) {
    fs::path out = dir.path() / (format + "-babel.gpx");
    e2e::RunResult r = e2e::run(
        {"/usr/bin/gpsbabel", "-i", format, "-f", file.string(), "-o", "gpx", "-F", out.string()});
    ASSERT_EQ(r.exitCode, 0) << format << ": " << r.err;
    EXPECT_EQ(r.err, "") << format;
    std::string converted = e2e::readFile(out);
    if (format == "geojson") {
      EXPECT_EQ(e2e::occurrences(converted, "<rtept "), fixes);
      EXPECT_EQ(e2e::occurrences(converted, "<wpt "), fixes);
    } else {
      EXPECT_EQ(e2e::occurrences(converted, "<trkpt "), fixes) << format;
      EXPECT_EQ(e2e::occurrences(converted, "<time>"), fixes + 1) << format << ": and the file's";
    }
  }

  // gpxpy reads the GPX: every fix with its time, in time order, its speed (m/s) and course
  // from the track point extension; written out as they are stored.
  const char* script =
      "import sys, gpxpy\n"
      "g = gpxpy.parse(open(sys.argv[1]))\n"
      "ns = '{http://www.garmin.com/xmlschemas/TrackPointExtension/v2}'\n"
      "for p in (p for t in g.tracks for s in t.segments for p in s.points):\n"
      "    x = {c.tag: c.text for e in p.extensions for c in e}\n"
      "    print(p.time.strftime('%Y-%m-%dT%H:%M:%S.%f')[:-3] + 'Z', x[ns + 'speed'],\n"
      "          x[ns + 'course'])\n";
  e2e::RunResult r = e2e::run({"/usr/bin/python3", "-c", script, gpx.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string expected;
  for (const Row& row : query(db(),
                              "SELECT utc, speed_knots, course FROM reports WHERE "
                              "malformed = 0 AND fix = 1 ORDER BY utc")) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %.3f %.2f\n", row.text("utc").c_str(),
                  row.real("speed_knots") * 1852 / 3600, row.real("course"));
    expected += line;
  }
  EXPECT_EQ(r.out, expected);

  // The CSV as a spreadsheet reads it: the header, a row per fix in time order, speed in km/h.
  const char* csvScript =
      "import csv, sys\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
      "times = [r['fix_time'] for r in rows]\n"
      "print(len(rows), times == sorted(times), rows[0]['imei'], rows[0]['speed_kmh'],\n"
      "      sorted(set(r['late'] for r in rows)))\n";
  r = e2e::run({"/usr/bin/python3", "-c", csvScript, csv.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Row first = query(db(),
                    "SELECT speed_knots FROM reports WHERE malformed = 0 AND fix = 1 "
                    "ORDER BY utc LIMIT 1")
                  .at(0);
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.2f", first.real("speed_knots") * 1.852);
  EXPECT_EQ(r.out.substr(0, r.out.find(" [")),
            std::to_string(fixes) + " True " + kImei + " " + speed);
  EXPECT_EQ(e2e::readFile(csv).rfind(
                "imei,fix_time,received_at,latitude,longitude,speed_kmh,course,late\r\n", 0),
            0u);

  // An hour of it, by flag and by URL: the fixes of that hour only.
  Row mid = query(db(), "SELECT min(utc) AS t FROM reports WHERE malformed = 0 AND fix = 1").at(0);
  std::string from = mid.text("t").substr(0, 11) + mid.text("t").substr(11, 2) + ":30:00Z";
  std::string to = mid.text("t").substr(0, 11) + mid.text("t").substr(11, 2) + ":59:59.999Z";
  long long inHour = query(db(),
                           "SELECT count(*) AS n FROM reports WHERE malformed = 0 AND "
                           "fix = 1 AND utc >= '" +
                               from.substr(0, 19) + ".000Z' AND utc <= '" + to + "'")
                         .at(0)
                         .integer("n");
  ASSERT_GT(inHour, 10);
  fs::path part = dir.path() / "part.csv";
  r = e2e::run({REPORT_SERVER_PATH, "--export", kImei, part.string(), "--db", db().string(),
                "--from", from, "--to", to});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string partCsv = e2e::readFile(part);
  EXPECT_EQ(e2e::occurrences(partCsv, "\r\n"), inHour + 1);
  EXPECT_EQ(get("/export/" + kImei + ".csv?from=" + from + "&to=" + to), partCsv);
}

TEST_F(ReportServerRun, ExportNamesWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  fs::path missing = dir.path() / "none.db";
  std::vector<Case> cases = {
      {{"--export", kImei, "track.txt", "--db", db().string()},
       ".gpx, .geojson, .json, .csv or .kml"},
      {{"--export", "12345", "track.gpx", "--db", db().string()}, "15 digits"},
      {{"--export", kImei, "track.gpx", "--db", db().string(), "--from", "2026-02-31"},
       "--from needs an ISO-8601 time"},
      {{"--export", kImei, "track.gpx", "--db", db().string(), "--from", "2026-03-02", "--to",
        "2026-03-01"},
       "--from is after --to"},
      {{"--db", db().string(), "--to", "2026-03-01"}, "--to requires --export"},
      {{"--export", kImei, "track.gpx", "--db", missing.string()}, "no such report database"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{REPORT_SERVER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    e2e::RunResult r = e2e::run(argv);
    EXPECT_NE(r.exitCode, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(missing)) << "an export creates no database";
}

// The server stores only into a report database of its own kind, or a new file; it leaves
// anything else as it was.
TEST_F(ReportServerRun, TheServerLeavesAFileThatIsNotAReportDatabaseAlone) {
  fs::path foreign = dir.path() / "foreign.db", text = dir.path() / "text.db";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE trips (id INTEGER)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  e2e::writeFile(text, "not a database\n");
  for (const auto& [file, message] : std::vector<std::pair<fs::path, std::string>>{
           {foreign, "not a report database"}, {text, "not a database"}}) {
    std::string before = e2e::readFile(file);
    e2e::RunResult r =
        e2e::run({REPORT_SERVER_PATH, "--udp", "0", "--no-http", "--db", file.string()}, 30);
    EXPECT_EQ(r.exitCode, 1) << file;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(e2e::readFile(file), before) << file;
    EXPECT_FALSE(fs::exists(file.string() + "-wal")) << file;
  }
}

// ---- the page in a browser, on reports sent by the test ----

// A fix the test sent, as the page should show it.
struct SentFix {
  long long fixMs = 0;
  double lat = 0, lon = 0;
};

// "ddmm.mmmm" of a latitude or "dddmm.mmmm" of a longitude, positive.
std::string nmeaAngle(double degrees, int width) {
  int whole = static_cast<int>(degrees);
  char text[32];
  std::snprintf(text, sizeof text, "%0*d%07.4f", width, whole, (degrees - whole) * 60);
  return text;
}

// The report server's page in Chromium, with fixes sent by UDP as a device would send them.
class ReportPage : public ReportServerRun {
 protected:
  // 2026-03-01T00:00:00Z
  static constexpr long long kStart = 1772323200;

  void SetUp() override {
    const char* env = std::getenv("CHROMIUM");
    std::string path = env && *env ? env : CHROMIUM_PATH;
    if (::access(path.c_str(), X_OK) != 0) {
      std::printf("no Chromium at '%s' (scripts/bootstrap.sh installs it): skipped\n",
                  path.c_str());
      GTEST_SKIP();
    }
    ReportServerRun::SetUp();
  }

  // Datagrams sent in windows, each window's answers awaited before the next.
  void sendAll(const std::vector<std::string>& datagrams) {
    e2e::UdpClient client(server->udpPort());
    constexpr size_t kWindow = 50;
    for (size_t i = 0; i < datagrams.size(); i += kWindow) {
      size_t n = std::min(kWindow, datagrams.size() - i);
      for (size_t k = i; k < i + n; ++k) EXPECT_TRUE(client.send(datagrams[k]));
      for (size_t k = 0; k < n; ++k) EXPECT_TRUE(client.reply(5000)) << "report " << i + k;
    }
  }

  // The reports of `count` fixes of `imei`, one every `stepSeconds` from kStart +
  // `offsetSeconds`, along a line to the north-east at a speed that swings between 5 and 95 km/h.
  static std::vector<std::string> fixReports(const std::string& imei, int count, int stepSeconds,
                                             long long offsetSeconds,
                                             std::vector<SentFix>* sent = nullptr) {
    using namespace std::chrono;
    std::vector<std::string> reports;
    for (int k = 0; k < count; ++k) {
      long long at = kStart + offsetSeconds + static_cast<long long>(k) * stepSeconds;
      sys_seconds t{seconds{at}};
      year_month_day day{floor<days>(t)};
      hh_mm_ss hms{t - floor<days>(t)};
      double lat = 28.5 + k * 0.0004, lon = 77.2 + k * 0.0003;
      double kmh = 50 + 45 * std::sin(k / 40.0);
      char sentence[128];
      std::snprintf(sentence, sizeof sentence,
                    "$GPRMC,%02d%02d%02d.000,A,%s,N,%s,E,%.2f,%.2f,%02u%02u%02d,,,A",
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()), nmeaAngle(lat, 2).c_str(),
                    nmeaAngle(lon, 3).c_str(), kmh / 1.852, 37.0, static_cast<unsigned>(day.day()),
                    static_cast<unsigned>(day.month()), static_cast<int>(day.year()) % 100);
      reports.push_back(imei + withChecksum(sentence));
      if (sent) sent->push_back({at * 1000, lat, lon});
    }
    return reports;
  }

  std::vector<SentFix> sendFixes(const std::string& imei, int count, int stepSeconds) {
    std::vector<SentFix> sent;
    sendAll(fixReports(imei, count, stepSeconds, 0, &sent));
    return sent;
  }

  // The page's DOM after ten seconds of page time, opened at `fragment` ("imei=...&range=1h").
  std::string openPage(const std::string& fragment) {
    static int profiles = 0;
    auto args = chromiumArgs(dir.path() / ("profile-" + std::to_string(++profiles)));
    args.push_back("--dump-dom");
    args.push_back("http://127.0.0.1:" + std::to_string(server->httpPort()) + "/#" + fragment);
    e2e::RunResult r = e2e::run(args, 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  // The IMEIs of the fleet list's rows, top to bottom.
  static std::vector<std::string> listedRows(const std::string& dom) {
    std::vector<std::string> rows;
    std::regex row(R"re(<div class="row[^"]*"[^>]*data-imei="(\d{15})")re");
    for (std::sregex_iterator it(dom.begin(), dom.end(), row), end; it != end; ++it) {
      rows.push_back((*it)[1].str());
    }
    return rows;
  }
};

// "2026-03-01T08:00:35.123Z"
std::string isoUtc(long long ms) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds{ms}};
  year_month_day day{floor<days>(t)};
  hh_mm_ss hms{t - floor<days>(t)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return text;
}

// A track longer than the server answers in one piece is drawn as the server reduced it: every
// point it answered, the first and the last fix among them, and the device list before it.
TEST_F(ReportPage, ALongTrackIsDrawnWithThePointsTheServerAnswered) {
  std::vector<SentFix> sent = sendFixes(kImei, 7200, 10);  // 20 hours
  std::string track = get("/api/track?imei=" + kImei);
  ASSERT_NE(track.find("\"reduced\":true"), std::string::npos) << track.substr(0, 300);
  int answered = e2e::occurrences(track.substr(track.find("\"points\"")), "[") - 1;

  std::string dom = openPage("");
  EXPECT_EQ(pageData(dom, "selected"), kImei);
  EXPECT_EQ(pageNumber(dom, "track-total"), 7200);
  EXPECT_EQ(pageData(dom, "track-reduced"), "true");
  EXPECT_EQ(pageNumber(dom, "drawn-points"), answered);
  EXPECT_LE(answered, 5000);
  EXPECT_EQ(pageNumber(dom, "first-point-ms"), sent.front().fixMs);
  EXPECT_EQ(pageNumber(dom, "last-point-ms"), sent.back().fixMs);
  auto listed = pageData(dom, "first-list-ms"), drawn = pageData(dom, "first-track-ms");
  ASSERT_TRUE(listed && drawn);
  EXPECT_LE(std::stod(*listed), std::stod(*drawn)) << "the list comes before the track";

  // Zoomed into the middle of it, the page asks again for what it shows, and draws every fix
  // there.
  const SentFix& middle = sent[sent.size() / 2];
  dom = openPage("map=" + std::to_string(middle.lat) + "," + std::to_string(middle.lon) + ",17");
  long long from = pageNumber(dom, "detail-from-ms"), to = pageNumber(dom, "detail-to-ms");
  EXPECT_LE(from, middle.fixMs);
  EXPECT_GE(to, middle.fixMs);
  long long inView = std::count_if(
      sent.begin(), sent.end(), [&](const SentFix& f) { return f.fixMs >= from && f.fixMs <= to; });
  EXPECT_GT(inView, 2);
  EXPECT_EQ(pageNumber(dom, "detail-points"), inView);
}

// The range picker's choices, given in the address: the page draws the fixes of the range only.
TEST_F(ReportPage, ATimeRangeDrawsOnlyItsFixes) {
  std::vector<SentFix> sent = sendFixes(kImei, 720, 10);  // 2 hours
  const long long last = sent.back().fixMs;
  struct Case {
    const char* name;
    std::string fragment;
    long long fromMs, toMs;
  };
  const long long start = kStart * 1000;
  const std::vector<Case> cases = {
      {"whole day", "range=24h", last - 24 * 3600000LL, last},
      {"last hour", "range=1h", last - 3600000LL, last},
      {"half an hour inside", "from=" + isoUtc(start + 600000) + "&to=" + isoUtc(start + 2400000),
       start + 600000, start + 2400000},
      {"before the first fix", "from=" + isoUtc(start - 7200000) + "&to=" + isoUtc(start - 1000),
       start - 7200000, start - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long long expected = std::count_if(sent.begin(), sent.end(), [&](const SentFix& f) {
      return f.fixMs >= c.fromMs && f.fixMs <= c.toMs;
    });
    std::string dom = openPage("imei=" + kImei + "&" + c.fragment);
    EXPECT_EQ(pageNumber(dom, "track-total"), expected);
    EXPECT_EQ(pageNumber(dom, "drawn-points"), expected);
    if (expected == 0) continue;
    EXPECT_GE(pageNumber(dom, "first-point-ms"), c.fromMs);
    EXPECT_LE(pageNumber(dom, "last-point-ms"), c.toMs);
  }
}

// Replay: the marker moves along the track at the speed chosen, and stands on the fix whose
// time, speed and course it shows.
TEST_F(ReportPage, ReplayMovesTheMarkerAlongTheTrack) {
  std::vector<SentFix> sent = sendFixes(kImei, 720, 10);  // 2 hours
  std::map<long long, SentFix> byTime;
  for (const SentFix& f : sent) byTime[f.fixMs] = f;
  struct Case {
    const char* name;
    std::string fragment;
    long long minAdvanceMs, maxAdvanceMs;  // from the first fix
  };
  const long long start = kStart * 1000;
  // Ten seconds of page time, less what loading the page takes.
  const std::vector<Case> cases = {
      {"at 60x", "play=60", 60 * 5000, 60 * 10000},
      {"at 600x", "play=600", 600 * 5000, 600 * 10000},
      {"stopped at a time", "at=" + isoUtc(start + 1234000), 1234000, 1234000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dom = openPage("imei=" + kImei + "&" + c.fragment);
    long long at = pageNumber(dom, "replay-ms"), fix = pageNumber(dom, "replay-fix-ms");
    EXPECT_GE(at - start, c.minAdvanceMs);
    EXPECT_LE(at - start, c.maxAdvanceMs);
    // The marker stands on the last fix at or before the replay's time.
    EXPECT_LE(fix, at);
    EXPECT_GT(fix + 10000, at);
    ASSERT_TRUE(byTime.count(fix)) << fix;
    EXPECT_NEAR(std::stod(pageData(dom, "replay-lat").value_or("0")), byTime[fix].lat, 1e-5);
    EXPECT_NEAR(std::stod(pageData(dom, "replay-lon").value_or("0")), byTime[fix].lon, 1e-5);
  }
}

// A fleet: a row per device, filtered by the IMEI typed and sorted as chosen.
TEST_F(ReportPage, TheFleetListFiltersBySearchAndSorts) {
  std::vector<std::string> fleet;
  for (int i = 0; i < 300; ++i) fleet.push_back(std::to_string(490154200000000LL + i * 37));
  // A few with more reports than the rest, the later the more.
  const std::vector<std::string> busy = {fleet[7], fleet[123], fleet[250]};
  std::vector<std::string> reports;
  for (const std::string& imei : fleet) {
    for (std::string& r : fixReports(imei, 1, 10, 0)) reports.push_back(std::move(r));
  }
  for (size_t k = 0; k < busy.size(); ++k) {
    for (std::string& r : fixReports(busy[k], 3 + 2 * static_cast<int>(k), 10, 60)) {
      reports.push_back(std::move(r));
    }
  }
  sendAll(reports);
  std::vector<std::string> matching;
  for (const std::string& imei : fleet) {
    if (imei.find("49015420001") != std::string::npos) matching.push_back(imei);
  }
  ASSERT_GT(matching.size(), 1u);
  ASSERT_LT(matching.size(), fleet.size());
  struct Case {
    const char* name;
    std::string fragment;
    std::vector<std::string> rows;  // all of them, in order; or the first ones when `prefixOnly`
    bool prefixOnly;
  };
  const std::vector<Case> cases = {
      {"all by IMEI", "", fleet, false},
      {"search", "q=49015420001", matching, false},
      {"search for one", "q=" + fleet[123].substr(5), {fleet[123]}, false},
      {"search for none", "q=999999", {}, false},
      {"by reports", "sort=reports", {busy[2], busy[1], busy[0]}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dom = openPage(c.fragment);
    std::vector<std::string> rows = listedRows(dom);
    if (c.prefixOnly) rows.resize(std::min(rows.size(), c.rows.size()));
    EXPECT_EQ(rows, c.rows);
    if (!c.prefixOnly) {
      EXPECT_EQ(pageNumber(dom, "devices-listed"), static_cast<long long>(c.rows.size()));
    }
    EXPECT_EQ(pageNumber(dom, "devices"), static_cast<long long>(fleet.size()));
  }
}

}  // namespace
