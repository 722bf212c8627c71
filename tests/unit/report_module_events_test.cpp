// The events of the report page: the module's clock and timed firmware lines as the platform
// writes them, the module's events read from its traces, and the events of the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "buffered_output.h"
#include "module_events.h"
#include "module_fixture.h"

namespace {

namespace fs = std::filesystem;
using report::Event;
using report::EventKind;

// Creates the missing directories first, since an ofstream does not, and replaces a file that is
// already there.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is closed at the end of this statement and the text is on
  // disk before a reader opens the file.
  std::ofstream(p) << text;
}

// 2026-03-01T08:00:00Z, the default scenario's world start.
constexpr std::int64_t kWorldStartMs = 1772352000000LL;

// ---- what the platform writes ----

class ModuleEventTrace : public vmtest::ModuleTest {};

// One boot must leave exactly one clock line, and that line alone has to be enough to turn any
// device time into UTC.
TEST_F(ModuleEventTrace, TheClockLineOfABootMapsItsDeviceTimeToTheReceiversUtc) {
  std::vector<std::string> lines = traceLines("clock.log");
  ASSERT_EQ(lines.size(), 1u) << trace("clock.log");
  std::optional<report::ModuleClock> clock = report::readModuleClock(root());
  ASSERT_TRUE(clock) << lines[0];
  EXPECT_EQ(clock->imei, vm::module().scenario().imei);
  EXPECT_EQ(clock->boot, 1);
  // The receiver's UTC at device time t is the world start plus t.
  EXPECT_EQ(clock->utcOf(0), kWorldStartMs);
  // Device time is in seconds and UTC in milliseconds: 3600.25 s adds 3600250 ms. A quarter is
  // exact in binary, so the comparison needs no tolerance.
  EXPECT_EQ(clock->utcOf(3600.25), kWorldStartMs + 3600250);
}

// The same bytes go two ways: the capture must hold them unchanged, line ends included, while the
// firmware log gets only the lines that count as events.
TEST_F(ModuleEventTrace, SelectedUsb0LinesAreTimedInFirmwareLogAndUsb0StaysAsItWas) {
  const std::string said =
      "Publishing data\r\nGPS Not Fix\r\nGPS Not Fix\r\nGPS Fix\r\nBrokerMsg : ST"  // cut here
      "OP\r\nGPS Fix\r\nUpdate 1.0.7 confirmed: it reported\r\nwaiting for 10 seconds\r\n";
  vm::Module& m = vm::module();
  std::string_view rest = said;
  // In pieces, as the log writes them, one of them inside a line.
  for (size_t cut : {10u, 40u, 19u}) {
    // The pieces end after bytes 10, 50 and 69: inside "Publishing data", between "GPS Fix" and
    // its line end, and between the \r and the \n after STOP. A line therefore has to be put
    // together across calls before it is judged.
    m.writeUsb0(rest.data(), cut);
    rest.remove_prefix(cut);
  }
  m.writeUsb0(rest.data(), rest.size());
  // The trace is read back from its file, so whatever the buffered output still holds must be
  // written out first.
  vm::module().output().flush();
  EXPECT_EQ(m.usb0Captured(), said);
  std::vector<std::string> lines = traceLines("firmware.log");
  std::vector<std::string> texts;
  // Drops the device time, which ends at the first space, because it differs from run to run:
  // "12.345 fix GPS Fix" would become "fix GPS Fix".
  for (const std::string& line : lines) texts.push_back(line.substr(line.find(' ') + 1));
  // The fix only when it changes.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"fix GPS Not Fix", "fix GPS Fix", "command BrokerMsg : STOP",
                                      "confirmed Update 1.0.7 confirmed: it reported"}));
}

struct KindCase {
  const char* name;
  const char* line;
  const char* kind;  // null: not an event
};

class Usb0EventKind : public ::testing::TestWithParam<KindCase> {};

