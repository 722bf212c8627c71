// The logger's console lines, channels, lifecycle and rotating file output, on the virtual module.
#include "azx_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "faults.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"

namespace {

// The name the console prefix shows between braces for lines logged from the test's own thread.
// The concurrency test also passes it as the logged function name.
constexpr const char* kMainTask = "M2MB_MAIN";
// Octal 33 is 27, the ESC byte that starts an ANSI colour sequence.
constexpr const char* kEsc = "\33";

class AzxLogTest : public vmtest::ModuleTest {
 protected:
  // The defaults give DEBUG on USB0 without colours. An init on a running logger is ignored, so a
  // test that wants another level or channel halfway through must call azx_log_deinit first.
  void initLog(AZX_LOG_LEVEL_E level = AZX_LOG_LEVEL_DEBUG,
               AZX_LOG_HANDLE_E channel = AZX_LOG_TO_USB0, BOOLEAN colours = 0) {
    AZX_LOG_CFG_T cfg{level, channel, colours};
    azx_log_init(&cfg);
  }

  // Maps a file of the module's /data/azc/mod directory to its place on the host below the
  // fixture's root, so "app.log" here and kLog in the logger calls mean the same file.
  std::filesystem::path modPath(const std::string& name) const {
    return root() / "data" / "azc" / "mod" / name;
  }
  // Reads what has reached the disk. Text still in the logger's cache does not show here until a
  // flush.
  std::string modFile(const std::string& name) const { return readFile(modPath(name)); }
  bool modExists(const std::string& name) const { return std::filesystem::exists(modPath(name)); }
  // Binary mode keeps the byte count exact, which the size limit tests depend on. The temporary
  // stream closes at the end of the statement, so the content is complete before the logger looks
  // at the file.
  void writeModFile(const std::string& name, const std::string& content) const {
    std::ofstream(modPath(name), std::ios::binary) << content;
  }
};

// The start-up example: an ERROR 12.34 s after boot, colours off.
TEST_F(AzxLogTest, ErrorLineCarriesThePlainPrefixToTheCharacter) {
  initLog();
  // Device time is virtual and starts at zero, so 12340 ms of sleep gives exactly 12.34 in the
  // prefix.
  m2mb_os_taskSleep(12340);
  INT32 sent = azx_log_formatted(AZX_LOG_LEVEL_ERROR, "writeDeviceStateToFlash", "src/file.cpp",
                                 214, "write failed: %d\r\n", -5);
  const std::string expected =
      "[ERROR] 12.34  file:214 - writeDeviceStateToFlash{M2MB_MAIN}$ write failed: -5\r\n";
  EXPECT_EQ(usb0(), expected);
  // The result counts the prefix and the line ending too: 62 characters of prefix, 16 of text and
  // 2 for CR LF make 80.
  EXPECT_EQ(sent, static_cast<INT32>(expected.size()));
}

TEST_F(AzxLogTest, InfoPrintsBareTextAndTraceIsDroppedBelowTheLevel) {
  initLog(AZX_LOG_LEVEL_DEBUG);
  // The 17 are the 15 characters of "Modem ready: OK" plus CR LF; INFO adds no prefix on the
  // console.
  EXPECT_EQ(AZX_LOG_INFO("Modem ready: %s\r\n", "OK"), 17);
  // A line below the configured level returns 0, as nothing was sent.
  EXPECT_EQ(AZX_LOG_TRACE("not shown %d\r\n", 1), 0);
  EXPECT_EQ(usb0(), "Modem ready: OK\r\n");
}

// The level field is five columns wide and never cut; levels without a console prefix print bare.
TEST_F(AzxLogTest, LevelFieldPaddingAndBareLevels) {
  struct Row {
    const char* name;
    AZX_LOG_LEVEL_E level;
    std::string expected;
  };
  // The part that follows the uptime is the same in all prefixed rows, so the rows differ in the
  // level field alone. It starts with the two spaces that separate the uptime from the title.
  const std::string tail = "  mod:7 - fn{M2MB_MAIN}$ msg\r\n";
  const std::vector<Row> rows = {
      {"trace", AZX_LOG_LEVEL_TRACE, "[TRACE] 0.00" + tail},
      {"debug", AZX_LOG_LEVEL_DEBUG, "[DEBUG] 0.00" + tail},
      {"warn padded with one space", AZX_LOG_LEVEL_WARN, "[WARN ] 0.00" + tail},
      {"critical neither padded nor cut", AZX_LOG_LEVEL_CRITICAL, "[CRITICAL] 0.00" + tail},
      {"info bare", AZX_LOG_LEVEL_INFO, "msg\r\n"},
      {"none bare", AZX_LOG_LEVEL_NONE, "msg\r\n"},
      {"unknown level bare", static_cast<AZX_LOG_LEVEL_E>(50), "msg\r\n"},
  };
  initLog(AZX_LOG_LEVEL_TRACE);
  // usb0() returns everything captured since the start of the test, so this offset marks where the
  // current row's output begins. Without it the second row would be compared with both lines.
  size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    INT32 sent = azx_log_formatted(row.level, "fn", "x/mod.cpp", 7, "msg\r\n");
    EXPECT_EQ(usb0().substr(seen), row.expected);
    EXPECT_EQ(sent, static_cast<INT32>(row.expected.size()));
    seen = usb0().size();
  }
}

