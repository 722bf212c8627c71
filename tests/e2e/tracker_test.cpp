// The tracker end to end through vmodule: bring-up, reports to a real UDP server, restarts,
// SMS commands and what survives a reboot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "pki.h"
#include "tls_peers.h"

namespace {

const std::string kImei = "356938035643809";
const std::string kOwner = "+919876543210";  // the number allowed to change the device state

// A module root with a scenario that maps the report server to a real UDP server and the
// certificate server to a real HTTP server, so that a first run provisions and goes on. No
// broker is mapped: the MQTT session stays down, as with an unreachable broker.
class Tracker : public ::testing::Test {
 protected:
  e2e::UdpServer server{"ACK:0123456789ABCDEFGHIJKLMNOP"};
  vmtest::TempDir dir;
  vmtest::TempDir www;
  e2e::HttpServer certServer{e2e::certificateTree(www.path())};
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certHttpsServer{www.path(), &tls};

  std::filesystem::path root() const { return dir.path() / "module"; }
  std::filesystem::path appFile(const std::string& name) const {
    return root() / "data/azc/mod" / name;
  }
  std::string trace(const std::string& name) const {
    return e2e::readFile(root() / "trace" / name);
  }

  // Runs vmodule on the scenario `extra` (plus the report server map) for `forTime` of device
  // time and at most `boots` boots.
  e2e::RunResult run(const std::string& extra, const std::string& forTime, int boots = 0,
                     bool mapReportServer = true) {
    std::string scenario =
        "map server.example.net:80 127.0.0.1:" + std::to_string(certServer.port()) + "\n" +
        "map server.example.net:443 127.0.0.1:" + std::to_string(certHttpsServer.port()) + "\n" +
        extra;
    if (mapReportServer) {
      scenario += "map 203.0.113.10:4411 127.0.0.1:" + std::to_string(server.port()) + "\n";
    }
    e2e::writeFile(dir.path() / "test.scn", scenario);
    std::vector<std::string> args{"--root",     root().string(),
                                  "--scenario", (dir.path() / "test.scn").string(),
                                  "--for",      forTime};
    if (boots > 0) {
      args.push_back("--boots");
      args.push_back(std::to_string(boots));
    }
    e2e::RunResult r = e2e::vmodule(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }
};

// "$GPRMC,hhmmss.sss,A,ddmm.mmmm,N|S,dddmm.mmmm,E|W,knots,course,ddmmyy,,,A*hh" with the
// checksum of the characters between '$' and '*'.
bool isValidFixSentence(const std::string& s) {
  auto star = s.find('*');
  if (s.rfind("$GPRMC,", 0) != 0 || star == std::string::npos || star + 3 != s.size()) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  if (s.substr(star + 1) != hex) return false;
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t pos; (pos = s.find(',', start)) != std::string::npos; start = pos + 1) {
    f.push_back(s.substr(start, pos - start));
  }
  f.push_back(s.substr(start, star - start));
  auto digitsAt = [](const std::string& v, size_t dot) {
    return v.size() > dot && v[dot] == '.' && std::all_of(v.begin(), v.begin() + dot, ::isdigit);
  };
  return f.size() == 13 && digitsAt(f[1], 6) && f[2] == "A" && digitsAt(f[3], 4) &&
         (f[4] == "N" || f[4] == "S") && digitsAt(f[5], 5) && (f[6] == "E" || f[6] == "W") &&
         f[9].size() == 6 && f[12] == "A";
}

// The watchdog tolerance of the embedded default scenario.
std::string defaultWatchdogTolerance() {
  for (const std::string& line : e2e::lines(e2e::readFile(SOURCE_DIR "/scenarios/default.scn"))) {
    if (line.rfind("watchdog-tolerance ", 0) == 0) return line + "\n";
  }
  return "";
}

TEST_F(Tracker, FreshModuleBringsUpAndItsReportsReachTheServer) {
  e2e::RunResult r = run("gnss ttff 30s\n", "240s");
  const std::string& log = r.out;
  // First run: the one-time modem set-up comes before the every-boot commands.
  for (const char* label :
       {"Testing AT\r\n", "Disable echo ATE0 == ", "Setting operator to automatic == ",
        "Saving Configuration == ", "Set GPS on == ", "Getting IMEI== ", "Testing SIM status== ",
        "Testing network registration == ", "Operator == ", "Testing GPRS join == ",
        "getting IP == ", "Initializing SMS\r\n"}) {
    EXPECT_NE(log.find(label), std::string::npos) << label;
  }
  EXPECT_LT(log.find("Setting operator to automatic == "), log.find("Getting IMEI== "));

  auto reports = server.datagrams();
  ASSERT_GE(reports.size(), 3u);
  bool sawFix = false;
  for (const auto& d : reports) {
    ASSERT_EQ(d.substr(0, 15), kImei);
    EXPECT_EQ(d.find_first_of("\r\n"), std::string::npos) << "no line end in a report";
    std::string sentence = d.substr(15);
    if (sentence.find(",A,") != std::string::npos) {
      sawFix = true;
      EXPECT_TRUE(isValidFixSentence(sentence)) << sentence;
    }
  }
  EXPECT_TRUE(sawFix);
  // The reply is read 20 bytes at a time.
  EXPECT_NE(log.find("UDP message Received : ACK:0123456789ABCDEF\r\n"), std::string::npos);
  EXPECT_NE(log.find("GPS Fix\r\n"), std::string::npos);
  // The flag is stored after the first run: 1, 0 and the interval 10, little-endian.
  EXPECT_EQ(e2e::readFile(appFile("config.txt")), std::string("\x01\x00\x0a\x00", 4));
}

TEST_F(Tracker, ElevenMissingSimAnswersRestartTheModule) {
  e2e::RunResult r = run("sim absent\n", "10m", 1);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(e2e::occurrences(parts[0], "SIM not found\r\n"), 11);
  EXPECT_NE(parts[0].find("reseting device\r\n"), std::string::npos);
  EXPECT_NE(trace("boots.log").find("boot 1 end reason reboot"), std::string::npos);
}

TEST_F(Tracker, NoFixForMoreThan600SecondsRestartsOnThe61stPass) {
  e2e::RunResult r = run("gnss ttff never\n", "30m", 1);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(e2e::occurrences(parts[0], "GPS Not Fix\r\n"), 61);
  EXPECT_EQ(e2e::occurrences(parts[0], "Time to reset (GPS ERROR): 10sec\r\n"), 1);
  EXPECT_EQ(e2e::occurrences(parts[0], "Time to reset (GPS ERROR): 0sec\r\n"), 1);
  size_t clean = parts[0].find("cleaning almanac\r\n");
  size_t restart = parts[0].find("Restarting Device, Reason: GPS LOCK ERROR !!!\r\n");
  ASSERT_NE(clean, std::string::npos);
  EXPECT_LT(clean, restart);
  EXPECT_NE(trace("boots.log").find("boot 1 end reason reboot"), std::string::npos);
}

TEST_F(Tracker, WithA600SecondIntervalTheSecondPassWithoutFixRestarts) {
  // A stored interval of 600 s and the first run already done.
  std::filesystem::create_directories(root() / "data/azc/mod");
  e2e::writeFile(appFile("config.txt"), std::string("\x01\x00\x58\x02", 4));
  e2e::RunResult r = run("gnss ttff never\n", "60m", 1);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_NE(parts[0].find("Configured sleep time is 600\r\n"), std::string::npos);
  EXPECT_EQ(parts[0].find("Setting operator to automatic == "), std::string::npos);
  // 600 after the first pass is not above the limit; 1200 after the second is.
  EXPECT_EQ(e2e::occurrences(parts[0], "GPS Not Fix\r\n"), 2);
  EXPECT_NE(parts[0].find("Time to reset (GPS ERROR): 600sec\r\n"), std::string::npos);
  EXPECT_NE(parts[0].find("Time to reset (GPS ERROR): 0sec\r\n"), std::string::npos);
  EXPECT_NE(parts[0].find("GPS LOCK ERROR"), std::string::npos);
}

// The longest interval is twice the watchdog's tolerance: the pass's sleep pulses the line, so
// the module is not reset in every pass, and its reports still come an interval apart.
TEST_F(Tracker, TheLongestIntervalKeepsTheWatchdogFedAndItsReportsAnIntervalApart) {
  e2e::RunResult r = run(
      defaultWatchdogTolerance() + "gnss ttff 20s\nsms 3m " + kOwner + " \"SLTM 600\"\n", "45m", 1);
  // No broker: the fourth failed keep-alive (one a pass at this interval) restarts it later.
  ASSERT_EQ(e2e::bootLogs(r.out).size(), 1u);
  EXPECT_NE(r.out.find("Sleep time received 600sec\r\n"), std::string::npos);
  std::string wd = trace("watchdog.log");
  EXPECT_EQ(wd.find("STARVED"), std::string::npos) << wd;
  std::vector<double> reports;
  for (const auto& line : e2e::lines(trace("net.log"))) {
    if (line.find("udp to") != std::string::npos && line.find(" bytes") != std::string::npos) {
      reports.push_back(e2e::traceTime(line));
    }
  }
  // From the pass that took the command on, a report every 600 s.
  size_t first = 0;
  while (first + 1 < reports.size() && reports[first + 1] - reports[first] < 300) ++first;
  ASSERT_GE(reports.size() - first, 4u) << trace("net.log");
  // A pass is the interval and the few seconds of its own work, with or without the pulses.
  for (size_t i = first + 2; i < reports.size(); ++i) {
    EXPECT_NEAR(reports[i] - reports[i - 1], 604.0, 1.0) << "report " << i;
  }
  std::vector<double> pulses;
  for (const auto& line : e2e::lines(wd)) {
    if (line.find("V24_2 1") != std::string::npos) pulses.push_back(e2e::traceTime(line));
  }
  double longest = 0;
  for (size_t i = 1; i < pulses.size(); ++i) longest = std::max(longest, pulses[i] - pulses[i - 1]);
  EXPECT_LT(longest, 70.0);
}

TEST_F(Tracker, The31stFailedReportRestartsTheModule) {
  // The report server's address is not mapped: every send fails as for an unreachable host.
  e2e::RunResult r = run("gnss ttff 20s\n", "30m", 1, false);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(e2e::occurrences(parts[0], "UDP sent failed\r\n"), 31);
  EXPECT_EQ(e2e::occurrences(parts[0], "Time to reset (Network ERROR): 300sec\r\n"), 1);
  EXPECT_EQ(e2e::occurrences(parts[0], "Time to reset (Network ERROR): 0sec\r\n"), 1);
  EXPECT_NE(parts[0].find("Restarting Device, Reason: NETWORK ERROR !!!\r\n"), std::string::npos);
  EXPECT_TRUE(server.datagrams().empty());
}

TEST_F(Tracker, RestartCommandRebootsOnceAndIsNotRunAgain) {
  e2e::RunResult r = run("gnss ttff 30s\nsms 60s +919876543210 \"RESTART\"\n", "200s", 2);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0].find("RESTART received\r\n"), std::string::npos);
  EXPECT_EQ(parts[1].find("RESTART received\r\n"), std::string::npos);
  // The second boot is not a first run.
  EXPECT_EQ(parts[1].find("Setting operator to automatic == "), std::string::npos);
  std::string b = trace("boots.log");
  EXPECT_NE(b.find("boot 1 end reason reboot"), std::string::npos);
  EXPECT_NE(b.find("boot 2 end reason poweroff"), std::string::npos);
}

