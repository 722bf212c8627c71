/* Outside text made safe for the application's log: what a modem, a server or an SMS sent is
 * shown with its control bytes escaped, so that it can neither end a log line nor fake one. */
#ifndef LOG_TEXT_H
#define LOG_TEXT_H

/* Copies inLen bytes of in to out for the log: printable ASCII (0x20..0x7E) except the backslash
 * as it is, every other byte and the backslash as "\xNN" (uppercase hex). An escape is never
 * split: the copy ends before the first byte whose form does not fit whole. out is always
 * terminated when outSize > 0. Returns the number of bytes written, without the terminator. */
int escapeForLog(const char* in, int inLen, char* out, int outSize);
/* The same for a modem answer of several lines: CR and LF are copied as they are. */
int escapeLinesForLog(const char* in, int inLen, char* out, int outSize);
/* Room for the escaped form of n bytes, terminator included. */
#define ESCAPED_SIZE(n) (4 * (n) + 1)

#endif
