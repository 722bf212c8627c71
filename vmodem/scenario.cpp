// Scenario file parser and the questions the virtual module asks of a scenario.
#include "scenario.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vm {

namespace {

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
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) word += line[i++];
    }
    t.words.push_back(word);
  }
  return true;
}

bool parseInt(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return *end == '\0';
}

bool parseRegStat(const std::string& s, int& out) {
  if (s == "home") out = kHome;
  else if (s == "roaming") out = kRoaming;
  else if (s == "searching") out = kSearching;
  else if (s == "denied") out = kDenied;
  else if (s == "none") out = kNotSearching;
  else return false;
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
  if (!parseInt(s.substr(colon + 1), p) || p < 0 || p > 65535) return false;
  port = static_cast<int>(p);
  return !host.empty();
}

bool parseWorldTime(const std::string& date, const std::string& time, std::time_t& out) {
  std::tm tm{};
  if (std::sscanf(date.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) return false;
  if (std::sscanf(time.c_str(), "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 3) return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  out = timegm(&tm);
  return out != static_cast<std::time_t>(-1);
}

// "4096", "512KiB", "16MiB", "1GiB".
bool parseSize(const std::string& s, std::uint64_t& out) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return false;
  std::uint64_t n = std::stoull(s.substr(0, digits));
  std::string unit = s.substr(digits);
  if (unit == "KiB") {
    n <<= 10;
  } else if (unit == "MiB") {
    n <<= 20;
  } else if (unit == "GiB") {
    n <<= 30;
  } else if (!unit.empty() && unit != "B") {
    return false;
  }
  out = n;
  return true;
}

bool parseInterval(const std::vector<std::string>& w, size_t at, Interval& out) {
  if (w.size() != at + 2) return false;
  return parseDuration(w[at], out.from) && parseDuration(w[at + 1], out.to) && out.to > out.from;
}

}  // namespace

bool parseDuration(std::string_view text, DeviceTime& out) {
  if (text.empty()) return false;
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (i == start) return false;
    double value = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
    size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double factor;
    if (unit.empty() || unit == "s") factor = 1e6;
    else if (unit == "ms") factor = 1e3;
    else if (unit == "m") factor = 60e6;
    else if (unit == "h") factor = 3600e6;
    else if (unit == "d") factor = 86400e6;
    else return false;
    total += value * factor;
  }
  out = static_cast<DeviceTime>(total + 0.5);
  return true;
}

