// The worker task table: bounds, ids and names, delivery in the worker's context, errors.
#include "azx_tasks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "azx_log.h"
#include "faults.h"
#include "m2mb_os.h"
#include "module_fixture.h"

namespace {

// What a callback saw, taken in the worker's own context.
struct Delivery {
  INT32 type;
  INT32 param1;
  INT32 param2;
  // Taken from the framework, while the priority and stack size below come from the platform, so a
  // test can compare both views of the same task.
  INT32 taskId;
  std::string taskName;
  // The platform's number, which is 200 above the priority given to the framework.
  MEM_W platformPriority;
  MEM_W stackSize;
};

// Callbacks run in the worker tasks while the test reads, so deliveries is accessed only with this
// lock held.
std::mutex deliveriesMutex;
// Kept in order of arrival across all workers. Tests compare its exact size and rely on it being
// empty when they begin.
std::vector<Delivery> deliveries;
// When set, every callback waits on it after recording, so that its worker stays busy.
M2MB_OS_SEM_HANDLE gate = nullptr;

INT32 recordDelivery(INT32 type, INT32 param1, INT32 param2) {
  Delivery d{type, param1, param2, azx_tasks_getCurrentTaskId(), "", 0, 0};
  char name[AZX_TASKS_NAME_SIZE];
  const char* got = azx_tasks_getCurrentTaskName(name);
  // A std::string must not be built from a null pointer, so a failed name lookup is stored as a
  // visible text.
  d.taskName = got != nullptr ? got : "<null>";
  m2mb_os_taskGetItem(m2mb_os_taskGetId(), M2MB_OS_TASK_SEL_CMD_PRIORITY, &d.platformPriority,
                      nullptr);
  m2mb_os_taskGetItem(m2mb_os_taskGetId(), M2MB_OS_TASK_SEL_CMD_STACK_SIZE, &d.stackSize, nullptr);
  {
    // The inner block releases the lock before the wait on the gate. If it were held there,
    // delivered() would block the test while a worker is parked.
    std::lock_guard<std::mutex> lock(deliveriesMutex);
    deliveries.push_back(d);
  }
  // The entry is already stored at this point, so a test can see a message as delivered while its
  // worker is still busy with it.
  if (gate != nullptr) m2mb_os_sem_get(gate, M2MB_OS_WAIT_FOREVER);
  return 0;
}

std::vector<Delivery> delivered() {
  // Returns a copy made under the lock, so the caller can walk through it while workers go on
  // adding entries.
  std::lock_guard<std::mutex> lock(deliveriesMutex);
  return deliveries;
}

// The framework takes a mutable name; tests pass literals.
INT32 create(const char* name, INT32 stackSize = AZX_TASKS_STACK_S, INT32 priority = 1,
             INT32 queueSize = AZX_TASKS_MBOX_S, USER_TASK_CB cb = recordDelivery) {
  // Null is passed on as it is, because the framework then makes a name from the id, such as
  // Task2.
  if (name == nullptr) return azx_tasks_createTask(nullptr, stackSize, priority, queueSize, cb);
  // The + 1 takes the terminating zero along. The copy lasts only for this call, so names read
  // later in the worker do not come from this buffer.
  std::vector<char> buf(name, name + std::strlen(name) + 1);
  return azx_tasks_createTask(buf.data(), stackSize, priority, queueSize, cb);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after the last hit, so overlapping hits count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Logger at TRACE on USB0, so that both the error and the trace lines can be checked.
class AzxTasksUninitTest : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    // The module has to be up before the logger is started on it, so the base class goes first.
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_TRACE, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
  }
  void TearDown() override {
    // A fault that was armed but not used up could otherwise strike a platform call made during
    // the teardown.
    vm::module().faults().clear();
    ModuleTest::TearDown();
  }
};

