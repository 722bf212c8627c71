/* MQTT session with the IoT hub over the modem's TLS socket. */
#ifndef MQTT_H
#define MQTT_H

#include "m2mb_types.h"

/* Builds the client identifier, user name and topics from the IMEI. */
void mqtt_init(void);
/* Opens the TLS socket, sends CONNECT and the subscriptions; 1 and mqttConnected = 1 on success. */
int mqttConnect(void);
/* Polls the socket once; the command text of a received message (topic copied into `topic`),
 * or NULL. */
char *mqttRecvMessage(char *topic);
/* Publishes `data` on the publish topic, reconnecting first when the session is down; 0 when
 * published. */
int mqtt_send_data(char *data);
/* Publishes a command reply; 0 when published. */
int mqttPublish(char *data);

#endif
