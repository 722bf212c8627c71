// The update check: version texts, their order, and what the modem's HTTP answers make it do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "azx_tasks.h"
#include "commands.h"
#include "ftp_utils.h"
#include "http.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"
#include "sms.h"

namespace {

// ---- version texts ----

struct ParseCase {
  const char* name;
  const char* text;
  // Expected from version_text_valid. Where it is 0, parse_ver must give -1 in all three fields,
  // so a refused text cannot pass for a version such as 0.0.0.
  int valid;
  int major, minor, build;
};

class ParseVer : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseVer, ConvertsOnlyThreeDecimalFields) {
  const ParseCase& c = GetParam();
  // The text is copied into a buffer of the size the firmware uses for a version. A case too long
  // for it would be cut here and fail the last comparison, so new cases must fit.
  char text[REMOTE_VERSION_SIZE];
  std::snprintf(text, sizeof text, "%s", c.text);
  EXPECT_EQ(version_text_valid(text), c.valid);
  version_t v = parse_ver(text);
  EXPECT_EQ(v.major, c.major);
  EXPECT_EQ(v.minor, c.minor);
  EXPECT_EQ(v.build, c.build);
  EXPECT_STREQ(text, c.text) << "the caller's text is not changed";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseVer,
    ::testing::Values(ParseCase{"plain", "1.0.7", 1, 1, 0, 7},
                      ParseCase{"line_end", "1.0.7\r\n", 1, 1, 0, 7},
                      ParseCase{"nine_characters", "10.20.300", 1, 10, 20, 300},
                      ParseCase{"nine_and_line_end", "10.20.300\r\n", 1, 10, 20, 300},
                      ParseCase{"ten_characters", "10.20.3000", 0, -1, -1, -1},
                      ParseCase{"two_fields", "1.0", 0, -1, -1, -1},
                      ParseCase{"four_fields", "1.0.7.1", 0, -1, -1, -1},
                      ParseCase{"empty_field", "1..7", 0, -1, -1, -1},
                      ParseCase{"trailing_dot", "1.0.", 0, -1, -1, -1},
                      ParseCase{"letter", "v1.0.7", 0, -1, -1, -1},
                      ParseCase{"text_after", "1.0.7 beta", 0, -1, -1, -1},
                      ParseCase{"empty", "", 0, -1, -1, -1},
                      ParseCase{"blank", "\r\n", 0, -1, -1, -1}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The first row must not count as newer than 1.0.6, the second must. The equal version belongs to
// the first. 1.0.10 is newer because fields compare as numbers, and 2.0.5 is newer although its
// build is lower, because the major field decides first.
TEST(VersionOrder, MajorThenMinorThenBuild) {
  struct {
    version_t remote;
    int newer;
  } cases[] = {
      {{1, 0, 6}, 0}, {{1, 0, 5}, 0}, {{0, 9, 9}, 0}, {{0, 0, 7}, 0},  {{0, 99, 99}, 0},
      {{1, 0, 7}, 1}, {{1, 1, 0}, 1}, {{2, 0, 0}, 1}, {{1, 0, 10}, 1}, {{2, 0, 5}, 1},
  };
  version_t running{1, 0, 6};
  for (const auto& c : cases) {
    EXPECT_EQ(version_is_newer(c.remote, running), c.newer)
        << c.remote.major << "." << c.remote.minor << "." << c.remote.build;
  }
}

// ---- the check against the modem's HTTP answers ----

// What the modem answers the query and the receive. The answers are the scenario's injected
// texts, in the forms our modem gives (a body after "<<<").
struct CheckCase {
  const char* name;
  const char* ring;      // the #HTTPRING line after the query's OK
  const char* received;  // the answer to AT#HTTPRCV
  const char* logLine;   // a line the check must log
  bool update;           // whether it hands over to the download task
};

// ringOf(200, 7) gives #HTTPRING: 0,200,"text/plain",7, where the last field is the announced body
// size.
std::string ringOf(int status, int size) {
  return "#HTTPRING: 0," + std::to_string(status) + ",\"text/plain\"," + std::to_string(size);
}

// Escapes a text for a quoted scenario value.
std::string quoted(const std::string& text) {
  // Control characters become two visible ones, so a line end turns into \r\n spelled out and the
  // whole answer stays on one scenario line.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      // The ring line has quotes around its content type. Unescaped, the first of them would end
      // the scenario value early.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class UpdateCheck : public vmtest::ModuleTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  std::string scenarioText() override {
    const CheckCase& c = GetParam();
    // The query's OK and the ring line form one injected text, so the ring follows the OK at once.
    // "nth 1" limits the fault to the first such command.
    std::string s = "fault at \"AT#HTTPQRY\" nth 1 text " +
                    quoted(std::string("\r\nOK\r\n\r\n") + c.ring + "\r\n") + "\n";
    s += "fault at \"AT#HTTPRCV\" nth 1 text " + quoted(c.received) + "\n";
    return s;
  }
  // The base SetUp has to run first, as this override replaces it. The log is directed to USB0
  // because the test reads its results back through usb0(). A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    ModuleTest::SetUp();
    azx_tasks_init();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
    // ATE0 turns command echo off, so later answers start with the modem's reply and not with the
    // command.
    send_sync_at_command(0, "ATE0\r", "OK\r\n", rsp, sizeof rsp, 30);
  }
};