class AzxTasksTest : public AzxTasksUninitTest {
 protected:
  void SetUp() override {
    AzxTasksUninitTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a table
    // that was not set up.
    ASSERT_EQ(azx_tasks_init(), 0);
  }
  // Lets every worker take what is waiting for it: time only moves once they all block.
  static void settle() { azx_sleep_ms(10); }
  // Creates the gate with a count of 0, so the first callback that reaches it blocks. Call it
  // before the worker gets a message, because recordDelivery reads the pointer without a lock.
  void closeGate() {
    M2MB_OS_SEM_ATTR_HANDLE attr = nullptr;
    ASSERT_EQ(m2mb_os_sem_setAttrItem(&attr, 2, (MEM_W)M2MB_OS_SEM_SEL_CMD_CREATE_ATTR,
                                      (MEM_W) nullptr, (MEM_W)M2MB_OS_SEM_SEL_CMD_COUNT, (MEM_W)0),
              M2MB_OS_SUCCESS);
    ASSERT_EQ(m2mb_os_sem_init(&gate, attr), M2MB_OS_SUCCESS);
  }
  // One put lets one callback return. Puts may be made ahead: the semaphore keeps the count for
  // callbacks that arrive later.
  void openGate(int times) {
    for (int i = 0; i < times; ++i) m2mb_os_sem_put(gate);
  }
};

TEST_F(AzxTasksUninitTest, EveryOperationBeforeInitFailsWithNotInit) {
  EXPECT_EQ(create("EARLY"), AZX_TASKS_NOTINIT_ERR);
  EXPECT_EQ(azx_tasks_sendMessageToTask(1, 0, 0, 0), AZX_TASKS_NOTINIT_ERR);
  EXPECT_EQ(azx_tasks_destroyTask(1), AZX_TASKS_NOTINIT_ERR);
  std::string log = usb0();
  // Three refused calls give three equal messages. The function names checked below tell which
  // call each line came from.
  EXPECT_EQ(occurrences(log, "m2m task first init not performed yet\r\n"), 3u) << log;
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("azx_tasks_createTask"), std::string::npos);
  EXPECT_NE(log.find("azx_tasks_sendMessageToTask"), std::string::npos);
  EXPECT_NE(log.find("azx_tasks_destroyTask"), std::string::npos);
  // No table lookup before init may find anything.
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), -1);
  // Zero means "not a worker", so it is a valid answer even before init.
  EXPECT_EQ(azx_tasks_getCurrentTaskId(), 0);
}

TEST_F(AzxTasksTest, MainTaskIsNamedM2MMainAndHasIdZero) {
  char name[AZX_TASKS_NAME_SIZE];
  EXPECT_STREQ(azx_tasks_getCurrentTaskName(name), "M2M_MAIN");
  // The result is the caller's own buffer, so it lives as long as that buffer does.
  EXPECT_EQ(azx_tasks_getCurrentTaskName(name), name);
  EXPECT_EQ(azx_tasks_getCurrentTaskId(), 0);
  // Workers existing does not make the main task one of them.
  ASSERT_EQ(create("W"), 1);
  EXPECT_EQ(azx_tasks_getCurrentTaskId(), 0);
  EXPECT_STREQ(azx_tasks_getCurrentTaskName(name), "M2M_MAIN");
}

TEST_F(AzxTasksTest, SleepAdvancesDeviceTimeByThatManyMilliseconds) {
  double t0 = elapsedMs();
  azx_sleep_ms(250);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 250.0);
  // A sleep of zero returns without moving device time.
  azx_sleep_ms(0);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 250.0);
}

// ---- creation bounds ----

struct BoundsCase {
  const char* name;
  INT32 priority;
  INT32 stackSize;
  INT32 queueSize;
  // Ids are positive and error codes negative, which lets one field hold both; the test branches
  // on the sign.
  INT32 expected;         // the id 1 or an error code
  const char* errorText;  // logged at error level for an error code
};

