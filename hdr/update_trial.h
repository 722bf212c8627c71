/* Confirm-or-revert updates: a new image runs on trial and confirms itself by doing its job, or
 * the image it replaced, kept by the swap, is put back. */
#ifndef UPDATE_TRIAL_H
#define UPDATE_TRIAL_H

#include <stddef.h>

#include "m2mb_types.h"

/* The trial record (kept version, boots left, seconds used, application file, promised version,
 * the new image's SHA-256), the image the swap kept, and the record of the version refused by the
 * last revert. The trial record is also what the loader's boot stage reads and writes
 * (docs/formats.md, "The update trial record" and "The boot stage"). */
extern const char* update_trial_file_name;
extern const char* update_kept_image_name;
extern const char* update_refused_file_name;

/* Called by the swap just before the new image takes the application's name `appPath`: copies
 * the running image to the kept image and then writes the trial record, which names the new
 * image by the version its manifest promised and its SHA-256 (32 bytes, checked against the
 * manifest). 1 when both are on flash, or when trials are off (UPDATE_TRIAL_TIME or
 * UPDATE_TRIAL_BOOTS 0: nothing is kept); 0 when the swap must not go on, with the reason logged
 * and nothing left behind. */
INT32 updateTrialKeep(const CHAR* appPath, const CHAR* promisedVersion, const UINT8* sha256);

/* Start-up: with a trial record for this image, runs it on trial (the loader's boot stage has
 * counted the boot), or puts the kept image back and reboots when no boots are left, the trial
 * time has run out, or the image is not the version its manifest promised. Removes what a swap,
 * a confirmation or a revert cut by a power cut left behind. */
void updateTrialStart(void);

/* The tracking loop's news for the trial: a report sent, a keep-alive published. */
void updateTrialReportSent(void);
void updateTrialKeepAliveSent(void);

/* Once per pass: confirms the image when it has done its job, reverts when the trial time has run
 * out, and keeps the time used on flash about once a minute. */
void updateTrialPass(void);

/* 1 while the running image is on trial: no update is taken then. */
INT32 updateTrialRunning(void);

/* 1 when `version` (the update server's text) is the version the last revert refused. */
INT32 updateTrialRefused(const CHAR* version);

/* "confirmed", "trial <version> <boots left>" or "reverted <version>", terminated and bounded by
 * `size`. */
void updateTrialState(CHAR* text, size_t size);

#endif
