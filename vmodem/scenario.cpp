// Scenario file parser and the questions the virtual module asks of a scenario.
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "power_cut_calls.h"

namespace vm {

namespace {

// The outcome of tokenizing one line. `error` is filled only when tokenize returns false; `words`
// then still holds the words read before the bad one.
struct Tokens {
  std::vector<std::string> words;
  std::string error;
};

// Splits a line into words; "..." is one word, with \r, \n, \", \\ and \xNN (any byte) escapes.
// '#' outside quotes starts a comment.
bool tokenize(std::string_view line, Tokens& t) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string word;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < line.size()) {
          char e = line[i++];
          if (e == 'x' && i + 2 <= line.size() &&
              std::isxdigit(static_cast<unsigned char>(line[i])) &&
              std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
            word += static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16));
            i += 2;
            continue;
          }
          word += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
          continue;
        }
        word += d;
      }
      if (!closed) {
        t.error = "unterminated quoted text";
        return false;
      }
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
        word += line[i++];
    }
    t.words.push_back(word);
  }
  return true;
}

// A decimal integer from `lo` to `hi`; false for anything else (also a number too long for long).
bool parseInt(const std::string& s, long lo, long hi, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A real number written whole, such as "28.6139" or "-5"; false for anything else.
bool parseReal(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return *end == '\0';
}

bool allDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parseRegStat(const std::string& s, int& out) {
  if (s == "home")
    out = kHome;
  else if (s == "roaming")
    out = kRoaming;
  else if (s == "searching")
    out = kSearching;
  else if (s == "denied")
    out = kDenied;
  else if (s == "none")
    out = kNotSearching;
  else
    return false;
  return true;
}

bool parseEndpoint(const std::string& s, std::string& host, int& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) {
    host = s;
    port = 0;
    return !host.empty();
  }
  host = s.substr(0, colon);
  long p = 0;
  if (!parseInt(s.substr(colon + 1), 0, 65535, p)) return false;
  port = static_cast<int>(p);
  return !host.empty();
}

// `count` digits of `s` from `at`, as a number; false when any of them is not a digit.
bool fixedDigits(const std::string& s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The GNSS date of the RMC sentence and the SMS centre's stamps carry the year in two digits,
// which the report server reads as 1980 to 2079: a start outside those years would be reported
// as another century.
constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2079;

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD" "HH:MM:SS" as world time, or a reason in `why`. timegm alone would take
// 2026-13-45 25:61:61 as some day of 2027.
bool parseWorldTime(const std::string& date, const std::string& time, std::time_t& out,
                    std::string& why) {
  std::tm tm{};
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || time.size() != 8 || time[2] != ':' ||
      time[5] != ':' || !fixedDigits(date, 0, 4, tm.tm_year) ||
      !fixedDigits(date, 5, 2, tm.tm_mon) || !fixedDigits(date, 8, 2, tm.tm_mday) ||
      !fixedDigits(time, 0, 2, tm.tm_hour) || !fixedDigits(time, 3, 2, tm.tm_min) ||
      !fixedDigits(time, 6, 2, tm.tm_sec)) {
    why = "start-date needs YYYY-MM-DD HH:MM:SS";
    return false;
  }
  if (tm.tm_year < kFirstYear || tm.tm_year > kLastYear) {
    why = "start-date year is " + std::to_string(kFirstYear) + " to " + std::to_string(kLastYear);
    return false;
  }
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
      tm.tm_mday > daysInMonth(tm.tm_year, tm.tm_mon)) {
    why = "start-date " + date + " is not a day of the calendar";
    return false;
  }
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    why = "start-date time " + time + " is not a time of day (00:00:00 to 23:59:59)";
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  out = timegm(&tm);
  return true;
}

// "4096", "512KiB", "16MiB", "1GiB"; false for a size that does not fit in 64 bits.
bool parseSize(const std::string& s, std::uint64_t& out) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return false;
  std::uint64_t n = std::stoull(s.substr(0, digits));
  std::string unit = s.substr(digits);
  int shift = 0;
  if (unit == "KiB") {
    shift = 10;
  } else if (unit == "MiB") {
    shift = 20;
  } else if (unit == "GiB") {
    shift = 30;
  } else if (!unit.empty() && unit != "B") {
    return false;
  }
  if (n > (UINT64_MAX >> shift)) return false;
  out = n << shift;
  return true;
}