class AzxTasksBoundsTest : public AzxTasksTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(AzxTasksBoundsTest, CreationAcceptsOnlyValuesWithinBounds) {
  const BoundsCase& c = GetParam();
  // Closed before the worker exists, so that its first callback is sure to stop there.
  closeGate();
  ASSERT_EQ(create("BOUND", c.stackSize, c.priority, c.queueSize), c.expected);
  std::string log = usb0();
  if (c.expected < 0) {
    EXPECT_NE(log.find(std::string("[ERROR]")), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, c.errorText), 1u) << log;
    // A rejected creation reserves nothing.
    EXPECT_EQ(create("NEXT"), 1);
    return;
  }
  // The worker takes one message and holds it; the queue then takes exactly queueSize more.
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 0, 0, 0), AZX_TASKS_OK);
  // Without this pause the first message could still be in the queue, and the last of the
  // queueSize sends would be refused. With a queue size of 1, one message is held, one waits and
  // the third send fails.
  settle();
  for (INT32 i = 1; i <= c.queueSize; ++i) {
    ASSERT_EQ(azx_tasks_sendMessageToTask(1, i, 0, 0), AZX_TASKS_OK) << "message " << i;
  }
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), c.queueSize);
  EXPECT_EQ(azx_tasks_sendMessageToTask(1, -1, 0, 0), AZX_TASKS_MSG_SEND_ERR);
  std::vector<Delivery> got = delivered();
  // The gate stays closed, so exactly the held message has been recorded, however many are
  // waiting.
  ASSERT_EQ(got.size(), 1u);
  // Priority 1 becomes 201 on the platform and 32 becomes 232.
  EXPECT_EQ(got[0].platformPriority, (MEM_W)(200 + c.priority));
  EXPECT_EQ(got[0].stackSize, (MEM_W)c.stackSize);
}

// Each limit is tried on both sides: priorities 1 to 32, stacks of 1024 to 32768 and queues of 1
// to 100 are accepted, and the next value outside is refused with its own code.
const BoundsCase kBoundsCases[] = {
    {"Priority0", 0, 2048, 10, AZX_TASKS_WRONG_PRIO_ERR, "priority out of bounds\r\n"},
    {"Priority1", 1, 2048, 10, 1, nullptr},
    {"Priority32", 32, 2048, 10, 1, nullptr},
    {"Priority33", 33, 2048, 10, AZX_TASKS_WRONG_PRIO_ERR, "priority out of bounds\r\n"},
    {"Stack1023", 5, 1023, 10, AZX_TASKS_STACK_SIZE_ERR, "stack size out of bounds\r\n"},
    {"Stack1024", 5, 1024, 10, 1, nullptr},
    {"Stack32768", 5, 32768, 10, 1, nullptr},
    {"Stack32769", 5, 32769, 10, AZX_TASKS_STACK_SIZE_ERR, "stack size out of bounds\r\n"},
    {"Queue0", 5, 2048, 0, AZX_TASKS_MSG_Q_SIZE_ERR, "message queue size out of bounds\r\n"},
    {"Queue1", 5, 2048, 1, 1, nullptr},
    {"Queue100", 5, 2048, 100, 1, nullptr},
    {"Queue101", 5, 2048, 101, AZX_TASKS_MSG_Q_SIZE_ERR, "message queue size out of bounds\r\n"},
    // Checks run priority, stack, queue: the first bad value decides.
    {"PriorityBeforeStack", 0, 0, 0, AZX_TASKS_WRONG_PRIO_ERR, "priority out of bounds\r\n"},
    {"StackBeforeQueue", 1, 0, 0, AZX_TASKS_STACK_SIZE_ERR, "stack size out of bounds\r\n"},
};

