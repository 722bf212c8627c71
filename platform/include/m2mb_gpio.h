/* GPIO lines, one device "/dev/GPIO<n>" per line. */
#ifndef M2MB_GPIO_H
#define M2MB_GPIO_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  M2MB_GPIO_IOCTL_SET_DIR = 0,
  M2MB_GPIO_IOCTL_GET_DIR = 1,
  M2MB_GPIO_IOCTL_SET_PULL = 2,
  M2MB_GPIO_IOCTL_GET_PULL = 3,
  M2MB_GPIO_IOCTL_SET_DRIVE = 4,
  M2MB_GPIO_IOCTL_GET_DRIVE = 5
} M2MB_GPIO_IOCTL_REQUEST_E;

typedef enum { M2MB_GPIO_MODE_INPUT = 0, M2MB_GPIO_MODE_OUTPUT = 1 } M2MB_GPIO_MODE_E;

typedef enum {
  M2MB_GPIO_NO_PULL = 0,
  M2MB_GPIO_PULL_DOWN = 1,
  M2MB_GPIO_PULL_KEEPER = 2,
  M2MB_GPIO_PULL_UP = 3
} M2MB_GPIO_PULL_MODE_E;

typedef enum {
  M2MB_GPIO_LOW_DRIVE = 0,
  M2MB_GPIO_MEDIUM_DRIVE = 1,
  M2MB_GPIO_HIGH_DRIVE = 2
} M2MB_GPIO_DRIVE_E;

typedef enum { M2MB_GPIO_LOW_VALUE = 0, M2MB_GPIO_HIGH_VALUE = 1 } M2MB_GPIO_VALUE_E;

/* Returns a descriptor, -1 on failure. */
INT32 m2mb_gpio_open(const CHAR* path, INT32 flags);
/* Set requests take the new value in arg; get requests take a pointer to a UINT32 in arg.
 * 0 on success, -1 on failure. */
INT32 m2mb_gpio_ioctl(INT32 fd, INT32 request, MEM_W arg);
/* Drives an output line; 0 on success, -1 on failure (an input line or a bad descriptor). */
INT32 m2mb_gpio_write(INT32 fd, M2MB_GPIO_VALUE_E value);
INT32 m2mb_gpio_read(INT32 fd, M2MB_GPIO_VALUE_E* value);
INT32 m2mb_gpio_close(INT32 fd);

#ifdef __cplusplus
}
#endif

#endif