// The function gets a single line without its line end and answers with a kind or null.
TEST_P(Usb0EventKind, IsTheStepTheFirmwareLogged) {
  const KindCase& c = GetParam();
  const char* kind = vm::usb0EventKind(c.line);
  if (c.kind == nullptr) {
    // The kind is streamed only when the check fails, and then it is not null.
    EXPECT_EQ(kind, nullptr) << kind;
  } else {
    ASSERT_NE(kind, nullptr);
    // Compares the characters; two equal kinds need not be the same pointer.
    EXPECT_STREQ(kind, c.kind);
  }
}

// Several lines share words without sharing a kind. "on trial" occurs in the swapped and trial
// lines and also in one that is no event, and the refused line has its text behind a log prefix,
// so a match at the start of the line would miss it. Both fix lines give the kind "fix"; which way
// it changed stays in the text.
INSTANTIATE_TEST_SUITE_P(
    Lines, Usb0EventKind,
    ::testing::Values(
        KindCase{"command", "BrokerMsg : SLEEP 60", "command"}, KindCase{"fix", "GPS Fix", "fix"},
        KindCase{"no_fix", "GPS Not Fix", "fix"},
        KindCase{"advertised", "Firmware is updating to 1.0.7...", "downloading"},
        KindCase{"requested", "Firmware Update is in Progress...", "downloading"},
        KindCase{"download", "Starting download of remote file /1.0.7.bin into local x",
                 "downloading"},
        KindCase{"swapped", "Version 1.0.6 kept as old.bin, the new image runs on trial",
                 "swapped"},
        KindCase{"trial", "Update 1.0.7 on trial: 2 boots left, 30 of 600 s used", "trial"},
        KindCase{"confirmed", "Update 1.0.7 confirmed: it reported", "confirmed"},
        KindCase{"reverted", "Update to 1.0.7 not confirmed: no report. Putting 1.0.6 back",
                 "reverted"},
        KindCase{"refused",
                 "[ERROR] 12.00  app_utils.cpp:173 - f{t}$ Firmware update refused: "
                 "bad signature; downloaded files removed, 1.0.6 kept",
                 "refused"},
        KindCase{"image_refused", "Image x.bin refused and deleted, old application kept",
                 "refused"},
        KindCase{"check", "checking for update...", nullptr},
        KindCase{"trial_no_update", "Running version on trial, no update", nullptr},
        KindCase{"other", "data published", nullptr}),
    [](const ::testing::TestParamInfo<KindCase>& i) { return std::string(i.param.name); });

// ---- reading the module's events ----