TEST_F(Tracker, CommandsStoredBehindARestartRunAfterTheReboot) {
  e2e::RunResult r =
      run("gnss ttff 30s\nsms 60s +919876543210 \"RESTART\"\n"
          "sms 60s +919876543210 \"SLTM 60\"\n",
          "300s", 2);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0].find("RESTART received\r\n"), std::string::npos);
  EXPECT_EQ(parts[1].find("RESTART received\r\n"), std::string::npos);
  EXPECT_NE(parts[1].find("Sleep time received 60sec"), std::string::npos);
  EXPECT_NE(parts[1].find("waiting for 60 seconds"), std::string::npos);
  EXPECT_EQ(e2e::readFile(appFile("config.txt")), std::string("\x01\x00\x3c\x00", 4));
}

// A stored interval the interval command could not have set is read as the default.
TEST_F(Tracker, StoredIntervalOutOfRangeIsReadAsTheDefault) {
  std::filesystem::create_directories(appFile(""));
  e2e::writeFile(appFile("config.txt"), std::string("\x01\x00\xff\xff", 4));
  e2e::RunResult r = run("gnss ttff never\n", "300s", 1);
  EXPECT_NE(r.out.find("Configured sleep time 65535 out of range, using 10\r\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("waiting for 10 seconds"), std::string::npos);
  EXPECT_EQ(r.out.find("Restarting Device"), std::string::npos);
  EXPECT_GE(e2e::occurrences(trace("watchdog.log"), "V24_2 1"), 10);
}

TEST_F(Tracker, SmsArrivingDuringStartUpAreHandled) {
  e2e::RunResult r =
      run("gnss ttff 30s\nsms 10s +919876543210 \"SLTM 20\"\n"
          "sms 26s +919876543210 \"GET SLTM\"\n",
          "300s", 1);
  EXPECT_NE(r.out.find("Sleep time received 20sec"), std::string::npos);
  EXPECT_EQ(e2e::smsSent(root()), std::vector<std::string>{"to=+919876543210 text=SLTM : 20"});
}

TEST_F(Tracker, ResetDeviceErasesTheSettingsAndTheNextBootIsAFirstRun) {
  e2e::RunResult r = run(
      "gnss ttff 30s\nsms 60s +919876543210 \"SLTM 60\"\nsms 120s +919876543210 \"RESET DEVICE\"\n",
      "300s", 2);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0].find("Deleting File  : /data/azc/mod/config.txt\r\n"), std::string::npos);
  EXPECT_NE(parts[0].find("/data/azc/mod/devicestate.txt"), std::string::npos);
  EXPECT_NE(parts[1].find("Setting operator to automatic == "), std::string::npos);
  EXPECT_EQ(parts[1].find("Configured sleep time is"), std::string::npos);
  EXPECT_EQ(e2e::readFile(appFile("config.txt")), std::string("\x01\x00\x0a\x00", 4));
}

