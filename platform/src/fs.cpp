// Flash file system: module paths under "/data/azc/mod/" mapped into ROOT/data/azc/mod/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "faults.h"
#include "m2mb_fs_posix.h"
#include "m2mb_fs_stdio.h"
#include "module.h"

// Carries out the firmware's file calls on host files, with module paths translated by
// mapModulePath and open flags by hostFlags. Descriptors are the host's own, while a stream is a
// small heap object around a host FILE. Each call first sets up a PowerCutPoint, so a cut falls
// either before any effect or after the host call has returned. Arguments are checked before the
// fault point, so a refused call does not use up an armed fault.
struct M2MB_FILE_S {
  FILE* file;
};

namespace {

int hostFlags(INT32 flags) {
  int out = 0;
  // The low two bits hold the access mode; a value that is neither write-only nor read-write opens
  // for reading.
  switch (flags & 0x3) {
    case M2MB_O_WRONLY:
      out = O_WRONLY;
      break;
    case M2MB_O_RDWR:
      out = O_RDWR;
      break;
    default:
      out = O_RDONLY;
  }
  if (flags & M2MB_O_CREAT) out |= O_CREAT;
  if (flags & M2MB_O_EXCL) out |= O_EXCL;
  if (flags & M2MB_O_TRUNC) out |= O_TRUNC;
  if (flags & M2MB_O_APPEND) out |= O_APPEND;
  return out | O_CLOEXEC;
}

// The application folder itself, which is opened only to be flushed.
bool appFolderForReading(const CHAR* path, INT32 flags, std::filesystem::path& host) {
  if (path == nullptr || (flags & ~M2MB_O_RDONLY) != 0) return false;
  if (std::strcmp(path, "/data/azc/mod/") != 0 && std::strcmp(path, "/data/azc/mod") != 0) {
    return false;
  }
  // mapModulePath refuses the bare folder because nothing follows the prefix, so this is its only
  // way in.
  host = vm::module().appDir();
  return true;
}

}  // namespace

extern "C" {

INT32 m2mb_fs_open(const CHAR* path, INT32 flags, ...) {
  vm::PowerCutPoint cut;
  std::filesystem::path host;
  if (!vm::mapModulePath(path, host) && !appFolderForReading(path, flags, host)) return -1;
  if (vm::faultHit()) return -1;
  mode_t mode = 0;
  // The mode argument may be read only when the caller passed one, which goes with the create
  // flag. It is fetched as int because variadic arguments narrower than int are promoted.
  if (flags & M2MB_O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  // Only the permission bits reach the host: 04755 becomes 0755.
  return ::open(host.c_str(), hostFlags(flags), mode & 0777);
}

SSIZE_T m2mb_fs_read(INT32 fd, void* buf, SIZE_T count) {
  vm::PowerCutPoint cut;
  if (fd < 0 || buf == nullptr) return -1;
  if (vm::faultHit()) return -1;
  return ::read(fd, buf, count);
}

SSIZE_T m2mb_fs_write(INT32 fd, const void* buf, SIZE_T count) {
  vm::PowerCutPoint cut;
  if (fd < 0 || buf == nullptr) return -1;
  if (vm::faultHit()) return -1;
  // A kind of its own that shortens the write instead of failing it: 100 bytes become 50, and the
  // caller sees 50 returned. A single byte is left whole, so the count never drops to 0.
  if (vm::faultHit("m2mb_fs_write_short") && count > 1) count /= 2;
  return ::write(fd, buf, count);
}

INT32 m2mb_fs_close(INT32 fd) {
  vm::PowerCutPoint cut;
  if (fd < 0) return -1;
  return ::close(fd);
}

INT32 m2mb_fs_fsync(INT32 fd) {
  vm::PowerCutPoint cut;
  if (fd < 0) return -1;
  if (vm::faultHit()) return -1;
  return ::fsync(fd) == 0 ? 0 : -1;
}

INT32 m2mb_fs_unlink(const CHAR* path) {
  vm::PowerCutPoint cut;
  std::filesystem::path host;
  if (!vm::mapModulePath(path, host)) return -1;
  if (vm::faultHit()) return -1;
  return ::unlink(host.c_str()) == 0 ? 0 : -1;
}

INT32 m2mb_fs_remove(const CHAR* path) {
  vm::PowerCutPoint cut;
  std::filesystem::path host;
  if (!vm::mapModulePath(path, host)) return -1;
  if (vm::faultHit()) return -1;
  // Unlike unlink, remove also deletes an empty directory.
  return ::remove(host.c_str()) == 0 ? 0 : -1;
}

INT32 m2mb_fs_rename(const CHAR* oldpath, const CHAR* newpath) {
  vm::PowerCutPoint cut;
  std::filesystem::path from;
  std::filesystem::path to;
  if (!vm::mapModulePath(oldpath, from) || !vm::mapModulePath(newpath, to)) return -1;
  if (vm::faultHit()) return -1;
  // The host's rename replaces an existing target in one step, so a reader finds the old file or
  // the new one.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

INT32 m2mb_fs_stat(const CHAR* path, struct M2MB_STAT* buf) {
  vm::PowerCutPoint cut;
  std::filesystem::path host;
  if (buf == nullptr || !vm::mapModulePath(path, host)) return -1;
  struct stat st {};
  // The result goes into a local first, leaving the caller's buffer untouched on failure.
  if (::stat(host.c_str(), &st) != 0) return -1;
  buf->st_mode = st.st_mode;
  buf->st_size = static_cast<UINT32>(st.st_size);
  buf->st_modtime = static_cast<UINT32>(st.st_mtim.tv_sec);
  return 0;
}

M2MB_FILE_T* m2mb_fs_fopen(const CHAR* path, const CHAR* mode) {
  vm::PowerCutPoint cut;
  std::filesystem::path host;
  if (mode == nullptr || !vm::mapModulePath(path, host)) return nullptr;
  if (vm::faultHit()) return nullptr;
  FILE* f = std::fopen(host.c_str(), mode);
  if (f == nullptr) return nullptr;
  // Unbuffered, so that what the firmware wrote is on flash when the power goes.
  std::setvbuf(f, nullptr, _IONBF, 0);
  // The caller owns this object until m2mb_fs_fclose deletes it.
  return new M2MB_FILE_S{f};
}

SIZE_T m2mb_fs_fwrite(const void* buf, SIZE_T size, SIZE_T count, M2MB_FILE_T* stream) {
  vm::PowerCutPoint cut;
  if (stream == nullptr || buf == nullptr) return 0;
  if (vm::faultHit()) return 0;
  // Returns whole items, not bytes: 3 items of 4 bytes give 3.
  return std::fwrite(buf, size, count, stream->file);
}

SIZE_T m2mb_fs_fread(void* buf, SIZE_T size, SIZE_T count, M2MB_FILE_T* stream) {
  vm::PowerCutPoint cut;
  if (stream == nullptr || buf == nullptr) return 0;
  return std::fread(buf, size, count, stream->file);
}

INT32 m2mb_fs_fclose(M2MB_FILE_T* stream) {
  vm::PowerCutPoint cut;
  if (stream == nullptr) return -1;
  int rc = std::fclose(stream->file);
  // Freed even when fclose fails, as the FILE is gone either way; the stream must not be used or
  // closed again.
  delete stream;
  return rc == 0 ? 0 : -1;
}

}  // extern "C"
