/* Tasks, ticks and sleeps. */
#ifndef M2MB_OS_API_H
#define M2MB_OS_API_H

#include "m2mb_os_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct M2MB_OS_TASK_S* M2MB_OS_TASK_HANDLE;
typedef struct M2MB_OS_TASK_ATTR_S* M2MB_OS_TASK_ATTR_HANDLE;
typedef void (*M2MB_OS_TASK_ENTRY)(void* arg);

/* Commands of m2mb_os_taskSetAttrItem and m2mb_os_taskGetItem. */
typedef enum {
  M2MB_OS_TASK_SEL_CMD_CREATE_ATTR = 0,
  M2MB_OS_TASK_SEL_CMD_DEL_ATTR = 1,
  M2MB_OS_TASK_SEL_CMD_NAME = 2,
  M2MB_OS_TASK_SEL_CMD_USRNAME = 3,
  M2MB_OS_TASK_SEL_CMD_STACK_SIZE = 4,
  M2MB_OS_TASK_SEL_CMD_PRIORITY = 5,
  M2MB_OS_TASK_SEL_CMD_PREEMPTIONTH = 6,
  M2MB_OS_TASK_SEL_CMD_AUTOSTART = 7,
  M2MB_OS_TASK_SEL_CMD_STATE = 8
} M2MB_OS_TASK_SEL_CMD_E;

/* Values of M2MB_OS_TASK_SEL_CMD_AUTOSTART. */
#define M2MB_OS_TASK_AUTOSTART 1
#define M2MB_OS_TASK_NOT_START 0

/*
 * Sets attribute items: after the count come that many pairs (command, value), every one of them
 * passed as MEM_W. M2MB_OS_TASK_SEL_CMD_CREATE_ATTR first makes a new attribute set into *pAttr;
 * M2MB_OS_TASK_SEL_CMD_DEL_ATTR releases it.
 */
M2MB_OS_RESULT_E m2mb_os_taskSetAttrItem(M2MB_OS_TASK_ATTR_HANDLE* pAttr, UINT32 nCmds, ...);
/* Creates a task from the attribute set, which the task then owns (also when creation fails,
 * the caller may still release it with M2MB_OS_TASK_SEL_CMD_DEL_ATTR). */
M2MB_OS_RESULT_E m2mb_os_taskCreate(M2MB_OS_TASK_HANDLE* pTask, M2MB_OS_TASK_ATTR_HANDLE attr,
                                    M2MB_OS_TASK_ENTRY entry, void* arg);
M2MB_OS_TASK_HANDLE m2mb_os_taskGetId(void);
/* Reads one item of a task; for M2MB_OS_TASK_SEL_CMD_NAME *pOut receives a pointer to its name. */
M2MB_OS_RESULT_E m2mb_os_taskGetItem(M2MB_OS_TASK_HANDLE task, M2MB_OS_TASK_SEL_CMD_E cmd,
                                     MEM_W* pOut, void* pIn);
/* Stops a task for good: it never runs application code again. */
M2MB_OS_RESULT_E m2mb_os_taskTerminate(M2MB_OS_TASK_HANDLE task);
/* Deletes a terminated task. */
M2MB_OS_RESULT_E m2mb_os_taskDelete(M2MB_OS_TASK_HANDLE task);
/* Suspends the calling task for that many ticks. */
M2MB_OS_RESULT_E m2mb_os_taskSleep(UINT32 ticks);

/* Ticks since the module booted; ticks times the tick length is the uptime in milliseconds. */
UINT32 m2mb_os_getSysTicks(void);
FLOAT32 m2mb_os_getSysTickDuration_ms(void);

#ifdef __cplusplus
}
#endif

#endif
