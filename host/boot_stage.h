// The loader's boot stage: before every boot it reads the update trial record, puts the kept image
// back when the trial has failed, or counts the boot. Updates replace the application, never this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "power_cut_calls.h"
#include "scenario.h"

namespace runner {

// The version an image file says it runs; none for a file that is not an image or that does not
// answer.
using ImageVersion = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// The stage's own file calls, the names a scenario's power-cut takes for them. They are counted
// apart from the image's calls (m2mb_fs_*), whose numbers stay those of the image alone.
using vm::kStageCalls;

// The scenario's power cuts at the stage's calls, and whether its calls go to ROOT/trace/files.log.
struct StageCuts {
  std::vector<vm::PowerCut> cuts;
  bool traceCalls = false;

  static StageCuts of(const vm::Scenario& scenario);
  // From a scenario file; none for an empty path (the embedded default has no cuts) or a file that
  // does not parse (the runner refuses those before it boots).
  static StageCuts ofFile(const std::filesystem::path& scenario);
};

enum class StageOutcome {
  None,      // no record, one that does not check, or the kept version runs: the firmware's turn
  Counted,   // a boot of the image on trial counted
  Reverted,  // the trial failed: the kept image is back, or without one the trial is over
  PowerCut,  // the power went at one of the stage's calls: no image starts in this boot
};

struct StageResult {
  StageOutcome outcome = StageOutcome::None;
  // What the stage did, one line for the runner's standard error; empty when it did nothing.
  std::string said;
};

// Runs the stage of boot `boot`, at device time `now`, on the module root `root`. `versionOf` is
// asked only when there is a record. What it does is written to ROOT/trace/boots.log too ("<t>
// boot <n> stage: ..."); a power cut it takes to ROOT/trace/powercut.log, as the image's cuts are.
StageResult runBootStage(const std::filesystem::path& root, int boot, std::uint64_t now,
                         const StageCuts& cuts, const ImageVersion& versionOf);

}  // namespace runner
