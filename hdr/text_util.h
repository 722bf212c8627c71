/* Text helpers the application's modules share: the bounded copy, the search in bytes that may
 * hold NUL bytes, and the two rules of what counts as printable. */
#ifndef TEXT_UTIL_H
#define TEXT_UTIL_H

#include <stddef.h>

#include "m2mb_types.h"

/* Copies at most size - 1 characters of src and terminates dst; a longer src is cut. Nothing is
 * written when size is 0. */
void text_copy(CHAR* dst, size_t size, const CHAR* src);

/* Offset of the first occurrence of needle in the len bytes at bytes, which may hold NUL bytes;
 * -1 when there is none or len is negative. An empty needle is found at 0. */
INT32 text_find(const void* bytes, INT32 len, const CHAR* needle);

/* 1 when text may go into a log line as it is: every byte printable ASCII (0x20..0x7E). Bytes of
 * 0x80 and above are refused, because the log shows them only escaped. */
INT32 text_log_printable(const CHAR* text);

/* 1 when text may go into a command to the modem or a server: no control byte (below 0x20, or
 * 0x7F) that could end the command early and start another. Bytes of 0x80 and above pass: a
 * path or a password may hold them. */
INT32 text_command_printable(const CHAR* text);

#endif
