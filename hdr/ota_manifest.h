/* Firmware manifest: the signed statement of what a downloaded image is (its version, size and
 * SHA-256), which travels as the image's ".sig" file, and the checks an image must pass against
 * it before the swap. */
#ifndef OTA_MANIFEST_H
#define OTA_MANIFEST_H

#include "m2mb_types.h"

/* A manifest file holds at most this many bytes; a bigger one is not a manifest. */
#define OTA_MANIFEST_MAX_BYTES 1024
/* A version text of a manifest: three dot-separated decimal fields, at most 9 characters. */
#define OTA_MANIFEST_VERSION_SIZE 10
/* A DER ECDSA P-256 signature takes at most 72 bytes. */
#define OTA_MANIFEST_SIGNATURE_MAX 72

/* The manifest text, line by line, every line ending in one line feed and nothing after the last:
 *
 *   manifest 1
 *   version 1.0.7
 *   size 734120
 *   sha256 <64 lower-case hex digits>
 *   signature <hex of the DER ECDSA P-256 signature>
 *
 * The signature is made over the SHA-256 of the text from its first byte up to and including the
 * line feed that ends the sha256 line. */
typedef struct {
  CHAR version[OTA_MANIFEST_VERSION_SIZE];
  UINT32 size;
  UINT8 sha256[32];
  UINT8 signature[OTA_MANIFEST_SIGNATURE_MAX];
  UINT32 signatureLen;
  UINT32 signedLen; /* bytes of the text the signature covers */
} OTA_MANIFEST_T;

/* Results of the checks: 1 passes, every refusal has a negative code of its own. */
typedef enum {
  OTA_MANIFEST_OK = 1,
  OTA_MANIFEST_UNREADABLE = -1,       /* manifest missing, empty or bigger than its limit */
  OTA_MANIFEST_MALFORMED = -2,        /* not a manifest text */
  OTA_MANIFEST_KEY_UNUSABLE = -3,     /* the build's key is not an ECDSA P-256 public key */
  OTA_MANIFEST_BAD_SIGNATURE = -4,    /* not signed with the build's key */
  OTA_MANIFEST_NOT_ADVERTISED = -5,   /* another version than the update server advertised */
  OTA_MANIFEST_NOT_NEWER = -6,        /* not newer than the running version */
  OTA_MANIFEST_IMAGE_TOO_BIG = -7,    /* bigger than the flash budget of an image */
  OTA_MANIFEST_SIZE_MISMATCH = -8,    /* the image file (or the server's SIZE) is another size */
  OTA_MANIFEST_HASH_MISMATCH = -9,    /* the image file has another SHA-256 */
  OTA_MANIFEST_IMAGE_UNREADABLE = -10 /* the image file is missing or cannot be read */
} OTA_MANIFEST_RESULT_E;

/* Parses `len` bytes of text into `m`. OTA_MANIFEST_OK or OTA_MANIFEST_MALFORMED; the text need
 * not be terminated and is only read. */
INT32 ota_manifest_parse(const CHAR* text, UINT32 len, OTA_MANIFEST_T* m);
/* Verifies the signature of a parsed manifest over its text with the PEM public key:
 * OTA_MANIFEST_OK, OTA_MANIFEST_KEY_UNUSABLE or OTA_MANIFEST_BAD_SIGNATURE. */
INT32 ota_manifest_verify(const CHAR* text, const OTA_MANIFEST_T* m, const CHAR* publicKeyPem);
/* The version rules: equal to `advertised` when that is not empty, newer than `running`, and an
 * image size within `maxImageBytes`. */
INT32 ota_manifest_check_version(const OTA_MANIFEST_T* m, const CHAR* advertised,
                                 const CHAR* running, UINT32 maxImageBytes);
/* The image facts against the manifest: OTA_MANIFEST_OK, _SIZE_MISMATCH or _HASH_MISMATCH. */
INT32 ota_manifest_check_image(const OTA_MANIFEST_T* m, UINT32 size, const UINT8 sha256[32]);
/* Writes the reason of a refusal as one short text (no line end) into `out`. */
void ota_manifest_describe(INT32 result, const OTA_MANIFEST_T* m, const CHAR* advertised, CHAR* out,
                           UINT32 outSize);

#endif
