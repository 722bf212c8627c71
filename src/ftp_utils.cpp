/* Firmware download task: download parameters, registration and data context 3 through the
 * platform services, the FTP download of the image and its signed manifest, and the hand-over to
 * the application swap. */
#include "ftp_utils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "M2MB_main.h"
#include "app_utils.h"
#include "azx_log.h"
#include "azx_tasks.h"
#include "m2mb_fs_posix.h"
#include "m2mb_os_api.h"
#include "m2mb_socket.h"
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
CHAR localFilePath[128];

M2MB_PDP_HANDLE pdpHandle = NULL;
M2MB_OS_EV_HANDLE net_pdp_evHandle = NULL;
AZX_FTP_NET_BUF_T* ftp_client = NULL;
REMFILE rem_file;

static M2MB_NET_HANDLE netHandle = NULL;
/* The remote and local paths of the manifest: the image's paths and ".sig". */
static CHAR remoteManifestURI[sizeof(gRemoteFileURI) + sizeof(OTA_MANIFEST_SUFFIX)];
static CHAR localManifestPath[sizeof(localFilePath) + sizeof(OTA_MANIFEST_SUFFIX)];
/* Set by the update trigger on the main task, cleared by the download task when its attempt
 * ends; read and written atomically because the two run concurrently. */
static INT32 attemptRunning = 0;
/* NetCallback asks again for the registration status only while the attempt waits for it. */
static INT32 registrationWanted = 0;

/* ---- one attempt at a time ---- */

