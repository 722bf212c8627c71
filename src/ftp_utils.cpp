/* Firmware download task: registration and data context 3 through the platform services, the FTP
 * download of the image and its signed manifest, the client's hooks, and the hand-over to the
 * application swap. */
#include "ftp_utils.h"

#include <stdio.h>
#include <string.h>

#include "azx_log.h"
#include "azx_tasks.h"
#include "log_text.h"
#include "m2mb_fs_posix.h"
#include "m2mb_os_api.h"
#include "m2mb_socket.h"
#include "ota_swap.h"
#include "text_util.h"

CHAR localFilePath[OTA_LOCAL_PATH_SIZE];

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

/* The server's last reply for the log, into `shown`: the password masked, control bytes escaped.
 * Returns `shown`. */
#define SERVER_REPLY_CHARS 255
static CHAR replyShown[ESCAPED_SIZE(SERVER_REPLY_CHARS)];
static const CHAR* server_reply(CHAR* shown, size_t size) {
  static CHAR reply[SERVER_REPLY_CHARS + 1];
  snprintf(reply, sizeof(reply), "%s", azx_ftp_lastResponse(ftp_client));
  mask_password(reply);
  escapeForLog(reply, (int)strlen(reply), shown, (int)size);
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
    AZX_LOG_ERROR("failed manifest size.. error: %s \r\n",
                  server_reply(replyShown, sizeof(replyShown)));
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
    AZX_LOG_ERROR("failed manifest download.. error: %s \r\n",
                  server_reply(replyShown, sizeof(replyShown)));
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
    AZX_LOG_ERROR("failed file size.. error: %s \r\n",
                  server_reply(replyShown, sizeof(replyShown)));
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
