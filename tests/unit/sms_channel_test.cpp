// The SMS channel in-process on the virtual modem: messages arrive by the scenario, parseSMS
// reads them and the interpreter acts; replies are read back from the SMS trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "commands.h"
#include "module_fixture.h"
#include "sms.h"

namespace {

// A scenario word in quotes, with quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string smsLine(const std::string& at, const std::string& sender, const std::string& text) {
  return "sms " + at + " " + quoted(sender) + " " + quoted(text) + "\n";
}

const char kOwner[] = "+919876543210";

class SmsChannel : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
    send_sync_at_command(0, "ATE0\r", "OK\r\n", rsp, sizeof rsp, 30);
    std::memcpy(n_clientid, "356938035643809", 16);
    std::memset(mobNo, 0xFF, sizeof mobNo);
    start = 1;
    txSleepTime = 10;
  }
  // The replies sent, one "to=<number> text=<text>" per line.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& line : traceLines("sms.log")) {
      auto pos = line.find(" to=");
      if (pos != std::string::npos) out.push_back(line.substr(pos + 1));
    }
    return out;
  }
};

struct SenderCase {
  const char* name;
  std::string sender;
  bool authorized;
};

class SenderCheck : public SmsChannel, public ::testing::WithParamInterface<SenderCase> {
 protected:
  std::string scenarioText() override {
    const std::string& s = GetParam().sender;
    return smsLine("1s", s, "SLTM 60") + smsLine("1s", s, "STOP") + smsLine("1s", s, "GET SLTM");
  }
};