namespace {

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
  while (std::getline(in, line)) {
    ++lineNo;
    Tokens t;
    if (!tokenize(line, t)) return fail(t.error);
    auto& w = t.words;
    if (w.empty()) continue;
    std::optional<DeviceTime> when;
    if (w[0] == "at") {
      DeviceTime d = 0;
      if (w.size() < 3 || !parseDuration(w[1], d)) return fail("'at' needs a time and a setting");
      when = d;
      w.erase(w.begin(), w.begin() + 2);
    }
    const std::string& key = w[0];
    if (key == "name" && w.size() >= 2) {
      s.name = w[1];
      for (size_t i = 2; i < w.size(); ++i) s.name += " " + w[i];
    } else if (key == "imei" && w.size() == 2) {
      s.imei = w[1];
    } else if (key == "imsi" && w.size() == 2) {
      s.imsi = w[1];
    } else if (key == "start-date" && w.size() == 3) {
      if (!parseWorldTime(w[1], w[2], s.worldStart)) return fail("start-date needs YYYY-MM-DD HH:MM:SS");
    } else if (key == "sim" && w.size() == 2 && (w[1] == "present" || w[1] == "absent")) {
      s.sim.set(when, w[1] == "present");
    } else if ((key == "network" || key == "cs" || key == "ps") && w.size() == 2) {
      int stat = 0;
      if (!parseRegStat(w[1], stat)) return fail("registration is home, roaming, searching, denied or none");
      if (key != "ps") s.csReg.set(when, stat);
      if (key != "cs") s.psReg.set(when, stat);
    } else if (key == "operator" && w.size() == 2) {
      s.operatorName.set(when, w[1]);
    } else if (key == "signal" && w.size() == 2) {
      long v = 0;
      if (!parseInt(w[1], v) || v < 0 || (v > 31 && v != 99)) return fail("signal is 0 to 31, or 99");
      s.signal.set(when, static_cast<int>(v));
    } else if (key == "coverage-gap") {
      Interval gap{};
      if (!parseInterval(w, 1, gap)) return fail("coverage-gap needs FROM TO");
      s.coverageGaps.push_back(gap);
    } else if (key == "fix-gap") {
      Interval gap{};
      if (!parseInterval(w, 1, gap)) return fail("fix-gap needs FROM TO");
      s.fixGaps.push_back(gap);
    } else if (key == "gnss" && w.size() >= 3 && w[1] == "ttff") {
      if (w.size() == 3 && w[2] == "never") {
        s.ttff = UINT64_MAX;
      } else if (w.size() != 3 || !parseDuration(w[2], s.ttff)) {
        return fail("gnss ttff needs a duration or never");
      }
    } else if (key == "gnss" && w.size() == 3 && w[1] == "speed") {
      s.speedKmh = std::strtod(w[2].c_str(), nullptr);
    } else if (key == "gnss" && w.size() >= 4 && w[1] == "route") {
      s.route.clear();
      for (size_t i = 2; i < w.size(); ++i) {
        GeoPoint p{};
        if (std::sscanf(w[i].c_str(), "%lf,%lf", &p.lat, &p.lon) != 2) return fail("route points are LAT,LON");
        s.route.push_back(p);
      }
    } else if (key == "sms" && w.size() == 4) {
      DeviceTime d = 0;
      if (!parseDuration(w[1], d)) return fail("sms needs TIME SENDER \"TEXT\"");
      s.sms.push_back({d, w[2], w[3]});
    } else if (key == "map" && w.size() == 3) {
      MapEntry m;
      if (!parseEndpoint(w[1], m.fromHost, m.fromPort) || !parseEndpoint(w[2], m.toHost, m.toPort)) {
        return fail("map needs HOST[:PORT] LOCAL[:PORT]");
      }
      if (m.toHost.rfind("127.", 0) != 0 && m.toHost != "localhost") {
        return fail("map targets must be on loopback (127.0.0.0/8)");
      }
      s.map.push_back(m);
    } else if (key == "gpio-fail" && w.size() == 2) {
      s.gpioFail.insert(w[1]);
    } else if (key == "watchdog-tolerance" && w.size() == 2) {
      if (!parseDuration(w[1], s.watchdogTolerance)) return fail("watchdog-tolerance needs a duration");
    } else if (key == "watchdog-reset" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      s.watchdogReset = w[1] == "on";
    } else if (key == "trace-limit" && w.size() == 2) {
      if (!parseSize(w[1], s.traceLimitBytes) || s.traceLimitBytes < 1024) {
        return fail("trace-limit needs a size of at least 1KiB, such as 16MiB");
      }
    } else if (key == "trace-file-calls" && w.size() == 1) {
      s.traceFileCalls = true;
    } else if (key == "reply-grace" && w.size() == 2) {
      if (!parseDuration(w[1], s.replyGraceUs)) return fail("reply-grace needs a duration");
    } else if (key == "power-cut") {
      long nth = 0;
      if (w.size() != 5 || (w[1] != "before" && w[1] != "after") || w[3] != "nth" ||
          !parseInt(w[4], nth) || nth < 1) {
        return fail("power-cut before|after CALL nth N");
      }
      static const std::set<std::string> kCuttable = {
          "m2mb_fs_open",  "m2mb_fs_read",   "m2mb_fs_write",  "m2mb_fs_close",
          "m2mb_fs_unlink", "m2mb_fs_remove", "m2mb_fs_rename", "m2mb_fs_stat",  "m2mb_fs_fsync",
          "m2mb_fs_fopen", "m2mb_fs_fwrite", "m2mb_fs_fread",  "m2mb_fs_fclose",
          // The loader's boot stage, counted apart from the image's calls (host/boot_stage.h).
          "stage_open", "stage_read", "stage_write", "stage_fsync", "stage_close", "stage_rename",
          "stage_unlink"};
      if (kCuttable.count(w[2]) == 0) {
        return fail("power-cut works on the file calls m2mb_fs_* and stage_*");
      }
      s.powerCuts.push_back({w[1] == "after", w[2], static_cast<int>(nth)});
    } else if (key == "fault" && w.size() >= 5 && (w[1] == "at" || w[1] == "call") && w[3] == "nth") {
      long nth = 0;
      if (!parseInt(w[4], nth) || nth < 1) return fail("fault nth needs a number from 1");
      size_t i = 5;
      long count = 1;
      if (i < w.size() && w[i] == "count") {
        if (i + 1 >= w.size() || !parseInt(w[i + 1], count) || count < 1) return fail("fault count needs a number");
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

std::string PowerCut::text() const {
  return std::string("power-cut ") + (after ? "after " : "before ") + call + " nth " +
         std::to_string(nth);
}

bool Scenario::inCoverage(DeviceTime t) const {
  for (const Interval& gap : coverageGaps) {
    if (gap.contains(t)) return false;
  }
  return true;
}

bool Scenario::hasFix(DeviceTime sinceReceiverOn, DeviceTime t) const {
  if (ttff == UINT64_MAX || sinceReceiverOn == UINT64_MAX) return false;
  if (t < sinceReceiverOn || t - sinceReceiverOn < ttff) return false;
  for (const Interval& gap : fixGaps) {
    if (gap.contains(t)) return false;
  }
  return true;
}

bool Scenario::mapDestination(const std::string& host, int port, std::string& toHost,
                              int& toPort) const {
  for (const MapEntry& m : map) {
    if (m.fromHost != host) continue;
    if (m.fromPort != 0 && m.fromPort != port) continue;
    toHost = m.toHost;
    toPort = m.toPort != 0 ? m.toPort : port;
    return true;
  }
  return false;
}

}  // namespace vm
