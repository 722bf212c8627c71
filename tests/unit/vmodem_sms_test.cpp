// The virtual modem's SMS store: arrivals, reading, deleting, persistence and sending.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "m2mb_ati.h"
#include "m2mb_os_api.h"
#include "modem.h"
#include "module.h"
#include "module_fixture.h"

namespace {

// Checks how scripted messages enter the modem's store, are read, deleted and kept across boots,
// and how outgoing text is sent. Tests move scenario time, issue AT commands and compare both the
// answers and the lines in sms.log. The store file under root() carries state from one boot to the
// next, so some tests write or read it directly. Due arrivals are taken in when the store is used
// or the modem boots, which is why the order of sleeping, asking and rebooting matters. A derived
// fixture swaps the script to overfill the store.
class VmodemSmsTest : public vmtest::AtModuleTest {
 protected:
  // Replaces the whole store file. Call it before rebootModem(), so that the next boot starts from
  // this text.
  void writeMemory(const std::string& text) {
    std::ofstream(root() / "modem" / "sms", std::ios::trunc) << text;
  }
  std::string scenarioText() override {
    // Message stamps are the start date plus the offset, so 5s becomes 08:00:05. The second
    // message falls inside the gap. In the third, the script itself holds the escapes \r, \n and
    // \\, which parsing turns into a line break and one backslash.
    return "start-date 2026-03-01 08:00:00\n"
           "sms 5s +919876543210 \"HELLO\"\n"
           "sms 12s +14155550100 \"IN GAP\"\n"
           "coverage-gap 10s 20s\n"
           "sms 30s +447700900123 \"two\\r\\nlines \\\\ here\"\n";
  }
};

// Builds the full answer to a read of an occupied position; the stamp is given ready-made, as in
// "26/03/01,08:00:05+00". An empty position answers with kEmpty instead.
std::string stored(const char* status, const char* sender, const char* stamp, const char* text) {
  return std::string("\r\n+CMGR: \"") + status + "\",\"" + sender + "\",\"\",\"" + stamp +
         "\"\r\n" + text + "\r\n\r\nOK\r\n";
}
const std::string kEmpty = "\r\nOK\r\n";
const std::string kHelloUnread =
    stored("REC UNREAD", "+919876543210", "26/03/01,08:00:05+00", "HELLO");
const std::string kHelloRead = stored("REC READ", "+919876543210", "26/03/01,08:00:05+00", "HELLO");

TEST_F(VmodemSmsTest, TextModeAndDeleteAllAnswerOk) {
  EXPECT_EQ(ask("AT+CMGF=1\r"), "\r\nOK\r\n");
  EXPECT_EQ(ask("AT+CMGD=1,4\r"), "\r\nOK\r\n");
}

TEST_F(VmodemSmsTest, ArrivalEntersTheStoreAndIsMarkedRead) {
  EXPECT_EQ(ask("AT+CMGR=1\r"), kEmpty);
  sleepUntilSeconds(6);
  // The first read reports the message as unread and marks it, so the same command then gives a
  // different answer.
  EXPECT_EQ(ask("AT+CMGR=1\r"), kHelloUnread);
  EXPECT_EQ(ask("AT+CMGR=1\r"), kHelloRead);
  EXPECT_EQ(ask("AT+CMGR=2\r"), kEmpty);
  EXPECT_EQ(traceLines("sms.log"),
            std::vector<std::string>{"5.000 from=+919876543210 index=1 text=HELLO"});
}

TEST_F(VmodemSmsTest, ArrivalInACoverageGapWaitsForCoverage) {
  sleepUntilSeconds(15);
  EXPECT_EQ(ask("AT+CMGR=2\r"), kEmpty);
  sleepUntilSeconds(21);
  // The stamp keeps the sending time, 12 s, while the log below has 20.000, the moment coverage
  // returned and the message entered the store.
  EXPECT_EQ(ask("AT+CMGR=2\r"),
            stored("REC UNREAD", "+14155550100", "26/03/01,08:00:12+00", "IN GAP"));
  auto lines = traceLines("sms.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "20.000 from=+14155550100 index=2 text=IN GAP");
}

TEST_F(VmodemSmsTest, PositionsOutsideTheStoreAreRefused) {
  // Positions run from 1 to 30. An empty one in range answers plain OK, 0 and 31 give error 321,
  // and a value that is no number gives ERROR.
  struct Case {
    const char* command;
    std::string answer;
  } cases[] = {
      {"AT+CMGR=0\r", "\r\n+CMS ERROR: 321\r\n"},
      {"AT+CMGR=31\r", "\r\n+CMS ERROR: 321\r\n"},
      {"AT+CMGR=30\r", kEmpty},
      {"AT+CMGR=x\r", "\r\nERROR\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.command), c.answer) << c.command;
}

TEST_F(VmodemSmsTest, DeleteAllEmptiesTheStore) {
  sleepUntilSeconds(31);
  EXPECT_EQ(ask("AT+CMGR=1\r"), kHelloUnread);
  EXPECT_EQ(ask("AT+CMGR=3\r"),
            stored("REC UNREAD", "+447700900123", "26/03/01,08:00:30+00", "two\r\nlines \\ here"));
  EXPECT_EQ(ask("AT+CMGD=1,4\r"), "\r\nOK\r\n");
  for (const char* command : {"AT+CMGR=1\r", "AT+CMGR=2\r", "AT+CMGR=3\r"}) {
    EXPECT_EQ(ask(command), kEmpty) << command;
  }
}

TEST_F(VmodemSmsTest, StoreAndReadStateSurviveABoot) {
  sleepUntilSeconds(31);
  EXPECT_EQ(ask("AT+CMGR=1\r"), kHelloUnread);
  rebootModem();
  EXPECT_EQ(ask("AT+CMGR=1\r"), kHelloRead);
  // This read also marks message 2, which is why the file below lists 1 and 2 as read and 3, never
  // asked for, as unread.
  EXPECT_EQ(ask("AT+CMGR=2\r"),
            stored("REC UNREAD", "+14155550100", "26/03/01,08:00:12+00", "IN GAP"));
  EXPECT_EQ(ask("AT+CMGR=4\r"), kEmpty);  // nothing entered twice
  // Arrival lines hold the scenario offset in microseconds, 5000000 for 5 s; message lines hold
  // Unix seconds, 1772352005 for 08:00:05. Text is escaped so that each record stays on one line.
  EXPECT_EQ(readFile(root() / "modem" / "sms"),
            "# SMS store of the virtual modem\n"
            "arrived 5000000 1 =+919876543210 HELLO\n"
            "arrived 12000000 1 =+14155550100 IN GAP\n"
            "arrived 30000000 1 =+447700900123 two\\r\\nlines \\\\ here\n"
            "message 1 read 1772352005 +919876543210 HELLO\n"
            "message 2 read 1772352012 +14155550100 IN GAP\n"
            "message 3 unread 1772352030 +447700900123 two\\r\\nlines \\\\ here\n");
}

// A root run again with an edited scenario: an arrival added before the others is delivered,
// and those already taken in are not taken in again, wherever their lines now stand.
TEST_F(VmodemSmsTest, ArrivalsAreKnownByTimeSenderAndTextAcrossAnEditedScenario) {
  sleepUntilSeconds(31);
  EXPECT_EQ(ask("AT+CMGR=1\r"), kHelloUnread);
  vm::Scenario edited;
  std::string error;
  ASSERT_TRUE(
      vm::parseScenario("start-date 2026-03-01 08:00:00\n"
                        "sms 1s +15550001111 \"NEW\"\n"
                        "sms 5s +919876543210 \"HELLO\"\n"
                        "sms 12s +14155550100 \"IN GAP\"\n"
                        "sms 30s +447700900123 \"two\\r\\nlines \\\\ here\"\n",
                        edited, error))
      << error;
  // Boots directly with the edited script over the same store directory. Positions 1 to 3 are
  // still taken, so the added message lands in 4 although it is the earliest.
  vm::module().modem().boot(edited, root() / "modem", now());
  // Turns echo off, since the expected answers do not begin with the command.
  ask("ATE0\r");
  EXPECT_EQ(ask("AT+CMGR=4\r"),
            stored("REC UNREAD", "+15550001111", "26/03/01,08:00:01+00", "NEW"));
  EXPECT_EQ(ask("AT+CMGR=5\r"), kEmpty);
  EXPECT_EQ(traceLines("sms.log").size(), 4u);
}

// A store written by an older run names its arrivals by their place in the scenario.
TEST_F(VmodemSmsTest, OlderStoresNamingArrivalsByPlaceAreRead) {
  // Marks the first scripted arrival, HELLO, as already taken in. It is not delivered again, so IN
  // GAP gets position 1 and the log gains two lines, not three.
  writeMemory("# SMS store of the virtual modem\ndelivered 1\n");
  rebootModem();
  sleepUntilSeconds(31);
  EXPECT_EQ(ask("AT+CMGR=1\r"),
            stored("REC UNREAD", "+14155550100", "26/03/01,08:00:12+00", "IN GAP"));
  EXPECT_EQ(traceLines("sms.log").size(), 2u);
}

TEST_F(VmodemSmsTest, DeletedMessagesDoNotComeBackAfterABoot) {
  sleepUntilSeconds(31);
  EXPECT_EQ(ask("AT+CMGD=1,4\r"), "\r\nOK\r\n");
  // Deleting removes messages but not the record of their arrival. Without that record the boot
  // would take all three in again and the log would grow past 3.
  rebootModem();
  EXPECT_EQ(ask("AT+CMGR=1\r"), kEmpty);
  EXPECT_EQ(traceLines("sms.log").size(), 3u);
}

TEST_F(VmodemSmsTest, ArrivalWhileTheModuleWasOffComesWithTheNextBoot) {
  EXPECT_EQ(ask("AT+CMGR=1\r"), kEmpty);  // the first boot ends before the message is sent
  sleepUntilSeconds(8);
  rebootModem();
  EXPECT_EQ(ask("AT+CMGR=1\r"), kHelloUnread);
  // The log has the time of the boot that took the message in, 8.000, though its stamp still says
  // 08:00:05.
  EXPECT_EQ(traceLines("sms.log"),
            std::vector<std::string>{"8.000 from=+919876543210 index=1 text=HELLO"});
}

TEST_F(VmodemSmsTest, SendingPromptsTakesTheTextAndTracesIt) {
  EXPECT_EQ(ask("AT+CMGS=+919876543210\r"), "\r\n> ");
  // The text may come in pieces; Ctrl-Z ends it.
  EXPECT_EQ(ask("HEL"), "");
  EXPECT_EQ(ask("LO\\wor"), "");
  // Ctrl-Z is echoed at the head of the answer, and the number after +CMGS counts up with each
  // message sent.
  EXPECT_EQ(ask("ld\r\nX\x1a"), "\x1a\r\n+CMGS: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(ask("AT+CMGS=+14155550100\r"), "\r\n> ");
  EXPECT_EQ(ask("Second\x1a"), "\x1a\r\n+CMGS: 2\r\n\r\nOK\r\n");
  auto lines = traceLines("sms.log");
  ASSERT_EQ(lines.size(), 2u);
  // The pieces are joined into one text, with the backslash doubled and the line break escaped to
  // keep it on one log line. The two sends are two asks of 50 ms apart, hence 0.200 and 0.300.
  EXPECT_EQ(lines[0], "0.200 to=+919876543210 text=HELLO\\\\world\\r\\nX");
  EXPECT_EQ(lines[1], "0.300 to=+14155550100 text=Second");
}

TEST_F(VmodemSmsTest, SendingNeedsTheNetwork) {
  sleepUntilSeconds(15);
  EXPECT_EQ(ask("AT+CMGS=+919876543210\r"), "\r\n+CMS ERROR: 331\r\n");
  // If a prompt had been opened, this command would be swallowed as message text instead of being
  // answered.
  EXPECT_EQ(ask("AT\r"), "\r\nOK\r\n");  // no data phase was opened
  // HELLO was due at 5 s, but no command here touched the store, so not even that arrival is
  // logged.
  EXPECT_EQ(trace("sms.log"), "");
}

// More arrivals than positions: the last one waits until the store has room again.
class VmodemSmsFullStoreTest : public VmodemSmsTest {
 protected:
  std::string scenarioText() override {
    std::string text;
    // One message per second, M1 to M31, against 30 positions. The remainder keeps the senders
    // equally long, so M31 comes from +91000000001, as M1 does.
    for (int i = 1; i <= 31; ++i) {
      text += "sms " + std::to_string(i) + "s +9100000000" + std::to_string(i % 10) + " \"M" +
              std::to_string(i) + "\"\n";
    }
    return text;
  }
};

TEST_F(VmodemSmsFullStoreTest, LastArrivalWaitsForRoom) {
  sleepUntilSeconds(40);
  // The line breaks around M30 make the search match the whole text, not a part of a longer one.
  EXPECT_NE(ask("AT+CMGR=30\r").find("\r\nM30\r\n"), std::string::npos);
  EXPECT_EQ(traceLines("sms.log").size(), 30u);
  EXPECT_EQ(ask("AT+CMGD=1,4\r"), "\r\nOK\r\n");
  std::string first = ask("AT+CMGR=1\r");
  EXPECT_NE(first.find("\r\nM31\r\n"), std::string::npos) << first;
  // Deleting made room at 40.050, one 50 ms ask after 40 s; the waiting message is logged with
  // that time rather than 31, and takes the lowest free position.
  EXPECT_EQ(traceLines("sms.log").back(), "40.050 from=+91000000001 index=1 text=M31");
}

}  // namespace
