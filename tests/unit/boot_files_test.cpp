// The runner's boot log: the end of a boot found from the end of a long log, the last record of a
// boot counting, and its lines appended whole.
#include "boot_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "module_fixture.h"

namespace fs = std::filesystem;

namespace {

// Truncates an existing file and reports no failure; the folder has to exist already, because
// ofstream does not create one.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `count` boots of an earlier run, two lines each: about 70 bytes a boot.
std::string earlierBoots(int count) {
  // Boot n starts at n*100 s and ends 50 s later, so 300 boots end at 30050 s and the records the
  // cases add for boot 301 come later in time as well as in the file.
  std::string log;
  for (int n = 1; n <= count; ++n) {
    log += std::to_string(n * 100) + ".000 boot " + std::to_string(n) + " start image 1.0.6\n";
    log += std::to_string(n * 100 + 50) + ".000 boot " + std::to_string(n) + " end reason reboot\n";
  }
  return log;
}

// `at` is in microseconds while the log has seconds: 30112.345 reads as 30112345000. `reason` is
// the rest of the line, spaces included. Both are ignored when `found` is false.
struct EndCase {
  const char* what;
  std::string log;
  int boot;
  bool found;
  unsigned long long at;
  std::string reason;
};

TEST(BootFiles, ReadsTheLastEndRecordOfABootWhereverItIs) {
  const std::string many = earlierBoots(300);  // about 20 KiB: far more than the tail read first
  // In the case with the record early in the log, substr(140) drops the 66-byte pairs of boots 1
  // and 2 and 8 bytes of boot 3. Uncut, the generated "150.000 boot 1 end reason reboot" would
  // follow the 7.250 record and count instead of it. The boot 12 case checks that the number is
  // matched whole, not by its first digit.
  const EndCase cases[] = {
      {"the last line",
       many + "30100.000 boot 301 start image 1.0.6\n30112.345 boot 301 end "
              "reason power cut\n",
       301, true, 30112345000ull, "power cut"},
      {"the last line without its newline", many + "30112.345 boot 301 end reason crash", 301, true,
       30112345000ull, "crash"},
      {"lines after it", many + "30112.345 boot 301 end reason reboot\n30113.000 other\n", 301,
       true, 30112345000ull, "reboot"},
      {"two records: the later counts",
       "1.000 boot 1 end reason reboot\n2.500 boot 1 end reason switch-off\n", 1, true, 2500000ull,
       "switch-off"},
      {"only early in a long log", "7.250 boot 1 end reason hung\n" + many.substr(140), 1, true,
       7250000ull, "hung"},
      {"a long log without it", many, 301, false, 0, ""},
      {"another boot's only", "5.000 boot 12 end reason reboot\n", 1, false, 0, ""},
      {"an empty log", "", 1, false, 0, ""},
  };
  for (const EndCase& c : cases) {
    vmtest::TempDir dir;
    // Without the folder writeFile would silently write nothing, and the cases that expect no
    // record would pass without a log to search.
    fs::create_directories(dir.path() / "trace");
    writeFile(dir.path() / "trace/boots.log", c.log);
    unsigned long long at = 0;
    std::string reason;
    EXPECT_EQ(runner::readBootEnd(dir.path(), c.boot, at, reason), c.found) << c.what;
    if (!c.found) continue;
    EXPECT_EQ(at, c.at) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  // A root with no trace folder at all gives false, as a log without the record does.
  vmtest::TempDir none;
  unsigned long long at = 0;
  std::string reason;
  EXPECT_FALSE(runner::readBootEnd(none.path(), 1, at, reason));
}

TEST(BootFiles, AppendsWholeLinesAndMakesTheTraceFolder) {
  vmtest::TempDir dir;
  // Times go in as microseconds and are cut, not rounded, to milliseconds: 1500 becomes 0.001.
  runner::appendBootRecord(dir.path(), 1500, "boot 1 start image 1.0.6");
  runner::appendBootRecord(dir.path(), 61234567, "boot 1 end reason reboot");
  EXPECT_EQ(readFile(dir.path() / "trace/boots.log"),
            "0.001 boot 1 start image 1.0.6\n61.234 boot 1 end reason reboot\n");
  unsigned long long at = 0;
  std::string reason;
  ASSERT_TRUE(runner::readBootEnd(dir.path(), 1, at, reason));
  // The 567 microseconds cut on writing do not come back.
  EXPECT_EQ(at, 61234000ull);
  EXPECT_EQ(reason, "reboot");
}

TEST(BootFiles, TellsAnImageByItsFirstBytes) {
  vmtest::TempDir dir;
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
  // escape.
  writeFile(dir.path() / "image", std::string("\x7f"
                                              "ELF\x02\x01",
                                              6));
  writeFile(dir.path() / "script", "#!/bin/sh\n");
  // Three bytes that match as far as they go: one short of the four-byte magic.
  writeFile(dir.path() / "short",
            "\x7f"
            "EL");
  EXPECT_TRUE(runner::hasElfMagic(dir.path() / "image"));
  EXPECT_FALSE(runner::hasElfMagic(dir.path() / "script"));
  EXPECT_FALSE(runner::hasElfMagic(dir.path() / "short"));
  EXPECT_FALSE(runner::hasElfMagic(dir.path() / "missing"));
}

}  // namespace
