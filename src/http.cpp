/* Version query against the update server through the modem's HTTP client (#HTTP commands), and
 * the parsing and ordering of version texts. */
#include "http.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "settings.h"
#include "text_util.h"

/* "#HTTPRING: 0,200," is followed by the quoted content type, a comma and the body size. */
#define HTTP_RING_OK "#HTTPRING: 0,200,"
#define HTTP_RING_OK_LEN 17
#define HTTP_BODY_MARKER "<<<"

long http_ring_body_size(const char* answer, long answerLen) {
  if (answer == NULL) return -1;
  long ring = text_find(answer, (INT32)answerLen, HTTP_RING_OK);
  if (ring < 0) return -1;
  long i = ring + HTTP_RING_OK_LEN;
  while (i < answerLen && answer[i] != ',') i++;
  if (i >= answerLen) return 0;
  i++;
  /* Read at its full width: a size that does not fit a version buffer must not pass for one
   * that does. Saturates far above any buffer. */
  long size = 0;
  for (; i < answerLen && answer[i] >= '0' && answer[i] <= '9'; i++) {
    size = size * 10 + (answer[i] - '0');
    if (size > HTTP_BODY_SIZE_LIMIT) size = HTTP_BODY_SIZE_LIMIT;
  }
  return size;
}

long http_take_body(const char* answer, long answerLen, long bodySize, char* out, long outSize) {
  if (answer == NULL || out == NULL || outSize <= 0) return -1;
  long marker = text_find(answer, (INT32)answerLen, HTTP_BODY_MARKER);
  if (marker < 0) return -1;
  long from = marker + (long)strlen(HTTP_BODY_MARKER);
  /* Fewer characters than announced when the answer ends first (or at a NUL byte); the
   * terminator follows what was copied, so no unwritten byte is ever part of the text. */
  long n = 0;
  while (n < bodySize && n < outSize - 1 && from + n < answerLen && answer[from + n] != '\0') n++;
  memcpy(out, answer + from, (size_t)n);
  out[n] = '\0';
  return n;
}

INT32 checkRemoteFirmwareVersion(char* RemoteFwVersion) {
  char command[300];
  /* A host too long for the command is cut; the query then fails like an unknown host. */
  snprintf(command, sizeof(command), "AT#HTTPCFG=0,\"%s\",80\r", UPDATE_SERVER_HOST);
  send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 5);
  milli_sleep(500);

  /* The unsolicited #HTTPRING line ends the wait, so it lands in the same response. */
  send_sync_at_command(instanceID, "AT#HTTPQRY=0,0," VERSION_FILE_PATH "\r", "HTTPRING", rsp,
                       sizeof(rsp), 10);
  milli_sleep(500);

  long bodyLength = http_ring_body_size(rsp, (long)last_answer_length(instanceID));
  if (bodyLength < 0) {
    AZX_LOG_INFO("VERSION check failed\r\n");
    return -1;
  }
  /* The body must fit the caller's buffer with its terminator; anything else is not a version
   * text, and the buffer is left alone. */
  if (bodyLength == 0 || bodyLength > REMOTE_VERSION_SIZE - 1) {
    AZX_LOG_INFO("VERSION text not usable: body of %ld bytes\r\n", bodyLength);
    return -1;
  }

  send_sync_at_command2(instanceID, "AT#HTTPRCV=0,200\r", 0, rsp, sizeof(rsp));
  if (http_take_body(rsp, (long)last_answer_length(instanceID), bodyLength, RemoteFwVersion,
                     REMOTE_VERSION_SIZE) < 0) {
    AZX_LOG_INFO("VERSION text not usable: no body received\r\n");
    return -1;
  }
  return 0;
}

static int is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int version_text_valid(const char* version_str) {
  if (version_str == NULL) return 0;
  size_t len = strnlen(version_str, REMOTE_VERSION_SIZE);
  while (len > 0 && is_line_blank(version_str[len - 1])) len--;
  if (len == 0 || len > VERSION_PARSE_SIZE - 1) return 0;
  int fields = 1;
  int digits = 0;
  for (size_t i = 0; i < len; i++) {
    char c = version_str[i];
    if (c == '.') {
      if (digits == 0) return 0;
      fields++;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      digits++;
    } else {
      return 0;
    }
  }
  return fields == 3 && digits > 0;
}

version_t parse_ver(char* version_str) {
  version_t v = {-1, -1, -1};
  if (!version_text_valid(version_str)) return v;
  char work[VERSION_PARSE_SIZE];
  memset(work, 0, sizeof(work));
  /* Only trailing blanks and line ends can fall beyond the copy; atoi stops before them anyway. */
  size_t n = strnlen(version_str, sizeof(work) - 1);
  memcpy(work, version_str, n);
  char* piece = strtok(work, ".");
  // NOLINTNEXTLINE(cert-err34-c): checked: at most seven digits a field
  v.major = atoi(piece);
  piece = strtok(NULL, ".");
  // NOLINTNEXTLINE(cert-err34-c): checked: at most seven digits a field
  v.minor = atoi(piece);
  piece = strtok(NULL, ".");
  // NOLINTNEXTLINE(cert-err34-c): checked: at most seven digits a field
  v.build = atoi(piece);
  return v;
}

int version_is_newer(version_t remote, version_t running) {
  if (remote.major != running.major) return remote.major > running.major;
  if (remote.minor != running.minor) return remote.minor > running.minor;
  return remote.build > running.build;
}
