// Network faults end to end: each case runs the module and its real peers (the storing report
// server, mosquitto with mutual TLS, the HTTPS certificate server) in a network namespace of its
// own, drops packets in the namespace's input hook or kills peers, and checks that no position is
// lost and none is stored twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "module_fixture.h"
#include "net_run.h"
#include "netns.h"
#include "peers.h"
#include "pki.h"
#include "tls_peers.h"

namespace fs = std::filesystem;
using netfaults::Direction;

namespace {

const std::string kImei = "356938035643809";
const std::string kHost = "server.example.net";
const std::string kSendMark = "[+]Data Send: ";
// Device time per wall time of the timed cases: a 20-minute run takes two minutes.
constexpr double kPace = 10;
// A pass is 10 s of device time; one that takes longer than this has stalled on something.
constexpr double kLongestPass = 15;
// Device time of the cases whose fault is a rate, and the real time such a virtual run may take
// at most (it takes seconds).
const std::string kRateRun = "30m";
constexpr auto kVirtualWallLimit = std::chrono::seconds(240);

using Steady = std::chrono::steady_clock;

// Device seconds of a duration the scenario format and --for take ("20m", "90s").
double seconds(const std::string& duration) {
  double n = std::stod(duration);
  if (duration.back() == 'm') return n * 60;
  if (duration.back() == 'h') return n * 3600;
  return n;
}

std::string firstFew(const std::set<std::string>& keys, size_t most = 8) {
  std::string s;
  size_t n = 0;
  for (const auto& k : keys) {
    if (n++ == most) return s + " ...";
    s += (s.empty() ? "" : " ") + k;
  }
  return s;
}

// The module, its peers and the faults of one case. Everything it starts runs inside the
// namespace it made and is ended by TearDown, the namespace's guardian checking that nothing is
// left.
class NetFaults : public ::testing::Test {
 protected:
  vmtest::TempDir dir;
  std::unique_ptr<netfaults::NetNamespace> ns;
  std::unique_ptr<netfaults::Firewall> firewall;
  std::unique_ptr<e2e::HttpServer> certServer;
  std::unique_ptr<e2e::Mosquitto> broker;
  std::unique_ptr<e2e::ReportServer> reports;
  std::unique_ptr<netfaults::ModuleRun> module;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  Steady::time_point began = Steady::now();

  void SetUp() override {
    ns = std::make_unique<netfaults::NetNamespace>();
    if (!ns->skipReason().empty()) {
      GTEST_SKIP() << ns->skipReason();
    }
    firewall = std::make_unique<netfaults::Firewall>(dir.path());
    if (!firewall->error().empty()) {
      GTEST_SKIP() << "nftables unusable here: " << firewall->error();
    }
    ::chmod(dir.path().c_str(), 0755);
    certServer = std::make_unique<e2e::HttpServer>(e2e::certificateTree(dir.path() / "www"), &tls);
    broker = std::make_unique<e2e::Mosquitto>(vmtest::Pki::shared(), kHost);
    reports = std::make_unique<e2e::ReportServer>(
        REPORT_SERVER_PATH, std::vector<std::string>{"--db", database().string(), "--no-http"},
        dir.path() / "report_server.log");
  }

  void TearDown() override {
    module.reset();
    keepForLooking();
    reports.reset();
    broker.reset();
    certServer.reset();
    firewall.reset();
    if (ns) {
      EXPECT_EQ(ns->release(), 0) << "processes the test left in its namespace";
    }
  }

  // With NET_FAULTS_KEEP=DIR the case's folder (module root, USB0 log, peers' logs, database)
  // is copied to DIR/<case> for a person to look at.
  void keepForLooking() const {
    const char* keep = std::getenv("NET_FAULTS_KEEP");
    if (keep == nullptr || *keep == '\0') return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& ch : name)
      if (ch == '/') ch = '_';
    fs::path to = fs::path(keep) / name;
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    fs::copy(dir.path(), to, fs::copy_options::recursive, ec);
  }

  fs::path root() const { return dir.path() / "module"; }
  fs::path database() const { return dir.path() / "reports.db"; }

  // The firmware's destinations mapped to the peers of this namespace.
  void writeScenario() const {
    auto map = [](const std::string& from, int port) {
      return "map " + from + " 127.0.0.1:" + std::to_string(port) + "\n";
    };
    e2e::writeFile(dir.path() / "net.scn", map("203.0.113.10:4411", reports->udpPort()) +
                                               map(kHost + ":443", certServer->port()) +
                                               map(kHost + ":8883", broker->port()) +
                                               "gnss ttff 20s\nreply-grace 50ms\n");
  }