struct ResetCut {
  const char* name;
  const char* cut;  // the power cut during the reset's file deletions
  bool firstRun;    // the boot after it runs the first-run steps
  bool stopped;     // and starts with transmission stopped
};

class ResetUnderPowerCut : public Tracker, public ::testing::WithParamInterface<ResetCut> {};

// Whatever call of the reset the power goes at, the next boot is never a first run that is still
// stopped: the device state goes first.
TEST_P(ResetUnderPowerCut, NeverLeavesAFirstRunThatIsStillStopped) {
  const ResetCut& c = GetParam();
  e2e::RunResult r = run(std::string("gnss ttff 30s\n") + c.cut +
                             "\nsms 60s +919876543210 \"STOP\"\n"
                             "sms 60s +919876543210 \"SLTM 20\"\n"
                             "sms 150s +919876543210 \"RESET DEVICE\"\n",
                         "400s", 2);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0].find("RESET DEVICE request  received"), std::string::npos);
  EXPECT_NE(trace("boots.log").find("boot 1 end reason power cut"), std::string::npos);
  const std::string& next = parts[1];
  EXPECT_EQ(next.find("Setting operator to automatic == ") != std::string::npos, c.firstRun);
  EXPECT_EQ(next.find("Start value = 0") != std::string::npos, c.stopped);
  EXPECT_EQ(next.find("Configured sleep time is 20") != std::string::npos, !c.firstRun);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ResetUnderPowerCut,
    ::testing::Values(
        ResetCut{"before_the_first_delete", "power-cut before m2mb_fs_unlink nth 1", false, true},
        ResetCut{"between_the_deletes", "power-cut after m2mb_fs_unlink nth 1", false, false},
        ResetCut{"after_the_second_delete", "power-cut after m2mb_fs_unlink nth 2", true, false}),
    [](const ::testing::TestParamInfo<ResetCut>& info) { return info.param.name; });