TEST_P(UpdateCheck, InstallsOnlyANewerWellFormedVersion) {
  const CheckCase& c = GetParam();
  checkUpdate();
  // Everything the check did is judged from this one log, taken after checkUpdate has returned.
  std::string log = usb0();
  EXPECT_NE(log.find("checking for update...\r\n"), std::string::npos);
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  // This line marks the hand-over in every case, also where logLine names a different one, so a
  // wrong update shows even if the expected line was logged.
  bool handedOver = log.find("Firmware is updating to") != std::string::npos;
  EXPECT_EQ(handedOver, c.update) << log;
  // The hand-over waits the download task's 60 s; without it the check is back in seconds.
  if (c.update) {
    EXPECT_GE(elapsedMs(), 61000.0);
    EXPECT_NE(log.find("INIT\r\n"), std::string::npos) << "the download task ran";
  } else {
    EXPECT_LT(elapsedMs(), 10000.0);
    EXPECT_EQ(log.find("INIT\r\n"), std::string::npos);
  }
}

// CheckCase keeps bare pointers, so the ring texts are constants that live as long as the program;
// c_str() of a temporary would dangle. The 7 is the size of "1.0.6" with its line end.
const std::string kRing106 = ringOf(200, 7);
const std::string kRing0 = ringOf(200, 0);
// 20 is the exact length of "2.0.0\r\n\r\nPADDING..\r\n", a body that begins like a newer version
// but must be refused for its size.
const std::string kRing20 = ringOf(200, 20);
const std::string kRing404 = "#HTTPRING: 0,404,\"text/html\",120";
const std::string kRingUnreachable = "#HTTPRING: 0,0,\"\",0";
// 5 bytes are "1.0.7" without a line end, which is still a complete version.
const std::string kRing5 = ringOf(200, 5);
const std::string kRing6 = ringOf(200, 6);
const std::string kRing8 = ringOf(200, 8);
const std::string kRing12 = ringOf(200, 12);
// 3 bytes cut "2.0.0" to "2.0", which has two fields and so must not start an update.
const std::string kRing3 = ringOf(200, 3);
// 65541 is 5 once cut to 16 bits.
const std::string kRing65541 = ringOf(200, 65541);
// This size does not fit in 64 bits. The check must still log a large size and refuse the body,
// not wrap round to a small number.
const std::string kRingHuge = "#HTTPRING: 0,200,\"text/plain\",99999999999999999999999";