  // vmodule on a fresh root for `forTime` of device time, in virtual time or, with a pace, in
  // real time that runs `pace` times as fast as the wall clock.
  void startModule(const std::string& forTime, double pace = 0) {
    writeScenario();
    std::vector<std::string> argv{VMODULE_PATH,
                                  "--image",
                                  TRACKER_IMAGE_PATH,
                                  "--root",
                                  root().string(),
                                  "--scenario",
                                  (dir.path() / "net.scn").string(),
                                  "--for",
                                  forTime};
    if (pace > 0) {
      std::ostringstream p;
      p << pace;
      argv.insert(argv.end(), {"--clock", "real", "--pace", p.str()});
    }
    module = std::make_unique<netfaults::ModuleRun>(argv, dir.path());
    ASSERT_TRUE(module->started());
  }

  // Waits for the module's own end, then for the report server's: every answered report is on
  // disk when the count is made.
  netfaults::Tally finish(std::chrono::seconds wallLimit) {
    int rc = module->wait(wallLimit);
    EXPECT_EQ(rc, 0) << "vmodule: " << module->errors();
    reports->stop();
    netfaults::Tally t = netfaults::tally(module->log(), database(), root(), kImei);
    EXPECT_TRUE(t.databaseError.empty()) << t.databaseError;
    return t;
  }

  // One row of the table (with its header, since each case runs in a process of its own).
  void printRow(const std::string& name, const std::string& fault, const netfaults::Tally& t,
                const std::string& session) {
    double wall = std::chrono::duration<double>(Steady::now() - began).count();
    std::string copies = t.copiesCounted < 0 ? "n/a" : std::to_string(t.copiesCounted);
    std::printf("%-26s %-44s %5s %6s %5s %5s %5s %6s %5s %7s %5s %6s  %s\n", "case", "fault",
                "taken", "stored", "lost", "kept", "dups", "copies", "full", "dropped", "boots",
                "wall s", "session");
    std::printf("%-26s %-44s %5zu %6zu %5zu %5zu %5lld %6s %5d %7llu %5d %6.1f  %s\n", name.c_str(),
                fault.c_str(), t.taken.size(), t.stored.size(), t.lost.size(), t.kept(),
                static_cast<long long>(t.duplicatesStored), copies.c_str(), t.backlogFull,
                static_cast<unsigned long long>(firewall->dropped()), t.boots, wall,
                session.c_str());
    std::fflush(stdout);
  }

  // What every case asserts: each position taken is stored or still kept (unless the backlog
  // overflowed, and then at most one per position it let go), and none is stored twice. A run
  // of `forTime` takes a position a pass from about 110 s on; a third fewer means passes stalled.
  void expectNoneLost(const netfaults::Tally& t, const std::string& forTime) {
    size_t atLeastTaken = static_cast<size_t>((seconds(forTime) - 150) / 15);
    std::string numbers = t.summary();
    EXPECT_GE(t.taken.size(), atLeastTaken) << "the module did not track long enough: " << numbers;
    EXPECT_LE(t.lost.size(), static_cast<size_t>(t.backlogFull))
        << "positions lost: " << numbers << "\nlost (UTC time/date): " << firstFew(t.lost);
    EXPECT_EQ(t.duplicatesStored, 0) << "positions stored more than once: " << numbers;
  }
};

// ---- faults that are a rate, in virtual time ----

struct RateCase {
  const char* name;
  const char* fault;
  int percent;
  Direction direction;
  bool everyReportArrives;  // only answers are dropped: each position reaches the server
};

