// Boots forked from the loaded image run exactly as boots that execute the image file anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "tls_peers.h"

namespace fs = std::filesystem;

namespace {

// Every file under `dir`, relative name to content.
std::map<std::string, std::string> filesUnder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = e2e::readFile(e.path());
  }
  return files;
}

TEST(ForkServerE2E, ForkedBootsLeaveTheSameTracesAsExecutedOnes) {
  e2e::UdpServer reports("ACK:356938035643809");
  vmtest::TempDir www;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certServer(e2e::certificateTree(www.path()), &tls);
  vmtest::TempDir dir;
  // A first run that downloads its certificates and reports, restarts on the keep-alives the
  // missing broker never takes, and loses its power once while it reads its files.
  e2e::writeFile(dir.path() / "fixed.scn",
                 "name fixed\n"
                 "map 203.0.113.10:4411 127.0.0.1:" +
                     std::to_string(reports.port()) + "\n" +
                     "map server.example.net:443 127.0.0.1:" + std::to_string(certServer.port()) +
                     "\n" + "power-cut after m2mb_fs_open nth 2\n" +
                     "sms 20m +919876543210 \"GET SLTM\"\n");
  auto runWith = [&](const std::string& name, bool execEachBoot) {
    std::vector<std::string> args{"--root",     (dir.path() / name).string(),
                                  "--scenario", (dir.path() / "fixed.scn").string(),
                                  "--for",      "45m"};
    if (execEachBoot) args.push_back("--exec-each-boot");
    return e2e::vmodule(args);
  };
  e2e::RunResult forked = runWith("forked", false);
  e2e::RunResult executed = runWith("executed", true);
  ASSERT_EQ(forked.exitCode, 0) << forked.err;
  ASSERT_EQ(executed.exitCode, 0) << executed.err;

  // The run is worth comparing: several boots, the cut among them, certificates and reports.
  std::string boots = e2e::readFile(dir.path() / "forked/trace/boots.log");
  EXPECT_GE(e2e::occurrences(boots, "start image 1.0.6"), 3) << boots;
  EXPECT_EQ(e2e::occurrences(boots, "end reason power cut"), 1) << boots;
  EXPECT_EQ(e2e::occurrences(boots, "end reason reboot"), e2e::occurrences(boots, "start") - 2)
      << boots;
  EXPECT_GT(reports.datagrams().size(), 100u);

  EXPECT_TRUE(forked.out == executed.out) << "the USB0 logs differ";
  auto forkedTraces = filesUnder(dir.path() / "forked/trace");
  auto executedTraces = filesUnder(dir.path() / "executed/trace");
  ASSERT_EQ(forkedTraces.size(), executedTraces.size());
  for (const auto& [name, text] : forkedTraces) {
    EXPECT_TRUE(text == executedTraces[name]) << name << " differs";
  }
  EXPECT_TRUE(filesUnder(dir.path() / "forked/data") == filesUnder(dir.path() / "executed/data"));
}

// The processes whose program file lies under `dir`.
std::vector<int> processesRunningFrom(const fs::path& dir) {
  std::vector<int> pids;
  std::string prefix = fs::canonical(dir).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.string().rfind(prefix, 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Boots in virtual time start from a child forked ahead of each; the one left over when the run
// ends goes with the server, so that nothing of the image runs on after the runner (it would also
// hold the run's output open: the run would not end within its limit).
TEST(ForkServerE2E, NoImageProcessOutlivesTheRun) {
  e2e::UdpServer reports("ACK:356938035643809");
  vmtest::TempDir dir;
  // The certificate server is missing: every boot fails its download and reboots.
  e2e::writeFile(dir.path() / "reboots.scn", "name reboots\nmap 203.0.113.10:4411 127.0.0.1:" +
                                                 std::to_string(reports.port()) + "\n");
  e2e::RunResult run = e2e::vmodule({"--root", (dir.path() / "m").string(), "--scenario",
                                     (dir.path() / "reboots.scn").string(), "--for", "20m"},
                                    60);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string boots = e2e::readFile(dir.path() / "m/trace/boots.log");
  EXPECT_GE(e2e::occurrences(boots, " start image "), 3) << boots;
  EXPECT_EQ(processesRunningFrom(dir.path() / "m"), std::vector<int>{});
}

}  // namespace
