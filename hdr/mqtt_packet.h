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

/* PUBLISH at QoS 0 (no packet identifier), no DUP, no RETAIN. */
UINT32 mqttBuildPublish(UINT8* out, UINT32 cap, const CHAR* topic, UINT8 topicLen,
                        const CHAR* payload, UINT32 payloadLen);

/* 0 when the `len` bytes are equal, 1 at the first difference. */
int compareResponse(const UINT8* expected, const UINT8* received, UINT8 len);

/* The bytes a short "#SSLRECV" answer carries: they start 5 characters after the first colon in
 * the first 100 bytes of `reply` (colon, blank, one-digit count, CR LF). NULL when there is no
 * colon there or `needed` bytes from that point would run past the `replySize` bytes of the
 * buffer. */
const UINT8* mqttAnswerBytes(const CHAR* reply, UINT32 replySize, UINT32 needed);

/* Takes the first MQTT message out of the answer to "AT#SSLRECV=1,200,10": "#SSLRECV: <n>", CR
 * LF, then the n bytes read from the socket. `replyLen` is the count of bytes the modem may have
 * written into `reply`; nothing at or past it is read.
 *
 * A message is a PUBLISH whose first byte is exactly 0x30 (QoS 0, no DUP, no RETAIN) and that,
 * with its remaining length read by the MQTT rules (one to four bytes), fits inside the n bytes
 * and the buffer. Its topic goes to `topic`, cut to `topicSize` - 1 characters and terminated;
 * its payload is moved to where the data began, terminated there, and returned: it lives in
 * `reply` until the buffer is used again. Anything else gives NULL and leaves `topic` as it was.
 * Bytes after the first packet are ignored. */
CHAR* mqttParseReceived(CHAR* reply, UINT32 replyLen, CHAR* topic, UINT32 topicSize);

#endif
