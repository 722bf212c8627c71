/* MQTT session with the IoT hub: until the client lands, a session that never comes up. */
#include "mqtt.h"

#include <stddef.h>

#include "M2MB_main.h"
#include "azx_log.h"

void mqtt_init(void) {}

/* No session can be opened yet: mqttConnected stays 0, so the tracking loop tries again each
 * pass, and keep-alives count as not published. */
int mqttConnect(void) { return 0; }

char *mqttRecvMessage(char *topic) {
  (void)topic;
  return NULL;
}

int mqtt_send_data(char *data) {
  (void)data;
  return -1;
}

int mqttPublish(char *data) {
  AZX_LOG_INFO("MQTT session not available, reply dropped: %s\r\n", data);
  return -1;
}
