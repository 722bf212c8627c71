/* USB serial ports "/dev/USB0" and "/dev/USB1". */
#ifndef M2MB_USB_H
#define M2MB_USB_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a descriptor, -1 on failure. */
INT32 m2mb_usb_open(const CHAR* path, INT32 flags);
/* Returns the number of bytes written, -1 on failure. */
SSIZE_T m2mb_usb_write(INT32 fd, const void* buf, SIZE_T count);
INT32 m2mb_usb_close(INT32 fd);

#ifdef __cplusplus
}
#endif

#endif
