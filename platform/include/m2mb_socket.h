/* Socket helpers of the platform. */
#ifndef M2MB_SOCKET_H
#define M2MB_SOCKET_H

#include "m2mb_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define M2MB_SOCKET_BSD_AF_INET 2
#define M2MB_SOCKET_BSD_AF_INET6 10

/* Writes the dotted text of an address (for AF_INET, a UINT32 in network byte order) into dst;
 * returns dst, or null when it does not fit or the family is unknown. */
const CHAR* m2mb_socket_bsd_inet_ntop(INT32 af, const void* src, CHAR* dst, UINT32 size);

#ifdef __cplusplus
}
#endif

#endif