class RateFaults : public NetFaults, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateFaults, NoPositionIsLostOrStoredTwice) {
  const RateCase& c = GetParam();
  ASSERT_TRUE(firewall->apply({netfaults::udpLoss(reports->udpPort(), c.percent, c.direction)}))
      << firewall->error();
  startModule(kRateRun);
  netfaults::Tally t = finish(kVirtualWallLimit);
  printRow(c.name, c.fault, t, "-");
  EXPECT_GT(firewall->dropped(), 0u) << firewall->listing();
  expectNoneLost(t, kRateRun);
  if (c.everyReportArrives) {
    std::set<std::string> missing;
    for (const auto& key : t.taken)
      if (!t.stored.count(key)) missing.insert(key);
    EXPECT_TRUE(missing.empty()) << "sent with no loss on the way, yet not stored: "
                                 << firstFew(missing) << "\n"
                                 << t.summary();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Udp, RateFaults,
    ::testing::Values(RateCase{"Loss30BothWays", "30 % of UDP to and from the report server", 30,
                               Direction::Both, false},
                      RateCase{"Loss10BothWays", "10 % of UDP to and from the report server", 10,
                               Direction::Both, false},
                      RateCase{"Loss60BothWays", "60 % of UDP to and from the report server", 60,
                               Direction::Both, false},
                      RateCase{"AnswersLost30", "30 % of the report server's answers", 30,
                               Direction::FromPort, true}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; });

// ---- faults placed in time, in real time at a pace ----

// What the MQTT session must show once the fault is over.
enum class Session {
  Any,              // the case is about reports only
  KeepAliveAfter,   // a keep-alive is published after the fault ended
  BackInTwoPasses,  // a new session within two passes of the broker's return, passes of normal
                    // length meanwhile
};

class TimedFaults;

struct TimedCase {
  const char* name;
  const char* fault;
  const char* forTime;  // device time of the run
  void (*inject)(TimedFaults&);
  Session session;
};

class TimedFaults : public NetFaults, public ::testing::WithParamInterface<TimedCase> {
 public:
  // Where in the log the fault began and ended, and the device time of the last pass that began
  // before it (npos and -1 until they happen).
  size_t faultAt = std::string::npos;
  size_t endedAt = std::string::npos;
  double faultPass = -1;
  // The pass in which a new MQTT session came up after the fault (-1: none seen).
  double sessionPass = -1;

  double pace() const { return kPace; }
  std::chrono::seconds wallLimit() const {
    return std::chrono::seconds(static_cast<int>(seconds(GetParam().forTime) / pace()) + 60);
  }
  // Waits until the log shows `text` (after the fault began, if it has); false, with a failure,
  // when the run ended first.
  bool await(const std::string& text) {
    size_t from = faultAt == std::string::npos ? 0 : faultAt;
    if (module->waitForLog(text, from, wallLimit()) != std::string::npos) return true;
    ADD_FAILURE() << "the log never showed \"" << text << "\"";
    return false;
  }
  // Lets `s` seconds of device time pass.
  bool deviceSleep(double s) {
    return module->sleepWhileRunning(
        std::chrono::milliseconds(static_cast<long long>(s * 1000 / pace())));
  }
  bool wallSleep(std::chrono::milliseconds span) { return module->sleepWhileRunning(span); }
  void begin() {
    faultAt = module->log().size();
    std::vector<double> passes = netfaults::passStarts(root());
    faultPass = passes.empty() ? 0 : passes.back();
  }
  void end() { endedAt = module->log().size(); }
  // Waits for a new session after the fault's end and notes the pass it came in: the start of a
  // pass is the last watchdog pulse while it runs.
  void awaitSession() {
    if (module->waitForLog("connection accepted", endedAt, wallLimit()) == std::string::npos)
      return;
    std::vector<double> passes = netfaults::passStarts(root());
    sessionPass = passes.empty() ? 0 : passes.back();
  }
  void cut(const std::vector<netfaults::Drop>& drops) {
    begin();
    EXPECT_TRUE(firewall->apply(drops)) << firewall->error();
  }
  void heal() {
    EXPECT_TRUE(firewall->clear()) << firewall->error();
    end();
  }
  e2e::ReportServer& reportServer() { return *reports; }
  e2e::Mosquitto& mqttBroker() { return *broker; }
  int reportPort() const { return reports->udpPort(); }
  int brokerPort() const { return broker->port(); }
  int certPort() const { return certServer->port(); }