INSTANTIATE_TEST_SUITE_P(AzxTasks, AzxTasksBoundsTest, ::testing::ValuesIn(kBoundsCases),
                         [](const ::testing::TestParamInfo<BoundsCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- ids and names ----

TEST_F(AzxTasksTest, IdsStartAtOneAndReuseTheLowestFreeSlot) {
  EXPECT_EQ(create("A"), 1);
  EXPECT_EQ(create("B"), 2);
  EXPECT_EQ(create("C"), 3);
  // Slot 2 is freed before slot 1, yet D gets 1 and E gets 2: the lowest free id wins, not the one
  // freed first. F gets 4 because C still holds 3.
  EXPECT_EQ(azx_tasks_destroyTask(2), 0);
  EXPECT_EQ(azx_tasks_destroyTask(1), 0);
  EXPECT_EQ(create("D"), 1);
  EXPECT_EQ(create("E"), 2);
  EXPECT_EQ(create("F"), 4);
}

TEST_F(AzxTasksTest, TableHoldsThirtyTwoWorkersAndRefusesTheThirtyThird) {
  // Stops at the first wrong id, since the checks below need a completely full table.
  for (INT32 id = 1; id <= AZX_TASKS_MAX_TASKS; ++id) ASSERT_EQ(create(nullptr), id);
  EXPECT_EQ(occurrences(usb0(), "No free slots!\r\n"), 0u);
  EXPECT_EQ(create("ONE_TOO_MANY"), AZX_TASKS_NO_FREE_SLOTS_ERR);
  std::string log = usb0();
  EXPECT_EQ(occurrences(log, "No free slots!\r\n"), 1u);
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  // The last slot is a real worker.
  ASSERT_EQ(azx_tasks_sendMessageToTask(32, 3, 2, 1), AZX_TASKS_OK);
  settle();
  std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].taskId, 32);
  // The worker was created without a name, so this one was built from its id.
  EXPECT_EQ(got[0].taskName, "Task32");
  // Freeing one slot makes room again, in that slot.
  EXPECT_EQ(azx_tasks_destroyTask(17), 0);
  // Slot 17 is the only free one in a full table, so the new worker must get exactly that id.
  EXPECT_EQ(create("LATE"), 17);
}

TEST_F(AzxTasksTest, NamesAreCutToSixtyThreeCharactersOrMadeFromTheId) {
  const std::string seventy(70, 'n');
  const std::string kept = std::string(63, 'n');
  ASSERT_EQ(create("FIRST"), 1);
  ASSERT_EQ(create(nullptr), 2);
  ASSERT_EQ(create(nullptr), 3);
  ASSERT_EQ(create(seventy.c_str()), 4);
  // Sends each worker its own id as the message type, so that the names can be matched up
  // afterwards. The expected 1 is the success result that other tests write as AZX_TASKS_OK.
  for (INT8 id = 1; id <= 4; ++id) ASSERT_EQ(azx_tasks_sendMessageToTask(id, id, 0, 0), 1);
  settle();
  std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), 4u);
  // Indexed by message type and therefore by id, so the order in which the workers ran does not
  // matter. Entry 0 stays unused.
  std::string names[5];
  for (const Delivery& d : got) names[d.type] = d.taskName;
  EXPECT_EQ(names[1], "FIRST");
  EXPECT_EQ(names[2], "Task2");
  EXPECT_EQ(names[3], "Task3");
  EXPECT_EQ(names[4], kept);
  std::string log = usb0();
  EXPECT_NE(log.find("task_name_buf: Task3\r\n"), std::string::npos);
  EXPECT_NE(log.find("task_name_buf: " + kept + "\r\n"), std::string::npos);
}

// ---- delivery ----

