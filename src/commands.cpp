/* Command interpreter: recognises a remote command by its keyword, changes and stores the device
 * state it names, starts restarts and updates, and answers queries on the channel it came from. */
#include "commands.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "M2MB_main.h"
#include "azx_log.h"
#include "backlog.h"
#include "file.h"
#include "ftp_utils.h"
#include "mqtt.h"
#include "settings.h"
#include "sms.h"
#include "text_util.h"
#include "update_trial.h"

static const char* MODEL_TEXT = "NORVANE-4G PELMAR";
static const char* MODULE_TEXT = "NORVANE-4G NV40 ";

/* The keywords in the order they are tried: the first that matches decides, so a keyword that
 * holds another ("GET SLTM", "SW UPDATE:") comes before it. */
static const struct {
  COMMAND_E command;
  const char* keyword;
  int whole;   /* the message must equal the keyword, not merely contain it */
  int smsOnly; /* not taken from the MQTT channel */
} keywords[] = {
    {COMMAND_GET_SLTM, "GET SLTM", 0, 0},
    {COMMAND_SLTM, "SLTM", 0, 0},
    {COMMAND_STOP, "STOP", 0, 1},
    {COMMAND_START, "START", 1, 1},
    {COMMAND_RESTART, "RESTART", 0, 0},
    {COMMAND_RESET_DEVICE, "RESET DEVICE", 0, 0},
    {COMMAND_SW_UPDATE_PATH, "SW UPDATE:", 0, 0},
    {COMMAND_SW_UPDATE, "SW UPDATE", 1, 0},
    {COMMAND_SW_VERSION, "SW VERSION", 0, 0},
    {COMMAND_SW_BUILT, "SW BUILT", 0, 0},
    {COMMAND_MODEL, "MODEL", 0, 0},
    {COMMAND_MODULE, "MODULE", 0, 0},
    {COMMAND_IMEI, "IMEI", 0, 0},
    {COMMAND_LAST_DATA, "LAST DATA", 0, 0},
    {COMMAND_SERVER_DETAILS, "SERVER DETAILS", 0, 0},
    {COMMAND_BACKLOG, "BACKLOG", 0, 0},
    {COMMAND_UPDATE_STATE, "UPDATE STATE", 0, 0},
};

COMMAND_E commandFind(const char* msg, int msgLen, int fromSms, int* keywordAt) {
  if (keywordAt != NULL) *keywordAt = -1;
  if (msg == NULL || msgLen < 0) return COMMAND_NONE;
  for (size_t row = 0; row < sizeof(keywords) / sizeof(keywords[0]); row++) {
    if (keywords[row].smsOnly && !fromSms) continue;
    int at = -1;
    if (keywords[row].whole) {
      int wordLen = (int)strlen(keywords[row].keyword);
      if (msgLen == wordLen && memcmp(msg, keywords[row].keyword, (size_t)wordLen) == 0) at = 0;
    } else {
      at = text_find(msg, msgLen, keywords[row].keyword);
    }
    if (at >= 0) {
      if (keywordAt != NULL) *keywordAt = at;
      return keywords[row].command;
    }
  }
  return COMMAND_NONE;
}

long commandInterval(const char* msg, int msgLen, int keywordAt) {
  /* The keyword and one separator character: "SLTM:60", "SLTM 60" and "SLTM=60" all work. The
   * separator may be the end of the message ("SLTM" alone), which then reads as 0. */
  int i = keywordAt + 4;
  if (i < msgLen) i++;
  while (i < msgLen && (msg[i] == ' ' || (msg[i] >= '\t' && msg[i] <= '\r'))) i++;
  int negative = 0;
  if (i < msgLen && (msg[i] == '+' || msg[i] == '-')) {
    negative = msg[i] == '-';
    i++;
  }
  long value = 0;
  for (; i < msgLen && msg[i] >= '0' && msg[i] <= '9'; i++) {
    int digit = msg[i] - '0';
    /* Saturates as strtol does. */
    value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
  }
  return negative ? -value : value;
}

int senderAuthorized(const char* sender, int senderLen) {
  const char* list = SMS_AUTHORIZED_NUMBERS;
  if (sender == NULL || senderLen <= 0) return 0;
  while (*list != '\0') {
    const char* end = strchr(list, ',');
    int len = end != NULL ? (int)(end - list) : (int)strlen(list);
    if (len == senderLen && memcmp(list, sender, (size_t)len) == 0) return 1;
    if (end == NULL) break;
    list = end + 1;
  }
  return 0;
}

