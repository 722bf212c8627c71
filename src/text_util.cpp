/* Text helpers the application's modules share: the bounded copy, the search in bytes and the
 * two printable rules. */
#include "text_util.h"

#include <string.h>

void text_copy(CHAR* dst, size_t size, const CHAR* src) {
  if (size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

INT32 text_find(const void* bytes, INT32 len, const CHAR* needle) {
  const CHAR* text = (const CHAR*)bytes;
  INT32 needleLen = (INT32)strlen(needle);
  for (INT32 i = 0; i + needleLen <= len; i++) {
    if (memcmp(text + i, needle, (size_t)needleLen) == 0) return i;
  }
  return -1;
}

INT32 text_log_printable(const CHAR* text) {
  for (const CHAR* p = text; *p != '\0'; p++) {
    if ((unsigned char)*p < 0x20 || (unsigned char)*p >= 0x7F) return 0;
  }
  return 1;
}

INT32 text_command_printable(const CHAR* text) {
  for (const CHAR* p = text; *p != '\0'; p++) {
    if ((unsigned char)*p < 0x20 || *p == 0x7F) return 0;
  }
  return 1;
}