TEST_F(Tracker, QueriesByAnySenderAreAnsweredBySms) {
  run("gnss ttff 30s\n"
      "sms 40s +919876543210 \"SW VERSION\"\n"
      "sms 40s +441234567890 \"GET SLTM, please\"\n"
      "sms 70s +919876543210 \"IMEI SW VERSION\"\n"
      "sms 70s +919876543210 \"SW BUILT\"\n"
      "sms 100s +919876543210 \"MODEL\"\n"
      "sms 100s +919876543210 \"MODULE\"\n"
      "sms 130s +919876543210 \"SERVER DETAILS\"\n"
      "sms 130s +919876543210 \"SLTM 9\"\n"
      "sms 160s +919876543210 \"SW UPDATE now\"\n"
      "sms 160s ACME \"IMEI\"\n",
      "300s", 1);
  std::vector<std::string> expected{
      "to=+919876543210 text=SW VERSION : 1.0.6",
      "to=+441234567890 text=SLTM : 10",
      "to=+919876543210 text=SW VERSION : 1.0.6",
      "to=+919876543210 text=SW BUILT : Mar 30 2023 14:52:30",
      "to=+919876543210 text=Device MODEL : NORVANE-4G PELMAR",
      "to=+919876543210 text=Device MODULE : NORVANE-4G NV40 ",
      "to=+919876543210 text=SERVER DETAILS : IP-203.0.113.10,PORT-4411",
      "to=+919876543210 text=Data interval should be in between 10sec to 10min",
  };
  EXPECT_EQ(e2e::smsSent(root()), expected);
}

