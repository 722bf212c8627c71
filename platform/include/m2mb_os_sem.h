/* Counting semaphores. */
#ifndef M2MB_OS_SEM_H
#define M2MB_OS_SEM_H

#include "m2mb_os_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_OS_SEM_S* M2MB_OS_SEM_HANDLE;
typedef struct M2MB_OS_SEM_ATTR_S* M2MB_OS_SEM_ATTR_HANDLE;

typedef enum {
  M2MB_OS_SEM_SEL_CMD_CREATE_ATTR = 0,
  M2MB_OS_SEM_SEL_CMD_DEL_ATTR = 1,
  M2MB_OS_SEM_SEL_CMD_NAME = 2,
  M2MB_OS_SEM_SEL_CMD_USRNAME = 3,
  M2MB_OS_SEM_SEL_CMD_COUNT = 4,
  M2MB_OS_SEM_SEL_CMD_TYPE = 5
} M2MB_OS_SEM_SEL_CMD_E;

typedef enum {
  /* general counting semaphore */
  M2MB_OS_SEM_GEN = 0,
  /* binary semaphore: the count never exceeds 1 */
  M2MB_OS_SEM_BINARY = 1
} M2MB_OS_SEM_TYPE_E;

M2MB_OS_RESULT_E m2mb_os_sem_setAttrItem(M2MB_OS_SEM_ATTR_HANDLE* pAttr, UINT32 nCmds, ...);
M2MB_OS_RESULT_E m2mb_os_sem_init(M2MB_OS_SEM_HANDLE* pSem, M2MB_OS_SEM_ATTR_HANDLE attr);
/* Takes one count; waits up to timeout ticks, M2MB_OS_NOT_AVAILABLE after. */
M2MB_OS_RESULT_E m2mb_os_sem_get(M2MB_OS_SEM_HANDLE sem, UINT32 timeout);
M2MB_OS_RESULT_E m2mb_os_sem_put(M2MB_OS_SEM_HANDLE sem);
M2MB_OS_RESULT_E m2mb_os_sem_deinit(M2MB_OS_SEM_HANDLE sem);

#ifdef __cplusplus
}
#endif

#endif
