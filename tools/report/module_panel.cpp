// Reading the module's traces for the page.
#include "module_panel.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

namespace report {

void eachTraceLine(const std::filesystem::path& root, const std::string& name,
                   const std::function<void(double, std::string_view)>& take) {
  std::filesystem::path dir = root / "trace";
  for (const std::filesystem::path& file : {dir / (name + ".1"), dir / name}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      char* end = nullptr;
      double at = std::strtod(line.c_str(), &end);
      if (end == line.c_str() || *end != ' ') continue;  // not a time-stamped line
      take(at, std::string_view(line).substr(static_cast<std::size_t>(end - line.c_str()) + 1));
    }
  }
}

namespace {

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
  auto seen = [&v](double at) { v.lastTime = std::max(v.lastTime, at); };

  // "12.000 boot 3 start image 1.0.6", "48.120 boot 3 end reason reboot"
  eachTraceLine(root, "boots.log", [&](double at, std::string_view s) {
    seen(at);
    if (s.rfind("boot ", 0) != 0) return;
    // A boot line without a number is boot 0, as one with no number at all.
    int n = 0;
    if (std::from_chars(s.data() + 5, s.data() + s.size(), n).ec != std::errc{}) n = 0;
    if (v.boots.empty() || v.boots.back().number != n) {
      v.boots.push_back({});
      v.boots.back().number = n;
    }
    BootRecord& b = v.boots.back();
    if (auto p = s.find(" start image "); p != std::string_view::npos) {
      b.start = at;
      b.image = std::string(s.substr(p + 13));
    } else if (auto q = s.find(" end reason "); q != std::string_view::npos) {
      b.end = at;
      b.reason = std::string(s.substr(q + 12));
    }
  });
  keepLatest(v.boots, kMaxListed);

  // "12.000 GPIO6 write 1": the LED lines' level changes only.
  std::map<std::string, std::deque<LineLevel>> levels;
  eachTraceLine(root, "gpio.log", [&](double at, std::string_view s) {
    seen(at);
    for (const char* line : {"GPIO6", "GPIO7"}) {
      std::string prefix = std::string(line) + " write ";
      if (s.rfind(prefix, 0) != 0) continue;
      int level = s.substr(prefix.size()) == "1" ? 1 : 0;
      auto& changes = levels[line];
      if (!changes.empty() && changes.back().level == level) return;
      changes.push_back({at, level});
      if (changes.size() > kMaxLevelChanges) changes.pop_front();
    }
  });
  for (auto& [line, changes] : levels) v.leds[line].assign(changes.begin(), changes.end());

  // "300.000 from=+919876543210 index=1 text=GET SLTM", "301.000 to=+919876543210 text=..."
  eachTraceLine(root, "sms.log", [&](double at, std::string_view s) {
    seen(at);
    if (s.rfind("from=", 0) == 0) {
      v.sms.push_back({at, true, field(s, "from", false), field(s, "text", true)});
    } else if (s.rfind("to=", 0) == 0) {
      v.sms.push_back({at, false, field(s, "to", false), field(s, "text", true)});
    }
  });
  keepLatest(v.sms, kMaxListed);

  // "1234.000 STARVED 75.120 s without a pulse (tolerance 60.000 s)"
  eachTraceLine(root, "watchdog.log", [&](double at, std::string_view s) {
    seen(at);
    if (s.rfind("STARVED ", 0) == 0) v.starvations.push_back({at, std::string(s.substr(8))});
  });
  keepLatest(v.starvations, kMaxListed);
  return v;
}

std::string toJson(const ModuleView& v) {
  using json = nlohmann::ordered_json;
  // Device seconds to the millisecond, as the traces write them.
  auto seconds = [](double at) { return std::round(at * 1000.0) / 1000.0; };
  auto optionalSeconds = [&](double at) { return at >= 0 ? json(seconds(at)) : json(nullptr); };
  json boots = json::array();
  for (const BootRecord& b : v.boots) {
    boots.push_back({{"n", b.number},
                     {"start", optionalSeconds(b.start)},
                     {"image", b.image},
                     {"end", optionalSeconds(b.end)},
                     {"reason", b.reason}});
  }
  json leds = json::object();
  for (const auto& [line, changes] : v.leds) {
    json levels = json::array();
    for (const LineLevel& c : changes) levels.push_back({seconds(c.at), c.level});
    leds[line] = std::move(levels);
  }
  json sms = json::array();
  for (const SmsRecord& m : v.sms) {
    sms.push_back({{"at", seconds(m.at)},
                   {"dir", m.incoming ? "in" : "out"},
                   {"peer", m.peer},
                   {"text", m.text}});
  }
  json starvations = json::array();
  for (const Starvation& st : v.starvations)
    starvations.push_back({{"at", seconds(st.at)}, {"text", st.text}});
  // "now": where the LED lines' last level lasts until on the page.
  json out = {{"lastTime", seconds(v.lastTime)}, {"now", seconds(v.lastTime)},
              {"boots", std::move(boots)},       {"leds", std::move(leds)},
              {"sms", std::move(sms)},           {"starvations", std::move(starvations)}};
  // A trace's text that is not UTF-8 becomes U+FFFD; UTF-8 stays as it is.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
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
