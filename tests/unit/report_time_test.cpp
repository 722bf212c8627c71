// The report server's times: ISO-8601 text as a page or a person writes it, read to the
// millisecond, and the one form every time is answered in.
#include "report_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Each name becomes part of a test's name, so googletest needs it unique and made of letters,
// digits or underscores.
struct IsoCase {
  const char* name;
  const char* text;
  std::optional<std::string> read;  // as answered; nothing: refused
};

class ReportIsoTime : public ::testing::TestWithParam<IsoCase> {};

// The instant is compared by writing it back out, so a row fails if either the reading or the
// writing is wrong.
TEST_P(ReportIsoTime, IsReadToTheMillisecondOrRefused) {
  const IsoCase& c = GetParam();
  std::optional<std::int64_t> ms = report::parseIsoTime(c.text);
  // The assertion ends the test on a mismatch, which makes reading c.read below valid whenever ms
  // holds a value.
  ASSERT_EQ(ms.has_value(), c.read.has_value());
  if (ms) {
    EXPECT_EQ(report::isoTime(*ms), *c.read);
  }
}

// Offsets are taken off to reach UTC: 13:30:35+05:30 is 08:00:35, and 23:00 on 28 February at
// -0900 is 08:00 on 1 March, across the month's end. BeforeEpoch is -1 ms, where plain integer
// division by 1000 gives 0 and would land in the wrong second. A bare count of milliseconds is
// refused as text.
INSTANTIATE_TEST_SUITE_P(
    Times, ReportIsoTime,
    ::testing::Values(
        IsoCase{"AsStored", "2026-03-01T08:00:35.123Z", "2026-03-01T08:00:35.123Z"},
        IsoCase{"DateAlone", "2026-03-01", "2026-03-01T00:00:00.000Z"},
        IsoCase{"MinutesOnly", "2026-03-01T08:00", "2026-03-01T08:00:00.000Z"},
        IsoCase{"NoZone", "2026-03-01T08:00:35", "2026-03-01T08:00:35.000Z"},
        IsoCase{"Blank", "2026-03-01 08:00:35Z", "2026-03-01T08:00:35.000Z"},
        IsoCase{"Microseconds", "2026-03-01T08:00:35.123456Z", "2026-03-01T08:00:35.123Z"},
        IsoCase{"TenthOfASecond", "2026-03-01T08:00:35.5Z", "2026-03-01T08:00:35.500Z"},
        IsoCase{"EastOffset", "2026-03-01T13:30:35+05:30", "2026-03-01T08:00:35.000Z"},
        IsoCase{"WestOffsetNoColon", "2026-02-28T23:00:00-0900", "2026-03-01T08:00:00.000Z"},
        IsoCase{"LeapDay", "2024-02-29T12:00:00Z", "2024-02-29T12:00:00.000Z"},
        IsoCase{"Epoch", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        IsoCase{"BeforeEpoch", "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        IsoCase{"February31", "2026-02-31T08:00:00Z", std::nullopt},
        IsoCase{"February29NotLeap", "2026-02-29", std::nullopt},
        IsoCase{"Hour24", "2026-03-01T24:00:00Z", std::nullopt},
        IsoCase{"Month13", "2026-13-01", std::nullopt}, IsoCase{"Empty", "", std::nullopt},
        IsoCase{"Milliseconds", "1772352035123", std::nullopt},
        IsoCase{"TrailingText", "2026-03-01T08:00:35Zx", std::nullopt},
        IsoCase{"EmptyFraction", "2026-03-01T08:00:35.Z", std::nullopt},
        IsoCase{"ShortYear", "26-03-01", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// 2000 is a leap year because 400 divides it, while 2100 is divisible by 100 alone.
TEST(ReportIsoTime, DaysOfTheMonthFollowTheGregorianCalendar) {
  EXPECT_EQ(report::daysInMonth(2026, 2), 28);
  EXPECT_EQ(report::daysInMonth(2024, 2), 29);
  EXPECT_EQ(report::daysInMonth(2000, 2), 29);
  EXPECT_EQ(report::daysInMonth(2100, 2), 28);
  EXPECT_EQ(report::daysInMonth(2026, 4), 30);
  EXPECT_EQ(report::daysInMonth(2026, 12), 31);
  // A month outside the year has no days, so the answer is 0 and no neighbouring month's length.
  EXPECT_EQ(report::daysInMonth(2026, 13), 0);
  // 20513 days and 28835.123 seconds after the epoch.
  EXPECT_EQ(report::epochMs(2026, 3, 1, 8, 0, 35, 123), 1772352035123);
}

}  // namespace
