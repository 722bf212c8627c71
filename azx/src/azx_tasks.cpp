/* Worker tasks with one message queue and one callback each, kept in a fixed table of 32 slots. */
#include "azx_tasks.h"

#include <stdio.h>
#include <string.h>

#include "azx_log.h"

#define AZX_TASKS_MIN_PRIORITY 1
#define AZX_TASKS_MAX_PRIORITY 32
/* Application priorities 1..32 sit in the platform's user band 201..232. */
#define AZX_TASKS_PLATFORM_PRIO_BASE 200
#define AZX_TASKS_MIN_STACK 1024
#define AZX_TASKS_MIN_MBOX 1

/* Every queue element is exactly one message, measured in the 32-bit words the queue counts in. */
static_assert(sizeof(AZX_TASKS_MESSAGE_T) == 12, "a task message is three 32-bit words");
#define AZX_TASKS_MSG_WORDS (sizeof(AZX_TASKS_MESSAGE_T) / sizeof(UINT32))

static const CHAR* const main_task_name = "M2M_MAIN";

/* Zero at load, so that every slot reads free and isInit reads 0 before azx_tasks_init. */
static AZX_TASKS_PARAMS_T m2mb_tasks;

/* Reserves the lowest free slot at once, before any platform object exists for it, so that a
 * second creation cannot take it meanwhile. -1 before initialisation or with every slot taken. */
static INT8 find_free_task_slot(void) {
  if (m2mb_tasks.isInit == 0) {
    return -1;
  }
  for (INT8 i = 0; i < AZX_TASKS_MAX_TASKS; i++) {
    if (m2mb_tasks.task_slots[i].SlotInUse == 0) {
      m2mb_tasks.task_slots[i].SlotInUse = 1;
      return i;
    }
  }
  return -1;
}

/* A slot that is only reserved has no task yet, so a null handle never matches. */
static INT8 find_slot_by_handle(M2MB_OS_TASK_HANDLE h) {
  for (INT8 i = 0; i < AZX_TASKS_MAX_TASKS; i++) {
    AZX_TASKS_SLOT_T* slot = &m2mb_tasks.task_slots[i];
    if (slot->SlotInUse != 1) {
      continue;
    }
    AZX_LOG_TRACE("comparing task handle %p with current slot %d handle %p\r\n", (void*)h, i,
                  (void*)slot->Task_H);
    if (h != NULL && slot->Task_H == h) {
      return i;
    }
  }
  return -1;
}

/* Maps an id onto its slot index; outside 0..31 when the id is not 1..32. */
static INT8 slot_of_id(INT8 id) { return (INT8)(id - 1); }

static BOOLEAN slot_index_valid(INT8 slot) { return slot >= 0 && slot < AZX_TASKS_MAX_TASKS; }

/* Common body of every worker: one message at a time, each handed to the slot's callback. */
static void Task_EntryFn(void* arg) {
  INT32 slotIndex = (INT32)(MEM_W)arg;
  AZX_LOG_TRACE("slot: %d\r\n", slotIndex);
  /* Only createTask starts this function, always with a slot index; anything else would make us
   * read outside the table. */
  if (slotIndex < 0 || slotIndex >= AZX_TASKS_MAX_TASKS) {
    return;
  }
  AZX_TASKS_SLOT_T* slot = &m2mb_tasks.task_slots[slotIndex];

  /* The slot's buffer holds the same text, so it stands in if the platform cannot tell. */
  const CHAR* taskName = slot->Task_NameBuf;
  MEM_W platformName = 0;
  if (m2mb_os_taskGetItem(m2mb_os_taskGetId(), M2MB_OS_TASK_SEL_CMD_NAME, &platformName, NULL) ==
          M2MB_OS_SUCCESS &&
      platformName != 0) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): m2mb hands the name as a MEM_W
    taskName = (const CHAR*)platformName;
  }
  AZX_LOG_TRACE("\r\n==>Task %s started!\r\n", taskName);

  for (;;) {
    AZX_TASKS_MESSAGE_T msg;
    /* Queue handle and callback are read again for every message: the slot is the only
     * hand-over point between the creating task and this one. */
    if (m2mb_os_q_rx(slot->Task_Queue_H, &msg, M2MB_OS_WAIT_FOREVER) != M2MB_OS_SUCCESS) {
      break;
    }
    AZX_LOG_TRACE(
        "%s received a message: \r\n- type   = %d\r\n- param1 = %d\r\n- param2 = %d\r\n\r\n",
        taskName, msg.type, msg.param1, msg.param2);
    USER_TASK_CB cb = slot->Task_UserCB;
    /* The result is the user's business; a missing callback just swallows the message. */
    if (cb != NULL) {
      (void)cb(msg.type, msg.param1, msg.param2);
    }
  }
  /* Returning ends the task: a receive only fails when the queue is unusable, e.g. destroyed
   * while we waited, and then no message can ever come. */
  AZX_LOG_TRACE("exiting entry function. \r\n");
}

