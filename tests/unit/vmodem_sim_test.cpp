// The module's identity and SIM queries against the virtual modem, through the platform AT port.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "m2mb_ati.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"

namespace {

class VmodemSimTest : public vmtest::ModuleTest {
 protected:
  std::string scenarioText() override {
    return "imei 490154203237518\n"
           "imsi 310150123456789\n"
           "at 5s sim absent\n"
           "at 9s sim present\n";
  }
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(m2mb_ati_init(&at_, 0, nullptr, nullptr), M2MB_RESULT_SUCCESS);
    ask("ATE0\r");
  }
  void TearDown() override {
    m2mb_ati_deinit(at_);
    ModuleTest::TearDown();
  }
  std::string ask(std::string_view command, unsigned ms = 50) {
    m2mb_ati_send_cmd(at_, const_cast<char*>(command.data()), command.size());
    m2mb_os_taskSleep(M2MB_OS_MS2TICKS(ms));
    char buf[512];
    SSIZE_T n = m2mb_ati_rcv_resp(at_, buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  void sleepUntilSeconds(double s) {
    auto target = static_cast<vm::DeviceTime>(s * 1e6);
    ASSERT_GE(target, now());
    if (target > now()) m2mb_os_taskSleep(M2MB_OS_MS2TICKS((target - now()) / 1000));
  }
  M2MB_ATI_HANDLE at_ = nullptr;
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

}  // namespace
