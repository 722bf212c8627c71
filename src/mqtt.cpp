/* MQTT 3.1.1 client over the modem's secure socket 1: packets built byte by byte, written with
 * AT#SSLSEND after its prompt and read back with AT#SSLRECV. */
#include "mqtt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "mqtt_packet.h"
#include "settings.h"
#include "ssl.h"

/* ---- packets: pure byte work ---- */

UINT32 mqttEncodeLength(UINT32 value, UINT8* out, UINT32 cap) {
  UINT8 bytes[4];
  UINT32 n = 0;
  if (value > 268435455u) return 0;
  do {
    UINT8 digit = (UINT8)(value % 128);
    value /= 128;
    if (value > 0) digit |= 0x80;
    bytes[n++] = digit;
  } while (value > 0);
  if (n > cap) return 0;
  memcpy(out, bytes, n);
  return n;
}

UINT32 mqttDecodeLength(const UINT8* in, UINT32 len, UINT32* value) {
  UINT32 result = 0;
  UINT32 multiplier = 1;
  for (UINT32 n = 0; n < 4; n++) {
    if (n >= len) return 0;
    result += (UINT32)(in[n] & 0x7F) * multiplier;
    if ((in[n] & 0x80) == 0) {
      *value = result;
      return n + 1;
    }
    multiplier *= 128;
  }
  return 0;
}

/* Writes the fixed header (type byte and remaining length) and returns its size; 0 when the
 * packet of `remaining` bytes and the Ctrl-Z after it do not fit `cap`. */
static UINT32 putHeader(UINT8* out, UINT32 cap, UINT8 type, UINT32 remaining) {
  UINT8 lengthBytes[4];
  UINT32 k = mqttEncodeLength(remaining, lengthBytes, sizeof(lengthBytes));
  if (k == 0 || (UINT64)1 + k + remaining + 1 > cap) return 0;
  out[0] = type;
  memcpy(out + 1, lengthBytes, k);
  return 1 + k;
}

static UINT32 putText16(UINT8* out, const CHAR* text, UINT16 len) {
  out[0] = (UINT8)(len >> 8);
  out[1] = (UINT8)(len & 0xFF);
  if (len > 0) memcpy(out + 2, text, len);
  return 2u + len;
}

UINT32 mqttBuildConnect(UINT8* out, UINT32 cap, const CHAR* clientId, UINT8 clientIdLen,
                        const CHAR* username, UINT8 usernameLen) {
  static const UINT8 variableHeader[10] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x82, 0x02, 0x58};
  UINT32 remaining = 10u + 2u + clientIdLen + 2u + usernameLen;
  UINT32 pos = putHeader(out, cap, 0x10, remaining);
  if (pos == 0) return 0;
  memcpy(out + pos, variableHeader, sizeof(variableHeader));
  pos += sizeof(variableHeader);
  pos += putText16(out + pos, clientId, clientIdLen);
  pos += putText16(out + pos, username, usernameLen);
  out[pos++] = MQTT_CTRL_Z;
  return pos;
}

UINT32 mqttBuildSubscribe(UINT8* out, UINT32 cap, const CHAR* topic, UINT8 topicLen) {
  UINT32 remaining = 2u + 2u + topicLen + 1u;
  UINT32 pos = putHeader(out, cap, 0x82, remaining);
  if (pos == 0) return 0;
  out[pos++] = 0x01; /* packet identifier 257, both subscriptions */
  out[pos++] = 0x01;
  pos += putText16(out + pos, topic, topicLen);
  out[pos++] = 0x00; /* requested QoS 0 */
  out[pos++] = MQTT_CTRL_Z;
  return pos;
}

UINT32 mqttBuildPublish(UINT8* out, UINT32 cap, const CHAR* topic, UINT8 topicLen,
                        const CHAR* payload, UINT32 payloadLen) {
  if (payloadLen > 268435455u) return 0;
  UINT32 remaining = 2u + topicLen + payloadLen;
  UINT32 pos = putHeader(out, cap, 0x30, remaining);
  if (pos == 0) return 0;
  pos += putText16(out + pos, topic, topicLen);
  if (payloadLen > 0) memcpy(out + pos, payload, payloadLen);
  pos += payloadLen;
  out[pos++] = MQTT_CTRL_Z;
  return pos;
}