/* Undoes a creation that failed part-way. We also destroy the queue when one was made: a caller
 * that gets an error expects nothing left behind, and repeated failures must not use up the
 * platform's queues. Attribute sets are released by the failing step itself. */
static void release_slot(AZX_TASKS_SLOT_T* slot) {
  if (slot->Task_Queue_H != NULL) {
    (void)m2mb_os_q_deinit(slot->Task_Queue_H);
    slot->Task_Queue_H = NULL;
  }
  slot->Task_H = NULL;
  slot->SlotInUse = 0;
}

INT32 azx_tasks_init(void) {
  for (INT32 i = 0; i < AZX_TASKS_MAX_TASKS; i++) {
    AZX_TASKS_SLOT_T* slot = &m2mb_tasks.task_slots[i];
    slot->Task_H = NULL;
    slot->Task_Queue_H = NULL;
    slot->SlotInUse = 0;
    slot->Task_NameBuf[0] = '\0';
  }
  m2mb_tasks.M2MMain_Handle = m2mb_os_taskGetId();
  m2mb_tasks.isInit = 1;
  return 0;
}

INT32 azx_tasks_createTask(char* task_name, INT32 stack_size, INT32 priority, INT32 msg_q_size,
                           USER_TASK_CB cb) {
  if (m2mb_tasks.isInit == 0) {
    AZX_LOG_ERROR("m2m task first init not performed yet\r\n");
    return AZX_TASKS_NOTINIT_ERR;
  }
  if (priority < AZX_TASKS_MIN_PRIORITY || priority > AZX_TASKS_MAX_PRIORITY) {
    AZX_LOG_ERROR("priority out of bounds\r\n");
    return AZX_TASKS_WRONG_PRIO_ERR;
  }
  if (stack_size < AZX_TASKS_MIN_STACK || stack_size > M2M_OS_TASK_STACK_LIMIT) {
    AZX_LOG_ERROR("stack size out of bounds\r\n");
    return AZX_TASKS_STACK_SIZE_ERR;
  }
  if (msg_q_size < AZX_TASKS_MIN_MBOX || msg_q_size > AZX_TASKS_MBOX_LIMIT) {
    AZX_LOG_ERROR("message queue size out of bounds\r\n");
    return AZX_TASKS_MSG_Q_SIZE_ERR;
  }
  const UINT32 platformPriority = (UINT32)(AZX_TASKS_PLATFORM_PRIO_BASE + priority);
  const UINT32 queueAreaBytes = (UINT32)(sizeof(AZX_TASKS_MESSAGE_T) * (UINT32)msg_q_size);

  INT8 slotIndex = find_free_task_slot();
  if (slotIndex < 0) {
    AZX_LOG_ERROR("No free slots!\r\n");
    return AZX_TASKS_NO_FREE_SLOTS_ERR;
  }
  AZX_TASKS_SLOT_T* slot = &m2mb_tasks.task_slots[slotIndex];
  const INT32 id = slotIndex + 1;

  memset(slot->Task_NameBuf, 0, sizeof(slot->Task_NameBuf));
  if (task_name != NULL) {
    /* The buffer was cleared above, so the cut name stays terminated. */
    size_t len = strnlen(task_name, sizeof(slot->Task_NameBuf) - 1);
    memcpy(slot->Task_NameBuf, task_name, len);
  } else {
    snprintf(slot->Task_NameBuf, sizeof(slot->Task_NameBuf), "Task%d", (int)id);
  }
  AZX_LOG_TRACE("task_name_buf: %s\r\n", slot->Task_NameBuf);

  slot->Task_UserCB = cb;
  AZX_LOG_TRACE("Create task messages queue\r\n");

  M2MB_OS_Q_ATTR_HANDLE qAttr = NULL;
  if (m2mb_os_q_setAttrItem(&qAttr, 1, (MEM_W)M2MB_OS_Q_SEL_CMD_CREATE_ATTR, (MEM_W)NULL) !=
      M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("SET QUEUE ATTRIBUTES - FAIL  --> SKIP QUEUE CREATION !!!\r\n");
    release_slot(slot);
    return AZX_TASKS_Q_ATTRIB_SET_ERR;
  }
  if (m2mb_os_q_setAttrItem(&qAttr, 2, (MEM_W)M2MB_OS_Q_SEL_CMD_MSG_SIZE,
                            (MEM_W)AZX_TASKS_MSG_WORDS, (MEM_W)M2MB_OS_Q_SEL_CMD_QSIZE,
                            (MEM_W)queueAreaBytes) != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("SET QUEUE ATTRIBUTES - FAIL\r\n");
    /* The attribute set exists by now; it would leak with every failed attempt. */
    if (qAttr != NULL) {
      (void)m2mb_os_q_setAttrItem(&qAttr, 1, (MEM_W)M2MB_OS_Q_SEL_CMD_DEL_ATTR, (MEM_W)NULL);
    }
    release_slot(slot);
    return AZX_TASKS_Q_ATTRIB_SET_ERR;
  }
  AZX_LOG_TRACE("Set queue attributes done\r\n");

  if (m2mb_os_q_init(&slot->Task_Queue_H, qAttr) != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("QUEUE CREATE - FAIL\r\n");
    /* A refused attribute set stays ours. */
    if (qAttr != NULL) {
      (void)m2mb_os_q_setAttrItem(&qAttr, 1, (MEM_W)M2MB_OS_Q_SEL_CMD_DEL_ATTR, (MEM_W)NULL);
    }
    slot->Task_Queue_H = NULL;
    release_slot(slot);
    return AZX_TASKS_Q_INIT_ERR;
  }
  AZX_LOG_TRACE("QUEUE CREATE - PASS\r\n");

  M2MB_OS_TASK_ATTR_HANDLE tAttr = NULL;
  if (m2mb_os_taskSetAttrItem(&tAttr, 7, (MEM_W)M2MB_OS_TASK_SEL_CMD_CREATE_ATTR, (MEM_W)NULL,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_STACK_SIZE, (MEM_W)stack_size,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_NAME, (MEM_W)slot->Task_NameBuf,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_PRIORITY, (MEM_W)platformPriority,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_PREEMPTIONTH, (MEM_W)platformPriority,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_AUTOSTART, (MEM_W)M2MB_OS_TASK_AUTOSTART,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_USRNAME,
                              (MEM_W)slot->Task_NameBuf) != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("SET TASK ATTRIBUTES - FAIL\r\n");
    /* The set may have been made before a later item was refused. */
    if (tAttr != NULL) {
      (void)m2mb_os_taskSetAttrItem(&tAttr, 1, (MEM_W)M2MB_OS_TASK_SEL_CMD_DEL_ATTR, (MEM_W)NULL);
    }
    release_slot(slot);
    return AZX_TASKS_ATTRIB_SET_ERR;
  }
  AZX_LOG_TRACE("SET TASK ATTRIBUTES - PASS\r\n");
  AZX_LOG_TRACE("Creating the task\r\n");

  // NOLINTNEXTLINE(performance-no-int-to-ptr): the slot rides in the task argument
  if (m2mb_os_taskCreate(&slot->Task_H, tAttr, Task_EntryFn, (void*)(MEM_W)slotIndex) !=
      M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("TASK CREATION FAIL\r\n");
    (void)m2mb_os_taskSetAttrItem(&tAttr, 1, (MEM_W)M2MB_OS_TASK_SEL_CMD_DEL_ATTR, (MEM_W)NULL);
    release_slot(slot);
    return AZX_TASKS_CREATE_ERR;
  }
  if (slot->Task_H == NULL) {
    AZX_LOG_ERROR("INVALID TASK HANDLE - FAIL\r\n");
    /* Without a handle the task cannot be destroyed; taking its queue away ends it if it runs. */
    release_slot(slot);
    return AZX_TASKS_NOTINIT_ERR;
  }
  AZX_LOG_TRACE("Task created successfully with handle %p\r\n", (void*)slot->Task_H);
  return id;
}

