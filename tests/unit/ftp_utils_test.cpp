// Download parameters (defaults, ota_config.txt and its refusals), the tokenizer and the FTP
// client's progress and log hooks.
#include "ftp_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "M2MB_main.h"
#include "commands.h"
#include "sms.h"
#include "at_sync.h"
#include "azx_log.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"
#include "settings.h"

namespace {

// ---- tokenizer ----

TEST(FtpUtilsTokenizer, SplitsAtTheSeparatorAndMergesLinesWithoutOne) {
  char text[] = "a,one\nb\nc,two\n,three";
  char* m = nullptr;
  std::vector<std::string> values;
  for (char* v = mystrtok(&m, text, ','); v != nullptr; v = mystrtok(&m, nullptr, ',')) {
    values.push_back(v);
    mystrtok(&m, nullptr, '\n');
  }
  // "b\nc" has no comma of its own: it runs on to the next one. An empty value is a value.
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b\nc", ""}));

  char last[] = "tail";
  EXPECT_STREQ(mystrtok(&m, last, ','), "tail");
  EXPECT_EQ(mystrtok(&m, nullptr, ','), nullptr) << "nothing left after the end of the text";
  EXPECT_EQ(mystrtok(&m, nullptr, ','), nullptr);
  char empty[] = "";
  EXPECT_EQ(mystrtok(&m, empty, ','), nullptr);
}

TEST(FtpUtilsHooks, FileTitleIsTheTextAfterTheFirstSlash) {
  EXPECT_STREQ(get_file_title("/platform/src/azx_ftp.cpp"), "platform/src/azx_ftp.cpp");
  EXPECT_STREQ(get_file_title("src\\ftp.c"), "ftp.c");
  EXPECT_STREQ(get_file_title("ftp.c"), "ftp.c");
  EXPECT_STREQ(get_file_title(""), "");
}

// ---- on a module: files and the log ----

class FtpUtils : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    std::memset(otaPath, 0, sizeof otaPath);
    std::snprintf(APN, sizeof APN, "%s", "gprs.example.net");
  }
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(root() / "data/azc/mod");
    std::ofstream(root() / "data/azc/mod/ota_config.txt", std::ios::binary) << text;
  }
  // The parameters as one comparable record.
  static std::vector<std::string> parameters() {
    return {gAPN,
            gFTP_Address,
            gFTP_UserName,
            gFTP_PassWord,
            gRemoteFileURI,
            gLocalDestinationAppName,
            gLocalOriginalAppName};
  }
  static std::vector<std::string> defaults() {
    return {"gprs.example.net",
            UPDATE_SERVER_HOST,
            OTA_FTP_USER,
            OTA_FTP_PASSWORD,
            "/norvane/4G/pelmar/r2uvor_e2.bin",
            "r2uvor_e2.bin",
            "r2odid.bin"};
  }
};

const char* kEightLines =
    "apn.example.org,APN\n"
    "files.example.org,FTP server host\n"
    "21,FTP port\n"
    "fieldunit,user name\n"
    "s3cr3t-pw,password\n"
    "/images/r2uvor_e2.bin,remote file\n"
    "new_app.bin,local name of the new image\n"
    "r2odid.bin,local name of the running application\n";

TEST_F(FtpUtils, DefaultsWithoutFileOrPath) {
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), -1);
  EXPECT_EQ(parameters(), defaults());
  std::string log = usb0();
  EXPECT_NE(log.find("Opening /data/azc/mod/ota_config.txt in read mode..\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Cannot extract parameters"), std::string::npos);
}

TEST_F(FtpUtils, UpdatePathPrefixesTheImageName) {
  struct {
    const char* path;
    const char* remote;
  } cases[] = {{"/fw/", "/fw/r2uvor_e2.bin"}, {"/fw", "/fwr2uvor_e2.bin"}, {"", nullptr}};
  for (const auto& c : cases) {
    std::snprintf(otaPath, sizeof otaPath, "%s", c.path);
    configureParameters();
    EXPECT_STREQ(gRemoteFileURI, c.remote ? c.remote : "/norvane/4G/pelmar/r2uvor_e2.bin");
  }
  // The longest path a command can set still leaves room for the name.
  std::memset(otaPath, 'p', sizeof otaPath - 1);
  otaPath[sizeof otaPath - 1] = 0;
  configureParameters();
  EXPECT_EQ(std::string(gRemoteFileURI), std::string(144, 'p') + "r2uvor_e2.bin");
}