TEST(ModuleEvents, AreReadFromEveryTraceInDeviceTimeOrderAndPlacedOnTheClock) {
  // Eleven trace lines besides the clock give ten events. The one that yields none is the first
  // fix, at 10 s: with no earlier state there is no change to report.
  vmtest::TempDir dir;
  fs::path trace = dir.path() / "trace";
  // Device second 100 is 08:01:40, so device second 0 is 08:00:00, the world start. The line
  // belongs to boot 2 but also places the events of boot 1, since device time runs on across the
  // reboot.
  write(trace / "clock.log", "100.000 utc 2026-03-01T08:01:40.000Z imei 356938035643809 boot 2\n");
  write(trace / "boots.log",
        "0.000 boot 1 start image 1.0.6\n"
        "90.000 boot 1 end reason reboot\n"
        "100.000 boot 2 stage: Update 1.0.7 on trial: boot counted, 2 boots left\n"
        "100.000 boot 2 start image 1.0.7\n");
  write(trace / "sms.log", "30.000 from=+919876543210 index=1 text=GET SLTM\n");
  write(trace / "watchdog.log", "60.000 STARVED 70.000 s without a pulse (tolerance 60.000 s)\n");
  // An older part of the firmware log, to be read along with the current one; its fix at 10 s
  // comes before the loss at 20 s.
  write(trace / "firmware.log.1", "10.000 fix GPS Fix\n");
  write(trace / "firmware.log",
        "20.000 fix GPS Not Fix\n"
        "25.000 fix GPS Fix\n"
        "40.000 command BrokerMsg : STOP\n"
        "80.000 swapped Version 1.0.6 kept as old.bin, the new image runs on trial\n");

  std::vector<report::ModuleEvent> events = report::readModuleEvents(dir.path());
  // The step is set for update events only and is empty for the others.
  struct Want {
    double at;
    EventKind kind;
    std::string step;
  };
  // Two events share second 100: the boot start is expected before the update step, although
  // boots.log has them the other way round.
  const std::vector<Want> want = {
      {0, EventKind::BootStart, ""},      {20, EventKind::FixLost, ""},
      {25, EventKind::FixRegained, ""},   {30, EventKind::SmsIn, ""},
      {40, EventKind::Command, ""},       {60, EventKind::Watchdog, ""},
      {80, EventKind::Update, "swapped"}, {90, EventKind::BootEnd, ""},
      {100, EventKind::BootStart, ""},    {100, EventKind::Update, "trial"},
  };
  // Stops the test here on a wrong count, because the loop and the checks below index into the
  // events.
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(events[i].at, want[i].at);
    EXPECT_EQ(events[i].kind, want[i].kind) << events[i].text;
    EXPECT_EQ(events[i].step, want[i].step);
  }
  EXPECT_EQ(events[4].text, "command over MQTT: STOP");
  // The version before is not in the start line of boot 2; it has to come from the start of boot
  // 1.
  EXPECT_NE(events[8].text.find("1.0.7 (was 1.0.6)"), std::string::npos) << events[8].text;

  auto clock = report::readModuleClock(dir.path());
  ASSERT_TRUE(clock);
  std::vector<Event> placed = report::placeModuleEvents(events, *clock);
  // The clock line is at second 100, so this event at second 0 is placed by counting back 100 s
  // from it.
  EXPECT_EQ(placed[0].atMs, kWorldStartMs);
  EXPECT_EQ(placed[4].atMs, kWorldStartMs + 40000);
  EXPECT_TRUE(placed[4].fromModule);
}

// In turn: an empty line, one without a device time, one whose time is not a date, and one without
// the words "utc" and "imei". Each must give no clock rather than a wrong one.
TEST(ModuleEvents, AClockLineOfAnotherFormIsNoClock) {
  for (const char* line : {"", "utc 2026-03-01T08:00:00Z", "12.000 utc yesterday imei 1",
                           "12.000 at 2026-03-01T08:00:00Z"}) {
    vmtest::TempDir dir;
    write(dir.path() / "trace/clock.log", std::string(line) + "\n");
    EXPECT_FALSE(report::readModuleClock(dir.path())) << line;
  }
  // A directory without a trace is the same answer, not an error.
  vmtest::TempDir none;
  EXPECT_FALSE(report::readModuleClock(none.path()));
}

// ---- the reports' events ----

report::Position position(std::int64_t id, std::int64_t fixMs, std::int64_t receivedMs,
                          bool fix = true) {
  // The id stands for the order of storing, so callers number reports as they append them. Fix
  // time and receive time are set apart from each other, which lets a test put the two clocks at
  // any distance.
  report::Position p;
  p.id = id;
  p.receivedAt = report::isoTime(receivedMs);
  p.utc = report::isoTime(fixMs);
  p.fix = fix;
  p.latitude = 28.6;
  p.longitude = 77.2;
  return p;
}

// `reports` in fix-time order, marked late as the reader marks them.
std::vector<report::Position> byFixTime(std::vector<report::Position> reports) {
  // ISO times in UTC of one fixed width sort as text in the order of time. Each report must have
  // its utc set, as position() does, since it is dereferenced here.
  std::sort(reports.begin(), reports.end(),
            [](const auto& a, const auto& b) { return *a.utc < *b.utc; });
  // Marking comes after the sort; the ids still tell in which order the reports were stored.
  report::markLate(reports);
  return reports;
}

