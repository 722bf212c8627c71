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
#include "log_text.h"
#include "m2mb_os_api.h"
#include "mqtt_packet.h"
#include "settings.h"
#include "ssl.h"
#include "text_util.h"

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

UINT32 mqttBuildPingreq(UINT8* out, UINT32 cap) {
  UINT32 pos = putHeader(out, cap, 0xC0, 0);
  if (pos == 0) return 0;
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

/* ---- the broker's byte stream: pure byte work ---- */

void mqttStreamReset(MQTT_STREAM_T* s) {
  s->len = 0;
  s->skip = 0;
}

UINT32 mqttStreamRoom(const MQTT_STREAM_T* s) { return MQTT_STREAM_SIZE - s->len; }

UINT32 mqttStreamPut(MQTT_STREAM_T* s, const UINT8* bytes, UINT32 len) {
  UINT32 used = s->skip < len ? s->skip : len;
  s->skip -= used;
  UINT32 room = mqttStreamRoom(s);
  UINT32 kept = len - used < room ? len - used : room;
  if (kept > 0) memcpy(s->data + s->len, bytes + used, kept);
  s->len += kept;
  return used + kept;
}

void mqttStreamRemove(MQTT_STREAM_T* s, UINT32 at, UINT32 total) {
  if (at >= s->len) return;
  if (total > s->len - at) total = s->len - at;
  memmove(s->data + at, s->data + at + total, s->len - at - total);
  s->len -= total;
}

/* 1 when a broker may send a packet that starts with `first`: CONNACK, PUBLISH (QoS 0 to 2),
 * PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK, UNSUBACK, PINGRESP, with their fixed flag bits. */
static int brokerFirstByte(UINT8 first) {
  switch (first >> 4) {
    case 3:
      return ((first >> 1) & 3) != 3;
    case 6:
      return first == 0x62;
    case 2:
    case 4:
    case 5:
    case 7:
    case 9:
    case 11:
    case 13:
      return (first & 0x0F) == 0;
    default:
      return 0;
  }
}

/* 1 when `remaining` is a length the packet type allows. */
static int brokerLength(UINT8 first, UINT32 remaining) {
  switch (first >> 4) {
    case 3:
      /* the topic length, and the packet identifier above QoS 0 */
      return remaining >= (((first >> 1) & 3) != 0 ? 4u : 2u);
    case 9:
      return remaining >= 3;
    case 13:
      return remaining == 0;
    default:
      return remaining == 2;
  }
}

INT32 mqttStreamScan(MQTT_STREAM_T* s, UINT8 wanted, UINT32* at, UINT32* total, UINT32* skipped) {
  UINT32 pos = 0;
  if (skipped != NULL) *skipped = 0;
  while (pos < s->len) {
    UINT8 first = s->data[pos];
    if (!brokerFirstByte(first)) return MQTT_STREAM_BROKEN;
    UINT32 after = s->len - pos - 1;
    UINT32 remaining = 0;
    UINT32 k = mqttDecodeLength(s->data + pos + 1, after, &remaining);
    if (k == 0) return after >= 4 ? MQTT_STREAM_BROKEN : MQTT_STREAM_MORE;
    if (!brokerLength(first, remaining)) return MQTT_STREAM_BROKEN;
    UINT32 size = 1 + k + remaining;
    /* More than the modem could ever hold for the session: a broker that announces it is broken
     * or hostile, and skipping it would leave the session deaf for as long as it claims. */
    if (size > (UINT32)MQTT_MAX_PACKET_BYTES) return MQTT_STREAM_BROKEN;
    if (size > MQTT_STREAM_SIZE) {
      /* Everything held from here on belongs to it, since it is larger than the buffer. */
      s->skip = size - (s->len - pos);
      s->len = pos;
      if (skipped != NULL) *skipped = size;
      return MQTT_STREAM_MORE;
    }
    if (size > s->len - pos) return MQTT_STREAM_MORE;
    if (wanted == 0 || (first & 0xF0) == wanted) {
      *at = pos;
      *total = size;
      return MQTT_STREAM_PACKET;
    }
    if ((first & 0xF0) == 0x30) {
      pos += size;
    } else {
      mqttStreamRemove(s, pos, size);
    }
  }
  return MQTT_STREAM_MORE;
}

/* The "#SSLRECV: <n>" line of a read's reply: the count n, with the offset of the bytes it
 * announces in *dataAt; -1 without the line or its digits; -2 when no line end follows them. */
static INT32 recvHeader(const CHAR* reply, UINT32 replyLen, UINT32* dataAt) {
  static const CHAR line[] = "#SSLRECV:";
  const UINT32 lineLen = sizeof(line) - 1;
  INT32 found = text_find(reply, (INT32)replyLen, line);
  if (found < 0) return -1;
  UINT32 pos = (UINT32)found + lineLen;
  while (pos < replyLen && reply[pos] == ' ') pos++;
  UINT32 count = 0;
  UINT32 digits = 0;
  while (pos < replyLen && reply[pos] >= '0' && reply[pos] <= '9' && digits < 6) {
    count = count * 10u + (UINT32)(reply[pos] - '0');
    pos++;
    digits++;
  }
  if (digits == 0) return -1;
  if (pos + 2 > replyLen || reply[pos] != '\r' || reply[pos + 1] != '\n') return -2;
  *dataAt = pos + 2;
  return (INT32)count;
}

INT32 mqttReceivedData(const CHAR* reply, UINT32 replyLen, const UINT8** data) {
  UINT32 pos = 0;
  INT32 count = recvHeader(reply, replyLen, &pos);
  if (count <= 0) return count;
  if ((UINT64)pos + (UINT32)count + 2 > replyLen || reply[pos + count] != '\r' ||
      reply[pos + count + 1] != '\n') {
    return -2;
  }
  *data = (const UINT8*)reply + pos;
  return count;
}

INT32 mqttTakePublish(const UINT8* packet, UINT32 total, CHAR* topic, UINT32 topicSize,
                      CHAR* payload, UINT32 payloadSize) {
  if (total < 2 || packet[0] != 0x30) return -1;
  UINT32 remaining = 0;
  UINT32 k = mqttDecodeLength(packet + 1, total - 1, &remaining);
  if (k == 0 || (UINT64)1 + k + remaining != total || remaining < 2) return -2;
  const UINT8* body = packet + 1 + k;
  UINT32 topicLen = ((UINT32)body[0] << 8) | body[1];
  if (topicLen + 2u > remaining) return -2;
  UINT32 payloadLen = remaining - 2u - topicLen;
  if (payloadSize == 0 || payloadLen > payloadSize - 1) return -3;
  if (topicSize > 0) {
    UINT32 copied = topicLen < topicSize - 1 ? topicLen : topicSize - 1;
    memcpy(topic, body + 2, copied);
    topic[copied] = '\0';
  }
  memcpy(payload, body + 2 + topicLen, payloadLen);
  payload[payloadLen] = '\0';
  return (INT32)payloadLen;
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

/* What one read asks for: a poll's answer (data, its line and the final result) fits rsp; an
 * acknowledgement is read as before, 100 bytes at a time. */
#define POLL_READ_MAX 200
#define ACK_READ_MAX 100
/* Reads a poll makes at most while a packet is incomplete or being skipped, and reads spent on
 * finding one acknowledgement. They bound the time a flood can hold the tracking loop. */
#define POLL_READS_MAX 64
#define ACK_READS_MAX 8

MQTT_STREAM_T mqttStream;
/* 1 from a connect command that may have opened secure socket 1 until it is closed again. */
static UINT8 socketMayBeOpen = 0;
/* System tick at which bytes last came from the broker. */
static UINT32 lastHeardTick = 0;
/* Sessions made, and reads that brought broker bytes: a keep-alive is answered once more bytes
 * came in the session it was published in. */
static UINT32 sessionCount = 0;
static UINT32 brokerReads = 0;
static UINT32 markSession = 0;
static UINT32 markReads = 0;
static UINT8 marked = 0;
/* 1: the next ping is due at once, whatever the interval. */
static UINT8 pingWanted = 0;

static const UINT8 connackAccepted[4] = {0x20, 0x02, 0x00, 0x00};
static const UINT8 subackQos0[5] = {0x90, 0x03, 0x01, 0x01, 0x00};
static const UINT8 pingresp[2] = {0xD0, 0x00};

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

/* The broker's stream cannot be followed any more: the session is marked down, so that the
 * tracking loop closes and rebuilds it at the end of the pass. */
static void streamLost(void) {
  AZX_LOG_INFO("MQTT stream broken, session down\r\n");
  mqttStreamReset(&mqttStream);
  mqttConnected = 0;
}

/* The modem says the connection is gone ("NO CARRIER": the broker or the network closed it and
 * everything was read). The session is marked down, so that the tracking loop rebuilds it at the
 * end of the pass instead of polling a dead socket pass after pass until a keep-alive fails. */
static void connectionGone(void) {
  if (mqttConnected) AZX_LOG_INFO("MQTT connection closed, session down\r\n");
  mqttStreamReset(&mqttStream);
  mqttConnected = 0;
}

/* Bytes one read may ask for, at most `limit`: what the buffer can keep, and more while a
 * skipped packet is owed bytes. */
static UINT32 readSize(UINT32 limit) {
  UINT64 room = (UINT64)mqttStreamRoom(&mqttStream) + mqttStream.skip;
  return room < limit ? (UINT32)room : limit;
}

/* The reply of a read in rsp for the log, from byte `from` to its first NUL byte: the modem's
 * lines keep their line ends, while the broker's bytes in it, those the "#SSLRECV: <n>" line
 * announces, are all escaped, line ends included, so that nothing a broker sends can steer a
 * terminal or start a line of the log. */
static CHAR replyShown[ESCAPED_SIZE(sizeof(rsp))];
static const CHAR* replyForLog(UINT32 from, CHAR* shown, size_t size) {
  const CHAR* text = rsp + from;
  UINT32 len = (UINT32)strnlen(text, sizeof(rsp) - 1 - from);
  UINT32 dataAt = len;
  UINT32 dataEnd = len;
  INT32 count = recvHeader(text, len, &dataAt);
  if (count >= 0) dataEnd = (UINT64)dataAt + (UINT32)count < len ? dataAt + (UINT32)count : len;
  int used = escapeLinesForLog(text, (int)dataAt, shown, (int)size);
  used += escapeForLog(text + dataAt, (int)(dataEnd - dataAt), shown + used, (int)size - used);
  escapeLinesForLog(text + dataEnd, (int)(len - dataEnd), shown + used, (int)size - used);
  return shown;
}

/* Sends the read command made of `format` and `max` and puts the bytes it brought into the
 * stream. Returns the count of bytes read; 0 when none came; -1 when the read failed (no
 * connection) or its answer was not whole, and then the stream is lost. `log` names how the
 * reply is logged: 0 not at all (bytes of a skipped packet), 1 from its third character, 2 whole
 * with a line end. */
static INT32 readStream(const CHAR* format, UINT32 max, int log) {
  CHAR command[32];
  const UINT8* data = NULL;
  snprintf(command, sizeof(command), format, (unsigned)max);
  send_sync_at_command(instanceID, command, "#SSLRECV:", rsp, sizeof(rsp), 30);
  if (log == 1) AZX_LOG_INFO("%s", replyForLog(2, replyShown, sizeof(replyShown)));
  if (log == 2) AZX_LOG_INFO("%s\r\n", replyForLog(0, replyShown, sizeof(replyShown)));
  /* The AT layer writes at most sizeof(rsp) - 1 bytes. */
  INT32 n = mqttReceivedData(rsp, sizeof(rsp) - 1, &data);
  if (n == -1) {
    if (strstr(rsp, "NO CARRIER") != NULL) connectionGone();
    return -1;
  }
  if (n == -2 || mqttStreamPut(&mqttStream, data, (UINT32)n) < (UINT32)n) {
    streamLost();
    return -1;
  }
  if (n > 0) {
    lastHeardTick = m2mb_os_getSysTicks();
    brokerReads++;
  }
  return n;
}

/* Finds the broker's acknowledgement of `type` among what arrives and compares it with
 * `expected`; 0 when equal. A PUBLISH that comes before it stays in the stream for the next
 * poll. Missing (no more bytes come), of another length or with other bytes, it fails. */
static int readAnswer(UINT8 type, const UINT8* expected, UINT8 len) {
  UINT32 reads = 0;
  for (;;) {
    UINT32 at = 0;
    UINT32 total = 0;
    UINT32 skipped = 0;
    INT32 found = mqttStreamScan(&mqttStream, type, &at, &total, &skipped);
    if (skipped > 0) AZX_LOG_INFO("message of %u bytes skipped\r\n", (unsigned)skipped);
    if (found == MQTT_STREAM_BROKEN) {
      streamLost();
      return 1;
    }
    if (found == MQTT_STREAM_PACKET) {
      int differs = total != len || compareResponse(expected, mqttStream.data + at, len) != 0;
      mqttStreamRemove(&mqttStream, at, total);
      return differs;
    }
    if (reads == ACK_READS_MAX) return 1;
    UINT32 max = readSize(ACK_READ_MAX);
    if (max == 0) {
      /* Full of messages that came first: the oldest goes, to make room. */
      if (mqttStreamScan(&mqttStream, 0, &at, &total, NULL) != MQTT_STREAM_PACKET) return 1;
      AZX_LOG_INFO("message of %u bytes dropped\r\n", (unsigned)total);
      mqttStreamRemove(&mqttStream, at, total);
      continue;
    }
    AZX_LOG_INFO("AT#SSLRECV=1,%u\r\n", (unsigned)max);
    INT32 n = readStream("AT#SSLRECV=1,%u\r", max, 2);
    reads++;
    if (n <= 0) return 1;
  }
}

/* Closes secure socket 1 when a connection may still be open on it: a modem does not dial a
 * socket that is connected. */
static void closeSocket(void) {
  if (!socketMayBeOpen) return;
  send_sync_at_command(instanceID, "AT#SSLH=1\r", "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("AT#SSLH=1 : %s\r\n", rsp + 2);
  if (strstr(rsp, "OK") != NULL) socketMayBeOpen = 0;
}

static int subscribeTo(const CHAR* topic, UINT8 topicLen) {
  static UINT8 packet[SUBSCRIBE_BUFFER_SIZE];
  AZX_LOG_INFO("Subscribing message\r\n");
  memset(packet, 0, sizeof(packet));
  UINT32 len = topic != NULL ? mqttBuildSubscribe(packet, sizeof(packet), topic, topicLen) : 0;
  /* Any announcement of data will do: the SUBACK may come with or after other packets. */
  if (len == 0 || sendPacket(packet, len, "SSLSRING: 1,") != 0) {
    AZX_LOG_INFO("Subscription Failed\r\n");
    return -1;
  }
  if (readAnswer(0x90, subackQos0, sizeof(subackQos0)) != 0) return -1;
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

  /* A new connection starts a new stream: nothing of the old one is taken for it. */
  closeSocket();
  mqttStreamReset(&mqttStream);
  ssl_config();
  sleep(1);
  snprintf(command, sizeof(command), "AT#SSLD=1,8883,\"%s\",0,1\r", broker_address);
  AZX_LOG_INFO("%s\n", command);
  socketMayBeOpen = 1;
  send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  if (strstr(rsp, "OK") == NULL) {
    /* Refused, it opened nothing; without any answer it may yet have. */
    if (strstr(rsp, "ERROR") != NULL) socketMayBeOpen = 0;
    return -1;
  }

  sleep(1);
  if (len == 0 || sendPacket(packet, len, "SSLSRING: 1,") != 0) {
    AZX_LOG_INFO("MQTT Connection Failed\r\n");
    return -1;
  }
  /* Any refusal (a non-zero return code) or a missing CONNACK differs from these four bytes. */
  if (readAnswer(0x20, connackAccepted, sizeof(connackAccepted)) != 0) {
    AZX_LOG_INFO("MQTT Connection Failed\r\n");
    return -1;
  }
  AZX_LOG_INFO("connection accepted\r\n");
  if (mqttSubscribe() != 0) return -1;
  sleep(1);
  if (mqttSubscribe1() != 0) return -1;
  mqttConnected = 1;
  sessionCount++;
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
    return -1;
  }

  if (sendPacket(packet, len, "OK") != 0) {
    AZX_LOG_INFO("data not published\r\n");
    mqttConnected = 0;
    return -1;
  }
  /* The result follows the echoed Ctrl-Z and its CR LF. */
  if (strncmp((const char*)response + 3, "OK", 2) == 0) {
    AZX_LOG_INFO("data published\r\n");
    return 0;
  }
  if (strncmp((const char*)response + 3, "NO CARRIER", 10) == 0) reset_device();
  AZX_LOG_INFO("data not published\r\n");
  mqttConnected = 0;
  return -1;
}

int mqtt_send_data(char* jsonData) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (mqttConnected == 0 && mqttConnect() != 0) return -1;
    if (mqttPublish(jsonData) == 0) return 0;
  }
  return -1;
}

