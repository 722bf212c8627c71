// What a person or a test wants to watch: line changes, boots, sent messages, with device time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vm {

class BufferedOutput;

// Appends lines "<device seconds with milliseconds> <text>" to files under ROOT/trace/, through
// BufferedOutput: every end of a boot (a power cut included) writes out what waits, so nothing
// already traced is lost.
class Trace {
 public:
  // A file about to grow past `limit` bytes is renamed to NAME.1 (NAME.1 to NAME.2 and so on up
  // to `kept` old files, the oldest dropped) and begun anew, as the firmware rotates its own log.
  static constexpr std::uint64_t kDefaultLimit = 16ull << 20;
  static constexpr int kDefaultKept = 2;

  explicit Trace(BufferedOutput& output) : output_(output) {}
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  void open(const std::filesystem::path& traceDir, std::uint64_t limit = kDefaultLimit,
            int kept = kDefaultKept);
  void close();
  // `file` is a name under ROOT/trace/, e.g. "gpio.log", or an absolute path (the USB0 log in
  // ROOT), rotated the same way. Control bytes, DEL and bytes above it
  // in `text` are written as \xNN, so that a line stays one line of plain text.
  void line(const std::string& file, std::uint64_t deviceTimeUs, std::string_view text);
  // Writes raw bytes (no time stamp) to a trace file: the output of serial channels.
  void raw(const std::string& file, std::string_view bytes);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct File {
    int fd = -1;
    std::uint64_t size = 0;  // bytes in the file, those still waiting to be written included
  };
  std::filesystem::path pathOf(const std::string& name) const;
  // The file `name`, with room for `more` bytes (rotated first when it has none).
  File& fileFor(const std::string& name, std::size_t more);
  void write(const std::string& name, std::string_view bytes);
  BufferedOutput& output_;
  std::mutex mutex_;
  std::filesystem::path dir_;
  std::map<std::string, File> files_;
  std::uint64_t limit_ = kDefaultLimit;
  int kept_ = kDefaultKept;
  std::string line_;  // the line being made, under mutex_
};

// "12.345" for 12345000 us.
std::string formatDeviceTime(std::uint64_t deviceTimeUs);
void appendDeviceTime(std::string& out, std::uint64_t deviceTimeUs);

}  // namespace vm