TEST_F(AzxLogTest, UptimeKeepsTwoDecimalsAndGrowsPastThreeColumns) {
  initLog();
  // 7 ms are 0.007 s, which must round up to 0.01 and not be cut to 0.00.
  m2mb_os_taskSleep(7);
  azx_log_formatted(AZX_LOG_LEVEL_DEBUG, "f", "a", 1, "x");
  // The 7 ms already slept are taken off so that the uptime ends at 123456780 ms. The seconds then
  // need nine columns, which shows that the field grows and is not cut.
  m2mb_os_taskSleep(123456780 - 7);
  azx_log_formatted(AZX_LOG_LEVEL_DEBUG, "f", "a", 1, "y");
  // Single-precision tick arithmetic: 123456780 ms is the nearest float, 123456784.
  EXPECT_EQ(usb0(), "[DEBUG] 0.01  a:1 - f{M2MB_MAIN}$ x[DEBUG] 123456.78  a:1 - f{M2MB_MAIN}$ y");
}

TEST_F(AzxLogTest, ColoursWrapLevelTitleLineAndTaskName) {
  initLog(AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 1);
  m2mb_os_taskSleep(12340);
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "writeDeviceStateToFlash", "src/file.cpp", 214, "m\r\n");
  azx_log_formatted(AZX_LOG_LEVEL_WARN, "f", "a.c", 1, "w\r\n");
  azx_log_formatted(AZX_LOG_LEVEL_CRITICAL, "f", "a.c", 1, "c\r\n");
  azx_log_formatted(AZX_LOG_LEVEL_DEBUG, "f", "a.c", 1, "d\r\n");
  AZX_LOG_INFO("plain\r\n");
  // A std::string is needed here because the lines below are built with +, which cannot join two
  // plain character pointers.
  const std::string e = kEsc;
  // Shared by the WARN, CRITICAL and DEBUG lines, which are all logged as a.c:1 from f. The ERROR
  // line has its own title, line number and function and is spelled out in full.
  const std::string tail = " 12.34  " + e + "[36ma" + e + "[0m:" + e + "[1m" + e + "[36m1" + e +
                           "[0m - f{" + e + "[1m" + e + "[37mM2MB_MAIN" + e + "[0m}$ ";
  const std::string errorLine = "[" + e + "[1m" + e + "[31mERROR" + e + "[0m] 12.34  " + e +
                                "[36mfile" + e + "[0m:" + e + "[1m" + e + "[36m214" + e +
                                "[0m - writeDeviceStateToFlash{" + e + "[1m" + e + "[37mM2MB_MAIN" +
                                e + "[0m}$ m\r\n";
  // The padding space of "WARN " sits inside the coloured part, before the reset. WARN and DEBUG
  // share colour 33, and the bold code [1m is what tells them apart.
  const std::string warnLine = "[" + e + "[1m" + e + "[33mWARN " + e + "[0m]" + tail + "w\r\n";
  // CRITICAL uses the same bold 31 as ERROR and adds the background code 47 before the text.
  const std::string criticalLine =
      "[" + e + "[1m" + e + "[31m" + e + "[47mCRITICAL" + e + "[0m]" + tail + "c\r\n";
  const std::string debugLine = "[" + e + "[33mDEBUG" + e + "[0m]" + tail + "d\r\n";
  // The INFO line comes last and carries no escape codes, even with colours on.
  const std::string expected = errorLine + warnLine + criticalLine + debugLine + "plain\r\n";
  EXPECT_EQ(usb0(), expected);
}

