// A scenario's values are held to the ranges the module relies on, as its syntax is: an impossible
// value is refused with its line and a reason, and the edges of each range still parse.
#include "scenario.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bad_scenario_values.h"

namespace {

// The rows live in bad_scenario_values.h, each with its text, the line at fault and the reason
// expected.
class BadScenarioValueTest : public ::testing::TestWithParam<vmtest::BadScenarioValue> {};

TEST_P(BadScenarioValueTest, IsRefusedWithItsLineAndReason) {
  const vmtest::BadScenarioValue& c = GetParam();
  vm::Scenario s;
  std::string error;
  EXPECT_FALSE(vm::parseScenario(c.text, s, error));
  // The whole message is compared, so a refusal for another reason or on another line fails the
  // test too.
  EXPECT_EQ(error, "scenario line " + std::to_string(c.line) + ": " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(Values, BadScenarioValueTest,
                         ::testing::ValuesIn(vmtest::kBadScenarioValues),
                         [](const ::testing::TestParamInfo<vmtest::BadScenarioValue>& info) {
                           // The row's name ends up in the test's name, so it must be unique and
                           // free of blanks and punctuation.
                           return info.param.name;
                         });

// What each edge case reads as, checked on the parsed scenario.
struct EdgeCase {
  const char* name;
  const char* text;
  // A plain function pointer, so the lambdas in the table must capture nothing.
  bool (*holds)(const vm::Scenario&);
};

class ScenarioEdgeValue : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ScenarioEdgeValue, Parses) {
  vm::Scenario s;
  std::string error;
  // Stops here on a refusal and prints the parser's reason, so the predicate never judges a
  // scenario that failed to parse.
  ASSERT_TRUE(vm::parseScenario(GetParam().text, s, error)) << error;
  EXPECT_TRUE(GetParam().holds(s)) << GetParam().text;
}

// The time of the one change of registration a scenario made.
vm::DeviceTime changeAt(const vm::Scenario& s) {
  // No change and several changes both give 0, so a match with a later time also proves that there
  // was exactly one change.
  return s.csReg.changes.size() == 1 ? s.csReg.changes[0].first : 0;
}

// 24 x 3600 x 1000000 microseconds.
constexpr std::uint64_t kDayUs = 86400000000ull;

// Device time is an unsigned 64-bit count of microseconds, so it ends at 18446744073709.551615 s.
// 213503982 whole days make 18446744044800 s and fit; one day more would not. Start dates are
// seconds since 1970: the last, 3471292799, is above 2147483647 and would not fit a signed 32-bit
// value. The leap-day row is the last second before 1 March 2024.
INSTANTIATE_TEST_SUITE_P(
    Edges, ScenarioEdgeValue,
    ::testing::Values(
        // Far changes stay far: nothing wraps to device time 0.
        EdgeCase{"AtAThousandDays", "at 1000d network none\n",
                 [](const vm::Scenario& s) {
                   // Registration is home at time 0 and already changed at exactly 1000 days, so a
                   // change takes effect at its own microsecond. A wrapped time would show as a
                   // change at the start.
                   return changeAt(s) == 1000 * kDayUs && s.csReg.at(0) == vm::kHome &&
                          s.csReg.at(1000 * kDayUs) == vm::kNotSearching;
                 }},
        EdgeCase{"AtTheLastWholeDayTheClockHolds", "at 213503982d network none\n",
                 [](const vm::Scenario& s) {
                   // Checking time 0 as well catches a product of days and microseconds that
                   // overflowed to a small value.
                   return changeAt(s) == 213503982ull * kDayUs && s.csReg.at(0) == vm::kHome;
                 }},
        EdgeCase{"AtTheLastMicrosecondTheClockHolds", "at 18446744073709.551615s network none\n",
                 [](const vm::Scenario& s) { return changeAt(s) == UINT64_MAX; }},
        EdgeCase{"NorthPoleAndDateLine", "gnss route 90,-180 -90,180\n",
                 [](const vm::Scenario& s) {
                   // Each point is latitude, then longitude. The two limits differ, so swapped
                   // values would show as 180 in a latitude.
                   return s.route.size() == 2 && s.route[0].lat == 90 && s.route[0].lon == -180 &&
                          s.route[1].lat == -90 && s.route[1].lon == 180;
                 }},
        EdgeCase{"TopSpeed", "gnss speed 300\n",
                 [](const vm::Scenario& s) { return s.speedKmh == 300; }},
        EdgeCase{"Standing", "gnss speed 0\n",
                 [](const vm::Scenario& s) { return s.speedKmh == 0; }},
        EdgeCase{"FirstStart", "start-date 1980-01-01 00:00:00\n",
                 [](const vm::Scenario& s) { return s.worldStart == 315532800; }},
        EdgeCase{"LastStart", "start-date 2079-12-31 23:59:59\n",
                 [](const vm::Scenario& s) { return s.worldStart == 3471292799; }},
        EdgeCase{"LeapDay", "start-date 2024-02-29 23:59:59\n",
                 [](const vm::Scenario& s) { return s.worldStart == 1709251199; }},
        EdgeCase{"ShortestImsi", "imsi 404451\n",
                 [](const vm::Scenario& s) { return s.imsi == "404451"; }},
        EdgeCase{"WatchdogOfADay", "watchdog-tolerance 1d\n",
                 [](const vm::Scenario& s) { return s.watchdogTolerance == kDayUs; }},
        EdgeCase{"NoReplyGrace", "reply-grace 0\n",
                 [](const vm::Scenario& s) { return s.replyGraceUs == 0; }},
        EdgeCase{"ReplyGraceOfAMinute", "reply-grace 1m\n",
                 [](const vm::Scenario& s) { return s.replyGraceUs == 60000000; }},
        EdgeCase{"LargestFaultOrdinals",
                 "fault call m2mb_fs_open nth 1000000000 count 1000000000\n",
                 [](const vm::Scenario& s) {
                   // Both numbers belong to one fault entry, and each is read in full at a
                   // thousand million.
                   return s.callFaults.size() == 1 && s.callFaults[0].nth == 1000000000 &&
                          s.callFaults[0].count == 1000000000;
                 }}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

// The expected outcome stands apart from the expected time, because a text can be well formed and
// still too long.
struct DurationCase {
  const char* name;
  const char* text;
  vm::DurationText result;
  // Compared only when the result is Ok; the 0 in the other rows is a filler.
  vm::DeviceTime us;
};

// A double has 53 bits of precision, so just below 2^64 its neighbouring values lie 2048
// microseconds apart, far too coarse for the longest rows.
class DurationParse : public ::testing::TestWithParam<DurationCase> {};

// Exact to the microsecond over the whole range: a double would round the long ones.
TEST_P(DurationParse, ReadsToTheMicrosecond) {
  // 7 is the expected time of no row, so it shows whether the call wrote to its output.
  vm::DeviceTime us = 7;
  EXPECT_EQ(vm::readDuration(GetParam().text, us), GetParam().result);
  // On a refusal the output must still hold 7: a caller's earlier value survives a text that is
  // malformed or too long.
  EXPECT_EQ(us, GetParam().result == vm::DurationText::Ok ? GetParam().us : 7) << "untouched";
}

// Parts add up, and a last number without a unit is seconds: 1h30 is 3600 + 30 = 3630 s, while
// 1h30m is 5400 s. Half a microsecond rounds up, so 0.0000005s gives 1, and the same half on top
// of the largest time passes the range. The range holds for the sum too: 213503982d fits, but with
// 9h it is 18446744077200 s and too long. Thirty digits are TooLong and not Malformed, since the
// text itself is well formed.
INSTANTIATE_TEST_SUITE_P(
    Texts, DurationParse,
    ::testing::Values(
        DurationCase{"PlainSeconds", "90", vm::DurationText::Ok, 90000000},
        DurationCase{"Milliseconds", "250ms", vm::DurationText::Ok, 250000},
        DurationCase{"HoursAndMinutes", "1h30m", vm::DurationText::Ok, 5400000000},
        DurationCase{"Fraction", "1.5s", vm::DurationText::Ok, 1500000},
        DurationCase{"HalfAMicrosecondRoundsUp", "0.0000005s", vm::DurationText::Ok, 1},
        DurationCase{"LargestInMicroseconds", "18446744073709.551615", vm::DurationText::Ok,
                     UINT64_MAX},
        DurationCase{"LargestPlusHalfAMicrosecond", "18446744073709.5516155",
                     vm::DurationText::TooLong, 0},
        // 2^64 - 1 us is 213503982 days and a little over 8 hours.
        DurationCase{"TwoPartsWithinTheClock", "213503982d8h", vm::DurationText::Ok,
                     18446744073600000000ull},
        DurationCase{"TwoPartsPastTheClockTogether", "213503982d9h", vm::DurationText::TooLong, 0},
        DurationCase{"ManyDigits", "999999999999999999999999999999d", vm::DurationText::TooLong, 0},
        DurationCase{"UnknownUnit", "5x", vm::DurationText::Malformed, 0},
        DurationCase{"NoDigits", ".s", vm::DurationText::Malformed, 0},
        DurationCase{"Exponent", "1e3s", vm::DurationText::Malformed, 0},
        DurationCase{"Negative", "-5s", vm::DurationText::Malformed, 0},
        DurationCase{"TwoPoints", "1..5s", vm::DurationText::Malformed, 0},
        DurationCase{"SecondsWithoutUnitLast", "1h30", vm::DurationText::Ok, 3630000000},
        DurationCase{"Empty", "", vm::DurationText::Malformed, 0}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return info.param.name; });

}  // namespace
