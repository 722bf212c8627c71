// Scenarios whose syntax holds but whose values cannot, with the line and reason they are refused
// with: read by the parser's unit test and by the runner's, which must refuse them the same way.
#pragma once

namespace vmtest {

// Pairs small scenario texts with the line number and the exact message their refusal must give.
// The struct is one row, the table below holds the rows, and two macros build the message shared
// by the rows whose duration is too long. All of it is constant at compile time, so a test only
// has to walk the table, hand over a row's text and compare the outcome. Changing a limit or the
// wording of a refusal means changing the rows here too.
struct BadScenarioValue {
  // Letters and digits only, and different in every row, so that it identifies the row that
  // failed.
  const char* name;
  const char* text;
  // Counted from 1 with blank lines included: the row whose second line is empty expects 3.
  int line;
  // The message alone, without the line number; some rows quote the value exactly as the text
  // spells it.
  const char* reason;
};

// How a duration the device clock cannot hold is refused: it counts 2^64 - 1 microseconds.
#define VMTEST_LONGEST "18446744073709.551615s, about 213503982d"
// The argument must be a string literal, since adjacent literals are joined at compile time, and
// must spell the duration as the scenario does. 213503982d still fits the limit, 213503983d does
// not. VMTEST_LONGEST is expanded where this macro is used, so both must stay defined until the
// table ends.
#define VMTEST_TOO_LONG(d) \
  "duration " d " does not fit the device clock (at most " VMTEST_LONGEST ")"

// Several rows sit just past a limit or hold a value that a careless conversion would let through.
// 18446744073709.551616s is 2^64 microseconds, which would wrap to 0; nth 4294967297 is 2^32 + 1,
// which would become 1 in 32 bits; NaN makes both "below 0" and "above 300" false.
// StartDateMonthThirteen has a bad date and a bad time, and its reason expects the date to be
// reported.
inline constexpr BadScenarioValue kBadScenarioValues[] = {
    // Durations that do not fit are refused, never wrapped to a small one.
    {"AtOneDayPastTheClock", "name late\nat 213503983d network none\n", 2,
     VMTEST_TOO_LONG("213503983d")},
    {"AtOneMicrosecondPastTheClock", "at 18446744073709.551616s network none\n", 1,
     VMTEST_TOO_LONG("18446744073709.551616s")},
    {"AtTwoToTheSixtyFourSeconds", "at 18446744073709551616s network none\n", 1,
     VMTEST_TOO_LONG("18446744073709551616s")},
    {"SmsPastTheClock", "sim present\nsms 300000000d +919876543210 \"LATE\"\n", 2,
     VMTEST_TOO_LONG("300000000d")},
    {"CoverageGapEndPastTheClock", "coverage-gap 10s 99999999999999999999h\n", 1,
     VMTEST_TOO_LONG("99999999999999999999h")},
    {"TtffPastTheClock", "gnss ttff 1000000000d\n", 1, VMTEST_TOO_LONG("1000000000d")},
    {"CoverageGapBackwards", "coverage-gap 20s 10s\n", 1, "coverage-gap needs TO after FROM"},
    {"AtBeforeASettingThatDoesNotChange", "sim present\n\nat 5m gnss speed 80\n", 3,
     "'at' goes only before sim, network, cs, ps, operator and signal; gnss does not change over "
     "time"},
    // World time
    {"StartDateMonthThirteen", "start-date 2026-13-45 25:61:61\n", 1,
     "start-date 2026-13-45 is not a day of the calendar"},
    {"StartDateFebruaryTwentyNinthOfACommonYear", "start-date 2026-02-29 08:00:00\n", 1,
     "start-date 2026-02-29 is not a day of the calendar"},
    {"StartDateDayZero", "start-date 2026-03-00 08:00:00\n", 1,
     "start-date 2026-03-00 is not a day of the calendar"},
    {"StartDateHourTwentyFive", "start-date 2026-03-01 25:00:00\n", 1,
     "start-date time 25:00:00 is not a time of day (00:00:00 to 23:59:59)"},
    {"StartDateLeapSecond", "start-date 2026-03-01 23:59:60\n", 1,
     "start-date time 23:59:60 is not a time of day (00:00:00 to 23:59:59)"},
    {"StartDateAfter2079", "start-date 2080-01-01 00:00:00\n", 1,
     "start-date year is 1980 to 2079"},
    {"StartDateBefore1980", "start-date 1979-12-31 23:59:59\n", 1,
     "start-date year is 1980 to 2079"},
    {"StartDateNegativeMonth", "start-date 2026--3-01 08:00:00\n", 1,
     "start-date needs YYYY-MM-DD HH:MM:SS"},
    // Route and speed
    {"RouteLatitudeNaN", "gnss route nan,77.2 28.5,77.3\n", 1,
     "route point nan,77.2: latitude is -90 to 90"},
    {"RouteLatitudeAboveTheNorthPole", "gnss route 28.6,77.2 90.000001,77.3\n", 1,
     "route point 90.000001,77.3: latitude is -90 to 90"},
    {"RouteLongitudePastMinus180", "gnss route 28.6,-180.5 28.5,77.3\n", 1,
     "route point 28.6,-180.5: longitude is -180 to 180"},
    {"RouteLongitudeInfinite", "gnss route 28.6,77.2 28.5,inf\n", 1,
     "route point 28.5,inf: longitude is -180 to 180"},
    {"RouteTrailingText", "gnss route 28.6,77.2km 28.5,77.3\n", 1, "route points are LAT,LON"},
    {"SpeedNaN", "gnss speed nan\n", 1, "gnss speed is 0 to 300 km/h"},
    {"SpeedInfinite", "gnss speed inf\n", 1, "gnss speed is 0 to 300 km/h"},
    {"SpeedNegative", "gnss speed -1\n", 1, "gnss speed is 0 to 300 km/h"},
    {"SpeedAboveARoadVehicle", "gnss speed 300.5\n", 1, "gnss speed is 0 to 300 km/h"},
    {"SpeedNotANumber", "gnss speed 40kmh\n", 1, "gnss speed needs a number of km/h"},
    // Identities
    {"ImeiOfFourteenDigits", "imei 35693803564380\n", 1, "imei is 15 digits"},
    {"ImeiOfSixteenDigits", "imei 3569380356438091\n", 1, "imei is 15 digits"},
    {"ImeiWithALetter", "imei 35693803564380X\n", 1, "imei is 15 digits"},
    {"ImeiEmpty", "imei \"\"\n", 1, "imei is 15 digits"},
    {"ImsiOfSixteenDigits", "imsi 4044512345678901\n", 1, "imsi is 6 to 15 digits"},
    {"ImsiWithASign", "imsi +40445123456789\n", 1, "imsi is 6 to 15 digits"},
    // Radio, watchdog, traces, faults
    {"SignalBeyondLong", "signal 99999999999999999999\n", 1, "signal is 0 to 31, or 99"},
    {"WatchdogToleranceZero", "watchdog-tolerance 0s\n", 1,
     "watchdog-tolerance is above 0 and at most 1d"},
    {"WatchdogToleranceAboveADay", "watchdog-tolerance 24h1s\n", 1,
     "watchdog-tolerance is above 0 and at most 1d"},
    {"ReplyGraceAboveAMinute", "reply-grace 61s\n", 1, "reply-grace is 0 to 1m"},
    {"TraceLimitPastSixtyFourBits", "trace-limit 999999999999GiB\n", 1,
     "trace-limit needs a size of at least 1KiB (below 16EiB), such as 16MiB"},
    {"FaultNthPastAnInt", "fault call m2mb_fs_open nth 4294967297\n", 1,
     "fault nth is 1 to 1000000000"},
    {"FaultCountPastTheLimit", "fault at \"AT+CREG?\" nth 1 count 1000000001 error\n", 1,
     "fault count is 1 to 1000000000"},
    {"PowerCutNthPastAnInt", "power-cut after m2mb_fs_write nth 2147483648\n", 1,
     "power-cut before|after CALL nth N (N from 1 to 1000000000)"},
};

#undef VMTEST_TOO_LONG
#undef VMTEST_LONGEST

}  // namespace vmtest
