// The runner's file calls between two boots.
#include "boot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "module_root.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace runner {

namespace {

// A descriptor, closed with its scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Up to `size` bytes of `fd` from `offset` (fewer at the end of the file).
std::string readAt(int fd, off_t offset, size_t size) {
  std::string text(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, text.data() + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

void appendBootRecord(const fs::path& root, unsigned long long at, const std::string& text) {
  appendTraceLine(root, vm::kBootsLog, at, text);
}

void appendTraceLine(const fs::path& root, const std::string& file, unsigned long long at,
                     const std::string& text) {
  fs::path log = root / vm::kTraceFolder / file;
  std::string line = vm::formatDeviceTime(at) + ' ' + text + '\n';
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(root / vm::kTraceFolder, ec);
    fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  Fd out(fd);
  if (out.fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The image writes its end as the boot's last line, so the file's end is read first, from its last
// line back (the log grows by every boot, and reading it whole after each would cost a month of
// boots dearly); the whole file only when the end holds no record.
bool readBootEnd(const fs::path& root, int n, unsigned long long& at, std::string& reason) {
  constexpr size_t kTail = 4096;
  std::string marker = "boot " + std::to_string(n) + " end reason ";
  Fd in(::open((root / vm::kTraceFolder / vm::kBootsLog).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return false;
  auto size = static_cast<size_t>(st.st_size);
  // The last record among the lines of `text`; its first line is a piece of one when `partial`.
  auto lastRecord = [&](std::string_view text, bool partial) {
    size_t end = text.size();
    while (end > 0) {
      size_t newline = text.rfind('\n', end - 1);
      size_t start = newline == std::string_view::npos ? 0 : newline + 1;
      if (start == 0 && partial) return false;
      std::string_view line = text.substr(start, end - start);
      auto pos = line.find(marker);
      if (pos != std::string_view::npos) {
        double seconds = std::strtod(std::string(line.substr(0, pos)).c_str(), nullptr);
        at = static_cast<unsigned long long>(std::llround(seconds * 1e6));
        reason = std::string(line.substr(pos + marker.size()));
        return true;
      }
      if (start == 0) return false;
      end = start - 1;  // the line before, its newline left out
    }
    return false;
  };
  size_t from = size > kTail ? size - kTail : 0;
  if (lastRecord(readAt(in.fd, static_cast<off_t>(from), size - from), from > 0)) return true;
  return from > 0 && lastRecord(readAt(in.fd, 0, size), false);
}

bool hasElfMagic(const fs::path& image) {
  Fd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  return in.fd >= 0 && readAt(in.fd, 0, 4) == std::string_view(
                                                  "\x7f"
                                                  "ELF",
                                                  4);
}

}  // namespace runner
