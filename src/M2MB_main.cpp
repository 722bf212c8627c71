/* The tracker: start-up and device state, tracking loop and UDP report, module bring-up,
 * supervision and reset, and the update trigger. */
#include "M2MB_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "at_sync.h"
#include "azx_log.h"
#include "azx_tasks.h"
#include "backlog.h"
#include "commands.h"
#include "file.h"
#include "ftp_utils.h"
#include "gpio.h"
#include "http.h"
#include "log_text.h"
#include "m2mb_os_api.h"
#include "mqtt.h"
#include "ota_swap.h"
#include "settings.h"
#include "sms.h"
#include "ssl.h"
#include "text_util.h"
#include "update_trial.h"

/* ---- device state ---- */

UINT16 txSleepTime = 10;
UINT8 start = 1;
volatile UINT8 swoff = 0;
INT16 instanceID = 0;
CHAR rsp[250];
CHAR n_clientid[16];
CHAR lastData[120];
UINT8 mobNo[15];
CHAR otaPath[145];
CHAR APN[50];
UINT16 gpsNoFixError = 0;
UINT16 txError = 0;
UINT8 count = 0;
UINT8 mqttConnected = 0;
uint8_t configData[4];
char deviceState[16];
CHAR* logData = NULL;

#define GPS_NO_FIX_LIMIT 600
#define NETWORK_ERROR_LIMIT 300
#define KEEP_ALIVE_PERIOD 180
#define KEEP_ALIVE_FAILURE_LIMIT 3
#define SIM_TRY_LIMIT 10
#define REGISTRATION_TRIES 7
#define CONTEXT_TRIES 7
#define UDP_REPLY_MAX 20
/* The longest piece of a pass's sleep between two pulses of the watchdog line. Intervals of up
 * to 600 s are allowed, twice the external watchdog's usual tolerance of 300 s: a pass that
 * pulsed only at its start would have the module reset in every pass. */
#define WATCHDOG_PULSE_SECONDS 60
/* The RMC sentence kept for the report, without its line end. */
#define NMEA_SENTENCE_CHARS 99
/* The reply buffer of the report: at most UDP_REPLY_MAX bytes of each reply land at its start. */
#define UDP_RESPONSE_SIZE 100

/* What came from outside (a server's reply, a broker's message, a version text) is logged with
 * its control bytes escaped, never raw: escaped into `shown`, which is returned for the log line.
 */
static char escapedText[ESCAPED_SIZE(250)];
static const char* escaped(const char* raw, size_t size, char* shown, size_t shownSize) {
  escapeForLog(raw, (int)strnlen(raw, size), shown, (int)shownSize);
  return shown;
}
/* The same keeping line ends: a version body ends with one, as the log has always shown. */
static const char* escapedLines(const char* raw, size_t size, char* shown, size_t shownSize) {
  escapeLinesForLog(raw, (int)strnlen(raw, size), shown, (int)shownSize);
  return shown;
}

/* ---- start-up ---- */

void AT_sync_init(void) {
  if (at_cmd_sync_init(instanceID) == M2MB_RESULT_SUCCESS) {
    AZX_LOG_TRACE("at_cmd_sync_init() returned success value\r\n");
  } else {
    AZX_LOG_ERROR("at_cmd_sync_init() returned failure value\r\n");
    reset_device();
  }
}

/* The two indicators alternate once a second for 20 seconds, then both go dark. */
static void ledGreeting(void) {
  for (int i = 0; i < 10; i++) {
    TXMIT_SetLow();
    GPS_SetHigh();
    sleep(1);
    GPS_SetLow();
    TXMIT_SetHigh();
    sleep(1);
  }
  GPS_SetLow();
  TXMIT_SetLow();
}