// Only a sender that is exactly a listed number changes the state or gets a reply; anything that
// does not fit the 13-character field or is not a number is no number at all.
TEST_P(SenderCheck, OnlyTheListedNumberItselfIsTheOwner) {
  const SenderCase& c = GetParam();
  milli_sleep(2000);
  parseSMS();
  if (c.authorized) {
    EXPECT_EQ(txSleepTime, 60);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mobNo)), kOwner);
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("to=") + kOwner + " text=SLTM : 60"});
  } else {
    EXPECT_EQ(txSleepTime, 10);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(mobNo[0], 0xFF);
    EXPECT_FALSE(std::filesystem::exists(root() / "data/azc/mod/devicestate.txt"));
    EXPECT_EQ(sent(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SenderCheck,
    ::testing::Values(SenderCase{"listed_13", kOwner, true},
                      SenderCase{"fourteen", "+9198765432109", false},
                      SenderCase{"listed_as_prefix", "+9198765432101", false},
                      SenderCase{"three_hundred", "+91" + std::string(297, '9'), false},
                      SenderCase{"trailing_blank", std::string(kOwner) + " ", false},
                      SenderCase{"trailing_quote", std::string(kOwner) + "\"", false},
                      SenderCase{"empty", "", false}, SenderCase{"null", "NULL", false},
                      SenderCase{"letters", "+91987654321A", false}),
    [](const ::testing::TestParamInfo<SenderCase>& info) { return info.param.name; });

}  // namespace

namespace {

// The intervals set, in the order the interpreter received them.
std::vector<int> intervalsReceived(const std::string& log) {
  std::vector<int> out;
  const std::string mark = "Sleep time received ";
  for (size_t pos = log.find(mark); pos != std::string::npos; pos = log.find(mark, pos + 1)) {
    out.push_back(std::stoi(log.substr(pos + mark.size())));
  }
  return out;
}

class HundredAtOnce : public SmsChannel {
 protected:
  std::string scenarioText() override {
    std::string s;
    for (int i = 0; i < 100; ++i) s += smsLine("1s", kOwner, "SLTM " + std::to_string(100 + i));
    return s;
  }
};

// The store holds 30: the network keeps the rest and delivers each as a position is freed. None
// is lost and they reach the interpreter in the order they were sent.
TEST_F(HundredAtOnce, AllAreHandledInOrder) {
  milli_sleep(2000);
  for (int pass = 0; pass < 6; ++pass) parseSMS();
  std::vector<int> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(100 + i);
  EXPECT_EQ(intervalsReceived(usb0()), expected);
  EXPECT_EQ(txSleepTime, 199);
}

class ArrivalDuringThePass : public SmsChannel {
 protected:
  // The read after the first message gets no answer for its 30 s; the second message arrives
  // meanwhile.
  std::string scenarioText() override {
    return smsLine("1s", kOwner, "SLTM 20") + vmtest::atFaultLine("AT+CMGR=2", 1, "") +
           smsLine("15s", kOwner, "SLTM 30");
  }
};

TEST_F(ArrivalDuringThePass, IsHandledByTheNextPass) {
  milli_sleep(2000);
  parseSMS();
  EXPECT_EQ(txSleepTime, 20);
  parseSMS();
  EXPECT_EQ(txSleepTime, 30);
  EXPECT_EQ(intervalsReceived(usb0()), (std::vector<int>{20, 30}));
}

}  // namespace

namespace {

// NUL bytes (the GSM alphabet's "@") in the text, and an answer longer than the response buffer.
class AwkwardAnswers : public SmsChannel {
 protected:
  std::string scenarioText() override {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "sms 1s +441234567890 \"meet @\\x00 noon\"\n";
    s += "sms 1s +919876543210 \"SLTM 20\\x00\"\n";
    s += smsLine("1s", kOwner, "SLTM 30 " + std::string(200, 'x'));
    return s;
  }
};

// Each read ends when its final result arrives, not after its 30-second budget.
TEST_F(AwkwardAnswers, ReadsEndAtTheFinalResult) {
  milli_sleep(2000);
  double t0 = elapsedMs();
  parseSMS();
  EXPECT_LT(elapsedMs() - t0, 10000.0);
  // The text goes up to the modem's line end: the NUL is inside it, the command before it.
  EXPECT_EQ(intervalsReceived(usb0()), (std::vector<int>{20, 30}));
  EXPECT_EQ(txSleepTime, 30);
  // All 26 were deleted.
  parseSMS();
  EXPECT_EQ(usb0().find("AT+CMGR=2\r", usb0().rfind("AT+CMGR=1\r")), std::string::npos);
}

}  // namespace

namespace {

struct QueryCase {
  const char* name;
  const char* sender;
  const char* text;
  const char* reply;  // empty: no reply
};

class QueryAccess : public SmsChannel, public ::testing::WithParamInterface<QueryCase> {
 protected:
  std::string scenarioText() override { return smsLine("1s", GetParam().sender, GetParam().text); }
};

// The position, the report server, the IMEI, the backlog and the update state go to the owner
// only; the version to anyone.
TEST_P(QueryAccess, OnlyTheVersionIsOpenToStrangers) {
  const QueryCase& c = GetParam();
  std::strcpy(lastData, "356938035643809$GPRMC,080000.000,A,2836.8340,N,07712.5400,E");
  milli_sleep(2000);
  parseSMS();
  std::vector<std::string> expected;
  if (c.reply[0] != '\0') expected.push_back(std::string("to=") + c.sender + " text=" + c.reply);
  EXPECT_EQ(sent(), expected);
  if (c.reply[0] == '\0') {
    EXPECT_NE(usb0().find(std::string(c.text) + " from " + c.sender + " refused"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryAccess,
    ::testing::Values(
        QueryCase{"last_data_owner", kOwner, "LAST DATA",
                  "LAST DATA : 356938035643809$GPRMC,080000.000,A,2836.8340,N,07712.5400,E"},
        QueryCase{"last_data_stranger", "+447700900123", "LAST DATA", ""},
        QueryCase{"server_details_owner", kOwner, "SERVER DETAILS",
                  "SERVER DETAILS : IP-203.0.113.10,PORT-4411"},
        QueryCase{"server_details_stranger", "+447700900123", "SERVER DETAILS", ""},
        QueryCase{"version_stranger", "+447700900123", "SW VERSION", "SW VERSION : 1.0.6"},
        QueryCase{"imei_owner", kOwner, "IMEI", "IMEI : 356938035643809"},
        QueryCase{"imei_stranger", "+447700900123", "IMEI", ""},
        QueryCase{"backlog_owner", kOwner, "BACKLOG", "BACKLOG : 0"},
        QueryCase{"backlog_stranger", "+447700900123", "BACKLOG", ""},
        QueryCase{"update_state_owner", kOwner, "UPDATE STATE", "UPDATE STATE : confirmed"},
        QueryCase{"update_state_stranger", "+447700900123", "UPDATE STATE", ""}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

}  // namespace
