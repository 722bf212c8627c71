// Tasks, queues, semaphores, event groups, ticks and sleeps, on host threads and the one clock.
#include "os.h"

#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "faults.h"
#include "m2mb_os.h"

// Each task runs on its own detached host thread, and every blocking call goes through waitOn(),
// which sleeps on the module's clock until a condition holds, a deadline passes or the task is
// terminated. Queues, semaphores and event groups share one scheme: their state changes under the
// clock mutex, a change wakes the tasks listed in a WaitList, and each woken task checks its own
// condition again. Attribute objects are built by the variadic setAttrItem calls and consumed by
// the matching create or init call. Deleting an object only marks it, because the module keeps
// every record that keep() was given.
struct M2MB_OS_TASK_S {
  std::string name;
  // The caller's own pointer, not a copy, unlike `name`: the text has to outlive the task, since
  // m2mb_os_taskGetItem hands the same pointer back.
  const char* userName = nullptr;
  UINT32 stackSize = 0;
  UINT32 priority = 0;
  M2MB_OS_TASK_ENTRY entry = nullptr;
  void* arg = nullptr;
  // Set by m2mb_os_taskTerminate under the clock mutex; the task's thread acts on it only when it
  // reaches parkIfTerminated().
  bool terminated = false;
  bool finished = false;
  vm::Waiter* waiting = nullptr;  // the wait the task is blocked in, if any
};

struct M2MB_OS_TASK_ATTR_S {
  std::string name;
  const char* userName = nullptr;
  UINT32 stackSize = 0;
  UINT32 priority = 0;
  UINT32 preemptionThreshold = 0;
  bool autostart = false;
};

// Tasks that wait on a primitive; all of this is guarded by the clock mutex.
struct WaitList {
  // The pointers belong to the waiting threads. waitOn() adds and removes them, so an entry is
  // valid just as long as its thread is inside that wait.
  std::vector<vm::Waiter*> waiters;
  // Wakes without removing: each woken thread rechecks its condition and takes itself off the list
  // in waitOn(). The caller holds the clock mutex, which also keeps the list from changing during
  // the loop.
  void wakeAll(vm::Clock& clock) {
    for (vm::Waiter* w : waiters) clock.wakeLocked(*w);
  }
};

struct M2MB_OS_Q_ATTR_S {
  std::string name;
  // Size of one message in 4-byte words, while areaBytes is in bytes; m2mb_os_q_init turns the two
  // into a message size and a capacity.
  UINT32 msgWords = 0;
  UINT32 areaBytes = 0;
};

struct M2MB_OS_Q_S {
  std::string name;
  size_t msgBytes = 0;
  size_t capacity = 0;
  std::deque<std::vector<unsigned char>> messages;
  WaitList receivers;
  WaitList senders;
  bool deleted = false;
};

struct M2MB_OS_SEM_ATTR_S {
  std::string name;
  UINT32 count = 0;
  M2MB_OS_SEM_TYPE_E type = M2MB_OS_SEM_GEN;
};

struct M2MB_OS_SEM_S {
  std::string name;
  UINT32 count = 0;
  M2MB_OS_SEM_TYPE_E type = M2MB_OS_SEM_GEN;
  WaitList waiters;
  bool deleted = false;
};

struct M2MB_OS_EV_ATTR_S {
  std::string name;
};

struct M2MB_OS_EV_S {
  std::string name;
  UINT32 flags = 0;
  WaitList waiters;
  bool deleted = false;
};