void M2MB_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  azx_tasks_init();

  AZX_LOG_CFG_T cfg;
  cfg.log_level = AZX_LOG_LEVEL_DEBUG;
  cfg.log_channel = AZX_LOG_TO_USB0;
  cfg.log_colours = 0;
  azx_log_init(&cfg);

  logData = (CHAR*)malloc(LOG_DATA_SIZE);
  if (logData == NULL) {
    AZX_LOG_INFO("MALLOC FAILED\r\n");
  }

  AZX_LOG_INFO("================================================\r\n");
  AZX_LOG_INFO("Orvena (Pelmar)v%s built on %s %s.\r\n", APP_VERSION, APP_BUILD_DATE,
               APP_BUILD_TIME);
  AZX_LOG_INFO("================================================\r\n");

  initialize_GPIO();

  readConfig();
  readDeviceState();
  removeDownloadLeftovers();
  backlogSetSender(sendKeptReport);
  backlogInit();
  updateTrialStart();
  UINT16 storedInterval = (UINT16)(configData[2] | (configData[3] << 8));
  /* A stored interval the interval command could not have set (a damaged or foreign file) would
   * restart at the first pass without a fix, or sleep for hours without a watchdog pulse. */
  if (storedInterval != 0 && (storedInterval < TX_SLEEP_MIN || storedInterval > TX_SLEEP_MAX)) {
    AZX_LOG_INFO("Configured sleep time %u out of range, using %u\r\n", storedInterval,
                 txSleepTime);
  } else if (storedInterval != 0) {
    txSleepTime = storedInterval;
    AZX_LOG_INFO("Configured sleep time is %u\r\n", txSleepTime);
  }

  ledGreeting();

  AT_sync_init();

  initialize_sim_module();
  initialize_gps_gprs();
  initialize_sms();

  checkUpdate();

  mqtt_init();

  if (configData[0] == 0) {
    /* A provisioning failure restarts the module before the flag is stored, so the next boot
     * repeats the first-run steps. */
    ssl_cert_download();
    configData[0] = 1;
    writeConfigToFlash();
  }

  mqttConnect();

  trackNSend();
}

/* ---- tracking loop and UDP report ---- */

int fillNmeaData(char* src, char* dest) {
  char* sentence = strstr(src, "$GPRMC");
  if (sentence == NULL) return 0;
  int i = 0;
  while (i < NMEA_SENTENCE_CHARS && sentence[i] != '\0' && sentence[i] != '\r' &&
         sentence[i] != '\n') {
    dest[i] = sentence[i];
    i++;
  }
  dest[i] = '\0';
  return 1;
}

INT32 udpReplyLength = 0;

int sendUdp(char* messageSend, char* messageReceive) {
  /* A socket that could not be made shows as a failed send below. */
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in server;
  memset(&server, 0, sizeof(server));
  server.sin_family = AF_INET;
  server.sin_port = htons(REPORT_SERVER_PORT);
  server.sin_addr.s_addr = inet_addr(REPORT_SERVER_IP);
  AZX_LOG_INFO("SERVER = %s\r\n", REPORT_SERVER_IP);
  AZX_LOG_INFO("Port = %u\r\n", (unsigned)REPORT_SERVER_PORT);
  int result = (int)sendto(sock, messageSend, strlen(messageSend), 0, (struct sockaddr*)&server,
                           sizeof(server));
  AZX_LOG_INFO("[+]Data Send: %s\r\n", messageSend);
  usleep(300000);
  /* At most 20 bytes land at the start of the 100-byte reply buffer, so it stays terminated; a
   * reply that has not arrived leaves the buffer as it was. Whether this send was answered is
   * told by what the receive on its own socket returned, never by what the buffer holds: a
   * socket lives for one send, so a reply on it answers this datagram. */
  udpReplyLength = (INT32)recvfrom(sock, messageReceive, UDP_REPLY_MAX, MSG_DONTWAIT, NULL, NULL);
  if (udpReplyLength > 0) {
    AZX_LOG_INFO("recv data %s\r\n",
                 escaped(messageReceive, (size_t)udpReplyLength, escapedText, sizeof(escapedText)));
  } else {
    AZX_LOG_INFO("recv data: no reply\r\n");
  }
  close(sock);
  return result;
}

int reportDelivered(int sendResult) {
  if (sendResult < 0) return 0;
  return REPORT_ACK == 0 || udpReplyLength > 0;
}