TEST_F(AzxLogTest, DroppedUntilInitAndASecondInitChangesNothing) {
  EXPECT_EQ(azx_log_getLevel(), AZX_LOG_LEVEL_NONE);
  // Before init a new level is ignored, so the getter still reports NONE.
  azx_log_setLevel(AZX_LOG_LEVEL_TRACE);
  EXPECT_EQ(azx_log_getLevel(), AZX_LOG_LEVEL_NONE);
  EXPECT_EQ(azx_log_formatted(AZX_LOG_LEVEL_CRITICAL, "f", "a.c", 1, "early\r\n"), 0);
  // A NONE line is not filtered by the level once the logger runs, so a 0 here shows that the
  // missing init alone drops it.
  EXPECT_EQ(azx_log_formatted(AZX_LOG_LEVEL_NONE, "f", "a.c", 1, "early\r\n"), 0);
  EXPECT_EQ(usb0(), "");

  initLog(AZX_LOG_LEVEL_INFO, AZX_LOG_TO_USB0, 0);
  // This call differs from the first in level, channel and colours. The checks below would notice
  // if the new level or channel took effect: "below" would be printed, or "kept" would land in
  // usb1.log.
  initLog(AZX_LOG_LEVEL_TRACE, AZX_LOG_TO_USB1, 1);
  EXPECT_EQ(azx_log_getLevel(), AZX_LOG_LEVEL_INFO);
  EXPECT_EQ(AZX_LOG_DEBUG("below\r\n"), 0);
  AZX_LOG_INFO("kept\r\n");
  EXPECT_EQ(usb0(), "kept\r\n");
  EXPECT_EQ(trace("usb1.log"), "");

  // Once the logger is initialised, the same setter that was ignored above works.
  azx_log_setLevel(AZX_LOG_LEVEL_DEBUG);
  EXPECT_EQ(azx_log_getLevel(), AZX_LOG_LEVEL_DEBUG);
}

TEST_F(AzxLogTest, TextIsCutAt2047CharactersPrefixIncluded) {
  initLog();
  // 3000 characters are well above the limit of 2047, with or without a prefix.
  const std::string longText(3000, 'x');
  EXPECT_EQ(AZX_LOG_INFO("%s", longText.c_str()), 2047);
  EXPECT_EQ(usb0(), longText.substr(0, 2047));

  // This prefix is 34 characters long and counts towards the limit, so 2047 - 34 = 2013 characters
  // of the text remain in the line below.
  const std::string prefix = "[ERROR] 0.00  a:1 - f{M2MB_MAIN}$ ";
  EXPECT_EQ(azx_log_formatted(AZX_LOG_LEVEL_ERROR, "f", "a", 1, "%s", longText.c_str()), 2047);
  // The first line filled exactly 2047 characters and its text had no line ending, so the second
  // one starts at offset 2047.
  EXPECT_EQ(usb0().substr(2047), prefix + longText.substr(0, 2047 - prefix.size()));
}

// A failed open drops that one line with the channel's result and is tried again next time.
TEST_F(AzxLogTest, FailedChannelOpenDropsTheLineAndRetries) {
  struct Row {
    const char* name;
    AZX_LOG_HANDLE_E channel;
    const char* openCall;
    // The result of a dropped line depends on the channel: USB reports its own error code, while
    // the UART gives a plain 0.
    INT32 droppedResult;
  };
  const Row rows[] = {
      {"usb0", AZX_LOG_TO_USB0, "m2mb_usb_open", AZX_LOG_CANNOT_OPEN_USB_CHANNEL},
      {"main uart", AZX_LOG_TO_MAIN_UART, "m2mb_uart_open", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    initLog(AZX_LOG_LEVEL_DEBUG, row.channel);
    // The second argument says which coming call of that function fails. With 1 the next open
    // fails and the one after it works again.
    vm::module().faults().arm(row.openCall, 1);
    EXPECT_EQ(AZX_LOG_INFO("lost\r\n"), row.droppedResult);
    // The 6 are "next" plus CR LF. The lost line is not kept for later, which the final checks of
    // both traces confirm.
    EXPECT_EQ(AZX_LOG_INFO("next\r\n"), 6);
    // Without this the init of the next row would be ignored and its lines would still go to the
    // first row's channel.
    EXPECT_EQ(azx_log_deinit(), 0);
  }
  EXPECT_EQ(usb0(), "next\r\n");
  EXPECT_EQ(trace("tty0.log"), "next\r\n");
}

TEST_F(AzxLogTest, DeinitClosesTheChannelAndReturnsToTheLoadState) {
  // A deinit without an init before it is reported as an error, and so is the second of two
  // deinits in a row further down.
  EXPECT_EQ(azx_log_deinit(), AZX_LOG_NOT_INIT);

  initLog();
  EXPECT_EQ(azx_log_deinit(), 0);  // nothing was open yet

  initLog();
  AZX_LOG_INFO("one\r\n");
  EXPECT_EQ(azx_log_deinit(), 0);  // the close result
  EXPECT_EQ(azx_log_getLevel(), AZX_LOG_LEVEL_NONE);
  // After deinit even a NONE line is dropped, just as before the first init.
  EXPECT_EQ(azx_log_formatted(AZX_LOG_LEVEL_NONE, "f", "a", 1, "gone\r\n"), 0);
  EXPECT_EQ(azx_log_deinit(), AZX_LOG_NOT_INIT);

  // A new semaphore: a line still taking the deleted one would fail or hang here.
  initLog(AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB1);
  INT32 sent = AZX_LOG_ERROR("two\r\n");
  // The ERROR prefix holds the source line of the call above, so the test compares the returned
  // size with the captured size and does not spell the line out. This works because usb1.log holds
  // nothing else yet.
  EXPECT_EQ(sent, static_cast<INT32>(trace("usb1.log").size()));
  EXPECT_NE(trace("usb1.log").find("two\r\n"), std::string::npos);
  EXPECT_EQ(AZX_LOG_INFO("three\r\n"), 7);
  EXPECT_EQ(azx_log_deinit(), 0);
  // Nothing logged after the second init went to USB0, so the old channel was really left behind.
  EXPECT_EQ(usb0(), "one\r\n");

  // A channel value outside the known devices passes init and is reported at deinit.
  initLog(AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_MAX);
  EXPECT_EQ(azx_log_deinit(), AZX_LOG_UNEXPECTED_CHANNEL);
}

TEST_F(AzxLogTest, TaskNameComesFromThePlatformOrFallsBack) {
  initLog();
  // The fault hits the first line's name lookup only. The second line shows that the fallback name
  // is not remembered.
  vm::module().faults().arm("m2mb_os_taskGetItem", 1);
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "f", "a", 1, "x\r\n");
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "f", "a", 1, "y\r\n");
  EXPECT_EQ(usb0(), "[ERROR] 0.00  a:1 - f{unknown}$ x\r\n[ERROR] 0.00  a:1 - f{M2MB_MAIN}$ y\r\n");
}