int isPhoneNumber(const char* text, int len) {
  int i = 0;
  if (i < len && text[i] == '+') i++;
  if (i >= len) return 0;
  for (; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  return 1;
}

/* The MQTT channel (the hub, reached over mutual TLS) may change the state and ask for the
 * position and the servers; an SMS sender only when listed. A refused command is logged and
 * dropped; the SMS channel has already deleted it. */
static int senderAllowed(const char* srcPhoneNumber, const char* what) {
  if (strcmp(srcPhoneNumber, "NULL") == 0) return 1;
  if (senderAuthorized(srcPhoneNumber, (int)strlen(srcPhoneNumber))) return 1;
  AZX_LOG_INFO("%s from %s refused: sender not authorized\r\n", what, srcPhoneNumber);
  return 0;
}

/* mobNo holds exactly this number. A cleared mobNo (0xFF bytes) matches nothing. */
static int mobNoEquals(const char* number) {
  size_t len = strlen(number);
  if (len == 0 || len >= sizeof(mobNo)) return 0;
  return memcmp(mobNo, number, len) == 0 && mobNo[len] == 0;
}

static void setInterval(char* srcPhoneNumber, const char* msg, int msgLen, int keywordAt) {
  /* The whole number is compared with the range: "SLTM 65546" is refused, not taken as 10. */
  long value = commandInterval(msg, msgLen, keywordAt);
  AZX_LOG_INFO("Sleep time received %ldsec\r\n", value);
  if (value >= TX_SLEEP_MIN && value <= TX_SLEEP_MAX) {
    txSleepTime = (UINT16)value;
    writeConfigToFlash();
    return;
  }
  AZX_LOG_INFO("Data interval should be in between 10sec to 10min\r\n");
  sendConfig(srcPhoneNumber, (char*)"Data interval should be in between 10sec to 10min");
}

static void stopTransmission(char* srcPhoneNumber) {
  AZX_LOG_INFO("STOP received\r\n");
  if (memcmp(mobNo, "+91", 3) == 0) return;
  memset(mobNo, 0, sizeof(mobNo));
  /* The SMS channel hands over at most 13 characters; anything longer is cut to what mobNo
   * holds with its terminator. */
  text_copy((char*)mobNo, sizeof(mobNo), srcPhoneNumber);
  AZX_LOG_INFO("Mobile number = %s\r\n", (char*)mobNo);
  writeDeviceStateToFlash();
  start = 0;
}

static void resumeTransmission(char* srcPhoneNumber) {
  AZX_LOG_INFO("START received\r\n");
  /* Only the number that stopped transmission may resume it: the sender must equal the recorded
   * number, not merely occur in it. */
  if (!mobNoEquals(srcPhoneNumber)) return;
  AZX_LOG_INFO("Device resume data transmission\r\n");
  memset(mobNo, 0xFF, sizeof(mobNo));
  writeDeviceStateToFlash();
  start = 1;
}

/* A path for the download: it must fit otaPath with its terminator and hold no control
 * characters (it becomes part of an FTP command). */
static int otaPathAcceptable(const char* path) {
  return strlen(path) < sizeof(otaPath) && text_command_printable(path);
}

static void updateFromPath(char* srcPhoneNumber, const char* path) {
  if (!senderAllowed(srcPhoneNumber, "SW UPDATE:")) return;
  if (!otaPathAcceptable(path)) {
    AZX_LOG_INFO("Software Update request refused: path too long or not printable\r\n");
    return;
  }
  /* The running attempt's task reads otaPath: a refused request must not change it. */
  if (ftp_attempt_running()) {
    logUpdateRefused();
    return;
  }
  memset(otaPath, 0, sizeof(otaPath));
  text_copy(otaPath, sizeof(otaPath), path);
  AZX_LOG_INFO("Software Update request received, Path=%s\r\n", otaPath);
  DeviceFirmwareUpdate();
}

/* Appends src to the text in dst, cut where the size ends; dst stays terminated. */
static void appendText(char* dst, size_t size, const char* src) {
  size_t used = strnlen(dst, size - 1);
  text_copy(dst + used, size - used, src);
}

/* Replies label, then a, then a blank and b when b is given. A reply longer than the buffer
 * (LAST DATA after a long report line) is cut at the buffer: the characters that fit are sent. */
static void replyToQuery(char* srcPhoneNumber, const char* logLine, const char* label,
                         const char* a, const char* b) {
  char reply[COMMAND_REPLY_CHARS + 1];
  memset(reply, 0, sizeof(reply));
  appendText(reply, sizeof(reply), label);
  appendText(reply, sizeof(reply), a);
  if (b != NULL) {
    appendText(reply, sizeof(reply), " ");
    appendText(reply, sizeof(reply), b);
  }
  AZX_LOG_INFO("%s", logLine);
  sendConfig(srcPhoneNumber, reply);
}

void parseCommand(char* srcPhoneNumber, char* smsMsg) {
  int fromSms = strcmp(srcPhoneNumber, "NULL") != 0;
  int msgLen = (int)strlen(smsMsg);
  int keywordAt = -1;
  char reply[COMMAND_REPLY_CHARS + 1];

  switch (commandFind(smsMsg, msgLen, fromSms, &keywordAt)) {
    case COMMAND_GET_SLTM:
      memset(reply, 0, sizeof(reply));
      snprintf(reply, sizeof(reply), "SLTM : %u", txSleepTime);
      AZX_LOG_INFO("GET SLTM request received\r\n");
      sendConfig(srcPhoneNumber, reply);
      break;
    case COMMAND_SLTM:
      if (senderAllowed(srcPhoneNumber, "SLTM"))
        setInterval(srcPhoneNumber, smsMsg, msgLen, keywordAt);
      break;
    case COMMAND_STOP:
      if (senderAllowed(srcPhoneNumber, "STOP")) stopTransmission(srcPhoneNumber);
      break;
    case COMMAND_START:
      if (senderAllowed(srcPhoneNumber, "START")) resumeTransmission(srcPhoneNumber);
      break;
    case COMMAND_RESTART:
      if (!senderAllowed(srcPhoneNumber, "RESTART")) return;
      AZX_LOG_INFO("RESTART received\r\n");
      reset_device();
      break;
    case COMMAND_RESET_DEVICE:
      if (!senderAllowed(srcPhoneNumber, "RESET DEVICE")) return;
      AZX_LOG_INFO("RESET DEVICE request  received \r\n ALL configurations will be erased !!!\r\n");
      /* The device state first: a power cut between the two leaves a device that transmits with
       * its old settings, never a first run that is still stopped. */
      fileErase((char*)deviceState_file_name);
      fileErase((char*)config_file_name);
      backlogClear();
      sleep(5);
      reset_device();
      break;
    case COMMAND_SW_UPDATE_PATH:
      updateFromPath(srcPhoneNumber, smsMsg + keywordAt + 10);
      break;
    case COMMAND_SW_UPDATE:
      if (!senderAllowed(srcPhoneNumber, "SW UPDATE")) return;
      AZX_LOG_INFO("Firmware Update Request Received\r\n");
      checkUpdate();
      break;
    case COMMAND_SW_VERSION:
      replyToQuery(srcPhoneNumber, "SW VERSION request received\r\n", "SW VERSION : ", APP_VERSION,
                   NULL);
      break;
    case COMMAND_SW_BUILT:
      replyToQuery(srcPhoneNumber, "SW BUILT request received\r\n", "SW BUILT : ", APP_BUILD_DATE,
                   APP_BUILD_TIME);
      break;
    case COMMAND_MODEL:
      replyToQuery(srcPhoneNumber, "Device MODEL request received\r\n",
                   "Device MODEL : ", MODEL_TEXT, NULL);
      break;
    case COMMAND_MODULE:
      replyToQuery(srcPhoneNumber, "Device MODULE request received\r\n",
                   "Device MODULE : ", MODULE_TEXT, NULL);
      break;
    case COMMAND_IMEI:
      /* The IMEI is all the report server asks of a report: a stranger who had it could forge
       * positions. */
      if (!senderAllowed(srcPhoneNumber, "IMEI")) return;
      replyToQuery(srcPhoneNumber, "IMEI request received\r\n", "IMEI : ", n_clientid, NULL);
      break;
    case COMMAND_LAST_DATA:
      /* The vehicle's position: for the owner only, like the commands that change the state. */
      if (!senderAllowed(srcPhoneNumber, "LAST DATA")) return;
      replyToQuery(srcPhoneNumber, "Last Data request received\r\n", "LAST DATA : ", lastData,
                   NULL);
      break;
    case COMMAND_SERVER_DETAILS:
      if (!senderAllowed(srcPhoneNumber, "SERVER DETAILS")) return;
      memset(reply, 0, sizeof(reply));
      snprintf(reply, sizeof(reply), "SERVER DETAILS : IP-%s,PORT-%d", REPORT_SERVER_IP,
               REPORT_SERVER_PORT);
      AZX_LOG_INFO("SERVER DETAILS request received\r\n");
      sendConfig(srcPhoneNumber, reply);
      break;
    case COMMAND_BACKLOG:
      /* Tells how long the device has been out of reach. */
      if (!senderAllowed(srcPhoneNumber, "BACKLOG")) return;
      memset(reply, 0, sizeof(reply));
      snprintf(reply, sizeof(reply), "BACKLOG : %u", (unsigned)backlogCount());
      AZX_LOG_INFO("BACKLOG request received\r\n");
      sendConfig(srcPhoneNumber, reply);
      break;
    case COMMAND_UPDATE_STATE: {
      if (!senderAllowed(srcPhoneNumber, "UPDATE STATE")) return;
      char state[COMMAND_REPLY_CHARS + 1];
      updateTrialState(state, sizeof(state));
      replyToQuery(srcPhoneNumber, "UPDATE STATE request received\r\n", "UPDATE STATE : ", state,
                   NULL);
      break;
    }
    case COMMAND_NONE:
      break;
  }
}

void sendConfig(char* srcPhoneNumber, char* reply) {
  char copy[CONFIG_REPLY_SIZE];
  memset(copy, 0, sizeof(copy));
  text_copy(copy, sizeof(copy), reply);
  if (strstr(srcPhoneNumber, "NULL") != NULL) {
    mqttPublish(copy);
  } else if (isPhoneNumber(srcPhoneNumber, (int)strlen(srcPhoneNumber))) {
    sendSms(srcPhoneNumber, copy);
  } else {
    AZX_LOG_INFO("No reply: sender %s is not a phone number\r\n", srcPhoneNumber);
  }
}