INT32 ftp_attempt_claim(void) {
  INT32 expected = 0;
  return __atomic_compare_exchange_n(&attemptRunning, &expected, 1, 0, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

void ftp_attempt_release(void) { __atomic_store_n(&attemptRunning, 0, __ATOMIC_SEQ_CST); }

INT32 ftp_attempt_running(void) { return __atomic_load_n(&attemptRunning, __ATOMIC_SEQ_CST); }

/* ---- download parameters ---- */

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
  size_t room = sizeof(localFilePath) + (kind == NAME_MANIFEST ? strlen(OTA_MANIFEST_SUFFIX) : 0);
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

INT32 readConfigFromFile(void) {
  /* The file and a terminator: a file that fills the buffer is still a terminated text. */
  static CHAR configText[OTA_CONFIG_MAX_BYTES + 1];
  AZX_LOG_DEBUG("Reading parameters from file\r\n");
  AZX_LOG_DEBUG("Opening %s in read mode..\r\n", OTA_CONFIG_FILE);
  INT32 fd = m2mb_fs_open(OTA_CONFIG_FILE, M2MB_O_RDONLY);
  if (fd < 0) return -1;

  memset(configText, 0, sizeof(configText));
  SSIZE_T n = m2mb_fs_read(fd, configText, OTA_CONFIG_MAX_BYTES);
  int tooBig = 0;
  if (n < 0) {
    AZX_LOG_ERROR("cannot open config file!\r\n");
    memset(configText, 0, sizeof(configText));
  } else if (n == OTA_CONFIG_MAX_BYTES) {
    /* More than the buffer holds would be cut somewhere in a value; such a file is not used. */
    CHAR extra;
    tooBig = m2mb_fs_read(fd, &extra, 1) > 0;
  }
  /* The content holds the password, so only its size is logged. */
  AZX_LOG_TRACE("Read %d bytes\r\n", (int)n);
  azx_sleep_ms(200);
  AZX_LOG_TRACE("Closing file.\r\n");
  m2mb_fs_close(fd);
  azx_sleep_ms(2000);
  if (tooBig) {
    AZX_LOG_CRITICAL("Cannot extract parameters from file!!\r\n");
    return -1;
  }
  return ota_config_apply(configText);
}

INT32 ota_config_apply(CHAR* configText) {
  CHAR* values[8];
  CHAR* scan = NULL;
  int found = 0;
  for (int i = 0; i < 8; i++) {
    values[i] = mystrtok(&scan, i == 0 ? configText : NULL, ',');
    if (values[i] == NULL) break;
    found++;
    mystrtok(&scan, NULL, '\n');
  }
  if (found < 8) {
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
  return 1;
}

/* ---- download leftovers ---- */

void removeDownloadLeftovers(void) {
  static CHAR text[OTA_CONFIG_MAX_BYTES + 1];
  CHAR name[sizeof(gLocalDestinationAppName)];
  CHAR path[sizeof(APP_DATA_DIR) + sizeof(name) + sizeof(OTA_MANIFEST_SUFFIX)];
  snprintf(name, sizeof(name), "%s", OTA_IMAGE_NAME);
  /* The download name of a usable ota_config.txt replaces the default one; the file is read
   * quietly, its values are applied only by an attempt. */
  INT32 fd = m2mb_fs_open(OTA_CONFIG_FILE, M2MB_O_RDONLY);
  if (fd >= 0) {
    memset(text, 0, sizeof(text));
    SSIZE_T n = m2mb_fs_read(fd, text, OTA_CONFIG_MAX_BYTES);
    CHAR extra;
    int whole = n >= 0 && (n < OTA_CONFIG_MAX_BYTES || m2mb_fs_read(fd, &extra, 1) <= 0);
    m2mb_fs_close(fd);
    CHAR* values[8];
    CHAR* scan = NULL;
    int found = 0;
    for (int i = 0; i < 8 && whole; i++) {
      values[i] = mystrtok(&scan, i == 0 ? text : NULL, ',');
      if (values[i] == NULL) break;
      found++;
      mystrtok(&scan, NULL, '\n');
    }
    CHAR why[160];
    if (found == 8 && strlen(values[6]) < sizeof(name) &&
        local_names_acceptable(values[6], values[7], why, sizeof(why))) {
      snprintf(name, sizeof(name), "%s", values[6]);
    }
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

/* ---- platform callbacks ---- */

void NetCallback(M2MB_NET_HANDLE h, M2MB_NET_IND_E net_event, UINT16 resp_size, void* resp_struct,
                 void* myUserdata) {
  (void)resp_size;
  (void)myUserdata;
  if (net_event != M2MB_NET_GET_REG_STATUS_INFO_RESP) {
    AZX_LOG_DEBUG("unexpected net_event: %d\r\n", (int)net_event);
    return;
  }
  M2MB_NET_REG_STATUS_T* status = (M2MB_NET_REG_STATUS_T*)resp_struct;
  if (status == NULL) return;
  if (status->stat == M2MB_NET_STAT_REGISTERED_HOME ||
      status->stat == M2MB_NET_STAT_REGISTERED_ROAMING) {
    AZX_LOG_DEBUG("Module is registered to network\r\n");
    m2mb_os_ev_set(net_pdp_evHandle, OTA_EV_NET_BIT, M2MB_OS_EV_SET);
  } else if (__atomic_load_n(&registrationWanted, __ATOMIC_SEQ_CST)) {
    m2mb_net_get_reg_status_info(h);
  }
}

void PdpCallback(M2MB_PDP_HANDLE h, M2MB_PDP_IND_E pdp_event, UINT8 cid, void* userdata) {
  (void)userdata;
  CHAR ip[32];
  UINT32 address = 0;
  switch (pdp_event) {
    case M2MB_PDP_UP:
      AZX_LOG_DEBUG("Context active\r\n");
      memset(ip, 0, sizeof(ip));
      m2mb_pdp_get_my_ip(h, cid, M2MB_PDP_IPV4, &address);
      m2mb_socket_bsd_inet_ntop(M2MB_SOCKET_BSD_AF_INET, &address, ip, sizeof(ip));
      AZX_LOG_DEBUG("IP address: %s\r\n", ip);
      m2mb_os_ev_set(net_pdp_evHandle, OTA_EV_PDP_BIT, M2MB_OS_EV_SET);
      break;
    case M2MB_PDP_DOWN:
      AZX_LOG_DEBUG("Context deactive\r\n");
      break;
    default:
      AZX_LOG_DEBUG("unexpected pdp_event: %d\r\n", (int)pdp_event);
      break;
  }
}

/* ---- FTP client hooks ---- */

INT32 log_progress(AZX_FTP_NET_BUF_T* ctl, UINT64 xfered, void* arg) {
  (void)ctl;
  REMFILE* file = (REMFILE*)arg;
  if (file == NULL || file->fnm == NULL) return 1;
  if (file->fsz != 0) {
    AZX_LOG_INFO("%s %5.2f%% %u\r\n", file->fnm, (double)xfered * 100.0 / (double)file->fsz,
                 (UINT32)xfered);
  } else {
    AZX_LOG_INFO("%s %u\r\n", file->fnm, (UINT32)xfered);
  }
  return 1;
}

UINT32 get_uptime(void) {
  FLOAT32 ms = (FLOAT32)m2mb_os_getSysTicks() * m2mb_os_getSysTickDuration_ms();
  return (UINT32)ms;
}

const CHAR* get_file_title(const CHAR* path) {
  if (path == NULL) return "";
  for (const CHAR* p = path; *p != '\0'; p++) {
    if (*p == '/' || *p == '\\') return p + 1;
  }
  return path;
}

/* The client's reports may quote what it sent; the password never reaches the log. */
static void mask_password(CHAR* text) {
  size_t len = strlen(gFTP_PassWord);
  if (len == 0) return;
  for (CHAR* hit = strstr(text, gFTP_PassWord); hit != NULL;
       hit = strstr(hit + len, gFTP_PassWord)) {
    memset(hit, '*', len);
  }
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the FTP debug hook is printf-style C
INT32 ftp_debug_hk(AZX_FTP_DEBUG_HOOK_LEVELS_E level, const CHAR* function, const CHAR* file,
                   INT32 line, const CHAR* fmt, ...) {
  CHAR buf[512];
  memset(buf, 0, sizeof(buf));
  UINT32 uptime = get_uptime();
  int used = 0;
  const CHAR* tag = NULL;
  if (level == AZX_FTP_DEBUG_HOOK_ERROR) tag = "ERR - ";
  if (level == AZX_FTP_DEBUG_HOOK_DEBUG) tag = "DBG - ";
  if (tag != NULL) {
    used = snprintf(buf, sizeof(buf), "%5u.%03u %6s - %15s:%-4d - %32s - ", uptime / 1000,
                    uptime % 1000, tag, get_file_title(file), (int)line,
                    function != NULL ? function : "");
    if (used < 0) used = 0;
    if (used > (int)sizeof(buf) - 1) used = (int)sizeof(buf) - 1;
  }
  /* The report may quote the server: the password is masked and control bytes are escaped, all
   * but the line end the report closes with. */
  CHAR message[sizeof(buf)];
  memset(message, 0, sizeof(message));
  if (fmt != NULL) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
  }
  mask_password(message);
  int len = (int)strlen(message);
  int lineEnd = 0;
  while (len > 0 && (message[len - 1] == '\r' || message[len - 1] == '\n')) {
    len--;
    lineEnd = 1;
  }
  int room = (int)sizeof(buf) - used - (lineEnd ? 2 : 0);
  if (room > 0) used += escapeForLog(message, len, buf + used, room);
  if (lineEnd) snprintf(buf + used, sizeof(buf) - (size_t)used, "\r\n");
  return AZX_LOG_INFO("%s", buf);
}

/* ---- the attempt ---- */

/* Deletes what a failed attempt left behind; the running application's file is never among them,
 * the parameters make sure of that. */
static void discard_download(void) {
  m2mb_fs_unlink(localFilePath);
  m2mb_fs_unlink(localManifestPath);
}

/* Ends the platform services of the attempt so that no callback of it outlives it. */
static void release_services(void) {
  __atomic_store_n(&registrationWanted, 0, __ATOMIC_SEQ_CST);
  if (netHandle != NULL) m2mb_net_deinit(netHandle);
  netHandle = NULL;
  if (pdpHandle != NULL) m2mb_pdp_deinit(pdpHandle);
  pdpHandle = NULL;
  if (net_pdp_evHandle != NULL) m2mb_os_ev_deinit(net_pdp_evHandle);
  net_pdp_evHandle = NULL;
}

/* Why a transfer under a size limit ended: set by the progress callbacks when the file grew past
 * the limit, so that the attempt tells a refusal from a broken connection. */
static UINT64 transferLimit = 0;
static INT32 transferOverrun = 0;

/* Progress of the manifest: no log lines, only the limit. */
static INT32 manifest_progress(AZX_FTP_NET_BUF_T* ctl, UINT64 xfered, void* arg) {
  (void)ctl;
  (void)arg;
  if (xfered <= transferLimit) return 1;
  transferOverrun = 1;
  return 0;
}

/* Progress of the image: the progress line, then the limit. */
static INT32 image_progress(AZX_FTP_NET_BUF_T* ctl, UINT64 xfered, void* arg) {
  log_progress(ctl, xfered, arg);
  return manifest_progress(ctl, xfered, arg);
}

/* The server's last reply for the log: the password masked, control bytes escaped. */
static const CHAR* server_reply(void) {
  static CHAR reply[256];
  static CHAR shown[sizeof(reply) * 4];
  snprintf(reply, sizeof(reply), "%s", azx_ftp_lastResponse(ftp_client));
  mask_password(reply);
  escapeForLog(reply, (int)strlen(reply), shown, (int)sizeof(shown));
  return shown;
}

/* Downloads one remote file into a local one with the progress callback given, under a size
 * limit. 1 when the whole file arrived. */
static int fetch_file(const CHAR* remote, const CHAR* local, azx_ftp_callback progressCb,
                      UINT32 step, UINT64 limit) {
  azx_ftp_clearCallback(ftp_client);
  AZX_FTP_CALLBACK_OPTIONS_T progress;
  progress.cbFunc = progressCb;
  progress.cbArg = &rem_file;
  progress.bytesXferred = step;
  progress.idleTime = 1000;
  azx_ftp_setCallback(&progress, ftp_client);
  transferLimit = limit;
  transferOverrun = 0;
  AZX_FTP_XFER_T xfer;
  memset(&xfer, 0, sizeof(xfer));
  xfer.type = AZX_FTP_XFER_FILE;
  xfer.payload.fileInfo.path = (CHAR*)local;
  int ok = azx_ftp_get(&xfer, remote, 'I', ftp_client) == 1;
  azx_ftp_clearCallback(ftp_client);
  return ok;
}

/* Outcome of the FTP exchange. */
#define DOWNLOAD_FAILED 0
#define DOWNLOAD_DONE 1
#define DOWNLOAD_REFUSED (-1)

/* The manifest first: an image that is not the advertised, newer version, or too big, is refused
 * before a byte of it is fetched. */
static int download_manifest(OTA_MANIFEST_T* m) {
  UINT32 size = 0;
  AZX_LOG_INFO("Get manifest %s size\r\n", remoteManifestURI);
  if (azx_ftp_size(remoteManifestURI, &size, 'I', ftp_client) != 1) {
    AZX_LOG_ERROR("failed manifest size.. error: %s \r\n", server_reply());
    return DOWNLOAD_FAILED;
  }
  if (size > OTA_MANIFEST_MAX_BYTES) {
    ota_refuse_download(OTA_MANIFEST_UNREADABLE, NULL, localFilePath, localManifestPath);
    return DOWNLOAD_REFUSED;
  }
  AZX_LOG_INFO("Starting download of manifest %s into local %s\r\n", remoteManifestURI,
               localManifestPath);
  if (!fetch_file(remoteManifestURI, localManifestPath, manifest_progress, 0,
                  OTA_MANIFEST_MAX_BYTES)) {
    if (transferOverrun) {
      ota_refuse_download(OTA_MANIFEST_UNREADABLE, NULL, localFilePath, localManifestPath);
      return DOWNLOAD_REFUSED;
    }
    AZX_LOG_ERROR("failed manifest download.. error: %s \r\n", server_reply());
    return DOWNLOAD_FAILED;
  }
  INT32 verdict = ota_manifest_load(localManifestPath, m);
  if (verdict != OTA_MANIFEST_OK) {
    ota_refuse_download(verdict, m, localFilePath, localManifestPath);
    return DOWNLOAD_REFUSED;
  }
  AZX_LOG_DEBUG("Manifest of version %s verified, image of %u bytes\r\n", m->version,
                (unsigned)m->size);
  return DOWNLOAD_DONE;
}

/* The image, whose size must be the manifest's. */
static int download_app_image(const OTA_MANIFEST_T* m) {
  UINT32 size = 0;
  rem_file.next = NULL;
  rem_file.fnm = gRemoteFileURI;
  rem_file.fsz = 0;
  AZX_LOG_INFO("Get remote file %s size\r\n", gRemoteFileURI);
  if (azx_ftp_size(gRemoteFileURI, &size, 'I', ftp_client) != 1) {
    AZX_LOG_ERROR("failed file size.. error: %s \r\n", server_reply());
    return DOWNLOAD_FAILED;
  }
  AZX_LOG_DEBUG("Done. File size: %u.\r\n", size);
  if (size != m->size) {
    ota_refuse_download(OTA_MANIFEST_SIZE_MISMATCH, m, localFilePath, localManifestPath);
    return DOWNLOAD_REFUSED;
  }
  rem_file.fsz = size;
  AZX_LOG_INFO("Starting download of remote file %s into local %s\r\n", gRemoteFileURI,
               localFilePath);
  if (!fetch_file(gRemoteFileURI, localFilePath, image_progress, 4096, m->size)) {
    if (transferOverrun) {
      ota_refuse_download(OTA_MANIFEST_SIZE_MISMATCH, m, localFilePath, localManifestPath);
      return DOWNLOAD_REFUSED;
    }
    AZX_LOG_ERROR("failed download.. \r\n");
    return DOWNLOAD_FAILED;
  }
  AZX_LOG_DEBUG("download successful.\r\n");
  return DOWNLOAD_DONE;
}

/* Connect, log in, the manifest, then the image. DOWNLOAD_DONE when both files are on flash and
 * the manifest passed; DOWNLOAD_REFUSED when the download was refused (its files are gone and the
 * refusal logged). */
static int download_image(void) {
  ftp_client = NULL;
  if (azx_ftp_connect(gFTP_Address, &ftp_client) != 1) {
    AZX_LOG_ERROR("failed connecting.. \r\n");
    return DOWNLOAD_FAILED;
  }
  AZX_LOG_DEBUG("Connected.\r\n");
  azx_sleep_ms(1000);

  int outcome = DOWNLOAD_FAILED;
  OTA_MANIFEST_T manifest;
  if (azx_ftp_login(gFTP_UserName, gFTP_PassWord, ftp_client) != 1) {
    AZX_LOG_ERROR("failed login.. \r\n");
  } else {
    AZX_LOG_DEBUG("FTP login successful.\r\n");
    outcome = download_manifest(&manifest);
    if (outcome == DOWNLOAD_DONE) outcome = download_app_image(&manifest);
  }

  if (outcome == DOWNLOAD_DONE) AZX_LOG_INFO("FTP quit...\r\n");
  azx_ftp_quit(ftp_client);
  ftp_client = NULL;
  return outcome;
}

/* The attempt from the parameters to the swap. */
static INT32 run_attempt(void) {
  AZX_LOG_DEBUG("INIT\r\n");
  configureParameters();
  readConfigFromFile();

  /* Each goes into an FTP command or a host lookup. */
  if (!text_command_printable(gRemoteFileURI) || !text_command_printable(gFTP_Address) ||
      !text_command_printable(gFTP_UserName) || !text_command_printable(gFTP_PassWord)) {
    AZX_LOG_ERROR("Download parameters hold control characters, download not started\r\n");
    return -1;
  }
  /* Names from ota_config.txt were measured when they were applied; this only guards a cut. */
  if (snprintf(localFilePath, sizeof(localFilePath), APP_DATA_DIR "%s", gLocalDestinationAppName) >=
      (int)sizeof(localFilePath)) {
    AZX_LOG_ERROR("Local file name too long, download not started\r\n");
    return -1;
  }
  snprintf(localManifestPath, sizeof(localManifestPath), "%s" OTA_MANIFEST_SUFFIX, localFilePath);
  snprintf(remoteManifestURI, sizeof(remoteManifestURI), "%s" OTA_MANIFEST_SUFFIX, gRemoteFileURI);

  M2MB_OS_EV_ATTR_HANDLE evAttr = NULL;
  if (m2mb_os_ev_setAttrItem(&evAttr, 2, (MEM_W)M2MB_OS_EV_SEL_CMD_CREATE_ATTR, (MEM_W)NULL,
                             (MEM_W)M2MB_OS_EV_SEL_CMD_NAME,
                             (MEM_W) "net_pdp_ev") != M2MB_OS_SUCCESS ||
      m2mb_os_ev_init(&net_pdp_evHandle, evAttr) != M2MB_OS_SUCCESS) {
    if (evAttr != NULL) {
      m2mb_os_ev_setAttrItem(&evAttr, 1, (MEM_W)M2MB_OS_EV_SEL_CMD_DEL_ATTR, (MEM_W)NULL);
    }
    net_pdp_evHandle = NULL;
    AZX_LOG_CRITICAL("m2mb_os_ev_init failed!\r\n");
    return -1;
  }
  AZX_LOG_DEBUG("m2mb_os_ev_init success\r\n");

  if (m2mb_net_init(&netHandle, NetCallback, NULL) == M2MB_RESULT_SUCCESS) {
    AZX_LOG_DEBUG("m2mb_net_init returned M2MB_RESULT_SUCCESS\r\n");
  } else {
    AZX_LOG_ERROR("m2mb_net_init did not return M2MB_RESULT_SUCCESS\r\n");
  }

  AZX_LOG_DEBUG("Waiting for registration...\r\n");
  __atomic_store_n(&registrationWanted, 1, __ATOMIC_SEQ_CST);
  if (m2mb_net_get_reg_status_info(netHandle) != M2MB_RESULT_SUCCESS) {
    AZX_LOG_ERROR("m2mb_net_get_reg_status_info did not return M2MB_RESULT_SUCCESS\r\n");
  }
  UINT32 flags = 0;
  M2MB_OS_RESULT_E waited =
      m2mb_os_ev_get(net_pdp_evHandle, OTA_EV_NET_BIT, M2MB_OS_EV_GET_ANY_AND_CLEAR, &flags,
                     M2MB_OS_MS2TICKS(OTA_REGISTRATION_WAIT_MS));
  __atomic_store_n(&registrationWanted, 0, __ATOMIC_SEQ_CST);
  if (waited != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Not registered to network after %u s, download not started\r\n",
                  (unsigned)(OTA_REGISTRATION_WAIT_MS / 1000));
    release_services();
    return -1;
  }

  AZX_LOG_DEBUG("Pdp context activation\r\n");
  if (m2mb_pdp_init(&pdpHandle, PdpCallback, NULL) == M2MB_RESULT_SUCCESS) {
    AZX_LOG_DEBUG("m2mb_pdp_init returned M2MB_RESULT_SUCCESS\r\n");
  } else {
    AZX_LOG_DEBUG("m2mb_pdp_init did not return M2MB_RESULT_SUCCESS\r\n");
  }
  azx_sleep_ms(2000);

  AZX_LOG_DEBUG("Activate PDP with APN %s on cid %d....\r\n", gAPN, OTA_PDP_CID);
  if (m2mb_pdp_activate(pdpHandle, OTA_PDP_CID, gAPN, NULL, NULL, M2MB_PDP_IPV4) !=
      M2MB_RESULT_SUCCESS) {
    AZX_LOG_ERROR("cannot activate pdp context.\r\n");
  }
  waited = m2mb_os_ev_get(net_pdp_evHandle, OTA_EV_PDP_BIT, M2MB_OS_EV_GET_ANY_AND_CLEAR, &flags,
                          M2MB_OS_MS2TICKS(OTA_CONTEXT_WAIT_MS));
  if (waited != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Data context not active after %u s, download not started\r\n",
                  (unsigned)(OTA_CONTEXT_WAIT_MS / 1000));
    /* Withdraws an activation the network may still answer; a context that never came up has
     * nothing to release, so the result says nothing. */
    m2mb_pdp_deactivate(pdpHandle, OTA_PDP_CID);
    release_services();
    return -1;
  }

  /* Stopped early: the FTP client did not start; failed: the FTP exchange did not bring both
   * files. Either way the context is given back, so that a later attempt finds it free. */
  int stoppedEarly = 1;
  int downloaded = 0;
  AZX_LOG_INFO("Start ftp client...\r\n");
  AZX_FTP_OPTIONS_T options;
  memset(&options, 0, sizeof(options));
  options.cbFunc = ftp_debug_hk;
  options.level = AZX_FTP_DEBUG_HOOK_ERROR;
  options.cid = OTA_PDP_CID;
  options.cbArg = NULL;
  if (azx_ftp_init(&options) != 1) {
    AZX_LOG_ERROR("failed initializing ftp_client... \r\n");
  } else {
    stoppedEarly = 0;
    int outcome = download_image();
    downloaded = outcome == DOWNLOAD_DONE;
    if (outcome == DOWNLOAD_FAILED) discard_download();
  }

  AZX_LOG_DEBUG("Deactivating PDP\r\n");
  if (m2mb_pdp_deactivate(pdpHandle, OTA_PDP_CID) != M2MB_RESULT_SUCCESS) {
    AZX_LOG_ERROR("CANNOT DEACTIVATE PDP\r\n");
    if (downloaded) discard_download();
    release_services();
    return -1;
  }
  AZX_LOG_DEBUG("m2mb_pdp_deactivate returned success \r\n");
  release_services();
  if (stoppedEarly) return -1;

  if (downloaded) update_app(gLocalDestinationAppName, gLocalOriginalAppName);
  return 0;
}

INT32 msgFTPTask(INT32 type, INT32 param1, INT32 param2) {
  (void)type;
  (void)param1;
  (void)param2;
  INT32 result = run_attempt();
  ftp_attempt_release();
  return result;
}
