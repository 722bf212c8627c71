/* MQTT session with the IoT hub over the modem's secure socket 1: names, connect, subscribe,
 * publish and receive. Main task only. */
#ifndef MQTT_H
#define MQTT_H

#include "m2mb_types.h"
#include "mqtt_packet.h"

/* Names derived from the client identifier by mqtt_init; NULL (length 0) before it ran. */
extern CHAR* username;
extern UINT8 usernameLen;
extern CHAR* pubTopic;
extern UINT8 pubTopicLen;
extern CHAR* subTopic;
extern UINT8 subTopicLen;
extern UINT8 clientidLen;
extern UINT8 subTopicAllLen;
extern const CHAR* broker_address;
extern const CHAR* subTopicAll;

/* What the session has read from the broker and not yet taken; emptied with every new
 * connection and whenever the stream breaks. */
extern MQTT_STREAM_T mqttStream;

/* Reply of the modem to every packet written into the socket. */
extern UINT8 response[100];

/* Builds the user name and topics from n_clientid and logs them. Call once, after the IMEI is
 * known and before the first mqttConnect. */
void mqtt_init(void);

/* Closes secure socket 1 when a connection may still be open on it, applies the TLS profile,
 * opens the TLS connection to the broker on port 8883, sends CONNECT and both subscriptions,
 * and finds CONNACK and SUBACK among what arrives. 0 when the session is up (mqttConnected is
 * then 1); -1 on any failure, leaving mqttConnected at 0. */
int mqttConnect(void);

/* One SUBSCRIBE, for subTopic and for subTopicAll; 0 when the expected SUBACK (QoS 0 granted)
 * came back, -1 otherwise. */
int mqttSubscribe(void);
int mqttSubscribe1(void);

/* Publishes the text at QoS 0 on pubTopic without connecting first. 0 when the modem confirmed
 * the send; -1 otherwise, and the session is then marked down. A "NO CARRIER" answer restarts the
 * module. */
int mqttPublish(char* jsonData);

/* Publishes the text, connecting first whenever the session is down; two attempts at most. 0 when
 * published, -1 when the connect failed or both publishes did. */
int mqtt_send_data(char* jsonData);

/* Asks the broker for a PINGRESP once nothing has come from it for MQTT_PING_INTERVAL seconds
 * (the keep-alive publish is never answered, so only this tells a dead session from a quiet one)
 * and marks the session down when none comes back. 0 when nothing was due or the broker answered;
 * -1 when it did not. Does nothing while the session is down. */
int mqttPingBroker(void);

/* Notes the session and what the broker has sent so far, after a published keep-alive. The
 * broker never answers a keep-alive; what it sends afterwards in the same session (a PINGRESP, a
 * message) shows that it took it. */
void mqttMarkKeepAlive(void);
/* 1 once the broker sent something after the marked keep-alive, in the session it went out in;
 * 0 before, and for good once that session has ended. */
INT32 mqttKeepAliveAnswered(void);
/* Makes the next mqttPingBroker ask the broker at once, whatever the interval. */
void mqttPingSoon(void);

/* Polls the broker's stream once and hands over at most one message: a QoS 0 PUBLISH without
 * DUP or RETAIN, its payload text kept in rsp until the next AT command and its topic copied
 * into `topic` (a 100-byte buffer). Packets held back from an earlier read come first, without a
 * read; an incomplete one is read on while bytes come. NULL when no message is complete. Bytes
 * that cannot start a packet, and a connection the modem reports gone ("NO CARRIER"), mark the
 * session down. */
char* mqttRecvMessage(char* topic);

#endif
