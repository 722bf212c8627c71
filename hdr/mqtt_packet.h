/* MQTT 3.1.1 packets as the device writes and reads them, built into and parsed out of plain byte
 * buffers: no modem, no log, no state, so every rule can be checked on its own. */
#ifndef MQTT_PACKET_H
#define MQTT_PACKET_H

#include "m2mb_types.h"

/* Ends the raw data written after the modem's ">" prompt; never part of an MQTT packet. */
#define MQTT_CTRL_Z 0x1A

/* Writes `value` as an MQTT remaining length (seven bits a byte, low group first, bit 7 set on
 * every byte but the last) into `out`, which has room for `cap` bytes. Returns the count of bytes
 * written, 1 to 4; 0 when the value exceeds 268435455 or does not fit, and then nothing is
 * written. */
UINT32 mqttEncodeLength(UINT32 value, UINT8* out, UINT32 cap);

/* Reads an MQTT remaining length from the `len` bytes at `in`. Returns the count of length bytes,
 * 1 to 4, with the value in *value; 0 when the bytes end before the length does or a fifth
 * length byte would be needed. */
UINT32 mqttDecodeLength(const UINT8* in, UINT32 len, UINT32* value);

/* The builders write one packet followed by the closing Ctrl-Z into `out` (room for `cap` bytes)
 * and return the count written, Ctrl-Z included. They return 0, having written nothing the caller
 * may send, when the packet does not fit. */

/* CONNECT, protocol "MQTT" level 4, clean session, a user name and no password, keep-alive 600
 * seconds. With a remaining length below 128 the packet is 16 + i + u bytes long. */
UINT32 mqttBuildConnect(UINT8* out, UINT32 cap, const CHAR* clientId, UINT8 clientIdLen,
                        const CHAR* username, UINT8 usernameLen);

/* SUBSCRIBE for one topic filter at QoS 0, packet identifier 257. */
UINT32 mqttBuildSubscribe(UINT8* out, UINT32 cap, const CHAR* topic, UINT8 topicLen);

/* PINGREQ: two bytes, 0xC0 0x00. */
UINT32 mqttBuildPingreq(UINT8* out, UINT32 cap);

/* PUBLISH at QoS 0 (no packet identifier), no DUP, no RETAIN. */
UINT32 mqttBuildPublish(UINT8* out, UINT32 cap, const CHAR* topic, UINT8 topicLen,
                        const CHAR* payload, UINT32 payloadLen);

/* 0 when the `len` bytes are equal, 1 at the first difference. */
int compareResponse(const UINT8* expected, const UINT8* received, UINT8 len);

/* ---- the broker's byte stream ----
 *
 * A TLS socket delivers bytes, not packets: one read may hold half a packet or several. The
 * session keeps what it has read in one stream buffer and takes whole packets from it by their
 * remaining length. */

/* Capacity of the stream buffer. A packet larger than this is skipped by its length, unread; one
 * larger than MQTT_MAX_PACKET_BYTES breaks the stream. */
#define MQTT_STREAM_SIZE 512

typedef struct {
  UINT8 data[MQTT_STREAM_SIZE];
  UINT32 len;  /* bytes held, from data[0] */
  UINT32 skip; /* bytes of a skipped packet still to come: dropped as they arrive */
} MQTT_STREAM_T;

/* Results of mqttStreamScan. */
#define MQTT_STREAM_MORE 0      /* no packet of the kind asked for is complete yet */
#define MQTT_STREAM_PACKET 1    /* one is: at *at, *total bytes long */
#define MQTT_STREAM_BROKEN (-1) /* bytes that cannot start a packet: the stream is lost */

void mqttStreamReset(MQTT_STREAM_T* s);

/* Room left for bytes that are kept. */
UINT32 mqttStreamRoom(const MQTT_STREAM_T* s);

/* Appends the `len` bytes read from the socket; those still owed to a skipped packet are dropped
 * first. Returns the count consumed: `len`, or less when the buffer ran out of room (the rest is
 * then lost to the stream). */
UINT32 mqttStreamPut(MQTT_STREAM_T* s, const UINT8* bytes, UINT32 len);

/* Removes the `total` bytes at `at`; what follows moves up. */
void mqttStreamRemove(MQTT_STREAM_T* s, UINT32 at, UINT32 total);

/* Looks for a complete packet. With `wanted` 0: the packet at the front, whatever its type. With
 * a packet type (0x20 CONNACK, 0x90 SUBACK): the first packet of that type, passing over complete
 * PUBLISH packets, which stay where they are for the next poll, and removing any other packet
 * on the way. A packet that could not fit the buffer is set to be skipped when it is reached:
 * what of it is held goes, and *skipped (when not NULL) counts its whole size. Only packets a
 * broker may send, with the flags and lengths MQTT 3.1.1 fixes for them, can start; any other
 * byte, a length of more than four bytes, or a packet longer than MQTT_MAX_PACKET_BYTES breaks
 * the stream. */
INT32 mqttStreamScan(MQTT_STREAM_T* s, UINT8 wanted, UINT32* at, UINT32* total, UINT32* skipped);

/* The bytes that the answer to "AT#SSLRECV" in `reply` carries: "#SSLRECV: <n>", CR LF, then n
 * bytes and CR LF. `replyLen` is the count of bytes the modem may have written; nothing at or
 * past it is read. Returns n with *data at the bytes (n may be 0); -1 when the reply holds no
 * "#SSLRECV" line (an error, no connection); -2 when the n bytes are not all there, followed by
 * their CR LF. */
INT32 mqttReceivedData(const CHAR* reply, UINT32 replyLen, const UINT8** data);

/* A PUBLISH packet of `total` bytes at `packet` (as mqttStreamScan found it), taken apart: its
 * topic goes to `topic`, cut to `topicSize` - 1 characters and terminated, its payload to
 * `payload` (room for `payloadSize` bytes) and terminated. Returns the payload length; -1 when it
 * is not a message the device takes (QoS 0, no DUP, no RETAIN: first byte exactly 0x30), -2 when
 * its topic runs past the packet, -3 when the payload does not fit `payload` with its
 * terminator. Nothing is written unless it returns a length. */
INT32 mqttTakePublish(const UINT8* packet, UINT32 total, CHAR* topic, UINT32 topicSize,
                      CHAR* payload, UINT32 payloadSize);

#endif