int compareResponse(const UINT8* expected, const UINT8* received, UINT8 len) {
  for (UINT8 n = 0; n < len; n++) {
    if (expected[n] != received[n]) return 1;
  }
  return 0;
}

const UINT8* mqttAnswerBytes(const CHAR* reply, UINT32 replySize, UINT32 needed) {
  UINT32 window = replySize < 100 ? replySize : 100;
  const CHAR* colon = (const CHAR*)memchr(reply, ':', window);
  if (colon == NULL) return NULL;
  UINT32 start = (UINT32)(colon - reply) + 5;
  if ((UINT64)start + needed > replySize) return NULL;
  return (const UINT8*)reply + start;
}

/* Position of `needle` in the text at `hay`, which ends at its first NUL or after `len` bytes;
 * -1 when it is not there. */
static INT32 findText(const CHAR* hay, UINT32 len, const CHAR* needle) {
  UINT32 textLen = (UINT32)strnlen(hay, len);
  UINT32 needleLen = (UINT32)strlen(needle);
  if (needleLen > textLen) return -1;
  for (UINT32 pos = 0; pos + needleLen <= textLen; pos++) {
    if (memcmp(hay + pos, needle, needleLen) == 0) return (INT32)pos;
  }
  return -1;
}

CHAR* mqttParseReceived(CHAR* reply, UINT32 replyLen, CHAR* topic, UINT32 topicSize) {
  if (replyLen < 3) return NULL;
  INT32 found = findText(reply + 2, replyLen - 2, "#SSLRECV");
  if (found < 0) return NULL;
  UINT32 header = 2u + (UINT32)found;

  /* The announced count bounds what is taken as read; the line without a count is taken as
   * announcing nothing more than the buffer holds. */
  UINT32 pos = header + 8;
  while (pos < replyLen && (reply[pos] == ':' || reply[pos] == ' ')) pos++;
  UINT32 announced = 0xFFFFFFFFu;
  if (pos < replyLen && reply[pos] >= '0' && reply[pos] <= '9') {
    announced = 0;
    while (pos < replyLen && reply[pos] >= '0' && reply[pos] <= '9' && announced < 100000u) {
      announced = announced * 10u + (UINT32)(reply[pos] - '0');
      pos++;
    }
  }

  /* The data begin after the CR LF that ends the "#SSLRECV" line. */
  INT32 lineEnd = findText(reply + header, replyLen - header, "\r\n");
  if (lineEnd < 0) return NULL;
  UINT32 dataStart = header + (UINT32)lineEnd + 2;
  if (dataStart >= replyLen) return NULL;
  UINT32 avail = replyLen - dataStart;
  if (announced < avail) avail = announced;

  UINT8* data = (UINT8*)reply + dataStart;
  if (avail < 2 || data[0] != 0x30) return NULL;
  UINT32 remaining = 0;
  UINT32 k = mqttDecodeLength(data + 1, avail - 1, &remaining);
  if (k == 0) return NULL;
  UINT32 fixedHeader = 1 + k;
  if ((UINT64)fixedHeader + remaining > avail || remaining < 2) return NULL;
  UINT32 topicLen = ((UINT32)data[fixedHeader] << 8) | data[fixedHeader + 1];
  if (topicLen + 2u > remaining) return NULL;
  UINT32 payloadLen = remaining - topicLen - 2u;

  if (topicSize > 0) {
    UINT32 copied = topicLen < topicSize - 1 ? topicLen : topicSize - 1;
    memcpy(topic, data + fixedHeader + 2, copied);
    topic[copied] = '\0';
  }
  memmove(data, data + fixedHeader + 2 + topicLen, payloadLen);
  data[payloadLen] = '\0';
  return (CHAR*)data;
}

/* ---- session over the modem ---- */

/* The user name (hub name, the IMEI and the API version) must fit its 8-bit length. */
static_assert(sizeof(IOT_HUB_HOSTNAME) - 1 <= 216,
              "IOT_HUB_HOSTNAME is longer than 216 characters");
/* The connect command is formatted into 80 bytes; a longer host would cut its closing ",0,1\r". */
static_assert(sizeof("AT#SSLD=1,8883,\"\",0,1\r") + sizeof(BROKER_HOST) - 1 <= 80,
              "BROKER_HOST is longer than 57 characters");

