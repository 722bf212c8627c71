// The configuration and device-state records: exact bytes on flash and what start-up reads back.
#include "file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "M2MB_main.h"
#include "azx_log.h"
#include "module_fixture.h"

namespace {

class FileRecords : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
  }
  std::filesystem::path app(const char* name) const { return root() / "data/azc/mod" / name; }
  void put(const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen(app(name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::string mobNoText() const {
    return std::string(reinterpret_cast<const char*>(mobNo),
                       strnlen(reinterpret_cast<const char*>(mobNo), 15));
  }
};

TEST_F(FileRecords, MissingConfigurationReadsAsFirstRun) {
  configData[0] = 7;
  readConfig();
  EXPECT_EQ(std::memcmp(configData, "\0\0\0\0", 4), 0);
  EXPECT_NE(usb0().find("Received -1 bytes from file\r\n"), std::string::npos);
}

TEST_F(FileRecords, IntervalIsStoredLittleEndianAndReadBack) {
  configData[0] = 1;
  txSleepTime = 256;
  writeConfigToFlash();
  EXPECT_EQ(readFile(app("config.txt")), std::string("\x01\x00\x00\x01", 4));
  EXPECT_NE(usb0().find("Buffer written successfully into file. 4 bytes were written.\r\n"),
            std::string::npos);
  std::memset(configData, 0, 4);
  readConfig();
  EXPECT_EQ(configData[0], 1);
  EXPECT_EQ(configData[2] | (configData[3] << 8), 256);
}

TEST_F(FileRecords, ShortConfigurationLeavesTheRestZero) {
  put("config.txt", std::string("\x01\x00", 2));
  readConfig();
  EXPECT_EQ(configData[0], 1);
  EXPECT_EQ(configData[2], 0);
  EXPECT_EQ(configData[3], 0);
}

TEST_F(FileRecords, StoppingNumberFillsTheRecordAndStopsTransmissionAfterARestart) {
  std::memcpy(mobNo, "+441234567890", 14);  // 13 characters and the terminator
  writeDeviceStateToFlash();
  EXPECT_EQ(readFile(app("devicestate.txt")), "+441234567890");
  std::memset(mobNo, 0, sizeof mobNo);
  start = 1;
  readDeviceState();
  EXPECT_EQ(mobNoText(), "+441234567890");
  EXPECT_EQ(start, 0);
  EXPECT_NE(usb0().find("Start value = 0\r\n"), std::string::npos);
}

TEST_F(FileRecords, ClearedNumberWritesThirteenFillerBytesWithoutReadingPastIt) {
  // A cleared mobNo has no terminator; the bytes after it in memory must not reach the file.
  std::memset(mobNo, 0xFF, sizeof mobNo);
  writeDeviceStateToFlash();
  EXPECT_EQ(readFile(app("devicestate.txt")), std::string(13, '\xff'));
  start = 0;
  readDeviceState();
  EXPECT_EQ(start, 1);
}

TEST_F(FileRecords, ShortNumberIsPaddedWithFiller) {
  std::memset(mobNo, 0, sizeof mobNo);
  std::memcpy(mobNo, "+9112345", 8);
  writeDeviceStateToFlash();
  EXPECT_EQ(readFile(app("devicestate.txt")), std::string("+9112345") + std::string(5, '\xff'));
}

struct StateCase {
  const char* name;
  std::string record;
  std::string mobNo;
  int start;
};

class DeviceStateRecords : public FileRecords, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DeviceStateRecords, ReadBack) {
  const StateCase& c = GetParam();
  if (!c.record.empty() || std::string(c.name) == "empty_file") put("devicestate.txt", c.record);
  readDeviceState();
  EXPECT_EQ(start, c.start);
  if (c.start == 0) {
    EXPECT_EQ(mobNoText(), c.mobNo);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, DeviceStateRecords,
    ::testing::Values(
        StateCase{"no_file", "", "", 1}, StateCase{"empty_file", "", "", 1},
        StateCase{"all_filler", std::string(13, '\xff'), "", 1},
        StateCase{"digits_then_letters", "+1234567abc\xff\xff", "+1234567", 0},
        StateCase{"full_number", "+919876543210", "+919876543210", 0},
        // Sixteen digits read: the number is cut at 14 characters so mobNo keeps its terminator.
        StateCase{"longer_than_the_record", "1234567890123456", "12345678901234", 0}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST_F(FileRecords, EraseReportsSuccessAndFailure) {
  put("config.txt", "abcd");
  fileErase((char*)config_file_name);
  EXPECT_FALSE(std::filesystem::exists(app("config.txt")));
  EXPECT_NE(usb0().find("Deleting File  : /data/azc/mod/config.txt\r\n"), std::string::npos);
  EXPECT_NE(usb0().find("/data/azc/mod/config.txt deleted successfully\r\n"), std::string::npos);
  fileErase((char*)config_file_name);
  EXPECT_NE(usb0().find("CANNOT DELETE FILE /data/azc/mod/config.txt \r\n"), std::string::npos);
}

}  // namespace