// (a * b + c / 2) / c for a < c <= 2^62, exactly, in 64-bit integers alone (a 32-bit target has
// no wider type): long multiplication one bit of b at a time, the remainder kept below c.
std::uint64_t mulDivRounded(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t q = 0;
  std::uint64_t r = 0;
  for (int bit = 63; bit >= 0; --bit) {
    q <<= 1;
    r <<= 1;
    if (r >= c) r -= c, ++q;
    if ((b >> bit) & 1) {
      r += a;
      if (r >= c) r -= c, ++q;
    }
  }
  return q + (r >= c - c / 2 ? 1 : 0);
}

}  // namespace

DurationText readDuration(std::string_view text, DeviceTime& out) {
  // Counts are held exactly, in integers: a double has 53 bits and would round long durations,
  // and its cast of a value beyond 64 bits is undefined (it came out as 0, a change "at 300000000d"
  // then applying from device time 0). A total that does not fit in 64 bits is too long whatever
  // its unit; the text is still read to its end, so that a malformed one is told as such.
  // Fraction digits past the 18th are below a ten-millionth of a microsecond even in days.
  constexpr std::uint64_t kFinestScale = 1000000000000000000ull;
  if (text.empty()) return DurationText::Malformed;
  std::uint64_t total = 0;
  bool beyond = false;
  size_t i = 0;
  auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  while (i < text.size()) {
    std::uint64_t whole = 0;
    size_t digits = 0;
    for (; digit(i); ++i, ++digits) {
      beyond |= __builtin_mul_overflow(whole, 10u, &whole);
      beyond |= __builtin_add_overflow(whole, static_cast<unsigned>(text[i] - '0'), &whole);
    }
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    if (i < text.size() && text[i] == '.') {
      for (++i; digit(i); ++i, ++digits) {
        if (scale == kFinestScale) continue;
        fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        scale *= 10;
      }
    }
    if (digits == 0) return DurationText::Malformed;
    size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    std::uint64_t factor;  // microseconds per unit
    // Plain seconds end the text: "1h30" is 1h30s, "1..5s" no duration.
    if (unit.empty() && i < text.size()) return DurationText::Malformed;
    if (unit.empty() || unit == "s")
      factor = 1000000;
    else if (unit == "ms")
      factor = 1000;
    else if (unit == "m")
      factor = 60000000;
    else if (unit == "h")
      factor = 3600000000;
    else if (unit == "d")
      factor = 86400000000;
    else
      return DurationText::Malformed;
    // Rounded to the nearest microsecond, as "0.0000005s" has always been 1 us.
    std::uint64_t part = 0;
    beyond |= __builtin_mul_overflow(whole, factor, &part);
    beyond |= __builtin_add_overflow(part, mulDivRounded(fraction, factor, scale), &part);
    beyond |= __builtin_add_overflow(total, part, &total);
  }
  if (beyond) return DurationText::TooLong;
  out = static_cast<DeviceTime>(total);
  return DurationText::Ok;
}

bool parseDuration(std::string_view text, DeviceTime& out) {
  return readDuration(text, out) == DurationText::Ok;
}

