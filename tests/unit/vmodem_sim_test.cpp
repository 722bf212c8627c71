// The module's identity and SIM queries against the virtual modem, through the platform AT port.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "m2mb_ati.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"

namespace {

class VmodemSimTest : public vmtest::AtModuleTest {
 protected:
  std::string scenarioText() override {
    return "imei 490154203237518\n"
           "imsi 310150123456789\n"
           "at 5s sim absent\n"
           "at 9s sim present\n";
  }
};

TEST_F(VmodemSimTest, ImeiComesFromTheScenario) {
  EXPECT_EQ(ask("AT+CGSN\r"), "\r\n490154203237518\r\n\r\nOK\r\n");
}

TEST_F(VmodemSimTest, ImsiOnlyWhileTheSimIsIn) {
  struct Case {
    double at;
    const char* answer;
  } cases[] = {
      {1, "\r\n310150123456789\r\n\r\nOK\r\n"},
      {5, "\r\n+CME ERROR: 10\r\n"},
      {8.9, "\r\n+CME ERROR: 10\r\n"},
      {9, "\r\n310150123456789\r\n\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    sleepUntilSeconds(c.at);
    EXPECT_EQ(ask("AT+CIMI\r"), c.answer) << "at " << c.at << " s";
  }
}

TEST_F(VmodemSimTest, EchoedCommandLineComesFirst) {
  ask("ATE1\r");
  EXPECT_EQ(ask("AT+CGSN\r"), "AT+CGSN\r\r\n490154203237518\r\n\r\nOK\r\n");
}

// Commands that follow one another, the same one again and again or changing, each get their own
// answer; one the modem does not know gets ERROR, and the one after it its own again.
TEST_F(VmodemSimTest, EachCommandOfARunIsAnsweredByItsOwnHandler) {
  const std::string imei = "\r\n490154203237518\r\n\r\nOK\r\n";
  const std::string imsi = "\r\n310150123456789\r\n\r\nOK\r\n";
  struct Case {
    const char* command;
    std::string answer;
  } cases[] = {
      {"AT+CGSN\r", imei}, {"AT+CGSN\r", imei},
      {"AT+CIMI\r", imsi}, {"AT+NOSUCH\r", "\r\nERROR\r\n"},
      {"AT+CIMI\r", imsi}, {"at+cgsn\r", imei},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.command), c.answer) << c.command;
}

}  // namespace
