// What the MQTT and certificate modules reach beyond their pure parts, for a fuzz build that
// holds only those parts: any call ends the run, since the fuzzer must never get there.
#include <cstdlib>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"

CHAR rsp[250];
CHAR n_clientid[16];
INT16 instanceID = 0;
UINT8 mqttConnected = 0;
CHAR* logData = nullptr;

void reset_device(void) { std::abort(); }
void milli_sleep(uint32_t) { std::abort(); }
M2MB_RESULT_E send_sync_at_command(INT16, const CHAR*, const CHAR*, CHAR*, UINT32, uint8_t) {
  std::abort();
}
M2MB_RESULT_E send_sync_at_command1(INT16, uint8_t*, UINT32, const CHAR*, uint8_t*, UINT32,
                                    uint8_t) {
  std::abort();
}
M2MB_RESULT_E send_sync_at_command2(INT16, const CHAR*, UINT32, CHAR*, UINT32) { std::abort(); }
INT32 azx_log_formatted(AZX_LOG_LEVEL_E, const CHAR*, const CHAR*, int, const CHAR*, ...) {
  std::abort();
}
