// Registration, operator, signal and the data context of the virtual modem over scenario time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "m2mb_ati.h"
#include "m2mb_os_api.h"
#include "module_fixture.h"
#include "radio.h"

namespace {

// Runs the virtual modem through a scripted timeline of network, packet service, coverage, signal
// and SIM changes, and checks what it reports at chosen moments. scenarioText() supplies the
// script, sleepUntilSeconds() moves to a moment, and ask() sends a command whose whole answer is
// compared with text built by reg(), csq() or the operator constants. An activation answer carries
// a varying address, so isActivation() checks its shape instead. Some tests also query radio()
// directly with now(), so that the AT answers and the internal state are held to the same
// timeline. The case tables run in rising time, because a test cannot go back to an earlier
// moment.
class VmodemRadioTest : public vmtest::AtModuleTest {
 protected:
  // The operator query answers after 100 ms.
  VmodemRadioTest() { askWaitMs = 150; }
  std::string scenarioText() override {
    // A network line changes both registrations, while a ps line changes the packet side alone:
    // after 30 s the answers are CREG 5 and CGREG 3. The coverage gap hides the state without
    // replacing it, so roaming, packet service and signal 17 return at 60 s.
    return "operator \"Jio 4G\"\n"
           "signal 17\n"
           "at 10s network searching\n"
           "at 20s network roaming\n"
           "at 30s ps denied\n"
           "at 40s ps home\n"
           "coverage-gap 50s 60s\n"
           "at 70s signal 9\n"
           "at 80s sim absent\n";
  }
};

std::string reg(const char* name, int n, int stat) {
  return "\r\n+" + std::string(name) + ": " + std::to_string(n) + "," + std::to_string(stat) +
         "\r\n\r\nOK\r\n";
}
const std::string kJio = "\r\n+COPS: 0,0,\"Jio 4G\",7\r\n\r\nOK\r\n";
const std::string kNoOperator = "\r\n+COPS: 0\r\n\r\nOK\r\n";
// "\r\n#SGACT: 10.a.b.c\r\n\r\nOK\r\n" with a, b, c from 0 to 255.
bool isActivation(const std::string& answer) {
  const std::string head = "\r\n#SGACT: 10.";
  const std::string tail = "\r\n\r\nOK\r\n";
  // The length test keeps the subtraction for the middle part from wrapping below zero when head
  // and tail would overlap in a short answer.
  if (answer.rfind(head, 0) != 0 || answer.size() < head.size() + tail.size()) return false;
  if (answer.substr(answer.size() - tail.size()) != tail) return false;
  std::string rest = answer.substr(head.size(), answer.size() - head.size() - tail.size());
  unsigned a = 256, b = 256, c = 256;
  char extra = 0;
  // The trailing %c detects leftovers: "1.2.3" converts three fields and passes, "1.2.3x" converts
  // four and "1.2" two, and both are refused.
  if (std::sscanf(rest.c_str(), "%u.%u.%u%c", &a, &b, &c, &extra) != 3) return false;
  return a < 256 && b < 256 && c < 256;
}
std::string csq(int rssi) { return "\r\n+CSQ: " + std::to_string(rssi) + ",99\r\n\r\nOK\r\n"; }

TEST_F(VmodemRadioTest, RegistrationOperatorAndSignalFollowTheScenario) {
  // Each row holds for one stretch of the script. At 55 s the gap gives 2,2, no operator and
  // signal 99; at 85 s the missing SIM gives 0,0 but leaves the signal at 9.
  struct Case {
    double at;
    int cs, ps;
    std::string cops;
    int rssi;
  } cases[] = {
      {1, 1, 1, kJio, 17},  {15, 2, 2, kNoOperator, 17}, {25, 5, 5, kJio, 17},
      {35, 5, 3, kJio, 17}, {45, 5, 1, kJio, 17},        {55, 2, 2, kNoOperator, 99},
      {61, 5, 1, kJio, 17}, {75, 5, 1, kJio, 9},         {85, 0, 0, kNoOperator, 9},
  };
  for (const Case& c : cases) {
    sleepUntilSeconds(c.at);
    EXPECT_EQ(ask("AT+CREG?\r"), reg("CREG", 0, c.cs)) << "at " << c.at << " s";
    EXPECT_EQ(ask("AT+CGREG?\r"), reg("CGREG", 0, c.ps)) << "at " << c.at << " s";
    EXPECT_EQ(ask("AT+COPS?\r"), c.cops) << "at " << c.at << " s";
    EXPECT_EQ(ask("AT+CSQ\r"), csq(c.rssi)) << "at " << c.at << " s";
    // Both 1 and 5 count as registered on the circuit side, whatever the packet side says: at 35 s
    // this is true although ps is 3.
    EXPECT_EQ(vm::module().modem().radio().csRegistered(now()), c.cs == 1 || c.cs == 5)
        << "at " << c.at << " s";
  }
}

TEST_F(VmodemRadioTest, PresentationModeShowsInTheQuery) {
  EXPECT_EQ(ask("AT+CREG=2\r"), "\r\nOK\r\n");
  EXPECT_EQ(ask("AT+CGREG=1\r"), "\r\nOK\r\n");
  // The first number is the mode set just before, kept separately for each command: CREG shows 2
  // and CGREG 1, while the state stays 1 for both.
  EXPECT_EQ(ask("AT+CREG?\r"), reg("CREG", 2, 1));
  EXPECT_EQ(ask("AT+CGREG?\r"), reg("CGREG", 1, 1));
  EXPECT_EQ(ask("AT+CREG=7\r"), "\r\nERROR\r\n");
  EXPECT_EQ(ask("AT+CREG=0\r"), "\r\nOK\r\n");
  EXPECT_EQ(ask("AT+CREG?\r"), reg("CREG", 0, 1));
}

TEST_F(VmodemRadioTest, SettingsOfTheBringUpAnswerOk) {
  for (const char* command : {"AT+CEREG=0\r", "AT+COPS=0\r", "AT+CTZU=0\r", "AT#NOPT=2\r",
                              "AT+CREG=0\r", "AT+CGREG=0\r", "AT&W\r"}) {
    EXPECT_EQ(ask(command), "\r\nOK\r\n") << command;
  }
}

TEST_F(VmodemRadioTest, OperatorAnswerTakesOneHundredMilliseconds) {
  // The second argument replaces the fixture's 150 ms wait. Nothing may have come after 99 ms, and
  // one more millisecond must bring the whole answer.
  EXPECT_EQ(ask("AT+COPS?\r", 99), "");
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(1));
  EXPECT_EQ(received(), kJio);
}

