// The status line of a run reads the firmware's log lines as they are written.
#include "run_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "nmea_text.h"

namespace {

// Feeds the lines in order into one fresh RunFacts. Order matters, because later lines add to or
// replace what earlier ones left.
runner::RunFacts facts(const std::vector<std::string>& lines) {
  runner::RunFacts f;
  for (const std::string& l : lines) runner::takeLogLine(f, l);
  return f;
}

// The checksum is written out here, not computed by the helper. 2831.2725 is 28 degrees and
// 31.2725 minutes, and 31.2725 / 60 = 0.52121, hence the 28.52121 expected below. The carriage
// return stays, as it does on lines split at the newline.
const char* kReport1 =
    "[+]Data Send: "
    "356938035643809$GPRMC,084001.000,A,2831.2725,N,07719.3485,E,21.60,256.74,010326,,,A*5A\r";
// Same day as kReport1 but 07:00:00 against 08:40:01, and at other coordinates, so taking it by
// mistake would show in the position.
const std::string kReportOlder =
    "[+]Data Send: 356938035643809" +
    vmtest::withChecksum("$GPRMC,070000.000,A,2800.0000,N,07700.0000,E,21.60,256.74,010326,,,A") +
    "\r";

// The older report comes after the newer one, so the position has to be chosen by the time in the
// sentence and not by arrival.
TEST(RunStatus, ReportsAcknowledgementsAndTheNewestPosition) {
  runner::RunFacts f = facts({kReport1, "recv data ACK:356938035643809\r", kReportOlder,
                              "recv data: no reply\r", "UDP sent failed\r"});
  // Both reports count as sent, although the second leaves the position alone.
  EXPECT_EQ(f.sent, 2u);
  EXPECT_EQ(f.acked, 1u);
  EXPECT_EQ(f.unanswered, 1u);
  EXPECT_EQ(f.sendFailed, 1u);
  // The resend from the backlog is older than the position shown.
  EXPECT_EQ(f.position, "28.52121,77.32247 08:40:01");

  const std::string imei = "356938035643809";
  // The second sentence is one second later, has status V and carries no coordinates.
  runner::RunFacts south = facts(
      {"[+]Data Send: " + imei +
           vmtest::withChecksum("$GPRMC,010203.000,A,3330.0000,S,07030.0000,W,0,0,020326,,,A"),
       "[+]Data Send: " + imei + vmtest::withChecksum("$GPRMC,010204.000,V,,,,,,,020326,,,N")});
  // A newer report without a fix replaces the earlier position instead of leaving a stale one on
  // show.
  EXPECT_EQ(south.position, "no fix 01:02:04");
  // A report whose sentence does not check is not a position.
  runner::RunFacts broken = facts(
      {"[+]Data Send: " + imei + "$GPRMC,010203.000,A,3330.0000,S,07030.0000,W,0,0,020326,,,A*00"});
  // The count follows the send line itself, so a bad checksum costs the position but not the
  // report.
  EXPECT_EQ(broken.sent, 1u);
  EXPECT_EQ(broken.position, "");
}

TEST(RunStatus, StatesFromTheLog) {
  // The expected values describe the facts after all of a case's lines, not after each one.
  struct Case {
    std::vector<std::string> lines;
    std::string mqtt;
    // -1 means that no line has told the backlog yet, which differs from a backlog of 0.
    long backlog;
    std::string update;
  };
  // Lines come with and without the carriage return. "2 sent, 1 to send" leaves a backlog of 1,
  // and 45.20% is shown as 45%. The swap line names 1.0.6, the version kept, so 1.0.7 has to be
  // remembered from the line before it. A refusal keeps its reason up to the semicolon.
  const Case cases[] = {
      {{"connection accepted\r", "Subscription successfull\r"}, "subscribed", -1, ""},
      {{"connection accepted", "MQTT connection closed, session down"}, "down", -1, ""},
      {{"MQTT Connection Failed"}, "connect failed", -1, ""},
      {{"Position kept in the backlog (4 to send)"}, "none", 4, ""},
      {{"Backlog: 3 positions to send", "Backlog: 2 sent, 1 to send"}, "none", 1, ""},
      {{"Backlog: 7 positions to send"}, "none", 7, ""},
      {{"Firmware is updating to 1.0.7...", "/data/azc/mod/r2uvor_e2.bin 45.20% 123456"},
       "none",
       -1,
       "1.0.7 downloading 45%"},
      {{"Firmware is updating to 1.0.7...",
        "Version 1.0.6 kept as r2odid.bak, the new image runs on trial"},
       "none",
       -1,
       "1.0.7 swapped, restarting"},
      {{"Update 1.0.7 on trial: 2 boots left, 40 of 1800 s used"}, "none", -1, "1.0.7 on trial"},
      {{"Update 1.0.7 confirmed: it reported and the broker answered"},
       "none",
       -1,
       "1.0.7 confirmed"},
      {{"Update to 1.0.7 not confirmed: no report. Putting r2odid.bak back"},
       "none",
       -1,
       "1.0.7 reverted"},
      {{"Firmware is updating to 1.0.7...",
        "Firmware update refused: manifest signature does not verify; downloaded files removed"},
       "none",
       -1,
       "1.0.7 refused: manifest signature does not verify"},
  };
  // Facts are built anew for each case, so no state leaks between them. The first line labels a
  // failure, so a case needs at least one line; several cases share theirs, and the expected value
  // then tells them apart.
  for (const Case& c : cases) {
    runner::RunFacts f = facts(c.lines);
    EXPECT_EQ(f.mqtt, c.mqtt) << c.lines[0];
    EXPECT_EQ(f.backlog, c.backlog) << c.lines[0];
    EXPECT_EQ(f.update, c.update) << c.lines[0];
  }
  // An accepted connection counts as a session, and the command is what follows the "08BrokerMsg :
  // " mark.
  runner::RunFacts broker = facts({"connection accepted", "08BrokerMsg : SW VERSION"});
  EXPECT_EQ(broker.sessions, 1u);
  EXPECT_EQ(broker.commands, 1u);
  EXPECT_EQ(broker.lastCommand, "SW VERSION");
}

TEST(RunStatus, LineFitsTheTerminal) {
  runner::RunFacts f = facts({kReport1, "recv data ACK", "connection accepted"});
  // 3725 seconds, which is 1 hour, 2 minutes and 5 seconds. This and the next three fields are set
  // directly, as the lines above do not carry them.
  f.deviceUs = 3725000000ull;
  f.pace = 10;
  f.boots = 2;
  f.lastEnd = "reboot";
  // A width of 0 sets no limit. Backlog, update and failure counts have nothing to tell here and
  // are left out of the line.
  std::string line = runner::statusText(f, "http://127.0.0.1:8090/", 0);
  EXPECT_EQ(
      line,
      "1h02m05s x10.0 | boot 2 (last end: reboot) | reports 1 sent, 1 acked | mqtt connected | "
      "28.52121,77.32247 08:40:01 | http://127.0.0.1:8090/");
  // With a width, the text is cut to exactly that many characters.
  EXPECT_EQ(runner::statusText(f, "", 20).size(), 20u);
  EXPECT_EQ(runner::formatSpan(59000000), "0m59s");
  // From a day upwards the seconds are dropped; below an hour, as above, the hours are.
  EXPECT_EQ(runner::formatSpan(2ull * 86400000000ull + 3600000000ull), "2d01h00m");
}

TEST(RunStatus, TailFollowsTheLogAcrossRotation) {
  vmtest::TempDir dir;
  std::filesystem::path file = dir.path() / "usb0.log";
  // The tail is made before its file exists, which must not be an error.
  runner::LogTail tail(file);
  std::vector<std::string> seen;
  // Copies each line into a string, so the checks do not depend on how long the view stays valid.
  auto take = [&](std::string_view l) { seen.emplace_back(l); };
  tail.poll(take);  // no file yet
  {
    std::ofstream out(file);
    // Ends in the middle of a line. The inner scope closes the stream, so the bytes are in the
    // file before the poll.
    out << "one\r\ntw";
  }
  tail.poll(take);
  // "tw" is held back until its newline arrives. The newline is removed and the carriage return
  // kept.
  EXPECT_EQ(seen, (std::vector<std::string>{"one\r"}));
  {
    // Append mode matters: a plain open would truncate the file and lose the held line's place.
    std::ofstream out(file, std::ios::app);
    out << "o\r\n";
  }
  // Rotated: the old file renamed with a last line, a new one begun.
  {
    std::ofstream out(file, std::ios::app);
    out << "three\n";
  }
  // There was no poll since "tw", so the rest of that line and "three" can now be found only under
  // the new name.
  std::filesystem::rename(file, dir.path() / "usb0.log.1");
  {
    std::ofstream out(file);
    out << "four\n";
  }
  // One poll has to finish the renamed file and then start the new one, in that order.
  tail.poll(take);
  // "two\r" is joined from pieces written before and after the first successful poll, with nothing
  // lost or repeated.
  EXPECT_EQ(seen, (std::vector<std::string>{"one\r", "two\r", "three", "four"}));
}

}  // namespace
