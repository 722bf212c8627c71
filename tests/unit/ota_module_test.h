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
