// A freshly flashed module boots through the runner: banner, LED greeting, boot records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "module_fixture.h"
#include "tls_peers.h"

namespace {

// A fresh root in the embedded default's world with only the certificate server of the first run
// mapped, in `quiet.scn` beside it.
struct QuietWorld {
  vmtest::TempDir root;
  vmtest::TempDir www;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certServer{e2e::certificateTree(www.path()), &tls};
  QuietWorld() {
    e2e::writeFile(root.path() / "quiet.scn",
                   "name quiet default\nmap server.example.net:443 127.0.0.1:" +
                       std::to_string(certServer.port()) + "\n");
  }
};

TEST(BootE2E, FreshModulePrintsTheBannerAndGreetsWithTheLeds) {
  QuietWorld world;
  vmtest::TempDir& root = world.root;
  auto t0 = std::chrono::steady_clock::now();
  e2e::RunResult r = e2e::vmodule({"--root", (root.path() / "m").string(), "--scenario",
                                   (root.path() / "quiet.scn").string(), "--for", "60s"});
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(wall, 20.0) << "60 s of device time should take seconds of wall time";

  const std::string banner =
      "================================================\r\n"
      "Orvena (Pelmar)v1.0.6 built on Mar 30 2023 14:52:30.\r\n"
      "================================================\r\n";
  EXPECT_EQ(r.out.find(banner), 0u) << r.out.substr(0, 300);

  // The greeting: GPIO7 (fix) high and GPIO6 (transmission) high take turns, one second each,
  // ten times, then both end low.
  // The greeting is everything the lines did before the first AT command, at 20 s.
  std::vector<std::string> writes;
  for (const auto& line : e2e::lines(e2e::readFile(root.path() / "m/trace/gpio.log"))) {
    if (line.find(" write ") != std::string::npos && e2e::traceTime(line) <= 20.0) {
      writes.push_back(line);
    }
  }
  ASSERT_EQ(writes.size(), 42u);
  int alternations = 0;
  double firstHigh = -1;
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    bool gpsHigh = writes[i].find("GPIO7 write 1") != std::string::npos;
    bool txHigh = writes[i].find("GPIO6 write 1") != std::string::npos;
    if (!gpsHigh && !txHigh) continue;
    double t = e2e::traceTime(writes[i]);
    if (firstHigh < 0) firstHigh = t;
    EXPECT_NEAR(t - firstHigh, alternations * 1.0, 1e-9) << writes[i];
    ++alternations;
  }
  EXPECT_EQ(alternations, 20);
  EXPECT_NE(writes[writes.size() - 2].find("GPIO7 write 0"), std::string::npos);
  EXPECT_NE(writes.back().find("GPIO6 write 0"), std::string::npos);

  std::string boots = e2e::readFile(root.path() / "m/trace/boots.log");
  EXPECT_NE(boots.find("0.000 boot 1 start image 1.0.6"), std::string::npos) << boots;
  EXPECT_NE(boots.find("boot 1 end reason poweroff"), std::string::npos) << boots;
}

// The example log line the README quotes is one a boot really prints.
TEST(BootE2E, ReadmeQuotesALogLineABootPrints) {
  std::string readme = e2e::readFile(SOURCE_DIR "/README.md");
  auto at = readme.find("`[DEBUG] ");
  ASSERT_NE(at, std::string::npos);
  std::string quoted = readme.substr(at + 1, readme.find('`', at + 1) - at - 1);
  vmtest::TempDir root;
  e2e::RunResult r = e2e::vmodule({"--root", (root.path() / "m").string(), "--for", "25s"});
  EXPECT_NE(r.out.find(quoted + "\r\n"), std::string::npos) << quoted;
}

