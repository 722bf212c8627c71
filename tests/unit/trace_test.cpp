// Trace files are bounded: each is rotated at the scenario's size, two older ones kept.
#include "trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "module.h"
#include "module_fixture.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& file) {
  // Binary mode keeps line ends as they are on disk, so sizes and contents compare byte for byte.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TraceRotation : public vmtest::ModuleTest {
 protected:
  // 1KiB is the 1024 bytes that the rotation test checks each file against.
  std::string scenarioText() override { return "name rotating\ntrace-limit 1KiB\n"; }
  fs::path trace(const std::string& name) { return root() / "trace" / name; }
};

TEST_F(TraceRotation, AFullFileMovesUpAndTheOldestGoes) {
  std::string all;
  // The texts and their line ends alone make 4490 bytes, more than the 3072 that three files of
  // 1024 can hold, so the oldest lines must be dropped.
  for (int i = 0; i < 200; ++i) {
    std::string text = "GPIO6 write " + std::to_string(i % 2) + " line " + std::to_string(i);
    vm::module().trace().line("gpio.log", vm::seconds(i), text);
    // Rebuilds each line as the trace should write it: time, space, text, line end.
    all += vm::formatDeviceTime(vm::seconds(i)) + " " + text + "\n";
  }
  vm::module().trace().close();
  std::string newest = readAll(trace("gpio.log"));
  std::string older = readAll(trace("gpio.log.1"));
  std::string oldest = readAll(trace("gpio.log.2"));
  EXPECT_FALSE(fs::exists(trace("gpio.log.3")));
  for (const std::string* f : {&newest, &older, &oldest}) {
    // This must stop the test on an empty file, because back() on an empty string is undefined.
    ASSERT_FALSE(f->empty());
    EXPECT_LE(f->size(), 1024u);
    EXPECT_EQ(f->back(), '\n') << "a file holds whole lines";
  }
  // The three files are the day's last lines, in order, nothing lost between them.
  std::string kept = oldest + older + newest;
  // Compares the joined files with the tail of equal length, so a missing, doubled or reordered
  // line among those kept fails here.
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
  // Other files have their own size.
  EXPECT_FALSE(fs::exists(trace("boots.log.1")));
}

// Outside text in a trace line stays on its line: control bytes, DEL and bytes above it are shown
// as \xNN wherever they stand, everything else as it is.
TEST_F(TraceRotation, ALineShowsControlAndHighBytesEscaped) {
  struct Case {
    // A std::string, since one case holds a NUL byte that would end a C string.
    std::string text;
    const char* shown;
  } cases[] = {
      {"plain text, nothing to escape", "plain text, nothing to escape"},
      {"\r\nOK\r\n", "\\x0D\\x0AOK\\x0D\\x0A"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2Jcleared", "\\x1B[2Jcleared"},
      {"end\x7f", "end\\x7F"},
      {"\xc3\xa9t\xc3\xa9", "\\xC3\\xA9t\\xC3\\xA9"},
      {"", ""},
  };
  std::string expected;
  for (const Case& c : cases) {
    vm::module().trace().line("escapes.log", vm::seconds(1), c.text);
    expected += "1.000 " + std::string(c.shown) + "\n";
  }
  vm::module().trace().close();
  EXPECT_EQ(readAll(trace("escapes.log")), expected);
}

TEST_F(TraceRotation, ARootThatRanBeforeCountsWhatItsFilesHold) {
  vm::module().trace().close();
  // The file holds 1001 bytes. The line added below takes 38 with its time and line end, and 1039
  // is over 1024, so it must rotate. The temporary stream closes the file at the end of this
  // statement, before the trace opens it.
  std::ofstream(trace("sms.log")) << std::string(1000, 'x') << "\n";
  vm::module().trace().open(root() / "trace", 1024);
  vm::module().trace().line("sms.log", 0, "one more line that does not fit");
  vm::module().trace().close();
  EXPECT_EQ(readAll(trace("sms.log.1")), std::string(1000, 'x') + "\n");
  EXPECT_EQ(readAll(trace("sms.log")), "0.000 one more line that does not fit\n");
}

struct LimitCase {
  const char* name;
  const char* line;
  bool ok;
  // Compared only when the line is accepted; refused cases carry 0 as a filler.
  std::uint64_t bytes;
};

class TraceLimitSetting : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TraceLimitSetting, IsASizeOfAtLeastOneKibibyte) {
  vm::Scenario s;
  std::string error;
  bool ok = vm::parseScenario(std::string("trace-limit ") + GetParam().line + "\n", s, error);
  EXPECT_EQ(ok, GetParam().ok) << error;
  if (ok) {
    EXPECT_EQ(s.traceLimitBytes, GetParam().bytes);
  }
}

// Accepted values are plain bytes or a number with KiB, MiB or GiB, so 512KiB must give 524288.
// 100 is refused as less than 1024, and 16MB for its unit.
INSTANTIATE_TEST_SUITE_P(Values, TraceLimitSetting,
                         ::testing::Values(LimitCase{"Bytes", "4096", true, 4096},
                                           LimitCase{"Kibibytes", "512KiB", true, 512u << 10},
                                           LimitCase{"Mebibytes", "16MiB", true, 16u << 20},
                                           LimitCase{"Gibibytes", "1GiB", true, 1ull << 30},
                                           LimitCase{"TooSmall", "100", false, 0},
                                           LimitCase{"UnknownUnit", "16MB", false, 0},
                                           LimitCase{"NoNumber", "MiB", false, 0},
                                           LimitCase{"Negative", "-5", false, 0}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return info.param.name;
                         });

TEST(TraceLimitDefault, IsSixteenMebibytes) {
  // A scenario without a trace-limit line keeps this value, 16777216 bytes.
  EXPECT_EQ(vm::Scenario{}.traceLimitBytes, 16u << 20);
}

}  // namespace
