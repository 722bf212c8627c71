/* SMS channel: each pass reads the stored messages, hands their sender and text to the command
 * interpreter and deletes them; replies go back as text messages. */
#include "sms.h"

#include <stdio.h>
#include <string.h>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "commands.h"

/* Fields of the header line of a read answer, split at every comma: status, sender, phone-book
 * name, date half of the time stamp, then the time half running on into the text. */
#define READ_FIELDS 5
#define SENDER_FIELD 1
#define TEXT_FIELD 4

/* Offset of the first occurrence of word in the len bytes of text, -1 when none. */
static int findWord(const char* text, int len, const char* word) {
  int wordLen = (int)strlen(word);
  for (int i = 0; i + wordLen <= len; i++) {
    if (memcmp(text + i, word, (size_t)wordLen) == 0) return i;
  }
  return -1;
}

/* Copies the characters between the first LF of src and the CR that follows it (or the end of
 * src) into dst, at most dstSize - 1 of them, and terminates dst. */
static void takeFirstLine(const char* src, int srcLen, char* dst, int dstSize) {
  if (dstSize <= 0) return;
  int j = 0;
  int i = 0;
  while (i < srcLen && src[i] != '\n') i++;
  for (i++; i < srcLen && src[i] != '\r'; i++) {
    if (j < dstSize - 1) dst[j++] = src[i];
  }
  dst[j] = '\0';
}

void extractMsg(char* src, char* dst) {
  /* dst is the body buffer: a longer first line is cut and the body stays terminated. */
  takeFirstLine(src, (int)strlen(src), dst, SMS_BODY_CHARS + 1);
}

int smsParseRead(const char* answer, int answerLen, char* sender, int senderSize, char* text,
                 int textSize) {
  if (answer == NULL || answerLen <= 0) return 0;
  if (findWord(answer, answerLen, "+CMGR") < 0) return 0;
  if (senderSize > 0) sender[0] = '\0';
  if (textSize > 0) text[0] = '\0';

  /* Field boundaries, from after the leading CR LF. The last field runs to the next comma. */
  int fieldStart[READ_FIELDS];
  int fieldEnd[READ_FIELDS];
  int fields = 0;
  int pos = answerLen < 2 ? answerLen : 2;
  while (fields < READ_FIELDS) {
    int end = pos;
    while (end < answerLen && answer[end] != ',') end++;
    fieldStart[fields] = pos;
    fieldEnd[fields] = end;
    fields++;
    if (end >= answerLen) break;
    pos = end + 1;
  }

  if (fields > SENDER_FIELD && senderSize > 0) {
    const char* field = answer + fieldStart[SENDER_FIELD];
    int len = fieldEnd[SENDER_FIELD] - fieldStart[SENDER_FIELD];
    const char* open = (const char*)memchr(field, '"', (size_t)len);
    if (open != NULL) {
      int i = (int)(open - field) + 1;
      int n = 0;
      while (n < SMS_NUMBER_CHARS && n < senderSize - 1 && i < len && field[i] != '"') {
        sender[n++] = field[i++];
      }
      sender[n] = '\0';
    }
  }
  if (fields > TEXT_FIELD) {
    takeFirstLine(answer + fieldStart[TEXT_FIELD], fieldEnd[TEXT_FIELD] - fieldStart[TEXT_FIELD],
                  text, textSize);
  }
  return 1;
}

void parseSMS(void) {
  char command[50];
  char srcPhoneNumber[20];
  char smsMsg[SMS_BODY_CHARS + 1];
  UINT8 readFlag = 0;
  memset(srcPhoneNumber, 0, sizeof(srcPhoneNumber));
  memset(smsMsg, 0, sizeof(smsMsg));

  for (int position = 1; position <= SMS_POSITIONS; position++) {
    memset(command, 0, sizeof(command));
    AZX_LOG_INFO("read SMS==");
    snprintf(command, sizeof(command), "AT+CMGR=%d\r", position);
    AZX_LOG_INFO("%s\r\n", command);
    send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 30);
    AZX_LOG_INFO("%s", rsp);

    memset(srcPhoneNumber, 0, sizeof(srcPhoneNumber));
    memset(smsMsg, 0, sizeof(smsMsg));
    if (!smsParseRead(rsp, (int)strnlen(rsp, sizeof(rsp)), srcPhoneNumber,
                      (int)sizeof(srcPhoneNumber), smsMsg, (int)sizeof(smsMsg))) {
      break;
    }
    readFlag = 1;
    AZX_LOG_INFO("srcPhoneNumber : %s\r\n", srcPhoneNumber);
    /* A sender that is not a phone number (an alphanumeric sender, or the word NULL that marks
     * the MQTT channel) is handed on as no number: its queries get no reply and it changes
     * nothing. */
    if (!isPhoneNumber(srcPhoneNumber, (int)strlen(srcPhoneNumber))) srcPhoneNumber[0] = '\0';
    parseCommand(srcPhoneNumber, smsMsg);
  }

  if (readFlag) {
    AZX_LOG_INFO("Deleting All SMS==");
    send_sync_at_command(instanceID, "AT+CMGD=1,4\r", "OK\r\n", rsp, sizeof(rsp), 30);
    AZX_LOG_INFO("%s", rsp + 2);
  }
}

int sendSms(char* phoneNumber, char* message) {
  char command[80];
  char text[SMS_BODY_CHARS + 1];
  memset(command, 0, sizeof(command));
  memset(text, 0, sizeof(text));
  AZX_LOG_INFO("Sending SMS\r\n");
  AZX_LOG_INFO("Mobile Number : %s\r\n", phoneNumber);
  AZX_LOG_INFO("Message : %s\r\n", message);
  /* The text and its Ctrl-Z must fit the buffer with a terminator: a longer reply is cut. */
  size_t len = strlen(message);
  if (len > sizeof(text) - 2) len = sizeof(text) - 2;
  memcpy(text, message, len);
  text[len] = 0x1A;
  snprintf(command, sizeof(command), "AT+CMGS=%s\r", phoneNumber);
  AZX_LOG_INFO("%s\r\n", command);
  send_sync_at_command(instanceID, command, ">", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  if (strchr(rsp, '>') == NULL) return 0;
  send_sync_at_command1(instanceID, (uint8_t*)text, (UINT32)(len + 1), "OK\r\n", (uint8_t*)rsp, 100,
                        10);
  AZX_LOG_INFO("%s\r\n", rsp);
  if (strstr(rsp, "OK") == NULL) {
    AZX_LOG_INFO("SMS sent failed\r\n");
    return 0;
  }
  return 1;
}