const CHAR* broker_address = BROKER_HOST;
static const CHAR* usernamePart = IOT_HUB_HOSTNAME "/%s/api-version=2016-11-14";
static const CHAR* pubTopicPart = "devices/%s/debug/";
static const CHAR* subTopicPart = "devices/%s/messages/devicebound/#";
const CHAR* subTopicAll = "devices/messages/devicebound/";

CHAR* username = NULL;
UINT8 usernameLen = 0;
CHAR* pubTopic = NULL;
UINT8 pubTopicLen = 0;
CHAR* subTopic = NULL;
UINT8 subTopicLen = 0;
UINT8 clientidLen = 0;
UINT8 subTopicAllLen = 0;

UINT8 response[100];

/* Packet buffers. CONNECT and SUBSCRIBE hold any names with 8-bit lengths; PUBLISH holds a full
 * topic and every reply the command interpreter makes (up to 149 characters). */
#define CONNECT_BUFFER_SIZE 300
#define SUBSCRIBE_BUFFER_SIZE 270
#define PUBLISH_BUFFER_SIZE 420

static const UINT8 connackAccepted[4] = {0x20, 0x02, 0x00, 0x00};
static const UINT8 subackQos0[5] = {0x90, 0x03, 0x01, 0x01, 0x00};

/* One derived name: the template with the client identifier in place of its "%s". Stays NULL
 * (length 0) when no memory is left; the session then fails to connect. */
static void deriveName(const CHAR* templ, CHAR** name, UINT8* len) {
  UINT8 length = (UINT8)(strlen(templ) - 2 + strlen(n_clientid));
  CHAR* text = (CHAR*)malloc((size_t)length + 1);
  if (text == NULL) {
    AZX_LOG_INFO("MQTT name not allocated\r\n");
    *name = NULL;
    *len = 0;
    return;
  }
  snprintf(text, (size_t)length + 1, templ, n_clientid);
  text[length] = '\0';
  *name = text;
  *len = length;
}

void mqtt_init(void) {
  deriveName(usernamePart, &username, &usernameLen);
  deriveName(pubTopicPart, &pubTopic, &pubTopicLen);
  deriveName(subTopicPart, &subTopic, &subTopicLen);
  clientidLen = (UINT8)strlen(n_clientid);
  subTopicAllLen = (UINT8)strlen(subTopicAll);
  AZX_LOG_INFO("Broker addr=%s \r\nClientid=%s\r\n", broker_address, n_clientid);
  AZX_LOG_INFO("username=%s \r\nPubtopic=%s\r\nSubtopic=%s\r\nSubtopicAll=%s\r\n",
               username != NULL ? username : "", pubTopic != NULL ? pubTopic : "",
               subTopic != NULL ? subTopic : "", subTopicAll);
}

/* Asks for the data prompt of secure socket 1 and writes the packet (its Ctrl-Z included) after
 * it, waiting for `eop` in the reply. 1 when no prompt came: nothing was written. */
