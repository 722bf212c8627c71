// The runner refuses a scenario whose values cannot hold, as it refuses a syntax error: exit 2, the
// file, line and reason on standard error, nothing made in the module root. The example scenarios
// and the embedded default pass the same checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bad_scenario_values.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "scenario.h"

namespace {

namespace fs = std::filesystem;

class BadScenarioValueE2E : public ::testing::TestWithParam<vmtest::BadScenarioValue> {};

TEST_P(BadScenarioValueE2E, RunnerExitsTwoAndMakesNothing) {
  const vmtest::BadScenarioValue& c = GetParam();
  vmtest::TempDir files;
  vmtest::TempDir root;
  std::string file = (files.path() / "bad.scn").string();
  e2e::writeFile(file, c.text);
  e2e::RunResult r =
      e2e::vmodule({"--root", root.path().string(), "--scenario", file, "--for", "10s"}, 30);
  EXPECT_EQ(r.exitCode, 2);
  std::string expected = file + ":" + std::to_string(c.line) + ": " + c.reason;
  EXPECT_NE(r.err.find(expected), std::string::npos) << "expected: " << expected << "\n" << r.err;
  EXPECT_TRUE(fs::is_empty(root.path())) << "nothing made in the root";
  EXPECT_EQ(r.out, "") << "nothing booted";
}

INSTANTIATE_TEST_SUITE_P(Values, BadScenarioValueE2E,
                         ::testing::ValuesIn(vmtest::kBadScenarioValues),
                         [](const ::testing::TestParamInfo<vmtest::BadScenarioValue>& info) {
                           return info.param.name;
                         });

TEST(ScenarioValuesE2E, ExampleScenariosAndTheEmbeddedDefaultHold) {
  int files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(fs::path(SOURCE_DIR) / "scenarios")) {
    if (e.path().extension() != ".scn") continue;
    std::string error;
    EXPECT_TRUE(vm::checkScenarioFile(e.path(), error)) << error;
    ++files;
  }
  EXPECT_GE(files, 5) << "scenarios/ holds the default and its examples";
  vm::Scenario s;
  std::string error;
  EXPECT_TRUE(vm::parseScenario(vm::defaultScenarioText(), s, error)) << error;
}

}  // namespace
