/* Application swap: reads a downloaded image's signed manifest from flash, checks the image
 * against it and renames it over the running application's file, flushed to flash, so that the
 * next boot starts it. */
#include "ota_swap.h"

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "azx_log.h"
#include "azx_tasks.h"
#include "flash_file.h"
#include "http.h"
#include "m2mb_fs_posix.h"
#include "ota_manifest.h"
#include "settings.h"
#include "update_trial.h"

#if MBEDTLS_VERSION_MAJOR >= 3
#define sha256_starts(ctx) mbedtls_sha256_starts((ctx), 0)
#define sha256_update mbedtls_sha256_update
#define sha256_finish mbedtls_sha256_finish
#else
#define sha256_starts(ctx) mbedtls_sha256_starts_ret((ctx), 0)
#define sha256_update mbedtls_sha256_update_ret
#define sha256_finish mbedtls_sha256_finish_ret
#endif

#define SIGNATURE_SUFFIX ".sig"
#define HASH_CHUNK_BYTES 1024

CHAR filePath[160];
const CHAR* ota_signing_public_key = OTA_SIGNING_PUBLIC_KEY;
CHAR otaAdvertisedVersion[REMOTE_VERSION_SIZE];

/* The advertised version whose download was refused in this boot: the download task writes it
 * before it gives the attempt back, the main task reads it only while no attempt runs. */
static CHAR refusedVersion[REMOTE_VERSION_SIZE];
static unsigned char hashChunk[HASH_CHUNK_BYTES];
static CHAR manifestText[OTA_MANIFEST_MAX_BYTES];

/* ---- the manifest on flash ---- */

/* SHA-256 and size of a whole file; 0 when it cannot be opened or read to its end. */
static int hash_file(const CHAR* path, unsigned char hash[32], UINT32* size) {
  INT32 fd = m2mb_fs_open(path, M2MB_O_RDONLY);
  if (fd < 0) return 0;
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  unsigned long long total = 0;
  int ok = sha256_starts(&sha) == 0;
  while (ok) {
    SSIZE_T n = m2mb_fs_read(fd, hashChunk, sizeof(hashChunk));
    if (n < 0) ok = 0;
    if (n <= 0) break;
    total += (unsigned long long)n;
    ok = sha256_update(&sha, hashChunk, (size_t)n) == 0;
  }
  if (ok) ok = sha256_finish(&sha, hash) == 0;
  mbedtls_sha256_free(&sha);
  m2mb_fs_close(fd);
  if (total > 0xFFFFFFFFull) ok = 0;
  *size = (UINT32)total;
  return ok;
}

INT32 app_image_sha256(const CHAR* path, UINT8 sha256[32]) {
  UINT32 size = 0;
  return hash_file(path, sha256, &size);
}

/* Reads the manifest file whole into manifestText; its length, or 0 when it is missing, empty or
 * bigger than a manifest may be. */
static UINT32 read_manifest(const CHAR* path) {
  INT32 fd = m2mb_fs_open(path, M2MB_O_RDONLY);
  if (fd < 0) return 0;
  UINT32 len = 0;
  int tooBig = 0;
  for (;;) {
    if (len == sizeof(manifestText)) {
      CHAR extra;
      tooBig = m2mb_fs_read(fd, &extra, 1) != 0;
      break;
    }
    SSIZE_T n = m2mb_fs_read(fd, manifestText + len, sizeof(manifestText) - len);
    if (n < 0) tooBig = 1;
    if (n <= 0) break;
    len += (UINT32)n;
  }
  m2mb_fs_close(fd);
  return tooBig ? 0 : len;
}

INT32 ota_manifest_load(const CHAR* manifestPath, OTA_MANIFEST_T* m) {
  memset(m, 0, sizeof(*m));
  UINT32 len = read_manifest(manifestPath);
  if (len == 0) return OTA_MANIFEST_UNREADABLE;
  INT32 result = ota_manifest_parse(manifestText, len, m);
  if (result == OTA_MANIFEST_OK) {
    result = ota_manifest_verify(manifestText, m, ota_signing_public_key);
  }
  if (result == OTA_MANIFEST_OK) {
    result = ota_manifest_check_version(m, otaAdvertisedVersion, APP_VERSION, OTA_IMAGE_MAX_BYTES);
  }
  return result;
}

/* The whole check of a download; `m` holds what was read of the manifest. */
static INT32 check_download(const CHAR* imagePath, const CHAR* signaturePath, OTA_MANIFEST_T* m) {
  AZX_LOG_DEBUG("Checking manifest of %s\r\n", imagePath);
  INT32 result = ota_manifest_load(signaturePath, m);
  if (result != OTA_MANIFEST_OK) return result;
  unsigned char hash[32];
  UINT32 size = 0;
  if (!hash_file(imagePath, hash, &size)) return OTA_MANIFEST_IMAGE_UNREADABLE;
  result = ota_manifest_check_image(m, size, hash);
  if (result == OTA_MANIFEST_OK) {
    AZX_LOG_DEBUG("Image %s is version %s as signed\r\n", imagePath, m->version);
  }
  return result;
}

