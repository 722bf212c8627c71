/* All operating-system services. */
#ifndef M2MB_OS_H
#define M2MB_OS_H

#include "m2mb_os_api.h"
#include "m2mb_os_ev.h"
#include "m2mb_os_q.h"
#include "m2mb_os_sem.h"

#endif
