// The AT layer's four waiting rules, measured in device time against the virtual modem.
#include "at_sync.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "azx_log.h"
#include "faults.h"
#include "module_fixture.h"

namespace {

// ATI is answered with silence, ATX1 with a text holding both an end text and "ERROR", ATC1 with
// "NO CARRIER".
class AtSyncTest : public vmtest::ModuleTest {
 protected:
  std::string scenarioText() override {
    return "fault at \"ATI\" nth 1 count 100 silent\n"
           "fault at \"ATX1\" nth 1 text \"\\r\\nERROR\\r\\nOK\\r\\n\"\n"
           "fault at \"ATC1\" nth 1 text \"\\r\\nNO CARRIER\\r\\n\"\n"
           "fault at \"ATN1\" nth 1 count 2 text \"\\r\\nA\\x00B\\r\\n\\r\\nOK\\r\\n\"\n"
           "fault at \"ATL1\" nth 1 count 2 text \"\\r\\n" +
           std::string(300, 'x') + "\\r\\n\\r\\nOK\\r\\n\"\n";
  }
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
  }
  char rsp[250];
};

TEST_F(AtSyncTest, GeneralCommandEndsAtTheFirstPollThatHoldsTheEndText) {
  double t0 = elapsedMs();
  EXPECT_EQ(send_sync_at_command(0, "AT\r", "OK\r\n", rsp, sizeof rsp, 30), M2MB_RESULT_SUCCESS);
  // The modem answers 10 ms after the command; polls run every 5 ms.
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10.0);
  EXPECT_STREQ(rsp, "AT\r\r\nOK\r\n");  // echo is on after power-up
}

TEST_F(AtSyncTest, GeneralCommandStopsOnErrorWithinOnePoll) {
  double t0 = elapsedMs();
  send_sync_at_command(0, "AT+NOSUCH\r", "OK\r\n", rsp, sizeof rsp, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10.0);
  EXPECT_NE(std::strstr(rsp, "ERROR"), nullptr);
}

// A connection the peer closed answers a read with "NO CARRIER" and nothing after it: the wait
// ends there, not 30 s later.
TEST_F(AtSyncTest, GeneralCommandStopsOnNoCarrierWithinOnePoll) {
  double t0 = elapsedMs();
  send_sync_at_command(0, "ATC1\r", "#SSLRECV:", rsp, sizeof rsp, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10.0);
  EXPECT_NE(std::strstr(rsp, "NO CARRIER"), nullptr);
}

TEST_F(AtSyncTest, GeneralCommandWaitsItsWholeBudgetForSilence) {
  double t0 = elapsedMs();
  EXPECT_EQ(send_sync_at_command(0, "ATI\r", "OK\r\n", rsp, sizeof rsp, 2), M2MB_RESULT_SUCCESS);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 2000.0);
  EXPECT_STREQ(rsp, "ATI\r");  // only the echo came
}

TEST_F(AtSyncTest, GeneralCommandWithZeroTimeoutReadsOnceWithoutSleeping) {
  double t0 = elapsedMs();
  send_sync_at_command(0, "AT\r", "OK\r\n", rsp, sizeof rsp, 0);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 0.0);
  EXPECT_STREQ(rsp, "AT\r");
}

TEST_F(AtSyncTest, AnswerWithEndTextAndErrorEndsAtOnce) {
  double t0 = elapsedMs();
  send_sync_at_command(0, "ATX1\r", "OK\r\n", rsp, sizeof rsp, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10.0);
  EXPECT_NE(std::strstr(rsp, "OK\r\n"), nullptr);
}

// A data phase the modem ends with "NO CARRIER" (the connection went during it) is over: the
// wait ends at the first read after the fixed 10 s, not after the whole budget.
TEST_F(AtSyncTest, RawSendEndsAtNoCarrierAfterItsFixedWait) {
  uint8_t data[] = {'A', 'T', 'C', '1', '\r'};
  uint8_t out[100];
  double t0 = elapsedMs();
  send_sync_at_command1(0, data, sizeof data, "OK", out, sizeof out, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10000.0);
  EXPECT_NE(std::strstr(reinterpret_cast<char*>(out), "NO CARRIER"), nullptr);
}

TEST_F(AtSyncTest, RawSendWaitsTenSecondsAndIgnoresError) {
  uint8_t data[] = {'A', 'T', '+', 'N', 'O', '\r'};
  uint8_t out[100];
  double t0 = elapsedMs();
  EXPECT_EQ(send_sync_at_command1(0, data, sizeof data, "OK\r\n", out, sizeof out, 2),
            M2MB_RESULT_SUCCESS);
  // 10 s before the first read, then the whole 2 s budget: ERROR does not end variant 1.
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 12000.0);
  EXPECT_NE(std::strstr(reinterpret_cast<char*>(out), "ERROR"), nullptr);
}

