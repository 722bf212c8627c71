/* Event groups: 32 flags that any task or callback may set and a task waits for. */
#ifndef M2MB_OS_EV_H
#define M2MB_OS_EV_H

#include "m2mb_os_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_OS_EV_S* M2MB_OS_EV_HANDLE;
typedef struct M2MB_OS_EV_ATTR_S* M2MB_OS_EV_ATTR_HANDLE;

typedef enum {
  M2MB_OS_EV_SEL_CMD_CREATE_ATTR = 0,
  M2MB_OS_EV_SEL_CMD_DEL_ATTR = 1,
  M2MB_OS_EV_SEL_CMD_NAME = 2,
  M2MB_OS_EV_SEL_CMD_USRNAME = 3
} M2MB_OS_EV_SEL_CMD_E;

typedef enum {
  /* for m2mb_os_ev_set */
  M2MB_OS_EV_SET = 0,
  M2MB_OS_EV_CLEAR = 1,
  /* for m2mb_os_ev_get */
  M2MB_OS_EV_GET_ANY = 2,
  M2MB_OS_EV_GET_ANY_AND_CLEAR = 3,
  M2MB_OS_EV_GET_ALL = 4,
  M2MB_OS_EV_GET_ALL_AND_CLEAR = 5
} M2MB_OS_EV_OPTION_E;

M2MB_OS_RESULT_E m2mb_os_ev_setAttrItem(M2MB_OS_EV_ATTR_HANDLE* pAttr, UINT32 nCmds, ...);
M2MB_OS_RESULT_E m2mb_os_ev_init(M2MB_OS_EV_HANDLE* pEv, M2MB_OS_EV_ATTR_HANDLE attr);
/* Sets (or clears) the flags of mask; may be called from any task or callback. */
M2MB_OS_RESULT_E m2mb_os_ev_set(M2MB_OS_EV_HANDLE ev, UINT32 mask, M2MB_OS_EV_OPTION_E option);
/* Waits up to timeout ticks for the flags of mask; *pOut receives the flags that were set.
 * M2MB_OS_NO_EVENTS after the time-out. */
M2MB_OS_RESULT_E m2mb_os_ev_get(M2MB_OS_EV_HANDLE ev, UINT32 mask, M2MB_OS_EV_OPTION_E option,
                                UINT32* pOut, UINT32 timeout);
M2MB_OS_RESULT_E m2mb_os_ev_deinit(M2MB_OS_EV_HANDLE ev);

#ifdef __cplusplus
}
#endif

#endif
