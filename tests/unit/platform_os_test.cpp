// Tasks and semaphores of the platform: a terminated task runs none of its code again.
#include <gtest/gtest.h>

#include <atomic>

#include "m2mb_os_api.h"
#include "m2mb_os_sem.h"
#include "module_fixture.h"

namespace {

class PlatformOs : public vmtest::ModuleTest {};

M2MB_OS_SEM_HANDLE freeSemaphore = nullptr;
std::atomic<bool> terminated{false};
std::atomic<int> stepsAfterTerminate{0};

M2MB_OS_SEM_HANDLE makeSemaphore(UINT32 count) {
  M2MB_OS_SEM_ATTR_HANDLE attr = nullptr;
  EXPECT_EQ(m2mb_os_sem_setAttrItem(&attr, 3, (MEM_W)M2MB_OS_SEM_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                                    (MEM_W)M2MB_OS_SEM_SEL_CMD_COUNT, (MEM_W)count,
                                    (MEM_W)M2MB_OS_SEM_SEL_CMD_TYPE, (MEM_W)M2MB_OS_SEM_GEN),
            M2MB_OS_SUCCESS);
  M2MB_OS_SEM_HANDLE sem = nullptr;
  EXPECT_EQ(m2mb_os_sem_init(&sem, attr), M2MB_OS_SUCCESS);
  return sem;
}

// Runs without a platform call until another task has terminated it, then takes a semaphore that
// is free: a get that never has to wait is still the platform call at which it stops.
void busyThenTakesAFreeSemaphore(void*) {
  while (!terminated.load()) {
  }
  m2mb_os_sem_get(freeSemaphore, M2MB_OS_WAIT_FOREVER);
  stepsAfterTerminate.fetch_add(1);
  m2mb_os_sem_get(freeSemaphore, M2MB_OS_NO_WAIT);
  stepsAfterTerminate.fetch_add(1);
}

TEST_F(PlatformOs, ATerminatedTaskStopsAtAGetOfAFreeSemaphore) {
  freeSemaphore = makeSemaphore(2);
  M2MB_OS_TASK_ATTR_HANDLE attr = nullptr;
  ASSERT_EQ(
      m2mb_os_taskSetAttrItem(&attr, 4, (MEM_W)M2MB_OS_TASK_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_NAME, (MEM_W) "QUITTER",
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_STACK_SIZE, (MEM_W)8192,
                              (MEM_W)M2MB_OS_TASK_SEL_CMD_AUTOSTART, (MEM_W)M2MB_OS_TASK_AUTOSTART),
      M2MB_OS_SUCCESS);
  M2MB_OS_TASK_HANDLE task = nullptr;
  ASSERT_EQ(m2mb_os_taskCreate(&task, attr, busyThenTakesAFreeSemaphore, nullptr), M2MB_OS_SUCCESS);
  // The task runs (it waits on nothing) when it is terminated.
  ASSERT_EQ(m2mb_os_taskTerminate(task), M2MB_OS_SUCCESS);
  terminated = true;
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(1000));
  EXPECT_EQ(stepsAfterTerminate.load(), 0);
  // The semaphore was not taken either: both of its counts are there for others.
  EXPECT_EQ(m2mb_os_sem_get(freeSemaphore, M2MB_OS_NO_WAIT), M2MB_OS_SUCCESS);
  EXPECT_EQ(m2mb_os_sem_get(freeSemaphore, M2MB_OS_NO_WAIT), M2MB_OS_SUCCESS);
  EXPECT_EQ(m2mb_os_sem_get(freeSemaphore, M2MB_OS_NO_WAIT), M2MB_OS_NOT_AVAILABLE);
}

}  // namespace