TEST(ReportEvents, GapsLateRunsAndFixChangesAreFoundInTheReports) {
  // Reports every 10 s, 2 s on their way, on a clock an hour off the server's; a silence of
  // 25 min, after which the first live report is followed by the 90 positions kept in it, then a
  // fix lost and regained.
  const std::int64_t t0 = kWorldStartMs, offset = 3600000 + 2000;
  std::vector<report::Position> stored;
  // The next id is the count stored so far plus one, so the order of the calls below is the order
  // of storing. Fix and receive time both follow from k, always the same offset apart.
  auto live = [&](int k, bool fix = true) {
    stored.push_back(position(static_cast<std::int64_t>(stored.size()) + 1, t0 + k * 10000,
                              t0 + k * 10000 + offset, fix));
  };
  for (int k = 0; k < 30; ++k) live(k);
  // Fixed at 2000 s and stored as id 31, ahead of the older positions that follow; that is what
  // makes those late.
  live(200);
  const std::int64_t back = t0 + 2000000 + offset;  // when coverage came back
  // Fixes from 300 s to 1190 s, received 100 ms apart. The last of them are stamped later than
  // live(201), which arrives 10 s after coverage is back, yet they are stored before it.
  for (int k = 30; k < 120; ++k) {
    stored.push_back(
        position(static_cast<std::int64_t>(stored.size()) + 1, t0 + k * 10000, back + k * 100));
  }
  // Reports 205 and 206 are without a fix.
  for (int k = 201; k < 210; ++k) live(k, k < 205 || k > 206);
  std::vector<report::Position> reports = byFixTime(stored);
  std::vector<Event> events = report::reportEvents(reports, 300000, true);
  report::EventList list = report::selectEvents(events, std::nullopt, std::nullopt);
  ASSERT_EQ(list.events.size(), 4u);
  const Event& gap = list.events[0];
  EXPECT_EQ(gap.kind, EventKind::Gap);
  // In fix order the next report is k = 30, but late positions do not end a gap; it lasts until k
  // = 200, the next report that came on time.
  EXPECT_EQ(gap.atMs, t0 + 29 * 10000) << "at the last fix before the silence";
  EXPECT_EQ(*gap.endMs, t0 + 200 * 10000) << "at the first report on time again";
  EXPECT_NE(gap.text.find("no report for"), std::string::npos);
  const Event& late = list.events[1];
  EXPECT_EQ(late.kind, EventKind::Late);
  EXPECT_EQ(late.atMs, t0 + 30 * 10000);
  EXPECT_EQ(late.count, 90);
  EXPECT_EQ(*late.endMs, t0 + 119 * 10000);
  // From k = 30 to k = 119 are 90 positions but 89 steps of 10 s: 890 s, or 14 min 50 s.
  EXPECT_EQ(late.text, "90 positions forwarded from the backlog, 14 min 50 s of fixes");
  EXPECT_EQ(list.events[2].kind, EventKind::FixLost);
  EXPECT_EQ(list.events[2].atMs, t0 + 205 * 10000);
  EXPECT_EQ(list.events[3].kind, EventKind::FixRegained);
  // A change is dated by the first report in the new state: lost at 205, regained at 207.
  EXPECT_EQ(list.events[3].atMs, t0 + 207 * 10000);

  // With false the two fix changes go and the gap and the late run remain.
  std::vector<Event> withoutFix = report::reportEvents(reports, 300000, false);
  EXPECT_EQ(withoutFix.size(), 2u) << "the module's fix changes stand in for the reports'";
}

// Whatever the pace of the device's clock against the server's, reports sent as they are taken
// show no late run and no gap; a position forwarded after a newer live report is one.
struct PaceCase {
  const char* name;
  std::int64_t fixStepMs, receivedStepMs;  // between consecutive reports
  int backlogAt;                           // the index of a report stored last; -1: none
  const char* kinds;                       // the events' kinds, by time
};

class ReportEventsPace : public ::testing::TestWithParam<PaceCase> {};

