// Fault points: a platform call fails under its own name, the one scenarios and tests arm it by.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "m2mb_fs_posix.h"
#include "m2mb_gpio.h"
#include "m2mb_os_api.h"
#include "m2mb_os_ev.h"
#include "m2mb_os_q.h"
#include "m2mb_os_sem.h"
#include "m2mb_rtc.h"
#include "module_fixture.h"

namespace {

// One call of the platform function, true when it succeeded; what it made is undone by calls of
// other kinds.
using Call = bool (*)();

// One row of the table at the end: a probe and the name its fault is armed by. The name also
// becomes the test's name, so it has to be unique and hold just letters, digits and underscores.
struct FaultPointCase {
  const char* name;  // the platform call, as a fault names it
  Call call;
};

// Each attribute call makes its object, sets a field and deletes it again, in one call.
bool taskAttr() {
  M2MB_OS_TASK_ATTR_HANDLE attr = nullptr;
  // The 3 counts the command and value pairs that follow: create, priority, delete. The null
  // handle afterwards shows that the delete took effect as well, so repeated calls leave no
  // attributes behind.
  return m2mb_os_taskSetAttrItem(&attr, 3, (MEM_W)M2MB_OS_TASK_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                                 (MEM_W)M2MB_OS_TASK_SEL_CMD_PRIORITY, (MEM_W)100,
                                 (MEM_W)M2MB_OS_TASK_SEL_CMD_DEL_ATTR,
                                 (MEM_W)0) == M2MB_OS_SUCCESS &&
         attr == nullptr;
}

bool queueAttr() {
  M2MB_OS_Q_ATTR_HANDLE attr = nullptr;
  // The pairs travel as variable arguments, which the compiler does not convert to the type the
  // callee reads, so every command and value is cast to MEM_W.
  return m2mb_os_q_setAttrItem(&attr, 3, (MEM_W)M2MB_OS_Q_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                               (MEM_W)M2MB_OS_Q_SEL_CMD_QSIZE, (MEM_W)64,
                               (MEM_W)M2MB_OS_Q_SEL_CMD_DEL_ATTR, (MEM_W)0) == M2MB_OS_SUCCESS &&
         attr == nullptr;
}

bool semaphoreAttr() {
  M2MB_OS_SEM_ATTR_HANDLE attr = nullptr;
  return m2mb_os_sem_setAttrItem(&attr, 3, (MEM_W)M2MB_OS_SEM_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                                 (MEM_W)M2MB_OS_SEM_SEL_CMD_COUNT, (MEM_W)1,
                                 (MEM_W)M2MB_OS_SEM_SEL_CMD_DEL_ATTR,
                                 (MEM_W)0) == M2MB_OS_SUCCESS &&
         attr == nullptr;
}

bool eventAttr() {
  M2MB_OS_EV_ATTR_HANDLE attr = nullptr;
  return m2mb_os_ev_setAttrItem(&attr, 3, (MEM_W)M2MB_OS_EV_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                                (MEM_W)M2MB_OS_EV_SEL_CMD_NAME, (MEM_W) "flags",
                                (MEM_W)M2MB_OS_EV_SEL_CMD_DEL_ATTR, (MEM_W)0) == M2MB_OS_SUCCESS &&
         attr == nullptr;
}

bool fileOpen() {
  // O_CREAT lets the first call succeed with no file there, and closing at once keeps the repeated
  // calls of one test from piling up descriptors. The close goes by another name, so it does not
  // count towards a fault armed for the open.
  INT32 fd = m2mb_fs_open("/data/azc/mod/fault_point.txt", O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) m2mb_fs_close(fd);
  return fd >= 0;
}

bool gpioOpen() {
  INT32 fd = m2mb_gpio_open("/dev/GPIO4", 0);
  if (fd >= 0) m2mb_gpio_close(fd);
  return fd >= 0;
}

bool rtcOpen() {
  INT32 fd = m2mb_rtc_open("/dev/rtc0", 0);
  if (fd >= 0) m2mb_rtc_close(fd);
  return fd >= 0;
}

class PlatformFaultPoint : public vmtest::ModuleTest,
                           public ::testing::WithParamInterface<FaultPointCase> {};

TEST_P(PlatformFaultPoint, FailsUnderItsOwnNameOnly) {
  const FaultPointCase& c = GetParam();
  EXPECT_TRUE(c.call()) << "unarmed";
  // The armed name extends the real one, so matching by prefix would make the next call fail.
  vm::module().faults().arm(std::string(c.name) + "_other", 1);
  EXPECT_TRUE(c.call()) << "another name armed";
  vm::module().faults().clear();
  // The count starts at arming: the two calls made above do not use it up. With 2, the next call
  // passes, the one after it fails and the third passes again, so the fault fires once.
  vm::module().faults().arm(c.name, 2);
  EXPECT_TRUE(c.call()) << "the call before the armed one";
  EXPECT_FALSE(c.call()) << "the armed call";
  EXPECT_TRUE(c.call()) << "the call after it";
}

INSTANTIATE_TEST_SUITE_P(Calls, PlatformFaultPoint,
                         ::testing::Values(FaultPointCase{"m2mb_os_taskSetAttrItem", taskAttr},
                                           FaultPointCase{"m2mb_os_q_setAttrItem", queueAttr},
                                           FaultPointCase{"m2mb_os_sem_setAttrItem", semaphoreAttr},
                                           FaultPointCase{"m2mb_os_ev_setAttrItem", eventAttr},
                                           FaultPointCase{"m2mb_fs_open", fileOpen},
                                           FaultPointCase{"m2mb_gpio_open", gpioOpen},
                                           FaultPointCase{"m2mb_rtc_open", rtcOpen}),
                         [](const ::testing::TestParamInfo<FaultPointCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
