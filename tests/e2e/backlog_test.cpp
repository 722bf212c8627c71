// Store and forward end to end through vmodule: positions taken in a coverage gap reach a real
// UDP report server once the link is back, once each and oldest first, while live reports keep
// their interval; restarts and power cuts during the gap lose no kept position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "tls_peers.h"

namespace fs = std::filesystem;

namespace {

const std::string kImei = "356938035643809";

// Seconds of the day of an RMC sentence's UTC time field.
int utcSeconds(const std::string& sentence) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(sentence.c_str(), "$GPRMC,%2d%2d%2d", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

// A sentence whose checksum matches the characters between '$' and '*'.
bool checksumMatches(const std::string& s) {
  auto star = s.find('*');
  if (s.empty() || s[0] != '$' || star == std::string::npos || star + 3 != s.size()) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  return s.substr(star + 1) == hex;
}

// What a run shows: the live report lines whose send failed with a fix (what the backlog must
// deliver), in the order they were taken, and the boots.
struct Taken {
  std::vector<std::string> failedFixes;
  int boots = 0;
};

Taken taken(const std::string& out) {
  Taken t;
  const std::string sendMark = "[+]Data Send: ";
  const std::string failed = "UDP sent failed\r\n";
  for (const auto& boot : e2e::bootLogs(out)) {
    ++t.boots;
    for (size_t pos = boot.find(failed); pos != std::string::npos;
         pos = boot.find(failed, pos + 1)) {
      size_t mark = boot.rfind(sendMark, pos);
      if (mark == std::string::npos) continue;
      size_t from = mark + sendMark.size();
      std::string line = boot.substr(from, boot.find("\r\n", from) - from);
      if (line.find(",A,") != std::string::npos) t.failedFixes.push_back(line);
    }
  }
  return t;
}

// The backlog's own log lines, for failure messages.
std::string backlogLines(const std::string& out) {
  std::string kept;
  for (const auto& line : e2e::lines(out)) {
    if (line.find("Backlog") != std::string::npos || line.find("backlog") != std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

class BacklogE2E : public ::testing::Test {
 protected:
  e2e::UdpServer server{"ACK"};
  vmtest::TempDir dir;
  vmtest::TempDir www;
  e2e::HttpServer certServer{e2e::certificateTree(www.path())};
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certHttpsServer{www.path(), &tls};

  // The certificate server, over HTTP and HTTPS.
  std::string certMaps() const {
    return "map server.example.net:80 127.0.0.1:" + std::to_string(certServer.port()) +
           "\nmap server.example.net:443 127.0.0.1:" + std::to_string(certHttpsServer.port()) +
           "\n";
  }

  fs::path root() const { return dir.path() / "module"; }
  std::string trace(const std::string& name) const {
    return e2e::readFile(root() / "trace" / name);
  }

  // A fresh module whose first run provisions its certificates from a real server; no broker
  // is mapped, so the MQTT session stays down.
  e2e::RunResult run(const std::string& extra, const std::string& forTime,
                     bool mapReportServer = true) {
    std::string scenario = "gnss ttff 20s\n" + certMaps() + extra;
    if (mapReportServer) {
      scenario += "map 203.0.113.10:4411 127.0.0.1:" + std::to_string(server.port()) + "\n";
    }
    e2e::writeFile(dir.path() / "test.scn", scenario);
    e2e::RunResult r = e2e::vmodule({"--root", root().string(), "--scenario",
                                     (dir.path() / "test.scn").string(), "--for", forTime});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }

  // The report lines the server received, each checked to be a whole report.
  std::vector<std::string> received() {
    std::vector<std::string> lines;
    for (const auto& d : server.datagrams()) {
      EXPECT_EQ(d.substr(0, 15), kImei);
      EXPECT_TRUE(checksumMatches(d.substr(15))) << "not a whole report: " << d;
      lines.push_back(d);
    }
    return lines;
  }

  // Device times of the watchdog pulses: one at the start of every pass.
  std::vector<double> passStarts() const {
    std::vector<double> t;
    for (const auto& line : e2e::lines(trace("watchdog.log"))) {
      if (line.find("V24_2 1") != std::string::npos) t.push_back(e2e::traceTime(line));
    }
    return t;
  }
};

// Each kept position arrived `want` times (at least once and at most `most` times for power
// cuts), and the kept ones arrived in the order they were taken.
void expectDelivered(const std::vector<std::string>& failedFixes,
                     const std::vector<std::string>& got, int mostLost, int mostTwice) {
  std::map<std::string, int> seen;
  for (const auto& g : got) ++seen[g];
  int lost = 0;
  int twice = 0;
  for (const auto& f : failedFixes) {
    int n = seen.count(f) ? seen[f] : 0;
    if (n == 0) ++lost;
    if (n > 1) ++twice;
    EXPECT_LE(n, 2) << f;
  }
  EXPECT_LE(lost, mostLost);
  EXPECT_LE(twice, mostTwice);
  // Oldest first: the first arrival of each kept position follows the order they were taken.
  std::set<std::string> kept(failedFixes.begin(), failedFixes.end());
  std::vector<std::string> order;
  std::set<std::string> already;
  for (const auto& g : got) {
    if (kept.count(g) && already.insert(g).second) order.push_back(g);
  }
  std::vector<std::string> expected;
  for (const auto& f : failedFixes) {
    if (seen.count(f)) expected.push_back(f);
  }
  EXPECT_EQ(order, expected);
}

TEST_F(BacklogE2E, AFourMinuteGapIsDeliveredOnceInOrderWhileLiveReportsKeepTheirInterval) {
  e2e::RunResult r = run("coverage-gap 3m 7m\n", "12m");
  Taken t = taken(r.out);
  EXPECT_EQ(t.boots, 1) << "the gap is shorter than the failed-report restart";
  ASSERT_GE(t.failedFixes.size(), 20u) << "about one position per 10 s of the gap";
  std::vector<std::string> got = received();
  expectDelivered(t.failedFixes, got, 0, 0);
  // Nothing arrived twice, live or kept.
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(r.out.find("Backlog full"), std::string::npos);
  EXPECT_NE(r.out.find("sent, 0 to send"), std::string::npos) << backlogLines(r.out);
  EXPECT_FALSE(fs::exists(root() / "data/azc/mod/backlog.bin"));

  // The passes that sent kept positions after their own report take as long as the usual pass:
  // the extra sends come out of the pass's sleep.
  std::vector<double> starts = passStarts();
  ASSERT_GE(starts.size(), 40u);
  std::vector<double> sends;
  for (const auto& line : e2e::lines(trace("net.log"))) {
    if (line.find("udp to") != std::string::npos && line.find(" bytes") != std::string::npos) {
      sends.push_back(e2e::traceTime(line));
    }
  }
  std::vector<double> lengths;
  for (size_t i = 0; i + 1 < starts.size(); ++i) lengths.push_back(starts[i + 1] - starts[i]);
  std::vector<double> sorted = lengths;
  std::sort(sorted.begin(), sorted.end());
  double usual = sorted[sorted.size() / 2];
  int draining = 0;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    auto inPass = std::count_if(sends.begin(), sends.end(),
                                [&](double t) { return t >= starts[i] && t < starts[i + 1]; });
    if (inPass < 2) continue;
    ++draining;
    EXPECT_EQ(inPass, 6) << "its own report and five kept ones, pass at " << starts[i];
    EXPECT_NEAR(lengths[i], usual, 0.05) << "pass at " << starts[i];
  }
  EXPECT_GE(draining, 4);
}

TEST_F(BacklogE2E, AThirtyMinuteGapLosesOnlyWhatItsRestartsDidNotTake) {
  e2e::RunResult r = run(
      "coverage-gap 3m 33m\nsms 34m +919876543210 \"BACKLOG\"\nsms 48m +919876543210 \"BACKLOG\"\n",
      "50m");
  Taken t = taken(r.out);
  ASSERT_GE(t.boots, 3) << "the gap restarts the module on its failed reports";
  // Each restart is the supervision's: the failed reports of the gap, or the keep-alives that
  // an absent broker never takes.
  EXPECT_GE(e2e::occurrences(r.out, "Restarting Device, Reason: NETWORK ERROR !!!\r\n"), 2);
  EXPECT_EQ(e2e::occurrences(r.out, "reseting device\r\n"), t.boots - 1);
  std::vector<std::string> got = received();
  expectDelivered(t.failedFixes, got, 0, 0);
  EXPECT_NE(r.out.find("sent, 0 to send"), std::string::npos) << backlogLines(r.out);
  // Asked while it drains, then once it is empty.
  std::vector<std::string> sms = e2e::smsSent(root());
  ASSERT_EQ(sms.size(), 2u);
  const std::string prefix = "to=+919876543210 text=BACKLOG : ";
  ASSERT_EQ(sms[0].rfind(prefix, 0), 0u) << sms[0];
  EXPECT_GT(std::stoi(sms[0].substr(prefix.size())), 0) << sms[0];
  EXPECT_EQ(sms[1], prefix + "0");

  // The track the server has: holes only where the module restarted.
  std::vector<int> times;
  for (const auto& g : got) times.push_back(utcSeconds(g.substr(15)));
  std::sort(times.begin(), times.end());
  int holes = 0;
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    // A pass that answers an SMS is longer; a restart leaves a minute or more without positions.
    if (times[i + 1] - times[i] > 40) ++holes;
  }
  EXPECT_LE(holes, t.boots - 1);
}

// A report server that takes every datagram in and answers none (down behind a forwarder, or
// storing nothing): each fix is kept as if it could not be sent, the module does not restart
// for it, and a server that answers delivers them all later, each once.
TEST_F(BacklogE2E, FixesNoServerAcknowledgedAreKeptAndDeliveredOnceOneAnswers) {
  e2e::UdpServer silent{""};
  e2e::RunResult first =
      run("map 203.0.113.10:4411 127.0.0.1:" + std::to_string(silent.port()) + "\n", "8m", false);
  std::vector<std::string> taken;
  for (const auto& d : silent.datagrams()) {
    if (d.find(",A,") != std::string::npos) taken.push_back(d);
  }
  ASSERT_GE(taken.size(), 20u);
  EXPECT_EQ(e2e::bootLogs(first.out).size(), 1u) << "an unanswered report is no network error";
  EXPECT_EQ(first.out.find("UDP sent failed"), std::string::npos);
  EXPECT_GE(e2e::occurrences(first.out, "UDP report not acknowledged\r\n"),
            static_cast<int>(taken.size()));
  EXPECT_EQ(first.out.find("UDP message Received"), std::string::npos)
      << "no reply is logged where none came";
  EXPECT_NE(
      first.out.find("Position kept in the backlog (" + std::to_string(taken.size()) + " to send)"),
      std::string::npos)
      << backlogLines(first.out);

  e2e::RunResult second = run("", "6m");
  EXPECT_NE(second.out.find("sent, 0 to send"), std::string::npos) << backlogLines(second.out);
  std::vector<std::string> got = received();
  for (const auto& t : taken) {
    EXPECT_EQ(std::count(got.begin(), got.end(), t), 1) << t;
  }
  EXPECT_FALSE(fs::exists(root() / "data/azc/mod/backlog.bin"));
}

TEST_F(BacklogE2E, KeptPositionsSurviveARestartAndResetDeviceForgetsThem) {
  // The report server cannot be reached (coverage stays): every fix is kept, and SMS still come.
  e2e::RunResult r =
      run("sms 3m +919876543210 \"RESTART\"\n"
          "sms 5m +919876543210 \"RESET DEVICE\"\n",
          "10m", false);
  std::vector<std::string> boots = e2e::bootLogs(r.out);
  ASSERT_EQ(boots.size(), 3u);
  // The restart keeps them: the second boot finds them and adds to them.
  int kept = e2e::occurrences(boots[0], "Position kept in the backlog");
  ASSERT_GT(kept, 3);
  EXPECT_NE(boots[1].find("Backlog: " + std::to_string(kept) + " positions to send\r\n"),
            std::string::npos)
      << backlogLines(boots[1]);
  EXPECT_NE(
      boots[1].find("Position kept in the backlog (" + std::to_string(kept + 1) + " to send)"),
      std::string::npos);
  // The reset removes them with the settings: the third boot starts from none.
  EXPECT_EQ(boots[2].find("positions to send"), std::string::npos) << backlogLines(boots[2]);
  EXPECT_NE(boots[2].find("Position kept in the backlog (1 to send)"), std::string::npos);
}

TEST_F(BacklogE2E, WithTheBacklogOffAGapIsLostAsBefore) {
  e2e::writeFile(dir.path() / "test.scn",
                 "gnss ttff 20s\n" + certMaps() + "map 203.0.113.10:4411 127.0.0.1:" +
                     std::to_string(server.port()) + "\ncoverage-gap 3m 5m\n");
  e2e::RunResult r =
      e2e::vmodule({"--root", root().string(), "--image", TRACKER_PLAIN_IMAGE_PATH, "--scenario",
                    (dir.path() / "test.scn").string(), "--for", "8m"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Taken t = taken(r.out);
  ASSERT_GE(t.failedFixes.size(), 5u);
  std::vector<std::string> got = received();
  for (const auto& f : t.failedFixes) {
    EXPECT_EQ(std::count(got.begin(), got.end(), f), 0) << "lost, as without the backlog";
  }
  EXPECT_EQ(backlogLines(r.out), "");
  EXPECT_FALSE(fs::exists(root() / "data/azc/mod/backlog.bin"));
}

// ---- power cuts at the backlog's file calls ----

struct CutCase {
  const char* name;
  const char* cut;
  const char* gap;
  const char* cutAfter;  // in the cut boot's last log line: shows which call the cut hit
  int mostLost;          // the position being written when the power went
  int mostTwice;         // sent, but the power went before its drop was on flash
};

class BacklogE2EPowerCut : public BacklogE2E, public ::testing::WithParamInterface<CutCase> {};

TEST_P(BacklogE2EPowerCut, NoKeptPositionIsCorruptedAndAtMostTheOneBeingWrittenIsLost) {
  const CutCase& c = GetParam();
  e2e::RunResult r = run(std::string(c.gap) + "\n" + c.cut + "\n", "35m");
  ASSERT_NE(trace("boots.log").find("end reason power cut"), std::string::npos)
      << trace("boots.log") << backlogLines(r.out);
  std::vector<std::string> boots = e2e::bootLogs(r.out);
  // The boot the power went in.
  size_t index = 0;
  for (const auto& line : e2e::lines(trace("boots.log"))) {
    if (line.find("end reason power cut") != std::string::npos) break;
    if (line.find(" end reason ") != std::string::npos) ++index;
  }
  ASSERT_LT(index, boots.size());
  std::vector<std::string> cutLog = e2e::lines(boots[index]);
  ASSERT_FALSE(cutLog.empty());
  EXPECT_NE(cutLog.back().find(c.cutAfter), std::string::npos) << cutLog.back();
  Taken t = taken(r.out);
  ASSERT_GE(t.failedFixes.size(), 9u) << "kept positions before the cut";
  expectDelivered(t.failedFixes, received(), c.mostLost, c.mostTwice);
  EXPECT_NE(r.out.find("sent, 0 to send"), std::string::npos) << backlogLines(r.out);
}

// In a boot of this root the first file writes are the backlog's appends; the drain that
// follows the gap writes one drop mark per position sent. The compaction is the only rename; it
// comes with the longer gap, whose positions (kept over a restart) drain in more than six rounds.
const char kGap[] = "coverage-gap 2m 6m";
const char kLongGap[] = "coverage-gap 2m 16m";
const char kAppend[] = "UDP sent failed";
const char kMark[] = "recv data ";
const char kTidy[] = " sent, ";
INSTANTIATE_TEST_SUITE_P(
    Calls, BacklogE2EPowerCut,
    ::testing::Values(
        CutCase{"BeforeAnAppendOpens", "power-cut before m2mb_fs_open nth 15", kGap, kAppend, 1, 0},
        CutCase{"AfterAnAppendOpens", "power-cut after m2mb_fs_open nth 15", kGap, kAppend, 1, 0},
        CutCase{"BeforeAnAppendWrites", "power-cut before m2mb_fs_write nth 10", kGap, kAppend, 1,
                0},
        CutCase{"AfterAnAppendWrites", "power-cut after m2mb_fs_write nth 10", kGap, kAppend, 0, 0},
        CutCase{"AfterAnAppendCloses", "power-cut after m2mb_fs_close nth 13", kGap, kAppend, 0, 0},
        CutCase{"AfterADropMarkOpens", "power-cut after m2mb_fs_open nth 28", kGap, kMark, 0, 1},
        CutCase{"AfterADropMarkCloses", "power-cut after m2mb_fs_close nth 27", kGap, kMark, 0, 0},
        CutCase{"BeforeADropMarkWrites", "power-cut before m2mb_fs_write nth 25", kGap, kMark, 0,
                1},
        CutCase{"AfterADropMarkWrites", "power-cut after m2mb_fs_write nth 25", kGap, kMark, 0, 0},
        CutCase{"BeforeTheCompactionRenames", "power-cut before m2mb_fs_rename nth 1", kLongGap,
                kTidy, 0, 1},
        CutCase{"AfterTheCompactionRenames", "power-cut after m2mb_fs_rename nth 1", kLongGap,
                kTidy, 0, 1},
        CutCase{"BeforeTheEmptyFileGoes", "power-cut before m2mb_fs_unlink nth 1", kGap, kTidy, 0,
                1},
        CutCase{"AfterTheEmptyFileGoes", "power-cut after m2mb_fs_unlink nth 1", kGap, kTidy, 0,
                1}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
