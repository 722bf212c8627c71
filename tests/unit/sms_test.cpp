// The SMS channel's read-answer parser and the command interpreter's keyword table: pure parts,
// no virtual module.
#include "sms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands.h"

namespace {

struct ReadCase {
  const char* name;
  std::string answer;
  int result;
  const char* sender;
  const char* text;
};

class SmsParseRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SmsParseRead, TakesSenderAndFirstLineOfText) {
  const ReadCase& c = GetParam();
  char sender[20];
  char text[SMS_BODY_CHARS + 1];
  std::strcpy(sender, "untouched");
  std::strcpy(text, "untouched");
  EXPECT_EQ(smsParseRead(c.answer.data(), static_cast<int>(c.answer.size()), sender, sizeof sender,
                         text, sizeof text),
            c.result);
  EXPECT_STREQ(sender, c.sender);
  EXPECT_STREQ(text, c.text);
}

const std::string kHeader =
    "\r\n+CMGR: \"REC UNREAD\",\"+919876543210\",\"\",\"26/12/23,10:00:00+00\"\r\n";

std::string withSender(const std::string& field) {
  return "\r\n+CMGR: \"REC UNREAD\"," + field +
         ",\"\",\"26/12/23,10:00:00+00\"\r\nSTOP\r\n\r\nOK\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SmsParseRead,
    ::testing::Values(ReadCase{"empty_position", "\r\nOK\r\n", 0, "untouched", "untouched"},
                      ReadCase{"plain", kHeader + "GET SLTM\r\n\r\nOK\r\n", 1, "+919876543210",
                               "GET SLTM"},
                      ReadCase{"comma_ends_text", kHeader + "GET SLTM, please\r\n\r\nOK\r\n", 1,
                               "+919876543210", "GET SLTM"},
                      ReadCase{"empty_text", kHeader + "\r\n\r\nOK\r\n", 1, "+919876543210", ""},
                      ReadCase{"no_fields", "\r\n+CMGR: \"REC READ\"\r\n", 1, "", ""},
                      ReadCase{"sender_fourteen", withSender("\"+9198765432109\""), 1, "", "STOP"},
                      ReadCase{"sender_blank", withSender("\"+919876543210 \""), 1, "", "STOP"},
                      ReadCase{"sender_quote", withSender("\"+919876543210\"\""), 1, "", "STOP"},
                      ReadCase{"sender_unquoted", withSender("+919876543210"), 1, "", "STOP"},
                      ReadCase{"sender_empty", withSender("\"\""), 1, "", "STOP"},
                      ReadCase{"sender_plus_only", withSender("\"+\""), 1, "", "STOP"},
                      ReadCase{"sender_short", withSender("\"12345\""), 1, "12345", "STOP"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

struct CountCase {
  const char* name;
  std::string answer;
  int count;  // -1: the answer tells nothing
};

class SmsParseStoreCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SmsParseStoreCount, TakesTheUsedCountOfTheFirstMemory) {
  const CountCase& c = GetParam();
  EXPECT_EQ(smsParseStoreCount(c.answer.data(), static_cast<int>(c.answer.size())), c.count);
}

std::string storeAnswer(const std::string& fields) {
  return "\r\n+CPMS: " + fields + "\r\n\r\nOK\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SmsParseStoreCount,
    ::testing::Values(
        CountCase{"normal", storeAnswer("\"SM\",2,30,\"SM\",2,30,\"SM\",2,30"), 2},
        CountCase{"zero_used", storeAnswer("\"SM\",0,30,\"SM\",0,30,\"SM\",0,30"), 0},
        CountCase{"full", storeAnswer("\"SM\",30,30,\"SM\",30,30,\"SM\",30,30"), 30},
        CountCase{"other_memory_name", storeAnswer("\"ME\",7,100,\"ME\",7,100,\"ME\",7,100"), 7},
        CountCase{"first_memory_alone", storeAnswer("\"SM\",3,30"), 3},
        CountCase{"error", "\r\nERROR\r\n", -1},
        CountCase{"cms_error", "\r\n+CMS ERROR: 302\r\n", -1},
        CountCase{"plain_ok", "\r\nOK\r\n", -1},
        CountCase{"no_final_result", "\r\n+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30\r\n", -1},
        CountCase{"error_after_the_line", "\r\n+CPMS: \"SM\",2,30\r\n\r\nOK\r\n\r\nERROR\r\n", -1},
        CountCase{"unquoted_memory", storeAnswer("SM,2,30,SM,2,30,SM,2,30"), -1},
        CountCase{"set_form_without_memory", storeAnswer("2,30,2,30,2,30"), -1},
        CountCase{"used_beyond_total", storeAnswer("\"SM\",31,30,\"SM\",31,30,\"SM\",31,30"), -1},
        CountCase{"negative", storeAnswer("\"SM\",-1,30"), -1},
        CountCase{"no_total", storeAnswer("\"SM\",2"), -1},
        CountCase{"letters_in_count", storeAnswer("\"SM\",2x,30"), -1},
        CountCase{"count_too_long", storeAnswer("\"SM\",123456,999999"), -1},
        CountCase{"empty", "", -1}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// The count is read within the length given: a count whose end lies beyond it is none.
TEST(SmsParseStoreCount, ReadsNothingBeyondTheLengthGiven) {
  std::string answer = storeAnswer("\"SM\",2,30");
  EXPECT_EQ(smsParseStoreCount(answer.data(), static_cast<int>(answer.size())), 2);
  int cut = static_cast<int>(answer.find(",30"));
  EXPECT_EQ(smsParseStoreCount(answer.data(), cut), -1);
  EXPECT_EQ(smsParseStoreCount(nullptr, 10), -1);
}

TEST(SmsParseRead, ReadsNothingBeyondTheLengthGiven) {
  std::string answer = kHeader + "SW VERSION\r\n\r\nOK\r\n";
  char sender[20];
  char text[SMS_BODY_CHARS + 1];
  // Cut inside the header word: no message.
  EXPECT_EQ(smsParseRead(answer.data(), 5, sender, sizeof sender, text, sizeof text), 0);
  // Cut inside the text: the text ends at the cut.
  int cut = static_cast<int>(kHeader.size()) + 2;
  EXPECT_EQ(smsParseRead(answer.data(), cut, sender, sizeof sender, text, sizeof text), 1);
  EXPECT_STREQ(text, "SW");
}

struct FindCase {
  const char* name;
  const char* msg;
  int fromSms;
  COMMAND_E command;
  int keywordAt;
};

class CommandFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(CommandFind, FirstKeywordOfTheTableDecides) {
  const FindCase& c = GetParam();
  int at = 99;
  EXPECT_EQ(commandFind(c.msg, static_cast<int>(std::strlen(c.msg)), c.fromSms, &at), c.command);
  EXPECT_EQ(at, c.keywordAt);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CommandFind,
    ::testing::Values(FindCase{"get_sltm_before_sltm", "GET SLTM", 1, COMMAND_GET_SLTM, 0},
                      FindCase{"sltm_inside", "x SLTM 60", 1, COMMAND_SLTM, 2},
                      FindCase{"stop_by_sms", "STOP", 1, COMMAND_STOP, 0},
                      FindCase{"stop_by_mqtt", "STOP", 0, COMMAND_NONE, -1},
                      FindCase{"start_whole_only", "START now", 1, COMMAND_NONE, -1},
                      FindCase{"restart_is_not_start", "RESTART", 1, COMMAND_RESTART, 0},
                      FindCase{"path_before_update", "SW UPDATE:/fw", 1, COMMAND_SW_UPDATE_PATH, 0},
                      FindCase{"update_whole_only", "SW UPDATE now", 1, COMMAND_NONE, -1},
                      FindCase{"earlier_row_wins", "IMEI SW VERSION", 0, COMMAND_SW_VERSION, 5},
                      FindCase{"nothing", "hello", 1, COMMAND_NONE, -1}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return info.param.name; });

TEST(CommandInterval, PrefixRuleAfterKeywordAndSeparator) {
  struct {
    const char* msg;
    long value;
  } cases[] = {{"SLTM:60", 60},   {"SLTM 600", 600}, {"SLTM=  42x", 42},   {"SLTM", 0},
               {"SLTM -20", -20}, {"SLTMx", 0},      {"SLTM 65546", 65546}};
  for (const auto& c : cases) {
    EXPECT_EQ(commandInterval(c.msg, static_cast<int>(std::strlen(c.msg)), 0), c.value) << c.msg;
  }
}

}  // namespace