// Several tasks log at once; every line must come out whole and with its own task's name.
std::atomic<int> workersDone{0};
// Enough lines per task for the three writers to overlap; the test expects exactly this many from
// each of them.
constexpr int kLinesPerTask = 1000;

// Task entry function that the test also calls directly on its own thread. The name appears as
// function and in the text, and the counter as line number and in the text, so a line mixed from
// two writers does not match any expected line.
void logManyLines(void* arg) {
  const char* who = static_cast<const char*>(arg);
  for (int i = 0; i < kLinesPerTask; ++i) {
    azx_log_formatted(AZX_LOG_LEVEL_ERROR, who, "src/worker.cpp", i, "%s line %d\r\n", who, i);
  }
  // Raised after the last line has been handed to the logger, so a count of 3 means that all
  // output has been produced.
  workersDone.fetch_add(1);
}

// The name serves as task name and as entry argument, and the worker reads it while it runs, so it
// must outlive the task; callers pass string literals. The function returns void because ASSERT_EQ
// needs that, and a failure leaves this helper but not the calling test.
void startWorker(const char* name) {
  M2MB_OS_TASK_ATTR_HANDLE attr = nullptr;
  ASSERT_EQ(
      m2mb_os_taskSetAttrItem(&attr, 5, (MEM_W)M2MB_OS_TASK_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_NAME, (MEM_W)name,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_STACK_SIZE, (MEM_W)8192,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_PRIORITY, (MEM_W)10,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_AUTOSTART, (MEM_W)M2MB_OS_TASK_AUTOSTART),
      M2MB_OS_SUCCESS);
  M2MB_OS_TASK_HANDLE task = nullptr;
  // The task argument is a plain void pointer, hence the cast. logManyLines turns it back into a
  // const pointer and does not write through it.
  ASSERT_EQ(m2mb_os_taskCreate(&task, attr, logManyLines, const_cast<char*>(name)),
            M2MB_OS_SUCCESS);
}

TEST_F(AzxLogTest, LinesFromConcurrentTasksStayWhole) {
  initLog();
  startWorker("WORKER_A");
  startWorker("WORKER_B");
  // The test thread is the third writer and also raises workersDone, which is why the wait below
  // is for 3 and not 2.
  logManyLines(const_cast<char*>(kMainTask));
  while (workersDone.load() < 3) m2mb_os_taskSleep(10);

  const std::string out = usb0();
  // The count for a task is also the number its next line must carry. Lines of different tasks may
  // mix freely, but a lost, doubled or swapped line within one task fails to match.
  int counts[3] = {0, 0, 0};
  const char* names[3] = {"WORKER_A", "WORKER_B", kMainTask};
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    pos = end + 2;
    bool matched = false;
    for (int t = 0; t < 3 && !matched; ++t) {
      const std::string who = names[t];
      const std::string n = std::to_string(counts[t]);
      if (line ==
          "[ERROR] 0.00  worker:" + n + " - " + who + "{" + who + "}$ " + who + " line " + n) {
        ++counts[t];
        matched = true;
      }
    }
    // Stops at the first bad line, because the counts would no longer fit and the lines after it
    // from that task would fail too.
    ASSERT_TRUE(matched) << "garbled or out of order: " << line;
  }
  for (int t = 0; t < 3; ++t) EXPECT_EQ(counts[t], kLinesPerTask) << names[t];
}

