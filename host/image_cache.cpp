// A content-keyed store of application images, hard-linked into module flashes.
#include "image_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace runner {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies `from` to the new file `to` whole; the file is removed again when any of it fails.
bool copyWhole(const fs::path& from, const fs::path& to, std::string& why) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    why = errnoText("cannot read " + from.string());
    return false;
  }
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (out.fd < 0) {
    why = errnoText("cannot create " + to.string());
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = errnoText("cannot read " + from.string());
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && ok;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        why = errnoText("cannot write " + to.string());
        ok = false;
      }
      done += w > 0 ? w : 0;
    }
    if (!ok) break;
  }
  if (ok && ::fsync(out.fd) != 0) {
    why = errnoText("cannot write " + to.string());
    ok = false;
  }
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

std::string cacheName(const fs::path& image) {
  Fd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
  std::string name;
  for (unsigned i = 0; i < len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    name += hex;
  }
  return name + ".img";
}

bool installFromCache(const fs::path& image, const fs::path& cache, const fs::path& flashed,
                      std::string& why) {
  std::string name = cacheName(image);
  if (name.empty()) {
    why = errnoText("cannot read " + image.string());
    return false;
  }
  std::error_code ec;
  fs::create_directories(cache, ec);
  fs::path copy = cache / name;
  if (!fs::exists(copy, ec)) {
    // Linked, not renamed, into place: of modules that made their drafts at once, the first link
    // wins and the others take its file, so that all share one.
    // Named by process and thread: the runners a host runs on its threads install at once too.
    fs::path draft = cache / ("." + name + "." + std::to_string(::getpid()) + "-" +
                              std::to_string(::gettid()) + ".new");
    ::unlink(draft.c_str());  // left by a process of this id that died while writing it
    if (!copyWhole(image, draft, why)) return false;
    int linked = ::link(draft.c_str(), copy.c_str());
    int linkError = errno;
    ::unlink(draft.c_str());
    if (linked != 0 && linkError != EEXIST) {
      errno = linkError;
      why = errnoText("cannot put " + copy.string() + " in the image cache");
      return false;
    }
  }
  if (::link(copy.c_str(), flashed.c_str()) == 0) return true;
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) {
    why = errnoText("cannot link " + copy.string() + " as " + flashed.string());
    return false;
  }
  why = errnoText("cannot link " + copy.string() + " as " + flashed.string()) + "; copied it";
  return copyWhole(copy, flashed, why);
}

}  // namespace runner
