// Decoding report datagrams: what each field of the sentence becomes, and what makes a datagram
// malformed.
#include "report_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "nmea_text.h"

namespace {

// Fifteen digits that open each datagram here except the empty one and the two whose IMEI is
// itself too short or not all digits; a sentence follows directly, with no separator.
const std::string kImei = "356938035643809";

using vmtest::withChecksum;

// One datagram and what must come out of it. An optional left unset is an expectation too: the
// decoder has to leave that field empty, so a short row such as ImeiAlone demands that nothing but
// the IMEI was read.
struct DecodeCase {
  const char* name;
  std::string datagram;
  const char* problem;  // "" for a well-formed report
  // Three states: true for status A, false for V, and unset when no status could be read, as with
  // the IMEI alone, another sentence or the status X.
  std::optional<bool> fix = std::nullopt;
  std::optional<std::string> utc = std::nullopt;
  // Degrees with south and west negative, so 3352.1280,S is expected as -(33 + 52.128 / 60).
  std::optional<double> latitude = std::nullopt, longitude = std::nullopt, knots = std::nullopt,
                        course = std::nullopt;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Malformed does not mean empty: a report with a problem is still checked field by field, so
// whatever could be read beside the bad part has to be there.
TEST_P(Decode, FieldsAsTheSentenceSays) {
  const DecodeCase& c = GetParam();
  report::Decoded d = report::decode(c.datagram);
  // The flag and the text must agree: a datagram is malformed exactly when a problem is named.
  EXPECT_EQ(d.malformed, *c.problem != '\0');
  EXPECT_EQ(d.problem, c.problem);
  EXPECT_EQ(d.fix, c.fix);
  EXPECT_EQ(d.utc, c.utc);
  // Equal when both are absent or both are present and within 1e-9. The tolerance is there because
  // degrees plus minutes / 60 is rounded in binary, and the decoder may round in another order
  // than the expected value does.
  auto near = [](const std::optional<double>& got, const std::optional<double>& want) {
    return got.has_value() == want.has_value() && (!got || std::abs(*got - *want) < 1e-9);
  };
  // The -999 only shows up in a failure message; no latitude or longitude can have it, so it reads
  // as "absent".
  EXPECT_TRUE(near(d.latitude, c.latitude)) << d.latitude.value_or(-999);
  EXPECT_TRUE(near(d.longitude, c.longitude)) << d.longitude.value_or(-999);
  EXPECT_TRUE(near(d.speedKnots, c.knots));
  EXPECT_TRUE(near(d.course, c.course));
  // Every line can be printed, malformed or not.
  EXPECT_FALSE(report::describe(d, c.datagram.size()).empty());
}

// Kept without a checksum so that cases can add the right one, none at all, or a wrong "*00".
// Positions are degrees and minutes run together: 2836.8340 is 28 degrees 36.834 minutes, about
// 28.6139, and 07712.5400 is 77 degrees 12.54 minutes, or 77.209. The date 010326 is 1 March 2026.
const std::string kFix = "$GPRMC,080035.250,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A";

// A bad field costs only itself: MinutesOver60 (61 minutes) loses the latitude but keeps time,
// longitude, speed and course, and a missing or wrong checksum loses nothing. Empty speed and
// course in a fix are no problem, while a missing time is. The Binary case gives its length of 2
// because a plain literal would end at the zero byte. Names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reports, Decode,
    ::testing::Values(
        DecodeCase{"Fix", kImei + withChecksum(kFix), "", true, "2026-03-01T08:00:35.250Z",
                   28 + 36.834 / 60, 77 + 12.54 / 60, 21.6, 118.25},
        DecodeCase{"SouthWest",
                   kImei + withChecksum("$GPRMC,235959.000,A,3352.1280,S,15112.5500,W,0.00,"
                                        "360.00,311299,,,A"),
                   "", true, "1999-12-31T23:59:59.000Z", -(33 + 52.128 / 60), -(151 + 12.55 / 60),
                   0.0, 360.0},
        DecodeCase{"TimeWithoutFraction",
                   kImei + withChecksum("$GPRMC,080035,A,2836.8340,N,07712.5400,E,,,010326,,,A"),
                   "", true, "2026-03-01T08:00:35.000Z", 28 + 36.834 / 60, 77 + 12.54 / 60,
                   std::nullopt, std::nullopt},
        DecodeCase{"NoFix", kImei + withChecksum("$GPRMC,,V,,,,,,,,,,N"), "", false},
        DecodeCase{"ImeiAlone", kImei, ""}, DecodeCase{"Empty", "", "no IMEI"},
        DecodeCase{"ShortImei", "35693803564", "no IMEI"},
        DecodeCase{"NotDigits", "35693803564380A" + withChecksum(kFix), "no IMEI"},
        DecodeCase{"Binary", kImei + std::string("\0\x01", 2), "not printable text"},
        DecodeCase{"OtherSentence", kImei + withChecksum("$GPGSA,A,3,,,,,,,,,,,,,1.0,1.0,1.0"),
                   "not an RMC sentence"},
        DecodeCase{"NoChecksum", kImei + kFix, "no checksum", true, "2026-03-01T08:00:35.250Z",
                   28 + 36.834 / 60, 77 + 12.54 / 60, 21.6, 118.25},
        DecodeCase{"ChecksumWrong", kImei + kFix + "*00", "checksum mismatch", true,
                   "2026-03-01T08:00:35.250Z", 28 + 36.834 / 60, 77 + 12.54 / 60, 21.6, 118.25},
        DecodeCase{"TooFewFields", kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N"),
                   "wrong number of fields"},
        DecodeCase{"UnknownStatus", kImei + withChecksum("$GPRMC,,X,,,,,,,,,,N"), "unknown status"},
        DecodeCase{"FixWithoutTime",
                   kImei + withChecksum("$GPRMC,,A,2836.8340,N,07712.5400,E,1.0,2.0,,,,A"),
                   "no time", true, std::nullopt, 28 + 36.834 / 60, 77 + 12.54 / 60, 1.0, 2.0},
        DecodeCase{"MinutesOver60",
                   kImei + withChecksum("$GPRMC,080035.000,A,2861.0000,N,07712.5400,E,1.0,2.0,"
                                        "010326,,,A"),
                   "bad latitude", true, "2026-03-01T08:00:35.000Z", std::nullopt, 77 + 12.54 / 60,
                   1.0, 2.0},
        DecodeCase{"LongitudeHemisphere",
                   kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,N,1.0,2.0,"
                                        "010326,,,A"),
                   "bad longitude", true, "2026-03-01T08:00:35.000Z", 28 + 36.834 / 60,
                   std::nullopt, 1.0, 2.0},
        DecodeCase{"SignedSpeed",
                   kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,-1.0,2.0,"
                                        "010326,,,A"),
                   "bad speed", true, "2026-03-01T08:00:35.000Z", 28 + 36.834 / 60, 77 + 12.54 / 60,
                   std::nullopt, 2.0},
        DecodeCase{"BadDate",
                   kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,1.0,2.0,"
                                        "320326,,,A"),
                   "no such date 2026-03-32", true, std::nullopt, 28 + 36.834 / 60, 77 + 12.54 / 60,
                   1.0, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver that names a day that does not exist is wrong about the rest of the sentence too:
// the report is malformed and says which date it gave.
struct DateCase {
  const char* name;
  const char* time;     // hhmmss.sss
  // The two-digit year takes its century from its value: 99 is 1999, while 00, 16, 24 and 26 fall
  // in the 2000s.
  const char* date;     // ddmmyy
  // Text of the wrong form is "bad" or "no date"; text of the right form that names nothing real
  // is "no such", with the value written out.
  const char* problem;  // "" for a date and time that exist
  const char* utc;      // the stored time when they do
};

class DecodeDate : public ::testing::TestWithParam<DateCase> {};

// Only the time and date vary; position, speed and course stay valid, so a problem found here can
// only come from those two.
TEST_P(DecodeDate, OnlyCalendarDatesAndTimesAreFixes) {
  const DateCase& c = GetParam();
  // The checksum is computed over the finished sentence, after time and date are put in; otherwise
  // each case would fail on its checksum instead of its date.
  report::Decoded d = report::decode(kImei + withChecksum(std::string("$GPRMC,") + c.time +
                                                          ",A,2836.8340,N,07712.5400,E,1.0,2.0," +
                                                          c.date + ",,,A"));
  EXPECT_EQ(d.problem, c.problem);
  EXPECT_EQ(d.malformed, *c.problem != '\0');
  // An empty expected time means none may be stored: one bad half, the date or the time, discards
  // both.
  if (*c.utc) {
    EXPECT_EQ(d.utc, c.utc);
  } else {
    EXPECT_FALSE(d.utc);
  }
}

// Leap days follow the full calendar rule: 2024 and 2000 have a 29 February, 1999 and 2026 do not.
// Second 60 is accepted at 23:59:60 on 31 December 2016 but refused at 08:00:60. DateLetters has
// the letter O in place of a zero, and TimeTooLong has five decimals where three are accepted.
INSTANTIATE_TEST_SUITE_P(
    Calendar, DecodeDate,
    ::testing::Values(
        DateCase{"February31", "080035.000", "310226", "no such date 2026-02-31", ""},
        DateCase{"February30LeapYear", "080035.000", "300224", "no such date 2024-02-30", ""},
        DateCase{"February29NotLeap", "080035.000", "290226", "no such date 2026-02-29", ""},
        DateCase{"February29Leap", "080035.000", "290224", "", "2024-02-29T08:00:35.000Z"},
        DateCase{"February29Of2000", "080035.000", "290200", "", "2000-02-29T08:00:35.000Z"},
        DateCase{"April31", "080035.000", "310426", "no such date 2026-04-31", ""},
        DateCase{"December31", "235959.999", "311226", "", "2026-12-31T23:59:59.999Z"},
        DateCase{"DayZero", "080035.000", "000326", "no such date 2026-03-00", ""},
        DateCase{"MonthZero", "080035.000", "010026", "no such date 2026-00-01", ""},
        DateCase{"Month13", "080035.000", "011326", "no such date 2026-13-01", ""},
        DateCase{"NinetiesFebruary29", "080035.000", "290299", "no such date 1999-02-29", ""},
        DateCase{"Hour24", "240000.000", "010326", "no such time 24:00:00", ""},
        DateCase{"Minute60", "086000.000", "010326", "no such time 08:60:00", ""},
        DateCase{"LeapSecond", "235960.000", "311216", "", "2016-12-31T23:59:60.000Z"},
        DateCase{"SecondSixtyMidDay", "080060.000", "010326", "no such time 08:00:60", ""},
        DateCase{"DateLetters", "080035.000", "01O326", "bad date", ""},
        DateCase{"TimeTooLong", "080035.00000", "010326", "bad time", ""},
        DateCase{"NoDate", "080035.000", "", "no date", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
