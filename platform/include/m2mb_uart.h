/* Serial ports "/dev/tty0" (main) and "/dev/tty1" (auxiliary). */
#ifndef M2MB_UART_H
#define M2MB_UART_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a descriptor, -1 on failure. */
INT32 m2mb_uart_open(const CHAR* path, INT32 flags);
/* Returns the number of bytes written, -1 on failure. */
SSIZE_T m2mb_uart_write(INT32 fd, const void* buf, SIZE_T count);
INT32 m2mb_uart_close(INT32 fd);

#ifdef __cplusplus
}
#endif

#endif
