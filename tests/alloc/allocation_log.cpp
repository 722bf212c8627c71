// The allocation log of the counting image: every allocation of the image's process as one line
// "<pid> <device us> <kind> <bytes> <caller> ..." appended to the file named by
// TRACKER_ALLOCATION_LOG, each caller as "<object>+0x<offset>" for addr2line. The kind is "new"
// for the global operator new (our C++ code and the standard library it uses) and "malloc" for
// the C library's family called directly (the TLS and HTTP libraries, the C library itself), so
// that a reader can tell our allocations from those of the libraries we only call.
// Without the variable the image logs nothing and runs as the tracker does.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "module.h"

#if !defined(__SANITIZE_ADDRESS__)

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

constexpr int kCallers = 12;
constexpr int kSkippedFrames = 2;  // record() and the allocation function itself

enum class Kind { New, Malloc };

// Set while a line is made: what the line's own making allocates (the first backtrace loads its
// unwinder, the first call of the clock makes it) is not logged.
thread_local bool inRecord = false;
// -2: the variable not read yet, -1: no log.
std::atomic<int> logFd{-2};

int logFile() {
  int fd = logFd.load(std::memory_order_acquire);
  if (fd != -2) return fd;
  const char* path = std::getenv("TRACKER_ALLOCATION_LOG");
  int opened = path != nullptr && *path != '\0'
                   ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                   : -1;
  int expected = -2;
  if (!logFd.compare_exchange_strong(expected, opened) && opened >= 0) {
    ::close(opened);
    return expected;
  }
  return opened;
}

// Bounded text building without the C library's formatting, which may allocate itself.
struct Line {
  char text[2048];
  std::size_t used = 0;
  void put(const char* s) {
    while (*s != '\0' && used < sizeof text - 1) text[used++] = *s++;
  }
  void number(std::uint64_t v, int base) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
      v /= static_cast<unsigned>(base);
    } while (v != 0);
    while (n > 0 && used < sizeof text - 1) text[used++] = digits[--n];
  }
};

void record(Kind kind, std::size_t size) {
  if (inRecord) return;
  int fd = logFile();
  if (fd < 0) return;
  inRecord = true;
  void* frames[kCallers + kSkippedFrames];
  int depth = ::backtrace(frames, kCallers + kSkippedFrames);
  Line line;
  line.number(static_cast<std::uint64_t>(::getpid()), 10);
  line.put(" ");
  line.number(vm::module().clock().now(), 10);
  line.put(kind == Kind::New ? " new " : " malloc ");
  line.number(size, 10);
  for (int i = kSkippedFrames; i < depth; ++i) {
    Dl_info info{};
    line.put(" ");
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      line.put(info.dli_fname);
      line.put("+0x");
      // A return address: the call is the byte before it.
      line.number(reinterpret_cast<std::uintptr_t>(frames[i]) -
                      reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1,
                  16);
    } else {
      line.put("?");
    }
  }
  line.put("\n");
  ssize_t ignored = ::write(fd, line.text, line.used);
  (void)ignored;
  inRecord = false;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  record(Kind::Malloc, size);
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  record(Kind::Malloc, n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  record(Kind::Malloc, size);
  return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  record(Kind::Malloc, size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  record(Kind::Malloc, size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  record(Kind::Malloc, size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void free(void* p) { __libc_free(p); }

}  // extern "C"

// The global operator new in all its forms, each recording itself (so that the caller is the
// frame after it) and taking its memory from the C library without passing through malloc above,
// which would log it a second time. The standard operator delete frees with free(), which fits.
namespace {

void* newMemory(std::size_t size) {
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* newAligned(std::size_t size, std::align_val_t alignment) {
  void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  record(Kind::New, size);
  return newMemory(size);
}

void* operator new[](std::size_t size) {
  record(Kind::New, size);
  return newMemory(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  record(Kind::New, size);
  return __libc_malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  record(Kind::New, size);
  return __libc_malloc(size == 0 ? 1 : size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  record(Kind::New, size);
  return newAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  record(Kind::New, size);
  return newAligned(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  record(Kind::New, size);
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  record(Kind::New, size);
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

#endif
