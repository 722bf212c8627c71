// Reading the module's traces for the page.
#include "module_panel.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>

#include "json.h"

namespace report {
namespace {

// Each line of ROOT/trace/<name>, after those of its rotated predecessor <name>.1.
void eachLine(const std::filesystem::path& root, const std::string& name,
              const std::function<void(double, std::string_view)>& take) {
  // The rotated file is read first, so the lines reach `take` in the order they were written. A
  // file that does not exist fails to open, its first getline fails, and the loop goes on to the
  // next one.
  std::filesystem::path dir = root / "trace";
  for (const std::filesystem::path& file : {dir / (name + ".1"), dir / name}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // strtod leaves `end` at the first character after the number, which has to be a blank:
      // "12.000 boot 3" gives 12.0 and passes on "boot 3". The view points into `line`, which the
      // next getline overwrites, so `take` must copy whatever it keeps.
      char* end = nullptr;
      double at = std::strtod(line.c_str(), &end);
      if (end == line.c_str() || *end != ' ') continue;  // not a time-stamped line
      take(at, std::string_view(line).substr(static_cast<std::size_t>(end - line.c_str()) + 1));
    }
  }
}

// Drops from the front, so the entries must be in time order for the latest to stay: 2005 entries
// with a limit of 2000 lose their first 5.
template <typename T>
void keepLatest(std::vector<T>& v, std::size_t limit) {
  if (v.size() > limit)
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - limit));
}

// "key=value key=value text=rest of the line": the value of `key` up to the next blank, or for
// the last key `text`, the rest of the line.
std::string field(std::string_view s, std::string_view key, bool toEnd) {
  std::string marker = std::string(key) + "=";
  // The key counts only at the start or after a blank, so "text" is not found inside "context=".
  // In "from=+91 text=GET" the marker " text=" is found at 8, and adding its five characters and
  // the blank gives 14, where "GET" begins.
  std::size_t pos = s.rfind(marker, 0) == 0 ? 0 : s.find(" " + marker);
  if (pos == std::string_view::npos) return "";
  pos += pos == 0 ? marker.size() : marker.size() + 1;
  std::size_t end = toEnd ? std::string_view::npos : s.find(' ', pos);
  return std::string(s.substr(pos, end == std::string_view::npos ? end : end - pos));
}

}  // namespace

ModuleView readModule(const std::filesystem::path& root) {
  ModuleView v;
  // Called before a line's kind is checked, so lines that are otherwise ignored still move
  // lastTime forward.
  auto seen = [&v](double at) { v.lastTime = std::max(v.lastTime, at); };

  // "12.000 boot 3 start image 1.0.6", "48.120 boot 3 end reason reboot"
  eachLine(root, "boots.log", [&](double at, std::string_view s) {
    seen(at);
    if (s.rfind("boot ", 0) != 0) return;
    int n = std::atoi(std::string(s.substr(5)).c_str());
    // Neighbouring lines with the same number share one record, so an end line completes the
    // record its start line opened. An end whose start is no longer in the traces opens its own
    // record, with `start` left at -1.
    if (v.boots.empty() || v.boots.back().number != n) {
      v.boots.push_back({});
      v.boots.back().number = n;
    }
    BootRecord& b = v.boots.back();
    if (auto p = s.find(" start image "); p != std::string_view::npos) {
      b.start = at;
      // 13 is the length of " start image ", as 12 below is that of " end reason "; each must
      // change together with its text.
      b.image = std::string(s.substr(p + 13));
    } else if (auto q = s.find(" end reason "); q != std::string_view::npos) {
      b.end = at;
      b.reason = std::string(s.substr(q + 12));
    }
  });
  keepLatest(v.boots, kMaxListed);

  // "12.000 GPIO6 write 1": the LED lines' level changes only.
  std::map<std::string, std::deque<LineLevel>> levels;
  eachLine(root, "gpio.log", [&](double at, std::string_view s) {
    seen(at);
    for (const char* line : {"GPIO6", "GPIO7"}) {
      std::string prefix = std::string(line) + " write ";
      if (s.rfind(prefix, 0) != 0) continue;
      // Anything other than exactly "1" after the prefix counts as level 0.
      int level = s.substr(prefix.size()) == "1" ? 1 : 0;
      auto& changes = levels[line];
      // A write that repeats the current level is no change and is dropped. The first write of a
      // line is kept whatever its level.
      if (!changes.empty() && changes.back().level == level) return;
      changes.push_back({at, level});
      // Trimming while reading bounds the memory however long the trace is, and a deque gives up
      // its front entry without moving the others.
      if (changes.size() > kMaxLevelChanges) changes.pop_front();
    }
  });
  // A line that was never written has no entry here, so its key is absent from the JSON as well.
  for (auto& [line, changes] : levels) v.leds[line].assign(changes.begin(), changes.end());

  // "300.000 from=+919876543210 index=1 text=GET SLTM", "301.000 to=+919876543210 text=..."
  eachLine(root, "sms.log", [&](double at, std::string_view s) {
    seen(at);
    if (s.rfind("from=", 0) == 0) {
      v.sms.push_back({at, true, field(s, "from", false), field(s, "text", true)});
    } else if (s.rfind("to=", 0) == 0) {
      v.sms.push_back({at, false, field(s, "to", false), field(s, "text", true)});
    }
  });
  keepLatest(v.sms, kMaxListed);

  // "1234.000 STARVED 75.120 s without a pulse (tolerance 60.000 s)"
  eachLine(root, "watchdog.log", [&](double at, std::string_view s) {
    seen(at);
    if (s.rfind("STARVED ", 0) == 0) v.starvations.push_back({at, std::string(s.substr(8))});
  });
  keepLatest(v.starvations, kMaxListed);
  return v;
}