INT32 sendKeptReport(CHAR* line) {
  CHAR reply[100];
  memset(reply, 0, sizeof(reply));
  int result = sendUdp(line, reply);
  if (result < 0) return BACKLOG_SEND_FAILED;
  return reportDelivered(result) ? BACKLOG_DELIVERED : BACKLOG_UNANSWERED;
}

void passSleepRest(UINT32 seconds, UINT32 spentMs) {
  if (spentMs == 0) {
    if (seconds > 0) sleep(seconds);
    return;
  }
  UINT32 total = seconds * 1000u;
  UINT32 rest = total > spentMs ? total - spentMs : 0;
  if (rest / 1000u > 0) sleep(rest / 1000u);
  if (rest % 1000u > 0) milli_sleep(rest % 1000u);
}

/* The pass's sleep of `seconds`, less the `spentMs` the backlog's round took, in pieces of at most
 * WATCHDOG_PULSE_SECONDS with a pulse after each; the pulses' time comes out of the sleep, so the
 * pass keeps its length. */
static void passSleep(UINT32 seconds, UINT32 spentMs) {
  UINT32 spent = spentMs;
  while (seconds > WATCHDOG_PULSE_SECONDS) {
    sleep(WATCHDOG_PULSE_SECONDS);
    seconds -= WATCHDOG_PULSE_SECONDS;
    UINT32 began = m2mb_os_getSysTicks();
    WATCHDOG_TimerClear();
    spent += (UINT32)((FLOAT32)(m2mb_os_getSysTicks() - began) * m2mb_os_getSysTickDuration_ms());
  }
  passSleepRest(seconds, spent);
}

