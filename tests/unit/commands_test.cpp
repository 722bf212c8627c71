// The report line, the SMS text extraction and the command interpreter's bounds and checks.
#include "commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "module_fixture.h"
#include "sms.h"

namespace {

struct NmeaCase {
  const char* name;
  const char* src;
  int result;
  const char* dest;
};

class FillNmea : public ::testing::TestWithParam<NmeaCase> {};

TEST_P(FillNmea, CopiesTheFirstSentenceWithoutItsLineEnd) {
  const NmeaCase& c = GetParam();
  char dest[100];
  std::memset(dest, 'x', sizeof dest);
  dest[99] = 0;
  EXPECT_EQ(fillNmeaData(const_cast<char*>(c.src), dest), c.result);
  EXPECT_STREQ(dest, c.dest);
}

const std::string kLong = "$GPRMC," + std::string(120, '1');
const std::string kLongCut = kLong.substr(0, 99);
const std::string kUntouched(99, 'x');

INSTANTIATE_TEST_SUITE_P(
    Sentences, FillNmea,
    ::testing::Values(NmeaCase{"none", "\r\nOK\r\n", 0, kUntouched.c_str()},
                      NmeaCase{"cr_ends", "+++$GPRMC,1,A,2*3F\r\n$GPRMC,9", 1, "$GPRMC,1,A,2*3F"},
                      NmeaCase{"lf_ends", "$GPRMC,,V,,*11\nrest", 1, "$GPRMC,,V,,*11"},
                      NmeaCase{"end_of_text", "x$GPRMC,abc", 1, "$GPRMC,abc"},
                      NmeaCase{"cut_at_99", kLong.c_str(), 1, kLongCut.c_str()}),
    [](const ::testing::TestParamInfo<NmeaCase>& info) { return info.param.name; });

TEST(ExtractMsg, TakesTheFirstLineAfterTheFirstLineFeed) {
  struct {
    const char* src;
    const char* text;
  } cases[] = {
      {"12:00:00+00\"\r\nGET SLTM\r\n\r\nOK\r\n", "GET SLTM"},
      {"12:00:00+00\"\r\n\r\n\r\nOK\r\n", ""},
      {"no line feed at all", ""},
      {"x\nlast line without end", "last line without end"},
  };
  for (const auto& c : cases) {
    char dst[160];
    std::memset(dst, 0, sizeof dst);
    extractMsg(const_cast<char*>(c.src), dst);
    EXPECT_STREQ(dst, c.text) << c.src;
  }
  // A body longer than the buffer is cut at 159 characters and stays terminated.
  std::string longBody = "t\"\r\n" + std::string(200, 'A') + "\r\n";
  char dst[160];
  std::memset(dst, 0, sizeof dst);
  extractMsg(longBody.data(), dst);
  EXPECT_EQ(std::strlen(dst), 159u);
}

// The interpreter in-process on the virtual modem: replies go out as SMS and are read back from
// the trace.
class Commands : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
    send_sync_at_command(0, "ATE0\r", "OK\r\n", rsp, sizeof rsp, 30);
    std::memcpy(n_clientid, "356938035643809", 16);
  }
  void command(const char* sender, const char* text) {
    char s[32];
    char m[200];
    std::snprintf(s, sizeof s, "%s", sender);
    std::snprintf(m, sizeof m, "%s", text);
    parseCommand(s, m);
  }
  std::string sent() const {
    std::string out;
    for (const auto& line : traceLines("sms.log")) {
      auto pos = line.find(" to=");
      if (pos != std::string::npos) out += line.substr(pos + 1) + "\n";
    }
    return out;
  }
};

TEST_F(Commands, LastDataReplyIsCutAtTheReplyBuffer) {
  std::string line(119, 'L');
  std::memcpy(lastData, line.c_str(), 120);
  command("+919876543210", "LAST DATA");
  // "LAST DATA : " and the first 87 characters of the line: 99 characters.
  EXPECT_EQ(sent(), "to=+919876543210 text=LAST DATA : " + std::string(87, 'L') + "\n");
}

