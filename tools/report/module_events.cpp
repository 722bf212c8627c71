// Reading, placing and choosing the events the page shows on its map and timeline.
#include "module_events.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "module_panel.h"

namespace report {
namespace {

// Turns a module's traces and a device's positions into one list of timed events. Module events
// are read in device seconds, and the single clock line maps them to UTC milliseconds. After that
// they have the same type as the events derived from reports, so one selection step can sort,
// range-limit and cap a mix of both. Placing needs the clock and the module events read first. The
// signature covers the trace files these readers open, so a change in it means they are worth
// reading again.
std::string durationText(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  char text[48];
  // From an hour on the seconds are dropped: 3725000 ms is 3725 s and reads "1 h 02 min", while
  // 125000 ms reads "2 min 05 s".
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return text;
}

// The loader's stage line ("Update 1.0.7 on trial: boot counted, 2 boots left") as an update
// step; empty for a line that is none.
std::string stageStep(std::string_view text) {
  // Tested before " on trial: ", so a line holding both phrases counts as reverted.
  if (text.find(" not confirmed: ") != std::string_view::npos) return "reverted";
  if (text.find(" on trial: ") != std::string_view::npos) return "trial";
  return "";
}

}  // namespace

std::int64_t ModuleClock::utcOf(double seconds) const {
  // The clock line is an anchor: with 12.000 s at 08:00:12.000Z, device time 20.5 is 8500 ms
  // later, 08:00:20.500Z. Times before the anchor give a negative offset and work the same way.
  // Rounding keeps a product just under a whole millisecond from losing one.
  return utcMs + static_cast<std::int64_t>(std::llround((seconds - deviceSeconds) * 1000.0));
}

std::optional<ModuleClock> readModuleClock(const std::filesystem::path& root) {
  // "12.000 utc 2026-03-01T08:00:12.000Z imei 356938035643809 boot 3"
  std::ifstream in(root / "trace" / "clock.log");
  std::string line;
  // Only the first line counts. A file that cannot be opened fails here too, so it gives nothing,
  // like an empty one.
  if (!std::getline(in, line)) return std::nullopt;
  char* end = nullptr;
  double device = std::strtod(line.c_str(), &end);
  // A view into the buffer of `line`, which must stay unchanged for as long as `rest` is used.
  std::string_view rest(end);
  if (end == line.c_str() || !rest.starts_with(" utc ")) return std::nullopt;
  rest.remove_prefix(5);
  std::size_t blank = rest.find(' ');
  std::optional<std::int64_t> utc = parseIsoTime(rest.substr(0, blank));
  if (!utc) return std::nullopt;
  ModuleClock c;
  c.deviceSeconds = device;
  c.utcMs = *utc;
  if (auto p = rest.find(" imei "); p != std::string_view::npos) {
    // When no blank follows, find returns npos and the length becomes huge; substr cuts it to the
    // end of the line.
    c.imei = std::string(rest.substr(p + 6, rest.find(' ', p + 6) - (p + 6)));
  }
  if (auto p = rest.find(" boot "); p != std::string_view::npos) {
    // A boot that is not a number is no boot: 0, as when the line names none.
    if (std::from_chars(rest.data() + p + 6, rest.data() + rest.size(), c.boot).ec != std::errc{})
      c.boot = 0;
  }
  return c;
}

const char* kindName(EventKind kind) {
  switch (kind) {
    case EventKind::BootStart:
      return "boot-start";
    case EventKind::BootEnd:
      return "boot-end";
    case EventKind::SmsIn:
      return "sms-in";
    case EventKind::SmsOut:
      return "sms-out";
    case EventKind::Command:
      return "command";
    case EventKind::Update:
      return "update";
    case EventKind::Watchdog:
      return "watchdog";
    case EventKind::FixLost:
      return "fix-lost";
    case EventKind::FixRegained:
      return "fix-regained";
    case EventKind::Gap:
      return "gap";
    case EventKind::Late:
      return "late";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "?";
}

// Gathers events source by source, then sorts them once. boots.log is read twice: readModule takes
// the starts and ends, and the pass below takes the loader's stage lines, which readModule does
// not keep. Boots, SMS and starvations arrive already cut to the latest kMaxListed of each.
std::vector<ModuleEvent> readModuleEvents(const std::filesystem::path& root) {
  std::vector<ModuleEvent> out;
  auto add = [&out](double at, EventKind kind, std::string step, std::string text) {
    out.push_back({at, kind, std::move(step), std::move(text)});
  };
  ModuleView view = readModule(root);
  std::string lastImage;
  for (const BootRecord& b : view.boots) {
    // A boot whose start was not traced has start -1: it gives no start event and leaves the
    // remembered image alone.
    if (b.start >= 0) {
      std::string text = "boot " + std::to_string(b.number) + " started, image " + b.image;
      // Names the image change at the first boot that shows it: 1.0.6 followed by 1.0.7 reads
      // "image 1.0.7 (was 1.0.6)". The first start listed has nothing to compare with.
      if (!lastImage.empty() && b.image != lastImage) text += " (was " + lastImage + ")";
      add(b.start, EventKind::BootStart, "", std::move(text));
      lastImage = b.image;
    }
    if (b.end >= 0) {
      add(b.end, EventKind::BootEnd, "",
          "boot " + std::to_string(b.number) + " ended: " + b.reason);
    }
  }
  // "40.000 boot 2 stage: Update 1.0.7 on trial: boot counted, 2 boots left"
  eachTraceLine(root, "boots.log", [&](double at, std::string_view s) {
    auto p = s.find(" stage: ");
    if (!s.starts_with("boot ") || p == std::string_view::npos) return;
    std::string_view text = s.substr(p + 8);
    std::string step = stageStep(text);
    // Other stage lines have an empty step and give no event.
    if (!step.empty()) add(at, EventKind::Update, std::move(step), std::string(text));
  });
  for (const SmsRecord& m : view.sms) {
    add(m.at, m.incoming ? EventKind::SmsIn : EventKind::SmsOut, "",
        (m.incoming ? "SMS from " : "SMS to ") + m.peer + ": " + m.text);
  }
  for (const Starvation& st : view.starvations) {
    add(st.at, EventKind::Watchdog, "", "watchdog starved: " + st.text);
  }
  // "812.345 command BrokerMsg : STOP", "20.000 fix GPS Not Fix", "90.000 trial Update ..."
  int fix = -1;
  // The rotated file is read before the current one, so the fix state carries over from one to the
  // other.
  eachTraceLine(root, "firmware.log", [&](double at, std::string_view s) {
    std::size_t blank = s.find(' ');
    if (blank == std::string_view::npos) return;
    std::string_view kind = s.substr(0, blank), text = s.substr(blank + 1);
    if (kind == "command") {
      // sizeof counts the terminating zero, hence the -1: 12 characters go, and "BrokerMsg : STOP"
      // leaves "STOP". The min keeps substr from throwing when the text is shorter than that.
      std::string_view command = text.substr(std::min(text.size(), sizeof "BrokerMsg : " - 1));
      add(at, EventKind::Command, "", "command over MQTT: " + std::string(command));
    } else if (kind == "fix") {
      // Any text but "GPS Fix" means no fix, so a change between two such texts is no event.
      int now = text == "GPS Fix" ? 1 : 0;
      // `fix` is -1 until the first fix line, which only sets the starting state; events come from
      // changes after it.
      if (fix >= 0 && now != fix) {
        add(at, now ? EventKind::FixRegained : EventKind::FixLost, "",
            now ? "fix regained" : "fix lost");
      }
      fix = now;
    } else {
      // Any other first word is taken as an update step: "trial Update ..." gives step "trial" and
      // the text after the blank.
      add(at, EventKind::Update, std::string(kind), std::string(text));
    }
  });
  // Stable, so events of the same device time stay in the order gathered: boots, loader stages,
  // SMS, watchdog, firmware.
  std::stable_sort(out.begin(), out.end(),
                   [](const ModuleEvent& a, const ModuleEvent& b) { return a.at < b.at; });
  // Cut only after sorting, so that the front holds the oldest: of 200005 events the first 5 go.
  if (out.size() > kMaxModuleEvents) {
    out.erase(out.begin(),
              out.begin() + static_cast<std::ptrdiff_t>(out.size() - kMaxModuleEvents));
  }
  return out;
}

std::string eventTraceSignature(const std::filesystem::path& root) {
  // traceSignature covers the boot, GPIO, SMS and watchdog logs; the loop adds the files that only
  // this reader uses.
  std::string sig = traceSignature(root);
  for (const char* file : {"firmware.log.1", "firmware.log", "clock.log"}) {
    std::error_code ec;
    auto path = root / "trace" / file;
    auto size = std::filesystem::file_size(path, ec);
    // An absent file adds nothing, so its appearing or vanishing changes the signature as well.
    if (ec) continue;
    auto time = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
    sig += std::string(file) + ':' + std::to_string(size) + ':' + std::to_string(time) + ';';
  }
  return sig;
}

std::vector<Event> placeModuleEvents(const std::vector<ModuleEvent>& events,
                                     const ModuleClock& clock) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const ModuleEvent& m : events) {
    Event e;
    e.atMs = clock.utcOf(m.at);
    e.kind = m.kind;
    e.step = m.step;
    e.text = m.text;
    e.fromModule = true;
    // The module's own time is kept beside the mapped one.
    e.deviceSeconds = m.at;
    out.push_back(std::move(e));
  }
  return out;
}

