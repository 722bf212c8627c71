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
 * firmware update), separated by commas, each compared whole with the sender. Queries are open
 * to every sender. Default "+919876543210", the number of the embedded default scenario. */
#define SMS_AUTHORIZED_NUMBERS SETTING_SMS_AUTHORIZED_NUMBERS

#endif