int trackNSend(void) {
  char nmeaData[NMEA_SENTENCE_CHARS + 1];
  char udpData[150];
  char udpResp[UDP_RESPONSE_SIZE];
  char topic[100];
  char mqttData[15];
  UINT16 mqttPingCheck = 0;
  UINT8 gpsStatus = 0;
  int status = 1;
  char* brokerMsg = NULL;
  memset(nmeaData, 0, sizeof(nmeaData));
  memset(udpResp, 0, sizeof(udpResp));

  for (;;) {
    WATCHDOG_TimerClear();
    if (swoff) {
      powerOffModule();
      return 0;
    }
    parseSMS();

    send_sync_at_command3(instanceID, "AT$GPSNMUN=3,0,0,0,0,1,0\r", rsp, sizeof(rsp), 1500);
    AZX_LOG_INFO("%s", rsp);
    send_sync_at_command3(instanceID, "+++", rsp, sizeof(rsp), 1000);
    AZX_LOG_INFO("%s", rsp);
    /* Without a sentence in this answer the previous one is reported again, with the fix state
     * it showed (and is not kept in the backlog a second time). */
    int freshSentence = fillNmeaData(rsp, nmeaData);
    snprintf(udpData, sizeof(udpData), "%s%s", n_clientid, nmeaData);

    int hasFix = strstr(nmeaData, ",A,") != NULL;
    if (hasFix) {
      AZX_LOG_INFO("GPS Fix\r\n");
      gpsStatus |= 0x01;
      GPS_SetHigh();
      gpsNoFixError = 0;
    } else {
      AZX_LOG_INFO("GPS Not Fix\r\n");
      gpsStatus &= (UINT8)~0x01;
      AZX_LOG_INFO("Time to reset (GPS ERROR): %dsec\r\n", GPS_NO_FIX_LIMIT - (int)gpsNoFixError);
      GPS_SetLow();
      gpsNoFixError = (UINT16)(gpsNoFixError + txSleepTime);
      if (gpsNoFixError > GPS_NO_FIX_LIMIT) {
        AZX_LOG_INFO("cleaning almanac\r\n");
        AZX_LOG_INFO("AT$GPSR=1\r\n");
        send_sync_at_command(instanceID, "AT$GPSR=1\r", "OK\r\n", rsp, sizeof(rsp), 30);
        AZX_LOG_INFO("%s\r\n", rsp);
        sleep(3);
        AZX_LOG_INFO("Restarting Device, Reason: GPS LOCK ERROR !!!\r\n");
        reset_device();
      }
    }

    UINT32 backlogMs = 0;
    if (start == 1) {
      status = sendUdp(udpData, udpResp);
      if (status < 0) {
        AZX_LOG_INFO("UDP sent failed\r\n");
        /* Kept before the failure accounting, which may restart the module. */
        if (freshSentence && hasFix) backlogAppend(nmeaData);
        dataNoTransmit();
      } else {
        text_copy(lastData, sizeof(lastData), udpData);
        if (udpReplyLength > 0) {
          AZX_LOG_INFO("UDP message Received : %s\r\n",
                       escaped(udpResp, (size_t)udpReplyLength, escapedText, sizeof(escapedText)));
        } else {
          AZX_LOG_INFO(REPORT_ACK ? "UDP report not acknowledged\r\n"
                                  : "No reply from the report server\r\n");
        }
        /* The datagram left: not a network error, whatever became of it. A server that never
         * answers must not restart the module. */
        dataTransmit();
        if (reportDelivered(status)) {
          /* A trial counts a report only when the server has it. */
          updateTrialReportSent();
          backlogMs = backlogForward();
        } else if (freshSentence && hasFix) {
          /* Lost on the way or not stored: kept like a report that could not leave. */
          backlogAppend(nmeaData);
        }
      }
    } else {
      AZX_LOG_INFO("Data transmission stop due to stop command recieved\r\n");
      dataTransmitStop();
    }

    AZX_LOG_INFO("\r\nwaiting for %u seconds\r\n", txSleepTime);
    /* The backlog's sends come out of the sleep, so that the pass keeps its length. */
    if (txSleepTime > 4) passSleep(txSleepTime - 4, backlogMs);
    mqttPingCheck = (UINT16)(mqttPingCheck + txSleepTime);

    memset(topic, 0, sizeof(topic));
    brokerMsg = mqttRecvMessage(topic);
    if (brokerMsg != NULL) {
      AZX_LOG_INFO("BrokerMsg : %s\r\n",
                   escaped(brokerMsg, sizeof(rsp), escapedText, sizeof(escapedText)));
      AZX_LOG_INFO("Topic : %s\r\n",
                   escaped(topic, sizeof(topic), escapedText, sizeof(escapedText)));
      parseCommand((char*)"NULL", brokerMsg);
    } else if (mqttPingCheck >= KEEP_ALIVE_PERIOD) {
      snprintf(mqttData, sizeof(mqttData), "Hello:0x%02x", gpsStatus);
      if (mqtt_send_data(mqttData) != 0) {
        count++;
      } else {
        count = 0;
        /* The modem took it; whether the broker did shows only in what it sends afterwards, so
         * an image on trial asks it at once. */
        mqttMarkKeepAlive();
        if (updateTrialRunning()) mqttPingSoon();
      }
      if (count > KEEP_ALIVE_FAILURE_LIMIT) reset_device();
      mqttPingCheck = 0;
    } else {
      /* In a pass of its own, so that a ping and a keep-alive never lengthen the same pass. */
      mqttPingBroker();
    }

    if (mqttKeepAliveAnswered()) updateTrialKeepAliveSent();
    if (mqttConnected == 0) mqttConnect();
    updateTrialPass();
  }
}

/* ---- module bring-up ---- */

/* Logs the label, sends the command and logs the answer without its leading CR LF. */
static void loggedExchange(const char* label, const char* command) {
  AZX_LOG_INFO("%s", label);
  send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
}

static int answerHas(const char* text) { return strstr(rsp, text) != NULL; }

/* Waits for registration: up to 7 queries, each failure showing the 5 s pattern and a 5 s pause;
 * after the last one bring-up goes on unregistered. */
static void waitForRegistration(const char* label, const char* query, const char* home,
                                const char* roaming, const char* stillWaiting) {
  UINT8 reset_count = 0;
  for (;;) {
    loggedExchange(label, query);
    if (answerHas(home) || answerHas(roaming)) {
      TXMIT_SetLow();
      return;
    }
    AZX_LOG_INFO("%s", stillWaiting);
    noRegistration();
    sleep(5);
    reset_count++;
    if (reset_count >= REGISTRATION_TRIES) return;
  }
}

