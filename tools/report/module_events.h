// A device's events for the page's map and timeline: the module's, read from its traces and put
// on the reports' fix times, and those the reports show themselves (gaps, late positions, fix).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report_store.h"

namespace report {

// ROOT/trace/clock.log: the device time a boot started at and the world's UTC then. The virtual
// receiver's UTC is the scenario's world start plus the device time, so one such line maps every
// device time of the root.
struct ModuleClock {
  double deviceSeconds = 0;
  std::int64_t utcMs = 0;
  std::string imei;  // the module's, whose reports the module's events belong to
  int boot = 0;
  std::int64_t utcOf(double deviceSeconds) const;
};

// Nothing when the file is missing or its line is not of that form.
std::optional<ModuleClock> readModuleClock(const std::filesystem::path& root);

// What happened, as the page names it.
enum class EventKind {
  BootStart,
  BootEnd,
  SmsIn,
  SmsOut,
  Command,   // received over MQTT
  Update,    // a step of a firmware update, in `step`
  Watchdog,  // a starvation
  FixLost,
  FixRegained,
  Gap,   // no report for longer than the silence
  Late,  // positions forwarded from the backlog
};
const char* kindName(EventKind kind);

// In the module's device time.
struct ModuleEvent {
  double at = 0;
  EventKind kind = EventKind::BootStart;
  std::string step;  // of an update: downloading, swapped, trial, confirmed, reverted, refused
  std::string text;
};

// The most module events kept, the latest: a month of traces reads as the month's end.
inline constexpr std::size_t kMaxModuleEvents = 200000;

// The module's events from ROOT/trace: boots.log (starts, ends and the loader's update stage),
// sms.log, watchdog.log and firmware.log (the firmware's commands over MQTT, update steps and fix
// changes), in device-time order.
std::vector<ModuleEvent> readModuleEvents(const std::filesystem::path& root);

// What the traces readModuleEvents and readModuleClock read look like now: equal signatures mean
// nothing was written in between.
std::string eventTraceSignature(const std::filesystem::path& root);

struct Event {
  std::int64_t atMs = 0;  // on the reports' fix times (UTC)
  EventKind kind = EventKind::BootStart;
  std::string step;
  std::string text;
  bool fromModule = false;
  std::optional<double> deviceSeconds;  // a module event's own time
  std::optional<std::int64_t> endMs;    // a gap's end
  std::int64_t count = 0;               // late: the positions forwarded together
};

std::vector<Event> placeModuleEvents(const std::vector<ModuleEvent>& events,
                                     const ModuleClock& clock);

// Events of a device's reports (well-formed, in fix-time order, marked late: ReportReader's fixes
// or reports): each span of fix time longer than `silenceMs` without a report on time, placed at
// the fix of the last report before it; each run of late positions (see kLateMs) as one event at
// its first fix; and, when `withFix`, each change of the reports' fix validity. Reports without a
// fix time are left out.
std::vector<Event> reportEvents(const std::vector<Position>& reports, std::int64_t silenceMs,
                                bool withFix);

inline constexpr std::size_t kMaxEvents = 2000;

struct EventList {
  std::vector<Event> events;  // by time, the newest `max` of those in range
  std::int64_t total = 0;     // in the range
  std::int64_t omitted = 0;   // in the range but older than those kept
};

// The events with a time in [fromMs, toMs] (each end open when not given), sorted by time (ties
// in the order given), at most `max` of them, the newest.
EventList selectEvents(std::vector<Event> events, std::optional<std::int64_t> fromMs,
                       std::optional<std::int64_t> toMs, std::size_t max = kMaxEvents);

}  // namespace report
