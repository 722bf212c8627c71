// The FTP client's progress and log hooks, and the attempt's refusal of parameters that would
// carry a control character into an FTP command.
#include "ftp_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "commands.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"
#include "ota_module_test.h"
#include "settings.h"
#include "sms.h"

namespace {

// The cut falls at the first separator, '/' or '\\', not at the last. A leading slash therefore
// costs only itself and the directories stay in the title, while text without a separator, the
// empty string included, comes back whole.
TEST(FtpUtilsHooks, FileTitleIsTheTextAfterTheFirstSlash) {
  EXPECT_STREQ(get_file_title("/platform/src/azx_ftp.cpp"), "platform/src/azx_ftp.cpp");
  EXPECT_STREQ(get_file_title("src\\ftp.c"), "ftp.c");
  EXPECT_STREQ(get_file_title("ftp.c"), "ftp.c");
  EXPECT_STREQ(get_file_title(""), "");
}

// ---- on a module: files and the log ----

class FtpUtils : public OtaModuleTest {};

TEST_F(FtpUtils, ProgressLinesWithAndWithoutTheSize) {
  char remote[] = "/fw/r2uvor_e2.bin";
  REMFILE file{nullptr, 200000, remote};
  // 4097 of 200000 bytes is 2.0485 percent, which the line rounds to 2.05%.
  EXPECT_EQ(log_progress(nullptr, 4097, &file), 1);
  // A size of 0 leaves nothing to divide by, so the line drops the percentage and shows the byte
  // count alone. The return value stays 1.
  file.fsz = 0;
  EXPECT_EQ(log_progress(nullptr, 8194, &file), 1);
  std::string log = usb0();
  EXPECT_NE(log.find("/fw/r2uvor_e2.bin  2.05% 4097\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("/fw/r2uvor_e2.bin 8194\r\n"), std::string::npos) << log;
}

TEST_F(FtpUtils, DebugHookPrefixesErrorsAndNeverShowsThePassword) {
  configureParameters();
  // The password is set after the parameters are configured, so that the text to be masked is the
  // one passed to the hook below.
  std::snprintf(gFTP_PassWord, sizeof gFTP_PassWord, "%s", "hunter2x");
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(1234));
  // The expected line holds this very millisecond, so nothing that lets time pass may come between
  // this read and the hook call.
  UINT32 up = get_uptime();
  ASSERT_GE(up, 1234u);
  ftp_debug_hk(AZX_FTP_DEBUG_HOOK_ERROR, "ftp_login", "/platform/ftp.cpp", 42,
               "PASS %s refused %d\r\n", "hunter2x", 530);
  ftp_debug_hk(AZX_FTP_DEBUG_HOOK_INFO, "f", "/x.c", 1, "plain %s\r\n", "text");
  std::string log = usb0();
  char expected[200];
  // The widths are minimums: the title "platform/ftp.cpp" has 16 characters and is not cut by
  // %15s. The eight characters of the password become eight stars.
  std::snprintf(expected, sizeof expected,
                "%5u.%03u %6s - %15s:%-4d - %32s - PASS ******** refused 530\r\n", up / 1000,
                up % 1000, "ERR - ", "platform/ftp.cpp", 42, "ftp_login");
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_NE(log.find("plain text\r\n"), std::string::npos);
  EXPECT_EQ(log.find("hunter2x"), std::string::npos);
}

TEST_F(FtpUtils, DebugHookEscapesServerTextButKeepsTheLineEnd) {
  configureParameters();
  // A server reply that quotes the password inside colour codes and a line of its own.
  ftp_debug_hk(AZX_FTP_DEBUG_HOOK_INFO, "f", "/x.c", 1, "%s\r\n",
               "550 \x1b[31m" OTA_FTP_PASSWORD "\x1b[0m\r\nFAKE LINE\\");
  std::string log = usb0();
  // Only the CR LF at the very end of the formatted text stays raw. The one inside the server's
  // text turns into \x0D\x0A and its backslash into \x5C, so a quoted escape can be told from a
  // real one. The mask has one star per password character.
  EXPECT_NE(log.find("550 \\x1B[31m" + std::string(strlen(OTA_FTP_PASSWORD), '*') +
                     "\\x1B[0m\\x0D\\x0AFAKE LINE\\x5C\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find(OTA_FTP_PASSWORD), std::string::npos);
}

// Text that goes into an FTP command must not carry a control character: the attempt stops
// before it asks for anything.
TEST_F(FtpUtils, ControlCharactersInThePathsStartNothing) {
  struct {
    const char* name;
    std::string otaPath;
    // Text for the configuration file; when empty, the case runs without that file.
    std::string config;
  } cases[] = {
      {"ota_path", "/fw/\r\nDELE r2odid.bin\r\n", ""},
      {"remote_path_line", "",
       std::string(kEightLines).replace(std::string(kEightLines).find("/images"), 1, "\x07")},
      {"user_line", "",
       std::string(kEightLines).replace(std::string(kEightLines).find("fieldunit"), 1, "\x1b")},
  };
  for (const auto& c : cases) {
    std::snprintf(otaPath, sizeof otaPath, "%s", c.otaPath.c_str());
    // The file of the previous case would otherwise still be there and could stop the attempt in
    // place of the value under test.
    std::filesystem::remove(root() / "data/azc/mod/ota_config.txt");
    if (!c.config.empty()) writeConfig(c.config);
    // usb0() gives the whole log so far, so its length before the call marks where this attempt's
    // lines begin.
    std::string before = usb0();
    EXPECT_EQ(msgFTPTask(0, 0, 0), -1) << c.name;
    std::string log = usb0().substr(before.size());
    EXPECT_NE(log.find("Download parameters hold control characters, download not started\r\n"),
              std::string::npos)
        << c.name << log;
    EXPECT_EQ(log.find("m2mb_os_ev_init"), std::string::npos) << c.name;
    // A refused attempt must not leave itself marked as running.
    EXPECT_FALSE(ftp_attempt_running());
  }
}

}  // namespace