static int sendPacket(UINT8* packet, UINT32 len, const CHAR* eop) {
  AZX_LOG_INFO("AT#SSLSEND=1,100\r\n");
  send_sync_at_command(instanceID, "AT#SSLSEND=1,100\r", ">", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  if (strchr(rsp, '>') == NULL) return 1;
  milli_sleep(200);
  send_sync_at_command1(instanceID, packet, len, eop, response, sizeof(response), 30);
  AZX_LOG_INFO("%s\r\n", (const char*)response);
  return 0;
}

/* Reads the broker's short answer and compares it with `expected`; 0 when equal. A missing
 * answer leaves cleared bytes in rsp, which never equal an acknowledgement. */
static int readAnswer(const CHAR* eop, const UINT8* expected, UINT8 len) {
  AZX_LOG_INFO("AT#SSLRECV=1,100\r\n");
  send_sync_at_command(instanceID, "AT#SSLRECV=1,100\r", eop, rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s\r\n", rsp);
  const UINT8* received = mqttAnswerBytes(rsp, sizeof(rsp), len);
  if (received == NULL) return 1;
  return compareResponse(expected, received, len);
}

static int subscribeTo(const CHAR* topic, UINT8 topicLen) {
  static UINT8 packet[SUBSCRIBE_BUFFER_SIZE];
  AZX_LOG_INFO("Subscribing message\r\n");
  memset(packet, 0, sizeof(packet));
  UINT32 len = topic != NULL ? mqttBuildSubscribe(packet, sizeof(packet), topic, topicLen) : 0;
  if (len == 0 || sendPacket(packet, len, "SSLSRING: 1,5") != 0) {
    AZX_LOG_INFO("Subscription Failed\r\n");
    return 1;
  }
  if (readAnswer("#SSLRECV: 5", subackQos0, sizeof(subackQos0)) != 0) return 1;
  AZX_LOG_INFO("Subscription successfull\r\n");
  return 0;
}

int mqttSubscribe(void) { return subscribeTo(subTopic, subTopicLen); }

int mqttSubscribe1(void) { return subscribeTo(subTopicAll, subTopicAllLen); }

int mqttConnect(void) {
  static UINT8 packet[CONNECT_BUFFER_SIZE];
  CHAR command[80];
  memset(packet, 0, sizeof(packet));
  UINT32 len = username != NULL ? mqttBuildConnect(packet, sizeof(packet), n_clientid, clientidLen,
                                                   username, usernameLen)
                                : 0;

  ssl_config();
  sleep(1);
  snprintf(command, sizeof(command), "AT#SSLD=1,8883,\"%s\",0,1\r", broker_address);
  AZX_LOG_INFO("%s\n", command);
  send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  if (strstr(rsp, "OK") == NULL) return 1;

  sleep(1);
  if (len == 0 || sendPacket(packet, len, "SSLSRING: 1,4") != 0) {
    AZX_LOG_INFO("MQTT Connection Failed\r\n");
    return 1;
  }
  /* Any refusal (a non-zero return code) or a missing CONNACK differs from these four bytes. */
  if (readAnswer("#SSLRECV: 4", connackAccepted, sizeof(connackAccepted)) != 0) {
    AZX_LOG_INFO("MQTT Connection Failed\r\n");
    return 1;
  }
  AZX_LOG_INFO("connection accepted\r\n");
  if (mqttSubscribe() != 0) return 1;
  sleep(1);
  if (mqttSubscribe1() != 0) return 1;
  mqttConnected = 1;
  return 0;
}

int mqttPublish(char* jsonData) {
  static UINT8 packet[PUBLISH_BUFFER_SIZE];
  AZX_LOG_INFO("Publishing data\r\n");
  AZX_LOG_INFO("%s\r\n", jsonData);
  memset(packet, 0, sizeof(packet));
  /* A text too long for the packet buffer is refused before anything is written; the session
   * itself is not in doubt then, so it is not marked down. */
  UINT32 len = pubTopic != NULL ? mqttBuildPublish(packet, sizeof(packet), pubTopic, pubTopicLen,
                                                   jsonData, (UINT32)strlen(jsonData))
                                : 0;
  if (len == 0) {
    AZX_LOG_INFO("data not published\r\n");
    return 1;
  }

  if (sendPacket(packet, len, "OK") != 0) {
    AZX_LOG_INFO("data not published\r\n");
    mqttConnected = 0;
    return 1;
  }
  /* The result follows the echoed Ctrl-Z and its CR LF. */
  if (strncmp((const char*)response + 3, "OK", 2) == 0) {
    AZX_LOG_INFO("data published\r\n");
    return 0;
  }
  if (strncmp((const char*)response + 3, "NO CARRIER", 10) == 0) reset_device();
  AZX_LOG_INFO("data not published\r\n");
  mqttConnected = 0;
  return 1;
}

int mqtt_send_data(char* jsonData) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (mqttConnected == 0 && mqttConnect() != 0) return 1;
    if (mqttPublish(jsonData) == 0) return 0;
  }
  return 1;
}

char* mqttRecvMessage(char* topic) {
  AZX_LOG_INFO("mqtt receive message\r\n");
  send_sync_at_command(instanceID, "AT#SSLRECV=1,200,10\r", "#SSLRECV:", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  /* The AT layer writes at most sizeof(rsp) - 1 bytes; the topic buffer is the caller's 100. */
  return mqttParseReceived(rsp, sizeof(rsp) - 1, topic, 100);
}
