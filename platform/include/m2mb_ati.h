/* AT interface: the application's line to the modem's AT interpreter. */
#ifndef M2MB_ATI_H
#define M2MB_ATI_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_ATI_S* M2MB_ATI_HANDLE;

typedef enum { M2MB_RX_DATA_EVT = 0, M2MB_TX_DATA_EVT = 1 } M2MB_ATI_EVENTS_E;

typedef void (*m2mb_ati_callback)(M2MB_ATI_HANDLE h, M2MB_ATI_EVENTS_E ev, UINT16 resp_size,
                                  void* resp_struct, void* userdata);

/* Number of AT instances the module offers. */
#define M2MB_ATI_INSTANCES 2

/* Opens AT instance `instance`; the handle stays valid until m2mb_ati_deinit. */
M2MB_RESULT_E m2mb_ati_init(M2MB_ATI_HANDLE* pHandle, UINT16 instance, m2mb_ati_callback cb,
                            void* userdata);
M2MB_RESULT_E m2mb_ati_deinit(M2MB_ATI_HANDLE h);
/* Hands len bytes to the modem. A command ends with "\r"; the bytes that follow a "> " prompt are
 * raw data ended by Ctrl-Z (0x1A). Each send starts a new exchange. */
M2MB_RESULT_E m2mb_ati_send_cmd(M2MB_ATI_HANDLE h, void* buf, SIZE_T len);
/* Copies into buf, from its start, the answer text that has arrived so far for the current
 * exchange, at most len bytes; returns the number of bytes copied, -1 on a bad handle. The copy
 * is not terminated by this call. */
SSIZE_T m2mb_ati_rcv_resp(M2MB_ATI_HANDLE h, void* buf, SIZE_T len);

#ifdef __cplusplus
}
#endif

#endif
