// What the version text functions' module reaches beyond them, for a fuzz build that holds only
// the manifest check: any call ends the run, since the fuzzer must never get there.
#include <cstdlib>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"

CHAR rsp[250];
INT16 instanceID = 0;

void milli_sleep(uint32_t) { std::abort(); }
M2MB_RESULT_E send_sync_at_command(INT16, const CHAR*, const CHAR*, CHAR*, UINT32, uint8_t) {
  std::abort();
}
M2MB_RESULT_E send_sync_at_command2(INT16, const CHAR*, UINT32, CHAR*, UINT32) { std::abort(); }
UINT32 last_answer_length(INT16) { std::abort(); }
INT32 azx_log_formatted(AZX_LOG_LEVEL_E, const CHAR*, const CHAR*, int, const CHAR*, ...) {
  std::abort();
}
