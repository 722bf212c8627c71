/* Firmware download parameters: the defaults, ota_config.txt (read and split in one place) and
 * the policy of the local file names a download may use. */
#include "ota_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "M2MB_main.h"
#include "azx_log.h"
#include "azx_tasks.h"
#include "m2mb_fs_posix.h"
#include "settings.h"
#include "text_util.h"
#include "update_trial.h"

CHAR gAPN[100];
CHAR gFTP_Address[512];
CHAR gFTP_UserName[100];
CHAR gFTP_PassWord[100];
CHAR gRemoteFileURI[256];
CHAR gLocalDestinationAppName[128];
CHAR gLocalOriginalAppName[128];

/* Values of ota_config.txt: APN, host, port, user, password, remote file, download name,
 * application name, one per line. */
#define CONFIG_VALUES 8
/* What read_config_text found besides a text. */
#define CONFIG_MISSING (-1)
#define CONFIG_TOO_BIG (-2)

/* ota_config.txt and a terminator: a file that fills the buffer is still a terminated text. Read
 * by start-up (removeDownloadLeftovers) before anything could start a download, and afterwards
 * only by the download task. */
static CHAR configFileText[OTA_CONFIG_MAX_BYTES + 1];

/* Copies src with its terminator into dst; 0 (and dst untouched) when it does not fit. */
static int copy_fitting(CHAR* dst, size_t size, const CHAR* src) {
  size_t len = strnlen(src, size);
  if (len >= size) return 0;
  memcpy(dst, src, len + 1);
  return 1;
}

void configureParameters(void) {
  memset(gAPN, 0, sizeof(gAPN));
  memset(gFTP_Address, 0, sizeof(gFTP_Address));
  memset(gFTP_UserName, 0, sizeof(gFTP_UserName));
  memset(gFTP_PassWord, 0, sizeof(gFTP_PassWord));
  memset(gRemoteFileURI, 0, sizeof(gRemoteFileURI));
  memset(gLocalDestinationAppName, 0, sizeof(gLocalDestinationAppName));
  memset(gLocalOriginalAppName, 0, sizeof(gLocalOriginalAppName));
  /* APN holds 49 characters and otaPath 144, so every default fits its buffer. */
  snprintf(gAPN, sizeof(gAPN), "%.*s", (int)(sizeof(APN) - 1), APN);
  snprintf(gFTP_Address, sizeof(gFTP_Address), "%s", UPDATE_SERVER_HOST);
  snprintf(gFTP_UserName, sizeof(gFTP_UserName), "%s", OTA_FTP_USER);
  snprintf(gFTP_PassWord, sizeof(gFTP_PassWord), "%s", OTA_FTP_PASSWORD);
  if (otaPath[0] != '\0') {
    snprintf(gRemoteFileURI, sizeof(gRemoteFileURI), "%.*s%s", (int)(sizeof(otaPath) - 1), otaPath,
             OTA_IMAGE_NAME);
  } else {
    snprintf(gRemoteFileURI, sizeof(gRemoteFileURI), "%s%s", OTA_DEFAULT_REMOTE_DIR,
             OTA_IMAGE_NAME);
  }
  snprintf(gLocalOriginalAppName, sizeof(gLocalOriginalAppName), "%s", OTA_RUNNING_APP_NAME);
  snprintf(gLocalDestinationAppName, sizeof(gLocalDestinationAppName), "%s", OTA_IMAGE_NAME);
}

CHAR* mystrtok(CHAR** m, CHAR* s, CHAR c) {
  CHAR* start = s != NULL ? s : *m;
  if (start == NULL || *start == '\0') return NULL;
  CHAR* sep = strchr(start, c);
  if (sep != NULL) {
    *sep = '\0';
    *m = sep + 1;
  } else {
    *m = start + strlen(start);
  }
  return start;
}

/* Files of the application that no download may land on or rename over: the settings and the
 * parameter file. The running image is one more for the download itself. */
