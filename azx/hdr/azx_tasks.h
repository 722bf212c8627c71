/* A fixed table of worker tasks, each with a message queue and one callback. */
#ifndef AZX_TASKS_H
#define AZX_TASKS_H

#include "m2mb_os_api.h"
#include "m2mb_os_q.h"
#include "m2mb_types.h"

#define AZX_TASKS_STACK_S 2048
#define AZX_TASKS_STACK_M 4096
#define AZX_TASKS_STACK_L 8192
#define AZX_TASKS_STACK_XL 16384
#define M2M_OS_TASK_STACK_LIMIT 32768

#define AZX_TASKS_MBOX_S 10
#define AZX_TASKS_MBOX_M 50
#define AZX_TASKS_MBOX_L 100
#define AZX_TASKS_MBOX_LIMIT 100

#define AZX_TASKS_MAX_TASKS 32

/* Bytes of a task name buffer, terminator included: names made here hold at most 63 characters. */
#define AZX_TASKS_NAME_SIZE 64

typedef enum {
  AZX_TASKS_OK = 1,
  AZX_TASKS_NOTINIT_ERR = -1,
  AZX_TASKS_WRONG_PRIO_ERR = -2,
  AZX_TASKS_STACK_SIZE_ERR = -3,
  AZX_TASKS_MSG_Q_SIZE_ERR = -4,
  AZX_TASKS_NO_FREE_SLOTS_ERR = -5,
  AZX_TASKS_ALLOC_ERR = -6,
  AZX_TASKS_Q_ATTRIB_SET_ERR = -7,
  AZX_TASKS_Q_INIT_ERR = -8,
  AZX_TASKS_ATTRIB_SET_ERR = -9,
  AZX_TASKS_CREATE_ERR = -10,
  AZX_TASKS_INVALID_ID_ERR = -20,
  AZX_TASKS_ID_NOT_DEFINED_ERR = -21,
  AZX_TASKS_MSG_SEND_ERR = -22
} AZX_TASKS_ERR_E;

typedef struct {
  INT32 type;
  INT32 param1;
  INT32 param2;
} AZX_TASKS_MESSAGE_T;

typedef INT32 (*USER_TASK_CB)(INT32 type, INT32 param1, INT32 param2);

typedef struct {
  M2MB_OS_TASK_HANDLE Task_H;
  M2MB_OS_Q_HANDLE Task_Queue_H;
  USER_TASK_CB Task_UserCB;
  UINT8 SlotInUse;
  CHAR Task_NameBuf[AZX_TASKS_NAME_SIZE];
} AZX_TASKS_SLOT_T;

typedef struct {
  AZX_TASKS_SLOT_T task_slots[AZX_TASKS_MAX_TASKS];
  M2MB_OS_TASK_HANDLE M2MMain_Handle;
  INT8 isInit;
} AZX_TASKS_PARAMS_T;

INT32 azx_tasks_init(void);
INT32 azx_tasks_createTask(char* task_name, INT32 stack_size, INT32 priority, INT32 msg_q_size,
                           USER_TASK_CB cb);
INT32 azx_tasks_sendMessageToTask(INT8 TaskProcID, INT32 type, INT32 param1, INT32 param2);
INT32 azx_tasks_destroyTask(INT8 TaskProcID);
INT32 azx_tasks_getEnqueuedCount(INT8 task_id);
/* `name` must hold AZX_TASKS_NAME_SIZE bytes; longer names of other tasks are cut to fit. */
char* azx_tasks_getCurrentTaskName(char* name);
INT32 azx_tasks_getCurrentTaskId(void);

/* Suspends the calling task for that many milliseconds. */
void azx_sleep_ms(UINT32 ms);

#endif
