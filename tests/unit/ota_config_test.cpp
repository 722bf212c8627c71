// Download parameters: the defaults, ota_config.txt and its refusals, the tokenizer, and the
// download leftovers start-up removes.
#include "ota_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "commands.h"
#include "ftp_utils.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"
#include "ota_module_test.h"
#include "settings.h"
#include "sms.h"

namespace {

// ---- tokenizer ----

TEST(OtaConfigTokenizer, SplitsAtTheSeparatorAndMergesLinesWithoutOne) {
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

// ---- on a module: files and the log ----

class OtaConfig : public OtaModuleTest {
 protected:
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

TEST_F(OtaConfig, DefaultsWithoutFileOrPath) {
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), -1);
  EXPECT_EQ(parameters(), defaults());
  std::string log = usb0();
  EXPECT_NE(log.find("Opening /data/azc/mod/ota_config.txt in read mode..\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Cannot extract parameters"), std::string::npos);
}

TEST_F(OtaConfig, UpdatePathPrefixesTheImageName) {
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

TEST_F(OtaConfig, SwUpdateCommandSetsTheRemotePath) {
  ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
  char sender[] = "+919876543210";
  char text[] = "SW UPDATE:/fw/";
  // Without the task framework the hand-over fails at once; the path is what counts here.
  parseCommand(sender, text);
  configureParameters();
  EXPECT_STREQ(gRemoteFileURI, "/fw/r2uvor_e2.bin");
}

TEST_F(OtaConfig, EightLinesOverrideEverythingAndThePasswordIsNotLogged) {
  std::snprintf(otaPath, sizeof otaPath, "/fw/");
  writeConfig(kEightLines);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), 0);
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

TEST_F(OtaConfig, PortLineDecidesTheAddress) {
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
    EXPECT_EQ(readConfigFromFile(), 0) << c.port;
    EXPECT_STREQ(gFTP_Address, c.address);
  }
}

struct RefusedCase {
  const char* name;
  int line;  // 0-based line of kEightLines whose value is replaced
  std::string value;
};

class OtaConfigRefused : public OtaConfig, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(OtaConfigRefused, FileIsTreatedAsIncompleteAndDefaultsStay) {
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
    Values, OtaConfigRefused,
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

// Local names that are files of the application's own: the download would overwrite them, or
// the swap rename the new image over them.
struct OwnNameCase {
  const char* name;
  int line;  // 6: the download name, 7: the name of the running application
  std::string value;
  const char* reason;
};

class OtaConfigOwnNames : public OtaConfig, public ::testing::WithParamInterface<OwnNameCase> {};

TEST_P(OtaConfigOwnNames, AreRefusedWithALineAndTheDefaultsStay) {
  const OwnNameCase& c = GetParam();
  std::string text = kEightLines;
  size_t at = 0;
  for (int i = 0; i < c.line; ++i) at = text.find('\n', at) + 1;
  text.replace(at, text.find(',', at) - at, c.value);
  writeConfig(text);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), -1);
  EXPECT_EQ(parameters(), defaults());
  std::string line =
      std::string("/data/azc/mod/ota_config.txt refused: the ") + c.reason + ", defaults used\r\n";
  EXPECT_NE(usb0().find(line), std::string::npos) << usb0();
}