// Forty reports with evenly spaced fixes; only the receive step and the place of one report in the
// storing order change between cases.
TEST_P(ReportEventsPace, LateRunsAreOfTheOrderStoredNotOfReceiveTimes) {
  const PaceCase& c = GetParam();
  std::vector<report::Position> stored;
  for (int k = 0; k < 40; ++k) {
    // Left out of its turn here and appended after the loop, so it gets the highest id while its
    // fix time stays in the middle.
    if (k == c.backlogAt) continue;
    stored.push_back(position(static_cast<std::int64_t>(stored.size()) + 1,
                              kWorldStartMs + k * c.fixStepMs,
                              kWorldStartMs + k * c.receivedStepMs));
  }
  if (c.backlogAt >= 0) {
    // With index 5 and a receive step of 1000 ms, this report is fixed at 50 s and received at 40
    // s. Its two stamps say nothing of a delay; only its place after newer reports makes it late.
    stored.push_back(position(static_cast<std::int64_t>(stored.size()) + 1,
                              kWorldStartMs + c.backlogAt * c.fixStepMs,
                              kWorldStartMs + 40 * c.receivedStepMs));
  }
  std::string kinds;
  for (const Event& e : report::selectEvents(report::reportEvents(byFixTime(stored), 300000, true),
                                             std::nullopt, std::nullopt)
                            .events)
    kinds += std::string(kinds.empty() ? "" : ",") + report::kindName(e.kind);
  EXPECT_EQ(kinds, c.kinds);
}

// The 390 s of fixes arrive within 390 s, 39 s or 39 ms, and none of these may show an event.
INSTANTIATE_TEST_SUITE_P(
    Paces, ReportEventsPace,
    ::testing::Values(PaceCase{"RealTime", 10000, 10000, -1, ""},
                      PaceCase{"PacedModuleTenTimesRealTime", 10000, 1000, -1, ""},
                      PaceCase{"VirtualClock", 10000, 1, -1, ""},
                      PaceCase{"BacklogForwardedAfterALiveReport", 10000, 1000, 5, "late"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportEvents, AnAnswerKeepsTheNewestOfItsRangeAndSaysHowManyAreLeftOut) {
  std::vector<Event> events;
  // Filled from the newest to the oldest, so the selection has to sort before it can keep the
  // newest and answer in order of time.
  for (int k = 2999; k >= 0; --k) {
    Event e;
    e.atMs = 1000LL * k;
    e.kind = EventKind::Gap;
    events.push_back(e);
  }
  struct Case {
    const char* name;
    std::optional<std::int64_t> from, to;
    // The total counts the whole range before the cut, so total minus omitted is what the list
    // holds. The first and last times are not looked at when the list is empty.
    std::int64_t total, omitted, first, last;
  };
  // Both ends of a range belong to it: 100000 to 599000 in steps of 1000 is 500 events. When 3000
  // match, the newest 2000 stay, so the first one kept is at 1000000; from 500000 on, 2500 match
  // and the same 2000 stay.
  const std::vector<Case> cases = {
      {"all", std::nullopt, std::nullopt, 3000, 1000, 1000000, 2999000},
      {"a range that fits", 100000, 599000, 500, 0, 100000, 599000},
      {"from only", 500000, std::nullopt, 2500, 500, 1000000, 2999000},
      {"none", 5000000, std::nullopt, 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report::EventList list = report::selectEvents(events, c.from, c.to);
    EXPECT_EQ(list.total, c.total);
    EXPECT_EQ(list.omitted, c.omitted);
    EXPECT_LE(list.events.size(), report::kMaxEvents);
    // front() and back() on an empty vector are undefined, so the case without events ends here.
    if (list.events.empty()) continue;
    EXPECT_EQ(list.events.front().atMs, c.first);
    EXPECT_EQ(list.events.back().atMs, c.last);
    EXPECT_TRUE(std::is_sorted(list.events.begin(), list.events.end(),
                               [](const Event& a, const Event& b) { return a.atMs < b.atMs; }));
  }
}

}  // namespace
