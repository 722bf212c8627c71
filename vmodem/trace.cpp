// Trace files under ROOT/trace/.
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "buffered_output.h"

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
  for (auto& [name, fd] : fds_) {
    BufferedOutput::instance().flushFd(fd);
    ::close(fd);
  }
  fds_.clear();
}

int Trace::fdFor(const std::string& file) {
  auto it = fds_.find(file);
  if (it != fds_.end()) return it->second;
  int fd = ::open((dir_ / file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  fds_[file] = fd;
  return fd;
}

void Trace::line(const std::string& file, std::uint64_t deviceTimeUs, std::string_view text) {
  std::string out = formatDeviceTime(deviceTimeUs);
  out += ' ';
  out += text;
  out += '\n';
  std::lock_guard lock(mutex_);
  if (dir_.empty()) return;
  BufferedOutput::instance().write(fdFor(file), out);
}

void Trace::raw(const std::string& file, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (dir_.empty()) return;
  BufferedOutput::instance().write(fdFor(file), bytes);
}

std::string formatDeviceTime(std::uint64_t deviceTimeUs) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu",
                static_cast<unsigned long long>(deviceTimeUs / 1000000),
                static_cast<unsigned long long>((deviceTimeUs / 1000) % 1000));
  return text;
}

}  // namespace vm