TEST_F(VmodemRadioTest, ContextActivationNeedsPacketService) {
  struct Case {
    double at;
    bool accepted;
  } cases[] = {{15, false}, {35, false}, {45, true}, {55, false}, {85, false}};
  for (const Case& c : cases) {
    sleepUntilSeconds(c.at);
    std::string answer = ask("AT#SGACT=1,1\r");
    if (c.accepted) {
      EXPECT_TRUE(isActivation(answer)) << "at " << c.at << " s: " << answer;
    } else {
      EXPECT_EQ(answer, "\r\n+CME ERROR: 555\r\n") << "at " << c.at << " s";
    }
  }
}

TEST_F(VmodemRadioTest, DataPathIsDownInAGapAndComesBackByItself) {
  EXPECT_FALSE(
      vm::module().modem().radio().dataPathUp(now()));  // registered, but nothing activated yet
  sleepUntilSeconds(41);
  // An assertion, since every row below depends on this activation; it is not repeated after the
  // gap.
  ASSERT_NE(ask("AT#SGACT=1,1\r").find("OK"), std::string::npos);
  struct Case {
    double at;
    bool up;
  } cases[] = {{42, true}, {50, false}, {59.9, false}, {60, true}, {79.9, true}, {80, false}};
  for (const Case& c : cases) {
    sleepUntilSeconds(c.at);
    EXPECT_EQ(vm::module().modem().radio().dataPathUp(now()), c.up) << "at " << c.at << " s";
  }
}

TEST_F(VmodemRadioTest, RadioOffEndsRegistrationAndDataPath) {
  ASSERT_NE(ask("AT#SGACT=1,1\r").find("#SGACT: 10."), std::string::npos);
  EXPECT_TRUE(vm::module().modem().radio().dataPathUp(now()));
  EXPECT_EQ(ask("AT+CFUN=5,0\r"), "\r\nOK\r\n");
  EXPECT_FALSE(vm::module().modem().radio().dataPathUp(now()));
  EXPECT_FALSE(vm::module().modem().radio().csRegistered(now()));
  EXPECT_EQ(ask("AT+CREG?\r"), reg("CREG", 0, 0));
  EXPECT_EQ(ask("AT+CGREG?\r"), reg("CGREG", 0, 0));
  EXPECT_EQ(ask("AT+COPS?\r"), kNoOperator);
  EXPECT_EQ(ask("AT#SGACT=1,1\r"), "\r\n+CME ERROR: 555\r\n");
}

}  // namespace
