// What a person or a test wants to watch: line changes, boots, sent messages, with device time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vm {

// Appends lines "<device seconds with milliseconds> <text>" to files under ROOT/trace/, through
// BufferedOutput: every end of a boot (a power cut included) writes out what waits, so nothing
// already traced is lost.
class Trace {
 public:
  static Trace& instance();
  void open(const std::filesystem::path& traceDir);
  void close();
  // `file` is a name under ROOT/trace/, e.g. "gpio.log".
  void line(const std::string& file, std::uint64_t deviceTimeUs, std::string_view text);
  // Writes raw bytes (no time stamp) to a trace file: the output of serial channels.
  void raw(const std::string& file, std::string_view bytes);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  int fdFor(const std::string& file);
  std::mutex mutex_;
  std::filesystem::path dir_;
  std::map<std::string, int> fds_;
};

// "12.345" for 12345000 us.
std::string formatDeviceTime(std::uint64_t deviceTimeUs);

}  // namespace vm
