/* Scalar types and result codes shared by every platform service. */
#ifndef M2MB_TYPES_H
#define M2MB_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef signed char INT8;
typedef signed short INT16;
typedef signed int INT32;
typedef signed long long INT64;
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef unsigned char BOOLEAN;
typedef char CHAR;
typedef float FLOAT32;
typedef double FLOAT64;
typedef size_t SIZE_T;
typedef ssize_t SSIZE_T;
/* A machine word: the type of every value passed through the variadic attribute calls. */
typedef uintptr_t MEM_W;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Result of AT, network and PDP calls. */
typedef enum {
  M2MB_RESULT_NOT_SUPPORTED = -3,
  M2MB_RESULT_SM_UNAVAILABLE = -2,
  M2MB_RESULT_INVALID_ARG = -1,
  M2MB_RESULT_FAIL = 0,
  M2MB_RESULT_SUCCESS = 1
} M2MB_RESULT_E;

#endif