INSTANTIATE_TEST_SUITE_P(
    Names, OtaConfigOwnNames,
    ::testing::Values(
        OwnNameCase{"download_onto_the_running_image", 6, "r2odid.bin",
                    "download name r2odid.bin is the running image"},
        OwnNameCase{"download_onto_the_running_image_in_capitals", 6, "R2ODID.BIN",
                    "download name R2ODID.BIN is the running image"},
        OwnNameCase{"download_onto_config", 6, "config.txt",
                    "download name config.txt is a settings file"},
        OwnNameCase{"download_onto_devicestate", 6, "devicestate.txt",
                    "download name devicestate.txt is a settings file"},
        OwnNameCase{"download_onto_ota_config", 6, "ota_config.txt",
                    "download name ota_config.txt is a settings file"},
        OwnNameCase{"download_onto_a_log_file", 6, "tracker.log",
                    "download name tracker.log is a log file"},
        OwnNameCase{"download_onto_the_kept_image", 6, "kept_app.bin",
                    "download name kept_app.bin is a file of the update trial"},
        OwnNameCase{"application_onto_the_trial_record", 7, "update_trial.txt",
                    "application name update_trial.txt is a file of the update trial"},
        OwnNameCase{"download_onto_a_trial_file_being_written", 6, "update_refused.txt.tmp",
                    "download name update_refused.txt.tmp is a file of the update trial"},
        OwnNameCase{"download_empty", 6, "", "download name is empty"},
        OwnNameCase{"download_with_control_bytes", 6, "a\x1b[2Jb.bin",
                    "download name holds control characters"},
        OwnNameCase{"application_onto_devicestate", 7, "devicestate.txt",
                    "application name devicestate.txt is a settings file"},
        OwnNameCase{"application_onto_config", 7, "Config.txt",
                    "application name Config.txt is a settings file"},
        OwnNameCase{"application_onto_ota_config", 7, "ota_config.txt",
                    "application name ota_config.txt is a settings file"},
        OwnNameCase{"application_onto_a_log_chunk", 7, "tracker.log.2",
                    "application name tracker.log.2 is a log file"},
        OwnNameCase{"application_is_the_download", 7, "NEW_APP.bin",
                    "application name NEW_APP.bin is also the download name"},
        OwnNameCase{"application_is_the_downloads_manifest", 7, "new_app.bin.sig",
                    "application name new_app.bin.sig is also the download name"}),
    [](const ::testing::TestParamInfo<OwnNameCase>& info) { return info.param.name; });

TEST_F(OtaConfig, LongestValuesThatFitAreTaken) {
  // Labels left out, so that the longest values fit the 512 bytes of the file.
  std::string text = "a,\nh,\n21,\nu,\n" + std::string(99, 'p') + ",\n/" + std::string(254, 'r') +
                     ",\n" + std::string(113, 'n') + ",\no,\n";
  ASSERT_LE(text.size(), 512u);
  writeConfig(text);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), 0);
  EXPECT_EQ(std::strlen(gLocalDestinationAppName), 113u);
  EXPECT_EQ(std::strlen(gRemoteFileURI), 255u);
  EXPECT_EQ(std::strlen(gFTP_PassWord), 99u);
  EXPECT_STREQ(gLocalOriginalAppName, "o");
}

TEST_F(OtaConfig, SevenLinesChangeNothing) {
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

TEST_F(OtaConfig, FileLongerThan512BytesIsNotApplied) {
  // 512 bytes exactly is read whole; one byte more would be cut and is refused.
  std::string text = kEightLines;
  std::string exact = text.substr(0, text.size() - 1) + std::string(512 - text.size(), 'x') + "\n";
  ASSERT_EQ(exact.size(), 512u);
  writeConfig(exact);
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), 0);
  EXPECT_STREQ(gLocalOriginalAppName, "r2odid.bin");

  writeConfig(exact + "y");
  configureParameters();
  EXPECT_EQ(readConfigFromFile(), -1);
  EXPECT_EQ(parameters(), defaults());
}

// What a power cut can leave of a download goes at start-up; nothing else is touched.
TEST_F(OtaConfig, StartUpRemovesDownloadLeftoversOnly) {
  struct {
    const char* name;
    std::string config;    // ota_config.txt, none when empty
    const char* leftover;  // the download name whose files are left
  } cases[] = {
      {"default_names", "", "r2uvor_e2.bin"},
      {"names_of_ota_config", kEightLines, "new_app.bin"},
  };
  std::filesystem::path app = root() / "data/azc/mod";
  for (const auto& c : cases) {
    std::filesystem::remove_all(app);
    std::filesystem::create_directories(app);
    if (!c.config.empty()) writeConfig(c.config);
    for (const char* keep : {"r2odid.bin", "config.txt", "devicestate.txt", "other.bin.sig"}) {
      std::ofstream(app / keep) << keep;
    }
    std::ofstream(app / c.leftover) << "half an image";
    std::ofstream(app / (std::string(c.leftover) + ".sig")) << "a stale manifest";
    removeDownloadLeftovers();
    EXPECT_FALSE(std::filesystem::exists(app / c.leftover)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(app / (std::string(c.leftover) + ".sig"))) << c.name;
    for (const char* keep : {"r2odid.bin", "config.txt", "devicestate.txt", "other.bin.sig"}) {
      EXPECT_EQ(readFile(app / keep), keep) << c.name;
    }
    if (!c.config.empty()) {
      EXPECT_TRUE(std::filesystem::exists(app / "ota_config.txt"));
    }
  }
  // Nothing to remove: nothing said.
  std::string before = usb0();
  removeDownloadLeftovers();
  EXPECT_EQ(usb0(), before);
}

}  // namespace
