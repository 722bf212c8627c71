// A module with the log on USB0 and the update's globals cleared, for the tests of the download
// parameters and of the download that reads them from ota_config.txt.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "M2MB_main.h"
#include "azx_log.h"
#include "commands.h"
#include "module_fixture.h"

// An ota_config.txt with all eight parameters, none of them a default.
inline constexpr const char* kEightLines =
    "apn.example.org,APN\n"
    "files.example.org,FTP server host\n"
    "21,FTP port\n"
    "fieldunit,user name\n"
    "s3cr3t-pw,password\n"
    "/images/r2uvor_e2.bin,remote file\n"
    "new_app.bin,local name of the new image\n"
    "r2odid.bin,local name of the running application\n";

class OtaModuleTest : public vmtest::ModuleTest {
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
};
