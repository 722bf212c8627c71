/* The newest firmware version asked of the update server over the modem's HTTP client, and the
 * version texts it is compared in. */
#ifndef HTTP_H
#define HTTP_H

#include <stdint.h>

#include "m2mb_types.h"

/* Path of the version file on the update server (HTTP port 80). */
#define VERSION_FILE_PATH "/TrackFirmware/norvane/4G/pelmar/version.txt"

/* Bytes of the caller's remote version buffer, terminator included. */
#define REMOTE_VERSION_SIZE 15
/* Bytes of the parsing copy: a version text holds at most 9 characters. */
#define VERSION_PARSE_SIZE 10

/* Body sizes are read up to this value; anything larger reads as it. */
#define HTTP_BODY_SIZE_LIMIT 1000000L

typedef struct {
  int major;
  int minor;
  int build;
} version_t;

/* Asks the update server for the version text. Returns 0 once RemoteFwVersion (a
 * REMOTE_VERSION_SIZE buffer) holds the terminated body; -1 when the check failed: no status
 * 200, or a body that is empty, does not fit the buffer or is missing from the answer. The buffer
 * is written only on 0. */
INT32 checkRemoteFirmwareVersion(char* RemoteFwVersion);

/* The body size announced by a "#HTTPRING: 0,200," line in the answerLen bytes of answer, at its
 * full width (at most HTTP_BODY_SIZE_LIMIT); 0 when the line holds no size; -1 when there is no
 * such line (no answer, or a status other than 200). */
long http_ring_body_size(const char* answer, long answerLen);
/* Copies at most bodySize bytes of the body that follows "<<<" in the answerLen bytes of answer
 * into out, terminated within outSize; fewer when the answer ends first. Returns the bytes
 * copied, -1 when there is no "<<<" (out then untouched). */
long http_take_body(const char* answer, long answerLen, long bodySize, char* out, long outSize);

/* 1 when the text is three dot-separated decimal fields ("1.0.7"), at most 9 characters, with
 * nothing after the build number but blanks and line ends; 0 otherwise. */
int version_text_valid(const char* version_str);

/* The three fields of a version text. A text that version_text_valid refuses gives -1 in every
 * field, and nothing of it is converted. */
version_t parse_ver(char* version_str);

/* 1 when `remote` comes after `running`: major first, then minor, then build. */
int version_is_newer(version_t remote, version_t running);

#endif