TEST_F(AtSyncTest, RawSendEndsOnItsEndText) {
  uint8_t data[] = {'A', 'T', '\r'};
  uint8_t out[100];
  double t0 = elapsedMs();
  send_sync_at_command1(0, data, sizeof data, "OK\r\n", out, sizeof out, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10000.0);
}

TEST_F(AtSyncTest, FixedWaitSendsTheWholeTextWhenLengthIsZero) {
  double t0 = elapsedMs();
  send_sync_at_command2(0, "AT\r", 0, rsp, sizeof rsp);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 2000.0);
  EXPECT_STREQ(rsp, "AT\r\r\nOK\r\n");
}

TEST_F(AtSyncTest, FixedWaitSendsOnlyTheGivenLength) {
  // "AT\r" out of a longer text: the modem sees a plain AT.
  send_sync_at_command2(0, "AT\rGARBAGE", 3, rsp, sizeof rsp);
  EXPECT_STREQ(rsp, "AT\r\r\nOK\r\n");
}

TEST_F(AtSyncTest, CallerGivenWaitReadsOnceWhateverArrived) {
  double t0 = elapsedMs();
  send_sync_at_command3(0, "AT\r", rsp, sizeof rsp, 5);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 5.0);
  EXPECT_STREQ(rsp, "AT\r");  // the OK comes at 10 ms, after the one read
  send_sync_at_command3(0, "AT\r", rsp, sizeof rsp, 1500);
  EXPECT_STREQ(rsp, "AT\r\r\nOK\r\n");
}

TEST_F(AtSyncTest, RefusedCommandReturnsThePlatformResultAndLeavesAZeroBuffer) {
  std::memset(rsp, 'x', sizeof rsp);
  vm::module().faults().arm("m2mb_ati_send_cmd", 1);
  double t0 = elapsedMs();
  EXPECT_EQ(send_sync_at_command(0, "AT\r", "OK\r\n", rsp, sizeof rsp, 30), M2MB_RESULT_FAIL);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 0.0);
  for (char c : rsp) ASSERT_EQ(c, 0);
  EXPECT_NE(usb0().find("send_sync_at_command{"), std::string::npos);
  EXPECT_NE(usb0().find("m2mb_ati_send_cmd() returned failure value\r\n"), std::string::npos);
}

TEST_F(AtSyncTest, AnswerLongerThanTheBufferKeepsItsTerminator) {
  char small[8];
  send_sync_at_command(0, "AT\r", "OK\r\n", small, sizeof small, 1);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_STREQ(small, "AT\r\r\nOK");
}

// A NUL byte before the final result, and an answer longer than the buffer, end the wait when the
// final result arrives, in both waiting variants that look for an end text.
TEST_F(AtSyncTest, FinalResultIsFoundBehindNulBytesAndBeyondTheBuffer) {
  double t0 = elapsedMs();
  send_sync_at_command(0, "ATN1\r", "OK\r\n", rsp, sizeof rsp, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10.0);
  // The echo (on after power-up), then the answer with its NUL byte.
  EXPECT_EQ(std::string(rsp, last_answer_length(0)),
            std::string("ATN1\r\r\nA\0B\r\n\r\nOK\r\n", 18));

  t0 = elapsedMs();
  send_sync_at_command(0, "ATL1\r", "OK\r\n", rsp, sizeof rsp, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10.0);
  EXPECT_EQ(last_answer_length(0), sizeof rsp - 1);
  EXPECT_EQ(std::strlen(rsp), sizeof rsp - 1);
  EXPECT_EQ(std::string(rsp, 10), "ATL1\r\r\nxxx");

  uint8_t out[100];
  uint8_t n1[] = {'A', 'T', 'N', '1', '\r'};
  t0 = elapsedMs();
  send_sync_at_command1(0, n1, sizeof n1, "OK\r\n", out, sizeof out, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10000.0);
  uint8_t l1[] = {'A', 'T', 'L', '1', '\r'};
  t0 = elapsedMs();
  send_sync_at_command1(0, l1, sizeof l1, "OK\r\n", out, sizeof out, 30);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 10000.0);
  EXPECT_EQ(last_answer_length(0), sizeof out - 1);
}

TEST_F(AtSyncTest, OpeningLogsTheInstance) {
  EXPECT_NE(usb0().find("m2mb_ati_init() on instance 0\r\n"), std::string::npos);
  EXPECT_NE(at_cmd_sync_init(2), M2MB_RESULT_SUCCESS);
}

}  // namespace
