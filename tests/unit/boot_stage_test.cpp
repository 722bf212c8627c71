// The loader's boot stage on a module root of its own: what it does before a boot with each kind
// of trial record, and a power cut at one of its calls. Records are written here from the format
// (the FNV-1a check written out from its definition), hashes taken by the openssl command.
#include "boot_stage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "module_fixture.h"
#include "sha256_text.h"

namespace fs = std::filesystem;

namespace {

std::string record(const std::string& body) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  char check[16];
  std::snprintf(check, sizeof check, " %08X\n", h);
  return body + check;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

using vmtest::sha256Hex;

const std::string kNewImage = "the image the swap installed, signed as 1.0.7";
const std::string kKeptImage = "the 1.0.6 image the swap kept";
const std::string kApp = "/data/azc/mod/r2odid.bin";

class BootStage : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app());
    fs::create_directories(dir.path() / "trace");
    writeFile(app() / "r2odid.bin", kNewImage);
    writeFile(app() / "kept_app.bin", kKeptImage);
    newHash = sha256Hex(app() / "r2odid.bin");
    ASSERT_EQ(newHash.size(), 64u);
  }
  fs::path app() const { return dir.path() / "data/azc/mod"; }
  std::string file(const char* name) const { return readFile(app() / name); }
  bool exists(const char* name) const { return fs::exists(app() / name); }

  // Runs the stage of boot 7 at 100 s with the image answering `version`.
  runner::StageResult stage(std::optional<std::string> version,
                            const runner::StageCuts& cuts = {}) {
    return runner::runBootStage(dir.path(), 7, 100000000, cuts, [&](const fs::path& image) {
      ++versionAsked;
      EXPECT_EQ(image, app() / "r2odid.bin");
      return version;
    });
  }

  vmtest::TempDir dir;
  std::string newHash;
  int versionAsked = 0;
};

enum class After { Untouched, Counted, Reverted };

struct StageCase {
  const char* name;
  // The record's body before its check; "<sha>" stands for the installed image's SHA-256. Null:
  // no record; a body starting with '!' is written without a check that holds.
  const char* body;
  std::optional<std::string> running;  // the version the image answers
  bool keptImage;
  runner::StageOutcome outcome;
  After after;
  const char* counted;  // the record after a count
  const char* refused;  // update_refused.txt after a revert
  const char* said;     // the stage's line, "" when it says nothing
};

class BootStageCases : public BootStage, public ::testing::WithParamInterface<StageCase> {};

TEST_P(BootStageCases, LeavesTheRootAsTheNextBootNeedsIt) {
  const StageCase& c = GetParam();
  auto withHash = [&](std::string text) {
    if (auto at = text.find("<sha>"); at != std::string::npos) text.replace(at, 5, newHash);
    return text;
  };
  std::string before;
  if (c.body != nullptr && c.body[0] == '!') {
    before = record(withHash(c.body + 1));
    before[before.size() - 3] = before[before.size() - 3] == '0' ? '1' : '0';
  } else if (c.body != nullptr) {
    before = record(withHash(c.body));
  }
  if (c.body != nullptr) writeFile(app() / "update_trial.txt", before);
  if (!c.keptImage) fs::remove(app() / "kept_app.bin");

  runner::StageResult r = stage(c.running);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.said, c.said);
  // The image is asked only when there is a record to judge it by.
  EXPECT_LE(versionAsked, 1);
  if (c.body == nullptr) {
    EXPECT_EQ(versionAsked, 0);
  }
  std::string bootsLog = readFile(dir.path() / "trace/boots.log");
  if (c.said[0] == '\0') {
    EXPECT_EQ(bootsLog, "");
  } else {
    std::string said = c.said;
    EXPECT_NE(bootsLog.find("100.000 boot 7 stage: " + said.substr(0, said.find("; ")) + "\n"),
              std::string::npos)
        << bootsLog;
  }
  EXPECT_FALSE(exists("update_trial.txt.tmp"));
  EXPECT_FALSE(exists("update_refused.txt.tmp"));
  switch (c.after) {
    case After::Untouched:
      EXPECT_EQ(c.body != nullptr ? file("update_trial.txt") : "", before);
      EXPECT_EQ(file("r2odid.bin"), kNewImage);
      EXPECT_EQ(exists("kept_app.bin"), c.keptImage);
      EXPECT_FALSE(exists("update_refused.txt"));
      break;
    case After::Counted:
      // On disk before the image starts: an image that dies at once has spent the boot.
      EXPECT_EQ(file("update_trial.txt"), record(withHash(c.counted)));
      EXPECT_EQ(file("r2odid.bin"), kNewImage);
      EXPECT_TRUE(exists("kept_app.bin"));
      EXPECT_FALSE(exists("update_refused.txt"));
      break;
    case After::Reverted:
      EXPECT_EQ(file("r2odid.bin"), c.keptImage ? kKeptImage : kNewImage);
      EXPECT_FALSE(exists("kept_app.bin"));
      EXPECT_FALSE(exists("update_trial.txt"));
      // What the firmware's update check skips: the same version is not fetched again.
      EXPECT_EQ(file("update_refused.txt"), c.refused);
      break;
  }
}