INT32 verify_app_image(const CHAR* imagePath, const CHAR* signaturePath) {
  OTA_MANIFEST_T m;
  return check_download(imagePath, signaturePath, &m);
}

void ota_refuse_download(INT32 result, const OTA_MANIFEST_T* m, const CHAR* imagePath,
                         const CHAR* manifestPath) {
  CHAR reason[160];
  ota_manifest_describe(result, m, otaAdvertisedVersion, reason, sizeof(reason));
  if (imagePath != NULL) m2mb_fs_unlink(imagePath);
  if (manifestPath != NULL) m2mb_fs_unlink(manifestPath);
  if (otaAdvertisedVersion[0] != '\0') {
    memcpy(refusedVersion, otaAdvertisedVersion, sizeof(refusedVersion));
    refusedVersion[sizeof(refusedVersion) - 1] = '\0';
  }
  AZX_LOG_ERROR("Firmware update refused: %s; downloaded files removed, %s kept\r\n", reason,
                APP_VERSION);
}

INT32 ota_version_refused(const CHAR* advertised) {
  if (advertised == NULL || refusedVersion[0] == '\0') return 0;
  CHAR a[REMOTE_VERSION_SIZE];
  CHAR r[REMOTE_VERSION_SIZE];
  snprintf(a, sizeof(a), "%s", advertised);
  snprintf(r, sizeof(r), "%s", refusedVersion);
  version_t va = parse_ver(a);
  version_t vr = parse_ver(r);
  return va.major >= 0 && va.major == vr.major && va.minor == vr.minor && va.build == vr.build;
}

/* ---- the swap ---- */

INT32 update_app(const CHAR* new_app, const CHAR* old_app) {
  CHAR newPath[160];
  CHAR signaturePath[170];
  if (old_app == NULL || old_app[0] == '\0') return 0;
  if (new_app == NULL || new_app[0] == '\0') return 0;

  memset(filePath, 0, sizeof(filePath));
  int oldLen = snprintf(filePath, sizeof(filePath), APP_DATA_DIR "%s", old_app);
  int newLen = snprintf(newPath, sizeof(newPath), APP_DATA_DIR "%s", new_app);
  snprintf(signaturePath, sizeof(signaturePath), "%s" SIGNATURE_SUFFIX, newPath);
  /* A cut name would name another file; both names come checked from the download parameters. */
  if (oldLen >= (int)sizeof(filePath) || newLen >= (int)sizeof(newPath) ||
      strcmp(filePath, newPath) == 0) {
    AZX_LOG_ERROR("Application names not usable, nothing swapped\r\n");
    return 0;
  }

  OTA_MANIFEST_T manifest;
  INT32 verdict = check_download(newPath, signaturePath, &manifest);
  if (verdict != OTA_MANIFEST_OK) {
    ota_refuse_download(verdict, &manifest, newPath, signaturePath);
    return 0;
  }

  /* The image and its manifest are on flash before the rename makes the image the application:
   * a power cut must not leave a half-written file under the application's name. */
  if (flash_sync(newPath) != 0 || flash_sync(signaturePath) != 0) {
    AZX_LOG_ERROR("Cannot flush %s to flash, old application kept\r\n", newPath);
    m2mb_fs_unlink(newPath);
    m2mb_fs_unlink(signaturePath);
    return 0;
  }

  /* The running image is kept, and the trial record written, before the new one takes its name.
   * The record names the new image by what the check has just verified: the version its
   * manifest promised and its SHA-256, so that the boot stage can tell it from the kept one. */
  if (!updateTrialKeep(filePath, manifest.version, manifest.sha256)) {
    AZX_LOG_ERROR("Image %s refused and deleted, old application kept\r\n", newPath);
    m2mb_fs_unlink(newPath);
    m2mb_fs_unlink(signaturePath);
    return 0;
  }

  /* The old file is never deleted on its own: the rename replaces it in one step, so a power cut
   * leaves either the old or the new application under its name. */
  AZX_LOG_DEBUG("Replacing old application %s\r\n", filePath);
  AZX_LOG_DEBUG("Renaming %s to %s\r\n", newPath, filePath);
  // NOLINTNEXTLINE(readability-suspicious-call-argument): the new image takes the old name
  if (m2mb_fs_rename(newPath, filePath) != 0) {
    AZX_LOG_ERROR("Cannot rename %s to %s, old application kept\r\n", newPath, filePath);
    m2mb_fs_unlink(newPath);
    m2mb_fs_unlink(signaturePath);
    return 0;
  }
  /* The rename itself is on flash only once the folder is; after a failure here the new image
   * may still be in place at the next boot, so the swap goes on. */
  if (flash_sync(APP_DATA_DIR) != 0) AZX_LOG_ERROR("Cannot flush %s to flash\r\n", APP_DATA_DIR);
  /* A manifest left behind by a power cut here is removed at the next start-up. */
  m2mb_fs_unlink(signaturePath);

  // NOLINTNEXTLINE(cert-env33-c): the platform's reboot (std_seam.syms), no shell
  system("reboot");
  azx_sleep_ms(2000);
  return 0;
}
