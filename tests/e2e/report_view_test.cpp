// The report server's view-only mode (--no-udp): the page of a finished run's database, with no
// UDP port bound and nothing stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "nmea_text.h"
#include "peers.h"
#include "tls_peers.h"

namespace {

namespace fs = std::filesystem;

const std::string kImei = "356938035643809";

// Sends one datagram to 127.0.0.1:`port` and returns the answer ("" when none came in seconds).
std::string sendReport(int port, const std::string& datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::string answer;
  if (::poll(&p, 1, 5000) == 1) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

class ReportView : public ::testing::Test {
 protected:
  vmtest::TempDir dir;
  fs::path db() const { return dir.path() / "reports.db"; }
  fs::path log() const { return dir.path() / "view.log"; }
  pid_t pid = -1;

  void TearDown() override {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // Starts the view of db() and returns its page's port, 0 when it did not come up.
  int startView() {
    pid = vmtest::spawn({REPORT_SERVER_PATH, "--no-udp", "--db", db().string(), "--http", "0"},
                        log(), vmtest::Output::Truncate);
    static const std::regex page(R"(live page on http://127\.0\.0\.1:(\d+)/)");
    int port = 0;
    e2e::waitFor([&] {
      std::smatch m;
      std::string text = e2e::readFile(log());
      if (std::regex_search(text, m, page)) port = std::stoi(m[1]);
      return port != 0;
    });
    return port;
  }
};

TEST_F(ReportView, ShowsTheStoredRunWithoutAUdpPort) {
  {
    e2e::ReportServer run(REPORT_SERVER_PATH, {"--db", db().string(), "--no-http"},
                          dir.path() / "run.log");
    std::string report = kImei + vmtest::withChecksum(
                                     "$GPRMC,101500.00,A,4807.038,N,01131.000,E,22.4,84.4,"
                                     "230394,003.1,W,A");
    ASSERT_EQ(sendReport(run.udpPort(), report), "ACK:" + kImei) << run.log();
  }
  std::string stored = e2e::readFile(db());

  int port = startView();
  ASSERT_NE(port, 0) << e2e::readFile(log());
  std::string said = e2e::readFile(log());
  EXPECT_EQ(said.find("listening on udp"), std::string::npos) << said;
  EXPECT_NE(said.find("no UDP port"), std::string::npos) << said;
  httplib::Client client("127.0.0.1", port);
  auto devices = client.Get("/api/devices");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200);
  EXPECT_NE(devices->body.find(kImei), std::string::npos) << devices->body;
  EXPECT_EQ(e2e::readFile(db()), stored) << "the view wrote to the database";
}

TEST_F(ReportView, ADatabaseThatIsNotThereIsNamed) {
  e2e::RunResult r =
      e2e::run({REPORT_SERVER_PATH, "--no-udp", "--db", db().string(), "--http", "0"}, 30);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no such report database"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(db()));
}

// Without the UDP port, a server that stores nothing or shows no page would do nothing at all.
TEST_F(ReportView, IsRefusedWithoutAPageOrADatabase) {
  for (const char* other : {"--no-http", "--no-store"}) {
    e2e::RunResult r = e2e::run({REPORT_SERVER_PATH, "--no-udp", other}, 30);
    EXPECT_EQ(r.exitCode, 2) << other;
    EXPECT_NE(r.err.find("--no-udp"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(other), std::string::npos) << r.err;
  }
}

// ---- events on the page's map and timeline, in Chromium ----

// What the page says of itself on its <body> ("data-events" ...), or nullopt.
std::optional<std::string> bodyData(const std::string& dom, const std::string& name) {
  std::smatch body, a;
  if (!std::regex_search(dom, body, std::regex("<body[^>]*>"))) return std::nullopt;
  std::string tag = body.str();
  if (!std::regex_search(tag, a, std::regex(" data-" + name + "=\"([^\"]*)\"")))
    return std::nullopt;
  return a[1].str();
}

double bodyNumber(const std::string& dom, const std::string& name) {
  auto v = bodyData(dom, name);
  EXPECT_TRUE(v) << "the page did not say " << name;
  return v ? std::stod(*v) : -1;
}

// The page of a report server in headless Chromium, with or without a module root.
class EventsPage : public ::testing::Test {
 protected:
  vmtest::TempDir dir;
  fs::path db() const { return dir.path() / "reports.db"; }
  fs::path root() const { return dir.path() / "module"; }
  std::unique_ptr<e2e::ReportServer> server;
  std::string browser;

  void SetUp() override {
    const char* env = std::getenv("CHROMIUM");
    browser = env && *env ? env : CHROMIUM_PATH;
    if (::access(browser.c_str(), X_OK) != 0) {
      std::printf("no Chromium at '%s' (scripts/bootstrap.sh installs it): skipped\n",
                  browser.c_str());
      GTEST_SKIP();
    }
  }

  void start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db().string()});
    server = std::make_unique<e2e::ReportServer>(REPORT_SERVER_PATH, args,
                                                 dir.path() / "report_server.log");
  }

