// The fleet runner: modules side by side, each with an IMEI of its own, every report counted.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "module_fixture.h"
#include "tls_peers.h"

namespace {

// Walks the digits from the right, doubles every second one and takes 9 off a result above 9; the
// total must be a multiple of 10. For 356938035643809 the undoubled digits add up to 38 and the
// doubled ones to 32, so 70 passes. Expects digits only, and an empty string passes, which is why
// the caller checks the length as well.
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
    // The module's reports carry its own IMEI (its USB0 log is in its module root).
    std::string usb0 =
        e2e::readFile(dir.path() / "f" / ("module-" + std::to_string(index)) / "m/usb0.log");
    EXPECT_NE(usb0.find(imei), std::string::npos) << imei;
  }
  EXPECT_EQ(imeis.size(), 3u);
  EXPECT_TRUE(imeis.count("356938035643809")) << "module 0 keeps the scenario's IMEI";
}

// The broker as a deployment sets it up knows each client by its certificate's common name and
// lets a device publish on its own topic only. A fleet that shares one device certificate has
// sessions, but the broker drops what every module but the certificate's own publishes; with
// identities of their own (--pki) every module's messages go through.
struct IdentityCase {
  const char* name;
  // True adds --pki to the fleet's arguments; it also decides which user name and which publish
  // outcome the test expects for each module.
  bool ownIdentities;
};

class FleetBrokerE2E : public ::testing::TestWithParam<IdentityCase> {};

// Runs the same three-module fleet for both cases. The summary file supplies the IMEIs, and the
// broker's log is then searched for each one's connection, user name and publishes.
TEST_P(FleetBrokerE2E, EverySessionComesUpAndOnlyOwnIdentitiesPublish) {
  const IdentityCase& c = GetParam();
  const vmtest::Pki& pki = vmtest::Pki::shared();
  vmtest::TempDir dir;
  vmtest::TempDir www;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certServer(e2e::certificateTree(www.path()), &tls);
  // With anonymous clients refused and the certificate's identity used as user name, the ACL file
  // is applied to the name in the certificate, not to the client id the module gives.
  e2e::Mosquitto broker(
      pki, "server.example.net",
      "allow_anonymous false\nacl_file " + std::string(SOURCE_DIR) + "/scripts/broker.acl\n",
      "use_identity_as_username true\n");
  e2e::writeFile(dir.path() / "fleet.scn",
                 "name fleet\nimei 356938035643809\nmap server.example.net:443 127.0.0.1:" +
                     std::to_string(certServer.port()) +
                     "\nmap server.example.net:8883 127.0.0.1:" + std::to_string(broker.port()) +
                     "\n");
  std::vector<std::string> argv{FLEET_PATH,
                                "--modules",
                                "3",
                                "--root",
                                (dir.path() / "f").string(),
                                "--scenario",
                                (dir.path() / "fleet.scn").string(),
                                "--for",
                                "10m",
                                "--ramp",
                                "0s",
                                "--clock",
                                "virtual"};
  if (c.ownIdentities) {
    argv.push_back("--pki");
    argv.push_back(pki.dir().string());
  }
  e2e::RunResult r = e2e::run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(0 lost)"), std::string::npos) << r.out;
  // Holds in both cases: sharing a certificate costs a module its publishes, not its session.
  EXPECT_NE(r.out.find("MQTT sessions: 3 (0 modules without one)"), std::string::npos) << r.out;

  auto rows = e2e::lines(e2e::readFile(dir.path() / "f/fleet-summary.txt"));
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> imeis;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::istringstream row(rows[i]);
    int index = 0, expected = 0, received = 0, unsent = 0, boots = 0, sessions = 0;
    std::string imei;
    // The fields are read by position, so expected, received and unsent have to be read to reach
    // boots and sessions, although only the last two are checked here.
    row >> index >> imei >> expected >> received >> unsent >> boots >> sessions;
    EXPECT_EQ(boots, 1) << rows[i];
    EXPECT_EQ(sessions, 1) << rows[i];
    // Kept in row order, so that index 0 is module 0 in the checks on the log below.
    imeis.push_back(imei);
  }
  // Each module closes its session when it is switched off; what it sent is handled by then.
  ASSERT_TRUE(e2e::waitFor([&] {
    // Fetched anew on each poll, since the broker writes its log on its own clock and may still be
    // behind when the fleet runner has exited.
    std::string log = broker.log();
    for (const std::string& imei : imeis) {
      if (log.find("Client " + imei + " closed its connection") == std::string::npos) return false;
    }
    return true;
  })) << broker.log();
  // Taken after the wait, so the checks that expect a line to be absent look at a log that already
  // holds the end of every session.
  std::string log = broker.log();
  for (size_t i = 0; i < imeis.size(); ++i) {
    const std::string& imei = imeis[i];
    // The client id is the module's own IMEI in both cases; only the user name follows the
    // certificate. With the shared one, all three modules appear under 356938035643809.
    std::string user = c.ownIdentities ? imei : "356938035643809";
    EXPECT_NE(log.find(" as " + imei + " (p2, c1, k600, u'" + user + "')"), std::string::npos)
        << imei << "\n"
        << log;
    // The broker takes a module's keep-alives or drops them, never both.
    bool denied = !c.ownIdentities && i > 0;
    // With the shared certificate, module 0 has the IMEI the certificate names and must show
    // "Received", while modules 1 and 2 must show only "Denied". With their own identities, denied
    // is false for all three.
    EXPECT_EQ(log.find("Received PUBLISH from " + imei + " ") != std::string::npos, !denied)
        << imei << "\n"
        << log;
    EXPECT_EQ(log.find("Denied PUBLISH from " + imei + " ") != std::string::npos, denied)
        << imei << "\n"
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Identities, FleetBrokerE2E,
                         ::testing::Values(IdentityCase{"SharedCertificate", false},
                                           IdentityCase{"OwnIdentities", true}),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores, and it must be unique within
                           // the suite.
                           return std::string(info.param.name);
                         });

}  // namespace
