/* Real-time clock "/dev/rtc0": the world date and time. */
#ifndef M2MB_RTC_H
#define M2MB_RTC_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  M2MB_RTC_IOCTL_GET_SYSTEM_TIME = 0,
  M2MB_RTC_IOCTL_SET_SYSTEM_TIME = 1,
  M2MB_RTC_IOCTL_GET_TIMEVAL = 2
} M2MB_RTC_IOCTL_REQUEST_E;

typedef struct {
  UINT8 sec;
  UINT8 min;
  UINT8 hour;
  UINT8 day;
  UINT8 mon;
  UINT16 year;
  /* offset from UTC in quarters of an hour */
  INT16 tz;
  UINT8 dlst;
} M2MB_RTC_TIME_T;

/* Returns a descriptor, -1 on failure. */
INT32 m2mb_rtc_open(const CHAR* path, INT32 flags);
/* For M2MB_RTC_IOCTL_GET_SYSTEM_TIME arg points to an M2MB_RTC_TIME_T. 0 on success, -1 on
 * failure. */
INT32 m2mb_rtc_ioctl(INT32 fd, INT32 request, void* arg);
INT32 m2mb_rtc_close(INT32 fd);

#ifdef __cplusplus
}
#endif

#endif
