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

/* "#HTTPRING: 0,200," is followed by the quoted content type, a comma and the body size. */
#define HTTP_RING_OK "#HTTPRING: 0,200,"
#define HTTP_RING_OK_LEN 17
#define HTTP_BODY_MARKER "<<<"

uint8_t checkRemoteFirmwareVersion(char *RemoteFwVersion) {
  char command[300];
  /* A host too long for the command is cut; the query then fails like an unknown host. */
  snprintf(command, sizeof(command), "AT#HTTPCFG=0,\"%s\",80\r", UPDATE_SERVER_HOST);
  send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 5);
  milli_sleep(500);

  /* The unsolicited #HTTPRING line ends the wait, so it lands in the same response. */
  send_sync_at_command(instanceID, "AT#HTTPQRY=0,0," VERSION_FILE_PATH "\r", "HTTPRING", rsp,
                       sizeof(rsp), 10);
  milli_sleep(500);

  const char *ring = strstr(rsp, HTTP_RING_OK);
  if (ring == NULL) {
    AZX_LOG_INFO("VERSION check failed\r\n");
    return 1;
  }
  const char *sizeField = strchr(ring + HTTP_RING_OK_LEN, ',');
  UINT16 bodyLength = sizeField != NULL ? (UINT16)atoi(sizeField + 1) : 0;
  /* The body must fit the caller's buffer with its terminator; anything else is not a version
   * text, and the buffer is left alone. */
  if (bodyLength == 0 || bodyLength > REMOTE_VERSION_SIZE - 1) {
    AZX_LOG_INFO("VERSION text not usable: body of %u bytes\r\n", (unsigned)bodyLength);
    return 1;
  }

  send_sync_at_command2(instanceID, "AT#HTTPRCV=0,200\r", 0, rsp, sizeof(rsp));
  const char *body = strstr(rsp, HTTP_BODY_MARKER);
  if (body == NULL) {
    AZX_LOG_INFO("VERSION text not usable: no body received\r\n");
    return 1;
  }
  body += strlen(HTTP_BODY_MARKER);
  /* Fewer characters than announced when the response ends first; the terminator follows what
   * was copied, so no unwritten byte is ever part of the text. */
  size_t n = strnlen(body, bodyLength);
  memcpy(RemoteFwVersion, body, n);
  RemoteFwVersion[n] = '\0';
  return 0;
}

static int is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int version_text_valid(const char *version_str) {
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

version_t parse_ver(char *version_str) {
  version_t v = {-1, -1, -1};
  if (!version_text_valid(version_str)) return v;
  char work[VERSION_PARSE_SIZE];
  memset(work, 0, sizeof(work));
  /* Only trailing blanks and line ends can fall beyond the copy; atoi stops before them anyway. */
  size_t n = strnlen(version_str, sizeof(work) - 1);
  memcpy(work, version_str, n);
  char *piece = strtok(work, ".");
  v.major = atoi(piece);
  piece = strtok(NULL, ".");
  v.minor = atoi(piece);
  piece = strtok(NULL, ".");
  v.build = atoi(piece);
  return v;
}

int version_is_newer(version_t remote, version_t running) {
  if (remote.major != running.major) return remote.major > running.major;
  if (remote.minor != running.minor) return remote.minor > running.minor;
  return remote.build > running.build;
}
