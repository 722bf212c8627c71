/* POSIX-like file calls on the module's flash file system. */
#ifndef M2MB_FS_POSIX_H
#define M2MB_FS_POSIX_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags (they may be or-ed). */
#define M2MB_O_RDONLY 0x0
#define M2MB_O_WRONLY 0x1
#define M2MB_O_RDWR 0x2
#define M2MB_O_CREAT 0x40
#define M2MB_O_EXCL 0x80
#define M2MB_O_TRUNC 0x200
#define M2MB_O_APPEND 0x400

/* Mode bits. */
#define M2MB_ALLPERMS 0777

struct M2MB_STAT {
  UINT32 st_mode;
  UINT32 st_size;
  UINT32 st_modtime;
};

/* Paths are absolute module paths under "/data/azc/mod/"; any other path fails with -1.
 * After the flags comes the permission mode (an int) when M2MB_O_CREAT is given. The folder
 * "/data/azc/mod/" itself may be opened read-only, to flush it with m2mb_fs_fsync. */
INT32 m2mb_fs_open(const CHAR* path, INT32 flags, ...);
/* Returns the number of bytes read or written, -1 on failure (a bad descriptor included). */
SSIZE_T m2mb_fs_read(INT32 fd, void* buf, SIZE_T count);
SSIZE_T m2mb_fs_write(INT32 fd, const void* buf, SIZE_T count);
INT32 m2mb_fs_close(INT32 fd);
/* Writes what was written through the descriptor (a file's data, or a folder's entries after a
 * rename or unlink) to flash before it returns: 0 on success, -1 on failure. */
INT32 m2mb_fs_fsync(INT32 fd);
/* 0 on success, -1 on failure. */
INT32 m2mb_fs_unlink(const CHAR* path);
INT32 m2mb_fs_rename(const CHAR* oldpath, const CHAR* newpath);
INT32 m2mb_fs_stat(const CHAR* path, struct M2MB_STAT* buf);

#ifdef __cplusplus
}
#endif

#endif
