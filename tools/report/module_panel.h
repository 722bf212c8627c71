// The module's side of a run, read from the traces under its root: boots, LEDs, SMS, watchdog.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace report {

struct BootRecord {
  int number = 0;
  double start = -1;  // device seconds; -1 when not recorded
  std::string image;
  double end = -1;
  std::string reason;  // empty while the boot runs
};

struct LineLevel {
  double at = 0;
  int level = 0;
};

struct SmsRecord {
  double at = 0;
  bool incoming = false;
  std::string peer;  // the sender of an incoming message, the recipient of an outgoing one
  std::string text;  // as traced, with line ends and backslashes escaped
};

struct Starvation {
  double at = 0;
  std::string text;
};

struct ModuleView {
  std::vector<BootRecord> boots;
  // Level changes of the two LED lines ("GPIO6": transmission, "GPIO7": fix), the latest
  // kMaxLevelChanges of each.
  std::map<std::string, std::vector<LineLevel>> leds;
  std::vector<SmsRecord> sms;
  std::vector<Starvation> starvations;
  double lastTime = 0;  // the latest device time in any of the traces read
};

inline constexpr std::size_t kMaxLevelChanges = 20000;
inline constexpr std::size_t kMaxListed = 2000;  // boots, SMS and starvations kept, the latest

// Calls `take` with the device seconds and the rest of each time-stamped line of ROOT/trace/`name`,
// after those of its rotated predecessor `name`.1; lines without a time are skipped.
void eachTraceLine(const std::filesystem::path& root, const std::string& name,
                   const std::function<void(double, std::string_view)>& take);

// Reads ROOT/trace/{boots,gpio,sms,watchdog}.log, each after its rotated predecessor
// ("<name>.1") when there is one. Missing files read as empty.
ModuleView readModule(const std::filesystem::path& root);

std::string toJson(const ModuleView& view);

// What the traces readModule reads look like now (names, sizes, modification times): equal
// signatures mean nothing was written in between.
std::string traceSignature(const std::filesystem::path& root);

}  // namespace report
