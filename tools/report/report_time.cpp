// ISO-8601 times of the report server.
#include "report_time.h"

#include <cstdio>

namespace report {
namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // year.
  y -= m <= 2;
  // Rounds down for negative years too, where plain division would round towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: for April, (153 * 1 + 2) / 5 = 31. The -3 works
  // through unsigned wrap-around.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so that date itself gives 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Exactly `n` digits, without sign or blank. On false `value` may hold part of a number.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A field beyond its range carries over: second 60 gives the start of the next minute, which
// `parseIsoTime` uses for leap seconds.
std::int64_t epochMs(int year, int month, int day, int hour, int minute, int second, int millis) {
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000LL + millis;
}

std::string isoTime(std::int64_t ms) {
  // Rounds down, so that `inDay` is never negative: -1 ms is day -1 with 86399999 ms,
  // 1969-12-31T23:59:59.999Z.
  std::int64_t days = (ms >= 0 ? ms : ms - 86399999) / 86400000;
  std::int64_t inDay = ms - days * 86400000;
  // civil_from_days
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March as 0: day 31 gives (155 + 2) / 153 = 1, April, and the next line makes it
  // the 1st.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(y), m, d, static_cast<int>(inDay / 3600000),
                static_cast<int>(inDay / 60000 % 60), static_cast<int>(inDay / 1000 % 60),
                static_cast<int>(inDay % 1000));
  return text;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  return isoTime(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::optional<std::int64_t> parseIsoTime(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  // The length is tested before `s[4]` and `s[7]` are read.
  if (!digitsAt(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day))
    return std::nullopt;
  std::size_t pos = 10;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    if (!digitsAt(s, pos + 1, 2, hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, minute))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digitsAt(s, pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t start = ++pos;
        int scale = 100;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // "5" gives 500; in "1239" the scale has reached 0 at the 9, so further digits add
          // nothing.
          millis += (s[pos] - '0') * scale;  // beyond milliseconds: cut, not rounded
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
  }
  int offsetMinutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && pos > 10) {
    // An offset needs a time before it, hence `pos > 10`, and its minutes: "+05:30" and "+0530"
    // pass, "+05" does not.
    int sign = s[pos] == '+' ? 1 : -1, oh = 0, om = 0;
    std::size_t minutesAt = s.size() > pos + 3 && s[pos + 3] == ':' ? pos + 4 : pos + 3;
    if (!digitsAt(s, pos + 1, 2, oh) || !digitsAt(s, minutesAt, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
    pos = minutesAt + 2;
  }
  // Whatever is left over makes the text invalid.
  if (pos != s.size()) return std::nullopt;
  // A leap second (23:59:60) is taken as the next second, as GNSS receivers report it.
  if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 08:00+05:30 is 02:30 UTC.
  return epochMs(year, month, day, hour, minute, second, millis) - offsetMinutes * 60000LL;
}

}  // namespace report