// Builds the text by appending, and text from the traces goes through json::string, so quotes or
// control bytes in a message cannot break the syntax.
std::string toJson(const ModuleView& v) {
  std::string out = "{\"lastTime\":";
  json::number(out, v.lastTime, 3);
  out += ",\"boots\":[";
  for (std::size_t i = 0; i < v.boots.size(); ++i) {
    const BootRecord& b = v.boots[i];
    if (i) out += ',';
    out += "{\"n\":" + std::to_string(b.number) + ",\"start\":";
    // The -1 that marks an unrecorded time becomes null; the same holds for `end`, so a boot still
    // running has a null end and an empty reason.
    json::optionalNumber(out, b.start >= 0 ? std::optional<double>(b.start) : std::nullopt, 3);
    out += ",\"image\":";
    json::string(out, b.image);
    out += ",\"end\":";
    json::optionalNumber(out, b.end >= 0 ? std::optional<double>(b.end) : std::nullopt, 3);
    out += ",\"reason\":";
    json::string(out, b.reason);
    out += '}';
  }
  out += "],\"leds\":{";
  bool first = true;
  for (const auto& [line, changes] : v.leds) {
    if (!first) out += ',';
    first = false;
    json::string(out, line);
    out += ":[";
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (i) out += ',';
      out += '[';
      json::number(out, changes[i].at, 3);
      // Each change is a pair of time and level, such as [12.000,1].
      out += ',' + std::to_string(changes[i].level) + ']';
    }
    out += ']';
  }
  out += "},\"sms\":[";
  for (std::size_t i = 0; i < v.sms.size(); ++i) {
    if (i) out += ',';
    out += "{\"at\":";
    json::number(out, v.sms[i].at, 3);
    out += ",\"dir\":";
    out += v.sms[i].incoming ? "\"in\"" : "\"out\"";
    out += ",\"peer\":";
    json::string(out, v.sms[i].peer);
    out += ",\"text\":";
    json::string(out, v.sms[i].text);
    out += '}';
  }
  out += "],\"starvations\":[";
  for (std::size_t i = 0; i < v.starvations.size(); ++i) {
    if (i) out += ',';
    out += "{\"at\":";
    json::number(out, v.starvations[i].at, 3);
    out += ",\"text\":";
    json::string(out, v.starvations[i].text);
    out += '}';
  }
  out += "]}";
  return out;
}

// Covers the same eight paths that readModule reads, so a trace added there has to be added here
// too. Taken before reading, a signature lets a later comparison reveal lines written during the
// read.
std::string traceSignature(const std::filesystem::path& root) {
  std::string sig;
  for (const char* name : {"boots.log", "gpio.log", "sms.log", "watchdog.log"}) {
    for (const std::string& file : {std::string(name) + ".1", std::string(name)}) {
      std::error_code ec;
      auto path = root / "trace" / file;
      auto size = std::filesystem::file_size(path, ec);
      // A missing file adds nothing, so its appearing or vanishing changes the signature too.
      if (ec) continue;
      auto time = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
      sig += file + ':' + std::to_string(size) + ':' + std::to_string(time) + ';';
    }
  }
  return sig;
}

}  // namespace report
