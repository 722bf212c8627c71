// The SMS channel in-process on the virtual modem: messages arrive by the scenario, parseSMS
// reads them and the interpreter acts; replies are read back from the SMS trace.
#include <gtest/gtest.h>

#include <algorithm>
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
  // Two messages are counted; the read of the second gets no answer for its 30 s and a third
  // arrives meanwhile, in the position the first one freed.
  std::string scenarioText() override {
    return smsLine("1s", kOwner, "SLTM 20") + smsLine("1s", kOwner, "SLTM 30") +
           vmtest::atFaultLine("AT+CMGR=2", 1, "") + smsLine("15s", kOwner, "SLTM 40");
  }
};

TEST_F(ArrivalDuringThePass, IsHandledByTheNextPass) {
  milli_sleep(2000);
  parseSMS();
  EXPECT_EQ(intervalsReceived(usb0()), (std::vector<int>{20}));
  parseSMS();
  std::vector<int> received = intervalsReceived(usb0());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<int>{20, 30, 40}));
  parseSMS();
  EXPECT_EQ(intervalsReceived(usb0()).size(), 3u) << "each is handled once";
}

// The count is of messages, not of the highest position: two that sit at the ends of the store
// with the positions between them empty are both read, and the reads end at the second.
class FarApart : public SmsChannel {
 protected:
  std::string scenarioText() override {
    std::string s = smsLine("1s", kOwner, "SLTM 21");
    for (int i = 2; i <= 23; ++i) s += smsLine("1s", "+441234567890", "hello");
    return s + smsLine("1s", kOwner, "SLTM 44");
  }
};

TEST_F(FarApart, BothEndsAreReadAndNoPositionBeyond) {
  milli_sleep(2000);
  for (int position = 2; position <= 23; ++position) {
    std::string command = "AT+CMGD=" + std::to_string(position) + "\r";
    send_sync_at_command(0, command.c_str(), "OK\r\n", rsp, sizeof rsp, 30);
  }
  send_sync_at_command(0, "AT+CPMS?\r", "OK\r\n", rsp, sizeof rsp, 30);
  ASSERT_EQ(smsParseStoreCount(rsp, static_cast<int>(last_answer_length(0))), 2) << rsp;
  size_t before = usb0().size();
  parseSMS();
  EXPECT_EQ(intervalsReceived(usb0()), (std::vector<int>{21, 44}));
  std::string pass = usb0().substr(before);
  EXPECT_NE(pass.find("AT+CMGR=24\r"), std::string::npos);
  EXPECT_EQ(pass.find("AT+CMGR=25\r"), std::string::npos);
  send_sync_at_command(0, "AT+CPMS?\r", "OK\r\n", rsp, sizeof rsp, 30);
  EXPECT_EQ(smsParseStoreCount(rsp, static_cast<int>(last_answer_length(0))), 0) << rsp;
}

// An unanswered or refused count is no count: every position is read, as before there was one.
struct CountFaultCase {
  const char* name;
  const char* answer;
};

class CountFault : public SmsChannel, public ::testing::WithParamInterface<CountFaultCase> {
 protected:
  std::string scenarioText() override {
    std::string s = smsLine("1s", kOwner, "SLTM 21");
    for (int i = 2; i <= 29; ++i) s += smsLine("1s", "+441234567890", "hello");
    return s + smsLine("1s", kOwner, "SLTM 50") +
           vmtest::atFaultLine("AT+CPMS?", 1, GetParam().answer);
  }
};

TEST_P(CountFault, EveryPositionIsRead) {
  milli_sleep(2000);
  size_t before = usb0().size();
  parseSMS();
  EXPECT_EQ(intervalsReceived(usb0()), (std::vector<int>{21, 50}));
  std::string pass = usb0().substr(before);
  EXPECT_NE(pass.find("SMS count unknown"), std::string::npos);
  EXPECT_NE(pass.find("AT+CMGR=30\r"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CountFault,
    ::testing::Values(CountFaultCase{"error", "\r\nERROR\r\n"},
                      CountFaultCase{"malformed", "\r\n+CPMS: 2,30\r\n\r\nOK\r\n"},
                      CountFaultCase{"wrong_count", "\r\n+CPMS: \"SM\",40,30\r\n\r\nOK\r\n"}),
    [](const ::testing::TestParamInfo<CountFaultCase>& info) { return info.param.name; });

// The store's count as the modem answers it, also in its set and test forms.
TEST_F(SmsChannel, StoreCountAnswers) {
  milli_sleep(2000);
  struct {
    const char* command;
    const char* answer;
  } rows[] = {
      {"AT+CPMS?\r", "\r\n+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30\r\n\r\nOK\r\n"},
      {"AT+CPMS=\"SM\"\r", "\r\n+CPMS: 0,30,0,30,0,30\r\n\r\nOK\r\n"},
      {"AT+CPMS=\"SM\",\"SM\",\"SM\"\r", "\r\n+CPMS: 0,30,0,30,0,30\r\n\r\nOK\r\n"},
      {"AT+CPMS=\"ME\"\r", "\r\n+CMS ERROR: 302\r\n"},
      {"AT+CPMS=?\r", "\r\n+CPMS: (\"SM\"),(\"SM\"),(\"SM\")\r\n\r\nOK\r\n"},
      {"AT+CPMS\r", "\r\nERROR\r\n"},
  };
  for (const auto& row : rows) {
    const char* end = std::strstr(row.answer, "ERROR") != nullptr ? "ERROR" : "OK\r\n";
    send_sync_at_command(0, row.command, end, rsp, sizeof rsp, 30);
    EXPECT_EQ(std::string(rsp, last_answer_length(0)), row.answer) << row.command;
  }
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
  // All 26 were deleted: the next pass finds the store empty and reads no position.
  size_t before = usb0().size();
  parseSMS();
  EXPECT_EQ(usb0().find("AT+CMGR=", before), std::string::npos);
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