namespace {

constexpr const char* kLongestDurationText = "18446744073709.551615s, about 213503982d";
constexpr double kMaxSpeedKmh = 300;
constexpr DeviceTime kMaxWatchdogToleranceUs = 86400000000;
constexpr DeviceTime kMaxReplyGraceUs = 60000000;
// Ordinals and counts of calls: the modem adds the two (the Nth and C after it) as ints.
constexpr long kMaxOrdinal = 1000000000;

// The parser; on an error `errorLine` and `error` say where and what.
bool parseScenarioLines(std::string_view text, Scenario& s, int& errorLine, std::string& error) {
  std::istringstream in{std::string(text)};
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    errorLine = lineNo;
    error = why;
    return false;
  };
  // A duration into `out`, or false with the reason given: `malformed` when it is not one.
  auto duration = [&](const std::string& word, DeviceTime& out, const std::string& malformed) {
    switch (readDuration(word, out)) {
      case DurationText::Ok:
        return true;
      case DurationText::TooLong:
        return fail("duration " + word + " does not fit the device clock (at most " +
                    std::string(kLongestDurationText) + ")");
      case DurationText::Malformed:
        break;
    }
    return fail(malformed);
  };
  auto interval = [&](const std::vector<std::string>& w, Interval& out) {
    std::string usage = w[0] + " needs FROM TO";
    if (w.size() != 3) return fail(usage);
    if (!duration(w[1], out.from, usage) || !duration(w[2], out.to, usage)) return false;
    if (out.to <= out.from) return fail(w[0] + " needs TO after FROM");
    return true;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    Tokens t;
    if (!tokenize(line, t)) return fail(t.error);
    auto& w = t.words;
    if (w.empty()) continue;
    std::optional<DeviceTime> when;
    if (w[0] == "at") {
      DeviceTime d = 0;
      const std::string usage = "'at' needs a time and a setting";
      if (w.size() < 3) return fail(usage);
      if (!duration(w[1], d, usage)) return false;
      when = d;
      w.erase(w.begin(), w.begin() + 2);
    }
    const std::string& key = w[0];
    // Everything else holds from device time 0: a time in front would be dropped unseen.
    static const std::set<std::string> kUntimed = {"name",
                                                   "imei",
                                                   "imsi",
                                                   "start-date",
                                                   "coverage-gap",
                                                   "fix-gap",
                                                   "gnss",
                                                   "sms",
                                                   "map",
                                                   "gpio-fail",
                                                   "watchdog-tolerance",
                                                   "watchdog-reset",
                                                   "trace-limit",
                                                   "trace-file-calls",
                                                   "reply-grace",
                                                   "power-cut",
                                                   "fault"};
    if (when && kUntimed.count(key) != 0) {
      return fail("'at' goes only before sim, network, cs, ps, operator and signal; " + key +
                  " does not change over time");
    }
    if (key == "name" && w.size() >= 2) {
      s.name = w[1];
      for (size_t i = 2; i < w.size(); ++i) s.name += " " + w[i];
    } else if (key == "imei" && w.size() == 2) {
      // The report server takes the first 15 characters of a report as the IMEI.
      if (w[1].size() != 15 || !allDigits(w[1])) return fail("imei is 15 digits");
      s.imei = w[1];
    } else if (key == "imsi" && w.size() == 2) {
      // Country and network codes (5 or 6 digits) and at least one of the subscriber's.
      if (w[1].size() < 6 || w[1].size() > 15 || !allDigits(w[1])) {
        return fail("imsi is 6 to 15 digits");
      }
      s.imsi = w[1];
    } else if (key == "start-date" && w.size() == 3) {
      std::string why;
      if (!parseWorldTime(w[1], w[2], s.worldStart, why)) return fail(why);
    } else if (key == "sim" && w.size() == 2 && (w[1] == "present" || w[1] == "absent")) {
      s.sim.set(when, w[1] == "present");
    } else if ((key == "network" || key == "cs" || key == "ps") && w.size() == 2) {
      int stat = 0;
      if (!parseRegStat(w[1], stat))
        return fail("registration is home, roaming, searching, denied or none");
      if (key != "ps") s.csReg.set(when, stat);
      if (key != "cs") s.psReg.set(when, stat);
    } else if (key == "operator" && w.size() == 2) {
      s.operatorName.set(when, w[1]);
    } else if (key == "signal" && w.size() == 2) {
      long v = 0;
      if (!parseInt(w[1], 0, 99, v) || (v > 31 && v != 99)) return fail("signal is 0 to 31, or 99");
      s.signal.set(when, static_cast<int>(v));
    } else if (key == "coverage-gap") {
      Interval gap{};
      if (!interval(w, gap)) return false;
      s.coverageGaps.push_back(gap);
    } else if (key == "fix-gap") {
      Interval gap{};
      if (!interval(w, gap)) return false;
      s.fixGaps.push_back(gap);
    } else if (key == "gnss" && w.size() >= 3 && w[1] == "ttff") {
      if (w.size() == 3 && w[2] == "never") {
        s.ttff = UINT64_MAX;
      } else {
        const std::string usage = "gnss ttff needs a duration or never";
        if (w.size() != 3) return fail(usage);
        if (!duration(w[2], s.ttff, usage)) return false;
      }
    } else if (key == "gnss" && w.size() == 3 && w[1] == "speed") {
      double kmh = 0;
      if (!parseReal(w[2], kmh)) return fail("gnss speed needs a number of km/h");
      // km/h of a road vehicle, the one the tracker rides (gnss.cpp drives the route at it and
      // reports it in knots): 300 is above what one reaches on a road, so more is a mistake.
      // Negated so that NaN fails too.
      if (!(kmh >= 0 && kmh <= kMaxSpeedKmh)) return fail("gnss speed is 0 to 300 km/h");
      s.speedKmh = kmh;
    } else if (key == "gnss" && w.size() >= 4 && w[1] == "route") {
      s.route.clear();
      for (size_t i = 2; i < w.size(); ++i) {
        GeoPoint p{};
        auto comma = w[i].find(',');
        if (comma == std::string::npos || !parseReal(w[i].substr(0, comma), p.lat) ||
            !parseReal(w[i].substr(comma + 1), p.lon)) {
          return fail("route points are LAT,LON");
        }
        // Negated so that NaN and the infinities fail as well.
        if (!(p.lat >= -90 && p.lat <= 90)) {
          return fail("route point " + w[i] + ": latitude is -90 to 90");
        }
        if (!(p.lon >= -180 && p.lon <= 180)) {
          return fail("route point " + w[i] + ": longitude is -180 to 180");
        }
        s.route.push_back(p);
      }
    } else if (key == "sms" && w.size() == 4) {
      DeviceTime d = 0;
      if (!duration(w[1], d, "sms needs TIME SENDER \"TEXT\"")) return false;
      s.sms.push_back({d, w[2], w[3]});
    } else if (key == "map" && w.size() == 3) {
      MapEntry m;
      if (!parseEndpoint(w[1], m.fromHost, m.fromPort) ||
          !parseEndpoint(w[2], m.toHost, m.toPort)) {
        return fail("map needs HOST[:PORT] LOCAL[:PORT]");
      }
      if (m.toHost.rfind("127.", 0) != 0 && m.toHost != "localhost") {
        return fail("map targets must be on loopback (127.0.0.0/8)");
      }
      s.map.push_back(m);
    } else if (key == "gpio-fail" && w.size() == 2) {
      s.gpioFail.insert(w[1]);
    } else if (key == "watchdog-tolerance" && w.size() == 2) {
      DeviceTime tolerance = 0;
      if (!duration(w[1], tolerance, "watchdog-tolerance needs a duration")) return false;
      // 0 is how the module holds "not watched", which only leaving the setting out says; a day
      // of silence is no watchdog either, and keeps a pulse plus the tolerance far from the
      // clock's end.
      if (tolerance == 0 || tolerance > kMaxWatchdogToleranceUs) {
        return fail("watchdog-tolerance is above 0 and at most 1d");
      }
      s.watchdogTolerance = tolerance;
    } else if (key == "watchdog-reset" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      s.watchdogReset = w[1] == "on";
    } else if (key == "trace-limit" && w.size() == 2) {
      std::uint64_t limit = 0;
      if (!parseSize(w[1], limit) || limit < 1024) {
        return fail("trace-limit needs a size of at least 1KiB (below 16EiB), such as 16MiB");
      }
      s.traceLimitBytes = limit;
    } else if (key == "trace-file-calls" && w.size() == 1) {
      s.traceFileCalls = true;
    } else if (key == "reply-grace" && w.size() == 2) {
      DeviceTime grace = 0;
      if (!duration(w[1], grace, "reply-grace needs a duration")) return false;
      // Real time, spent whole on every write a peer leaves unanswered: longer would stall a run
      // for answers no loopback peer gives that late (and a far one overflows the wall clock).
      if (grace > kMaxReplyGraceUs) return fail("reply-grace is 0 to 1m");
      s.replyGraceUs = grace;
    } else if (key == "power-cut") {
      long nth = 0;
      if (w.size() != 5 || (w[1] != "before" && w[1] != "after") || w[3] != "nth" ||
          !parseInt(w[4], 1, kMaxOrdinal, nth)) {
        return fail("power-cut before|after CALL nth N (N from 1 to 1000000000)");
      }
      // The platform's file calls and the loader's boot stage ones (power_cut_calls.h).
      auto named = [&](const auto& calls) {
        return std::find(std::begin(calls), std::end(calls), w[2]) != std::end(calls);
      };
      if (!named(kPlatformFileCalls) && !named(kStageCalls)) {
        return fail("power-cut works on the file calls m2mb_fs_* and stage_*");
      }
      s.powerCuts.push_back({w[1] == "after", w[2], static_cast<int>(nth)});
    } else if (key == "fault" && w.size() >= 5 && (w[1] == "at" || w[1] == "call") &&
               w[3] == "nth") {
      long nth = 0;
      if (!parseInt(w[4], 1, kMaxOrdinal, nth)) return fail("fault nth is 1 to 1000000000");
      size_t i = 5;
      long count = 1;
      if (i < w.size() && w[i] == "count") {
        if (i + 1 >= w.size() || !parseInt(w[i + 1], 1, kMaxOrdinal, count)) {
          return fail("fault count is 1 to 1000000000");
        }
        i += 2;
      }
      if (w[1] == "call") {
        if (i != w.size()) return fail("fault call NAME nth N [count C]");
        s.callFaults.push_back({w[2], static_cast<int>(nth), static_cast<int>(count)});
        continue;
      }
      AtFault f;
      f.command = w[2];
      f.nth = static_cast<int>(nth);
      f.count = static_cast<int>(count);
      if (i < w.size() && w[i] == "error" && i + 1 == w.size()) {
        f.kind = AtFaultKind::Error;
      } else if (i < w.size() && w[i] == "silent" && i + 1 == w.size()) {
        f.kind = AtFaultKind::Silent;
      } else if (i + 1 < w.size() && w[i] == "text" && i + 2 == w.size()) {
        f.kind = AtFaultKind::Text;
        f.text = w[i + 1];
      } else {
        return fail("fault at \"CMD\" nth N [count C] error|silent|text \"ANSWER\"");
      }
      s.atFaults.push_back(f);
    } else {
      return fail("unknown or malformed setting '" + key + "'");
    }
  }
  return true;
}

}  // namespace

