// The standard calls of the firmware, served by the platform.
#include "stdcalls.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "boot_protocol.h"
#include "clock.h"
#include "module.h"
#include "os.h"

extern "C" {

unsigned int m2mb_host_sleep(unsigned int seconds) {
  vm::taskSleepFor(vm::seconds(seconds));
  return 0;
}

int m2mb_host_usleep(useconds_t usec) {
  vm::taskSleepFor(usec);
  return 0;
}

// Only "reboot" is known: it ends this boot with the reboot status, which the runner answers with
// a new boot. Nothing ever reaches a shell.
int m2mb_host_system(const char* command) {
  if (command != nullptr && std::strcmp(command, "reboot") == 0) {
    vm::module().endBoot("reboot", vm::kExitReboot);
  }
  return -1;
}

}  // extern "C"