TEST_F(AzxTasksTest, MessagesReachTheCallbackInOrderInTheWorkersOwnContext) {
  ASSERT_EQ(create("ALPHA"), 1);
  ASSERT_EQ(create("BETA", AZX_TASKS_STACK_M, 7, AZX_TASKS_MBOX_M), 2);
  // The largest and smallest INT32, negative values and zeros must arrive unchanged. The first
  // column numbers the messages, so a swapped pair shows up.
  const INT32 values[][3] = {{1, 10, -10}, {2, INT32_MAX, INT32_MIN}, {3, 0, 0}, {4, -1, 1}};
  for (const auto& v : values) {
    ASSERT_EQ(azx_tasks_sendMessageToTask(1, v[0], v[1], v[2]), AZX_TASKS_OK);
  }
  ASSERT_EQ(azx_tasks_sendMessageToTask(2, 99, 98, 97), AZX_TASKS_OK);
  settle();

  std::vector<Delivery> got = delivered();
  ASSERT_EQ(got.size(), 5u);
  // The order is guaranteed within one worker only. Entries of BETA may lie anywhere between those
  // of ALPHA, so they are filtered out before the comparison.
  std::vector<Delivery> alpha;
  for (const Delivery& d : got) {
    if (d.taskId == 1) alpha.push_back(d);
  }
  ASSERT_EQ(alpha.size(), 4u);
  for (size_t i = 0; i < alpha.size(); ++i) {
    EXPECT_EQ(alpha[i].type, values[i][0]) << i;
    EXPECT_EQ(alpha[i].param1, values[i][1]) << i;
    EXPECT_EQ(alpha[i].param2, values[i][2]) << i;
    EXPECT_EQ(alpha[i].taskName, "ALPHA") << i;
  }
  // Without this flag the loop below would pass silently if BETA had received nothing.
  bool betaSeen = false;
  for (const Delivery& d : got) {
    if (d.taskId != 2) continue;
    betaSeen = true;
    EXPECT_EQ(d.taskName, "BETA");
    EXPECT_EQ(d.type, 99);
    EXPECT_EQ(d.param1, 98);
    EXPECT_EQ(d.param2, 97);
  }
  EXPECT_TRUE(betaSeen);
  // A message leaves the count when the worker takes it, so an idle worker shows 0.
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), 0);

  std::string log = usb0();
  EXPECT_NE(log.find("==>Task ALPHA started!\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("BETA received a message: \r\n- type   = 99\r\n- param1 = 98\r\n"
                     "- param2 = 97\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("message ==> type=99; par1=98; par2=97\r\n"), std::string::npos);
  // Four messages went to ALPHA and one to BETA.
  EXPECT_EQ(occurrences(log, "Message sent.\r\n"), 5u);
}

TEST_F(AzxTasksTest, FullQueueRefusesAtOnceAndTheWorkerNeverSeesTheDroppedMessage) {
  closeGate();
  ASSERT_EQ(create("BUSY", AZX_TASKS_STACK_S, 1, 2), 1);
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 1, 0, 0), AZX_TASKS_OK);
  settle();  // the worker now holds message 1 in its callback
  // Messages 2 and 3 fill the queue of two. Message 1 no longer counts, as the worker has already
  // taken it.
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 2, 0, 0), AZX_TASKS_OK);
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 3, 0, 0), AZX_TASKS_OK);
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), 2);

  double t0 = elapsedMs();
  EXPECT_EQ(azx_tasks_sendMessageToTask(1, 4, 0, 0), AZX_TASKS_MSG_SEND_ERR);
  EXPECT_DOUBLE_EQ(elapsedMs() - t0, 0.0);  // posting never waits for room
  EXPECT_NE(usb0().find("Send message to Task 1 failed; error 4\r\n"), std::string::npos);

  // One permit for each of the messages 1, 2 and 3. After that the worker is idle and the queue
  // has room again.
  openGate(3);
  settle();
  // Shows that a refused send does no lasting harm to the queue. Message 5 finds the gate closed
  // again and needs the permit given below.
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 5, 0, 0), AZX_TASKS_OK);
  openGate(1);
  settle();
  std::vector<Delivery> got = delivered();
  // Four entries and not five: message 4 was refused and does not turn up later.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, 1);
  EXPECT_EQ(got[1].type, 2);
  EXPECT_EQ(got[2].type, 3);
  EXPECT_EQ(got[3].type, 5);
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), 0);
}