INT32 azx_tasks_sendMessageToTask(INT8 TaskProcID, INT32 type, INT32 param1, INT32 param2) {
  if (m2mb_tasks.isInit == 0) {
    AZX_LOG_ERROR("m2m task first init not performed yet\r\n");
    return AZX_TASKS_NOTINIT_ERR;
  }
  INT8 slotIndex = slot_of_id(TaskProcID);
  if (!slot_index_valid(slotIndex)) {
    AZX_LOG_ERROR("task id %d not valid!\r\n", TaskProcID);
    return AZX_TASKS_INVALID_ID_ERR;
  }
  AZX_TASKS_SLOT_T* slot = &m2mb_tasks.task_slots[slotIndex];
  if (slot->SlotInUse == 0) {
    AZX_LOG_ERROR("task id %d not existing\r\n", TaskProcID);
    return AZX_TASKS_ID_NOT_DEFINED_ERR;
  }

  AZX_TASKS_MESSAGE_T msg;
  msg.type = type;
  msg.param1 = param1;
  msg.param2 = param2;
  AZX_LOG_TRACE("message ==> type=%d; par1=%d; par2=%d\r\n", msg.type, msg.param1, msg.param2);
  /* No waiting for room: a sender must never be held up by a busy worker, so a full queue
   * drops the message and says so. */
  M2MB_OS_RESULT_E res = m2mb_os_q_tx(slot->Task_Queue_H, &msg, 0);
  if (res != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Send message to Task %d failed; error %d\r\n", TaskProcID, (int)res);
    return AZX_TASKS_MSG_SEND_ERR;
  }
  AZX_LOG_TRACE("Message sent.\r\n");
  return AZX_TASKS_OK;
}

