/* Application swap: verifies a downloaded image against its detached ECDSA P-256 signature and
 * renames it over the running application's file, so that the next boot starts it; and the
 * escaping of outside text for the log. */
#include "app_utils.h"

#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "azx_log.h"
#include "azx_tasks.h"
#include "m2mb_fs_posix.h"
#include "settings.h"
#include "update_trial.h"

#if MBEDTLS_VERSION_MAJOR >= 3
#define sha256_starts(ctx) mbedtls_sha256_starts((ctx), 0)
#define sha256_update mbedtls_sha256_update
#define sha256_finish mbedtls_sha256_finish
#define ec_group_id(kp) ((kp)->MBEDTLS_PRIVATE(grp).id)
#else
#define sha256_starts(ctx) mbedtls_sha256_starts_ret((ctx), 0)
#define sha256_update mbedtls_sha256_update_ret
#define sha256_finish mbedtls_sha256_finish_ret
#define ec_group_id(kp) ((kp)->grp.id)
#endif

#define APP_DIR "/data/azc/mod/"
#define SIGNATURE_SUFFIX ".sig"
/* A DER ECDSA P-256 signature takes at most 72 bytes; a bigger file is not one. */
#define SIGNATURE_MAX_BYTES 128
#define HASH_CHUNK_BYTES 1024

CHAR filePath[160];
const CHAR* ota_signing_public_key = OTA_SIGNING_PUBLIC_KEY;

static unsigned char hashChunk[HASH_CHUNK_BYTES];

/* SHA-256 of a whole file; 0 when the file cannot be opened or read to its end. */
static int hash_file(const CHAR* path, unsigned char hash[32]) {
  INT32 fd = m2mb_fs_open(path, M2MB_O_RDONLY);
  if (fd < 0) return 0;
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  int ok = sha256_starts(&sha) == 0;
  while (ok) {
    SSIZE_T n = m2mb_fs_read(fd, hashChunk, sizeof(hashChunk));
    if (n < 0) ok = 0;
    if (n <= 0) break;
    ok = sha256_update(&sha, hashChunk, (size_t)n) == 0;
  }
  if (ok) ok = sha256_finish(&sha, hash) == 0;
  mbedtls_sha256_free(&sha);
  m2mb_fs_close(fd);
  return ok;
}

/* Reads the signature file; its length, or 0 when it is missing, empty or too big to be one. */
static size_t read_signature(const CHAR* path, unsigned char* sig, size_t size) {
  INT32 fd = m2mb_fs_open(path, M2MB_O_RDONLY);
  if (fd < 0) return 0;
  SSIZE_T n = m2mb_fs_read(fd, sig, size);
  m2mb_fs_close(fd);
  if (n <= 0 || (size_t)n >= size) return 0;
  return (size_t)n;
}

/* Loads the build's public key; 0 unless it is an EC key on the P-256 curve. */
static int load_signing_key(mbedtls_pk_context* pk) {
  const CHAR* pem = ota_signing_public_key;
  if (pem == NULL) return 0;
  /* A PEM text is parsed with its terminator counted. */
  if (mbedtls_pk_parse_public_key(pk, (const unsigned char*)pem, strlen(pem) + 1) != 0) return 0;
  if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_ECKEY) return 0;
  return ec_group_id(mbedtls_pk_ec(*pk)) == MBEDTLS_ECP_DP_SECP256R1;
}

INT32 verify_app_image(const CHAR* imagePath, const CHAR* signaturePath) {
  unsigned char sig[SIGNATURE_MAX_BYTES];
  unsigned char hash[32];
  AZX_LOG_DEBUG("Checking signature of %s\r\n", imagePath);

  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  INT32 verified = 0;
  size_t sigLen = 0;
  if (!load_signing_key(&pk)) {
    AZX_LOG_ERROR("Signing key not usable\r\n");
  } else if ((sigLen = read_signature(signaturePath, sig, sizeof(sig))) == 0) {
    AZX_LOG_ERROR("Signature %s missing or not a signature\r\n", signaturePath);
  } else if (!hash_file(imagePath, hash)) {
    AZX_LOG_ERROR("Image %s unreadable\r\n", imagePath);
  } else if (mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, sigLen) != 0) {
    AZX_LOG_ERROR("Image %s does not match its signature\r\n", imagePath);
  } else {
    AZX_LOG_DEBUG("Signature of %s verified\r\n", imagePath);
    verified = 1;
  }
  mbedtls_pk_free(&pk);
  return verified;
}

