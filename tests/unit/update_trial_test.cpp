// The trial record as start-up reads it: a trial boot (counted by the loader's boot stage, not
// here), the state the UPDATE STATE query answers, the confirmation, a damaged record, leftovers,
// an image that is not the version its manifest promised, and the refused version.
#include "update_trial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "azx_log.h"
#include "boot_protocol.h"
#include "module_fixture.h"
#include "sha256_text.h"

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

// SHA-256 of `bytes` in lower-case hex, by the openssl command, independently of the firmware.
std::string sha256Hex(const std::string& bytes) {
  vmtest::TempDir dir;
  std::ofstream(dir.path() / "bytes", std::ios::binary) << bytes;
  return vmtest::sha256Hex(dir.path() / "bytes");
}

const std::string kNewImage = "the 1.0.6 image";
const std::string kKeptImage = "the 1.0.5 image";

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

TEST_F(UpdateTrial, ABootOnTrialLeavesTheCountToTheStageAndTheJobDoneConfirmsIt) {
  put("r2odid.bin", kNewImage);
  put("kept_app.bin", kKeptImage);
  const std::string text =
      record("1.0.5 2 120 /data/azc/mod/r2odid.bin 1.0.6 " + sha256Hex(kNewImage));
  put("update_trial.txt", text);
  updateTrialStart();
  EXPECT_EQ(updateTrialRunning(), 1);
  EXPECT_EQ(state(), "trial 1.0.6 2");
  // The stage counted this boot before the image started: start-up writes nothing.
  EXPECT_EQ(readFile(app("update_trial.txt")), text);
  EXPECT_NE(usb0().find("Update 1.0.6 on trial: 2 boots left, 120 of 1800 s used\r\n"),
            std::string::npos)
      << usb0();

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

// The stage counted this boot as the trial's last: it runs whole, and the next power-up's stage
// reverts unless it confirms.
TEST_F(UpdateTrial, TheLastCountedBootRunsOnTrial) {
  put("r2odid.bin", kNewImage);
  put("kept_app.bin", kKeptImage);
  put("update_trial.txt",
      record("1.0.5 0 900 /data/azc/mod/r2odid.bin 1.0.6 " + sha256Hex(kNewImage)));
  updateTrialStart();
  EXPECT_EQ(updateTrialRunning(), 1);
  EXPECT_EQ(state(), "trial 1.0.6 0");
  EXPECT_EQ(readFile(app("r2odid.bin")), kNewImage);
}

TEST_F(UpdateTrial, ARecordOfTheFirstFormIsStillATrial) {
  put("kept_app.bin", kKeptImage);
  const std::string text = record("1.0.5 3 0 /data/azc/mod/r2odid.bin");
  put("update_trial.txt", text);
  updateTrialStart();
  EXPECT_EQ(updateTrialRunning(), 1);
  EXPECT_EQ(state(), "trial 1.0.6 3");
  EXPECT_EQ(readFile(app("update_trial.txt")), text);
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
  put("r2odid.bin", kNewImage);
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
// The swap was cut before the new image took the name: the record names another file's hash.
const std::string kOwnVersionKeptBesideTheNamedImage =
    record("1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 " + std::string(64, 'a'));
// A field the firmware never writes: a hash that is not 64 lower-case hex digits.
const std::string kBadHash =
    record("1.0.5 3 0 /data/azc/mod/r2odid.bin 1.0.6 " + std::string(64, 'A'));

INSTANTIATE_TEST_SUITE_P(
    Records, UpdateTrialLeftovers,
    ::testing::Values(
        // The swap was cut before the new image took the name, or a revert put this one back.
        LeftoverCase{"OwnVersionKept", kOwnVersionKept.c_str(), true,
                     "Version 1.0.6 runs, no update on trial\r\n"},
        LeftoverCase{"OwnVersionKeptBesideTheNamedImage",
                     kOwnVersionKeptBesideTheNamedImage.c_str(), true,
                     "Version 1.0.6 runs, no update on trial\r\n"},
        LeftoverCase{"HashNotWrittenByTheFirmware", kBadHash.c_str(), true,
                     "/data/azc/mod/update_trial.txt not readable, removed\r\n"},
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
  std::string recordBody;
  const char* refusedBefore;  // update_refused.txt at start-up, null: none
  const char* refused;        // update_refused.txt after the revert
};

class UpdateTrialRevert : public UpdateTrial, public ::testing::WithParamInterface<RevertCase> {};

TEST_P(UpdateTrialRevert, StartUpPutsTheKeptImageBackRefusesTheVersionAndReboots) {
  const RevertCase& c = GetParam();
  GTEST_FLAG_SET(death_test_style, "fast");
  put("r2odid.bin", kNewImage);
  put("kept_app.bin", kKeptImage);
  put("update_trial.txt", record(c.recordBody));
  if (c.refusedBefore != nullptr) put("update_refused.txt", c.refusedBefore);
  EXPECT_EXIT(updateTrialStart(), ::testing::ExitedWithCode(vm::kExitReboot), "");
  EXPECT_EQ(readFile(app("r2odid.bin")), kKeptImage);
  EXPECT_FALSE(fs::exists(app("kept_app.bin")));
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
  EXPECT_EQ(readFile(app("update_refused.txt")), c.refused);
  EXPECT_FALSE(fs::exists(app("update_refused.txt.tmp")));
  // The update check leaves the refused version alone: the same one is never fetched again.
  std::string refusedVersion = std::string(c.refused).substr(0, std::string(c.refused).find(' '));
  EXPECT_EQ(updateTrialRefused(refusedVersion.c_str()), 1);
}

const std::string kNewImageHash = sha256Hex(kNewImage);

INSTANTIATE_TEST_SUITE_P(
    Records, UpdateTrialRevert,
    ::testing::Values(
        // A revert cut after it marked the record and refused the version (with the stage, the
        // stage finishes it before the image starts; without one, start-up does).
        RevertCase{"RevertCutAfterItRefused",
                   "1.0.5 0 600 /data/azc/mod/r2odid.bin 1.0.6 " + kNewImageHash, "1.0.6 1.0.5\n",
                   "1.0.6 1.0.5\n"},
        RevertCase{"RevertCutAfterItRefusedFirstForm", "1.0.5 0 600 /data/azc/mod/r2odid.bin",
                   "1.0.6 1.0.5\n", "1.0.6 1.0.5\n"},
        RevertCase{"TimeRanOut", "1.0.5 2 1800 /data/azc/mod/r2odid.bin 1.0.6 " + kNewImageHash,
                   nullptr, "1.0.6 1.0.5\n"},
        // A revert cut after its mark, before the refusal: the trial time it saved reverts again.
        RevertCase{"RevertCutBeforeItRefused",
                   "1.0.5 0 1800 /data/azc/mod/r2odid.bin 1.0.6 " + kNewImageHash, nullptr,
                   "1.0.6 1.0.5\n"},
        // The swapped-in image (its hash is the record's) runs 1.0.6 under a manifest of 1.0.7:
        // 1.0.7 is refused, or the update check would fetch it again at every boot.
        RevertCase{"NotThePromisedVersion",
                   "1.0.5 3 0 /data/azc/mod/r2odid.bin 1.0.7 " + kNewImageHash, nullptr,
                   "1.0.7 1.0.5\n"},
        // The same when it is the kept version itself, signed as the next one: before, start-up
        // took it for the kept image back and dropped the record.
        RevertCase{"TheKeptVersionUnderTheNextOnesName",
                   "1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 " + kNewImageHash, nullptr,
                   "1.0.7 1.0.6\n"}),
    [](const ::testing::TestParamInfo<RevertCase>& info) { return info.param.name; });

// The revert's line, here where it does not reboot: without a kept image the new image stays, but
// its promised version is refused all the same and the record goes.
TEST_F(UpdateTrial, AnImageNotThePromisedVersionIsRefusedEvenWithNothingToGoBackTo) {
  put("r2odid.bin", kNewImage);
  put("update_trial.txt", record("1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 " + kNewImageHash));
  updateTrialStart();
  EXPECT_EQ(updateTrialRunning(), 0);
  EXPECT_NE(usb0().find("Update to 1.0.7 not confirmed: it runs version 1.0.6, not the promised "
                        "1.0.7. Putting 1.0.6 back\r\n"),
            std::string::npos)
      << usb0();
  EXPECT_NE(usb0().find("Cannot put /data/azc/mod/kept_app.bin back as /data/azc/mod/r2odid.bin, "
                        "1.0.6 stays installed\r\n"),
            std::string::npos);
  EXPECT_EQ(readFile(app("r2odid.bin")), kNewImage);
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
  EXPECT_EQ(readFile(app("update_refused.txt")), "1.0.7 1.0.6\n");
  EXPECT_EQ(updateTrialRefused("1.0.7\n"), 1);
  EXPECT_EQ(state(), "reverted 1.0.7");
}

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

TEST_F(UpdateTrial, KeepingCopiesTheRunningImageAndWritesTheRecordThatNamesTheNewOne) {
  std::string image(10000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  put("r2odid.bin", image);
  UINT8 hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<UINT8>(0xF0 + i * 3);
  const std::string hex = "f0f3f6f9fcff0205080b0e1114171a1d202326292c2f3235383b3e4144474a4d";
  ASSERT_EQ(updateTrialKeep("/data/azc/mod/r2odid.bin", "1.0.7", hash), 1);
  EXPECT_TRUE(readFile(app("kept_app.bin")) == image);
  EXPECT_EQ(readFile(app("update_trial.txt")),
            record("1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 " + hex));
  EXPECT_FALSE(fs::exists(app("update_trial.txt.tmp")));
  // A missing running image keeps nothing, and the swap must not go on.
  fs::remove(app("kept_app.bin"));
  fs::remove(app("update_trial.txt"));
  EXPECT_EQ(updateTrialKeep("/data/azc/mod/missing.bin", "1.0.7", hash), 0);
  EXPECT_FALSE(fs::exists(app("kept_app.bin")));
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
  // Nor does a promised version that the record could not hold as one word.
  EXPECT_EQ(updateTrialKeep("/data/azc/mod/r2odid.bin", "1.0 7", hash), 0);
  EXPECT_FALSE(fs::exists(app("kept_app.bin")));
  EXPECT_FALSE(fs::exists(app("update_trial.txt")));
}

}  // namespace