TEST_F(FtpUtils, SwUpdateCommandSetsTheRemotePath) {
  ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
  char sender[] = "+919876543210";
  char text[] = "SW UPDATE:/fw/";
  // Without the task framework the hand-over fails at once; the path is what counts here.
  parseCommand(sender, text);
  configureParameters();
  EXPECT_STREQ(gRemoteFileURI, "/fw/r2uvor_e2.bin");
}

TEST_F(FtpUtils, EightLinesOverrideEverythingAndThePasswordIsNotLogged) {
  std::snprintf(otaPath, sizeof otaPath, "/fw/");
  writeConfig(kEightLines);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), 1);
  EXPECT_EQ(parameters(), (std::vector<std::string>{
                              "apn.example.org", "files.example.org", "fieldunit", "s3cr3t-pw",
                              "/images/r2uvor_e2.bin", "new_app.bin", "r2odid.bin"}));
  std::string log = usb0();
  for (const char* line :
       {"Set APN to: <<apn.example.org>>\r\n", "Set FTP URL to: <<files.example.org>>\r\n",
        "Set FTP PORT to: 21\r\n", "Set FTP USER to: <<fieldunit>>\r\n",
        "Set FTP FILE URI to: <</images/r2uvor_e2.bin>>\r\n",
        "Set LOCAL FINAL APP NAME to: <<new_app.bin>>\r\n",
        "Set LOCAL ORIGINAL APP NAME to: <<r2odid.bin>>\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << "the password is never logged";
}

TEST_F(FtpUtils, PortLineDecidesTheAddress) {
  struct {
    const char* port;
    const char* address;
  } cases[] = {{"21", "files.example.org"},
               {"2121", "files.example.org:2121"},
               {"", "files.example.org:0"},
               {"990", "files.example.org:990"}};
  for (const auto& c : cases) {
    std::string text = kEightLines;
    text.replace(text.find("21,FTP port"), 2, c.port);
    writeConfig(text);
    configureParameters();
    EXPECT_EQ(readConfigFromFile(), 1) << c.port;
    EXPECT_STREQ(gFTP_Address, c.address);
  }
}

struct RefusedCase {
  const char* name;
  int line;  // 0-based line of kEightLines whose value is replaced
  std::string value;
};

class FtpUtilsRefused : public FtpUtils, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(FtpUtilsRefused, FileIsTreatedAsIncompleteAndDefaultsStay) {
  const RefusedCase& c = GetParam();
  std::vector<std::string> lines;
  std::string all = kEightLines;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(all.substr(start, end - start));
  }
  std::string& line = lines[c.line];
  line = c.value + line.substr(line.find(','));
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  writeConfig(text);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), -1);
  EXPECT_EQ(parameters(), defaults());
  EXPECT_NE(usb0().find("Cannot extract parameters from file!!\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FtpUtilsRefused,
    ::testing::Values(RefusedCase{"new_name_with_slash", 6, "sub/app.bin"},
                      RefusedCase{"new_name_up", 6, "../../../etc/app.bin"},
                      RefusedCase{"new_name_dots", 6, ".."},
                      RefusedCase{"new_name_backslash", 6, "a\\b.bin"},
                      RefusedCase{"old_name_with_slash", 7, "/data/azc/mod/r2odid.bin"},
                      RefusedCase{"old_name_up", 7, "../r2odid.bin"},
                      RefusedCase{"same_file_for_both", 6, "r2odid.bin"},
                      RefusedCase{"signature_over_the_old", 7, "new_app.bin.sig"},
                      RefusedCase{"new_name_too_long", 6, std::string(114, 'n')},
                      RefusedCase{"old_name_too_long", 7, std::string(114, 'o')},
                      RefusedCase{"apn_too_long", 0, std::string(100, 'a')},
                      RefusedCase{"user_too_long", 3, std::string(100, 'u')},
                      RefusedCase{"password_too_long", 4, std::string(100, 'p')},
                      RefusedCase{"remote_too_long", 5, "/" + std::string(255, 'r')}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(FtpUtils, LongestValuesThatFitAreTaken) {
  // Labels left out, so that the longest values fit the 512 bytes of the file.
  std::string text = "a,\nh,\n21,\nu,\n" + std::string(99, 'p') + ",\n/" + std::string(254, 'r') +
                     ",\n" + std::string(113, 'n') + ",\no,\n";
  ASSERT_LE(text.size(), 512u);
  writeConfig(text);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), 1);
  EXPECT_EQ(std::strlen(gLocalDestinationAppName), 113u);
  EXPECT_EQ(std::strlen(gRemoteFileURI), 255u);
  EXPECT_EQ(std::strlen(gFTP_PassWord), 99u);
  EXPECT_STREQ(gLocalOriginalAppName, "o");
}

TEST_F(FtpUtils, SevenLinesChangeNothing) {
  std::string text = kEightLines;
  text = text.substr(0, text.rfind("r2odid.bin,"));
  writeConfig(text);
  std::snprintf(otaPath, sizeof otaPath, "/fw/");
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), -1);
  std::vector<std::string> expected = defaults();
  expected[4] = "/fw/r2uvor_e2.bin";
  EXPECT_EQ(parameters(), expected);
  EXPECT_NE(usb0().find("Cannot extract parameters from file!!\r\n"), std::string::npos);
}

