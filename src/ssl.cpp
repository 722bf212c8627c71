/* TLS profile of secure socket 1 and first-run provisioning of its certificates and key, all
 * through the modem's AT commands: the application itself holds no TLS stack. */
#include "ssl.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "log_text.h"
#include "settings.h"
#include "text_util.h"

/* ---- file assembly: pure byte work ---- */

int sslHoldsPrivateKey(const CHAR* bytes, UINT32 len) {
  return text_find(bytes, (INT32)len, "PRIVATE KEY") >= 0;
}

INT32 sslAnnouncedSize(const CHAR* reply) {
  static const CHAR ring[] = "#HTTPRING: 0,200,";
  const CHAR* line = strstr(reply, ring);
  if (line == NULL) return -1;
  /* The size is the field after the content type. */
  const CHAR* comma = strchr(line + sizeof(ring) - 1, ',');
  if (comma == NULL || comma[1] < '0' || comma[1] > '9') return -1;
  INT32 size = 0;
  for (const CHAR* p = comma + 1; *p >= '0' && *p <= '9'; p++) {
    size = size * 10 + (*p - '0');
    if (size > 99999) return 99999;
  }
  return size;
}

int sslTakeChunk(const CHAR* reply, UINT32 replyLen, CHAR* file, UINT32 fileCap, UINT16 filesize,
                 UINT16* datasize, UINT8* chunk, const CHAR* endLine) {
  if (replyLen == 0) return SSL_CHUNK_FAILED;
  UINT32 textLen = (UINT32)strnlen(reply, replyLen);
  INT32 marker = text_find(reply, (INT32)textLen, "<<<");
  if (marker < 0) return SSL_CHUNK_FAILED;
  const CHAR* data = reply + marker + 3;
  UINT32 arrived = textLen - (UINT32)marker - 3;

  if (*datasize > filesize) return SSL_CHUNK_FAILED;
  UINT32 left = (UINT32)filesize - *datasize;
  UINT32 take = left < SSL_CHUNK_SIZE ? left : SSL_CHUNK_SIZE;
  UINT32 offset = (UINT32)SSL_CHUNK_SIZE * *chunk;
  /* The file and the Ctrl-Z after it must fit; a reply shorter than the chunk it must carry would
   * leave a hole in the file. */
  if ((UINT32)filesize + 1 > fileCap || (UINT64)offset + take + 1 > fileCap) {
    return SSL_CHUNK_FAILED;
  }
  if (arrived < take) return SSL_CHUNK_FAILED;
  memcpy(file + offset, data, take);

  if (left < SSL_CHUNK_SIZE) {
    return text_find(file, (INT32)filesize, endLine) >= 0 ? SSL_CHUNK_DONE : SSL_CHUNK_FAILED;
  }
  *datasize = (UINT16)(*datasize + SSL_CHUNK_SIZE);
  *chunk = (UINT8)(*chunk + 1);
  /* A size that is a whole number of chunks is complete now: judging it here spares a read
   * that has nothing left to carry. */
  if (*datasize == filesize) {
    return text_find(file, (INT32)filesize, endLine) >= 0 ? SSL_CHUNK_DONE : SSL_CHUNK_FAILED;
  }
  return SSL_CHUNK_MORE;
}

void sslStorePieces(UINT16 filesize, UINT32* first, UINT32* second) {
  /* Files under 1000 bytes are common (a short certificate): taking 1000 bytes from them would
   * send bytes past the file, so they go whole. */
  if (filesize < SSL_FIRST_PIECE_SIZE) {
    *first = (UINT32)filesize + 1;
    *second = 0;
    return;
  }
  *first = SSL_FIRST_PIECE_SIZE;
  *second = (UINT32)filesize - (SSL_FIRST_PIECE_SIZE - 1);
}

/* ---- profile and provisioning over the modem ---- */

static const CHAR* cert_server_host = CERT_SERVER_HOST;
static_assert(sizeof(CERT_SERVER_HOST) + sizeof("AT#HTTPCFG=0,\"\",443,0,\"\",\"\",1\r") - 1 <= 150,
              "CERT_SERVER_HOST is longer than 122 characters");
static const CHAR provisioning_ca[] = CERT_SERVER_CA;
static_assert(sizeof(CERT_SERVER_CA) <= LOG_DATA_SIZE,
              "CERT_SERVER_CA does not fit the work buffer");

int certServerPlainHttp = CERT_SERVER_PLAIN_HTTP;

/* One downloaded file. `secret` files never reach the log: neither what was received nor what
 * the store gives back, nor any reply that could carry an echo of them. Whatever the slot, a key
 * is also told by its content (sslHoldsPrivateKey), so that a key served where a certificate
 * belongs is kept out of the log as well. */