TEST_F(AzxTasksTest, PostingChecksTheIdRangeThenTheSlot) {
  ASSERT_EQ(create("ONLY"), 1);
  struct {
    // A signed 8-bit id, so values below zero can be passed too; 127 is the largest it can hold.
    INT8 id;
    INT32 expected;
    const char* errorText;
  } const cases[] = {
      {0, AZX_TASKS_INVALID_ID_ERR, "task id 0 not valid!\r\n"},
      {33, AZX_TASKS_INVALID_ID_ERR, "task id 33 not valid!\r\n"},
      {-1, AZX_TASKS_INVALID_ID_ERR, "task id -1 not valid!\r\n"},
      {127, AZX_TASKS_INVALID_ID_ERR, "task id 127 not valid!\r\n"},
      {2, AZX_TASKS_ID_NOT_DEFINED_ERR, "task id 2 not existing\r\n"},
      {32, AZX_TASKS_ID_NOT_DEFINED_ERR, "task id 32 not existing\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(azx_tasks_sendMessageToTask(c.id, 0, 0, 0), c.expected) << (int)c.id;
    // The texts contain the id and differ from row to row, so each must appear exactly once in the
    // log collected so far.
    EXPECT_EQ(occurrences(usb0(), c.errorText), 1u) << c.errorText;
  }
  settle();
  EXPECT_TRUE(delivered().empty());
}

TEST_F(AzxTasksTest, WorkerEndsQuietlyWhenItsReceiveFails) {
  // Armed before the worker is created, because it starts to receive as soon as it runs and the
  // fault has to hit that first call.
  vm::module().faults().arm("m2mb_os_q_rx", 1);
  ASSERT_EQ(create("SHORTLIVED"), 1);
  settle();
  EXPECT_NE(usb0().find("exiting entry function. \r\n"), std::string::npos);
  // The queue still takes the message, but nobody is left to handle it.
  EXPECT_EQ(azx_tasks_sendMessageToTask(1, 1, 0, 0), AZX_TASKS_OK);
  settle();
  EXPECT_TRUE(delivered().empty());
  // The task has ended but its slot and queue remain, so the unread message stays counted.
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), 1);
}

// ---- destruction ----

TEST_F(AzxTasksTest, DestroyReturnsZeroAndFreesTheId) {
  ASSERT_EQ(create("GONE"), 1);
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 1, 0, 0), AZX_TASKS_OK);
  settle();
  EXPECT_EQ(azx_tasks_destroyTask(1), 0);
  // The id is still within 1 to 32, so the error says that the slot is empty. Ids 0 and 33 below
  // are refused by the range check.
  EXPECT_EQ(azx_tasks_sendMessageToTask(1, 2, 0, 0), AZX_TASKS_ID_NOT_DEFINED_ERR);
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), -1);
  EXPECT_EQ(azx_tasks_destroyTask(1), AZX_TASKS_ID_NOT_DEFINED_ERR);
  EXPECT_NE(usb0().find("task id 1 not existing\r\n"), std::string::npos);
  EXPECT_EQ(azx_tasks_destroyTask(0), AZX_TASKS_INVALID_ID_ERR);
  EXPECT_EQ(azx_tasks_destroyTask(33), AZX_TASKS_INVALID_ID_ERR);
  EXPECT_NE(usb0().find("task id 33 not valid!\r\n"), std::string::npos);

  // A new worker in the same slot gets its own queue and callback.
  ASSERT_EQ(create("AGAIN"), 1);
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 3, 0, 0), AZX_TASKS_OK);
  settle();
  std::vector<Delivery> got = delivered();
  // The first entry is from the worker destroyed above, so the new worker's delivery is at index
  // 1.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, 3);
  EXPECT_EQ(got[1].taskName, "AGAIN");
}

struct DestroyFaultCase {
  const char* name;
  const char* fault;
  // The destroy call hands the platform's own result back and does not turn it into one of the
  // framework's codes.
  INT32 platformResult;
  const char* errorText;
};

class AzxTasksDestroyFaultTest : public AzxTasksTest,
                                 public ::testing::WithParamInterface<DestroyFaultCase> {};

