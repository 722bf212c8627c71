/* Outside text made safe for the application's log: control bytes, bytes of 0x80 and above and
 * the backslash as "\xNN". */
#include "log_text.h"

#include <stddef.h>

/* The escaping of both forms; keepLineEnds copies CR and LF as they are. */
static int escapeText(const char* in, int inLen, char* out, int outSize, int keepLineEnds) {
  static const char hex[] = "0123456789ABCDEF";
  if (out == NULL || outSize <= 0) return 0;
  int n = 0;
  for (int i = 0; in != NULL && i < inLen; i++) {
    unsigned char c = (unsigned char)in[i];
    int plain = (c >= 0x20 && c <= 0x7E && c != '\\') || (keepLineEnds && (c == '\r' || c == '\n'));
    if (plain) {
      if (n + 1 > outSize - 1) break;
      out[n++] = (char)c;
    } else {
      if (n + 4 > outSize - 1) break;
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = hex[c >> 4];
      out[n++] = hex[c & 0x0F];
    }
  }
  out[n] = '\0';
  return n;
}

int escapeForLog(const char* in, int inLen, char* out, int outSize) {
  return escapeText(in, inLen, out, outSize, 0);
}

int escapeLinesForLog(const char* in, int inLen, char* out, int outSize) {
  return escapeText(in, inLen, out, outSize, 1);
}