/* Sets APN from the operator's name: the first row with a match wins, none leaves it empty. */
static void chooseApn(void) {
  static const struct {
    const char* names[3];
    const char* apn;
  } operators[] = {
      {{"airtel", "AIRTEL", "Airtel"}, AIRTEL_APN},
      {{"vodafone", "VODAFONE", "Vodafone"}, "www"},
      {{"jio", "JIO", "Jio"}, "jionet"},
      {{"bsnl", "BSNL", "Bsnl"}, "bsnlnet"},
  };
  memset(APN, 0, sizeof(APN));
  for (size_t row = 0; row < sizeof(operators) / sizeof(operators[0]); row++) {
    for (size_t n = 0; n < 3; n++) {
      if (answerHas(operators[row].names[n])) {
        snprintf(APN, sizeof(APN), "%s", operators[row].apn);
        return;
      }
    }
  }
}

void initialize_sim_module(void) {
  loggedExchange("Testing AT\r\n", "AT\r");
  if (answerHas("OK")) TXMIT_SetLow();

  if (configData[0] == 0) {
    loggedExchange("Disable echo ATE0 == ", "ATE0\r");
    if (!answerHas("OK")) reset_device();
    sleep(1);
    loggedExchange("Setting operator to automatic == ", "AT+COPS=0\r");
    sleep(1);
    loggedExchange("Saving Configuration == ", "AT&W\r");
    if (!answerHas("OK")) reset_device();
    sleep(1);
    loggedExchange("Set GPS on == ", "AT$GPSP=1\r");
    milli_sleep(100);
    loggedExchange("Set GPS anteena type == ", "AT$GPSAT=0\r");
    milli_sleep(100);
    loggedExchange("save GPS parameters == ", "AT$GPSSAV\r");
    milli_sleep(100);
    loggedExchange("Automatic TimeZone Disable== ", "AT+CTZU=0\r");
    milli_sleep(100);
  }

  loggedExchange("Disable echo ATE0 == ", "ATE0\r");
  if (!answerHas("OK")) reset_device();
  sleep(1);

  loggedExchange("Getting IMEI== ", "AT+CGSN\r");
  memset(n_clientid, 0, sizeof(n_clientid));
  text_copy(n_clientid, sizeof(n_clientid), rsp + 2);
  milli_sleep(100);

  UINT8 reset_count = 0;
  for (;;) {
    loggedExchange("Testing SIM status== ", "AT+CIMI\r");
    if (!answerHas("ERROR")) break;
    AZX_LOG_INFO("SIM not found\r\n");
    TXMIT_SetHigh();
    sleep(1);
    TXMIT_SetLow();
    sleep(1);
    reset_count++;
    if (reset_count > SIM_TRY_LIMIT) reset_device();
  }

  milli_sleep(100);
  loggedExchange("Network Registration AT+CREG=0 == ", "AT+CREG=0\r");
  sleep(1);
  waitForRegistration("Testing network registration == ", "AT+CREG?\r", "+CREG: 0,1", "+CREG: 0,5",
                      "Still waiting for NW Registration\r\n");

  milli_sleep(100);
  loggedExchange("Operator == ", "AT+COPS?\r");
  milli_sleep(100);
  chooseApn();

  loggedExchange("EPS Registration AT+CEREG=0 == ", "AT+CEREG=0\r");
  milli_sleep(500);
  loggedExchange("GPRS Registration == ", "AT+CGREG=0\r");
  milli_sleep(500);
  waitForRegistration("Testing GPRS join == ", "AT+CGREG?\r", "+CGREG: 0,1", "+CGREG: 0,5",
                      "Still waiting for GPRS Registration\r\n");

  milli_sleep(100);
  AZX_LOG_INFO("Module is configured for servicing WatchDog\r\n");
  milli_sleep(500);
  send_sync_at_command(instanceID, "AT#V24CFG=2,1,0\r", "OK\r\n", rsp, sizeof(rsp), 30);
  milli_sleep(2000);

  redirectUrc();
}