TEST_F(Tracker, IntervalAndStopSurviveAReboot) {
  // The fix comes before the loop starts, so the long interval never meets the no-fix limit.
  e2e::RunResult r =
      run("gnss ttff 5s\n"
          "sms 40s +919876543210 \"SLTM 600\"\n"
          "sms 40s +919876543210 \"STOP\"\n"
          "sms 700s +919876543210 \"RESTART\"\n",
          "1500s", 2);
  auto parts = e2e::bootLogs(r.out);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(e2e::readFile(appFile("config.txt")), std::string("\x01\x00\x58\x02", 4));
  EXPECT_EQ(e2e::readFile(appFile("devicestate.txt")), kOwner);
  EXPECT_NE(parts[1].find("Configured sleep time is 600\r\n"), std::string::npos);
  EXPECT_NE(parts[1].find("Start value = 0\r\n"), std::string::npos);
  EXPECT_NE(parts[1].find("Data transmission stop due to stop command recieved\r\n"),
            std::string::npos);
}

TEST_F(Tracker, StartFromTheStoppingNumberResumesAcrossAReboot) {
  std::filesystem::create_directories(root() / "data/azc/mod");
  e2e::writeFile(appFile("config.txt"), std::string("\x01\x00\x0a\x00", 4));
  e2e::writeFile(appFile("devicestate.txt"), kOwner);
  e2e::RunResult r =
      run("gnss ttff 20s\n"
          "sms 40s +91987654321 \"START\"\n"
          "sms 70s +919876543210 \"START now\"\n"
          "sms 100s +919876543210 \"START\"\n",
          "200s", 1);
  const std::string& log = r.out;
  EXPECT_NE(log.find("Start value = 0\r\n"), std::string::npos);
  // A shorter number is not allowed to change anything and a longer text is not START; the
  // recorded number resumes.
  EXPECT_NE(log.find("START from +91987654321 refused"), std::string::npos);
  EXPECT_EQ(e2e::occurrences(log, "START received\r\n"), 1);
  EXPECT_EQ(e2e::occurrences(log, "Device resume data transmission\r\n"), 1);
  EXPECT_EQ(e2e::readFile(appFile("devicestate.txt")), std::string(13, '\xff'));
  EXPECT_FALSE(server.datagrams().empty());
}

