/* Firmware download task: download parameters, registration and data context 3 through the
 * platform services, the FTP download of the image and its signature, and the hand-over to the
 * application swap. */
#include "ftp_utils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "M2MB_main.h"
#include "app_utils.h"
#include "azx_log.h"
#include "azx_tasks.h"
#include "m2mb_fs_posix.h"
#include "m2mb_os_api.h"
#include "m2mb_socket.h"
#include "settings.h"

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
AZX_FTP_NET_BUF_T *ftp_client = NULL;
REMFILE rem_file;

static M2MB_NET_HANDLE netHandle = NULL;
/* The remote and local paths of the signature: the image's paths and ".sig". */
static CHAR remoteSignatureURI[sizeof(gRemoteFileURI) + sizeof(OTA_SIGNATURE_SUFFIX)];
static CHAR localSignaturePath[sizeof(localFilePath) + sizeof(OTA_SIGNATURE_SUFFIX)];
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
static int copy_fitting(CHAR *dst, size_t size, const CHAR *src) {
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

CHAR *mystrtok(CHAR **m, CHAR *s, CHAR c) {
  CHAR *start = s != NULL ? s : *m;
  if (start == NULL || *start == '\0') return NULL;
  CHAR *sep = strchr(start, c);
  if (sep != NULL) {
    *sep = '\0';
    *m = sep + 1;
  } else {
    *m = start + strlen(start);
  }
  return start;
}

/* A local name must stay a plain file name in the application directory, and its full path
 * (with the signature's ".sig") must fit the path buffers. */
static int local_name_acceptable(const CHAR *name) {
  if (strchr(name, '/') != NULL || strchr(name, '\\') != NULL) return 0;
  if (strstr(name, "..") != NULL) return 0;
  return strlen(OTA_APP_DIR) + strlen(name) < sizeof(localFilePath);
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

INT32 ota_config_apply(CHAR *configText) {
  CHAR *values[8];
  CHAR *scan = NULL;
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
  UINT16 port = (UINT16)atoi(values[2]);
  /* Every value must fit its buffer (the host with any ":port"), and the two local names must be
   * plain, different names: downloading over the running application would leave it half
   * written if the download broke off. */
  int fits = strlen(apn) < sizeof(gAPN) && strlen(host) + 6 < sizeof(gFTP_Address) &&
             strlen(user) < sizeof(gFTP_UserName) && strlen(pass) < sizeof(gFTP_PassWord) &&
             strlen(remote) < sizeof(gRemoteFileURI) && local_name_acceptable(destination) &&
             local_name_acceptable(original) && strcmp(destination, original) != 0;
  if (fits) {
    CHAR signatureName[sizeof(gLocalDestinationAppName) + sizeof(OTA_SIGNATURE_SUFFIX)];
    snprintf(signatureName, sizeof(signatureName), "%s%s", destination, OTA_SIGNATURE_SUFFIX);
    fits = strcmp(signatureName, original) != 0;
  }
  if (!fits) {
    AZX_LOG_CRITICAL("Cannot extract parameters from file!!\r\n");
    AZX_LOG_ERROR("%s refused: a value too long, or local names that are not two different plain "
                  "file names in %s\r\n",
                  OTA_CONFIG_FILE, OTA_APP_DIR);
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

/* ---- platform callbacks ---- */

void NetCallback(M2MB_NET_HANDLE h, M2MB_NET_IND_E net_event, UINT16 resp_size, void *resp_struct,
                 void *myUserdata) {
  (void)resp_size;
  (void)myUserdata;
  if (net_event != M2MB_NET_GET_REG_STATUS_INFO_RESP) {
    AZX_LOG_DEBUG("unexpected net_event: %d\r\n", (int)net_event);
    return;
  }
  M2MB_NET_REG_STATUS_T *status = (M2MB_NET_REG_STATUS_T *)resp_struct;
  if (status == NULL) return;
  if (status->stat == M2MB_NET_STAT_REGISTERED_HOME ||
      status->stat == M2MB_NET_STAT_REGISTERED_ROAMING) {
    AZX_LOG_DEBUG("Module is registered to network\r\n");
    m2mb_os_ev_set(net_pdp_evHandle, OTA_EV_NET_BIT, M2MB_OS_EV_SET);
  } else if (__atomic_load_n(&registrationWanted, __ATOMIC_SEQ_CST)) {
    m2mb_net_get_reg_status_info(h);
  }
}

void PdpCallback(M2MB_PDP_HANDLE h, M2MB_PDP_IND_E pdp_event, UINT8 cid, void *userdata) {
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

INT32 log_progress(AZX_FTP_NET_BUF_T *ctl, UINT64 xfered, void *arg) {
  (void)ctl;
  REMFILE *file = (REMFILE *)arg;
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

const CHAR *get_file_title(const CHAR *path) {
  if (path == NULL) return "";
  for (const CHAR *p = path; *p != '\0'; p++) {
    if (*p == '/' || *p == '\\') return p + 1;
  }
  return path;
}

/* The client's reports may quote what it sent; the password never reaches the log. */
static void mask_password(CHAR *text) {
  size_t len = strlen(gFTP_PassWord);
  if (len == 0) return;
  for (CHAR *hit = strstr(text, gFTP_PassWord); hit != NULL;
       hit = strstr(hit + len, gFTP_PassWord)) {
    memset(hit, '*', len);
  }
}

INT32 ftp_debug_hk(AZX_FTP_DEBUG_HOOK_LEVELS_E level, const CHAR *function, const CHAR *file,
                   INT32 line, const CHAR *fmt, ...) {
  CHAR buf[512];
  memset(buf, 0, sizeof(buf));
  UINT32 uptime = get_uptime();
  int used = 0;
  const CHAR *tag = NULL;
  if (level == AZX_FTP_DEBUG_HOOK_ERROR) tag = "ERR - ";
  if (level == AZX_FTP_DEBUG_HOOK_DEBUG) tag = "DBG - ";
  if (tag != NULL) {
    used = snprintf(buf, sizeof(buf), "%5u.%03u %6s - %15s:%-4d - %32s - ", uptime / 1000,
                    uptime % 1000, tag, get_file_title(file), (int)line,
                    function != NULL ? function : "");
    if (used < 0) used = 0;
    if (used > (int)sizeof(buf) - 1) used = (int)sizeof(buf) - 1;
  }
  if (fmt != NULL) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf + used, sizeof(buf) - (size_t)used, fmt, args);
    va_end(args);
  }
  mask_password(buf);
  return AZX_LOG_INFO("%s", buf);
}

/* ---- the attempt ---- */

/* Text that goes into an FTP command or a host lookup: a control character could end the command
 * early and start another. */
static int command_text_acceptable(const CHAR *text) {
  for (const CHAR *p = text; *p != '\0'; p++) {
    if ((unsigned char)*p < 0x20 || *p == 0x7F) return 0;
  }
  return 1;
}

/* Deletes what a failed attempt left behind; the running application's file is never among them,
 * the parameters make sure of that. */
static void discard_download(void) {
  m2mb_fs_unlink(localFilePath);
  m2mb_fs_unlink(localSignaturePath);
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

/* Connect, log in, size, image and signature. 1 when both files are on flash. */
static int download_image(void) {
  ftp_client = NULL;
  if (azx_ftp_connect(gFTP_Address, &ftp_client) != 1) {
    AZX_LOG_ERROR("failed connecting.. \r\n");
    return 0;
  }
  AZX_LOG_DEBUG("Connected.\r\n");
  azx_sleep_ms(1000);

  int downloaded = 0;
  UINT32 size = 0;
  if (azx_ftp_login(gFTP_UserName, gFTP_PassWord, ftp_client) != 1) {
    AZX_LOG_ERROR("failed login.. \r\n");
  } else {
    AZX_LOG_DEBUG("FTP login successful.\r\n");
    rem_file.next = NULL;
    rem_file.fnm = gRemoteFileURI;
    rem_file.fsz = 0;
    AZX_LOG_INFO("Get remote file %s size\r\n", gRemoteFileURI);
    if (azx_ftp_size(gRemoteFileURI, &size, 'I', ftp_client) != 1) {
      AZX_LOG_ERROR("failed file size.. error: %s \r\n", azx_ftp_lastResponse(ftp_client));
    } else {
      AZX_LOG_DEBUG("Done. File size: %u.\r\n", size);
      rem_file.fsz = size;
      downloaded = 1;
    }
  }

  if (downloaded) {
    azx_ftp_clearCallback(ftp_client);
    AZX_FTP_CALLBACK_OPTIONS_T progress;
    progress.cbFunc = log_progress;
    progress.cbArg = &rem_file;
    progress.bytesXferred = 4096;
    progress.idleTime = 1000;
    azx_ftp_setCallback(&progress, ftp_client);
    AZX_LOG_INFO("Starting download of remote file %s into local %s\r\n", gRemoteFileURI,
                 localFilePath);
    AZX_FTP_XFER_T xfer;
    memset(&xfer, 0, sizeof(xfer));
    xfer.type = AZX_FTP_XFER_FILE;
    xfer.payload.fileInfo.path = localFilePath;
    if (azx_ftp_get(&xfer, gRemoteFileURI, 'I', ftp_client) != 1) {
      AZX_LOG_ERROR("failed download.. \r\n");
      downloaded = 0;
    } else {
      AZX_LOG_DEBUG("download successful.\r\n");
    }
    azx_ftp_clearCallback(ftp_client);
  }

  if (downloaded) {
    AZX_LOG_INFO("Starting download of signature %s into local %s\r\n", remoteSignatureURI,
                 localSignaturePath);
    AZX_FTP_XFER_T xfer;
    memset(&xfer, 0, sizeof(xfer));
    xfer.type = AZX_FTP_XFER_FILE;
    xfer.payload.fileInfo.path = localSignaturePath;
    if (azx_ftp_get(&xfer, remoteSignatureURI, 'I', ftp_client) != 1) {
      AZX_LOG_ERROR("failed signature download.. error: %s \r\n", azx_ftp_lastResponse(ftp_client));
      downloaded = 0;
    }
  }

  if (downloaded) AZX_LOG_INFO("FTP quit...\r\n");
  azx_ftp_quit(ftp_client);
  ftp_client = NULL;
  return downloaded;
}

/* The attempt from the parameters to the swap. */
static INT32 run_attempt(void) {
  AZX_LOG_DEBUG("INIT\r\n");
  configureParameters();
  readConfigFromFile();

  if (!command_text_acceptable(gRemoteFileURI) || !command_text_acceptable(gFTP_Address) ||
      !command_text_acceptable(gFTP_UserName) || !command_text_acceptable(gFTP_PassWord)) {
    AZX_LOG_ERROR("Download parameters hold control characters, download not started\r\n");
    return -1;
  }
  /* Names from ota_config.txt were measured when they were applied; this only guards a cut. */
  if (snprintf(localFilePath, sizeof(localFilePath), OTA_APP_DIR "%s", gLocalDestinationAppName) >=
      (int)sizeof(localFilePath)) {
    AZX_LOG_ERROR("Local file name too long, download not started\r\n");
    return -1;
  }
  snprintf(localSignaturePath, sizeof(localSignaturePath), "%s" OTA_SIGNATURE_SUFFIX,
           localFilePath);
  snprintf(remoteSignatureURI, sizeof(remoteSignatureURI), "%s" OTA_SIGNATURE_SUFFIX,
           gRemoteFileURI);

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
    downloaded = download_image();
    if (!downloaded) discard_download();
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