/* Hands over the PUBLISH of `total` bytes at `at` in the stream when the device takes it: its
 * payload, in rsp, with its topic in `topic` (100 bytes). NULL for anything else, which is only
 * logged. */
static char* takeMessage(UINT32 at, UINT32 total, char* topic) {
  const UINT8* packet = mqttStream.data + at;
  if ((packet[0] & 0xF0) != 0x30) return NULL;
  INT32 taken = mqttTakePublish(packet, total, topic, 100, rsp, sizeof(rsp));
  if (taken >= 0) return rsp;
  if (taken == -1) {
    AZX_LOG_INFO("message not taken (first byte 0x%02x)\r\n", (unsigned)packet[0]);
  } else if (taken == -3) {
    AZX_LOG_INFO("message of %u bytes skipped\r\n", (unsigned)total);
  } else {
    AZX_LOG_INFO("malformed message dropped\r\n");
  }
  return NULL;
}

/* Seconds of device time since bytes last came from the broker. */
static UINT32 secondsSinceHeard(void) {
  UINT32 ticks = m2mb_os_getSysTicks() - lastHeardTick;
  return (UINT32)((FLOAT32)ticks * m2mb_os_getSysTickDuration_ms() / 1000.0f);
}

/* The setting as a value, so that a build with it at 0 (never ping) compiles the same code. */
static UINT32 pingInterval(void) { return (UINT32)MQTT_PING_INTERVAL; }

