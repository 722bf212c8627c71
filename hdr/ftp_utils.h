/* Firmware download task: the FTP download of the image and its signed manifest on PDP context 3
 * with the parameters of ota_config.h, the client's hooks, and the hand-over to the application
 * swap. */
#ifndef FTP_UTILS_H
#define FTP_UTILS_H

#include <stdarg.h>

#include "azx_ftp.h"
#include "m2mb_net.h"
#include "m2mb_os_ev.h"
#include "m2mb_pdp.h"
#include "m2mb_types.h"
#include "ota_config.h"

#define OTA_PDP_CID 3
/* Event flags of "net_pdp_ev". */
#define OTA_EV_NET_BIT 0x1
#define OTA_EV_PDP_BIT 0x2
/* How long an attempt waits for registration and for its data context before it gives up. */
#define OTA_REGISTRATION_WAIT_MS 180000
#define OTA_CONTEXT_WAIT_MS 60000

/* The local path of the attempt's download. */
extern CHAR localFilePath[OTA_LOCAL_PATH_SIZE];

/* What the progress callback is told about the remote file. */
typedef struct REMFILE {
  struct REMFILE* next;
  UINT64 fsz;
  CHAR* fnm;
} REMFILE;

extern M2MB_PDP_HANDLE pdpHandle;
extern M2MB_OS_EV_HANDLE net_pdp_evHandle;
extern AZX_FTP_NET_BUF_T* ftp_client;
extern REMFILE rem_file;

/* Task callback of "FTPOTA_TASK": one message, whatever its values, runs one attempt. Returns 0
 * after an attempt that reached the PDP release, -1 when it stopped before (bad parameters, event
 * group, registration or context wait, FTP client start) or the release was refused. The manifest
 * comes first: a download whose manifest is refused never fetches the image. A downloaded image
 * that matches its manifest is swapped in and the module reboots before this returns. */
INT32 msgFTPTask(INT32 type, INT32 param1, INT32 param2);

/* One attempt at a time. The update trigger claims the attempt before it creates the task: 1 when
 * it got it, 0 while another attempt runs. The attempt gives it back when msgFTPTask returns. */
INT32 ftp_attempt_claim(void);
void ftp_attempt_release(void);
INT32 ftp_attempt_running(void);

void NetCallback(M2MB_NET_HANDLE h, M2MB_NET_IND_E net_event, UINT16 resp_size, void* resp_struct,
                 void* myUserdata);
void PdpCallback(M2MB_PDP_HANDLE h, M2MB_PDP_IND_E pdp_event, UINT8 cid, void* userdata);

/* Progress callback of the FTP client; arg is the REMFILE of the transfer. Always returns 1. */
INT32 log_progress(AZX_FTP_NET_BUF_T* ctl, UINT64 xfered, void* arg);
/* Log hook of the FTP client: one log line per report, prefixed for errors and debug reports. */
INT32 ftp_debug_hk(AZX_FTP_DEBUG_HOOK_LEVELS_E level, const CHAR* function, const CHAR* file,
                   INT32 line, const CHAR* fmt, ...) __attribute__((format(printf, 5, 6)));
/* Milliseconds since the module started. */
UINT32 get_uptime(void);
/* The part of a path after its first "/" or "\", or the whole path. */
const CHAR* get_file_title(const CHAR* path);

#endif