bool parseScenario(std::string_view text, Scenario& s, std::string& error) {
  int line = 0;
  std::string why;
  if (parseScenarioLines(text, s, line, why)) return true;
  error = "scenario line " + std::to_string(line) + ": " + why;
  return false;
}

bool loadScenarioFile(const std::filesystem::path& file, Scenario& out, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file.string() + ": cannot be read";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  int line = 0;
  std::string why;
  if (parseScenarioLines(text.str(), out, line, why)) return true;
  error = file.string() + ":" + std::to_string(line) + ": " + why;
  return false;
}

bool checkScenarioFile(const std::filesystem::path& file, std::string& error) {
  Scenario s;
  return loadScenarioFile(file, s, error);
}

// Gives back the form the parser reads, for example "power-cut after m2mb_fs_write nth 3".
std::string PowerCut::text() const {
  return std::string("power-cut ") + (after ? "after " : "before ") + call + " nth " +
         std::to_string(nth);
}

// Gaps may overlap and stand in any order, so all are tried until one contains `t`. With a gap
// from 5m to 6m, coverage is lost at 300 s and back at exactly 360 s.
bool Scenario::inCoverage(DeviceTime t) const {
  for (const Interval& gap : coverageGaps) {
    if (gap.contains(t)) return false;
  }
  return true;
}

// `sinceReceiverOn` is the device time the receiver was switched on, not a duration. Switched on
// at 10 s with a `ttff` of 35 s, it has a fix from 45 s onwards. A fix gap only hides the fix:
// when it ends the fix is back without another `ttff`.
bool Scenario::hasFix(DeviceTime sinceReceiverOn, DeviceTime t) const {
  if (ttff == UINT64_MAX || sinceReceiverOn == UINT64_MAX) return false;
  // The order matters: the times are unsigned, so subtracting a later start would wrap to a huge
  // value and pass as a long wait.
  if (t < sinceReceiverOn || t - sinceReceiverOn < ttff) return false;
  for (const Interval& gap : fixGaps) {
    if (gap.contains(t)) return false;
  }
  return true;
}

std::optional<Route> Scenario::routeTo(std::string_view host, int port) const {
  for (const MapEntry& m : map) {
    if (m.fromHost != host) continue;
    if (m.fromPort != 0 && m.fromPort != port) continue;
    return Route{m.toHost == "localhost" ? "127.0.0.1" : m.toHost, m.toPort != 0 ? m.toPort : port};
  }
  return std::nullopt;
}

}  // namespace vm
