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

}  // namespace