TEST(BootE2E, RunnerExplainsItsFlagsAndRefusesBadOnes) {
  e2e::RunResult help = e2e::run({VMODULE_PATH, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* flag : {"--root", "--image", "--scenario", "--clock", "--pace", "--for",
                           "--boots", "--hang-after", "--exec-each-boot"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  EXPECT_EQ(e2e::run({VMODULE_PATH, "--for", "60s"}).exitCode, 2);
  EXPECT_EQ(e2e::run({VMODULE_PATH, "--root", "/tmp/x", "--for", "soon"}).exitCode, 2);
}

// With the real clock at a pace of 100 a minute of device time takes about a second of wall time,
// and the switch-off request still comes at its device time and ends the boot with the power-off.
// The certificate server of the first run is mapped, or the first boot would reboot without them.
TEST(BootE2E, RealClockAtAPaceRunsDeviceTimeFasterThanWallTime) {
  QuietWorld world;
  vmtest::TempDir& root = world.root;
  auto t0 = std::chrono::steady_clock::now();
  e2e::RunResult r = e2e::vmodule(
      {"--root", (root.path() / "m").string(), "--scenario", (root.path() / "quiet.scn").string(),
       "--clock", "real", "--pace", "100", "--for", "60s"},
      60);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(wall, 20.0) << "60 s of device time at a pace of 100 is 0.6 s of wall time";
  std::string boots = e2e::readFile(root.path() / "m/trace/boots.log");
  EXPECT_EQ(boots.find("boot 2"), std::string::npos) << boots;
  std::vector<std::string> lines = e2e::lines(boots);
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines.back().find("boot 1 end reason poweroff"), std::string::npos) << boots;
  // The power-off sequence runs on after the request; all of it went at the pace, no faster.
  double poweroff = e2e::traceTime(lines.back());
  EXPECT_GE(poweroff, 60.0) << boots;
  EXPECT_GE(wall, poweroff / 100 * 0.9) << boots;
}

// A pace is refused, before anything is installed, outside its range and with the virtual clock,
// which has none.
TEST(BootE2E, RunnerRefusesAPaceItCannotKeep) {
  struct Case {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{"--pace", "20"}, "--pace needs --clock real"},
      {{"--clock", "virtual", "--pace", "20"}, "--pace needs --clock real"},
      {{"--clock", "real", "--pace", "0.5"}, "--pace needs a number from 1 to 1000"},
      {{"--clock", "real", "--pace", "1001"}, "--pace needs a number from 1 to 1000"},
      {{"--clock", "real", "--pace", "fast"}, "--pace needs a number from 1 to 1000"},
      {{"--clock", "real", "--pace", "20x"}, "--pace needs a number from 1 to 1000"},
  };
  for (const Case& c : cases) {
    vmtest::TempDir root;
    std::vector<std::string> args{"--root", (root.path() / "m").string(), "--for", "60s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::RunResult r = e2e::vmodule(args, 30);
    EXPECT_EQ(r.exitCode, 2) << c.what;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "m/data/azc/mod/r2odid.bin")) << c.what;
  }
}

// An image that spins with device time standing still is ended by the runner's watchdog, whether
// it booted by exec or from the fork server's fallback for an image that does not serve. With no
// external watchdog to reset it the module stays off, and the run ends there.
TEST(BootE2E, RunnerEndsABootThatSpinsWhileDeviceTimeStandsStill) {
  vmtest::TempDir root;
  e2e::writeFile(root.path() / "unreset.scn",
                 "name unreset\nwatchdog-tolerance 300s\nwatchdog-reset off\n");
  auto t0 = std::chrono::steady_clock::now();
  e2e::RunResult r =
      e2e::run({VMODULE_PATH, "--image", SPINNING_IMAGE_PATH, "--root",
                (root.path() / "m").string(), "--scenario", (root.path() / "unreset.scn").string(),
                "--hang-after", "300ms", "--exec-each-boot", "--for", "1h"},
               60);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_LT(wall, 30.0) << "the watchdog ends the boot, not the test's limit";
  std::string boots = e2e::readFile(root.path() / "m/trace/boots.log");
  EXPECT_NE(boots.find("0.000 boot 1 end reason hung"), std::string::npos) << boots;
  EXPECT_EQ(boots.find("boot 2"), std::string::npos) << boots;
  EXPECT_NE(r.err.find("boot 1 hung"), std::string::npos) << r.err;
}

// A boot that dies, hangs or cannot start gives the external watchdog no pulse: one tolerance
// after its end the watchdog resets the module and the next boot starts, until --for has passed.
struct DeadBoot {
  const char* name;
  const char* image;  // the image to flash; null: `bytes` written as the application file
  const char* bytes;
  std::vector<std::string> flags;
  bool asked;          // the runner could start the file to ask its version: a start record
  const char* reason;  // the end record
};

void PrintTo(const DeadBoot& c, std::ostream* os) { *os << c.name; }

class DeadBootE2E : public ::testing::TestWithParam<DeadBoot> {};

