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
#include <fstream>
#include <map>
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

// ---- UDP from the test ----

class UdpClient {
 public:
  explicit UdpClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpClient() { ::close(fd_); }
  bool send(const std::string& d) {
    return ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to_),
                    sizeof to_) == static_cast<ssize_t>(d.size());
  }
  // The next reply, waiting at most `ms` of real time for it.
  std::optional<std::string> reply(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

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
      {"too long", kImei + std::string(3000, '7'), "longer than 2048 bytes", false},
  };
  UdpClient client(server->udpPort());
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
  EXPECT_NE(devices.find("\"malformedWithoutImei\":5"), std::string::npos) << devices;
  EXPECT_NE(devices.find("\"reports\":5,\"malformed\":5"), std::string::npos) << devices;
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
  UdpClient client(server->udpPort());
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
// after the last one it drew. A new report shows there at once, without a reload.
TEST_F(ReportServerRun, TheSummaryAndTrackQueriesOfThePageSeeEachNewReport) {
  UdpClient client(server->udpPort());
  auto report = [&](const std::string& sentence) {
    ASSERT_TRUE(client.send(kImei + withChecksum(sentence)));
    ASSERT_TRUE(client.reply(5000));
  };
  report("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A");
  std::string first = get("/api/track?imei=" + kImei + "&after=0");
  EXPECT_NE(first.find("\"points\":[[1,28.6139000,77.2090000]]"), std::string::npos) << first;
  EXPECT_NE(get("/api/devices").find("\"reports\":1,"), std::string::npos);

  report("$GPRMC,080055.000,A,2836.9000,S,07712.6000,W,10.00,90.00,010326,,,A");
  report("$GPRMC,,V,,,,,,,,,,N");
  std::string next = get("/api/track?imei=" + kImei + "&after=1");
  EXPECT_NE(next.find("\"points\":[[2,-28.6150000,-77.2100000]]"), std::string::npos) << next;
  std::string devices = get("/api/devices");
  EXPECT_NE(devices.find("\"reports\":3,\"malformed\":0"), std::string::npos) << devices;
  // The last report has no fix; the last fix is the one before it.
  EXPECT_NE(devices.find("\"last\":{\"id\":3,"), std::string::npos) << devices;
  EXPECT_NE(devices.find("\"fix\":false"), std::string::npos) << devices;
  EXPECT_NE(devices.find("\"lastFix\":{\"id\":2,"), std::string::npos) << devices;
  EXPECT_NE(devices.find("\"speedKmh\":18.52"), std::string::npos) << devices;
  std::string none = get("/api/track?imei=" + kImei + "&after=2");
  EXPECT_NE(none.find("\"points\":[]"), std::string::npos) << none;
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
  UdpClient client(server->udpPort());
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

// The drawn points of an SVG path: one per move or line command.
int pathPoints(const std::string& d) {
  int n = 0;
  for (char c : d) n += c == 'M' || c == 'L';
  return n;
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
  // The track: one SVG path, a point per fix reported.
  auto d = attributeOf(html, "track-" + kImei, "d");
  ASSERT_TRUE(d) << html.substr(0, 4000);
  EXPECT_EQ(pathPoints(*d), fixes);
  EXPECT_EQ(attributeOf(html, "track-" + kImei, "data-points"), std::to_string(fixes));
  // The last position: its marker and the device's card with the counts.
  EXPECT_TRUE(attributeOf(html, "last-" + kImei, "d")) << "no last position marker";
  EXPECT_NE(html.find("<dd class=\"count-reports\">" + std::to_string(kept.size()) + "</dd>"),
            std::string::npos);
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
  int width = 0, height = 0, colours = 0, trackPixels = 0;
  std::istringstream(stats.out) >> width >> height >> colours >> trackPixels;
  EXPECT_EQ(width, 1280);
  EXPECT_GT(colours, 50) << "a blank page has a handful of colours";
  EXPECT_GT(trackPixels, 200) << "the track is drawn";
  if (const char* keep = std::getenv("REPORT_PAGE_SCREENSHOT"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

// ---- exports ----

TEST_F(ReportServerRun, ExportsAreReadByGisToolsWithEveryFixInTimeOrder) {
  std::vector<std::string> kept = storedOnce(runModule("3h"));
  int fixes = static_cast<int>(std::count_if(kept.begin(), kept.end(), isFix));
  ASSERT_GT(fixes, 100);
  fs::path gpx = dir.path() / "track.gpx", geojson = dir.path() / "track.geojson";
  for (const fs::path& file : {gpx, geojson}) {
    e2e::RunResult r =
        e2e::run({REPORT_SERVER_PATH, "--export", kImei, file.string(), "--db", db().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The same track by URL, from the running server.
    EXPECT_EQ(get("/export/" + kImei + file.extension().string()), e2e::readFile(file));
  }

  // gpsbabel reads both and writes them out again: the GPX track point by point; the GeoJSON
  // line as a route and its points as waypoints, a fix each.
  for (const auto& [format, file] :
       std::vector<std::pair<std::string, fs::path>>{{"gpx", gpx}, {"geojson", geojson}}) {
    fs::path out = dir.path() / (format + "-babel.gpx");
    e2e::RunResult r = e2e::run(
        {"/usr/bin/gpsbabel", "-i", format, "-f", file.string(), "-o", "gpx", "-F", out.string()});
    ASSERT_EQ(r.exitCode, 0) << format << ": " << r.err;
    EXPECT_EQ(r.err, "") << format;
    std::string converted = e2e::readFile(out);
    if (format == "gpx") {
      EXPECT_EQ(e2e::occurrences(converted, "<trkpt "), fixes);
    } else {
      EXPECT_EQ(e2e::occurrences(converted, "<rtept "), fixes);
      EXPECT_EQ(e2e::occurrences(converted, "<wpt "), fixes);
    }
  }

  // gpxpy reads the GPX: every fix, each with its time, in time order.
  const char* script =
      "import sys, gpxpy\n"
      "g = gpxpy.parse(open(sys.argv[1]))\n"
      "pts = [p for t in g.tracks for s in t.segments for p in s.points]\n"
      "times = [p.time for p in pts]\n"
      "print(len(pts), all(t is not None for t in times) and times == sorted(times))\n";
  e2e::RunResult r = e2e::run({"/usr/bin/python3", "-c", script, gpx.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(fixes) + " True\n");
}

TEST_F(ReportServerRun, ExportNamesWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  fs::path missing = dir.path() / "none.db";
  std::vector<Case> cases = {
      {{"--export", kImei, "track.kml", "--db", db().string()}, ".gpx, .geojson or .json"},
      {{"--export", "12345", "track.gpx", "--db", db().string()}, "15 digits"},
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

}  // namespace
