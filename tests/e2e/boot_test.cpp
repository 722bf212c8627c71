// A freshly flashed module boots through the runner: banner, LED greeting, boot records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_support.h"
#include "module_fixture.h"
#include "tls_peers.h"

namespace {

TEST(BootE2E, FreshModulePrintsTheBannerAndGreetsWithTheLeds) {
  vmtest::TempDir root;
  vmtest::TempDir www;
  e2e::HttpServer certServer(e2e::certificateTree(www.path()));
  // The embedded default's world, with only the certificate server of the first run mapped.
  e2e::writeFile(root.path() / "quiet.scn",
                 "name quiet default\nmap server.example.net:80 127.0.0.1:" +
                     std::to_string(certServer.port()) + "\n");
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

TEST(BootE2E, RunnerExplainsItsFlagsAndRefusesBadOnes) {
  e2e::RunResult help = e2e::run({VMODULE_PATH, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* flag : {"--root", "--image", "--scenario", "--clock", "--for", "--boots",
                           "--hang-after", "--exec-each-boot"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  EXPECT_EQ(e2e::run({VMODULE_PATH, "--for", "60s"}).exitCode, 2);
  EXPECT_EQ(e2e::run({VMODULE_PATH, "--root", "/tmp/x", "--for", "soon"}).exitCode, 2);
}

// An image that spins with device time standing still is ended by the runner's watchdog, whether
// it booted by exec or from the fork server's fallback for an image that does not serve.
TEST(BootE2E, RunnerEndsABootThatSpinsWhileDeviceTimeStandsStill) {
  vmtest::TempDir root;
  auto t0 = std::chrono::steady_clock::now();
  e2e::RunResult r = e2e::run(
      {VMODULE_PATH, "--image", SPINNING_IMAGE_PATH, "--root", (root.path() / "m").string(),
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

TEST(BootE2E, BadScenarioStopsTheBootWithAClearError) {
  vmtest::TempDir root;
  e2e::writeFile(root.path() / "bad.scn", "imei 356938035643809\nweather sunny\n");
  e2e::RunResult r = e2e::vmodule(
      {"--root", (root.path() / "m").string(), "--scenario", (root.path() / "bad.scn").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("scenario line 2"), std::string::npos) << r.err;
}

}  // namespace
