// The world the module sees over device time, read from a scenario file (docs/scenario.md).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

using DeviceTime = std::uint64_t;

// A value that changes at given device times; before the first change it has `initial`.
template <class T>
struct Timeline {
  T initial{};
  std::vector<std::pair<DeviceTime, T>> changes;  // sorted by time

  const T& at(DeviceTime t) const {
    const T* v = &initial;
    for (const auto& [when, value] : changes) {
      if (when > t) break;
      v = &value;
    }
    return *v;
  }
  void set(std::optional<DeviceTime> when, T value) {
    if (!when) {
      initial = std::move(value);
      return;
    }
    auto it = changes.begin();
    while (it != changes.end() && it->first <= *when) ++it;
    changes.insert(it, {*when, std::move(value)});
  }
};

struct Interval {
  DeviceTime from;
  DeviceTime to;
  bool contains(DeviceTime t) const { return t >= from && t < to; }
};

// Registration status as the modem reports it.
enum RegStat : int { kNotSearching = 0, kHome = 1, kSearching = 2, kDenied = 3, kRoaming = 5 };

struct SmsArrival {
  DeviceTime at;
  std::string sender;
  std::string text;
};

// A destination the firmware names, mapped to a local endpoint. Port 0 in `from` maps every port
// of that host to the same port of `to` unless `toPort` is given.
struct MapEntry {
  std::string fromHost;
  int fromPort = 0;
  std::string toHost;
  int toPort = 0;
};

enum class AtFaultKind { Error, Silent, Text };

struct AtFault {
  std::string command;  // prefix of the command line, e.g. "AT+CREG?"
  int nth = 1;          // the nth matching command from boot on
  int count = 1;        // that many matching commands in a row
  AtFaultKind kind = AtFaultKind::Error;
  std::string text;  // the answer for AtFaultKind::Text
};

struct CallFault {
  std::string call;
  int nth = 1;
  int count = 1;
};

// The power goes before or after the Nth call of a platform function in a boot (once per module
// root: a cut that happened is not repeated by the boots after it).
struct PowerCut {
  bool after = false;
  std::string call;
  int nth = 1;
  // The setting as written, which names the cut in ROOT/trace/powercut.log.
  std::string text() const;
};

struct GeoPoint {
  double lat;
  double lon;
};

// A mapped destination: an address on this host (a map's "localhost" is given as 127.0.0.1, so
// that it can be connected to as written) and a port.
struct Route {
  std::string host;
  int port = 0;
};

struct Scenario {
  std::string name = "embedded default";
  std::string imei = "356938035643809";
  std::string imsi = "404451234567890";
  // World time (UTC, seconds since the epoch) at device time 0.
  std::time_t worldStart = 1772352000;  // 2026-03-01 08:00:00
  Timeline<bool> sim{true, {}};
  Timeline<int> csReg{kHome, {}};
  Timeline<int> psReg{kHome, {}};
  Timeline<std::string> operatorName{"Vodafone IN", {}};
  Timeline<int> signal{21, {}};
  std::vector<Interval> coverageGaps;
  // GNSS receiver
  DeviceTime ttff = 35000000;  // time to first fix after the receiver is powered
  std::vector<GeoPoint> route{{28.6139, 77.2090}, {28.5355, 77.3910}};
  double speedKmh = 40.0;
  std::vector<Interval> fixGaps;
  std::vector<SmsArrival> sms;
  std::vector<MapEntry> map;
  std::set<std::string> gpioFail;
  DeviceTime watchdogTolerance = 0;  // 0: the external watchdog is not watched
  // A silence as long as the tolerance resets the module (off: it is only traced), and so does a
  // boot that died, hung or could not start, one tolerance after its end.
  bool watchdogReset = true;
  // Real time a jump waits for a peer's answer. Only a peer that does not answer costs it (a
  // QoS 0 publish, a report server that is down); long enough for a loaded machine.
  DeviceTime replyGraceUs = 200000;
  // Size at which each trace file is rotated (two older ones kept).
  std::uint64_t traceLimitBytes = 16ull << 20;
  std::vector<AtFault> atFaults;
  std::vector<CallFault> callFaults;
  std::vector<PowerCut> powerCuts;
  // Every file call of a boot, with its number in the boot, goes to ROOT/trace/files.log: where a
  // test finds the numbers of the calls it wants to cut the power at.
  bool traceFileCalls = false;

  bool inCoverage(DeviceTime t) const;
  bool hasFix(DeviceTime sinceReceiverOn, DeviceTime t) const;
  // Where a destination the firmware names goes on this host; none when it is not mapped (it is
  // then unreachable).
  std::optional<Route> routeTo(std::string_view host, int port) const;
};

// Parses scenario text. On an error returns false and says where and why in `error`.
bool parseScenario(std::string_view text, Scenario& s, std::string& error);

// Reads and parses a scenario file. On an error returns false with `error` as
// "<file>:<line>: <what is wrong>" (no line when the file cannot be read).
bool loadScenarioFile(const std::filesystem::path& file, Scenario& out, std::string& error);
bool checkScenarioFile(const std::filesystem::path& file, std::string& error);

// Parses a duration: "90s", "5m", "1h30m", "250ms", "1.5s", or plain seconds, to the nearest
// microsecond. False, `out` unchanged, for text that is no duration and for one the device
// clock cannot hold (more than 2^64 - 1 us, about 213503982 days): such a duration is never
// wrapped or capped.
bool parseDuration(std::string_view text, DeviceTime& out);

enum class DurationText { Ok, Malformed, TooLong };
// parseDuration telling the two failures apart.
DurationText readDuration(std::string_view text, DeviceTime& out);

// The scenario that runs when none is given.
std::string_view defaultScenarioText();

}  // namespace vm