TEST_P(DeadBootE2E, IsResetByTheWatchdogOneToleranceAfterItsEnd) {
  const DeadBoot& c = GetParam();
  vmtest::TempDir dir;
  std::string image = c.image != nullptr ? c.image : (dir.path() / "image").string();
  if (c.image == nullptr) e2e::writeFile(image, c.bytes);
  e2e::writeFile(dir.path() / "watched.scn", "name watched\nwatchdog-tolerance 60s\n");
  std::vector<std::string> args{VMODULE_PATH,
                                "--image",
                                image,
                                "--root",
                                (dir.path() / "m").string(),
                                "--scenario",
                                (dir.path() / "watched.scn").string(),
                                "--for",
                                "150s"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  e2e::RunResult r = e2e::run(args, 60);
  EXPECT_EQ(r.exitCode, 1) << "the run ended with the module off after a dead boot\n" << r.err;

  std::vector<std::string> boots, resets;
  for (int n = 1; n <= 3; ++n) {
    std::string at = std::to_string((n - 1) * 60) + ".000 boot " + std::to_string(n);
    if (c.asked) boots.push_back(at + " start image unknown");
    boots.push_back(at + " end reason " + c.reason);
    if (n < 3) {
      resets.push_back(std::to_string(n * 60) +
                       ".000 STARVED 60.000 s without a pulse since boot " + std::to_string(n) +
                       " ended: the watchdog reset the module");
    }
  }
  EXPECT_EQ(e2e::lines(e2e::readFile(dir.path() / "m/trace/boots.log")), boots);
  // The reset that would have come at 180 s is after the switch-off request at 150 s.
  EXPECT_EQ(e2e::lines(e2e::readFile(dir.path() / "m/trace/watchdog.log")), resets);
  EXPECT_NE(r.err.find("the switch-off request came before the watchdog's reset"),
            std::string::npos)
      << r.err;
}

const char kBrokenElf[] =
    "\x7f"
    "ELF\x02\x01\x01 not really a program";

INSTANTIATE_TEST_SUITE_P(
    Images, DeadBootE2E,
    ::testing::Values(
        DeadBoot{"spins",
                 SPINNING_IMAGE_PATH,
                 nullptr,
                 {"--hang-after", "300ms", "--exec-each-boot"},
                 true,
                 "hung"},
        DeadBoot{"aborts_forked", ABORTING_IMAGE_PATH, nullptr, {}, true, "crash (signal 6)"},
        DeadBoot{"aborts_executed",
                 ABORTING_IMAGE_PATH,
                 nullptr,
                 {"--exec-each-boot"},
                 true,
                 "crash (signal 6)"},
        DeadBoot{"is_text", nullptr, "not an image\n", {}, false, "not bootable"},
        DeadBoot{"is_an_elf_that_cannot_run", nullptr, kBrokenElf, {}, true, "not bootable"}),
    [](const ::testing::TestParamInfo<DeadBoot>& info) { return info.param.name; });

// Without --for the boot limit ends a module that the watchdog keeps resetting; the last boot
// crashed, and the status says so.
TEST(BootE2E, BootLimitEndsARunOfCrashingBootsWithStatusOne) {
  vmtest::TempDir dir;
  e2e::writeFile(dir.path() / "watched.scn", "name watched\nwatchdog-tolerance 60s\n");
  e2e::RunResult r =
      e2e::run({VMODULE_PATH, "--image", ABORTING_IMAGE_PATH, "--root", (dir.path() / "m").string(),
                "--scenario", (dir.path() / "watched.scn").string(), "--boots", "4"},
               60);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  std::string boots = e2e::readFile(dir.path() / "m/trace/boots.log");
  EXPECT_EQ(e2e::occurrences(boots, "end reason crash (signal 6)"), 4) << boots;
  EXPECT_NE(boots.find("180.000 boot 4 start"), std::string::npos) << boots;
  EXPECT_NE(r.err.find("boot limit reached"), std::string::npos) << r.err;
}

// With the real clock the module stays dark for the tolerance at the pace before the watchdog's
// reset, as it would in wall time. A boot that recorded no end ended where its device time had got
// to (the wall time it took at the pace), and the next starts one tolerance after that.
TEST(BootE2E, WithTheRealClockTheWatchdogsResetComesAfterTheToleranceAtThePace) {
  vmtest::TempDir dir;
  e2e::writeFile(dir.path() / "watched.scn", "name watched\nwatchdog-tolerance 30s\n");
  auto t0 = std::chrono::steady_clock::now();
  e2e::RunResult r =
      e2e::run({VMODULE_PATH, "--image", ABORTING_IMAGE_PATH, "--root", (dir.path() / "m").string(),
                "--scenario", (dir.path() / "watched.scn").string(), "--clock", "real", "--pace",
                "100", "--for", "80s"},
               60);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exitCode, 1) << r.err;
  std::vector<double> starts, ends;
  for (const std::string& line : e2e::lines(e2e::readFile(dir.path() / "m/trace/boots.log"))) {
    if (line.find(" start image ") != std::string::npos) starts.push_back(e2e::traceTime(line));
    if (line.find(" end reason crash") != std::string::npos) ends.push_back(e2e::traceTime(line));
  }
  ASSERT_GE(starts.size(), 2u) << r.err;
  ASSERT_EQ(ends.size(), starts.size()) << r.err;
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_GE(ends[i], starts[i]);
    if (i > 0) {
      EXPECT_NEAR(starts[i], ends[i - 1] + 30.0, 1e-6);
    }
  }
  EXPECT_GE(wall, 0.3 * static_cast<double>(starts.size() - 1))
      << "each reset waits 30 s of device time at a pace of 100";
}