  // What the session did after the fault, for the table; checks it when the case asks to.
  std::string checkSession(Session want) {
    std::string log = module->log();
    if (endedAt == std::string::npos) return "fault never ended";
    if (want == Session::KeepAliveAfter || want == Session::Any) {
      bool published = log.find("data published", endedAt) != std::string::npos;
      if (want == Session::KeepAliveAfter) {
        EXPECT_TRUE(published) << "no keep-alive was published after the fault ended";
      }
      return published ? "keep-alive after" : "no keep-alive after";
    }
    size_t back = log.find("connection accepted", endedAt);
    int passes = netfaults::passesBetween(log, endedAt, back);
    // The passes from the fault to the one that brings the session back: none stalls on the
    // broker's absence or return. The one that connects waits its fixed waits for the broker's
    // answers, as the first connection does.
    std::vector<double> starts = netfaults::passStarts(root());
    double longest = 0;
    double connecting = 0;
    std::ostringstream longOnes;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      if (starts[i] < faultPass) continue;
      double length = starts[i + 1] - starts[i];
      if (sessionPass >= 0 && starts[i] >= sessionPass) {
        if (starts[i] == sessionPass) connecting = length;
        continue;
      }
      longest = std::max(longest, length);
      if (length > kLongestPass) longOnes << " " << length << " s from " << starts[i] << ";";
    }
    EXPECT_NE(back, std::string::npos)
        << "no new session after the broker's return (" << passes << " passes)";
    EXPECT_LE(passes, 2) << "passes between the broker's return and the new session";
    EXPECT_LE(longest, kLongestPass) << "passes (device time) from the fault at " << faultPass
                                     << " to the new session:" << longOnes.str();
    std::ostringstream s;
    if (back == std::string::npos) {
      s << "no session in " << passes << " passes";
    } else {
      s << "back after " << passes << " passes";
    }
    s << ", longest pass " << longest << " s";
    if (connecting > 0) s << ", connecting pass " << connecting << " s";
    return s.str();
  }
};

TEST_P(TimedFaults, NoPositionIsLostOrStoredTwice) {
  const TimedCase& c = GetParam();
  startModule(c.forTime, pace());
  c.inject(*this);
  if (endedAt == std::string::npos) end();
  netfaults::Tally t = finish(wallLimit());
  std::string session = checkSession(c.session);
  printRow(c.name, c.fault, t, session);
  expectNoneLost(t, c.forTime);
}

// Faults start a minute of device time after the first report, or at the first keep-alive,
// since the first run spends about 100 s fetching its certificates.
void partitionFiveMinutes(TimedFaults& f) {
  if (!f.await(kSendMark) || !f.deviceSleep(60)) return;
  f.cut(netfaults::partition({f.reportPort(), f.brokerPort(), f.certPort()}));
  f.deviceSleep(300);
  f.heal();
}

void reportServerKilledAndRestarted(TimedFaults& f) {
  if (!f.await(kSendMark) || !f.deviceSleep(60)) return;
  f.begin();
  f.reportServer().kill();
  f.wallSleep(std::chrono::seconds(3));
  f.reportServer().restart();
  f.end();
}

void reportServerDownSixMinutes(TimedFaults& f) {
  if (!f.await(kSendMark) || !f.deviceSleep(60)) return;
  f.begin();
  f.reportServer().kill();
  f.deviceSleep(360);
  f.reportServer().restart();
  f.end();
}

// From before the first connection to five minutes after the first keep-alive: a session at rest
// sends a keep-alive every three minutes and little else, so the connection's set-up is most of
// what the loss can hit.
template <int Percent>
void brokerTcpLoss(TimedFaults& f) {
  f.cut({netfaults::tcpLoss(f.brokerPort(), Percent)});
  if (!f.await("data published")) return;
  f.deviceSleep(300);
  f.heal();
}

void brokerKilledAndRestarted(TimedFaults& f) {
  if (!f.await("data published")) return;
  f.begin();
  f.mqttBroker().kill();
  f.wallSleep(std::chrono::seconds(5));
  f.mqttBroker().restart();
  f.end();
  f.awaitSession();
}

INSTANTIATE_TEST_SUITE_P(
    Paced, TimedFaults,
    ::testing::Values(TimedCase{"PartitionFiveMinutes", "all peers cut off for 5 min", "20m",
                                partitionFiveMinutes, Session::Any},
                      TimedCase{"ReportServerKilled", "report server killed, back 3 s (wall) later",
                                "10m", reportServerKilledAndRestarted, Session::Any},
                      TimedCase{"ReportServerDownSixMinutes", "report server down for 6 min", "13m",
                                reportServerDownSixMinutes, Session::Any},
                      TimedCase{"BrokerTcpLoss10", "10 % of TCP to and from the broker", "15m",
                                brokerTcpLoss<10>, Session::KeepAliveAfter},
                      // At 30 % the connection's retransmissions back off in wall time, ten
                      // times device time here: a session may take a reconnect or two after the
                      // loss ends, so the run leaves room for them.
                      TimedCase{"BrokerTcpLoss30", "30 % of TCP to and from the broker", "20m",
                                brokerTcpLoss<30>, Session::KeepAliveAfter},
                      TimedCase{"BrokerKilled", "broker killed, back 5 s (wall) later", "12m",
                                brokerKilledAndRestarted, Session::BackInTwoPasses}),
    [](const ::testing::TestParamInfo<TimedCase>& info) { return info.param.name; });

}  // namespace