// Each case pairs a ring line with the answer to the receive, and the announced size matters as
// much as the body. With 65541 the body is a plain 1.0.7, so a size cut to 5 would install it. A
// version is logged together with its line end, which is why "Found" usually stands on a line of
// its own. The case for the huge size leaves the end of its log line open, so the digits after
// 1000000 are not fixed.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateCheck,
    ::testing::Values(
        CheckCase{"equal_1_0_6", kRing106.c_str(), "\r\n<<<1.0.6\r\n\r\nOK\r\n",
                  "Firmware Version 1.0.6\r\n Found\r\n", false},
        CheckCase{"older_1_0_5", kRing106.c_str(), "\r\n<<<1.0.5\r\n\r\nOK\r\n",
                  "Firmware Version 1.0.5\r\n Found\r\n", false},
        CheckCase{"older_0_9_9", kRing106.c_str(), "\r\n<<<0.9.9\r\n\r\nOK\r\n",
                  "Firmware Version 0.9.9\r\n Found\r\n", false},
        CheckCase{"older_0_0_7", kRing106.c_str(), "\r\n<<<0.0.7\r\n\r\nOK\r\n",
                  "Firmware Version 0.0.7\r\n Found\r\n", false},
        CheckCase{"older_0_0_5", kRing106.c_str(), "\r\n<<<0.0.5\r\n\r\nOK\r\n",
                  "Firmware Version 0.0.5\r\n Found\r\n", false},
        CheckCase{"newer_1_0_7", kRing106.c_str(), "\r\n<<<1.0.7\r\n\r\nOK\r\n",
                  "Firmware is updating to 1.0.7\r\n...\r\n", true},
        CheckCase{"newer_1_1_0", kRing106.c_str(), "\r\n<<<1.1.0\r\n\r\nOK\r\n",
                  "Firmware Version 1.1.0\r\n Found\r\n", true},
        CheckCase{"newer_2_0_0", kRing106.c_str(), "\r\n<<<2.0.0\r\n\r\nOK\r\n",
                  "Firmware Version 2.0.0\r\n Found\r\n", true},
        CheckCase{"newer_1_0_10_counts_numbers", kRing8.c_str(), "\r\n<<<1.0.10\r\n\r\nOK\r\n",
                  "Firmware Version 1.0.10\r\n Found\r\n", true},
        CheckCase{"newer_without_line_end", kRing5.c_str(), "\r\n<<<1.0.7\r\nOK\r\n",
                  "Firmware Version 1.0.7 Found\r\n", true},
        CheckCase{"status_404", kRing404.c_str(), "\r\n<<<not found\r\n\r\nOK\r\n",
                  "VERSION check failed\r\n", false},
        CheckCase{"server_unreachable", kRingUnreachable.c_str(), "\r\nERROR\r\n",
                  "VERSION check failed\r\n", false},
        CheckCase{"two_fields", kRing6.c_str(), "\r\n<<<1.1\r\n\r\nOK\r\n",
                  "Firmware Version text not understood, no update\r\n", false},
        CheckCase{"four_fields", kRing8.c_str(), "\r\n<<<2.0.0.1\r\n\r\nOK\r\n",
                  "Firmware Version text not understood, no update\r\n", false},
        CheckCase{"version_text_too_long", kRing12.c_str(), "\r\n<<<10.20.3000\r\n\r\nOK\r\n",
                  "Firmware Version text not understood, no update\r\n", false},
        CheckCase{"body_too_long_for_the_buffer", kRing20.c_str(),
                  "\r\n<<<2.0.0\r\n\r\nPADDING..\r\nOK\r\n",
                  "VERSION text not usable: body of 20 bytes\r\n", false},
        CheckCase{"empty_body", kRing0.c_str(), "\r\n<<<\r\nOK\r\n",
                  "VERSION text not usable: body of 0 bytes\r\n", false},
        CheckCase{"no_body_marker", kRing106.c_str(), "\r\nERROR\r\n",
                  "VERSION text not usable: no body received\r\n", false},
        CheckCase{"body_shorter_than_announced", kRing106.c_str(), "\r\n<<<2.0",
                  "Firmware Version 2.0 Found\r\n", false},
        CheckCase{"body_of_65541_bytes", kRing65541.c_str(), "\r\n<<<1.0.7\r\n\r\nOK\r\n",
                  "VERSION text not usable: body of 65541 bytes\r\n", false},
        CheckCase{"body_size_beyond_any_width", kRingHuge.c_str(), "\r\n<<<1.0.7\r\n\r\nOK\r\n",
                  "VERSION text not usable: body of 1000000", false},
        CheckCase{"three_bytes_of_a_newer_text", kRing3.c_str(), "\r\n<<<2.0.0\r\n\r\nOK\r\n",
                  "Firmware Version 2.0 Found\r\n", false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// ---- one attempt at a time ----

// No packet service for the first 5 minutes: the download task waits for registration.
class UpdateBusy : public vmtest::ModuleTest {
 protected:
  std::string scenarioText() override { return "ps searching\nat 5m ps home\n"; }
  void SetUp() override {
    ModuleTest::SetUp();
    azx_tasks_init();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
  }
  // Counts how often a text occurs in the log. The search resumes one byte after each hit, so
  // overlapping hits would count too.
  static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

TEST_F(UpdateBusy, ASecondRequestWhileADownloadRunsIsRefused) {
  // A known directory is set first, so that the SMS further down can be seen to leave it alone.
  std::snprintf(otaPath, sizeof otaPath, "/fw/");
  DeviceFirmwareUpdate();
  // Back after the 61 s hand-over, while the attempt still waits for registration.
  EXPECT_TRUE(ftp_attempt_running());
  // Both calls must come back refused while the first attempt holds the download. Together with
  // the SMS command they make the three refusals counted below.
  DeviceFirmwareUpdate();
  checkUpdate();
  // A new directory by SMS while the attempt runs leaves the one the attempt works with.
  char sender[] = "+919876543210";
  char command[] = "SW UPDATE:/other/";
  parseCommand(sender, command);
  EXPECT_STREQ(otaPath, "/fw/");
  std::string log = usb0();
  // Three refusals but one start: the request after the first, the update check and the SMS each
  // log the refusal, and none of them reaches the download task.
  EXPECT_EQ(occurrences(log, "Firmware update already in progress, request refused\r\n"), 3);
  EXPECT_EQ(occurrences(log, "Firmware Update is in Progress...\r\n"), 1);
  EXPECT_EQ(log.find("checking for update...\r\n"), std::string::npos) << "no HTTP exchange";
  EXPECT_EQ(occurrences(log, "INIT\r\n"), 1);

  // The registration wait ends at 180 s; then a request is taken again.
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(130000));
  // The hand-over of 61 s and the sleep of 130 s make about 191 s, past the 180 s limit but before
  // packet service returns at 5 minutes. The log is read again because the earlier copy lacks the
  // new lines.
  log = usb0();
  EXPECT_NE(log.find("Not registered to network after 180 s, download not started\r\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(ftp_attempt_running());
  DeviceFirmwareUpdate();
  // usb0() still holds the first attempt's line, so 2 means one new start.
  EXPECT_EQ(occurrences(usb0(), "INIT\r\n"), 2);
}

// Packet service goes between the registration and the context's activation.
class UpdateNoContext : public UpdateBusy {
 protected:
  // Service is lost from 2 s on for 10 minutes, which outlasts the whole test.
  std::string scenarioText() override { return "coverage-gap 2s 10m\n"; }
};

TEST_F(UpdateNoContext, TheContextWaitEndsWithALogLine) {
  // The attempt registers at once and asks for the context 2 s later, inside the gap.
  DeviceFirmwareUpdate();
  // The context is asked for after about 2 s and waited for 60 s, so the wait ends at about 62 s,
  // just after the 61 s hand-over. The extra 10 s carry the test past that point.
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(10000));
  std::string log = usb0();
  // Registration has to succeed first; otherwise the attempt would have ended in the other wait
  // and this test would show nothing about the context.
  EXPECT_NE(log.find("Module is registered to network\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Data context not active after 60 s, download not started\r\n"),
            std::string::npos)
      << log;
  // The attempt must end before the FTP client starts, and without trying to take down a context
  // that was not active.
  EXPECT_EQ(log.find("Start ftp client...\r\n"), std::string::npos);
  EXPECT_EQ(log.find("CANNOT DEACTIVATE PDP"), std::string::npos);
  EXPECT_FALSE(ftp_attempt_running());
}

// The platform refuses the event group of the attempt.
class UpdateNoEventGroup : public UpdateBusy {
 protected:
  // Only the first creation of an event group fails, so the second request in the same boot can
  // succeed.
  std::string scenarioText() override { return "fault call m2mb_os_ev_init nth 1\n"; }
};

TEST_F(UpdateNoEventGroup, TheAttemptStopsAndALaterRequestIsTaken) {
  DeviceFirmwareUpdate();
  std::string log = usb0();
  EXPECT_NE(log.find("m2mb_os_ev_init failed!\r\n"), std::string::npos) << log;
  // Without its event group the attempt has nothing to wait on, so it must end before the
  // registration wait.
  EXPECT_EQ(log.find("Waiting for registration"), std::string::npos);
  EXPECT_FALSE(ftp_attempt_running());
  DeviceFirmwareUpdate();
  // The success line can come only from the second request, which shows that the first one gave
  // the attempt back.
  EXPECT_NE(usb0().find("m2mb_os_ev_init success\r\n"), std::string::npos);
}

// Registered with data at once, and no FTP server on the map: each attempt ends quickly with a
// failed connection.
class UpdateRepeated : public UpdateBusy {
 protected:
  std::string scenarioText() override { return ""; }
};

TEST_F(UpdateRepeated, EveryAttemptOfABootGoesToTheOneDownloadTask) {
  // More attempts than the task table has slots.
  const int attempts = AZX_TASKS_MAX_TASKS + 2;
  for (int i = 0; i < attempts; ++i) {
    DeviceFirmwareUpdate();
    // An attempt still running would cause the next request to be refused and spoil the counts
    // below, so the loop stops at once.
    ASSERT_FALSE(ftp_attempt_running()) << "attempt " << i << " still running";
  }
  std::string log = usb0();
  // One INIT per attempt shows that every request reached the download task and none was refused.
  EXPECT_EQ(occurrences(log, "INIT\r\n"), attempts) << log.substr(log.size() - 2000);
  EXPECT_EQ(occurrences(log, "failed connecting.. \r\n"), attempts);
  // With a new task for each attempt the table would be full before the loop ended, and this line
  // would appear.
  EXPECT_EQ(log.find("Cannot create task!"), std::string::npos);
  // The table still has room for the rest of the application.
  EXPECT_GT(azx_tasks_createTask((char*)"OTHER", AZX_TASKS_STACK_S, 1, AZX_TASKS_MBOX_S,
                                 [](INT32, INT32, INT32) -> INT32 { return 0; }),
            0);
}

TEST_F(UpdateBusy, AFullTaskTableLogsAndSkipsTheLongWait) {
  // Fill every slot of the task table.
  for (int i = 0; i < AZX_TASKS_MAX_TASKS; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FILL%d", i);
    // Each creation must succeed. If one failed, a slot could stay free and the update would find
    // room for its task.
    ASSERT_GT(azx_tasks_createTask(name, AZX_TASKS_STACK_S, 1, AZX_TASKS_MBOX_S,
                                   [](INT32, INT32, INT32) -> INT32 { return 0; }),
              0);
  }
  // The time is taken after the set-up and the filling, so the limit below covers the request
  // alone.
  double before = elapsedMs();
  DeviceFirmwareUpdate();
  std::string log = usb0();
  EXPECT_NE(log.find("Cannot create task!\r\n"), std::string::npos);
  // 2 s is far below the 61 s that a started download takes, so a pass means the hand-over wait
  // was skipped.
  EXPECT_LT(elapsedMs() - before, 2000.0);
  EXPECT_FALSE(ftp_attempt_running()) << "a failed start gives the attempt back";
}

}  // namespace
