// Trace files under ROOT/trace/.
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "buffered_output.h"

namespace vm {

void Trace::open(const std::filesystem::path& traceDir, std::uint64_t limit, int kept) {
  close();
  std::lock_guard lock(mutex_);
  dir_ = traceDir;
  limit_ = limit;
  kept_ = kept;
  std::filesystem::create_directories(dir_);
}

void Trace::close() {
  std::lock_guard lock(mutex_);
  for (auto& [name, f] : files_) {
    output_.flushFd(f.fd);
    if (f.fd >= 0) ::close(f.fd);
  }
  files_.clear();
}

std::filesystem::path Trace::pathOf(const std::string& name) const {
  return name.starts_with('/') ? std::filesystem::path(name) : dir_ / name;
}

Trace::File& Trace::fileFor(const std::string& name, std::size_t more) {
  auto it = files_.find(name);
  if (it == files_.end()) {
    File f;
    f.fd = ::open(pathOf(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st {};
    if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) f.size = static_cast<std::uint64_t>(st.st_size);
    it = files_.emplace(name, f).first;
  }
  File& f = it->second;
  if (f.size == 0 || f.size + more <= limit_) return f;
  // Full: what waits goes into this file first, then the old files move one place up.
  output_.flushFd(f.fd);
  if (f.fd >= 0) ::close(f.fd);
  auto numbered = [&](int n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%d", n);
    std::filesystem::path p = pathOf(name);
    p += suffix;
    return p;
  };
  std::error_code ec;
  if (kept_ <= 0) {
    std::filesystem::remove(pathOf(name), ec);
  } else {
    std::filesystem::remove(numbered(kept_), ec);
    for (int n = kept_ - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    std::filesystem::rename(pathOf(name), numbered(1), ec);
  }
  f.fd = ::open(pathOf(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
  f.size = 0;
  return f;
}

void Trace::write(const std::string& name, std::string_view bytes) {
  File& f = fileFor(name, bytes.size());
  output_.write(f.fd, bytes);
  f.size += bytes.size();
}

void Trace::line(const std::string& file, std::uint64_t deviceTimeUs, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (dir_.empty()) return;
  // Made in one buffer, kept from line to line: a trace line costs no allocation.
  std::string& out = line_;
  out.clear();
  appendDeviceTime(out, deviceTimeUs);
  out += ' ';
  // Outside text (SMS, server replies, command lines) must not break a line or reach a
  // terminal as an escape sequence: control bytes, DEL and bytes above it are shown as \xNN.
  // Runs of plain bytes are copied whole.
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) continue;
    out.append(text, plain, i - plain);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    plain = i + 1;
  }
  out.append(text, plain);
  out += '\n';
  write(file, out);
}

void Trace::raw(const std::string& file, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (dir_.empty()) return;
  write(file, bytes);
}

void appendDeviceTime(std::string& out, std::uint64_t deviceTimeUs) {
  // "<seconds>.<milliseconds>", written by hand: every trace line starts with it.
  char text[32];
  char* end = text + sizeof text;
  char* p = end;
  std::uint64_t ms = (deviceTimeUs / 1000) % 1000;
  for (int i = 0; i < 3; ++i) {
    *--p = static_cast<char>('0' + ms % 10);
    ms /= 10;
  }
  *--p = '.';
  std::uint64_t s = deviceTimeUs / 1000000;
  do {
    *--p = static_cast<char>('0' + s % 10);
    s /= 10;
  } while (s != 0);
  out.append(p, static_cast<size_t>(end - p));
}

std::string formatDeviceTime(std::uint64_t deviceTimeUs) {
  std::string out;
  appendDeviceTime(out, deviceTimeUs);
  return out;
}

}  // namespace vm