static const CHAR* const protectedNames[] = {"config.txt", "devicestate.txt", "ota_config.txt"};

/* A file of the update trial (its record, the kept image, the refused version) or the temporary
 * name one is written under. */
static int is_trial_file_name(const CHAR* name) {
  const CHAR* const paths[] = {update_trial_file_name, update_kept_image_name,
                               update_refused_file_name};
  for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
    const CHAR* base = strrchr(paths[i], '/');
    base = base != NULL ? base + 1 : paths[i];
    size_t len = strlen(base);
    if (strncasecmp(name, base, len) == 0 &&
        (name[len] == '\0' || strcasecmp(name + len, ".tmp") == 0)) {
      return 1;
    }
  }
  return 0;
}

/* A log file of the application: "<name>.log", or one of its numbered chunks "<name>.log.<n>". */
static int is_log_file_name(const CHAR* name) {
  size_t len = strlen(name);
  if (len >= 4 && strcasecmp(name + len - 4, ".log") == 0) return 1;
  for (const CHAR* p = name; (p = strchr(p, '.')) != NULL; p++) {
    if (strncasecmp(p, ".log.", 5) == 0) return 1;
  }
  return 0;
}

/* What a local name is for. */
#define NAME_DOWNLOAD 0
#define NAME_MANIFEST 1
#define NAME_APPLICATION 2

/* Why a local name cannot be used, or NULL when it can. A name must be a plain printable file
 * name in the application directory whose full path fits its path buffer, and none of the
 * application's own files; the flash may not tell letter cases apart, so neither do the
 * comparisons. */
static const CHAR* local_name_problem(const CHAR* name, int kind) {
  size_t room =
      (size_t)OTA_LOCAL_PATH_SIZE + (kind == NAME_MANIFEST ? strlen(OTA_MANIFEST_SUFFIX) : 0);
  if (name[0] == '\0') return "is empty";
  if (!text_log_printable(name)) return "holds control characters";
  if (strchr(name, '/') != NULL || strchr(name, '\\') != NULL || strstr(name, "..") != NULL ||
      strcmp(name, ".") == 0) {
    return "is not a plain file name";
  }
  if (strlen(APP_DATA_DIR) + strlen(name) >= room) return "is too long";
  for (size_t i = 0; i < sizeof(protectedNames) / sizeof(protectedNames[0]); i++) {
    if (strcasecmp(name, protectedNames[i]) == 0) return "is a settings file";
  }
  if (is_log_file_name(name)) return "is a log file";
  if (is_trial_file_name(name)) return "is a file of the update trial";
  if (kind != NAME_APPLICATION && strcasecmp(name, OTA_RUNNING_APP_NAME) == 0) {
    return "is the running image";
  }
  return NULL;
}

/* Why the two local names cannot be used together, or NULL: each must be usable, the download's
 * manifest as well, and all three must be different files. Writes the reason into `why`. */
static int local_names_acceptable(const CHAR* destination, const CHAR* original, CHAR* why,
                                  size_t whySize) {
  CHAR manifestName[sizeof(gLocalDestinationAppName) + sizeof(OTA_MANIFEST_SUFFIX)];
  const CHAR* problem = local_name_problem(destination, NAME_DOWNLOAD);
  const CHAR* which = "download name";
  const CHAR* name = destination;
  if (problem == NULL) {
    snprintf(manifestName, sizeof(manifestName), "%s%s", destination, OTA_MANIFEST_SUFFIX);
    problem = local_name_problem(manifestName, NAME_MANIFEST);
    which = "download's manifest name";
    name = manifestName;
  }
  if (problem == NULL) {
    problem = local_name_problem(original, NAME_APPLICATION);
    which = "application name";
    name = original;
  }
  if (problem == NULL &&
      (strcasecmp(destination, original) == 0 || strcasecmp(manifestName, original) == 0)) {
    problem = "is also the download name";
  }
  if (problem == NULL) return 1;
  /* A name that is not printable is not shown. */
  if (text_log_printable(name) && name[0] != '\0') {
    snprintf(why, whySize, "%s %.64s %s", which, name, problem);
  } else {
    snprintf(why, whySize, "%s %s", which, problem);
  }
  return 0;
}

