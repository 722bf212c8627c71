/* Command interpreter: one remote command, from SMS or MQTT, recognised, carried out and answered
 * on the channel it came from. */
#ifndef COMMANDS_H
#define COMMANDS_H

/* A reply is formatted into a buffer of this many characters and its terminator; a longer one
 * (LAST DATA after a long report line) is cut there. */
#define COMMAND_REPLY_CHARS 99
/* sendConfig's copy of a reply, with its terminator. */
#define CONFIG_REPLY_SIZE 150
/* The reporting interval a command may set, in seconds. */
#define TX_SLEEP_MIN 10
#define TX_SLEEP_MAX 600

/* What a message asks for, in the order the keywords are tried. */
typedef enum {
  COMMAND_NONE = 0,
  COMMAND_GET_SLTM,
  COMMAND_SLTM,
  COMMAND_STOP,
  COMMAND_START,
  COMMAND_RESTART,
  COMMAND_RESET_DEVICE,
  COMMAND_SW_UPDATE_PATH,
  COMMAND_SW_UPDATE,
  COMMAND_SW_VERSION,
  COMMAND_SW_BUILT,
  COMMAND_MODEL,
  COMMAND_MODULE,
  COMMAND_IMEI,
  COMMAND_LAST_DATA,
  COMMAND_SERVER_DETAILS,
  COMMAND_BACKLOG,
  COMMAND_UPDATE_STATE
} COMMAND_E;

/* Interprets one command completely, reply included. srcPhoneNumber is the SMS sender's number or
 * "NULL" for the MQTT channel; smsMsg the command text. Both NUL-terminated. */
void parseCommand(char* srcPhoneNumber, char* smsMsg);
/* Sends a reply back on the sender's channel: MQTT for "NULL", an SMS to a phone number, nothing
 * to anything else. */
void sendConfig(char* srcPhoneNumber, char* reply);

/* ---- pure parts: buffers and lengths in, no modem ---- */

/* The command the first msgLen characters of msg ask for (the first keyword of the table that
 * matches); STOP and START only when fromSms. *keywordAt (may be NULL) gets the offset of the
 * keyword found, -1 for COMMAND_NONE. */
COMMAND_E commandFind(const char* msg, int msgLen, int fromSms, int* keywordAt);
/* The number that follows the interval keyword at keywordAt and one separator character, read
 * with the usual prefix rule (blanks, sign, digits); 0 without digits. */
long commandInterval(const char* msg, int msgLen, int keywordAt);
/* 1 when the sender (senderLen characters) is one of the comma-separated numbers allowed to
 * change the device state; each entry is compared whole. */
int senderAuthorized(const char* sender, int senderLen);
/* 1 when the len characters are a phone number: digits with an optional leading plus sign. */
int isPhoneNumber(const char* text, int len);

#endif