TEST_F(Tracker, StateChangesFromUnlistedSendersAreRefused) {
  e2e::RunResult r =
      run("gnss ttff 20s\n"
          "sms 40s +919999999999 \"STOP\"\n"
          "sms 40s +919999999999 \"SLTM 60\"\n"
          "sms 70s +919999999999 \"RESTART\"\n"
          "sms 70s NULL \"RESTART\"\n",
          "200s", 1);
  const std::string& log = r.out;
  EXPECT_NE(log.find("STOP from +919999999999 refused: sender not authorized\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("SLTM from +919999999999 refused"), std::string::npos);
  EXPECT_NE(log.find("RESTART from +919999999999 refused"), std::string::npos);
  EXPECT_NE(log.find("RESTART from  refused"), std::string::npos);
  EXPECT_EQ(log.find("STOP received"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(appFile("devicestate.txt")));
  EXPECT_EQ(trace("boots.log").find("reason reboot"), std::string::npos);
  EXPECT_TRUE(e2e::smsSent(root()).empty());
}

// Device time of the trace lines of `line` ("GPIO6") that match `what` ("write 1").
std::vector<double> times(const std::string& trace, const std::string& match) {
  std::vector<double> out;
  for (const auto& line : e2e::lines(trace)) {
    if (line.find(match) != std::string::npos) out.push_back(e2e::traceTime(line));
  }
  return out;
}

TEST_F(Tracker, RegistrationWaitTakesAboutSeventySecondsOfSevenPatterns) {
  e2e::RunResult r = run("cs searching\n", "200s", 1);
  EXPECT_EQ(e2e::occurrences(r.out, "Still waiting for NW Registration\r\n"), 7);
  std::string gpio = trace("gpio.log");
  auto on = times(gpio, "GPIO6 write 1");
  auto off = times(gpio, "GPIO6 write 0");
  // After the greeting's ten: the seven 5-second patterns, 10 s and one query apart.
  std::vector<double> patterns;
  for (double t : on) {
    auto it = std::upper_bound(off.begin(), off.end(), t);
    if (it != off.end() && *it - t > 4.99 && *it - t < 5.01) patterns.push_back(t);
  }
  ASSERT_EQ(patterns.size(), 7u);
  double span = patterns.back() + 10.0 - patterns.front();
  EXPECT_NEAR(span, 70.0, 0.5);
}

TEST_F(Tracker, SentReportPatternIsOneShortPulse) {
  // Sent: one 50 ms pulse.
  run("gnss ttff 20s\n", "240s", 1);
  std::string gpio = trace("gpio.log");
  auto on = times(gpio, "GPIO6 write 1");
  auto off = times(gpio, "GPIO6 write 0");
  int pulses50 = 0;
  for (double t : on) {
    auto it = std::upper_bound(off.begin(), off.end(), t);
    if (it != off.end() && std::abs(*it - t - 0.050) < 1e-6) ++pulses50;
  }
  EXPECT_GE(pulses50, 3);
}

TEST_F(Tracker, StopPatternIsThreeHundredMillisecondSteps) {
  std::filesystem::create_directories(root() / "data/azc/mod");
  e2e::writeFile(appFile("config.txt"), std::string("\x01\x00\x0a\x00", 4));
  e2e::writeFile(appFile("devicestate.txt"), kOwner);
  run("gnss ttff 20s\n", "80s", 1);
  std::string gpio = trace("gpio.log");
  auto on = times(gpio, "GPIO6 write 1");
  auto off = times(gpio, "GPIO6 write 0");
  // on 100 ms, off 100 ms, on 100 ms
  int patterns = 0;
  for (size_t i = 0; i + 1 < on.size(); ++i) {
    auto it = std::upper_bound(off.begin(), off.end(), on[i]);
    if (it == off.end() || std::abs(*it - on[i] - 0.1) > 1e-6) continue;
    if (std::abs(on[i + 1] - on[i] - 0.2) < 1e-6) ++patterns;
  }
  EXPECT_GE(patterns, 3);
  EXPECT_TRUE(server.datagrams().empty());
}

TEST_F(Tracker, FailedReportPatternIsTwoShortPulses) {
  run("gnss ttff 20s\n", "240s", 1, false);
  std::string gpio = trace("gpio.log");
  auto on = times(gpio, "GPIO6 write 1");
  int patterns = 0;
  for (size_t i = 0; i + 1 < on.size(); ++i) {
    if (std::abs(on[i + 1] - on[i] - 0.1) < 1e-6) ++patterns;
  }
  EXPECT_GE(patterns, 3);
}

// An SMS text, the report server's reply and the version text that hold a NUL byte, an escape
// sequence and 0xFF reach the log and the traces escaped, never raw.
TEST(TrackerLog, OutsideTextIsShownEscaped) {
  e2e::UdpServer server{std::string("\x1b[2J\xff\0ACK", 9)};
  vmtest::TempDir dir;
  vmtest::TempDir www;
  std::filesystem::create_directories(www.path() / "TrackFirmware/norvane/4G/pelmar");
  e2e::writeFile(www.path() / "TrackFirmware/norvane/4G/pelmar/version.txt", "1.\x1b[7.\xff");
  e2e::HttpServer http{www.path()};
  std::filesystem::path root = dir.path() / "module";
  std::filesystem::create_directories(root / "data/azc/mod");
  e2e::writeFile(root / "data/azc/mod/config.txt", std::string("\x01\x00\x0a\x00", 4));
  e2e::writeFile(dir.path() / "test.scn",
                 "gnss ttff 30s\n"
                 "sms 40s +447700900123 \"hi \\x1b]0;owned\\x07 \\xff\\x00 there\"\n"
                 "map 203.0.113.10:4411 127.0.0.1:" +
                     std::to_string(server.port()) +
                     "\n"
                     "map server.example.net:80 127.0.0.1:" +
                     std::to_string(http.port()) + "\n");
  e2e::RunResult r = e2e::vmodule(
      {"--root", root.string(), "--scenario", (dir.path() / "test.scn").string(), "--for", "150s"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (char raw : {'\x1b', '\xff', '\0', '\x07'}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << "raw byte " << static_cast<int>(raw);
  }
  EXPECT_NE(r.out.find("hi \\x1B]0;owned\\x07 \\xFF\\x00 there"), std::string::npos);
  EXPECT_NE(r.out.find("recv data \\x1B[2J\\xFF"), std::string::npos);
  EXPECT_NE(r.out.find("Firmware Version 1.\\x1B[7.\\xFF Found"), std::string::npos);
  std::string sms = e2e::readFile(root / "trace/sms.log");
  EXPECT_NE(sms.find("text=hi \\x1B]0;owned\\x07 \\xFF\\x00 there\n"), std::string::npos) << sms;
}

// Two and a half days that boot in a coverage gap, run into three more and restart on failed
// keep-alives (no broker) about every nine minutes: every start-up, the longest ones in a gap
// included, stays within the default tolerance, so none is taken for a hang. A 240-second
// interval keeps the soak short; its passes stay within the tolerance like the default's.
TEST_F(Tracker, SoakWithCoverageGapsStarvesTheWatchdogNever) {
  std::string tolerance = defaultWatchdogTolerance();
  ASSERT_EQ(tolerance, "watchdog-tolerance 300s\n");
  std::string scenario = tolerance + "gnss ttff 35s\ncoverage-gap 0s 10m\n";
  for (int hour = 20; hour < 60; hour += 15) {
    scenario += "coverage-gap " + std::to_string(hour) + "h " + std::to_string(hour) + "h40m\n";
  }
  std::filesystem::create_directories(appFile(""));
  e2e::writeFile(appFile("config.txt"), std::string("\x01\x00\xf0\x00", 4));
  e2e::RunResult r = run(scenario, "60h");
  std::string wd = trace("watchdog.log");
  EXPECT_EQ(wd.find("STARVED"), std::string::npos) << wd.substr(wd.find("STARVED"), 200);
  // Boots in a gap happened: their start-up is the longest gap of the boot.
  int boots = e2e::occurrences(trace("boots.log"), " start image ");
  EXPECT_GE(boots, 100);
  EXPECT_EQ(e2e::occurrences(wd, " longest gap "), boots);
  // Boots in a gap wait out both registrations and the context activation.
  EXPECT_GE(e2e::occurrences(r.out, "Still waiting for getting IP address"), 7 * 4);
  double longest = 0;
  for (const std::string& line : e2e::lines(wd)) {
    auto at = line.find(" longest gap ");
    if (at != std::string::npos) longest = std::max(longest, std::stod(line.substr(at + 13)));
  }
  EXPECT_GT(longest, 240.0);
  EXPECT_LT(longest, 300.0);
}

// Twenty deletes that get no answer hold one pass for ten minutes: a hang, traced as such, and
// the boot's longest gap names when it ended. The watchdog only watches here (its reset would
// end the stall): what is traced of a silence that ends is the point.
TEST_F(Tracker, StalledAtAnswersStarveTheWatchdog) {
  std::string scenario = defaultWatchdogTolerance() + "watchdog-reset off\ngnss ttff 20s\n" +
                         "fault at \"AT+CMGD=\" nth 1 count 20 silent\n";
  for (int i = 0; i < 20; ++i) scenario += "sms 200s +447700900123 \"hello\"\n";
  run(scenario, "1500s", 1);
  std::string wd = trace("watchdog.log");
  auto starved = wd.find("STARVED ");
  ASSERT_NE(starved, std::string::npos) << wd;
  double gap = std::stod(wd.substr(starved + 8));
  EXPECT_GE(gap, 500.0);
  auto summary = wd.find("boot 1 longest gap ");
  ASSERT_NE(summary, std::string::npos) << wd;
  std::string line = wd.substr(summary, wd.find('\n', summary) - summary);
  EXPECT_EQ(std::stod(line.substr(std::strlen("boot 1 longest gap "))), gap) << line;
  // It ended at the pulse after the stall, which the STARVED line is stamped with.
  double endedAt = std::stod(line.substr(line.find(" ended at ") + 10));
  EXPECT_EQ(endedAt, e2e::traceTime(wd.substr(wd.rfind('\n', starved) + 1)));
  // The next pass deleted them.
  EXPECT_EQ(e2e::occurrences(trace("faults.log"), "AT fault on AT+CMGD="), 20);
}

// The same stall with the watchdog's reset on: the tolerance after the last pulse the watchdog
// resets the module, and the next boot follows as after a reboot and pulses again.
TEST_F(Tracker, StalledPassIsResetByTheWatchdog) {
  std::string scenario = defaultWatchdogTolerance() + "gnss ttff 20s\n" +
                         "fault at \"AT+CMGD=\" nth 1 count 20 silent\n";
  for (int i = 0; i < 20; ++i) scenario += "sms 200s +447700900123 \"hello\"\n";
  run(scenario, "1500s", 2);
  std::vector<std::string> boots = e2e::lines(trace("boots.log"));
  ASSERT_GE(boots.size(), 3u) << trace("boots.log");
  ASSERT_NE(boots[1].find("boot 1 end reason watchdog"), std::string::npos) << boots[1];
  double reset = e2e::traceTime(boots[1]);
  std::string wd = trace("watchdog.log");
  double lastPulse = 0;
  for (double t : times(wd, "V24_2 1")) {
    if (t < reset) lastPulse = t;
  }
  EXPECT_DOUBLE_EQ(reset, lastPulse + 300.0) << wd;
  auto stamp = [](double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return std::string(text);
  };
  EXPECT_NE(wd.find(stamp(reset) + " STARVED 300.000 s without a pulse (tolerance "
                                   "300.000 s): the watchdog reset the module"),
            std::string::npos)
      << wd;
  EXPECT_NE(boots[2].find(stamp(reset + 3.0) + " boot 2 start image 1.0.6"), std::string::npos)
      << boots[2];
  EXPECT_GT(times(wd, "V24_2 1").back(), reset + 3.0) << "the next boot pulses again";
}

// Against a tolerance shorter than the start-up, traced only: a reset would end the boot before
// its passes.
TEST_F(Tracker, WatchdogIsPulsedEveryPassAndStarvationIsTraced) {
  run("gnss ttff 20s\nwatchdog-tolerance 15s\nwatchdog-reset off\n", "220s", 1);
  std::string wd = trace("watchdog.log");
  auto highs = times(wd, "V24_2 1");
  ASSERT_GE(highs.size(), 5u);
  for (size_t i = 0; i + 1 < highs.size(); ++i) {
    EXPECT_LT(highs[i + 1] - highs[i], 12.0);
  }
  // The boot itself (greeting and bring-up) is longer than 15 s without a pulse.
  EXPECT_NE(wd.find("STARVED"), std::string::npos);
}

}  // namespace
