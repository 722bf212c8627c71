// Trace files under ROOT/trace/.
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace vm {

Trace& Trace::instance() {
  static Trace* trace = new Trace();
  return *trace;
}

void Trace::open(const std::filesystem::path& traceDir) {
  close();
  std::lock_guard lock(mutex_);
  dir_ = traceDir;
  std::filesystem::create_directories(dir_);
}

void Trace::close() {
  std::lock_guard lock(mutex_);
  for (auto& [name, fd] : fds_) ::close(fd);
  fds_.clear();
}

int Trace::fdFor(const std::string& file) {
  auto it = fds_.find(file);
  if (it != fds_.end()) return it->second;
  int fd = ::open((dir_ / file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  fds_[file] = fd;
  return fd;
}

static void writeAll(int fd, const char* data, size_t size) {
  while (fd >= 0 && size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Trace::line(const std::string& file, std::uint64_t deviceTimeUs, std::string_view text) {
  std::string out = formatDeviceTime(deviceTimeUs);
  out += ' ';
  // Outside text (SMS, server replies, command lines) must not break a line or reach a
  // terminal as an escape sequence: control bytes, DEL and bytes above it are shown as \xNN.
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  out += '\n';
  std::lock_guard lock(mutex_);
  if (dir_.empty()) return;
  writeAll(fdFor(file), out.data(), out.size());
}

void Trace::raw(const std::string& file, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (dir_.empty()) return;
  writeAll(fdFor(file), bytes.data(), bytes.size());
}

std::string formatDeviceTime(std::uint64_t deviceTimeUs) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu",
                static_cast<unsigned long long>(deviceTimeUs / 1000000),
                static_cast<unsigned long long>((deviceTimeUs / 1000) % 1000));
  return text;
}

}  // namespace vm
