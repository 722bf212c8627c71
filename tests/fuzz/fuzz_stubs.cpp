// What the MQTT and certificate modules reach beyond their pure parts, for a fuzz build that
// holds only those parts. AT commands go to the fuzz target's scripted modem; any other call ends
// the run, since the fuzzer must never get there.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "m2mb_os_api.h"

CHAR rsp[250];
CHAR n_clientid[16];
INT16 instanceID = 0;
UINT8 mqttConnected = 0;
CHAR* logData = nullptr;

// Answers one AT command into the caller's buffer as the modem would; defined by the target.
void fuzzModemAnswer(const CHAR* atCmd, CHAR* atRsp, UINT32 atRspMaxLen);

void reset_device(void) { std::abort(); }
// The session notes when the broker was last heard from; the fuzzer's time stands still.
UINT32 m2mb_os_getSysTicks(void) { return 0; }
void milli_sleep(uint32_t) { std::abort(); }
M2MB_RESULT_E send_sync_at_command(INT16, const CHAR* atCmd, const CHAR*, CHAR* atRsp,
                                   UINT32 atRspMaxLen, uint8_t) {
  fuzzModemAnswer(atCmd, atRsp, atRspMaxLen);
  return M2MB_RESULT_SUCCESS;
}
M2MB_RESULT_E send_sync_at_command1(INT16, uint8_t*, UINT32, const CHAR*, uint8_t*, UINT32,
                                    uint8_t) {
  std::abort();
}
M2MB_RESULT_E send_sync_at_command2(INT16, const CHAR*, UINT32, CHAR*, UINT32) { std::abort(); }
// Formatted into a bounded buffer and dropped: a format that reads past its arguments or its
// texts is still caught by the sanitizers.
INT32 azx_log_formatted(AZX_LOG_LEVEL_E, const CHAR*, const CHAR*, int, const CHAR* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return n;
}
