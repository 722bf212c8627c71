// The device state and the calls the SMS, command, version and download-parameter parsers reach,
// for fuzz builds that hold only those parsers: the modem answers nothing, files are not
// written, a restart returns (the fuzzer goes on with the next input), and log lines are
// formatted, so that a bad format or argument still shows.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "backlog.h"
#include "file.h"
#include "mqtt.h"
#include "update_trial.h"

UINT16 txSleepTime = 10;
UINT8 start = 1;
INT16 instanceID = 0;
CHAR rsp[250];
CHAR n_clientid[16] = "356938035643809";
CHAR lastData[120];
UINT8 mobNo[15];
CHAR otaPath[145];
CHAR APN[50];
const char* config_file_name = "/data/azc/mod/config.txt";
const char* deviceState_file_name = "/data/azc/mod/devicestate.txt";

void reset_device(void) {}
void checkUpdate(void) {}
void DeviceFirmwareUpdate(void) {}
void logUpdateRefused(void) {}
// Weak: the download-parameter target holds the real one.
__attribute__((weak)) INT32 ftp_attempt_running(void) { return 0; }
void writeConfigToFlash(void) {}
void writeDeviceStateToFlash(void) {}
void fileErase(char*) {}
int mqttPublish(char*) { return 0; }
UINT32 backlogCount(void) { return 0; }
void backlogClear(void) {}
void updateTrialState(CHAR* text, size_t size) {
  if (size > 0) std::snprintf(text, size, "confirmed");
}
void milli_sleep(uint32_t) {}
void azx_sleep_ms(UINT32) {}
extern "C" unsigned int sleep(unsigned int) { return 0; }

M2MB_RESULT_E send_sync_at_command(INT16, const CHAR*, const CHAR*, CHAR* atRsp, UINT32 len,
                                   uint8_t) {
  std::memset(atRsp, 0, len);
  return M2MB_RESULT_SUCCESS;
}
M2MB_RESULT_E send_sync_at_command1(INT16, uint8_t*, UINT32, const CHAR*, uint8_t* atRsp,
                                    UINT32 len, uint8_t) {
  std::memset(atRsp, 0, len);
  return M2MB_RESULT_SUCCESS;
}
M2MB_RESULT_E send_sync_at_command2(INT16, const CHAR*, UINT32, CHAR* atRsp, UINT32 len) {
  std::memset(atRsp, 0, len);
  return M2MB_RESULT_SUCCESS;
}
UINT32 last_answer_length(INT16) { return 0; }
int escapeLinesForLog(const char*, int, char* out, int outSize) {
  if (outSize > 0) out[0] = '\0';
  return 0;
}

INT32 azx_log_formatted(AZX_LOG_LEVEL_E, const CHAR*, const CHAR*, int, const CHAR* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return n;
}
