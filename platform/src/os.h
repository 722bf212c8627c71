// Host side of the operating-system services: task threads and their bookkeeping.
#pragma once

#include <cstdint>
#include <string>

#include "m2mb_os_api.h"

namespace vm {

// Makes the calling thread a platform task named `name` that counts as running on the clock (the
// platform's main task, or a test body acting as one). Undone by releaseCurrentTask.
M2MB_OS_TASK_HANDLE adoptCurrentThread(const char* name);
void releaseCurrentTask();

// Sleeps the calling task for `duration` of device time (kNever: for good).
void taskSleepFor(std::uint64_t duration);

// Platform name of the main task.
constexpr const char* kMainTaskName = "M2MB_MAIN";

}  // namespace vm