namespace {

// Null on a thread that was neither started by m2mb_os_taskCreate nor adopted. Such a thread can
// still wait on the primitives, but nothing can terminate it.
thread_local M2MB_OS_TASK_HANDLE currentTask = nullptr;

// Platform objects live until the process ends: a parked task may still name a deleted queue or
// semaphore, and a task record outlives its thread. The module keeps them, which keeps them
// reachable.
struct Kept : vm::ServiceState {
  static constexpr vm::ServiceSlot kSlot = vm::ServiceSlot::OsObjects;
  std::mutex mutex;
  std::vector<std::unique_ptr<void, void (*)(void*)>> objects;
};

// Takes ownership of `object` for good. The captureless lambda becomes a plain function pointer
// that remembers T, so one vector can hold tasks, queues, semaphores and event groups as void
// pointers and still delete each as its own type.
template <class T>
T* keep(T* object) {
  Kept& kept = vm::module().service<Kept>();
  std::lock_guard lock(kept.mutex);
  kept.objects.emplace_back(object, [](void* p) { delete static_cast<T*>(p); });
  return object;
}

vm::Clock& vclock() { return vm::module().clock(); }

// Turns a relative timeout into an absolute device time, so that a wait interrupted by wake-ups
// that change nothing for it does not start its timeout again. A timeout of 0 ticks gives a
// deadline of now. The ticks are widened to 64 bits before the multiplication, which a 32-bit
// product could overflow.
vm::DeviceTime deadlineFor(vm::ClockLock& lock, UINT32 ticks) {
  if (ticks == M2MB_OS_WAIT_FOREVER) return vm::kNever;
  return vclock().nowLocked(lock) + vm::ms(std::uint64_t{ticks} * M2MB_OS_TICK_MS);
}

// A terminated task never runs application code again: it leaves the clock and stays parked.
void parkIfTerminated(vm::ClockLock& lock) {
  // Called with the clock mutex held, and returns with it held unless the task is terminated, in
  // which case it never returns.
  if (currentTask == nullptr || !currentTask->terminated) return;
  lock.unlock();
  vclock().detach();
  lock.lock();
  // Nobody else can reach this local condition variable, so nothing notifies it; the endless loop
  // absorbs spurious wake-ups. wait() gives up the clock mutex, without which the whole module
  // would stop here.
  std::condition_variable_any parked;
  for (;;) parked.wait(lock);
}

// Waits on `list` (none for a sleep: only its deadline or the task's termination ends it) until
// `ready` holds, the deadline passes or the task is terminated.
template <class Ready>
bool waitOn(vm::ClockLock& lock, WaitList* list, vm::DeviceTime deadline, Ready ready) {
  // Nothing to wait for (a free semaphore, a queued message): no waiter and no list entry, as the
  // wait below would come to; a terminated task still stops here.
  parkIfTerminated(lock);
  if (ready()) return true;
  // From here to the erase below, the waiter can be reached both through the list and through the
  // task record, so that either a change of the primitive or m2mb_os_taskTerminate can wake it.
  vm::ThreadWaiter waiter;
  vm::Waiter& w = waiter.get();
  if (list != nullptr) list->waiters.push_back(&w);
  if (currentTask != nullptr) currentTask->waiting = &w;
  // Termination is part of the condition because the wake-up alone would not end the wait. `ok`
  // may then be true without `ready` holding, but the caller never sees that: the task parks
  // below.
  bool ok = vclock().waitFor(lock, w, deadline, [&] {
    return ready() || (currentTask != nullptr && currentTask->terminated);
  });
  if (currentTask != nullptr) currentTask->waiting = nullptr;
  // The waiter has to be off the list and out of the task record before parkIfTerminated(), which
  // may never return and would leave both pointing at a wait that is over.
  if (list != nullptr) std::erase(list->waiters, &w);
  parkIfTerminated(lock);
  // False means that the deadline passed. On true the clock mutex has been held since `ready` was
  // last checked, so the caller can take the message or the count without checking again.
  return ok;
}

// Reads the (command, value) pairs of a variadic attribute call.
std::vector<std::pair<MEM_W, MEM_W>> readPairs(UINT32 n, va_list args) {
  // The pairs are all read before any is applied. `n` counts pairs, not arguments, and both halves
  // have to be passed as MEM_W, since va_arg reads them with that type; create and remove carry a
  // value too, which is ignored.
  std::vector<std::pair<MEM_W, MEM_W>> pairs;
  for (UINT32 i = 0; i < n; ++i) {
    MEM_W cmd = va_arg(args, MEM_W);
    MEM_W value = va_arg(args, MEM_W);
    pairs.emplace_back(cmd, value);
  }
  return pairs;
}

// A name handed as a MEM_W; 0 is no name.
const char* nameOf(MEM_W value) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): m2mb hands the name as a MEM_W
  return value != 0 ? reinterpret_cast<const char*>(value) : "";
}