/* Reads ota_config.txt into configFileText, terminated: its length (0 also for a file that could
 * not be read), CONFIG_MISSING, or CONFIG_TOO_BIG for a file longer than OTA_CONFIG_MAX_BYTES,
 * whose values would be cut somewhere. An attempt's read logs and pauses; the start-up read is
 * quiet. */
static INT32 read_config_text(int attempt) {
  if (attempt) {
    AZX_LOG_DEBUG("Reading parameters from file\r\n");
    AZX_LOG_DEBUG("Opening %s in read mode..\r\n", OTA_CONFIG_FILE);
  }
  INT32 fd = m2mb_fs_open(OTA_CONFIG_FILE, M2MB_O_RDONLY);
  if (fd < 0) return CONFIG_MISSING;

  memset(configFileText, 0, sizeof(configFileText));
  SSIZE_T n = m2mb_fs_read(fd, configFileText, OTA_CONFIG_MAX_BYTES);
  int tooBig = 0;
  if (n < 0) {
    if (attempt) AZX_LOG_ERROR("cannot open config file!\r\n");
    memset(configFileText, 0, sizeof(configFileText));
  } else if (n == OTA_CONFIG_MAX_BYTES) {
    CHAR extra;
    tooBig = m2mb_fs_read(fd, &extra, 1) > 0;
  }
  if (attempt) {
    /* The content holds the password, so only its size is logged. */
    AZX_LOG_TRACE("Read %d bytes\r\n", (int)n);
    azx_sleep_ms(200);
    AZX_LOG_TRACE("Closing file.\r\n");
  }
  m2mb_fs_close(fd);
  if (attempt) azx_sleep_ms(2000);
  if (tooBig) return CONFIG_TOO_BIG;
  return n > 0 ? (INT32)n : 0;
}

/* Splits the text in place into its values, each what comes before the first comma of its line:
 * the number found, CONFIG_VALUES when all are there. */
static int split_config(CHAR* text, CHAR* values[CONFIG_VALUES]) {
  CHAR* scan = NULL;
  int found = 0;
  for (int i = 0; i < CONFIG_VALUES; i++) {
    values[i] = mystrtok(&scan, i == 0 ? text : NULL, ',');
    if (values[i] == NULL) break;
    found++;
    mystrtok(&scan, NULL, '\n');
  }
  return found;
}

INT32 readConfigFromFile(void) {
  INT32 read = read_config_text(1);
  if (read == CONFIG_MISSING) return -1;
  if (read == CONFIG_TOO_BIG) {
    AZX_LOG_CRITICAL("Cannot extract parameters from file!!\r\n");
    return -1;
  }
  return ota_config_apply(configFileText);
}

