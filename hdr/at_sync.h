/* Synchronous AT exchange with the modem, in four waiting styles. */
#ifndef AT_SYNC_H
#define AT_SYNC_H

#include <stdint.h>

#include "m2mb_types.h"

/* Suspends the calling task for `time` milliseconds. */
void milli_sleep(uint32_t time);

M2MB_RESULT_E at_cmd_sync_init(INT16 instance);

/* The end text of variants 0 and 1 is looked for in the whole answer, by length: a NUL byte in it
 * or an answer longer than the caller's buffer does not hide the final result. The buffer holds
 * the start of the answer, terminated. */

/* Variant 0: polls every 5 ms until the answer holds eop, "ERROR" or "NO CARRIER" (a connection
 * the peer closed: nothing more will come), or timeout seconds pass. */
M2MB_RESULT_E send_sync_at_command(INT16 instance, const CHAR* atCmd, const CHAR* eop, CHAR* atRsp,
                                   UINT32 atRspMaxLen, uint8_t timeout);
/* Variant 1: raw bytes; waits 10 s, then polls every 10 ms until eop or "NO CARRIER" (the
 * connection went during the data), or timeout seconds pass. "ERROR" does not end it. */
M2MB_RESULT_E send_sync_at_command1(INT16 instance, uint8_t* atCmd, UINT32 atCmdlen,
                                    const CHAR* eop, uint8_t* atRsp, UINT32 atRspMaxLen,
                                    uint8_t timeout);
/* Variant 2: waits 2 s, reads once. atCmdlen 0 sends the whole text. */
M2MB_RESULT_E send_sync_at_command2(INT16 instance, const CHAR* atCmd, UINT32 atCmdlen, CHAR* atRsp,
                                    UINT32 atRspMaxLen);
/* Variant 3: waits timeout milliseconds, reads once. */
M2MB_RESULT_E send_sync_at_command3(INT16 instance, const CHAR* atCmd, CHAR* atRsp,
                                    UINT32 atRspMaxLen, UINT32 timeout);

/* Bytes of the last answer on the instance that are in the caller's buffer (at most its capacity
 * less one), NUL bytes included. */
UINT32 last_answer_length(INT16 instance);

#endif