// The one parser of the *_setAttrItem calls: `create` makes the attribute object, `remove`
// deletes it, every other command sets a field of it through `set`, which returns false for a
// command it does not know. A command before the object exists, or one not known, is an invalid
// argument; the commands before it have taken effect.
template <class Attr, class Set>
M2MB_OS_RESULT_E setAttrItems(Attr** pAttr, UINT32 nCmds, va_list args, MEM_W create, MEM_W remove,
                              Set set) {
  for (auto [cmd, value] : readPairs(nCmds, args)) {
    // Creation does not read the old handle, so a caller may start from an uninitialised one if
    // create is its first command. For example create, name, then an unknown command leaves an
    // object with its name set and returns M2MB_OS_INVALID_ARG.
    if (cmd == create) {
      *pAttr = new Attr();
      continue;
    }
    if (*pAttr == nullptr) return M2MB_OS_INVALID_ARG;
    // The null check above comes first, so removing an object that does not exist is an invalid
    // argument. After a removal the handle is null, and further commands fail until another
    // create.
    if (cmd == remove) {
      delete *pAttr;
      *pAttr = nullptr;
    } else if (!set(**pAttr, cmd, value)) {
      return M2MB_OS_INVALID_ARG;
    }
  }
  return M2MB_OS_SUCCESS;
}

// The fields of each kind of attribute object; false for a command the kind does not know.
bool setTaskAttr(M2MB_OS_TASK_ATTR_S& a, MEM_W cmd, MEM_W value) {
  switch (cmd) {
    case M2MB_OS_TASK_SEL_CMD_NAME:
      a.name = nameOf(value);
      return true;
    case M2MB_OS_TASK_SEL_CMD_USRNAME:
      // Null is kept as null here instead of nameOf's empty text, so that a reader can tell that
      // no user name was given.
      a.userName = value != 0 ? nameOf(value) : nullptr;
      return true;
    case M2MB_OS_TASK_SEL_CMD_STACK_SIZE:
      a.stackSize = static_cast<UINT32>(value);
      return true;
    case M2MB_OS_TASK_SEL_CMD_PRIORITY:
      a.priority = static_cast<UINT32>(value);
      return true;
    case M2MB_OS_TASK_SEL_CMD_PREEMPTIONTH:
      a.preemptionThreshold = static_cast<UINT32>(value);
      return true;
    case M2MB_OS_TASK_SEL_CMD_AUTOSTART:
      a.autostart = value != 0;
      return true;
    default:
      return false;
  }
}

bool setQueueAttr(M2MB_OS_Q_ATTR_S& a, MEM_W cmd, MEM_W value) {
  switch (cmd) {
    case M2MB_OS_Q_SEL_CMD_NAME:
    // Both commands write the one name a queue has; if a call gives both, the later one stays.
    // Semaphores and event groups do the same.
    case M2MB_OS_Q_SEL_CMD_USRNAME:
      a.name = nameOf(value);
      return true;
    case M2MB_OS_Q_SEL_CMD_MSG_SIZE:
      a.msgWords = static_cast<UINT32>(value);
      return true;
    case M2MB_OS_Q_SEL_CMD_QSIZE:
      a.areaBytes = static_cast<UINT32>(value);
      return true;
    default:
      return false;
  }
}

bool setSemaphoreAttr(M2MB_OS_SEM_ATTR_S& a, MEM_W cmd, MEM_W value) {
  switch (cmd) {
    case M2MB_OS_SEM_SEL_CMD_NAME:
    case M2MB_OS_SEM_SEL_CMD_USRNAME:
      a.name = nameOf(value);
      return true;
    case M2MB_OS_SEM_SEL_CMD_COUNT:
      a.count = static_cast<UINT32>(value);
      return true;
    case M2MB_OS_SEM_SEL_CMD_TYPE:
      a.type = static_cast<M2MB_OS_SEM_TYPE_E>(value);
      return true;
    default:
      return false;
  }
}

bool setEventAttr(M2MB_OS_EV_ATTR_S& a, MEM_W cmd, MEM_W value) {
  switch (cmd) {
    case M2MB_OS_EV_SEL_CMD_NAME:
    case M2MB_OS_EV_SEL_CMD_USRNAME:
      a.name = nameOf(value);
      return true;
    default:
      return false;
  }
}

