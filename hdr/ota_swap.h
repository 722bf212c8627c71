/* Application swap: a downloaded image that matches its signed manifest takes the running
 * application's file name in one atomic rename, flushed to flash, then the module reboots into
 * it. The manifest is read from flash here as well. */
#ifndef OTA_SWAP_H
#define OTA_SWAP_H

#include "http.h"
#include "m2mb_types.h"
#include "ota_manifest.h"

/* Full path of the running application's file, set by update_app. */
extern CHAR filePath[160];

/* PEM text of the public key manifests are verified against; the build's OTA_SIGNING_PUBLIC_KEY. */
extern const CHAR* ota_signing_public_key;

/* The version the update server advertised for the attempt under way, "" when the attempt was
 * asked for without a version check. Written by the main task before it hands an attempt to the
 * download task. */
extern CHAR otaAdvertisedVersion[REMOTE_VERSION_SIZE];

/* Swaps "/data/azc/mod/<new_app>" in for "/data/azc/mod/<old_app>" and reboots. The new image is
 * first checked against its manifest "/data/azc/mod/<new_app>.sig" (verify_app_image); an image
 * that does not pass is deleted with its manifest (ota_refuse_download), and so is one that
 * cannot be flushed or renamed. Whatever fails, the old file stays in place until the rename
 * replaces it whole. Returns 0; on success it does not return, because the module reboots. An
 * empty or missing old name touches nothing. */
INT32 update_app(const CHAR* new_app, const CHAR* old_app);

/* OTA_MANIFEST_OK (1) when the manifest file is signed with ota_signing_public_key, names the
 * advertised version (when there is one) and a version newer than the running one, and the image
 * file has the manifest's size and SHA-256; otherwise the refusal (an OTA_MANIFEST_RESULT_E). */
INT32 verify_app_image(const CHAR* imagePath, const CHAR* signaturePath);

/* SHA-256 of a whole file: 1 with `sha256` filled, 0 when it cannot be opened or read to its
 * end. */
INT32 app_image_sha256(const CHAR* path, UINT8 sha256[32]);

/* Reads the manifest file, verifies its signature and checks its version and size rules (as
 * verify_app_image, without the image): OTA_MANIFEST_OK with `m` filled, or the refusal. */
INT32 ota_manifest_load(const CHAR* manifestPath, OTA_MANIFEST_T* m);

/* Ends an attempt whose download is refused: deletes the image and manifest files, logs one line
 * with the reason, and remembers the advertised version so that this boot does not download it
 * again. `m` may be null. */
void ota_refuse_download(INT32 result, const OTA_MANIFEST_T* m, const CHAR* imagePath,
                         const CHAR* manifestPath);

/* 1 when the update server's version text names the version refused earlier in this boot. */
INT32 ota_version_refused(const CHAR* advertised);

#endif
