/* Message queues of fixed-size messages. */
#ifndef M2MB_OS_Q_H
#define M2MB_OS_Q_H

#include "m2mb_os_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_OS_Q_S* M2MB_OS_Q_HANDLE;
typedef struct M2MB_OS_Q_ATTR_S* M2MB_OS_Q_ATTR_HANDLE;

typedef enum {
  M2MB_OS_Q_SEL_CMD_CREATE_ATTR = 0,
  M2MB_OS_Q_SEL_CMD_DEL_ATTR = 1,
  M2MB_OS_Q_SEL_CMD_NAME = 2,
  M2MB_OS_Q_SEL_CMD_USRNAME = 3,
  /* size of one message in 32-bit words */
  M2MB_OS_Q_SEL_CMD_MSG_SIZE = 4,
  /* size of the whole queue area in bytes */
  M2MB_OS_Q_SEL_CMD_QSIZE = 5,
  /* number of messages waiting (read only) */
  M2MB_OS_Q_SEL_CMD_ENQUEUED = 6,
  /* number of free message places (read only) */
  M2MB_OS_Q_SEL_CMD_AVAILABLE = 7
} M2MB_OS_Q_SEL_CMD_E;

/* Pairs (command, value) as in m2mb_os_taskSetAttrItem. */
M2MB_OS_RESULT_E m2mb_os_q_setAttrItem(M2MB_OS_Q_ATTR_HANDLE* pAttr, UINT32 nCmds, ...);
/* Creates a queue; the attribute set is consumed on success. */
M2MB_OS_RESULT_E m2mb_os_q_init(M2MB_OS_Q_HANDLE* pQueue, M2MB_OS_Q_ATTR_HANDLE attr);
/* Appends one message; with a full queue it waits up to timeout ticks, M2MB_OS_QUEUE_FULL after. */
M2MB_OS_RESULT_E m2mb_os_q_tx(M2MB_OS_Q_HANDLE q, void* msg, UINT32 timeout);
/* Takes the oldest message; waits up to timeout ticks, M2MB_OS_QUEUE_EMPTY after. */
M2MB_OS_RESULT_E m2mb_os_q_rx(M2MB_OS_Q_HANDLE q, void* msg, UINT32 timeout);
M2MB_OS_RESULT_E m2mb_os_q_getItem(M2MB_OS_Q_HANDLE q, M2MB_OS_Q_SEL_CMD_E cmd, MEM_W* pOut,
                                   void* pIn);
/* Drops every waiting message. */
M2MB_OS_RESULT_E m2mb_os_q_clear(M2MB_OS_Q_HANDLE q);
/* Destroys the queue; a task waiting on it gets M2MB_OS_WAIT_ABORTED. */
M2MB_OS_RESULT_E m2mb_os_q_deinit(M2MB_OS_Q_HANDLE q);

#ifdef __cplusplus
}
#endif

#endif