void taskMain(M2MB_OS_TASK_HANDLE task) {
  // Has to come before the entry runs: waits, termination and m2mb_os_taskGetId all find the task
  // through this thread-local.
  currentTask = task;
  task->entry(task->arg);
  {
    vm::ClockLock lock(vclock().mutex());
    // Reached only when the entry returns; a task that parks never gets here. The flag is set
    // before detach(), so the task already reads as finished when the clock stops counting it.
    task->finished = true;
  }
  vclock().detach();
}

}  // namespace

namespace vm {

// Gives a thread that m2mb_os_taskCreate did not start a record of its own, so that it can wait,
// sleep and be terminated like a task. It attaches the thread to the clock, so a thread that was
// already attached has to detach once, as the callback context does. `name` must not be null.
M2MB_OS_TASK_HANDLE adoptCurrentThread(const char* name) {
  auto* task = keep(new M2MB_OS_TASK_S());
  task->name = name;
  task->priority = 200;
  currentTask = task;
  vclock().attach();
  return task;
}

void taskSleepFor(DeviceTime duration) {
  vm::Clock& clock = vclock();
  vm::ClockLock lock(clock.mutex());
  // Needed although waitOn() checks as well: the shortcut below returns without entering it, and a
  // terminated task that only ever sleeps would otherwise run on.
  parkIfTerminated(lock);
  DeviceTime now = clock.nowLocked(lock);
  // kNever is passed through rather than added to, as it is a marker and not a length of time.
  DeviceTime deadline = duration == kNever ? kNever : now + duration;
  // The common case of a lone task: no waiter, no timer, time simply moves on.
  if (deadline != kNever && deadline > now && clock.jumpAloneLocked(deadline)) return;
  // With no list and a condition that is never true, only the deadline or termination ends this
  // wait. A duration of 0 also comes here, because its deadline is not later than now.
  waitOn(lock, nullptr, deadline, [] { return false; });
}

// Undoes adoptCurrentThread(): the thread stops being a task and the clock stops counting it. A
// second call does nothing, as the handle is already null, which keeps the detach from being done
// twice. The record itself stays with the module.
void releaseCurrentTask() {
  if (currentTask == nullptr) return;
  currentTask = nullptr;
  vclock().detach();
}

}  // namespace vm