struct CertFile {
  const CHAR* path;
  int dataType;
  const CHAR* endLine;
  const CHAR* sizeLabel;
  const CHAR* storeLabel;
  int secret;
};

static const struct CertFile certFiles[3] = {
    {"/certificates/orvena/client_cert.pem", 0, "-----END CERTIFICATE-----",
     "client certificate size==", "store client certificate ==", 0},
    {"/certificates/orvena/client_key.pem", 2, "-----END RSA PRIVATE KEY-----",
     "client key size==", "store client key ==", 1},
    {"/certificates/orvena/ca_crt.pem", 1, "-----END CERTIFICATE-----",
     "ca certificate size==", "store ca certificate ==", 0},
};

/* The CA the certificate server is checked against, stored where the broker's CA goes until
 * that one replaces it. */
static const struct CertFile provisioningCaFile = {
    NULL, 1, "-----END CERTIFICATE-----", "", "store provisioning ca certificate ==", 0};

/* Read back in this order: client certificate, client key, CA certificate. */
static const struct {
  const CHAR* label;
  const CHAR* command;
  int secret;
} readBacks[3] = {
    {"client certificate==", "AT#SSLSECDATA=1,2,0\r", 0},
    {"client key==", "AT#SSLSECDATA=1,2,2\r", 1},
    {"ca certificate==", "AT#SSLSECDATA=1,2,1\r", 0},
};

int ssl_config(void) {
  static const CHAR* const commands[5] = {
      "AT#SSLEN=1,0\r",      "AT#SSLEN=1,1\r",         "AT#SSLCFG=1,1,1500,90,100,50,1\r",
      "AT#SSLSECCFG2=1,2\r", "AT#SSLSECCFG=1,0,2,1\r",
  };
  for (int n = 0; n < 5; n++) {
    send_sync_at_command(instanceID, commands[n], "OK\r\n", rsp, sizeof(rsp), 30);
    AZX_LOG_INFO("%.*s : %s\r\n", (int)strlen(commands[n]) - 1, commands[n], rsp + 2);
    milli_sleep(200);
  }
  return 0;
}

void ssl_cert_delete(void) {
  static const CHAR* const commands[3] = {
      "AT#SSLSECDATA=1,0,0\r",
      "AT#SSLSECDATA=1,0,1\r",
      "AT#SSLSECDATA=1,0,2\r",
  };
  for (int n = 0; n < 3; n++) {
    send_sync_at_command(instanceID, commands[n], "OK\r\n", rsp, sizeof(rsp), 30);
    AZX_LOG_INFO("%.*s : %s", (int)strlen(commands[n]) - 1, commands[n], rsp + 2);
    milli_sleep(500);
  }
}

/* The reply in rsp from byte `from` for the log. The certificate server's files, its content
 * type and what the store gives back come from outside: their control bytes are escaped, their
 * line ends kept. */
static CHAR replyShown[ESCAPED_SIZE(sizeof(rsp))];
static const CHAR* replyForLog(UINT32 from, CHAR* shown, size_t size) {
  escapeLinesForLog(rsp + from, (int)strnlen(rsp + from, sizeof(rsp) - from), shown, (int)size);
  return shown;
}

/* Every failure ends here: the first-run flag is still 0, so the next start-up provisions
 * again from the beginning. */
static void provisioningFailed(void) {
  AZX_LOG_INFO("Certificate Download Failed\r\n");
  reset_device();
}

/* Fetches one file into logData. 0 with the file and its Ctrl-Z in logData and its size in
 * *size; 1 on any failure. */
static int fetchFile(const struct CertFile* f, UINT16* size) {
  CHAR command[80];
  UINT16 filesize = 0;
  UINT16 datasize = 0;
  UINT8 i = 0;

  memset(logData, 0, LOG_DATA_SIZE);
  AZX_LOG_INFO("%s", f->sizeLabel);
  snprintf(command, sizeof(command), "AT#HTTPQRY=0,0,%s\r", f->path);
  send_sync_at_command(instanceID, command, "#HTTPRING", rsp, sizeof(rsp), 10);
  AZX_LOG_INFO("%s\r\n", replyForLog(2, replyShown, sizeof(replyShown)));
  milli_sleep(500);

  INT32 announced = sslAnnouncedSize(rsp);
  if (announced < 0) return 1;
  /* Refused before anything is read or stored: the work buffer holds no more with its Ctrl-Z. */
  if (announced > SSL_FILE_MAX) {
    AZX_LOG_INFO("file of %d bytes is too large\r\n", (int)announced);
    return 1;
  }
  filesize = (UINT16)announced;

  for (;;) {
    send_sync_at_command2(instanceID, "AT#HTTPRCV=0,200\r", 0, rsp, sizeof(rsp));
    int taken = sslTakeChunk(rsp, sizeof(rsp) - 1, logData, LOG_DATA_SIZE, filesize, &datasize, &i,
                             f->endLine);
    /* The file so far is searched as well as the reply: a key marker split over two replies is
     * whole there, and no part of a file that has shown one is logged after it. */
    if (!f->secret && !sslHoldsPrivateKey(rsp, sizeof(rsp) - 1) &&
        !sslHoldsPrivateKey(logData, LOG_DATA_SIZE)) {
      AZX_LOG_INFO("%s\r\n", replyForLog(0, replyShown, sizeof(replyShown)));
    }
    if (taken == SSL_CHUNK_FAILED) return 1;
    milli_sleep(100);
    if (taken == SSL_CHUNK_DONE) break;
  }
  /* A certificate slot takes certificates only: a key there (alone or appended) is refused
   * before anything of it is stored. */
  if (!f->secret && sslHoldsPrivateKey(logData, filesize)) {
    AZX_LOG_INFO("certificate file holds a private key\r\n");
    return 1;
  }
  logData[filesize] = 0x1A;
  *size = filesize;
  return 0;
}

