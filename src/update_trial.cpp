/* Confirm-or-revert updates: the kept image, the trial record that names the new image and keeps
 * its boots left and device time, its confirmation once it has reported (and published a
 * keep-alive where a broker is configured), and the revert that puts the kept image back and
 * refuses the version.
 *
 * The boots are counted by the loader's boot stage before each boot (host/boot_stage.cpp on the
 * virtual module), which also reverts an image that dies before it gets here; the record is the
 * interface between the two, and updates never replace the stage. Start-up here does not count;
 * for a loader without the stage it still reverts an image that is not the version its manifest
 * promised, and finishes a revert that was cut.
 *
 * Power cuts: the trial record and the refused-version record are written to a temporary file
 * that then takes their name in one rename, so each is whole or absent. The order of the steps
 * makes every state in between one that start-up finishes:
 * - swap: kept image, then trial record, then the new image takes the application's name. A
 *   record that names the running version as the kept one means the swap did not happen (or a
 *   revert did), and start-up removes it with the kept image. The application file's SHA-256
 *   tells such a state from a new image that runs the kept version under another's name.
 * - confirm: the record goes first, then the kept image; a kept image without a record is a
 *   leftover that start-up removes.
 * - revert: the record is marked with no boots left, the version refused, then the kept image
 *   takes the application's name and the record goes. A cut before the rename reverts again at
 *   the next boot; after it the kept version boots and finds the record of the note above. */
#include "update_trial.h"

#include <stdio.h>
#include <string.h>

#include "M2MB_main.h"
#include "azx_log.h"
#include "flash_file.h"
#include "http.h"
#include "m2mb_fs_posix.h"
#include "m2mb_os_api.h"
#include "ota_swap.h"
#include "settings.h"

const char* update_trial_file_name = APP_DATA_DIR "update_trial.txt";
const char* update_kept_image_name = APP_DATA_DIR "kept_app.bin";
const char* update_refused_file_name = APP_DATA_DIR "update_refused.txt";

#define PATH_SIZE 160
#define VERSION_CHARS 15
#define SHA256_BYTES 32
#define SHA256_HEX_CHARS 64
#define RECORD_SIZE 320
/* The time used is written to the trial record about this often. */
#define TRIAL_SAVE_SECONDS 60

typedef struct {
  CHAR keptVersion[VERSION_CHARS + 1];
  UINT32 bootsLeft;
  UINT32 secondsUsed;
  CHAR appPath[PATH_SIZE];
  /* The version the new image's manifest promised and the image's SHA-256 in lower-case hex;
   * both empty in a record written by a firmware from before the swap named the new image. */
  CHAR promisedVersion[VERSION_CHARS + 1];
  CHAR imageSha256[SHA256_HEX_CHARS + 1];
} TRIAL_T;

static TRIAL_T trial;
static INT32 inTrial = 0;
static INT32 reportSeen = 0;
static INT32 keepAliveSeen = 0;
static UINT32 bootTicks = 0;
static UINT32 savedSeconds = 0;

/* The settings as values, so that a build with them at 0 compiles the same tests. */
static UINT32 trialTime(void) { return (UINT32)UPDATE_TRIAL_TIME; }
static UINT32 trialBoots(void) { return (UINT32)UPDATE_TRIAL_BOOTS; }

static int trialsEnabled(void) { return trialTime() > 0 && trialBoots() > 0; }

static UINT32 fnv1a(const CHAR* text, size_t len) {
  UINT32 h = 2166136261u;
  for (size_t i = 0; i < len; i++) h = (h ^ (UINT8)text[i]) * 16777619u;
  return h;
}

static int fileExists(const CHAR* path) {
  struct M2MB_STAT st;
  return m2mb_fs_stat(path, &st) == 0;
}

/* The record is "<kept version> <boots left> <seconds used> <application file> <promised version>
 * <sha256> <check>\n", the check an FNV-1a hash of the text before it; a record read without the
 * promised version and hash (the first form) is written back without them. */