INT32 update_app(const CHAR* new_app, const CHAR* old_app) {
  CHAR newPath[160];
  CHAR signaturePath[170];
  if (old_app == NULL || old_app[0] == '\0') return 0;
  if (new_app == NULL || new_app[0] == '\0') return 0;

  memset(filePath, 0, sizeof(filePath));
  int oldLen = snprintf(filePath, sizeof(filePath), APP_DIR "%s", old_app);
  int newLen = snprintf(newPath, sizeof(newPath), APP_DIR "%s", new_app);
  snprintf(signaturePath, sizeof(signaturePath), "%s" SIGNATURE_SUFFIX, newPath);
  /* A cut name would name another file; both names come checked from the download parameters. */
  if (oldLen >= (int)sizeof(filePath) || newLen >= (int)sizeof(newPath) ||
      strcmp(filePath, newPath) == 0) {
    AZX_LOG_ERROR("Application names not usable, nothing swapped\r\n");
    return 0;
  }

  if (!verify_app_image(newPath, signaturePath)) {
    AZX_LOG_ERROR("Image %s refused and deleted, old application kept\r\n", newPath);
    m2mb_fs_unlink(newPath);
    m2mb_fs_unlink(signaturePath);
    return 0;
  }

  /* The running image is kept, and the trial record written, before the new one takes its name. */
  if (!updateTrialKeep(filePath)) {
    AZX_LOG_ERROR("Image %s refused and deleted, old application kept\r\n", newPath);
    m2mb_fs_unlink(newPath);
    m2mb_fs_unlink(signaturePath);
    return 0;
  }

  /* The old file is never deleted on its own: the rename replaces it in one step, so a power cut
   * leaves either the old or the new application under its name. */
  AZX_LOG_DEBUG("Replacing old application %s\r\n", filePath);
  AZX_LOG_DEBUG("Renaming %s to %s\r\n", newPath, filePath);
  if (m2mb_fs_rename(newPath, filePath) != 0) {
    AZX_LOG_ERROR("Cannot rename %s to %s, old application kept\r\n", newPath, filePath);
    m2mb_fs_unlink(newPath);
    m2mb_fs_unlink(signaturePath);
    return 0;
  }
  m2mb_fs_unlink(signaturePath);

  system("reboot");
  azx_sleep_ms(2000);
  return 0;
}

/* The escaping of both forms; keepLineEnds copies CR and LF as they are. */
static int escapeText(const char* in, int inLen, char* out, int outSize, int keepLineEnds) {
  static const char hex[] = "0123456789ABCDEF";
  if (out == NULL || outSize <= 0) return 0;
  int n = 0;
  for (int i = 0; in != NULL && i < inLen; i++) {
    unsigned char c = (unsigned char)in[i];
    int plain =
        (c >= 0x20 && c <= 0x7E && c != '\\') || (keepLineEnds && (c == '\r' || c == '\n'));
    if (plain) {
      if (n + 1 > outSize - 1) break;
      out[n++] = (char)c;
    } else {
      if (n + 4 > outSize - 1) break;
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = hex[c >> 4];
      out[n++] = hex[c & 0x0F];
    }
  }
  out[n] = '\0';
  return n;
}

int escapeForLog(const char* in, int inLen, char* out, int outSize) {
  return escapeText(in, inLen, out, outSize, 0);
}

int escapeLinesForLog(const char* in, int inLen, char* out, int outSize) {
  return escapeText(in, inLen, out, outSize, 1);
}
