// Power cuts that a scenario asks for, and what the runner boots (or refuses to boot) after them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot_protocol.h"
#include "e2e_support.h"
#include "faults.h"
#include "m2mb_fs_posix.h"
#include "module.h"
#include "module_fixture.h"

namespace {

namespace fs = std::filesystem;

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// ---- the cut itself, on the platform's file calls ----

struct CutCase {
  const char* name;
  // One scenario line without its newline; the test adds that, and expects the same words in
  // powercut.log.
  const char* setting;
  const char* files;  // what the application folder holds after the cut
};

// Each case boots inside a child process that the cut ends, while the parent inspects what is left
// on disk.
class PlatformPowerCut : public ::testing::TestWithParam<CutCase> {
 protected:
  // One boot of the platform on `root` with the case's scenario, as the image starts it.
  static void boot(const fs::path& root, const std::string& scenario) {
    vm::ModuleConfig config;
    config.root = root;
    config.captureUsb0 = true;
    config.scenarioText = scenario;
    std::string error;
    // Leaves the child at once with a code other than the 0 that the second boot must return, so a
    // failed start cannot pass for a completed one.
    if (!vm::module().start(config, error)) std::_Exit(99);
    // Armed only after start(), which loads the scenario that the cuts are read from.
    vm::module().powerCuts().armFromScenario(vm::module().scenario().powerCuts,
                                             vm::module().traceDir());
  }
  // What a download and swap do to the files: write a new image, then rename it into place.
  static void writeAndSwap() {
    // Open, write, close and rename are each called once here, so "nth 1" in a case points at
    // exactly one step.
    INT32 fd = m2mb_fs_open("/data/azc/mod/new.bin", M2MB_O_WRONLY | M2MB_O_CREAT, 0644);
    m2mb_fs_write(fd, "image", 5);
    m2mb_fs_close(fd);
    m2mb_fs_rename("/data/azc/mod/new.bin", "/data/azc/mod/r2odid.bin");
  }
  // Lists only files that exist, as name=content; so "new.bin=;" is a file created but still
  // empty, and an empty result means neither file is there.
  static std::string files(const fs::path& root) {
    std::string out;
    for (const char* name : {"new.bin", "r2odid.bin"}) {
      fs::path p = root / "data/azc/mod" / name;
      if (fs::exists(p)) out += std::string(name) + "=" + e2e::readFile(p) + ";";
    }
    return out;
  }
};

TEST_P(PlatformPowerCut, ProcessEndsBeforeOrAfterTheCallAndOnlyOnce) {
  const CutCase& c = GetParam();
  // The fast style forks without running the test binary again, so the child works in the very
  // folder that the parent checks afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  vmtest::TempDir dir;
  std::string scenario = std::string(c.setting) + "\n";
  // Exit code 0 is reached only if the cut did not happen. The module is started in the child
  // alone, which leaves the parent's copy unstarted for the second boot below.
  EXPECT_EXIT(
      {
        boot(dir.path(), scenario);
        writeAndSwap();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(vm::kExitPowerCut), "");
  EXPECT_EQ(files(dir.path()), c.files);
  std::string boots = e2e::readFile(dir.path() / "trace/boots.log");
  EXPECT_NE(boots.find("boot 1 end reason power cut"), std::string::npos) << boots;
  EXPECT_EQ(e2e::readFile(dir.path() / "trace/powercut.log"),
            "0.000 " + std::string(c.setting) + "\n");

  // The next boot of the same root goes past the call: the cut was taken.
  fs::remove(dir.path() / "data/azc/mod/new.bin");
  fs::remove(dir.path() / "data/azc/mod/r2odid.bin");
  // Only the application files were removed; the trace folder with powercut.log stays, and the
  // same scenario is given again. This time the whole sequence must run to its end.
  EXPECT_EXIT(
      {
        boot(dir.path(), scenario);
        writeAndSwap();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(files(dir.path()), "r2odid.bin=image;");
}

// Neighbouring cases meet at the same state: after the open and before the write, new.bin exists
// but is empty. AfterWrite expects the bytes to be there without a close.
INSTANTIATE_TEST_SUITE_P(
    Calls, PlatformPowerCut,
    ::testing::Values(
        CutCase{"BeforeOpen", "power-cut before m2mb_fs_open nth 1", ""},
        CutCase{"AfterOpen", "power-cut after m2mb_fs_open nth 1", "new.bin=;"},
        CutCase{"BeforeWrite", "power-cut before m2mb_fs_write nth 1", "new.bin=;"},
        CutCase{"AfterWrite", "power-cut after m2mb_fs_write nth 1", "new.bin=image;"},
        CutCase{"AfterClose", "power-cut after m2mb_fs_close nth 1", "new.bin=image;"},
        CutCase{"BeforeRename", "power-cut before m2mb_fs_rename nth 1", "new.bin=image;"},
        CutCase{"AfterRename", "power-cut after m2mb_fs_rename nth 1", "r2odid.bin=image;"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(PlatformPowerCutScenario, RefusesMalformedSettings) {
  // In turn: no count, a word other than before or after, a count of 0 where counting starts at 1,
  // and a name that is not a file call.
  for (const char* bad : {"power-cut after m2mb_fs_write", "power-cut during m2mb_fs_write nth 1",
                          "power-cut after m2mb_fs_write nth 0", "power-cut after reboot nth 1"}) {
    SCOPED_TRACE(bad);
    vm::Scenario s;
    std::string error;
    EXPECT_FALSE(vm::parseScenario(bad, s, error));
    EXPECT_NE(error.find("power-cut"), std::string::npos) << error;
  }
  vm::Scenario s;
  std::string error;
  ASSERT_TRUE(vm::parseScenario("power-cut after m2mb_fs_rename nth 2\n", s, error)) << error;
  ASSERT_EQ(s.powerCuts.size(), 1u);
  EXPECT_TRUE(s.powerCuts[0].after);
  EXPECT_EQ(s.powerCuts[0].call, "m2mb_fs_rename");
  EXPECT_EQ(s.powerCuts[0].nth, 2);
}

// ---- through the runner ----

class PlatformRunnerE2E : public ::testing::Test {
 protected:
  // Holds the scenario file and the module's root "m" side by side, so a file can appear next to
  // the root without being part of it.
  vmtest::TempDir dir;
  fs::path root() const { return dir.path() / "m"; }
  fs::path image() const { return root() / "data/azc/mod/r2odid.bin"; }
  std::string boots() const { return e2e::readFile(root() / "trace/boots.log"); }

  // Every call within a test uses the same root, so boot numbers and logs carry on from one run to
  // the next.
  e2e::RunResult run(const std::string& scenario, int bootLimit) {
    e2e::writeFile(dir.path() / "test.scn", "name power cuts\n" + scenario);
    return e2e::vmodule({"--root", root().string(), "--scenario",
                         (dir.path() / "test.scn").string(), "--for", "10m", "--boots",
                         std::to_string(bootLimit)});
  }
};

TEST_F(PlatformRunnerE2E, CutBootIsFollowedByANormalBoot) {
  // The cut comes right after the firmware opened its configuration file at start-up.
  e2e::RunResult r = run("power-cut after m2mb_fs_open nth 1\n", 2);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("boot 1 ended at 0.000 s: power cut"), std::string::npos) << r.err;
  std::vector<std::string> lines = e2e::lines(boots());
  ASSERT_GE(lines.size(), 3u) << boots();
  EXPECT_EQ(lines[0], "0.000 boot 1 start image 1.0.6");
  EXPECT_EQ(lines[1], "0.000 boot 1 end reason power cut");
  // The boot log's clock carries on across the cut: boot 2 starts at 3.000, not at zero.
  EXPECT_EQ(lines[2], "3.000 boot 2 start image 1.0.6");
  EXPECT_EQ(count(boots(), "power cut"), 1) << boots();
  EXPECT_EQ(e2e::readFile(root() / "trace/powercut.log"),
            "0.000 power-cut after m2mb_fs_open nth 1\n");

  // Boot 1 stopped right after the open; boot 2 read both files and went on.
  const std::string banner = "================================================\r\nOrvena";
  // Searching from offset 1 skips the banner that boot 1 prints at the very start of the output,
  // so the hit is boot 2's and splits the output between the boots.
  size_t second = r.out.find(banner, 1);
  ASSERT_NE(second, std::string::npos) << r.out.substr(0, 500);
  std::string first = r.out.substr(0, second);
  EXPECT_NE(first.find("Opening /data/azc/mod/config.txt in read only mode"), std::string::npos);
  EXPECT_EQ(first.find("devicestate.txt"), std::string::npos) << first;
  EXPECT_NE(r.out.find("devicestate.txt", second), std::string::npos);

  // A later run of the same root does not cut again.
  e2e::RunResult again = run("power-cut after m2mb_fs_open nth 1\n", 1);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // Still one in the whole log, which now covers both runs; the new boot is number 3.
  EXPECT_EQ(count(boots(), "power cut"), 1) << boots();
  EXPECT_NE(boots().find("boot 3 start image 1.0.6"), std::string::npos) << boots();
}

TEST_F(PlatformRunnerE2E, BootsTheApplicationFileWhateverItsModeBits) {
  // The first run puts the application file in place, which the chmod below needs.
  ASSERT_EQ(run("", 1).exitCode, 0);
  ASSERT_EQ(::chmod(image().c_str(), 0), 0);
  e2e::RunResult r = run("", 1);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(boots().find("boot 2 start image 1.0.6"), std::string::npos) << boots();
}

struct ImageCase {
  const char* name;
  // Passed on together with size, so the content does not depend on a terminating zero.
  const char* bytes;  // null: a folder where the file should be
  size_t size;
  // The reason expected in boots.log; said is the text expected on stderr.
  const char* record;
  const char* said;
};

// The base is already a gtest fixture, so only the parameter interface is added.
class PlatformRunnerImage : public PlatformRunnerE2E,
                            public ::testing::WithParamInterface<ImageCase> {};

TEST_P(PlatformRunnerImage, UnbootableApplicationFileEndsTheRunClearly) {
  const ImageCase& c = GetParam();
  fs::create_directories(image().parent_path());
  if (c.bytes == nullptr) {
    fs::create_directories(image());
  } else {
    // Made executable as well, so that a refusal comes from the content and not from the mode
    // bits.
    e2e::writeFile(image(), std::string(c.bytes, c.size));
    ::chmod(image().c_str(), 0755);
  }
  // Three boots are allowed, so stopping after the first is the runner's decision and not the
  // limit's.
  e2e::RunResult r = run("", 3);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(boots().find(std::string("boot 1 end reason ") + c.record), std::string::npos)
      << boots();
  EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  EXPECT_EQ(count(boots(), "boot 2"), 0) << "the run ends at the first boot that cannot start";
  EXPECT_FALSE(fs::exists(dir.path() / "ran")) << "nothing of the file was run";
}

// Would leave a mark if it were run: from m/data/azc/mod, four levels up is the test's folder,
// where the test looks for "ran".
const char kScript[] = "#!/bin/sh\ntouch \"$(dirname \"$0\")/../../../../ran\"\n";
// The literal is split after \x7f because the E that follows is a hex digit and would be read as
// part of the escape.
const char kBrokenElf[] =
    "\x7f"
    "ELF\x02\x01\x01 not really a program";

// sizeof counts the terminating zero of the arrays, hence the minus one.
INSTANTIATE_TEST_SUITE_P(
    Files, PlatformRunnerImage,
    ::testing::Values(ImageCase{"Folder", nullptr, 0, "no image", "no application image"},
                      ImageCase{"Empty", "", 0, "not bootable", "is not a bootable image"},
                      ImageCase{"Script", kScript, sizeof kScript - 1, "not bootable",
                                "is not a bootable image"},
                      ImageCase{"BrokenElf", kBrokenElf, sizeof kBrokenElf - 1, "not bootable",
                                "is not a bootable image"}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

}  // namespace