static int writeTrial(void) {
  CHAR text[RECORD_SIZE];
  int body = snprintf(text, sizeof(text), "%s %u %u %s", trial.keptVersion,
                      (unsigned)trial.bootsLeft, (unsigned)trial.secondsUsed, trial.appPath);
  if (body >= 0 && (size_t)body < sizeof(text) && trial.promisedVersion[0] != '\0') {
    body += snprintf(text + body, sizeof(text) - (size_t)body, " %s %s", trial.promisedVersion,
                     trial.imageSha256);
  }
  if (body < 0 || (size_t)body + 10 >= sizeof(text)) return 0;
  int len = body + snprintf(text + body, sizeof(text) - (size_t)body, " %08X\n",
                            (unsigned)fnv1a(text, (size_t)body));
  return flash_write_whole(update_trial_file_name, text, (size_t)len) == 0;
}

static int lowerHex(const CHAR* text, size_t len) {
  if (strlen(text) != len) return 0;
  for (size_t i = 0; i < len; i++) {
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return 0;
  }
  return 1;
}

/* 1 with `trial` filled; 0 when there is no record, -1 when there is one that is not whole. */
static int readTrial(void) {
  CHAR text[RECORD_SIZE];
  int len = flash_read_whole(update_trial_file_name, text, sizeof(text));
  if (len < 0 && !fileExists(update_trial_file_name)) return 0;
  if (len <= 0) return -1;
  CHAR* check = strrchr(text, ' ');
  unsigned stored = 0;
  // NOLINTNEXTLINE(cert-err34-c): eight hex digits fit; the sum checks the rest
  if (check == NULL || sscanf(check, " %8X", &stored) != 1) return -1;
  if (fnv1a(text, (size_t)(check - text)) != stored) return -1;
  *check = '\0';
  unsigned boots = 0;
  unsigned seconds = 0;
  int firstEnd = 0;
  int fullEnd = 0;
  memset(&trial, 0, sizeof(trial));
  // NOLINTNEXTLINE(cert-err34-c): a record whose sum matched is our own
  int fields = sscanf(text, "%15s %u %u %159s%n %15s %64s%n", trial.keptVersion, &boots, &seconds,
                      trial.appPath, &firstEnd, trial.promisedVersion, trial.imageSha256, &fullEnd);
  int firstForm = fields == 4 && text[firstEnd] == '\0';
  int fullForm = fields == 6 && text[fullEnd] == '\0' &&
                 version_text_valid(trial.promisedVersion) &&
                 lowerHex(trial.imageSha256, SHA256_HEX_CHARS);
  if (!firstForm && !fullForm) return -1;
  if (firstForm) {
    trial.promisedVersion[0] = '\0';
    trial.imageSha256[0] = '\0';
  }
  trial.bootsLeft = boots;
  trial.secondsUsed = seconds;
  return 1;
}

/* Device time the trial has used: what earlier boots used and this boot's time since start-up. */
static UINT32 secondsUsedNow(void) {
  UINT32 ms =
      (UINT32)((FLOAT32)(m2mb_os_getSysTicks() - bootTicks) * m2mb_os_getSysTickDuration_ms());
  return trial.secondsUsed + ms / 1000u;
}

static int sameVersion(const CHAR* a, const CHAR* b) {
  CHAR left[VERSION_CHARS + 1];
  CHAR right[VERSION_CHARS + 1];
  snprintf(left, sizeof(left), "%s", a);
  snprintf(right, sizeof(right), "%s", b);
  if (!version_text_valid(left) || !version_text_valid(right)) return 0;
  version_t l = parse_ver(left);
  version_t r = parse_ver(right);
  return l.major == r.major && l.minor == r.minor && l.build == r.build;
}

/* The hash as the record holds it: 64 lower-case hex digits and a terminator into `text`. */
static void sha256Text(const UINT8* hash, CHAR* text) {
  static const CHAR digits[] = "0123456789abcdef";
  for (size_t i = 0; i < SHA256_BYTES; i++) {
    text[2 * i] = digits[hash[i] >> 4];
    text[2 * i + 1] = digits[hash[i] & 0x0F];
  }
  text[SHA256_HEX_CHARS] = '\0';
}

