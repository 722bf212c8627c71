/* Network registration service: asynchronous queries answered through a callback. */
#ifndef M2MB_NET_H
#define M2MB_NET_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_NET_S* M2MB_NET_HANDLE;

typedef enum { M2MB_NET_GET_REG_STATUS_INFO_RESP = 0, M2MB_NET_REG_STATUS_IND = 1 } M2MB_NET_IND_E;

typedef enum {
  M2MB_NET_STAT_NOT_REGISTERED = 0,
  M2MB_NET_STAT_REGISTERED_HOME = 1,
  M2MB_NET_STAT_SEARCHING = 2,
  M2MB_NET_STAT_REGISTRATION_DENIED = 3,
  M2MB_NET_STAT_UNKNOWN = 4,
  M2MB_NET_STAT_REGISTERED_ROAMING = 5
} M2MB_NET_STAT_E;

typedef struct {
  M2MB_NET_STAT_E stat;
  UINT8 rat;
  UINT16 lac;
  UINT32 cid;
} M2MB_NET_REG_STATUS_T;

/* Called in the platform's callback context, never on the task that made the request. */
typedef void (*m2mb_net_ind_callback)(M2MB_NET_HANDLE h, M2MB_NET_IND_E event, UINT16 resp_size,
                                      void* resp_struct, void* userdata);

M2MB_RESULT_E m2mb_net_init(M2MB_NET_HANDLE* pHandle, m2mb_net_ind_callback cb, void* userdata);
M2MB_RESULT_E m2mb_net_deinit(M2MB_NET_HANDLE h);
/* Asks for the registration status; the answer comes to the callback as
 * M2MB_NET_GET_REG_STATUS_INFO_RESP with an M2MB_NET_REG_STATUS_T. */
M2MB_RESULT_E m2mb_net_get_reg_status_info(M2MB_NET_HANDLE h);

#ifdef __cplusplus
}
#endif

#endif