INT32 ota_config_apply(CHAR* configText) {
  CHAR* values[CONFIG_VALUES];
  if (split_config(configText, values) < CONFIG_VALUES) {
    AZX_LOG_CRITICAL("Cannot extract parameters from file!!\r\n");
    return -1;
  }

  CHAR *apn = values[0], *host = values[1], *user = values[3], *pass = values[4];
  CHAR *remote = values[5], *destination = values[6], *original = values[7];
  // NOLINTNEXTLINE(cert-err34-c): kept as it was: not a number is port 0
  UINT16 port = (UINT16)atoi(values[2]);
  /* Every value must fit its buffer (the host with any ":port"), and the two local names must be
   * files of their own: a download onto the running image or a settings file, or a rename over
   * one, would leave the module without it. */
  int fits = strlen(apn) < sizeof(gAPN) && strlen(host) + 6 < sizeof(gFTP_Address) &&
             strlen(user) < sizeof(gFTP_UserName) && strlen(pass) < sizeof(gFTP_PassWord) &&
             strlen(remote) < sizeof(gRemoteFileURI);
  if (!fits) {
    AZX_LOG_CRITICAL("Cannot extract parameters from file!!\r\n");
    AZX_LOG_ERROR("%s refused: a value too long, defaults used\r\n", OTA_CONFIG_FILE);
    return -1;
  }
  CHAR why[160];
  if (!local_names_acceptable(destination, original, why, sizeof(why))) {
    AZX_LOG_CRITICAL("Cannot extract parameters from file!!\r\n");
    AZX_LOG_ERROR("%s refused: the %s, defaults used\r\n", OTA_CONFIG_FILE, why);
    return -1;
  }

  copy_fitting(gAPN, sizeof(gAPN), apn);
  copy_fitting(gFTP_Address, sizeof(gFTP_Address), host);
  if (port != 21) {
    size_t len = strlen(gFTP_Address);
    snprintf(gFTP_Address + len, sizeof(gFTP_Address) - len, ":%u", (unsigned)port);
  }
  copy_fitting(gFTP_UserName, sizeof(gFTP_UserName), user);
  copy_fitting(gFTP_PassWord, sizeof(gFTP_PassWord), pass);
  copy_fitting(gRemoteFileURI, sizeof(gRemoteFileURI), remote);
  copy_fitting(gLocalDestinationAppName, sizeof(gLocalDestinationAppName), destination);
  copy_fitting(gLocalOriginalAppName, sizeof(gLocalOriginalAppName), original);

  AZX_LOG_INFO("Set APN to: <<%s>>\r\n", gAPN);
  AZX_LOG_INFO("Set FTP URL to: <<%s>>\r\n", gFTP_Address);
  AZX_LOG_INFO("Set FTP PORT to: %u\r\n", (unsigned)port);
  AZX_LOG_INFO("Set FTP USER to: <<%s>>\r\n", gFTP_UserName);
  AZX_LOG_INFO("Set FTP FILE URI to: <<%s>>\r\n", gRemoteFileURI);
  AZX_LOG_INFO("Set LOCAL FINAL APP NAME to: <<%s>>\r\n", gLocalDestinationAppName);
  AZX_LOG_INFO("Set LOCAL ORIGINAL APP NAME to: <<%s>>\r\n", gLocalOriginalAppName);
  return 0;
}
/* ---- download leftovers ---- */

void removeDownloadLeftovers(void) {
  CHAR name[sizeof(gLocalDestinationAppName)];
  CHAR path[sizeof(APP_DATA_DIR) + sizeof(name) + sizeof(OTA_MANIFEST_SUFFIX)];
  snprintf(name, sizeof(name), "%s", OTA_IMAGE_NAME);
  /* The download name of a usable ota_config.txt replaces the default one; the file is read
   * quietly, its values are applied only by an attempt. */
  CHAR* values[CONFIG_VALUES];
  CHAR why[160];
  if (read_config_text(0) >= 0 && split_config(configFileText, values) == CONFIG_VALUES &&
      strlen(values[6]) < sizeof(name) &&
      local_names_acceptable(values[6], values[7], why, sizeof(why))) {
    snprintf(name, sizeof(name), "%s", values[6]);
  }
  struct M2MB_STAT st;
  snprintf(path, sizeof(path), APP_DATA_DIR "%s", name);
  if (m2mb_fs_stat(path, &st) == 0) {
    AZX_LOG_DEBUG("Removing download leftover %s\r\n", path);
    m2mb_fs_unlink(path);
  }
  snprintf(path, sizeof(path), APP_DATA_DIR "%s" OTA_MANIFEST_SUFFIX, name);
  if (m2mb_fs_stat(path, &st) == 0) {
    AZX_LOG_DEBUG("Removing download leftover %s\r\n", path);
    m2mb_fs_unlink(path);
  }
}
