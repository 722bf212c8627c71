// The external watchdog on V24 pin 2: a silence as long as its tolerance resets the module.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "boot_protocol.h"
#include "module_fixture.h"

namespace {

struct WatchdogCase {
  const char* name;
  const char* scenario;
  std::vector<double> pulses;  // device seconds at which the firmware raises pin 2
  double until;                // where a boot the watchdog leaves alone powers off
  int exitCode;
  std::string bootEnd;                // the boot's line in boots.log
  std::vector<std::string> watchdog;  // watchdog.log without the pin's own lines
};

void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

class VmodemWatchdogTest : public vmtest::AtModuleTest,
                           public ::testing::WithParamInterface<WatchdogCase> {
 protected:
  std::string scenarioText() override { return GetParam().scenario; }

  // The boot as an image runs it: armed at its start, the firmware pulsing pin 2 high and low.
  [[noreturn]] void runBoot() {
    vm::module().armWatchdogReset();
    ask("AT#V24CFG=2,1\r");
    for (double at : GetParam().pulses) {
      sleepUntilSeconds(at);
      ask("AT#V24=2,1\r");
      ask("AT#V24=2,0\r");
    }
    sleepUntilSeconds(GetParam().until);
    vm::module().endBoot("poweroff", vm::kExitPowerOff);
  }
};

TEST_P(VmodemWatchdogTest, ResetsTheModuleOnlyWhenThePinStaysSilentForTheTolerance) {
  const WatchdogCase& c = GetParam();
  // A reset ends the process, so the boot runs in a child.
  EXPECT_EXIT(runBoot(), ::testing::ExitedWithCode(c.exitCode), "");
  std::vector<std::string> boots;
  for (const std::string& line : traceLines("boots.log")) {
    if (line.find(" end reason ") != std::string::npos) boots.push_back(line);
  }
  EXPECT_EQ(boots, std::vector<std::string>{c.bootEnd});
  std::vector<std::string> watchdog;
  for (const std::string& line : traceLines("watchdog.log")) {
    if (line.find(" V24") == std::string::npos) watchdog.push_back(line);
  }
  EXPECT_EQ(watchdog, c.watchdog);
}

INSTANTIATE_TEST_SUITE_P(
    Pin2, VmodemWatchdogTest,
    ::testing::Values(
        WatchdogCase{"pulses_then_stops",
                     "watchdog-tolerance 30s\n",
                     {5, 10, 15},
                     100,
                     vm::kExitWatchdog,
                     "45.000 boot 1 end reason watchdog",
                     {"45.000 STARVED 30.000 s without a pulse (tolerance 30.000 s): the watchdog "
                      "reset the module",
                      "45.000 boot 1 longest gap 30.000 s ended at 45.000"}},
        WatchdogCase{"never_pulses",
                     "watchdog-tolerance 30s\n",
                     {},
                     100,
                     vm::kExitWatchdog,
                     "30.000 boot 1 end reason watchdog",
                     {"30.000 STARVED 30.000 s without a pulse (tolerance 30.000 s): the watchdog "
                      "reset the module",
                      "30.000 boot 1 longest gap 30.000 s ended at 30.000"}},
        // The first silence is the longest; the look due at 30 s finds the pulse of 25 s.
        WatchdogCase{"pulses_within_the_tolerance",
                     "watchdog-tolerance 30s\n",
                     {25, 50, 70, 95, 120, 145, 170, 195},
                     220,
                     vm::kExitPowerOff,
                     "220.000 boot 1 end reason poweroff",
                     {"220.000 boot 1 longest gap 25.000 s ended at 25.000"}},
        WatchdogCase{"reset_off_only_traces",
                     "watchdog-tolerance 30s\nwatchdog-reset off\n",
                     {5, 100},
                     110,
                     vm::kExitPowerOff,
                     "110.000 boot 1 end reason poweroff",
                     {"100.000 STARVED 95.000 s without a pulse (tolerance 30.000 s)",
                      "110.000 boot 1 longest gap 95.000 s ended at 100.000"}},
        WatchdogCase{"not_watched",
                     "name unwatched\n",
                     {},
                     100,
                     vm::kExitPowerOff,
                     "100.000 boot 1 end reason poweroff",
                     {"100.000 boot 1 longest gap 100.000 s ended at 100.000"}}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) { return info.param.name; });

}  // namespace
