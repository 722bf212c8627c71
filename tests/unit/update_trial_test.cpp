// The trial record as start-up reads it: a boot counted, the state the UPDATE STATE query
// answers, the confirmation, a damaged record, leftovers, and the refused version.
#include "update_trial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "azx_log.h"
#include "boot_protocol.h"
#include "module_fixture.h"

namespace {

namespace fs = std::filesystem;

// FNV-1a, written out here from its definition, over the record's text before its check value.
std::string record(const std::string& body) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  char check[16];
  std::snprintf(check, sizeof check, " %08X\n", h);
  return body + check;
}

// This test binary is version 1.0.6: a record that kept 1.0.5 makes it the image on trial.
class UpdateTrial : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
  }
  fs::path app(const char* name) const { return root() / "data/azc/mod" / name; }
  void put(const char* name, const std::string& bytes) const {
    std::ofstream(app(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string state() const {
    char text[100];
    updateTrialState(text, sizeof text);
    return text;
  }
};

TEST_F(UpdateTrial, ABootOnTrialIsCountedAndTheJobDoneConfirmsIt) {
  put("kept_app.bin", "the 1.0.5 image");
  put("update_trial.txt", record("1.0.5 3 120 /data/azc/mod/r2odid.bin"));
  updateTrialStart();
  EXPECT_EQ(updateTrialRunning(), 1);
  EXPECT_EQ(state(), "trial 1.0.6 2");
  EXPECT_EQ(readFile(app("update_trial.txt")), record("1.0.5 2 120 /data/azc/mod/r2odid.bin"));

  // A report alone does not confirm while a broker is configured.
  updateTrialReportSent();
  updateTrialPass();
  EXPECT_EQ(updateTrialRunning(), 1);
  updateTrialKeepAliveSent();
  updateTrialPass();
  EXPECT_EQ(updateTrialRunning(), 0);
  EXPECT_EQ(state(), "confirmed");
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
  EXPECT_FALSE(fs::exists(app("kept_app.bin")));
  EXPECT_NE(usb0().find("Update 1.0.6 confirmed: it reported and published a keep-alive\r\n"),
            std::string::npos);
}

struct LeftoverCase {
  const char* name;
  const char* recordText;  // null: no record
  bool keptImage;
  const char* said;
};

class UpdateTrialLeftovers : public UpdateTrial,
                             public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(UpdateTrialLeftovers, StartUpEndsWithNoTrialAndNothingLeft) {
  const LeftoverCase& c = GetParam();
  if (c.recordText != nullptr) put("update_trial.txt", c.recordText);
  if (c.keptImage) put("kept_app.bin", "an image");
  updateTrialStart();
  EXPECT_EQ(updateTrialRunning(), 0);
  EXPECT_EQ(state(), "confirmed");
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
  EXPECT_FALSE(fs::exists(app("kept_app.bin")));
  EXPECT_NE(usb0().find(c.said), std::string::npos) << usb0();
}

const std::string kOwnVersionKept = record("1.0.6 3 0 /data/azc/mod/r2odid.bin");
const std::string kDamaged = kOwnVersionKept.substr(0, 10) + "9" + kOwnVersionKept.substr(11);
const std::string kForeign = record("1.0.5 3 0 /data/azc/mod/r2odid.bin");

INSTANTIATE_TEST_SUITE_P(
    Records, UpdateTrialLeftovers,
    ::testing::Values(
        // The swap was cut before the new image took the name, or a revert put this one back.
        LeftoverCase{"OwnVersionKept", kOwnVersionKept.c_str(), true,
                     "Version 1.0.6 runs, no update on trial\r\n"},
        LeftoverCase{"DamagedRecord", kDamaged.c_str(), true,
                     "/data/azc/mod/update_trial.txt not readable, removed\r\n"},
        // A confirmation cut between its two steps, or a swap cut before its record.
        LeftoverCase{"KeptImageAlone", nullptr, true,
                     "Removing /data/azc/mod/kept_app.bin, no update on trial\r\n"},
        // Nothing to go back to: the new image stays.
        LeftoverCase{"NoKeptImage", kForeign.c_str(), false,
                     "No kept image to go back to, 1.0.6 stays installed\r\n"}),
    [](const ::testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

struct RevertCase {
  const char* name;
  const char* recordBody;
};

class UpdateTrialRevert : public UpdateTrial, public ::testing::WithParamInterface<RevertCase> {};

TEST_P(UpdateTrialRevert, StartUpPutsTheKeptImageBackRefusesTheVersionAndReboots) {
  const RevertCase& c = GetParam();
  GTEST_FLAG_SET(death_test_style, "fast");
  put("r2odid.bin", "the 1.0.6 image");
  put("kept_app.bin", "the 1.0.5 image");
  put("update_trial.txt", record(c.recordBody));
  EXPECT_EXIT(updateTrialStart(), ::testing::ExitedWithCode(vm::kExitReboot), "");
  EXPECT_EQ(readFile(app("r2odid.bin")), "the 1.0.5 image");
  EXPECT_FALSE(fs::exists(app("kept_app.bin")));
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
  EXPECT_EQ(readFile(app("update_refused.txt")), "1.0.6 1.0.5\n");
  EXPECT_FALSE(fs::exists(app("update_refused.txt.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Records, UpdateTrialRevert,
    ::testing::Values(RevertCase{"BootsRanOut", "1.0.5 0 600 /data/azc/mod/r2odid.bin"},
                      RevertCase{"TimeRanOut", "1.0.5 2 1800 /data/azc/mod/r2odid.bin"}),
    [](const ::testing::TestParamInfo<RevertCase>& info) { return info.param.name; });

TEST_F(UpdateTrial, TheRefusedVersionIsNamedUntilAnotherRuns) {
  put("update_refused.txt", "1.0.7 1.0.6\n");
  updateTrialStart();
  EXPECT_EQ(state(), "reverted 1.0.7");
  EXPECT_EQ(updateTrialRefused("1.0.7\n"), 1);
  EXPECT_EQ(updateTrialRefused("1.0.7"), 1);
  EXPECT_EQ(updateTrialRefused("1.0.8"), 0);
  EXPECT_EQ(updateTrialRefused("1.0"), 0);
  // Reverted to another version than the one running: this one came later and stands.
  put("update_refused.txt", "1.0.5 1.0.4\n");
  EXPECT_EQ(state(), "confirmed");
  EXPECT_EQ(updateTrialRefused("1.0.5"), 1);
}

TEST_F(UpdateTrial, KeepingCopiesTheRunningImageAndWritesTheRecord) {
  std::string image(10000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  put("r2odid.bin", image);
  ASSERT_EQ(updateTrialKeep("/data/azc/mod/r2odid.bin"), 1);
  EXPECT_TRUE(readFile(app("kept_app.bin")) == image);
  EXPECT_EQ(readFile(app("update_trial.txt")), record("1.0.6 3 0 /data/azc/mod/r2odid.bin"));
  EXPECT_FALSE(fs::exists(app("update_trial.txt.tmp")));
  // A missing running image keeps nothing, and the swap must not go on.
  fs::remove(app("kept_app.bin"));
  fs::remove(app("update_trial.txt"));
  EXPECT_EQ(updateTrialKeep("/data/azc/mod/missing.bin"), 0);
  EXPECT_FALSE(fs::exists(app("kept_app.bin")));
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
}

}  // namespace