// ---- channel selection ----

struct ChannelCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the list.
  const char* name;
  AZX_LOG_HANDLE_E channel;
  const char* traceFile;  // nullptr: USB0, captured by the fixture; "": no output at all
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

// Joins the logger helpers with the row parameter; GetParam then hands the current row to the test
// body.
class AzxLogChannelTest : public AzxLogTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(AzxLogChannelTest, LinesGoToTheConfiguredDeviceOnly) {
  const ChannelCase& c = GetParam();
  initLog(AZX_LOG_LEVEL_DEBUG, c.channel);
  INT32 first = AZX_LOG_INFO("first\r\n");
  // The second line shows that the channel opened for the first one keeps working.
  INT32 second = AZX_LOG_INFO("second\r\n");

  const char* traces[] = {"tty0.log", "tty1.log", "usb1.log"};
  // Null and the empty string mean different things here, so the pointer is checked before its
  // first character is read.
  const bool silent = c.traceFile != nullptr && c.traceFile[0] == '\0';
  EXPECT_EQ(first, silent ? 0 : 7);
  EXPECT_EQ(second, silent ? 0 : 8);
  EXPECT_EQ(usb0(), c.traceFile == nullptr ? "first\r\nsecond\r\n" : "");
  // Going through all the traces, and not just the expected one, catches a line that is sent to a
  // second device as well.
  for (const char* t : traces) {
    bool mine = c.traceFile != nullptr && std::string(c.traceFile) == t;
    EXPECT_EQ(trace(t), mine ? "first\r\nsecond\r\n" : "") << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, AzxLogChannelTest,
    ::testing::Values(ChannelCase{"MainUart", AZX_LOG_TO_MAIN_UART, "tty0.log"},
                      ChannelCase{"AuxUart", AZX_LOG_TO_AUX_UART, "tty1.log"},
                      ChannelCase{"Usb0", AZX_LOG_TO_USB0, nullptr},
                      ChannelCase{"Usb1", AZX_LOG_TO_USB1, "usb1.log"},
                      ChannelCase{"NoChannel", AZX_LOG_TO_MAX, ""}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

// ---- file title ----

struct TitleCase {
  const char* name;
  // Handed to the logger unchanged, as if it were the __FILE__ of the calling code.
  const char* path;
  const char* title;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.path; }

class AzxLogFileTitleTest : public AzxLogTest, public ::testing::WithParamInterface<TitleCase> {};

// The title starts after the last slash or backslash, ends before the last dot of that part and is
// then cut to 11 characters. "src/archive.tar.gz" gives "archive.tar", and "../lib.v2/readme"
// gives "readme" because its dots lie before the last slash. A dot at the very start, as in
// ".hidden", does not begin an extension.
TEST_P(AzxLogFileTitleTest, TitleIsTheLastPathPartWithoutItsExtension) {
  const TitleCase& c = GetParam();
  initLog();
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "f", c.path, 9, "x");
  EXPECT_EQ(usb0(), std::string("[ERROR] 0.00  ") + c.title + ":9 - f{M2MB_MAIN}$ x");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AzxLogFileTitleTest,
    ::testing::Values(TitleCase{"AtLayer", "src/at_sync.cpp", "at_sync"},
                      TitleCase{"TaskFramework", "azx/src/azx_tasks.cpp", "azx_tasks"},
                      TitleCase{"NoSlashNoDotCutTo11", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJK"},
                      TitleCase{"NoSlashWithDot", "main.c", "main"},
                      TitleCase{"OnlyDotBeforeLastSlash", "../lib.v2/readme", "readme"},
                      TitleCase{"BackslashSeparator", "C:\\proj\\src\\gpio.cpp", "gpio"},
                      TitleCase{"MixedSeparators", "a\\b/c\\d.h", "d"},
                      TitleCase{"LastDotEnds", "src/archive.tar.gz", "archive.tar"},
                      TitleCase{"LongNameCutTo11", "src/a_very_long_module.cpp", "a_very_long"},
                      TitleCase{"LeadingDotKeptWhole", "src/.hidden", ".hidden"},
                      TitleCase{"TrailingSlash", "src/", ""}, TitleCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return info.param.name; });

// ---- rotating file output ----

class AzxLogFileTest : public AzxLogTest {};

constexpr const char* kLog = "/data/azc/mod/app.log";
// An INFO line's file prefix at device time 0: the virtual clock's world time is 03-01 08:00:00.
constexpr const char* kInfoPrefixAtZero = "03-01 08:00:00.00 [INFO ] :0 ";
// Written as the last line of a file that has reached its limit, without a time or level prefix.
constexpr const char* kMarker = "=== Log file size limit reached\r\n";

// An INFO call whose file line (prefix included) is exactly `size` bytes, made of `fill`.
std::string infoLineOfSize(size_t size, char fill) {
  std::string prefix = kInfoPrefixAtZero;
  // Takes off the prefix and CR LF, 31 bytes together, so a size of 40 gives 9 fill characters. A
  // smaller size than 31 would wrap around, as size_t has no negative values.
  std::string body(size - prefix.size() - 2, fill);
  AZX_LOG_INFO("%s\r\n", body.c_str());
  return prefix + body + "\r\n";
}

TEST_F(AzxLogFileTest, FileGetsItsOwnPrefixFromMinLevelUpAfterAFlush) {
  initLog(AZX_LOG_LEVEL_DEBUG);
  // The arguments are the path, the number of extra chunks, the lowest level for the file and the
  // size limit in KiB. The file's level is separate from the console's, here ERROR against DEBUG.
  ASSERT_EQ(azx_log_send_to_file(kLog, 2, AZX_LOG_LEVEL_ERROR, 64), TRUE);
  m2mb_os_taskSleep(12340);
  AZX_LOG_DEBUG("console only\r\n");
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "writeDeviceStateToFlash", "src/file.cpp", 214,
                    "disk %d\r\n", 3);
  EXPECT_EQ(modFile("app.log"), "");  // still in the cache
  azx_log_flush_to_file();
  // The file prefix has date and time in place of the uptime and leaves out function and task
  // name. The start time of 08:00:00 plus 12.34 s gives 08:00:12.34.
  EXPECT_EQ(modFile("app.log"), "03-01 08:00:12.34 [ERROR] file:214 disk 3\r\n");
  EXPECT_NE(usb0().find("console only\r\n"), std::string::npos);
  EXPECT_NE(usb0().find("}$ disk 3\r\n"), std::string::npos);
}

TEST_F(AzxLogFileTest, FilePrefixPerLevelAndTime) {
  struct Row {
    const char* name;
    // The sleeps add up to 0, 1234, 1244 and 1253 ms, shown as .00, .23, .24 and .25. The last row
    // brings the total to 57600000 ms, which is 16 hours, so 08:00 becomes midnight of the next
    // day.
    UINT32 sleepMs;
    AZX_LOG_LEVEL_E level;
    std::string expected;
  };
  // Sleeps add up; the hundredths come from the uptime, the seconds from the real-time clock.
  const std::vector<Row> rows = {
      {"info labelled in the file", 0, AZX_LOG_LEVEL_INFO, "03-01 08:00:00.00 [INFO ] x:5 m\r\n"},
      {"trace", 1234, AZX_LOG_LEVEL_TRACE, "03-01 08:00:01.23 [TRACE] x:5 m\r\n"},
      {"debug", 10, AZX_LOG_LEVEL_DEBUG, "03-01 08:00:01.24 [DEBUG] x:5 m\r\n"},
      {"warn", 9, AZX_LOG_LEVEL_WARN, "03-01 08:00:01.25 [WARN ] x:5 m\r\n"},
      {"critical", 0, AZX_LOG_LEVEL_CRITICAL, "03-01 08:00:01.25 [CRITICAL] x:5 m\r\n"},
      {"none bare", 0, AZX_LOG_LEVEL_NONE, "m\r\n"},
      {"unknown level bare", 0, static_cast<AZX_LOG_LEVEL_E>(42), "m\r\n"},
      {"next day", 57600000 - 1253, AZX_LOG_LEVEL_ERROR, "03-02 00:00:00.00 [ERROR] x:5 m\r\n"},
  };
  initLog(AZX_LOG_LEVEL_TRACE);
  ASSERT_EQ(azx_log_send_to_file(kLog, 1, AZX_LOG_LEVEL_TRACE, 64), TRUE);
  std::string expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m2mb_os_taskSleep(row.sleepMs);
    azx_log_formatted(row.level, "fn", "dir/x.cpp", 5, "m\r\n");
    // Flushing after each row puts its line on disk at once, so a wrong prefix is reported under
    // the row that caused it.
    azx_log_flush_to_file();
    expected += row.expected;
    EXPECT_EQ(modFile("app.log"), expected);
  }
}

TEST_F(AzxLogFileTest, FileLineStartsWithTheHundredthsWhenTheClockIsUnavailable) {
  initLog();
  ASSERT_EQ(azx_log_send_to_file(kLog, 1, AZX_LOG_LEVEL_TRACE, 64), TRUE);
  m2mb_os_taskSleep(12340);
  // Opening the clock and reading it can fail separately, and both lead to the same short prefix.
  // The hundredths survive because they come from the uptime.
  vm::module().faults().arm("m2mb_rtc_open", 1);
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "f", "a.c", 1, "no rtc\r\n");
  vm::module().faults().arm("m2mb_rtc_ioctl", 1);
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "f", "a.c", 2, "no time\r\n");
  // With no fault armed the full date is back, so one failure does not switch the clock off for
  // good.
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, "f", "a.c", 3, "back\r\n");
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log"),
            ".34 [ERROR] a:1 no rtc\r\n"
            ".34 [ERROR] a:2 no time\r\n"
            "03-01 08:00:12.34 [ERROR] a:3 back\r\n");
}

