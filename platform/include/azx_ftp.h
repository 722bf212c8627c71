/* The FTP client the download task uses: passive-mode binary transfers on a given PDP context. */
#ifndef AZX_FTP_H
#define AZX_FTP_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AZX_FTP_DEBUG_HOOK_NONE = 0,
  AZX_FTP_DEBUG_HOOK_ERROR = 1,
  AZX_FTP_DEBUG_HOOK_INFO = 2,
  AZX_FTP_DEBUG_HOOK_DEBUG = 3
} AZX_FTP_DEBUG_HOOK_LEVELS_E;

/* The client's own log hook: level, function name, source file, line, printf-style format. */
typedef INT32 (*azx_ftp_debugHook)(AZX_FTP_DEBUG_HOOK_LEVELS_E level, const CHAR* function,
                                   const CHAR* file, INT32 line, const CHAR* fmt, ...);

typedef struct {
  azx_ftp_debugHook cbFunc;
  AZX_FTP_DEBUG_HOOK_LEVELS_E level;
  UINT8 cid;
  void* cbArg;
} AZX_FTP_OPTIONS_T;

/* A client connection (control connection and its data connections). */
typedef struct AZX_FTP_NET_BUF_S AZX_FTP_NET_BUF_T;

/* Progress: the data connection, the running total of bytes transferred, the argument given.
 * Returning 0 aborts the transfer. */
typedef INT32 (*azx_ftp_callback)(AZX_FTP_NET_BUF_T* ctl, UINT64 xfered, void* arg);

typedef struct {
  azx_ftp_callback cbFunc;
  void* cbArg;
  UINT32 bytesXferred;
  UINT32 idleTime;
} AZX_FTP_CALLBACK_OPTIONS_T;

typedef enum { AZX_FTP_XFER_FILE = 0, AZX_FTP_XFER_BUFF = 1 } AZX_FTP_XFER_TYPE_E;

typedef struct {
  const CHAR* path;
  UINT32 fileSize;
} AZX_FTP_FILE_INFO_T;

typedef INT32 (*azx_ftp_buffer_cb)(CHAR* data, UINT32 size, INT8 eof);

typedef struct {
  CHAR* buffer;
  UINT32 bufferSize;
  azx_ftp_buffer_cb buf_cb;
} AZX_FTP_BUFFER_T;

typedef struct {
  AZX_FTP_XFER_TYPE_E type;
  union {
    AZX_FTP_FILE_INFO_T fileInfo;
    AZX_FTP_BUFFER_T buffInfo;
  } payload;
} AZX_FTP_XFER_T;

/* All operations return 1 on success and 0 on failure. */
INT8 azx_ftp_init(AZX_FTP_OPTIONS_T* options);
/* host is "name" or "name:port" (port 21 when none is given). */
INT8 azx_ftp_connect(const CHAR* host, AZX_FTP_NET_BUF_T** nControl);
INT8 azx_ftp_login(const CHAR* user, const CHAR* pass, AZX_FTP_NET_BUF_T* nControl);
/* Transfer type 'I' (binary image) or 'A' (text). */
INT8 azx_ftp_size(const CHAR* path, UINT32* size, CHAR mode, AZX_FTP_NET_BUF_T* nControl);
INT8 azx_ftp_clearCallback(AZX_FTP_NET_BUF_T* nControl);
INT8 azx_ftp_setCallback(const AZX_FTP_CALLBACK_OPTIONS_T* opt, AZX_FTP_NET_BUF_T* nControl);
/* Retrieves path into the local file (created or overwritten) or buffer of xfer. */
INT8 azx_ftp_get(AZX_FTP_XFER_T* xfer, const CHAR* path, CHAR mode, AZX_FTP_NET_BUF_T* nControl);
/* Ends the control connection and releases the handle. */
INT8 azx_ftp_quit(AZX_FTP_NET_BUF_T* nControl);
/* The text of the server's last reply. */
const CHAR* azx_ftp_lastResponse(AZX_FTP_NET_BUF_T* nControl);

#ifdef __cplusplus
}
#endif

#endif
