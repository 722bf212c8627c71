// The fleet runner: modules side by side, each with an IMEI of its own, every report counted.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "module_fixture.h"
#include "tls_peers.h"

namespace {

bool luhnValid(const std::string& digits) {
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

TEST(FleetE2E, ModulesReportUnderIdentitiesOfTheirOwnAndEveryReportIsCounted) {
  vmtest::TempDir dir;
  vmtest::TempDir www;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certServer(e2e::certificateTree(www.path()), &tls);
  e2e::writeFile(dir.path() / "fleet.scn",
                 "name fleet\nimei 356938035643809\nmap server.example.net:443 127.0.0.1:" +
                     std::to_string(certServer.port()) + "\n");
  e2e::RunResult r = e2e::run({FLEET_PATH, "--modules", "3", "--root", (dir.path() / "f").string(),
                               "--scenario", (dir.path() / "fleet.scn").string(), "--for", "10m",
                               "--ramp", "0s", "--clock", "virtual"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3 modules"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(0 lost)"), std::string::npos) << r.out;

  auto rows = e2e::lines(e2e::readFile(dir.path() / "f/fleet-summary.txt"));
  ASSERT_EQ(rows.size(), 4u);
  std::set<std::string> imeis;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::istringstream row(rows[i]);
    int index = 0, sent = 0, received = 0;
    std::string imei;
    row >> index >> imei >> sent >> received;
    EXPECT_EQ(index, static_cast<int>(i - 1));
    EXPECT_EQ(imei.size(), 15u);
    EXPECT_TRUE(luhnValid(imei)) << imei;
    imeis.insert(imei);
    EXPECT_GT(sent, 10) << rows[i];
    EXPECT_EQ(received, sent) << rows[i];
    // The module's reports carry its own IMEI.
    std::string usb0 =
        e2e::readFile(dir.path() / "f" / ("module-" + std::to_string(index)) / "usb0.log");
    EXPECT_NE(usb0.find(imei), std::string::npos) << imei;
  }
  EXPECT_EQ(imeis.size(), 3u);
  EXPECT_TRUE(imeis.count("356938035643809")) << "module 0 keeps the scenario's IMEI";
}

}  // namespace