using runner::StageOutcome;

INSTANTIATE_TEST_SUITE_P(
    Records, BootStageCases,
    ::testing::Values(
        StageCase{"NoRecord", nullptr, "1.0.6", true, StageOutcome::None, After::Untouched, "", "",
                  ""},
        // Written by a firmware from before the record named the image: boots only.
        StageCase{"FirstFormCounted", "1.0.6 3 0 /data/azc/mod/r2odid.bin", "1.0.7", true,
                  StageOutcome::Counted, After::Counted, "1.0.6 2 0 /data/azc/mod/r2odid.bin", "",
                  "Update 1.0.7 on trial: boot counted, 2 boots left"},
        StageCase{"FirstFormNoBootsLeft", "1.0.6 0 40 /data/azc/mod/r2odid.bin", "1.0.7", true,
                  StageOutcome::Reverted, After::Reverted, "", "1.0.7 1.0.6\n",
                  "Update to 1.0.7 not confirmed: its boots ran out. Putting 1.0.6 back"},
        StageCase{"TwoBootsLeftCountedToOne", "1.0.6 2 75 /data/azc/mod/r2odid.bin 1.0.7 <sha>",
                  "1.0.7", true, StageOutcome::Counted, After::Counted,
                  "1.0.6 1 75 /data/azc/mod/r2odid.bin 1.0.7 <sha>", "",
                  "Update 1.0.7 on trial: boot counted, 1 boots left"},
        StageCase{"LastBootCounted", "1.0.6 1 75 /data/azc/mod/r2odid.bin 1.0.7 <sha>", "1.0.7",
                  true, StageOutcome::Counted, After::Counted,
                  "1.0.6 0 75 /data/azc/mod/r2odid.bin 1.0.7 <sha>", "",
                  "Update 1.0.7 on trial: boot counted, 0 boots left"},
        StageCase{"NoBootsLeft", "1.0.6 0 75 /data/azc/mod/r2odid.bin 1.0.7 <sha>", "1.0.7", true,
                  StageOutcome::Reverted, After::Reverted, "", "1.0.7 1.0.6\n",
                  "Update to 1.0.7 not confirmed: its boots ran out. Putting 1.0.6 back"},
        // The installed image runs the kept version under the next one's manifest: without the
        // revert the update check would fetch 1.0.7 at every boot.
        StageCase{"NotThePromisedVersion", "1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 <sha>",
                  "1.0.6", true, StageOutcome::Reverted, After::Reverted, "", "1.0.7 1.0.6\n",
                  "Update to 1.0.7 not confirmed: it runs version 1.0.6, not the promised 1.0.7. "
                  "Putting 1.0.6 back"},
        // A signed file that is not an image, or an image that does not answer.
        StageCase{"NoVersionAtAll", "1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 <sha>", std::nullopt,
                  true, StageOutcome::Reverted, After::Reverted, "", "1.0.7 1.0.6\n",
                  "Update to 1.0.7 not confirmed: it runs version unknown, not the promised 1.0.7. "
                  "Putting 1.0.6 back"},
        StageCase{"NotThePromisedVersionNothingKept",
                  "1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 <sha>", "1.0.6", false,
                  StageOutcome::Reverted, After::Reverted, "", "1.0.7 1.0.6\n",
                  "Update to 1.0.7 not confirmed: it runs version 1.0.6, not the promised 1.0.7. "
                  "Putting 1.0.6 back; No kept image to go back to, 1.0.7 stays installed"},
        // The swap did not rename, or a revert did: the application file is not the one named.
        StageCase{"KeptVersionRuns",
                  "1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 "
                  "00000000000000000000000000000000000000000000000000000000000000ff",
                  "1.0.6", true, StageOutcome::None, After::Untouched, "", "", ""},
        StageCase{"KeptVersionRunsFirstForm", "1.0.6 0 0 /data/azc/mod/r2odid.bin", "1.0.6", true,
                  StageOutcome::None, After::Untouched, "", "", ""},
        // Not a record the firmware wrote whole: its start-up removes it.
        StageCase{"UnreadableRecord", "!1.0.6 0 0 /data/azc/mod/r2odid.bin 1.0.7 <sha>", "1.0.7",
                  true, StageOutcome::None, After::Untouched, "", "", ""},
        StageCase{"ApplicationFileOutsideTheFolder", "1.0.6 0 0 /data/azc/mod/../r2odid.bin",
                  "1.0.7", true, StageOutcome::None, After::Untouched, "", "", ""}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return info.param.name; });

