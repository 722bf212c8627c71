/* Results, wait values and tick conversion of the operating-system services. */
#ifndef M2MB_OS_TYPES_H
#define M2MB_OS_TYPES_H

#include "m2mb_types.h"

/* Result of task, queue, semaphore and event calls: 0 is success, every failure is positive. */
typedef enum {
  M2MB_OS_SUCCESS = 0,
  M2MB_OS_FAIL = 1,
  M2MB_OS_INVALID_ARG = 2,
  M2MB_OS_NOT_INIT = 3,
  M2MB_OS_QUEUE_FULL = 4,
  M2MB_OS_QUEUE_EMPTY = 5,
  M2MB_OS_NO_EVENTS = 6,
  M2MB_OS_NO_INSTANCE = 7,
  M2MB_OS_WAIT_ABORTED = 8,
  M2MB_OS_TASK_ERROR = 9,
  M2MB_OS_NOT_AVAILABLE = 10
} M2MB_OS_RESULT_E;

/* Waits are given in ticks: 0 does not wait, all bits set waits without limit. */
#define M2MB_OS_NO_WAIT 0U
#define M2MB_OS_WAIT_FOREVER 0xFFFFFFFFU

/* One tick is one millisecond; m2mb_os_getSysTickDuration_ms reports the same length. */
#define M2MB_OS_TICK_MS 1U
#define M2MB_OS_MS2TICKS(ms) ((UINT32)(ms) / M2MB_OS_TICK_MS)
#define M2MB_OS_TICKS2MS(ticks) ((UINT32)(ticks)*M2MB_OS_TICK_MS)

#endif