extern "C" {

M2MB_OS_RESULT_E m2mb_os_taskSetAttrItem(M2MB_OS_TASK_ATTR_HANDLE* pAttr, UINT32 nCmds, ...) {
  if (pAttr == nullptr) return M2MB_OS_INVALID_ARG;
  // Checked before any argument is read, so an injected failure leaves the caller's attribute
  // object as it was. The task and queue calls with a fault check make it before they change
  // anything; on semaphores and event groups only the setAttrItem and init calls have one.
  if (vm::faultHit()) return M2MB_OS_FAIL;
  va_list args;
  va_start(args, nCmds);
  M2MB_OS_RESULT_E result = setAttrItems(pAttr, nCmds, args, M2MB_OS_TASK_SEL_CMD_CREATE_ATTR,
                                         M2MB_OS_TASK_SEL_CMD_DEL_ATTR, setTaskAttr);
  va_end(args);
  return result;
}

M2MB_OS_RESULT_E m2mb_os_taskCreate(M2MB_OS_TASK_HANDLE* pTask, M2MB_OS_TASK_ATTR_HANDLE attr,
                                    M2MB_OS_TASK_ENTRY entry, void* arg) {
  if (pTask == nullptr || attr == nullptr || entry == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_TASK_ERROR;
  auto* task = keep(new M2MB_OS_TASK_S());
  task->name = attr->name;
  task->userName = attr->userName;
  task->stackSize = attr->stackSize;
  task->priority = attr->priority;
  task->entry = entry;
  task->arg = arg;
  // The attributes are used up only on success, after which the caller must not use that handle
  // again. When the call fails on an argument or an injected fault, the caller still owns them.
  delete attr;
  *pTask = task;
  // The new task counts as running from now on, so that time cannot jump before it starts.
  vclock().attach();
  std::thread(taskMain, task).detach();
  return M2MB_OS_SUCCESS;
}

M2MB_OS_TASK_HANDLE m2mb_os_taskGetId(void) { return currentTask; }

M2MB_OS_RESULT_E m2mb_os_taskGetItem(M2MB_OS_TASK_HANDLE task, M2MB_OS_TASK_SEL_CMD_E cmd,
                                     MEM_W* pOut, void*) {
  if (task == nullptr || pOut == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  switch (cmd) {
    // The pointer handed out stays valid after the task has ended, because the record is never
    // freed while the process runs.
    case M2MB_OS_TASK_SEL_CMD_NAME:
      *pOut = reinterpret_cast<MEM_W>(task->name.c_str());
      return M2MB_OS_SUCCESS;
    case M2MB_OS_TASK_SEL_CMD_USRNAME:
      *pOut = reinterpret_cast<MEM_W>(task->userName);
      return M2MB_OS_SUCCESS;
    case M2MB_OS_TASK_SEL_CMD_STACK_SIZE:
      *pOut = task->stackSize;
      return M2MB_OS_SUCCESS;
    case M2MB_OS_TASK_SEL_CMD_PRIORITY:
      *pOut = task->priority;
      return M2MB_OS_SUCCESS;
    // Terminated is tested first, so a task that is both terminated and finished answers 2; 3 is
    // finished only, and 1 is neither.
    case M2MB_OS_TASK_SEL_CMD_STATE:
      *pOut = task->terminated ? 2 : (task->finished ? 3 : 1);
      return M2MB_OS_SUCCESS;
    default:
      return M2MB_OS_INVALID_ARG;
  }
}

M2MB_OS_RESULT_E m2mb_os_taskTerminate(M2MB_OS_TASK_HANDLE task) {
  if (task == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_TASK_ERROR;
  vm::ClockLock lock(vclock().mutex());
  // Set before the wake-up, since the woken wait looks at this flag to decide whether to end.
  task->terminated = true;
  // A task blocked in a wait notices at once; a running one at its next platform wait.
  if (task->waiting != nullptr) vclock().wakeLocked(*task->waiting);
  // A task that terminates itself parks here, so for it this call does not return.
  if (task == currentTask) parkIfTerminated(lock);
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_taskDelete(M2MB_OS_TASK_HANDLE task) {
  if (task == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_TASK_ERROR;
  vm::ClockLock lock(vclock().mutex());
  // Deletes nothing: it only answers whether the task has already ended, and refuses one that may
  // still run.
  if (!task->terminated && !task->finished) return M2MB_OS_TASK_ERROR;
  // The record stays: a parked thread still refers to it.
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_taskSleep(UINT32 ticks) {
  vm::taskSleepFor(ticks == M2MB_OS_WAIT_FOREVER ? vm::kNever
                                                 : vm::ms(std::uint64_t{ticks} * M2MB_OS_TICK_MS));
  return M2MB_OS_SUCCESS;
}

UINT32 m2mb_os_getSysTicks(void) {
  vm::DeviceTime uptime = vclock().now() - vclock().bootTime();
  // Device time is in microseconds: the first division gives whole milliseconds, the second whole
  // ticks, both rounded down. An uptime of 25,999 counts as 25 ms. The cast keeps the low 32 bits,
  // so the count wraps on a very long uptime.
  return static_cast<UINT32>(uptime / 1000 / M2MB_OS_TICK_MS);
}

FLOAT32 m2mb_os_getSysTickDuration_ms(void) { return static_cast<FLOAT32>(M2MB_OS_TICK_MS); }

// ---- queues ----

M2MB_OS_RESULT_E m2mb_os_q_setAttrItem(M2MB_OS_Q_ATTR_HANDLE* pAttr, UINT32 nCmds, ...) {
  if (pAttr == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  va_list args;
  va_start(args, nCmds);
  M2MB_OS_RESULT_E result = setAttrItems(pAttr, nCmds, args, M2MB_OS_Q_SEL_CMD_CREATE_ATTR,
                                         M2MB_OS_Q_SEL_CMD_DEL_ATTR, setQueueAttr);
  va_end(args);
  return result;
}

M2MB_OS_RESULT_E m2mb_os_q_init(M2MB_OS_Q_HANDLE* pQueue, M2MB_OS_Q_ATTR_HANDLE attr) {
  if (pQueue == nullptr || attr == nullptr) return M2MB_OS_INVALID_ARG;
  // Refuses empty messages, which would make the division for the capacity one by zero, and an
  // area too small for a single message.
  if (attr->msgWords == 0 || attr->areaBytes < attr->msgWords * 4) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  auto* q = keep(new M2MB_OS_Q_S());
  q->name = attr->name;
  q->msgBytes = static_cast<size_t>(attr->msgWords) * 4;
  // Rounds down to whole messages: 4 words and an area of 100 bytes give 16-byte messages and a
  // capacity of 6, with 4 bytes unused.
  q->capacity = attr->areaBytes / q->msgBytes;
  delete attr;
  *pQueue = q;
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_q_tx(M2MB_OS_Q_HANDLE q, void* msg, UINT32 timeout) {
  if (q == nullptr || msg == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  vm::ClockLock lock(vclock().mutex());
  if (q->deleted) return M2MB_OS_INVALID_ARG;
  if (q->messages.size() >= q->capacity) {
    if (timeout == M2MB_OS_NO_WAIT) return M2MB_OS_QUEUE_FULL;
    // Deletion also ends the wait, so that a blocked sender is let go when the queue is removed;
    // the two checks after it tell a timeout from a deletion.
    bool room = waitOn(lock, &q->senders, deadlineFor(lock, timeout),
                       [&] { return q->deleted || q->messages.size() < q->capacity; });
    if (!room) return M2MB_OS_QUEUE_FULL;
    if (q->deleted) return M2MB_OS_WAIT_ABORTED;
  }
  const auto* bytes = static_cast<const unsigned char*>(msg);
  // Copies msgBytes bytes, so `msg` has to be at least that long and may be reused as soon as the
  // call returns.
  q->messages.emplace_back(bytes, bytes + q->msgBytes);
  // All receivers wake, but the first to get the mutex takes the message; the others find the
  // queue empty and wait on with their old deadlines.
  q->receivers.wakeAll(vclock());
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_q_rx(M2MB_OS_Q_HANDLE q, void* msg, UINT32 timeout) {
  if (q == nullptr || msg == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  vm::ClockLock lock(vclock().mutex());
  if (q->deleted) return M2MB_OS_INVALID_ARG;
  bool got = waitOn(lock, &q->receivers, deadlineFor(lock, timeout),
                    [&] { return q->deleted || !q->messages.empty(); });
  if (!got) return M2MB_OS_QUEUE_EMPTY;
  if (q->deleted) return M2MB_OS_WAIT_ABORTED;
  // The buffer behind `msg` has to hold msgBytes bytes, the size fixed when the queue was made.
  // Messages leave in the order they were sent.
  std::memcpy(msg, q->messages.front().data(), q->msgBytes);
  q->messages.pop_front();
  q->senders.wakeAll(vclock());
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_q_getItem(M2MB_OS_Q_HANDLE q, M2MB_OS_Q_SEL_CMD_E cmd, MEM_W* pOut,
                                   void*) {
  if (q == nullptr || pOut == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  vm::ClockLock lock(vclock().mutex());
  switch (cmd) {
    case M2MB_OS_Q_SEL_CMD_ENQUEUED:
      *pOut = q->messages.size();
      return M2MB_OS_SUCCESS;
    case M2MB_OS_Q_SEL_CMD_AVAILABLE:
      *pOut = q->capacity - q->messages.size();
      return M2MB_OS_SUCCESS;
    // Answered in words, the unit the attribute was set in.
    case M2MB_OS_Q_SEL_CMD_MSG_SIZE:
      *pOut = q->msgBytes / 4;
      return M2MB_OS_SUCCESS;
    // The usable size, not the area asked for: the 100-byte area with 16-byte messages answers 96.
    case M2MB_OS_Q_SEL_CMD_QSIZE:
      *pOut = q->capacity * q->msgBytes;
      return M2MB_OS_SUCCESS;
    case M2MB_OS_Q_SEL_CMD_NAME:
      *pOut = reinterpret_cast<MEM_W>(q->name.c_str());
      return M2MB_OS_SUCCESS;
    default:
      return M2MB_OS_INVALID_ARG;
  }
}

M2MB_OS_RESULT_E m2mb_os_q_clear(M2MB_OS_Q_HANDLE q) {
  if (q == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  vm::ClockLock lock(vclock().mutex());
  q->messages.clear();
  // Clearing makes room, so senders blocked on a full queue have to be told, or they would sleep
  // until their timeout.
  q->senders.wakeAll(vclock());
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_q_deinit(M2MB_OS_Q_HANDLE q) {
  if (q == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  vm::ClockLock lock(vclock().mutex());
  // Set before the wake-ups: tasks blocked in a send or receive see it and return
  // M2MB_OS_WAIT_ABORTED, while later sends and receives are refused as invalid arguments.
  q->deleted = true;
  q->messages.clear();
  q->receivers.wakeAll(vclock());
  q->senders.wakeAll(vclock());
  // The record is kept (a terminated task may still name it); only its contents go.
  return M2MB_OS_SUCCESS;
}

// ---- semaphores ----

M2MB_OS_RESULT_E m2mb_os_sem_setAttrItem(M2MB_OS_SEM_ATTR_HANDLE* pAttr, UINT32 nCmds, ...) {
  if (pAttr == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  va_list args;
  va_start(args, nCmds);
  M2MB_OS_RESULT_E result = setAttrItems(pAttr, nCmds, args, M2MB_OS_SEM_SEL_CMD_CREATE_ATTR,
                                         M2MB_OS_SEM_SEL_CMD_DEL_ATTR, setSemaphoreAttr);
  va_end(args);
  return result;
}

M2MB_OS_RESULT_E m2mb_os_sem_init(M2MB_OS_SEM_HANDLE* pSem, M2MB_OS_SEM_ATTR_HANDLE attr) {
  if (pSem == nullptr || attr == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  auto* sem = keep(new M2MB_OS_SEM_S());
  sem->name = attr->name;
  sem->count = attr->count;
  sem->type = attr->type;
  // A binary semaphore holds 0 or 1, so a larger starting count is cut to 1.
  if (sem->type == M2MB_OS_SEM_BINARY && sem->count > 1) sem->count = 1;
  delete attr;
  *pSem = sem;
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_sem_get(M2MB_OS_SEM_HANDLE sem, UINT32 timeout) {
  if (sem == nullptr) return M2MB_OS_INVALID_ARG;
  vm::ClockLock lock(vclock().mutex());
  if (sem->deleted) return M2MB_OS_INVALID_ARG;
  bool got = waitOn(lock, &sem->waiters, deadlineFor(lock, timeout),
                    [&] { return sem->deleted || sem->count > 0; });
  if (!got) return M2MB_OS_NOT_AVAILABLE;
  // Tested before the count is touched: a deleted semaphore may still have a count above 0, and
  // its waiters are to be aborted rather than served.
  if (sem->deleted) return M2MB_OS_WAIT_ABORTED;
  --sem->count;
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_sem_put(M2MB_OS_SEM_HANDLE sem) {
  if (sem == nullptr) return M2MB_OS_INVALID_ARG;
  vm::ClockLock lock(vclock().mutex());
  if (sem->deleted) return M2MB_OS_INVALID_ARG;
  // A put on a full binary semaphore succeeds but adds nothing, so two puts in a row allow one
  // get, where a general semaphore allows two. No wake-up is needed, as the count was already
  // there to take.
  if (sem->type == M2MB_OS_SEM_BINARY && sem->count >= 1) return M2MB_OS_SUCCESS;
  ++sem->count;
  sem->waiters.wakeAll(vclock());
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_sem_deinit(M2MB_OS_SEM_HANDLE sem) {
  if (sem == nullptr) return M2MB_OS_INVALID_ARG;
  vm::ClockLock lock(vclock().mutex());
  sem->deleted = true;
  sem->waiters.wakeAll(vclock());
  return M2MB_OS_SUCCESS;
}

// ---- event groups ----

M2MB_OS_RESULT_E m2mb_os_ev_setAttrItem(M2MB_OS_EV_ATTR_HANDLE* pAttr, UINT32 nCmds, ...) {
  if (pAttr == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  va_list args;
  va_start(args, nCmds);
  M2MB_OS_RESULT_E result = setAttrItems(pAttr, nCmds, args, M2MB_OS_EV_SEL_CMD_CREATE_ATTR,
                                         M2MB_OS_EV_SEL_CMD_DEL_ATTR, setEventAttr);
  va_end(args);
  return result;
}

M2MB_OS_RESULT_E m2mb_os_ev_init(M2MB_OS_EV_HANDLE* pEv, M2MB_OS_EV_ATTR_HANDLE attr) {
  if (pEv == nullptr || attr == nullptr) return M2MB_OS_INVALID_ARG;
  if (vm::faultHit()) return M2MB_OS_FAIL;
  auto* ev = keep(new M2MB_OS_EV_S());
  ev->name = attr->name;
  delete attr;
  *pEv = ev;
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_ev_set(M2MB_OS_EV_HANDLE ev, UINT32 mask, M2MB_OS_EV_OPTION_E option) {
  if (ev == nullptr) return M2MB_OS_INVALID_ARG;
  vm::ClockLock lock(vclock().mutex());
  if (ev->deleted) return M2MB_OS_INVALID_ARG;
  if (option == M2MB_OS_EV_SET) {
    ev->flags |= mask;
  } else if (option == M2MB_OS_EV_CLEAR) {
    ev->flags &= ~mask;
  } else {
    return M2MB_OS_INVALID_ARG;
  }
  // Flags stay set until cleared, so a task that asks later still finds them. Waiters are woken
  // after a clear as well, which cannot satisfy any of them; they simply check and wait on.
  ev->waiters.wakeAll(vclock());
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_ev_get(M2MB_OS_EV_HANDLE ev, UINT32 mask, M2MB_OS_EV_OPTION_E option,
                                UINT32* pOut, UINT32 timeout) {
  // An empty mask is refused because it has no useful meaning: "all" would hold at once and "any"
  // never.
  if (ev == nullptr || mask == 0) return M2MB_OS_INVALID_ARG;
  bool all = option == M2MB_OS_EV_GET_ALL || option == M2MB_OS_EV_GET_ALL_AND_CLEAR;
  bool clear = option == M2MB_OS_EV_GET_ANY_AND_CLEAR || option == M2MB_OS_EV_GET_ALL_AND_CLEAR;
  if (!all && option != M2MB_OS_EV_GET_ANY && option != M2MB_OS_EV_GET_ANY_AND_CLEAR) {
    return M2MB_OS_INVALID_ARG;
  }
  vm::ClockLock lock(vclock().mutex());
  if (ev->deleted) return M2MB_OS_INVALID_ARG;
  // With flags 0110 and mask 0011, `got` is 0010: enough for "any", not for "all".
  auto satisfied = [&] {
    UINT32 got = ev->flags & mask;
    return all ? got == mask : got != 0;
  };
  bool ok = waitOn(lock, &ev->waiters, deadlineFor(lock, timeout),
                   [&] { return ev->deleted || satisfied(); });
  // Deletion is tested before the timeout, so it is what the caller hears about if both have
  // happened.
  if (ev->deleted) return M2MB_OS_WAIT_ABORTED;
  if (!ok) return M2MB_OS_NO_EVENTS;
  // Read before the clear, which would leave nothing to report. With flags 0110 and mask 0011 the
  // caller gets 0010, and clearing leaves 0100: bits outside the mask are untouched. As the mutex
  // is held throughout, one clearing waiter takes the flags and the others check what remains.
  if (pOut != nullptr) *pOut = ev->flags & mask;
  if (clear) ev->flags &= ~mask;
  return M2MB_OS_SUCCESS;
}

M2MB_OS_RESULT_E m2mb_os_ev_deinit(M2MB_OS_EV_HANDLE ev) {
  if (ev == nullptr) return M2MB_OS_INVALID_ARG;
  vm::ClockLock lock(vclock().mutex());
  ev->deleted = true;
  ev->waiters.wakeAll(vclock());
  return M2MB_OS_SUCCESS;
}

}  // extern "C"