// The result is not in time order overall: late runs and fix changes come first, then all
// silences. selectEvents does the sorting. The reports must come in fix-time order, as runs and
// spans are taken between neighbours.
std::vector<Event> reportEvents(const std::vector<Position>& reports, std::int64_t silenceMs,
                                bool withFix) {
  struct Report {
    std::int64_t fixMs;
    bool late;
    std::optional<bool> fix;
  };
  std::vector<Report> list;
  list.reserve(reports.size());
  for (const Position& p : reports) {
    // A report without a time of its own has no place among the fix times.
    auto fixMs = p.utc ? parseIsoTime(*p.utc) : std::nullopt;
    if (fixMs) list.push_back({*fixMs, p.late, p.fix});
  }
  std::vector<Event> out;
  // Late runs and fix changes, in fix-time order.
  std::optional<bool> fix;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Report& r = list[i];
    // True only at the first report of a late run, so each run gives one event. For on time, late,
    // late, late, on time it holds at i = 1; n then stops at 4, the count is 3 and the end is the
    // fix of list[3].
    if (r.late && (i == 0 || !list[i - 1].late)) {
      std::size_t n = i;
      while (n < list.size() && list[n].late) ++n;
      Event e;
      e.atMs = r.fixMs;
      e.kind = EventKind::Late;
      e.count = static_cast<std::int64_t>(n - i);
      e.endMs = list[n - 1].fixMs;
      // How late they came is the server's clock against the device's, which may run at any
      // pace: what they cover is said in fix time alone.
      e.text = e.count == 1 ? "1 position forwarded from the backlog"
                            : std::to_string(e.count) + " positions forwarded from the backlog, " +
                                  durationText(*e.endMs - e.atMs) + " of fixes";
      out.push_back(std::move(e));
    }
    // A report that does not state its fix is passed over and the last known state stays, so a
    // change is still seen across it. Late reports take part here too.
    if (withFix && r.fix) {
      if (fix && *fix != *r.fix) {
        Event e;
        e.atMs = r.fixMs;
        e.kind = *r.fix ? EventKind::FixRegained : EventKind::FixLost;
        e.text = *r.fix ? "fix regained (reports)" : "fix lost (reports)";
        out.push_back(std::move(e));
      }
      fix = r.fix;
    }
  }
  // Silences: spans of fix time longer than the silence without a report that came on time. A
  // silence the backlog filled afterwards counts as one, as the server heard nothing then; and
  // the fix times need no mapping to the server's clock.
  const Report* before = nullptr;
  // `list` no longer grows here, so the pointer kept in `before` stays valid.
  for (const Report& r : list) {
    if (r.late) continue;
    // A span of exactly silenceMs is no gap. With 60000, reports on time at 08:00:00 and 08:05:00
    // give "no report for 5 min 00 s", even with a late one at 08:02:00. Nothing is reported
    // before the first report or after the last.
    if (before && r.fixMs - before->fixMs > silenceMs) {
      Event e;
      e.atMs = before->fixMs;
      e.kind = EventKind::Gap;
      e.endMs = r.fixMs;
      e.text = "no report for " + durationText(r.fixMs - before->fixMs);
      out.push_back(std::move(e));
    }
    before = &r;
  }
  return out;
}

EventList selectEvents(std::vector<Event> events, std::optional<std::int64_t> fromMs,
                       std::optional<std::int64_t> toMs, std::size_t max) {
  EventList list;
  // Both bounds are inclusive, and only atMs is compared; endMs plays no part.
  std::erase_if(events, [&](const Event& e) {
    return (fromMs && e.atMs < *fromMs) || (toMs && e.atMs > *toMs);
  });
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
  // Counted after the range filter but before the cap: 2500 events in range with max 2000 give
  // total 2500 and omitted 500, and the 500 oldest are erased.
  list.total = static_cast<std::int64_t>(events.size());
  if (events.size() > max) {
    list.omitted = static_cast<std::int64_t>(events.size() - max);
    events.erase(events.begin(), events.begin() + list.omitted);
  }
  list.events = std::move(events);
  return list;
}

}  // namespace report