INT32 updateTrialKeep(const CHAR* appPath, const CHAR* promisedVersion, const UINT8* sha256) {
  if (!trialsEnabled()) return 1;
  if (appPath == NULL || strlen(appPath) >= sizeof(trial.appPath) || inTrial ||
      promisedVersion == NULL || strlen(promisedVersion) >= sizeof(trial.promisedVersion) ||
      !version_text_valid(promisedVersion) ||
      strcspn(promisedVersion, " \t\r\n") != strlen(promisedVersion) || sha256 == NULL) {
    AZX_LOG_ERROR("No trial possible for this update\r\n");
    return 0;
  }
  /* The kept image is what a revert boots: it is on flash before the swap goes on. */
  if (flash_copy(appPath, update_kept_image_name) != 0) {
    AZX_LOG_ERROR("Cannot keep %s as %s\r\n", appPath, update_kept_image_name);
    return 0;
  }
  memset(&trial, 0, sizeof(trial));
  snprintf(trial.keptVersion, sizeof(trial.keptVersion), "%s", APP_VERSION);
  trial.bootsLeft = trialBoots();
  trial.secondsUsed = 0;
  snprintf(trial.appPath, sizeof(trial.appPath), "%s", appPath);
  snprintf(trial.promisedVersion, sizeof(trial.promisedVersion), "%s", promisedVersion);
  sha256Text(sha256, trial.imageSha256);
  if (!writeTrial()) {
    m2mb_fs_unlink(update_kept_image_name);
    return 0;
  }
  AZX_LOG_INFO("Version %s kept as %s, the new image runs on trial\r\n", APP_VERSION,
               update_kept_image_name);
  return 1;
}

/* The version the trial is of: what the manifest promised, or for a record of the first form the
 * running one. */
static const CHAR* trialVersion(void) {
  return trial.promisedVersion[0] != '\0' ? trial.promisedVersion : APP_VERSION;
}

/* 1 when the application file is the image the swap named: its SHA-256 is the record's. */
static int appIsTheNewImage(void) {
  UINT8 hash[SHA256_BYTES];
  CHAR text[SHA256_HEX_CHARS + 1];
  if (trial.imageSha256[0] == '\0' || !app_image_sha256(trial.appPath, hash)) return 0;
  sha256Text(hash, text);
  return strcmp(text, trial.imageSha256) == 0;
}

/* Puts the kept image back and reboots; returns only when that cannot be done, with the new
 * image staying installed. */
static void revert(const CHAR* why) {
  AZX_LOG_INFO("Update to %s not confirmed: %s. Putting %s back\r\n", trialVersion(), why,
               trial.keptVersion);
  trial.bootsLeft = 0;
  trial.secondsUsed = inTrial ? secondsUsedNow() : trial.secondsUsed;
  writeTrial();
  /* The version refused is the one the update server advertised, which the manifest promised:
   * the update check leaves it alone from now on, whatever version the image itself ran. */
  CHAR refused[2 * VERSION_CHARS + 4];
  int len = snprintf(refused, sizeof(refused), "%s %s\n", trialVersion(), trial.keptVersion);
  flash_write_whole(update_refused_file_name, refused, (size_t)len);
  if (m2mb_fs_rename(update_kept_image_name, trial.appPath) != 0) {
    AZX_LOG_ERROR("Cannot put %s back as %s, %s stays installed\r\n", update_kept_image_name,
                  trial.appPath, APP_VERSION);
    m2mb_fs_unlink(update_trial_file_name);
    inTrial = 0;
    return;
  }
  m2mb_fs_unlink(update_trial_file_name);
  reset_device();
}