// The firmware's own boot starved of pulses (a greeting longer than the tolerance) is reset by the
// watchdog from inside the boot, and the module restarts as after a reboot.
TEST(BootE2E, StarvedWatchdogResetsTheBootAndTheModuleRestarts) {
  vmtest::TempDir dir;
  e2e::writeFile(dir.path() / "short.scn", "name short tolerance\nwatchdog-tolerance 15s\n");
  e2e::RunResult r = e2e::vmodule({"--root", (dir.path() / "m").string(), "--scenario",
                                   (dir.path() / "short.scn").string(), "--for", "30s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(e2e::lines(e2e::readFile(dir.path() / "m/trace/boots.log")),
            (std::vector<std::string>{
                "0.000 boot 1 start image 1.0.6", "15.000 boot 1 end reason watchdog",
                "18.000 boot 2 start image 1.0.6", "33.000 boot 2 end reason watchdog"}));
  std::string watchdog = e2e::readFile(dir.path() / "m/trace/watchdog.log");
  EXPECT_NE(watchdog.find("15.000 STARVED 15.000 s without a pulse (tolerance 15.000 s): the "
                          "watchdog reset the module\n15.000 boot 1 longest gap 15.000 s"),
            std::string::npos)
      << watchdog;
  EXPECT_EQ(e2e::bootLogs(r.out).size(), 2u);
}

struct BadScenario {
  const char* name;
  const char* line;  // the scenario's second line
  const char* what;  // what the runner says is wrong with it
};

class BadScenarioE2E : public ::testing::TestWithParam<BadScenario> {};

// A scenario with an error is reported with its file and line before anything is installed or
// booted, and the runner exits 2 as for any bad argument.
TEST_P(BadScenarioE2E, IsRefusedBeforeAnythingIsInstalled) {
  const BadScenario& c = GetParam();
  vmtest::TempDir root;
  std::string file = (root.path() / "bad.scn").string();
  e2e::writeFile(file, std::string("imei 356938035643809\n") + c.line + "\nsim present\n");
  e2e::RunResult r = e2e::vmodule({"--root", (root.path() / "m").string(), "--scenario", file});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("vmodule: " + file + ":2: " + c.what), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(root.path() / "m")) << "nothing installed";
  EXPECT_EQ(r.out, "") << "nothing booted";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BadScenarioE2E,
    ::testing::Values(
        BadScenario{"unknown_setting", "weather sunny", "unknown or malformed setting 'weather'"},
        BadScenario{"two_words", "foo bar", "unknown or malformed setting 'foo'"},
        BadScenario{"unterminated_quote", "sms 10s +919876543210 \"STOP",
                    "unterminated quoted text"},
        BadScenario{"bad_time", "sms 5x +919876543210 \"STOP\"", "sms needs TIME SENDER"},
        BadScenario{"watchdog_reset_neither_on_nor_off", "watchdog-reset sometimes",
                    "unknown or malformed setting 'watchdog-reset'"}),
    [](const ::testing::TestParamInfo<BadScenario>& info) { return info.param.name; });

}  // namespace