void redirectUrc(void) {
  loggedExchange("Redirect URC to USB Modem 1 Port == ", "AT#NOPT=2\r");
  milli_sleep(100);
}

void initialize_gps_gprs(void) {
  /* Named as the bring-up names it; not the keep-alive failure counter of the device state. */
  UINT8 count = 0;
  for (;;) {
    loggedExchange("getting IP == ", "AT#SGACT=1,1\r");
    sleep(1);
    /* Any answer without ERROR counts, an empty one after the time-out included. */
    if (!answerHas("ERROR")) {
      TXMIT_SetLow();
      GPS_SetLow();
      break;
    }
    AZX_LOG_INFO("Still waiting for getting IP address\r\n");
    noRegistration();
    TXMIT_SetHigh();
    GPS_SetHigh();
    sleep(5);
    count++;
    if (count >= CONTEXT_TRIES) break;
  }
  milli_sleep(100);
  send_sync_at_command(instanceID, "AT+CSQ\r", "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("\r\nsignal %s", rsp + 2);
}

void initialize_sms(void) {
  AZX_LOG_INFO("Initializing SMS\r\n");
  send_sync_at_command(instanceID, "AT+CMGF=1\r", "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  if (!answerHas("OK")) AZX_LOG_INFO("Initializing SMS failed\r\n");
  /* Only messages already read: those that arrived while the module started, and commands
   * stored behind one that rebooted it, are still to be handled. */
  AZX_LOG_INFO("Deleting All SMS==");
  send_sync_at_command(instanceID, "AT+CMGD=1,1\r", "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp);
}

/* ---- supervision, indication and reset ---- */

void dataTransmit(void) {
  TXMIT_SetHigh();
  milli_sleep(50);
  TXMIT_SetLow();
  txError = 0;
}

void dataTransmitStop(void) {
  TXMIT_SetHigh();
  milli_sleep(100);
  TXMIT_SetLow();
  milli_sleep(100);
  TXMIT_SetHigh();
  milli_sleep(100);
  TXMIT_SetLow();
}

void dataNoTransmit(void) {
  AZX_LOG_INFO("Time to reset (Network ERROR): %dsec\r\n", NETWORK_ERROR_LIMIT - (int)txError);
  txError = (UINT16)(txError + txSleepTime);
  TXMIT_SetHigh();
  milli_sleep(50);
  TXMIT_SetLow();
  milli_sleep(50);
  TXMIT_SetHigh();
  milli_sleep(50);
  TXMIT_SetLow();
  if (txError > NETWORK_ERROR_LIMIT) {
    AZX_LOG_INFO("Restarting Device, Reason: NETWORK ERROR !!!\r\n");
    reset_device();
  }
}

void noRegistration(void) {
  TXMIT_SetHigh();
  sleep(5);
  TXMIT_SetLow();
}

void reset_device(void) {
  AZX_LOG_INFO("reseting device\r\n");
  AZX_LOG_INFO("Module is going for reboot with SYSTEM command\r\n");
  milli_sleep(500);
  // NOLINTNEXTLINE(cert-env33-c): the platform's reboot (std_seam.syms), no shell
  system("reboot");
  milli_sleep(2000);
  /* The restart has not taken effect: stay here; the watchdog pulse stops with the loop. */
  for (;;) sleep(1);
}

void powerOffModule(void) {
  AZX_LOG_INFO("Charging module, shutting down operation  : ");
  AZX_LOG_INFO("gps  off == ");
  send_sync_at_command(instanceID, "AT$GPSP=0\r", "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  send_sync_at_command(instanceID, "AT+CFUN=5,0\r", "OK\r\n", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  GPS_SetLow();
  TXMIT_SetLow();
}

/* ---- update check and trigger ---- */

/* The download task, created by the first request of a boot and given every later attempt: a task
 * per attempt would fill the task table. */
static INT8 downloadTaskId = 0;

/* Hands one attempt to the download task and waits 60 s for it. The caller has claimed the
 * attempt; it is given back here when no task takes it over. */
static void startDownloadTask(const char* caller, int logTaskId) {
  if (downloadTaskId <= 0) {
    downloadTaskId = (INT8)azx_tasks_createTask((char*)"FTPOTA_TASK", AZX_TASKS_STACK_XL, 1,
                                                AZX_TASKS_MBOX_S, msgFTPTask);
  }
  INT8 id = downloadTaskId;
  if (logTaskId) AZX_LOG_TRACE("Task ID: %d.\r\n", id);
  azx_sleep_ms(1000);
  if (id <= 0) {
    azx_log_formatted(AZX_LOG_LEVEL_ERROR, caller, __FILE__, __LINE__, "Cannot create task!\r\n");
    ftp_attempt_release();
    return;
  }
  /* A message that never arrives would leave the attempt claimed for good and refuse every later
   * request. */
  if (azx_tasks_sendMessageToTask(id, 0, 0, 0) != AZX_TASKS_OK) {
    azx_log_formatted(AZX_LOG_LEVEL_ERROR, caller, __FILE__, __LINE__,
                      "Cannot start the download task!\r\n");
    ftp_attempt_release();
    return;
  }
  sleep(60);
}

/* One download at a time: the attempts share the download parameters and data context 3. */
void logUpdateRefused(void) {
  AZX_LOG_INFO("Firmware update already in progress, request refused\r\n");
}

void checkUpdate(void) {
  char remoteVersion[REMOTE_VERSION_SIZE];
  char runningVersion[] = APP_VERSION;
  if (ftp_attempt_running()) {
    logUpdateRefused();
    return;
  }
  AZX_LOG_INFO("checking for update...\r\n");
  if (checkRemoteFirmwareVersion(remoteVersion) != 0) return;
  AZX_LOG_INFO("Firmware Version %s Found\r\n", escapedLines(remoteVersion, sizeof(remoteVersion),
                                                             escapedText, sizeof(escapedText)));

  if (!version_text_valid(remoteVersion)) {
    AZX_LOG_INFO("Firmware Version text not understood, no update\r\n");
    return;
  }
  if (!version_is_newer(parse_ver(remoteVersion), parse_ver(runningVersion))) return;
  /* A version that was tried and put back is not taken again; nor is any while one is on trial,
   * whose kept image is the way back. */
  if (updateTrialRefused(remoteVersion)) {
    AZX_LOG_INFO("Firmware Version %s was reverted before, no update\r\n", remoteVersion);
    return;
  }
  if (updateTrialRunning()) {
    AZX_LOG_INFO("Running version on trial, no update\r\n");
    return;
  }
  if (ota_version_refused(remoteVersion)) {
    AZX_LOG_INFO(
        "Firmware Version %s was refused in this boot, no download\r\n",
        escapedLines(remoteVersion, sizeof(remoteVersion), escapedText, sizeof(escapedText)));
    return;
  }

  if (!ftp_attempt_claim()) {
    logUpdateRefused();
    return;
  }
  /* The manifest of the download must name this version. */
  snprintf(otaAdvertisedVersion, sizeof(otaAdvertisedVersion), "%s", remoteVersion);
  AZX_LOG_INFO(
      "Firmware is updating to %s...\r\n",
      escapedLines(remoteVersion, sizeof(remoteVersion), escapedText, sizeof(escapedText)));
  fotaIndication();
  startDownloadTask(__FUNCTION__, 1);
}

void DeviceFirmwareUpdate(void) {
  if (updateTrialRunning()) {
    AZX_LOG_INFO("Running version on trial, no update\r\n");
    return;
  }
  if (!ftp_attempt_claim()) {
    logUpdateRefused();
    return;
  }
  /* No version was advertised: the manifest's need only be newer than the running one. */
  otaAdvertisedVersion[0] = '\0';
  AZX_LOG_INFO("Firmware Update is in Progress...\r\n");
  fotaIndication();
  startDownloadTask(__FUNCTION__, 0);
}
