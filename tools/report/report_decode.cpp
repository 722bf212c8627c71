// Decoding a tracker's report datagram.
#include "report_decode.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "report_time.h"

namespace report {
namespace {

// Decodes an IMEI and RMC sentence into optional values, and phrases the result as one line.
// Decoding stops at once where the rest could not be interpreted, such as a wrong field count; a
// bad checksum or a single bad value is only recorded, and reading goes on. The first problem
// recorded is the one kept, so the order of the checks decides what is reported. The description
// relies on a result that is not malformed having the values its branch prints.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty fields are kept, so positions stay fixed: "a,,b" gives three parts and an empty string
// gives one. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// A plain decimal number ("40.5", "0", "123.25"), nothing else: no sign, no exponent, no blanks.
std::optional<double> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool dot = false;
  // from_chars alone would also take "-1", "1e5" or "inf", so the characters are checked first. A
  // lone "." passes this loop and is refused by from_chars.
  for (char c : s) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "ddmm.mmmm" (latitude, 2 degree digits) or "dddmm.mmmm" (longitude, 3) with its hemisphere.
std::optional<double> angle(std::string_view v, std::string_view hemisphere, int degreeDigits,
                            double limit, char positive, char negative) {
  auto dot = v.find('.');
  std::size_t intDigits = dot == std::string_view::npos ? v.size() : dot;
  // The two extra digits are the whole minutes. This exact length also keeps the substr calls
  // below within the text.
  if (intDigits != static_cast<std::size_t>(degreeDigits) + 2) return std::nullopt;
  auto degrees = number(v.substr(0, degreeDigits));
  auto minutes = number(v.substr(degreeDigits));
  if (!degrees || !minutes || *minutes >= 60.0) return std::nullopt;
  // "2836.8340" with 2 degree digits is 28 + 36.834 / 60 = 28.6139.
  double value = *degrees + *minutes / 60.0;
  // Compared with the minutes included: 90 degrees 0 minutes passes as a latitude, 90 degrees 1
  // minute does not.
  if (value > limit || hemisphere.size() != 1) return std::nullopt;
  if (hemisphere[0] == positive) return value;
  if (hemisphere[0] == negative) return -value;
  return std::nullopt;
}

// Reads two characters unchecked; timestamp calls it only once both texts are known to hold six
// digits.
int twoDigits(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// "hhmmss[.sss]" and "ddmmyy" as ISO 8601 UTC; years 80..99 are 19xx, the rest 20xx. Nothing,
// with `problem` set, for a time or date that is not written so or does not exist: a receiver
// that says 31 February is wrong about the rest of the sentence too.
std::optional<std::string> timestamp(std::string_view time, std::string_view date,
                                     std::string& problem) {
  // After the six digits may come a dot with one to three digits; a dot alone is refused, as
  // allDigits is false for an empty text.
  if (time.size() < 6 || !allDigits(time.substr(0, 6)) ||
      (time.size() > 6 && (time[6] != '.' || time.size() > 10 || !allDigits(time.substr(7))))) {
    problem = time.empty() ? "no time" : "bad time";
    return std::nullopt;
  }
  if (date.size() != 6 || !allDigits(date)) {
    problem = date.empty() ? "no date" : "bad date";
    return std::nullopt;
  }
  int millis = 0;
  if (time.size() > 6) {
    std::string frac(time.substr(7));
    // Pads on the right, so ".5" becomes "500", which is 500 ms and not 5.
    frac.resize(3, '0');
    millis = std::stoi(frac);
  }
  int hh = twoDigits(time), mm = twoDigits(time.substr(2)), ss = twoDigits(time.substr(4));
  int day = twoDigits(date), month = twoDigits(date.substr(2)), yy = twoDigits(date.substr(4));
  int year = yy >= 80 ? 1900 + yy : 2000 + yy;
  char text[64];
  // A leap second is 23:59:60 and nothing else.
  if (hh > 23 || mm > 59 || ss > 60 || (ss == 60 && (hh != 23 || mm != 59))) {
    std::snprintf(text, sizeof text, "no such time %02d:%02d:%02d", hh, mm, ss);
    problem = text;
    return std::nullopt;
  }
  // The month is checked first, so daysInMonth is asked only about months 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
    std::snprintf(text, sizeof text, "no such date %04d-%02d-%02d", year, month, day);
    problem = text;
    return std::nullopt;
  }
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hh, mm,
                ss, millis);
  return std::string(text);
}

// Keeps the first problem and ignores later ones. Returning `d` lets a caller record a problem and
// leave in one statement.
Decoded& fail(Decoded& d, std::string problem) {
  if (!d.malformed) {
    d.malformed = true;
    d.problem = std::move(problem);
  }
  return d;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Decoded decode(std::string_view datagram) {
  Decoded d;
  // Checked before anything is filled in, so such a datagram has no IMEI in its result.
  for (unsigned char c : datagram)
    if (c < 0x20 || c > 0x7e) return fail(d, "not printable text");
  if (datagram.size() < 15 || !allDigits(datagram.substr(0, 15))) return fail(d, "no IMEI");
  d.imei = std::string(datagram.substr(0, 15));
  std::string_view sentence = datagram.substr(15);
  // The IMEI alone is a well-formed report; fix, time and checksum stay absent.
  if (sentence.empty()) return d;
  d.hasSentence = true;
  if (sentence.substr(0, 7) != "$GPRMC,") return fail(d, "not an RMC sentence");

  // The checksum: two hexadecimal digits after '*', the XOR of every character between '$' and '*'.
  auto star = sentence.rfind('*');
  // Leaves out '$' and '*', as the checksum does. Without a '*' the body runs to the end, so the
  // fields can still be read.
  std::string_view body = sentence.substr(1, star == std::string_view::npos ? star : star - 1);
  if (star == std::string_view::npos || star + 3 != sentence.size()) {
    d.checksumValid = false;
    fail(d, "no checksum");
  } else {
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    int hi = hexValue(sentence[star + 1]), lo = hexValue(sentence[star + 2]);
    // hexValue gives -1 for anything that is no hexadecimal digit, so both are checked before
    // being joined: "1F" is 1 * 16 + 15 = 31.
    d.checksumValid = hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == sum;
    if (!*d.checksumValid) fail(d, "checksum mismatch");
  }

  // $GPRMC,time,status,lat,N|S,lon,E|W,speed,course,date,variation,E|W[,mode]
  auto f = split(body, ',');
  // Must return here: the code below indexes up to f[9].
  if (f.size() != 12 && f.size() != 13) return fail(d, "wrong number of fields");
  if (f[2] == "A") {
    d.fix = true;
  } else if (f[2] == "V") {
    d.fix = false;
  } else {
    return fail(d, "unknown status");
  }
  bool needed = *d.fix;  // a valid fix has time, date and position; a sentence without may not
  // Without a fix, time and date may both be empty; if either is there, both must be good. Status
  // V with a time but no date is malformed with "no date".
  if (!f[1].empty() || !f[9].empty() || needed) {
    std::string problem;
    d.utc = timestamp(f[1], f[9], problem);
    if (!d.utc) fail(d, problem);
  }
  if (!f[3].empty() || !f[4].empty() || needed) {
    d.latitude = angle(f[3], f[4], 2, 90.0, 'N', 'S');
    if (!d.latitude) fail(d, "bad latitude");
  }
  if (!f[5].empty() || !f[6].empty() || needed) {
    d.longitude = angle(f[5], f[6], 3, 180.0, 'E', 'W');
    if (!d.longitude) fail(d, "bad longitude");
  }
  // Speed and course may be empty even with a valid fix; describe then prints 0 for them.
  if (!f[7].empty()) {
    d.speedKnots = number(f[7]);
    if (!d.speedKnots) fail(d, "bad speed");
  }
  if (!f[8].empty()) {
    d.course = number(f[8]);
    if (!d.course || *d.course > 360.0) {  // 360.00 is a course just under 360 rounded
      // number has already stored the value, so one out of range, such as 361, must be removed
      // again.
      d.course.reset();
      fail(d, "bad course");
    }
  }
  return d;
}

// The order of the branches matters: `fix` is read only once malformed reports and those without a
// sentence are ruled out, since it may be absent in both.
std::string describe(const Decoded& d, std::size_t size) {
  char line[320];
  if (d.malformed) {
    std::snprintf(line, sizeof line, "malformed report (%zu bytes%s%s): %s", size,
                  d.imei ? ", IMEI " : "", d.imei ? d.imei->c_str() : "", d.problem.c_str());
  } else if (!d.hasSentence) {
    std::snprintf(line, sizeof line, "IMEI %s, no GNSS sentence yet", d.imei->c_str());
  } else if (!*d.fix) {
    std::snprintf(line, sizeof line, "IMEI %s, no fix%s%s", d.imei->c_str(), d.utc ? " at " : "",
                  d.utc ? d.utc->c_str() : "");
  } else {
    // Position and time can be read unchecked, as decode marks a valid fix without them malformed.
    // Knots become km/h: 10 prints as 18.5.
    std::snprintf(line, sizeof line, "IMEI %s, fix at %.6f,%.6f, %.1f km/h, course %.1f, %s",
                  d.imei->c_str(), *d.latitude, *d.longitude, d.speedKnots.value_or(0) * 1.852,
                  d.course.value_or(0), d.utc->c_str());
  }
  return line;
}

}  // namespace report
