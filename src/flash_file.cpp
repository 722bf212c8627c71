/* Files on the module's flash: the whole-file write through a temporary file and one rename, the
 * bounded read, the flushed copy and the flush of a file or folder. The order of the file calls
 * is what the power-cut tests count on: each cut between two of them leaves the old file or the
 * new one, never a part. */
#include "flash_file.h"

#include <stdio.h>

#include "azx_log.h"
#include "m2mb_fs_posix.h"

#define PATH_SIZE 160
#define COPY_CHUNK_BYTES 4096

static UINT8 copyChunk[COPY_CHUNK_BYTES];

static int fileExists(const CHAR* path) {
  struct M2MB_STAT st;
  return m2mb_fs_stat(path, &st) == 0;
}

INT32 flash_commit_temp(INT32 fd, INT32 written, const CHAR* temp, const CHAR* path) {
  int ok = written;
  /* On flash before the rename gives it the name: a cut must not leave an empty file there. */
  if (ok && m2mb_fs_fsync(fd) != 0) ok = 0;
  if (m2mb_fs_close(fd) != 0) ok = 0;
  if (ok && m2mb_fs_rename(temp, path) != 0) ok = 0;
  return ok ? 0 : -1;
}

INT32 flash_write_whole(const CHAR* path, const CHAR* text, size_t len) {
  CHAR temp[PATH_SIZE + sizeof(FLASH_TEMP_SUFFIX)];
  snprintf(temp, sizeof(temp), "%s" FLASH_TEMP_SUFFIX, path);
  if (fileExists(temp)) m2mb_fs_unlink(temp);
  INT32 fd = m2mb_fs_open(temp, M2MB_O_WRONLY | M2MB_O_CREAT | M2MB_O_TRUNC, M2MB_ALLPERMS);
  if (fd == -1) return -1;
  SSIZE_T n = m2mb_fs_write(fd, text, len);
  if (flash_commit_temp(fd, n == (SSIZE_T)len, temp, path) != 0) {
    m2mb_fs_unlink(temp);
    AZX_LOG_ERROR("Cannot write %s\r\n", path);
    return -1;
  }
  return 0;
}

INT32 flash_read_whole(const CHAR* path, CHAR* text, size_t size) {
  INT32 fd = m2mb_fs_open(path, M2MB_O_RDONLY);
  if (fd < 0) return -1;
  SSIZE_T n = m2mb_fs_read(fd, text, size);
  m2mb_fs_close(fd);
  if (n < 0 || (size_t)n >= size) return -1;
  text[n] = '\0';
  return (INT32)n;
}

INT32 flash_copy(const CHAR* from, const CHAR* to) {
  INT32 in = m2mb_fs_open(from, M2MB_O_RDONLY);
  if (in == -1) return -1;
  INT32 out = m2mb_fs_open(to, M2MB_O_WRONLY | M2MB_O_CREAT | M2MB_O_TRUNC, M2MB_ALLPERMS);
  if (out == -1) {
    m2mb_fs_close(in);
    return -1;
  }
  int ok = 1;
  for (;;) {
    SSIZE_T n = m2mb_fs_read(in, copyChunk, sizeof(copyChunk));
    if (n < 0) ok = 0;
    if (n <= 0) break;
    if (m2mb_fs_write(out, copyChunk, (SIZE_T)n) != n) {
      ok = 0;
      break;
    }
  }
  m2mb_fs_close(in);
  /* The copy is on flash before the caller relies on it. */
  if (ok && m2mb_fs_fsync(out) != 0) ok = 0;
  if (m2mb_fs_close(out) != 0) ok = 0;
  if (!ok) m2mb_fs_unlink(to);
  return ok ? 0 : -1;
}

INT32 flash_sync(const CHAR* path) {
  INT32 fd = m2mb_fs_open(path, M2MB_O_RDONLY);
  if (fd < 0) return -1;
  INT32 result = m2mb_fs_fsync(fd) == 0 ? 0 : -1;
  m2mb_fs_close(fd);
  return result;
}
