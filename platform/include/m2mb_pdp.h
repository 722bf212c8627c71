/* PDP contexts: data connections of their own, reported through a callback. */
#ifndef M2MB_PDP_H
#define M2MB_PDP_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_PDP_S* M2MB_PDP_HANDLE;

typedef enum { M2MB_PDP_UP = 0, M2MB_PDP_DOWN = 1 } M2MB_PDP_IND_E;

typedef enum { M2MB_PDP_IPV4 = 0, M2MB_PDP_IPV6 = 1, M2MB_PDP_IPV4V6 = 2 } M2MB_PDP_TYPE_E;

/* Called in the platform's callback context with the context id. */
typedef void (*m2mb_pdp_ind_callback)(M2MB_PDP_HANDLE h, M2MB_PDP_IND_E event, UINT8 cid,
                                      void* userdata);

M2MB_RESULT_E m2mb_pdp_init(M2MB_PDP_HANDLE* pHandle, m2mb_pdp_ind_callback cb, void* userdata);
M2MB_RESULT_E m2mb_pdp_deinit(M2MB_PDP_HANDLE h);
/* Starts activating context cid (1 to 6) with the APN; the callback gets M2MB_PDP_UP once it is
 * active. user and pass may be null. */
M2MB_RESULT_E m2mb_pdp_activate(M2MB_PDP_HANDLE h, UINT8 cid, CHAR* apn, CHAR* user, CHAR* pass,
                                M2MB_PDP_TYPE_E type);
/* Starts deactivating context cid; the callback gets M2MB_PDP_DOWN. */
M2MB_RESULT_E m2mb_pdp_deactivate(M2MB_PDP_HANDLE h, UINT8 cid);
/* The address of an active context: for M2MB_PDP_IPV4, addr points to a UINT32 in network byte
 * order. */
M2MB_RESULT_E m2mb_pdp_get_my_ip(M2MB_PDP_HANDLE h, UINT8 cid, M2MB_PDP_TYPE_E type, void* addr);

#ifdef __cplusplus
}
#endif

#endif
