/* Files on the module's flash: the application's data folder, and the power-safe whole-file
 * write, the bounded whole-file read and the copy that the update trial, the backlog and the
 * swap share. */
#ifndef FLASH_FILE_H
#define FLASH_FILE_H

#include <stddef.h>

#include "m2mb_types.h"

/* The folder every file of the application lives in, with its trailing slash. */
#define APP_DATA_DIR "/data/azc/mod/"
/* What a file written whole is called until it takes its name. */
#define FLASH_TEMP_SUFFIX ".tmp"

/* Writes a file whole or not at all: "<path>.tmp" (an earlier one removed first), flushed to
 * flash, then renamed over path in one step. 0 when path holds text; -1 with the temporary file
 * removed, the failure logged and path as it was. A path and its suffix must fit 160 bytes. */
INT32 flash_write_whole(const CHAR* path, const CHAR* text, size_t len);

/* Ends a file written under a temporary name: flushed to flash when `written` (1: everything was
 * written), closed, then renamed over path. 0 when path is the new file; -1 otherwise, with the
 * temporary file left for the caller to remove. */
INT32 flash_commit_temp(INT32 fd, INT32 written, const CHAR* temp, const CHAR* path);

/* Reads a small file as terminated text in one read: its length, or -1 when it is missing or
 * fills `size` (too big to be ours). */
INT32 flash_read_whole(const CHAR* path, CHAR* text, size_t size);

/* Copies a file, the copy flushed to flash. 0 when it is whole; -1 with no copy left behind. */
INT32 flash_copy(const CHAR* from, const CHAR* to);

/* Flushes a file, or a folder (what a rename in it did), to flash: 0, or -1 when it cannot be
 * opened or flushed. */
INT32 flash_sync(const CHAR* path);

#endif