void updateTrialStart(void) {
  inTrial = 0;
  reportSeen = 0;
  keepAliveSeen = 0;
  bootTicks = m2mb_os_getSysTicks();
  if (!trialsEnabled()) return;
  int found = readTrial();
  if (found <= 0) {
    /* Records are written whole, so one that does not read is not ours: without it there is no
     * trial. A kept image without a record is what a confirmation or a swap cut short left. */
    if (found < 0) {
      AZX_LOG_ERROR("%s not readable, removed\r\n", update_trial_file_name);
      m2mb_fs_unlink(update_trial_file_name);
    }
    if (fileExists(update_kept_image_name)) {
      AZX_LOG_INFO("Removing %s, no update on trial\r\n", update_kept_image_name);
      m2mb_fs_unlink(update_kept_image_name);
    }
    return;
  }
  /* The image the swap installed runs another version than its manifest promised (a build
   * signed under the wrong version): its trial has failed, or the update check would fetch the
   * same version again at every boot. The loader's stage reverts it before it starts; this is
   * for a loader without one. */
  if (trial.promisedVersion[0] != '\0' && !sameVersion(trial.promisedVersion, APP_VERSION) &&
      appIsTheNewImage()) {
    CHAR why[2 * VERSION_CHARS + 40];
    snprintf(why, sizeof(why), "it runs version %s, not the promised %s", APP_VERSION,
             trial.promisedVersion);
    revert(why);
    return;
  }
  if (strcmp(trial.keptVersion, APP_VERSION) == 0) {
    /* This is the kept version: the swap did not happen, or a revert put it back. */
    AZX_LOG_INFO("Version %s runs, no update on trial\r\n", APP_VERSION);
    m2mb_fs_unlink(update_trial_file_name);
    m2mb_fs_unlink(update_kept_image_name);
    return;
  }
  if (!fileExists(update_kept_image_name)) {
    AZX_LOG_ERROR("No kept image to go back to, %s stays installed\r\n", APP_VERSION);
    m2mb_fs_unlink(update_trial_file_name);
    return;
  }
  /* No boots left: the boot stage counted this boot as the trial's last, which runs, or a revert
   * marked the record and was cut after it refused the version. That revert is finished here,
   * before this image does anything else, for a loader without the stage (the stage finishes it
   * before the image starts). A revert cut before it refused the version is taken up again by
   * the rule that made it, the trial time or the promised version. */
  if (trial.bootsLeft == 0 && updateTrialRefused(trialVersion())) {
    revert("its boots ran out");
    return;
  }
  if (trial.secondsUsed >= trialTime()) {
    revert("its trial time ran out");
    return;
  }
  inTrial = 1;
  savedSeconds = trial.secondsUsed;
  AZX_LOG_INFO("Update %s on trial: %u boots left, %u of %u s used\r\n", APP_VERSION,
               (unsigned)trial.bootsLeft, (unsigned)trial.secondsUsed, (unsigned)trialTime());
}

void updateTrialReportSent(void) { reportSeen = 1; }

void updateTrialKeepAliveSent(void) { keepAliveSeen = 1; }

void updateTrialPass(void) {
  if (!inTrial) return;
  /* Without a broker configured there is no keep-alive to wait for. */
  int mqttConfigured = BROKER_HOST[0] != '\0';
  if (reportSeen && (keepAliveSeen || !mqttConfigured)) {
    /* The record goes first: once it is gone the update stands. */
    if (m2mb_fs_unlink(update_trial_file_name) != 0) {
      AZX_LOG_ERROR("Cannot remove %s\r\n", update_trial_file_name);
      return;
    }
    m2mb_fs_unlink(update_kept_image_name);
    inTrial = 0;
    AZX_LOG_INFO("Update %s confirmed: it reported%s\r\n", APP_VERSION,
                 mqttConfigured ? " and published a keep-alive" : "");
    return;
  }
  UINT32 used = secondsUsedNow();
  if (used >= trialTime()) {
    revert(reportSeen ? "no keep-alive published in its trial time"
                      : "no report sent in its trial time");
    return;
  }
  if (used - savedSeconds >= TRIAL_SAVE_SECONDS) {
    UINT32 earlier = trial.secondsUsed;
    trial.secondsUsed = used;
    writeTrial();
    trial.secondsUsed = earlier;
    savedSeconds = used;
  }
}

INT32 updateTrialRunning(void) { return inTrial; }

/* Reads the refused-version record: 1 with both versions filled. */
static int readRefused(CHAR* refused, CHAR* revertedTo) {
  CHAR text[2 * VERSION_CHARS + 4];
  if (flash_read_whole(update_refused_file_name, text, sizeof(text)) <= 0) return 0;
  return sscanf(text, "%15s %15s", refused, revertedTo) == 2;
}

INT32 updateTrialRefused(const CHAR* version) {
  CHAR refused[VERSION_CHARS + 1];
  CHAR revertedTo[VERSION_CHARS + 1];
  if (version == NULL || !readRefused(refused, revertedTo)) return 0;
  return sameVersion(version, refused);
}

void updateTrialState(CHAR* text, size_t size) {
  CHAR refused[VERSION_CHARS + 1];
  CHAR revertedTo[VERSION_CHARS + 1];
  if (size == 0) return;
  if (inTrial) {
    snprintf(text, size, "trial %s %u", APP_VERSION, (unsigned)trial.bootsLeft);
  } else if (readRefused(refused, revertedTo) && strcmp(revertedTo, APP_VERSION) == 0) {
    snprintf(text, size, "reverted %s", refused);
  } else {
    snprintf(text, size, "confirmed");
  }
}