// A cut is taken once per root and traced as the image's cuts are; the next power-up finishes
// what the cut left. Before the count's rename the boot is counted again; after it, it is spent.
TEST_F(BootStage, APowerCutAtACallIsTakenOnceAndTheNextPowerUpGoesOn) {
  const std::string body = "1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 " + newHash;
  writeFile(app() / "update_trial.txt", record(body));
  vm::Scenario world;
  std::string error;
  ASSERT_TRUE(vm::parseScenario(
      "trace-file-calls\npower-cut before stage_rename nth 1\npower-cut after stage_rename nth 1\n",
      world, error))
      << error;
  runner::StageCuts cuts = runner::StageCuts::of(world);
  ASSERT_EQ(cuts.cuts.size(), 2u);

  EXPECT_EQ(stage("1.0.7", cuts).outcome, StageOutcome::PowerCut);
  EXPECT_EQ(file("update_trial.txt"), record(body));
  EXPECT_TRUE(exists("update_trial.txt.tmp")) << "what the cut left of the new record";

  runner::StageResult r = stage("1.0.7", cuts);
  EXPECT_EQ(r.outcome, StageOutcome::PowerCut);
  EXPECT_EQ(r.said, "power cut: power-cut after stage_rename nth 1");
  EXPECT_EQ(file("update_trial.txt"),
            record("1.0.6 2 0 /data/azc/mod/r2odid.bin 1.0.7 " + newHash));

  EXPECT_EQ(stage("1.0.7", cuts).outcome, StageOutcome::Counted);
  EXPECT_EQ(file("update_trial.txt"),
            record("1.0.6 1 0 /data/azc/mod/r2odid.bin 1.0.7 " + newHash));
  EXPECT_FALSE(exists("update_trial.txt.tmp"));
  EXPECT_EQ(readFile(dir.path() / "trace/powercut.log"),
            "100.000 power-cut before stage_rename nth 1\n"
            "100.000 power-cut after stage_rename nth 1\n");
  // The calls of a count, numbered per boot: the record read, the new one written and renamed.
  std::string calls = readFile(dir.path() / "trace/files.log");
  EXPECT_NE(calls.find("100.000 stage_open 1\n100.000 stage_read 1\n100.000 stage_read 2\n"
                       "100.000 stage_close 1\n100.000 stage_open 2\n100.000 stage_write 1\n"
                       "100.000 stage_fsync 1\n100.000 stage_close 2\n100.000 stage_rename 1\n"),
            std::string::npos)
      << calls;
}

}  // namespace
