/* Build identity and every value the firmware leaves to its builder, with their defaults.
 *
 * The build identity is set per image (CMake: add_tracker_image, or the cache variables
 * TRACKER_VERSION, TRACKER_BUILD_DATE, TRACKER_BUILD_TIME). The other values come from the
 * generated settings_values.h: each is a CMake cache variable of the same name
 * (cmake/settings.cmake), e.g. `cmake -DREPORT_SERVER_IP=192.0.2.7 ...`. */
#ifndef SETTINGS_H
#define SETTINGS_H

#include "settings_values.h"

/* Application version, compared by the update check and shown by the banner and the version
 * replies. Default "1.0.6". */
#ifndef APP_VERSION
#define APP_VERSION "1.0.6"
#endif
/* Build date and time of the replies and the banner. Defaults "Mar 30 2023", "14:52:30". */
#ifndef APP_BUILD_DATE
#define APP_BUILD_DATE "Mar 30 2023"
#endif
#ifndef APP_BUILD_TIME
#define APP_BUILD_TIME "14:52:30"
#endif

/* Report server: dotted IPv4 address and UDP port. Default 203.0.113.10 (a documentation
 * address, reachable only through the virtual module's network map) and 4411. */
#define REPORT_SERVER_IP SETTING_REPORT_SERVER_IP
#define REPORT_SERVER_PORT SETTING_REPORT_SERVER_PORT

/* APN of the first row of the operator table, a domain-form name. Default "gprs.example.net". */
#define AIRTEL_APN SETTING_AIRTEL_APN

/* Numbers whose SMS may change the device state (interval, stop and start, restart, reset,
 * firmware update) and ask for the last position (LAST DATA), the report server (SERVER
 * DETAILS), the IMEI, the backlog (BACKLOG) and the update state (UPDATE STATE), separated by
 * commas, each compared whole with the sender. The other queries are open to every sender. Default
 * "+919876543210", the number of the embedded default scenario. */
#define SMS_AUTHORIZED_NUMBERS SETTING_SMS_AUTHORIZED_NUMBERS

/* MQTT broker, reached on TLS port 8883 of secure socket 1. Default "server.example.net", the
 * device's default server host, which also serves the version file and the certificates. At most
 * 57 characters, so that the connect command fits its buffer. */
#define BROKER_HOST SETTING_BROKER_HOST

/* Host serving the client certificate, client key and CA certificate at first run, over HTTPS
 * on port 443. Default "server.example.net", the device's default server host. */
#define CERT_SERVER_HOST SETTING_CERT_SERVER_HOST

/* PEM text of the CA certificate the certificate server is checked against (the modem's HTTP
 * client verifies it with the CA stored for secure socket 1, where this one is put first). Default:
 * a development CA made for the build tree; production builds name their own
 * (-DCERT_SERVER_CA="$(cat ca.pem)"). */
#define CERT_SERVER_CA SETTING_CERT_SERVER_CA

/* 1: the certificates are fetched over plain HTTP on port 80 instead, the private key crossing
 * the network in the clear; for a lab only. Default 0. */
#define CERT_SERVER_PLAIN_HTTP SETTING_CERT_SERVER_PLAIN_HTTP

/* IoT hub host name: the MQTT user name is "<hub>/<IMEI>/api-version=2016-11-14". Default
 * "hub.example.net". Up to 59 characters every MQTT packet carries its remaining length in one
 * byte; longer names (at most 216) take MQTT's multi-byte length form. */
#define IOT_HUB_HOSTNAME SETTING_IOT_HUB_HOSTNAME

/* Update server host: the version file is asked of it over HTTP on port 80 and the image is
 * fetched from it over FTP (port 21 unless ota_config.txt names another). Default
 * "server.example.net", the device's one default server host. */
#define UPDATE_SERVER_HOST SETTING_UPDATE_SERVER_HOST

/* FTP user name and password of the firmware download, 9-character texts by default ("ota-fetch",
 * "change-me"). ota_config.txt may replace both. The password is never written to the log. */
#define OTA_FTP_USER SETTING_OTA_FTP_USER
#define OTA_FTP_PASSWORD SETTING_OTA_FTP_PASSWORD

/* Flash budget of a downloaded image in bytes: an image whose manifest or server names a bigger
 * size is not downloaded, and a transfer that grows past it is stopped. Default 32 MiB. */
#define OTA_IMAGE_MAX_BYTES SETTING_OTA_IMAGE_MAX_BYTES

/* PEM text of the ECDSA P-256 public key a downloaded image must carry a signature for (it signs
 * the manifest "<image>.sig" that tools/ota_sign writes: the image's version, size and SHA-256).
 * The default is a development key made for the build tree (ota-signing/ there, never in the
 * sources); production builds set their own key (-DOTA_SIGNING_PUBLIC_KEY="$(cat pub.pem)"). */
#define OTA_SIGNING_PUBLIC_KEY SETTING_OTA_SIGNING_PUBLIC_KEY

/* Store and forward of positions. A fix whose report cannot be sent is kept in the backlog file,
 * at most BACKLOG_RECORDS of them (the oldest goes when it is full); after a pass whose own report
 * was sent, up to BACKLOG_PER_PASS of them are sent, oldest first. Defaults 1024 and 5;
 * BACKLOG_RECORDS 0 turns the feature off. */
#define BACKLOG_RECORDS SETTING_BACKLOG_RECORDS
#define BACKLOG_PER_PASS SETTING_BACKLOG_PER_PASS

/* Delivery of a report. 1: a report counts as delivered only when the report server answered it
 * within the reply wait of its send; one that was sent but not answered is kept in the backlog
 * like one that could not be sent, and a kept position is dropped only once its resend was
 * answered. 0: a report counts once it was sent, for a server that never answers. Default 1. */
#define REPORT_ACK SETTING_REPORT_ACK

/* The MQTT session's watch on its broker. After MQTT_PING_INTERVAL seconds of device time in which
 * nothing arrived from the broker, the session sends PINGREQ and ends (to be reconnected) when no
 * PINGRESP comes back; the keep-alive publish only tells the broker that the device lives, this
 * tells the device that the broker does. A packet the broker announces longer than
 * MQTT_MAX_PACKET_BYTES (the modem's receive buffer) ends the session instead of being skipped.
 * Defaults 540 (three keep-alive periods; 0: never asks) and 16384. */
#define MQTT_PING_INTERVAL SETTING_MQTT_PING_INTERVAL
#define MQTT_MAX_PACKET_BYTES SETTING_MQTT_MAX_PACKET_BYTES

/* Confirm-or-revert updates. A new image runs on trial: it must send a report and, with a broker
 * configured, publish a keep-alive within UPDATE_TRIAL_TIME seconds of device time (counted across
 * its boots) and UPDATE_TRIAL_BOOTS boots, or the kept previous image is put back. Defaults 1800
 * and 3; either at 0 swaps images for good, without a trial. */
#define UPDATE_TRIAL_TIME SETTING_UPDATE_TRIAL_TIME
#define UPDATE_TRIAL_BOOTS SETTING_UPDATE_TRIAL_BOOTS

#endif