TEST_F(AzxLogFileTest, FullBaseAndChunkOneRotateTheRingOnSwitchOn) {
  writeModFile("app.log", std::string(1024, 'B'));
  writeModFile("app.log.1", std::string(1024, '1'));
  writeModFile("app.log.2", "two");
  writeModFile("app.log.3", "three");
  initLog();
  // The limit of 1 KiB equals the 1024 bytes in the base and in chunk 1, so both count as full.
  // Each chunk moves up by one, "three" falls out at the end, and chunk 1 starts empty.
  ASSERT_EQ(azx_log_send_to_file(kLog, 3, AZX_LOG_LEVEL_TRACE, 1), TRUE);
  EXPECT_EQ(modFile("app.log"), std::string(1024, 'B'));  // the base is never rotated
  EXPECT_EQ(modFile("app.log.3"), "two");
  EXPECT_EQ(modFile("app.log.2"), std::string(1024, '1'));
  EXPECT_TRUE(modExists("app.log.1"));
  EXPECT_EQ(modFile("app.log.1"), "");
  // The new line goes to chunk 1, although the base file is the one named in the call.
  std::string line = infoLineOfSize(40, 'n');
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log.1"), line);
}

// A gap in the ring: chunk 2 was never written, chunk 3 is left from an earlier ring.
TEST_F(AzxLogFileTest, RotationWithAGapInTheRingStillDropsTheOldestChunk) {
  writeModFile("app.log", std::string(1024, 'B'));
  writeModFile("app.log.1", std::string(1500, '1'));
  writeModFile("app.log.3", "stale");
  initLog();
  ASSERT_EQ(azx_log_send_to_file(kLog, 3, AZX_LOG_LEVEL_TRACE, 1), TRUE);
  EXPECT_EQ(modFile("app.log.2"), std::string(1500, '1'));
  // With no chunk 2 there is no rename onto chunk 3 that would replace it, so the stale file has
  // to be removed in its own right.
  EXPECT_FALSE(modExists("app.log.3"));
  EXPECT_EQ(modFile("app.log.1"), "");
}

