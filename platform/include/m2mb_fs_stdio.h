/* Stream file calls on the module's flash file system. */
#ifndef M2MB_FS_STDIO_H
#define M2MB_FS_STDIO_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_FILE_S M2MB_FILE_T;

/* Modes as in C: "r", "w", "a" and their "+" forms. Null on failure or on a path outside
 * "/data/azc/mod/". */
M2MB_FILE_T* m2mb_fs_fopen(const CHAR* path, const CHAR* mode);
/* Writes count elements of size bytes; returns the number of whole elements written. */
SIZE_T m2mb_fs_fwrite(const void* buf, SIZE_T size, SIZE_T count, M2MB_FILE_T* stream);
SIZE_T m2mb_fs_fread(void* buf, SIZE_T size, SIZE_T count, M2MB_FILE_T* stream);
INT32 m2mb_fs_fclose(M2MB_FILE_T* stream);
/* 0 on success, -1 on failure. */
INT32 m2mb_fs_remove(const CHAR* path);

#ifdef __cplusplus
}
#endif

#endif
