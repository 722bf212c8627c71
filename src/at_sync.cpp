/* Synchronous AT exchange with the modem: send, then sleep-and-poll until the answer is in. */
#include "at_sync.h"

#include <string.h>

#include "azx_log.h"
#include "m2mb_ati.h"
#include "m2mb_os_api.h"
#include "text_util.h"

static M2MB_ATI_HANDLE ati_handles[2];
static void* mydata = NULL;

/* The answer as the modem gave it, of which the caller's buffer holds the start: the end text is
 * looked for here, so that an answer longer than the caller's buffer still ends the wait when its
 * final result arrives. An answer longer than this window is cut short: the wait ends when it is
 * full. */
#define ANSWER_WINDOW_SIZE 4096
static uint8_t answerWindow[ANSWER_WINDOW_SIZE];
/* Bytes of the last answer in the caller's buffer, per instance. */
static UINT32 answerLengths[2];

void milli_sleep(uint32_t time) { m2mb_os_taskSleep(M2MB_OS_MS2TICKS(time)); }

/* Handle of an instance; instances other than 0 and 1 have none. */
static M2MB_ATI_HANDLE handle_of(INT16 instance) {
  if (instance < 0 || instance > 1) return NULL;
  return ati_handles[instance];
}

M2MB_RESULT_E at_cmd_sync_init(INT16 instance) {
  AZX_LOG_DEBUG("m2mb_ati_init() on instance %d\r\n", instance);
  if (instance < 0 || instance > 1) return M2MB_RESULT_INVALID_ARG;
  return m2mb_ati_init(&ati_handles[instance], (UINT16)instance, NULL, mydata);
}

/* Common start of every send: clear the caller's buffer, hand the bytes to the platform. */
static M2MB_RESULT_E start_exchange(INT16 instance, const void* cmd, UINT32 len, void* rsp,
                                    UINT32 rspMaxLen, const char* caller) {
  memset(rsp, 0, rspMaxLen);
  if (instance >= 0 && instance <= 1) answerLengths[instance] = 0;
  M2MB_RESULT_E result = m2mb_ati_send_cmd(handle_of(instance), (void*)cmd, len);
  if (result != M2MB_RESULT_SUCCESS) {
    azx_log_formatted(AZX_LOG_LEVEL_ERROR, caller, __FILE__, __LINE__,
                      "m2mb_ati_send_cmd() returned failure value\r\n");
  }
  return result;
}

/* Reads what has arrived so far into the window and copies its start into the caller's buffer,
 * whose last byte always stays zero. Returns the bytes in the window. Answers are bytes, not text:
 * a NUL byte (the "@" of the GSM alphabet) is part of the answer. */
static UINT32 read_answer(INT16 instance, void* rsp, UINT32 rspMaxLen) {
  if (rspMaxLen == 0) return 0;
  SSIZE_T got = m2mb_ati_rcv_resp(handle_of(instance), answerWindow, sizeof(answerWindow));
  UINT32 n = got > 0 ? (UINT32)got : 0;
  UINT32 kept = n < rspMaxLen - 1 ? n : rspMaxLen - 1;
  memcpy(rsp, answerWindow, kept);
  if (instance >= 0 && instance <= 1) answerLengths[instance] = kept;
  return n;
}

/* 1 when the n bytes of the window hold text. */
static int window_holds(UINT32 n, const char* text) {
  return text_find(answerWindow, (INT32)n, text) >= 0;
}

UINT32 last_answer_length(INT16 instance) {
  if (instance < 0 || instance > 1) return 0;
  return answerLengths[instance];
}

M2MB_RESULT_E send_sync_at_command(INT16 instance, const CHAR* atCmd, const CHAR* eop, CHAR* atRsp,
                                   UINT32 atRspMaxLen, uint8_t timeout) {
  M2MB_RESULT_E result =
      start_exchange(instance, atCmd, (UINT32)strlen(atCmd), atRsp, atRspMaxLen, __FUNCTION__);
  if (result != M2MB_RESULT_SUCCESS) return result;
  INT32 budget = (INT32)timeout * 1000;
  for (;;) {
    UINT32 n = read_answer(instance, atRsp, atRspMaxLen);
    if (window_holds(n, eop)) break;
    if (window_holds(n, "ERROR")) break;
    if (window_holds(n, "NO CARRIER")) break;
    if (n >= sizeof(answerWindow)) break;
    if (budget <= 0) break;
    milli_sleep(5);
    budget -= 5;
  }
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E send_sync_at_command1(INT16 instance, uint8_t* atCmd, UINT32 atCmdlen,
                                    const CHAR* eop, uint8_t* atRsp, UINT32 atRspMaxLen,
                                    uint8_t timeout) {
  M2MB_RESULT_E result =
      start_exchange(instance, atCmd, atCmdlen, atRsp, atRspMaxLen, __FUNCTION__);
  if (result != M2MB_RESULT_SUCCESS) return result;
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(10000));
  INT32 budget = (INT32)timeout * 1000;
  for (;;) {
    UINT32 n = read_answer(instance, atRsp, atRspMaxLen);
    if (window_holds(n, eop)) break;
    /* The connection went during the data: nothing else will come. */
    if (window_holds(n, "NO CARRIER")) break;
    if (n >= sizeof(answerWindow)) break;
    if (budget <= 0) break;
    milli_sleep(10);
    budget -= 10;
  }
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E send_sync_at_command2(INT16 instance, const CHAR* atCmd, UINT32 atCmdlen, CHAR* atRsp,
                                    UINT32 atRspMaxLen) {
  UINT32 len = atCmdlen != 0 ? atCmdlen : (UINT32)strlen(atCmd);
  M2MB_RESULT_E result = start_exchange(instance, atCmd, len, atRsp, atRspMaxLen, __FUNCTION__);
  if (result != M2MB_RESULT_SUCCESS) return result;
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(2000));
  read_answer(instance, atRsp, atRspMaxLen);
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E send_sync_at_command3(INT16 instance, const CHAR* atCmd, CHAR* atRsp,
                                    UINT32 atRspMaxLen, UINT32 timeout) {
  M2MB_RESULT_E result =
      start_exchange(instance, atCmd, (UINT32)strlen(atCmd), atRsp, atRspMaxLen, __FUNCTION__);
  if (result != M2MB_RESULT_SUCCESS) return result;
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(timeout));
  read_answer(instance, atRsp, atRspMaxLen);
  return M2MB_RESULT_SUCCESS;
}