TEST_F(AzxLogFileTest, ChunkOneThatCannotMoveIsDeleted) {
  writeModFile("app.log", std::string(1024, 'B'));
  writeModFile("app.log.1", std::string(1024, '1'));
  writeModFile("app.log.2", "two");
  initLog();
  // Renames run from the top: 2 -> 3 first, then 1 -> 2, which fails.
  vm::module().faults().arm("m2mb_fs_rename", 2);
  // The failed move does not fail the switch-on: the old text of chunk 1 is given up so that
  // logging can go on in an empty file.
  ASSERT_EQ(azx_log_send_to_file(kLog, 3, AZX_LOG_LEVEL_TRACE, 1), TRUE);
  EXPECT_EQ(modFile("app.log.3"), "two");
  EXPECT_FALSE(modExists("app.log.2"));
  EXPECT_EQ(modFile("app.log.1"), "");
}

TEST_F(AzxLogFileTest, SwitchOnHonoursTheSizeLimitWithoutChunks) {
  struct Row {
    const char* name;
    size_t baseSize;  // 0: no base file
    BOOLEAN expected;
  };
  const Row rows[] = {
      {"no file yet", 0, TRUE},
      {"one byte short of 1 KiB", 1023, TRUE},
      {"exactly full", 1024, FALSE},
      {"over full", 5000, FALSE},
  };
  initLog();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh start, since the first one leaves a newly created file behind.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(modPath("app.log"));
    if (row.baseSize > 0) writeModFile("app.log", std::string(row.baseSize, 'B'));
    EXPECT_EQ(azx_log_send_to_file(kLog, 0, AZX_LOG_LEVEL_TRACE, 1), row.expected);
    // A successful call creates the file if it was missing, and a refused one leaves the full file
    // in place.
    EXPECT_EQ(std::filesystem::exists(modPath("app.log")), row.baseSize > 0 || row.expected);
  }
  EXPECT_FALSE(modExists("app.log.1"));
}

