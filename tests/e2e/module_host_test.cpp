// Modules hosted by one process: runner threads that share the loaded image of their file.
#include "module_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "module_fixture.h"

namespace fs = std::filesystem;

namespace {

// A world without the certificate server: every boot fails its download and reboots, in virtual
// time, the same way every run.
struct RebootingWorld {
  vmtest::TempDir dir;
  fs::path scenario = dir.path() / "reboots.scn";
  // Members initialise in declaration order, so the directory and the path exist before this body
  // writes the file.
  RebootingWorld() { e2e::writeFile(scenario, "name reboots\n"); }

  // Roots differ by name while image, cache and scenario are common to all modules of one world,
  // which is what lets them share a server.
  runner::RunOptions module(const std::string& name, const std::string& forText) const {
    runner::RunOptions o;
    o.root = dir.path() / name;
    o.image = TRACKER_IMAGE_PATH;
    o.imageCache = dir.path() / "cache";
    o.scenario = scenario;
    vm::DeviceTime d = 0;
    vm::parseDuration(forText, d);
    o.forUs = d;
    o.usb0Mode = "file";
    return o;
  }
  // The same module run alone by vmodule.
  e2e::RunResult alone(const std::string& name, const std::string& forText) const {
    // Duration, scenario and USB0 mode must match those set in module(), or expectSameRun would
    // compare unlike runs.
    return e2e::vmodule({"--root", (dir.path() / name).string(), "--scenario", scenario.string(),
                         "--for", forText, "--usb0", "file"});
  }
  void expectSameRun(const std::string& name, const std::string& alone) const {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole logs.
    EXPECT_TRUE(e2e::readFile(dir.path() / name / "usb0.log") ==
                e2e::readFile(dir.path() / alone / "usb0.log"))
        << name << ": the USB0 logs differ";
    auto hosted = e2e::filesUnder(dir.path() / name / "trace");
    auto single = e2e::filesUnder(dir.path() / alone / "trace");
    // Equal counts come first because the lookup below yields empty text for a name the single run
    // lacks, and looks at hosted names only.
    ASSERT_EQ(hosted.size(), single.size()) << name;
    for (const auto& [file, text] : hosted)
      EXPECT_TRUE(text == single[file]) << name << ": " << file;
  }
};

// Waits (a minute at most) until `ready` holds.
bool within(const std::function<bool()>& ready) {
  // The limit is real time, on a clock that does not jump, while the modules run in virtual time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ModuleHostE2E, TwoHostedModulesBootFromOneServerAndRunAsAlone) {
  RebootingWorld world;
  ASSERT_EQ(world.alone("alone", "20m").exitCode, 0);
  runner::ModuleHost host([](std::size_t, const std::string&) {});
  host.start(world.module("a", "20m"));
  host.start(world.module("b", "20m"));
  std::vector<pid_t> servers;
  // The server list is copied on each poll while modules run, since the host's own list is empty
  // once they finish.
  ASSERT_TRUE(within([&] {
    servers = host.servers();
    return host.stats(0).boot > 0 && host.stats(1).boot > 0;
  }));
  EXPECT_EQ(servers.size(), 1u);
  host.wait();
  for (std::size_t i : {0u, 1u}) {
    runner::ModuleStats s = host.stats(i);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.exitStatus, 0) << i;
    // Several boots are required so that the comparison with the single run also covers reboots.
    EXPECT_GE(s.boots, 3) << i;
    EXPECT_GT(s.cpuUs, 0u) << i;
    EXPECT_EQ(s.server, servers.front()) << i;
  }
  EXPECT_TRUE(host.servers().empty()) << "the server goes with its last module";
  world.expectSameRun("a", "alone");
  world.expectSameRun("b", "alone");
}

TEST(ModuleHostE2E, AModuleWhoseImageIsSwappedGetsAServerOfItsOwn) {
  RebootingWorld world;
  runner::ModuleHost host([](std::size_t, const std::string&) {});
  host.start(world.module("a", "60m"));
  host.start(world.module("b", "60m"));
  // Two boots each show that both modules have already rebooted on the shared server before the
  // swap.
  ASSERT_TRUE(within([&] { return host.stats(0).boots >= 2 && host.stats(1).boots >= 2; }));
  pid_t shared = host.stats(0).server;
  ASSERT_GT(shared, 0);
  ASSERT_EQ(host.stats(1).server, shared);
  // As an update swaps it: another file renamed over b's flash.
  fs::path flash = world.dir.path() / "b/data/azc/mod/r2odid.bin";
  // The new file has the same content, so only its identity changes. Writing into the existing
  // flash file instead would alter the one that a shares; the rename replaces just b's name.
  fs::copy_file(TRACKER_IMAGE_PATH, flash.string() + ".new");
  fs::rename(flash.string() + ".new", flash);
  // A value of 0 or below does not count as a new server. Stopping when b is done lets the checks
  // below fail at once instead of after a minute.
  ASSERT_TRUE(within([&] {
    pid_t own = host.stats(1).server;
    return (own != shared && own > 0) || host.stats(1).done;
  }));
  EXPECT_NE(host.stats(1).server, shared);
  EXPECT_EQ(host.stats(0).server, shared);
  // Counted before wait(), while both modules should still hold their servers.
  EXPECT_EQ(host.servers().size(), 2u);
  host.wait();
  EXPECT_EQ(host.stats(0).exitStatus, 0);
  EXPECT_EQ(host.stats(1).exitStatus, 0);
  EXPECT_EQ(host.stats(0).server, shared);
}

TEST(ModuleHostE2E, ABootCrashInOneModuleLeavesTheOtherRunning) {
  RebootingWorld world;
  ASSERT_EQ(world.alone("alone", "20m").exitCode, 0);
  runner::ModuleHost host([](std::size_t, const std::string&) {});
  host.start(world.module("a", "20m"));
  host.start(world.module("b", "20m"));
  ASSERT_TRUE(within([&] { return host.stats(0).boot > 0 && host.stats(1).boot > 0; }));
  pid_t shared = host.stats(1).server;
  // The boot seen may end by itself before the signal comes: killed until one has crashed.
  fs::path bootsLog = world.dir.path() / "a/trace/boots.log";
  ASSERT_TRUE(within([&] {
    // The check for a positive pid matters: kill with 0 would signal the test's own process group.
    if (pid_t boot = host.stats(0).boot; boot > 0) ::kill(boot, SIGKILL);
    return e2e::readFile(bootsLog).find("end reason crash (signal 9)") != std::string::npos ||
           host.stats(0).done;
  }));
  host.wait();
  // Read again after the run, because the wait above also ends when a finishes without a crash.
  std::string crashed = e2e::readFile(world.dir.path() / "a/trace/boots.log");
  EXPECT_NE(crashed.find("end reason crash (signal 9)"), std::string::npos) << crashed;
  EXPECT_EQ(host.stats(1).exitStatus, 0);
  EXPECT_EQ(host.stats(1).server, shared);
  // Only b is compared with the single run, as the kill changes a's trace.
  world.expectSameRun("b", "alone");
}

}  // namespace