/* A failure part-way returns the platform's code and leaves the slot in use with whatever is
 * left, so that the caller may try again on the same id. */
INT32 azx_tasks_destroyTask(INT8 TaskProcID) {
  if (m2mb_tasks.isInit == 0) {
    AZX_LOG_ERROR("m2m task first init not performed yet\r\n");
    return AZX_TASKS_NOTINIT_ERR;
  }
  INT8 slotIndex = slot_of_id(TaskProcID);
  if (!slot_index_valid(slotIndex)) {
    AZX_LOG_ERROR("task id %d not valid!\r\n", TaskProcID);
    return AZX_TASKS_INVALID_ID_ERR;
  }
  AZX_TASKS_SLOT_T* slot = &m2mb_tasks.task_slots[slotIndex];
  if (slot->SlotInUse == 0) {
    AZX_LOG_ERROR("task id %d not existing\r\n", TaskProcID);
    return AZX_TASKS_ID_NOT_DEFINED_ERR;
  }

  M2MB_OS_RESULT_E res = m2mb_os_taskTerminate(slot->Task_H);
  if (res != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Cannot terminate task %d\r\n", TaskProcID);
    return (INT32)res;
  }
  res = m2mb_os_taskDelete(slot->Task_H);
  if (res != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Cannot delete task %d\r\n", TaskProcID);
    return (INT32)res;
  }
  res = m2mb_os_q_clear(slot->Task_Queue_H);
  if (res != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Cannot clear task %d queue \r\n", TaskProcID);
    return (INT32)res;
  }
  res = m2mb_os_q_deinit(slot->Task_Queue_H);
  if (res != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Cannot deinit task %d queue \r\n", TaskProcID);
    return (INT32)res;
  }
  slot->Task_H = NULL;
  slot->Task_Queue_H = NULL;
  slot->SlotInUse = 0;
  return 0;
}

INT32 azx_tasks_getEnqueuedCount(INT8 task_id) {
  /* An id outside 1..32 or a free slot has no queue to count: we answer -1, the same as when the
   * platform cannot count, without touching the table outside its bounds and without logging,
   * since there was no platform error to report. Before initialisation every slot reads free. */
  INT8 slotIndex = slot_of_id(task_id);
  if (!slot_index_valid(slotIndex) || m2mb_tasks.task_slots[slotIndex].SlotInUse == 0) {
    return -1;
  }
  MEM_W count = 0;
  M2MB_OS_RESULT_E res = m2mb_os_q_getItem(m2mb_tasks.task_slots[slotIndex].Task_Queue_H,
                                           M2MB_OS_Q_SEL_CMD_ENQUEUED, &count, NULL);
  if (res != M2MB_OS_SUCCESS) {
    AZX_LOG_ERROR("Cannot read enqueued message count: %d\r\n", (int)res);
    return -1;
  }
  return (INT32)count;
}

char* azx_tasks_getCurrentTaskName(char* name) {
  if (name == NULL) {
    return NULL;
  }
  M2MB_OS_TASK_HANDLE self = m2mb_os_taskGetId();
  if (self == m2mb_tasks.M2MMain_Handle) {
    snprintf(name, AZX_TASKS_NAME_SIZE, "%s", main_task_name);
    return name;
  }
  MEM_W platformName = 0;
  if (m2mb_os_taskGetItem(self, M2MB_OS_TASK_SEL_CMD_NAME, &platformName, NULL) !=
          M2MB_OS_SUCCESS ||
      platformName == 0) {
    return NULL;
  }
  /* Our own names always fit; names of tasks made elsewhere are cut at the buffer size that the
   * header asks callers to provide. */
  // NOLINTNEXTLINE(performance-no-int-to-ptr): m2mb hands the name as a MEM_W
  snprintf(name, AZX_TASKS_NAME_SIZE, "%s", (const CHAR*)platformName);
  return name;
}

INT32 azx_tasks_getCurrentTaskId(void) { return find_slot_by_handle(m2mb_os_taskGetId()) + 1; }

void azx_sleep_ms(UINT32 ms) { (void)m2mb_os_taskSleep(M2MB_OS_MS2TICKS(ms)); }