TEST_F(AzxLogFileTest, SwitchOnFailures) {
  initLog();
  EXPECT_EQ(azx_log_send_to_file(nullptr, 2, AZX_LOG_LEVEL_TRACE, 1), FALSE);
  // The path lies outside the module's data directory, where the log file cannot be opened.
  EXPECT_EQ(azx_log_send_to_file("/outside/app.log", 2, AZX_LOG_LEVEL_TRACE, 1), FALSE);

  // A failed reconfiguration closes the file that was open: output is off afterwards.
  ASSERT_EQ(azx_log_send_to_file(kLog, 2, AZX_LOG_LEVEL_TRACE, 1), TRUE);
  vm::module().faults().arm("m2mb_fs_fopen", 1);
  EXPECT_EQ(azx_log_send_to_file(kLog, 2, AZX_LOG_LEVEL_TRACE, 1), FALSE);
  AZX_LOG_INFO("console only\r\n");
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log"), "");
  EXPECT_EQ(usb0(), "console only\r\n");
}

// Nine lines of 1111 bytes fill the cache to exactly 9999 bytes; the tenth flushes them first.
TEST_F(AzxLogFileTest, CacheOverflowFlushesBeforeStoring) {
  initLog();
  ASSERT_EQ(azx_log_send_to_file(kLog, 1, AZX_LOG_LEVEL_TRACE, 64), TRUE);
  std::string lines;
  // A different letter in each line lets the comparison below notice lines that are written in the
  // wrong order.
  for (int i = 0; i < 9; ++i) lines += infoLineOfSize(1111, static_cast<char>('a' + i));
  EXPECT_EQ(modFile("app.log"), "");
  // This line would bring the cache to 11110 bytes. The nine older lines are written out first and
  // the new one stays in the cache until the explicit flush.
  std::string tenth = infoLineOfSize(1111, 'z');
  EXPECT_EQ(modFile("app.log"), lines);
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log"), lines + tenth);
  azx_log_flush_to_file();  // an empty cache writes nothing
  EXPECT_EQ(modFile("app.log"), lines + tenth);
}

// The base file fills at a cache overflow; the next line ends it with the marker and the cached
// text moves on into chunk 1.
TEST_F(AzxLogFileTest, FullFileGetsTheMarkerAndLoggingMovesToChunkOne) {
  initLog();
  // The limit is 5 KiB, 5120 bytes. It is checked when a line arrives and not while the cache is
  // written, so the single flush of 9999 bytes goes beyond it.
  ASSERT_EQ(azx_log_send_to_file(kLog, 2, AZX_LOG_LEVEL_TRACE, 5), TRUE);
  std::string base;
  for (int i = 0; i < 9; ++i) base += infoLineOfSize(1111, 'a');
  std::string cached = infoLineOfSize(1111, 'b');  // flushes 9999 bytes: base is now full
  ASSERT_EQ(modFile("app.log"), base);
  // This line finds the base full. The marker is written there, but the line joins the cached one,
  // so chunk 1 exists and stays empty until the flush.
  std::string after = infoLineOfSize(50, 'c');
  EXPECT_EQ(modFile("app.log"), base + kMarker);
  EXPECT_EQ(modFile("app.log.1"), "");
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log.1"), cached + after);
  EXPECT_EQ(modFile("app.log"), base + kMarker);
}

TEST_F(AzxLogFileTest, FullFileWithoutChunksTurnsFileOutputOff) {
  initLog();
  ASSERT_EQ(azx_log_send_to_file(kLog, 0, AZX_LOG_LEVEL_TRACE, 1), TRUE);
  // 1100 bytes are more than the 1 KiB limit, but the file counts as full only after the flush has
  // put them on disk.
  std::string first = infoLineOfSize(1100, 'a');
  azx_log_flush_to_file();
  ASSERT_EQ(modFile("app.log"), first);
  // This line triggers the marker and, with no chunk to move to, ends the file output. Neither it
  // nor the next one reaches the file, while the console still gets both.
  AZX_LOG_INFO("after\r\n");
  AZX_LOG_INFO("more\r\n");
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log"), first + kMarker);
  EXPECT_FALSE(modExists("app.log.1"));
  EXPECT_NE(usb0().find("after\r\nmore\r\n"), std::string::npos);
}

TEST_F(AzxLogFileTest, ReconfiguringDropsTheCacheAndDeinitKeepsFileOutput) {
  initLog();
  ASSERT_EQ(azx_log_send_to_file(kLog, 1, AZX_LOG_LEVEL_TRACE, 64), TRUE);
  AZX_LOG_INFO("dropped\r\n");
  // The same settings again: even an unchanged configuration throws away what was cached and not
  // yet flushed.
  ASSERT_EQ(azx_log_send_to_file(kLog, 1, AZX_LOG_LEVEL_TRACE, 64), TRUE);
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log"), "");

  AZX_LOG_INFO("kept\r\n");
  // Deinit ends the console side. The cached line and the open file stay, so the flush after it
  // still writes "kept".
  EXPECT_EQ(azx_log_deinit(), 0);
  azx_log_flush_to_file();
  EXPECT_EQ(modFile("app.log"), std::string(kInfoPrefixAtZero) + "kept\r\n");
}

}  // namespace