TEST_F(Commands, LastDataBeforeAnyReportIsEmpty) {
  command("+919876543210", "LAST DATA");
  EXPECT_EQ(sent(), "to=+919876543210 text=LAST DATA : \n");
}

TEST_F(Commands, UpdatePathMustFitAndBePrintable) {
  std::string tooLong = "SW UPDATE:/" + std::string(144, 'p');
  command("+919876543210", tooLong.c_str());
  EXPECT_EQ(otaPath[0], 0);
  command("+919876543210", "SW UPDATE:/fw/\x01x");
  EXPECT_EQ(otaPath[0], 0);
  EXPECT_NE(usb0().find("Software Update request refused"), std::string::npos);
  std::string fits = "SW UPDATE: /" + std::string(142, 'p');
  command("+919876543210", fits.c_str());
  EXPECT_EQ(std::string(otaPath), fits.substr(10));  // the blank after the colon included
}

TEST_F(Commands, StartNeedsExactlyTheStoppingNumber) {
  std::memset(mobNo, 0xFF, sizeof mobNo);
  start = 1;
  command("+919876543210", "STOP");
  EXPECT_EQ(start, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mobNo)), "+919876543210");
  // A second STOP while a +91 number is recorded changes nothing.
  command("+919876543210", "STOP");
  EXPECT_EQ(start, 0);
  // A sender that only occurs inside the recorded number does not resume.
  std::memcpy(mobNo, "+9198765432109", 15);
  command("+919876543210", "START");
  EXPECT_EQ(start, 0);
  // Nor does anyone while the record is cleared (no terminator to stop a search).
  std::memset(mobNo, 0xFF, sizeof mobNo);
  command("+919876543210", "START");
  EXPECT_EQ(start, 0);
  std::memcpy(mobNo, "+919876543210", 14);
  command("+919876543210", "START");
  EXPECT_EQ(start, 1);
  EXPECT_EQ(readFile(root() / "data/azc/mod/devicestate.txt"), std::string(13, '\xff'));
}

TEST_F(Commands, StopAndStartAreNotTakenFromMqtt) {
  // Over MQTT these run on through the later rows and match none of them.
  start = 1;
  command("NULL", "STOP");
  EXPECT_EQ(start, 1);
  EXPECT_EQ(usb0().find("STOP received"), std::string::npos);
}

TEST_F(Commands, IntervalCommandForms) {
  struct {
    const char* text;
    int interval;
  } cases[] = {{"SLTM:60", 60},  {"SLTM 600", 600}, {"SLTM=10", 10}, {"SLTM 9", 10},
               {"SLTM 601", 10}, {"SLTM", 10},      {"SLTM -20", 10}};
  for (const auto& c : cases) {
    txSleepTime = 10;
    command("+919876543210", c.text);
    EXPECT_EQ(txSleepTime, c.interval) << c.text;
  }
  EXPECT_NE(sent().find("Data interval should be in between 10sec to 10min"), std::string::npos);
  txSleepTime = 10;
  command("+919876543210", "GET SLTM");
  EXPECT_EQ(txSleepTime, 10);
}

// Numbers that a 16-bit cut would bring into the range are refused as they stand.
TEST_F(Commands, IntervalIsComparedWholeBeforeItIsNarrowed) {
  for (const char* text :
       {"SLTM 65546", "SLTM 65636", "SLTM -65516", "SLTM 99999999999999999999"}) {
    txSleepTime = 30;
    command("+919876543210", text);
    EXPECT_EQ(txSleepTime, 30) << text;
  }
  EXPECT_NE(usb0().find("Sleep time received 65546sec"), std::string::npos);
  EXPECT_EQ(sent().size(), std::string("to=+919876543210 text=Data interval should be in between "
                                       "10sec to 10min\n")
                                   .size() *
                               4);
}

TEST_F(Commands, RepliesGoOnlyToPhoneNumbers) {
  command("", "SW VERSION");
  command("+91ABC", "SW VERSION");
  EXPECT_EQ(sent(), "");
  command("12345", "SW VERSION");
  EXPECT_EQ(sent(), "to=12345 text=SW VERSION : 1.0.6\n");
}

}  // namespace