TEST_P(AzxTasksDestroyFaultTest, PlatformFailureIsReturnedAndKeepsTheSlot) {
  const DestroyFaultCase& c = GetParam();
  ASSERT_EQ(create("STUCK"), 1);
  // Lets the worker start and block on its empty queue before the fault is armed.
  settle();
  vm::module().faults().arm(c.fault, 1);
  EXPECT_EQ(azx_tasks_destroyTask(1), c.platformResult);
  EXPECT_EQ(occurrences(usb0(), c.errorText), 1u) << usb0();
  // Still in use: the id is not handed out again and the slot is not reported free.
  EXPECT_EQ(create("OTHER"), 2);
  // What the send returns depends on the step that failed, so the test only rules out the answer
  // for a free slot.
  EXPECT_NE(azx_tasks_sendMessageToTask(1, 0, 0, 0), AZX_TASKS_ID_NOT_DEFINED_ERR);
  // A second attempt finishes the job.
  EXPECT_EQ(azx_tasks_destroyTask(1), 0);
  // Id 2 is taken by OTHER and id 1 is free again, so the slot was released by the second attempt.
  EXPECT_EQ(create("REUSED"), 1);
}

const DestroyFaultCase kDestroyFaultCases[] = {
    {"Terminate", "m2mb_os_taskTerminate", M2MB_OS_TASK_ERROR, "Cannot terminate task 1\r\n"},
    {"Delete", "m2mb_os_taskDelete", M2MB_OS_TASK_ERROR, "Cannot delete task 1\r\n"},
    {"QueueClear", "m2mb_os_q_clear", M2MB_OS_FAIL, "Cannot clear task 1 queue \r\n"},
    {"QueueDeinit", "m2mb_os_q_deinit", M2MB_OS_FAIL, "Cannot deinit task 1 queue \r\n"},
};

INSTANTIATE_TEST_SUITE_P(AzxTasks, AzxTasksDestroyFaultTest,
                         ::testing::ValuesIn(kDestroyFaultCases),
                         [](const ::testing::TestParamInfo<DestroyFaultCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- platform failures during creation ----

struct CreateFaultCase {
  const char* name;
  const char* fault;
  // Says which call of the named function fails. The queue attributes are set in two calls, and
  // each failure has its own log text with the same error code.
  int nth;
  INT32 expected;
  const char* errorText;
};

class AzxTasksCreateFaultTest : public AzxTasksTest,
                                public ::testing::WithParamInterface<CreateFaultCase> {};

TEST_P(AzxTasksCreateFaultTest, PlatformFailureReturnsItsCodeAndReleasesTheSlot) {
  const CreateFaultCase& c = GetParam();
  vm::module().faults().arm(c.fault, c.nth);
  EXPECT_EQ(create("FAILS"), c.expected);
  std::string log = usb0();
  EXPECT_EQ(occurrences(log, c.errorText), 1u) << log;
  // The success line must not appear for a creation that has returned an error.
  EXPECT_EQ(log.find("Task created successfully"), std::string::npos);
  // The slot is free again and the next creation gives a working worker.
  ASSERT_EQ(create("WORKS"), 1);
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 42, 0, 0), AZX_TASKS_OK);
  settle();
  std::vector<Delivery> got = delivered();
  // One delivery, and it comes from WORKS, so the failed creation left no second worker or old
  // queue behind in the slot.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].taskName, "WORKS");
  EXPECT_EQ(got[0].type, 42);
}