TEST_F(FtpUtils, FileLongerThan512BytesIsNotApplied) {
  // 512 bytes exactly is read whole; one byte more would be cut and is refused.
  std::string text = kEightLines;
  std::string exact = text.substr(0, text.size() - 1) + std::string(512 - text.size(), 'x') + "\n";
  ASSERT_EQ(exact.size(), 512u);
  writeConfig(exact);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), 1);
  EXPECT_STREQ(gLocalOriginalAppName, "r2odid.bin");

  writeConfig(exact + "y");
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), -1);
  EXPECT_EQ(parameters(), defaults());
}

TEST_F(FtpUtils, ProgressLinesWithAndWithoutTheSize) {
  char remote[] = "/fw/r2uvor_e2.bin";
  REMFILE file{nullptr, 200000, remote};
  EXPECT_EQ(log_progress(nullptr, 4097, &file), 1);
  file.fsz = 0;
  EXPECT_EQ(log_progress(nullptr, 8194, &file), 1);
  std::string log = usb0();
  EXPECT_NE(log.find("/fw/r2uvor_e2.bin  2.05% 4097\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("/fw/r2uvor_e2.bin 8194\r\n"), std::string::npos) << log;
}

TEST_F(FtpUtils, DebugHookPrefixesErrorsAndNeverShowsThePassword) {
  configureParameters();
  std::snprintf(gFTP_PassWord, sizeof gFTP_PassWord, "%s", "hunter2x");
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(1234));
  UINT32 up = get_uptime();
  ASSERT_GE(up, 1234u);
  ftp_debug_hk(AZX_FTP_DEBUG_HOOK_ERROR, "ftp_login", "/platform/ftp.cpp", 42,
               "PASS %s refused %d\r\n", "hunter2x", 530);
  ftp_debug_hk(AZX_FTP_DEBUG_HOOK_INFO, "f", "/x.c", 1, "plain %s\r\n", "text");
  std::string log = usb0();
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "%5u.%03u %6s - %15s:%-4d - %32s - PASS ******** refused 530\r\n", up / 1000,
                up % 1000, "ERR - ", "platform/ftp.cpp", 42, "ftp_login");
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_NE(log.find("plain text\r\n"), std::string::npos);
  EXPECT_EQ(log.find("hunter2x"), std::string::npos);
}

// Text that goes into an FTP command must not carry a control character: the attempt stops
// before it asks for anything.
TEST_F(FtpUtils, ControlCharactersInThePathsStartNothing) {
  struct {
    const char* name;
    std::string otaPath;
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
    std::filesystem::remove(root() / "data/azc/mod/ota_config.txt");
    if (!c.config.empty()) writeConfig(c.config);
    std::string before = usb0();
    EXPECT_EQ(msgFTPTask(0, 0, 0), -1) << c.name;
    std::string log = usb0().substr(before.size());
    EXPECT_NE(log.find("Download parameters hold control characters, download not started\r\n"),
              std::string::npos)
        << c.name << log;
    EXPECT_EQ(log.find("m2mb_os_ev_init"), std::string::npos) << c.name;
    EXPECT_FALSE(ftp_attempt_running());
  }
}

}  // namespace