/* Stores the file in logData as data type f->dataType of socket 1. 1 when the store gave no
 * prompt for the data. */
static int storeFile(const struct CertFile* f, UINT16 filesize) {
  CHAR cmdbuf[150];
  UINT32 first = 0;
  UINT32 second = 0;

  AZX_LOG_INFO("%s", f->storeLabel);
  memset(cmdbuf, 0, sizeof(cmdbuf));
  snprintf(cmdbuf, sizeof(cmdbuf), "AT#SSLSECDATA=1,1,%d,%d\r", f->dataType, (int)filesize);
  send_sync_at_command2(instanceID, cmdbuf, 0, rsp, sizeof(rsp));
  AZX_LOG_INFO("%s\r\n", rsp + 2);
  if (strchr(rsp, '>') == NULL) return 1;

  /* The pieces' replies are only logged, and not for the key: a modem that echoes would hand
   * the key back in them. */
  sslStorePieces(filesize, &first, &second);
  send_sync_at_command2(instanceID, logData, first, rsp, sizeof(rsp));
  if (!f->secret) AZX_LOG_INFO("%s\r\n", replyForLog(2, replyShown, sizeof(replyShown)));
  if (second > 0) {
    send_sync_at_command2(instanceID, logData + first, second, rsp, sizeof(rsp));
    if (!f->secret) AZX_LOG_INFO("%s\r\n", replyForLog(2, replyShown, sizeof(replyShown)));
  }
  sleep(1);
  return 0;
}

void ssl_cert_download(void) {
  CHAR command[150];

  /* Without the work buffer there is nowhere to assemble a file: fail before the store is
   * touched, so what it holds stays as it was. */
  if (logData == NULL) {
    AZX_LOG_INFO("no work buffer for the certificates\r\n");
    provisioningFailed();
    return;
  }

  ssl_config();
  ssl_cert_delete();

  if (certServerPlainHttp) {
    AZX_LOG_INFO("certificates over plain HTTP: the key crosses the network in the clear\r\n");
    snprintf(command, sizeof(command), "AT#HTTPCFG=0,\"%s\",80\r", cert_server_host);
  } else {
    /* The modem's HTTP client checks the server against the CA stored for secure socket 1. */
    UINT16 caSize = (UINT16)(sizeof(provisioning_ca) - 1);
    memset(logData, 0, LOG_DATA_SIZE);
    memcpy(logData, provisioning_ca, caSize);
    logData[caSize] = 0x1A;
    if (storeFile(&provisioningCaFile, caSize) != 0) {
      provisioningFailed();
      return;
    }
    snprintf(command, sizeof(command), "AT#HTTPCFG=0,\"%s\",443,0,\"\",\"\",1\r", cert_server_host);
  }
  send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("\n%s", rsp + 2);
  milli_sleep(500);

  for (int n = 0; n < 3; n++) {
    UINT16 filesize = 0;
    if (fetchFile(&certFiles[n], &filesize) != 0 || storeFile(&certFiles[n], filesize) != 0) {
      provisioningFailed();
      return;
    }
  }

  for (int n = 0; n < 3; n++) {
    AZX_LOG_INFO("%s", readBacks[n].label);
    send_sync_at_command(instanceID, readBacks[n].command, "OK\r\n", rsp, sizeof(rsp), 10);
    if (!readBacks[n].secret && !sslHoldsPrivateKey(rsp, sizeof(rsp) - 1)) {
      AZX_LOG_INFO("%s\r\n", replyForLog(2, replyShown, sizeof(replyShown)));
    }
    if (strstr(rsp, "No data stored") != NULL) {
      provisioningFailed();
      return;
    }
  }
}