  // The page's DOM after ten seconds of page time, opened at `fragment`.
  std::string openPage(const std::string& fragment) {
    static int profiles = 0;
    std::vector<std::string> a{
        browser,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + (dir.path() / ("profile-" + std::to_string(++profiles))).string(),
        "--window-size=1280,960",
        "--virtual-time-budget=10000"};
    if (::geteuid() == 0) a.push_back("--no-sandbox");
    a.push_back("--dump-dom");
    a.push_back("http://127.0.0.1:" + std::to_string(server->httpPort()) + "/#" + fragment);
    e2e::RunResult r = e2e::run(a, 120);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  std::string get(const std::string& path) {
    httplib::Client client("127.0.0.1", server->httpPort());
    auto res = client.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? res->body : "";
  }
};

// The timeline row of event `i`, its opening tag.
std::string eventRow(const std::string& dom, int i) {
  std::smatch m;
  std::regex row("<tr [^>]*data-event=\"" + std::to_string(i) + "\"[^>]*>");
  return std::regex_search(dom, m, row) ? m.str() : "";
}

// A three-hour drive of the default scenario, its reports to the test's server, which reads the
// module root: the boots, SMS and fix changes of the module stand on the track, linked to their
// rows of the timeline.
TEST_F(EventsPage, AModuleRunShowsItsEventsOnTheTrackAndInTheTimelineLinkedBothWays) {
  start({"--root", root().string()});
  // The default drive with the report server and the certificate servers mapped to the test's
  // peers, and no broker.
  vmtest::TempDir www;
  e2e::HttpServer certServer(e2e::certificateTree(www.path()));
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certHttpsServer(www.path(), &tls);
  std::string scenario = e2e::readFile(fs::path(SOURCE_DIR) / "scenarios/default.scn");
  auto redirect = [&](const std::string& local, int port) {
    auto pos = scenario.find(local);
    if (pos != std::string::npos)
      scenario.replace(pos, local.size(), "127.0.0.1:" + std::to_string(port));
  };
  redirect("127.0.0.1:4411", server->udpPort());
  redirect("127.0.0.1:8080", certServer.port());
  redirect("127.0.0.1:8443", certHttpsServer.port());
  redirect("127.0.0.1:8883", 9);
  e2e::writeFile(dir.path() / "drive.scn", scenario);
  e2e::RunResult run = e2e::vmodule({"--root", root().string(), "--scenario",
                                     (dir.path() / "drive.scn").string(), "--for", "3h"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(fs::exists(root() / "trace/clock.log"));

  std::string answer = get("/api/events?imei=" + kImei);
  EXPECT_NE(answer.find("\"module\":true"), std::string::npos) << answer.substr(0, 300);
  EXPECT_NE(answer.find("\"kind\":\"boot-start\""), std::string::npos) << answer.substr(0, 300);

  std::string dom = openPage("imei=" + kImei);
  int events = static_cast<int>(bodyNumber(dom, "events"));
  std::smatch body;
  std::regex_search(dom, body, std::regex("<body[^>]*>"));
  ASSERT_GT(events, 1) << body.str();
  EXPECT_EQ(bodyNumber(dom, "event-markers"), events) << "every event stands on the track";
  std::string kinds = bodyData(dom, "event-kinds").value_or("");
  EXPECT_NE(kinds.find("boot-start"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("sms-in"), std::string::npos) << kinds;
  EXPECT_EQ(e2e::occurrences(dom, "data-event=\""), events);

  // A click on a row centres the map on its marker and opens its popup.
  const int pick = events / 2;
  dom = openPage("imei=" + kImei + "&event=" + std::to_string(pick));
  EXPECT_EQ(bodyNumber(dom, "event-centred"), pick);
  EXPECT_EQ(bodyNumber(dom, "event-popup"), pick);
  EXPECT_NEAR(bodyNumber(dom, "map-lat"), bodyNumber(dom, "event-lat"), 1e-5);
  EXPECT_NEAR(bodyNumber(dom, "map-lon"), bodyNumber(dom, "event-lon"), 1e-5);
  EXPECT_NE(eventRow(dom, pick).find("selected"), std::string::npos) << eventRow(dom, pick);

  // A click on a marker highlights its row.
  const int other = events - 1;
  dom = openPage("imei=" + kImei + "&eventMarker=" + std::to_string(other));
  EXPECT_EQ(bodyNumber(dom, "event-marker-clicked"), other);
  EXPECT_EQ(bodyNumber(dom, "event-selected"), other);
  EXPECT_NE(eventRow(dom, other).find("selected"), std::string::npos) << eventRow(dom, other);
  EXPECT_EQ(eventRow(dom, pick).find("selected"), std::string::npos);
}

// "hhmmss,ddmmyy" of 2026-03-01 plus `seconds`, within the day.
std::string rmcAt(int seconds, double lat) {
  char sentence[128];
  int deg = static_cast<int>(lat);
  std::snprintf(sentence, sizeof sentence,
                "$GPRMC,%02d%02d%02d.000,A,%02d%07.4f,N,07712.000,E,20.0,45.0,010326,,,A",
                seconds / 3600, seconds / 60 % 60, seconds % 60, deg, (lat - deg) * 60);
  return kImei + vmtest::withChecksum(sentence);
}

// "hhmmss,ddmmyy" of 2026-03-01 plus `seconds`, a sentence without a fix.
std::string noFixAt(int seconds) {
  char sentence[128];
  std::snprintf(sentence, sizeof sentence, "$GPRMC,%02d%02d%02d.000,V,,,,,,,010326,,,N",
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  return kImei + vmtest::withChecksum(sentence);
}

// Without a module root the page still shows what the reports say: a silence longer than the
// configured one, the positions forwarded from the backlog after the first live report, and the
// fix lost and regained. The receive times are set afterwards in the database, as a device's
// reports of an hour would have had them.
TEST_F(EventsPage, ADatabaseWithoutAModuleShowsGapsLatePositionsAndFixChanges) {
  // Fixes every 10 s from 08:00 to 08:10 and from 08:40 to 08:50 on time, but none from 08:45:00
  // to 08:46:00, where the receiver had no fix; those of 08:20 to 08:30 kept in the backlog and
  // forwarded after the live report of 08:40.
  auto lat = [](int k) { return 28.5 + k * 0.0004; };
  std::vector<std::string> reports;
  auto report = [&](int k) {
    int at = 8 * 3600 + k * 10;
    reports.push_back(k >= 270 && k <= 276 ? noFixAt(at) : rmcAt(at, lat(k)));
  };
  for (int k = 0; k < 60; ++k) report(k);
  report(240);
  for (int k = 120; k < 180; ++k) report(k);
  for (int k = 241; k < 300; ++k) report(k);
  {
    start({"--no-http"});
    for (const std::string& r : reports)
      ASSERT_EQ(sendReport(server->udpPort(), r), "ACK:" + kImei);
    server.reset();
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    const char* sql =
        "UPDATE reports SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', utc, '+2 seconds');"
        "UPDATE reports SET received_at = '2026-03-01T08:40:03.000Z'"
        " WHERE utc >= '2026-03-01T08:20' AND utc < '2026-03-01T08:40';";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(conn.get(), sql, nullptr, nullptr, &error), SQLITE_OK) << error;
  }
  start({"--offline-after", "300"});

  std::string answer = get("/api/events?imei=" + kImei);
  EXPECT_NE(answer.find("\"module\":false"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"kind\":\"gap\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"kind\":\"late\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"kind\":\"fix-lost\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"kind\":\"fix-regained\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"count\":60"), std::string::npos) << answer;

  std::string dom = openPage("imei=" + kImei);
  std::string kinds = bodyData(dom, "event-kinds").value_or("");
  EXPECT_NE(kinds.find("gap"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("late"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("fix-lost"), std::string::npos) << kinds;
  EXPECT_EQ(bodyNumber(dom, "event-markers"), bodyNumber(dom, "events"));
  EXPECT_NE(dom.find("forwarded from the backlog"), std::string::npos);
  EXPECT_NE(dom.find("no report for"), std::string::npos);
}

}  // namespace
