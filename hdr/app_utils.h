/* Application swap: a downloaded image whose signature verifies takes the running application's
 * file name in one atomic rename, then the module reboots into it. Also the escaping of outside
 * text for the log. */
#ifndef APP_UTILS_H
#define APP_UTILS_H

#include "m2mb_types.h"

/* Full path of the running application's file, set by update_app. */
extern CHAR filePath[160];

/* PEM text of the public key images are verified against; the build's OTA_SIGNING_PUBLIC_KEY. */
extern const CHAR* ota_signing_public_key;

/* Swaps "/data/azc/mod/<new_app>" in for "/data/azc/mod/<old_app>" and reboots. The new image is
 * first verified against its signature "/data/azc/mod/<new_app>.sig"; an image that does not
 * verify is deleted with its signature, and so is one that cannot be renamed. Whatever fails, the
 * old file stays in place until the rename replaces it whole. Returns 0; on success it does not
 * return, because the module reboots. An empty or missing old name touches nothing. */
INT32 update_app(const CHAR* new_app, const CHAR* old_app);

/* 1 when the signature file holds a DER ECDSA signature, made with the key of
 * ota_signing_public_key, over the SHA-256 of the image file; 0 otherwise, with the reason
 * logged. */
INT32 verify_app_image(const CHAR* imagePath, const CHAR* signaturePath);

/* Copies inLen bytes of in to out for the log: printable ASCII (0x20..0x7E) except the backslash
 * as it is, every other byte and the backslash as "\xNN" (uppercase hex). An escape is never
 * split: the copy ends before the first byte whose form does not fit whole. out is always
 * terminated when outSize > 0. Returns the number of bytes written, without the terminator. */
int escapeForLog(const char* in, int inLen, char* out, int outSize);
/* The same for a modem answer of several lines: CR and LF are copied as they are. */
int escapeLinesForLog(const char* in, int inLen, char* out, int outSize);
/* Room for the escaped form of n bytes, terminator included. */
#define ESCAPED_SIZE(n) (4 * (n) + 1)

#endif