void mqttMarkKeepAlive(void) {
  markSession = sessionCount;
  markReads = brokerReads;
  marked = mqttConnected;
}

INT32 mqttKeepAliveAnswered(void) {
  return marked && mqttConnected && sessionCount == markSession && brokerReads > markReads;
}

void mqttPingSoon(void) { pingWanted = 1; }

int mqttPingBroker(void) {
  static UINT8 packet[4];
  if (mqttConnected == 0) return 0;
  if (!pingWanted && (pingInterval() == 0 || secondsSinceHeard() < pingInterval())) return 0;
  pingWanted = 0;
  AZX_LOG_INFO("Pinging the broker\r\n");
  UINT32 len = mqttBuildPingreq(packet, sizeof(packet));
  if (sendPacket(packet, len, "SSLSRING: 1,") != 0 ||
      readAnswer(0xD0, pingresp, sizeof(pingresp)) != 0) {
    AZX_LOG_INFO("No PINGRESP from the broker, session down\r\n");
    mqttStreamReset(&mqttStream);
    mqttConnected = 0;
    return -1;
  }
  AZX_LOG_INFO("PINGRESP received\r\n");
  return 0;
}

char* mqttRecvMessage(char* topic) {
  UINT32 reads = 0;
  AZX_LOG_INFO("mqtt receive message\r\n");
  for (;;) {
    UINT32 at = 0;
    UINT32 total = 0;
    UINT32 skipped = 0;
    INT32 found = mqttStreamScan(&mqttStream, 0, &at, &total, &skipped);
    if (skipped > 0) AZX_LOG_INFO("message of %u bytes skipped\r\n", (unsigned)skipped);
    if (found == MQTT_STREAM_BROKEN) {
      streamLost();
      return NULL;
    }
    if (found == MQTT_STREAM_PACKET) {
      char* message = takeMessage(at, total, topic);
      mqttStreamRemove(&mqttStream, at, total);
      if (message != NULL) return message;
      continue;
    }
    /* A packet held back from the last poll needs no read; one that is incomplete reads on
     * while bytes come. */
    if (reads == POLL_READS_MAX) return NULL;
    UINT32 max = readSize(POLL_READ_MAX);
    if (max == 0) return NULL;
    INT32 n = readStream("AT#SSLRECV=1,%u,10\r", max, mqttStream.skip > 0 ? 0 : 1);
    reads++;
    if (n <= 0) return NULL;
  }
}