// One row for each platform step of a creation: queue attributes, queue, task attributes and task.
// A step that fails later has more to undo, and the test expects slot 1 to be usable after all of
// them.
const CreateFaultCase kCreateFaultCases[] = {
    {"QueueAttrCreate", "m2mb_os_q_setAttrItem", 1, AZX_TASKS_Q_ATTRIB_SET_ERR,
     "SET QUEUE ATTRIBUTES - FAIL  --> SKIP QUEUE CREATION !!!\r\n"},
    {"QueueAttrSet", "m2mb_os_q_setAttrItem", 2, AZX_TASKS_Q_ATTRIB_SET_ERR,
     "SET QUEUE ATTRIBUTES - FAIL\r\n"},
    {"QueueInit", "m2mb_os_q_init", 1, AZX_TASKS_Q_INIT_ERR, "QUEUE CREATE - FAIL\r\n"},
    {"TaskAttr", "m2mb_os_taskSetAttrItem", 1, AZX_TASKS_ATTRIB_SET_ERR,
     "SET TASK ATTRIBUTES - FAIL\r\n"},
    {"TaskCreate", "m2mb_os_taskCreate", 1, AZX_TASKS_CREATE_ERR, "TASK CREATION FAIL\r\n"},
};

INSTANTIATE_TEST_SUITE_P(AzxTasks, AzxTasksCreateFaultTest, ::testing::ValuesIn(kCreateFaultCases),
                         [](const ::testing::TestParamInfo<CreateFaultCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(AzxTasksTest, SuccessfulCreationLogsItsStepsAtTraceLevel) {
  ASSERT_EQ(create("STEPS"), 1);
  std::string log = usb0();
  const char* steps[] = {"task_name_buf: STEPS\r\n",
                         "Create task messages queue\r\n",
                         "Set queue attributes done\r\n",
                         "QUEUE CREATE - PASS\r\n",
                         "SET TASK ATTRIBUTES - PASS\r\n",
                         "Creating the task\r\n",
                         "Task created successfully with handle "};
  size_t at = 0;
  for (const char* step : steps) {
    // The search starts at the previous hit, so the texts must appear in the listed order. A step
    // that was logged too early is not found.
    size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos);
}

// ---- queue depth and task name failures ----

TEST_F(AzxTasksTest, EnqueuedCountIsMinusOneWithoutAQueueToCount) {
  ASSERT_EQ(create("COUNTED"), 1);
  // An empty queue gives 0, which callers must keep apart from the -1 for having no queue to
  // count.
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), 0);
  EXPECT_EQ(azx_tasks_getEnqueuedCount(0), -1);
  EXPECT_EQ(azx_tasks_getEnqueuedCount(33), -1);
  EXPECT_EQ(azx_tasks_getEnqueuedCount(-128), -1);
  // Id 2 is within the range, but no worker has been created there.
  EXPECT_EQ(azx_tasks_getEnqueuedCount(2), -1);
  // The worker exists this time and the platform's answer fails. This case is logged, as the check
  // below shows.
  vm::module().faults().arm("m2mb_os_q_getItem", 1);
  EXPECT_EQ(azx_tasks_getEnqueuedCount(1), -1);
  EXPECT_EQ(occurrences(usb0(), "Cannot read enqueued message count: 1\r\n"), 1u);
}

// Asks for its own name with the platform's answer failing.
std::string nameWithFailingPlatform;
INT32 askNameWhilePlatformFails(INT32, INT32, INT32) {
  // The starting text would show up in the result if the framework returned the buffer without
  // filling it.
  char name[AZX_TASKS_NAME_SIZE] = "untouched";
  // Armed inside the callback so that the name lookup on the next line uses up the fault, and not
  // an earlier platform call made while the worker was started.
  vm::module().faults().arm("m2mb_os_taskGetItem", 1);
  char* got = azx_tasks_getCurrentTaskName(name);
  nameWithFailingPlatform = got == nullptr ? "<null>" : got;
  return 0;
}

TEST_F(AzxTasksTest, WorkerNameIsNullWhenThePlatformCannotTell) {
  ASSERT_EQ(create("NAMELESS", AZX_TASKS_STACK_S, 1, 1, askNameWhilePlatformFails), 1);
  ASSERT_EQ(azx_tasks_sendMessageToTask(1, 0, 0, 0), AZX_TASKS_OK);
  // The worker has to finish its callback before the test may read nameWithFailingPlatform, which
  // has no lock of its own.
  settle();
  EXPECT_EQ(nameWithFailingPlatform, "<null>");
}

}  // namespace
