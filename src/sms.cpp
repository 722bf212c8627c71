/* SMS channel: each pass reads the stored messages, hands their sender and text to the command
 * interpreter and deletes them; replies go back as text messages. */
#include "sms.h"

#include <stdio.h>
#include <string.h>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "commands.h"
#include "log_text.h"
#include "text_util.h"

/* Fields of the header line of a read answer, split at every comma: status, sender, phone-book
 * name, date half of the time stamp, then the time half running on into the text. */
#define READ_FIELDS 5
#define SENDER_FIELD 1
#define TEXT_FIELD 4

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
  if (text_find(answer, answerLen, "+CMGR") < 0) return 0;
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

  /* The sender field is the number in quotes and nothing else. A number that does not fit its
   * field, or anything but an optional plus and digits, is no number: the sender stays empty, so
   * it is never authorized, never replied to and never stored. */
  if (fields > SENDER_FIELD && senderSize > 0) {
    const char* field = answer + fieldStart[SENDER_FIELD];
    int len = fieldEnd[SENDER_FIELD] - fieldStart[SENDER_FIELD];
    int numberLen = len - 2;
    if (len >= 2 && field[0] == '"' && field[len - 1] == '"' && numberLen <= SMS_NUMBER_CHARS &&
        numberLen < senderSize && isPhoneNumber(field + 1, numberLen)) {
      memcpy(sender, field + 1, (size_t)numberLen);
      sender[numberLen] = '\0';
    }
  }
  if (fields > TEXT_FIELD) {
    takeFirstLine(answer + fieldStart[TEXT_FIELD], fieldEnd[TEXT_FIELD] - fieldStart[TEXT_FIELD],
                  text, textSize);
  }
  return 1;
}

/* The decimal number of at most 5 digits at *pos of the len bytes of text, *pos moved past it;
 * -1 when there is none. */
static long takeCount(const char* text, int len, int* pos) {
  long value = 0;
  int digits = 0;
  while (*pos < len && text[*pos] >= '0' && text[*pos] <= '9' && digits < 5) {
    value = value * 10 + (text[*pos] - '0');
    (*pos)++;
    digits++;
  }
  if (digits == 0 || (*pos < len && text[*pos] >= '0' && text[*pos] <= '9')) return -1;
  return value;
}

int smsParseStoreCount(const char* answer, int answerLen) {
  if (answer == NULL || answerLen <= 0) return -1;
  /* A refused or cut-short query tells nothing, whatever it holds before its end. */
  if (text_find(answer, answerLen, "ERROR") >= 0) return -1;
  int at = text_find(answer, answerLen, "+CPMS:");
  if (at < 0 || text_find(answer + at, answerLen - at, "\r\nOK\r\n") < 0) return -1;
  int pos = at + 6;
  while (pos < answerLen && answer[pos] == ' ') pos++;
  /* The memory's name in quotes, then the count of its messages and its positions. */
  if (pos >= answerLen || answer[pos] != '"') return -1;
  pos++;
  while (pos < answerLen && answer[pos] != '"' && answer[pos] != '\r') pos++;
  if (pos + 1 >= answerLen || answer[pos] != '"' || answer[pos + 1] != ',') return -1;
  pos += 2;
  long used = takeCount(answer, answerLen, &pos);
  if (used < 0 || pos >= answerLen || answer[pos] != ',') return -1;
  pos++;
  long total = takeCount(answer, answerLen, &pos);
  if (total < 0 || used > total) return -1;
  if (pos < answerLen && answer[pos] != ',' && answer[pos] != '\r') return -1;
  return (int)used;
}

/* A read answer for the log: the message text may hold any byte (NUL, escape sequences, 0xFF),
 * which the log shows escaped. */
static char escapedAnswer[ESCAPED_SIZE(sizeof(rsp))];

/* The answer in rsp is a plain "OK": an empty position to a read, a done delete. An index beyond
 * the store, a refused or an unanswered command is not. */
static int plainOk(void) { return strstr(rsp, "OK") != NULL && strstr(rsp, "ERROR") == NULL; }

void parseSMS(void) {
  char command[50];
  char srcPhoneNumber[20];
  char smsMsg[SMS_BODY_CHARS + 1];
  memset(srcPhoneNumber, 0, sizeof(srcPhoneNumber));
  memset(smsMsg, 0, sizeof(smsMsg));

  /* The store's count first: the reads end once that many messages were read, wherever they sit,
   * empty positions passed over (a message may sit behind a gap: one that arrived while an
   * earlier one was handled, or one kept at start-up). One that enters after the count is taken
   * by the next pass. Without a count every position is read, as the store may hold any. */
  send_sync_at_command(instanceID, "AT+CPMS?\r", "OK\r\n", rsp, sizeof(rsp), 30);
  int stored = smsParseStoreCount(rsp, (int)last_answer_length(instanceID));
  if (stored < 0) AZX_LOG_INFO("SMS count unknown, reading every position\r\n");
  int taken = 0;
  for (int position = 1; position <= SMS_POSITIONS_MAX && (stored < 0 || taken < stored);
       position++) {
    memset(command, 0, sizeof(command));
    snprintf(command, sizeof(command), "AT+CMGR=%d\r", position);
    send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 30);

    memset(srcPhoneNumber, 0, sizeof(srcPhoneNumber));
    memset(smsMsg, 0, sizeof(smsMsg));
    /* By length: a NUL byte in the text is part of it; the text ends at the modem's line end. */
    int found = smsParseRead(rsp, (int)last_answer_length(instanceID), srcPhoneNumber,
                             (int)sizeof(srcPhoneNumber), smsMsg, (int)sizeof(smsMsg));
    /* The reads of empty positions after the first are not logged: they come every pass. */
    if (found || position == 1) {
      AZX_LOG_INFO("read SMS==");
      AZX_LOG_INFO("%s\r\n", command);
      escapeLinesForLog(rsp, (int)last_answer_length(instanceID), escapedAnswer,
                        (int)sizeof(escapedAnswer));
      AZX_LOG_INFO("%s", escapedAnswer);
    }
    if (!found) {
      if (plainOk()) continue;
      break;
    }
    taken++;

    /* Deleted before it is acted on: a command that reboots the module (RESTART) must not be
     * found again after the reboot, and nothing that arrives meanwhile is deleted unread. */
    memset(command, 0, sizeof(command));
    snprintf(command, sizeof(command), "AT+CMGD=%d\r", position);
    AZX_LOG_INFO("Deleting SMS==");
    send_sync_at_command(instanceID, command, "OK\r\n", rsp, sizeof(rsp), 30);
    AZX_LOG_INFO("%s", rsp + 2);
    if (!plainOk()) {
      /* Kept for the next pass rather than carried out while it stays in the store. */
      AZX_LOG_INFO("SMS %d not deleted, left for the next pass\r\n", position);
      continue;
    }

    /* A sender that is no phone number (an alphanumeric sender, the word NULL that marks the
     * MQTT channel, a number too long for its field) comes out empty: its queries get no reply
     * and it changes nothing. */
    AZX_LOG_INFO("srcPhoneNumber : %s\r\n", srcPhoneNumber);
    parseCommand(srcPhoneNumber, smsMsg);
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
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the Ctrl-Z follows, then zeros
  memcpy(text, message, len);
  text[len] = 0x1A;
  snprintf(command, sizeof(command), "AT+CMGS=%s\r", phoneNumber);
  AZX_LOG_INFO("%s\r\n", command);
  send_sync_at_command(instanceID, command, ">", rsp, sizeof(rsp), 30);
  AZX_LOG_INFO("%s", rsp + 2);
  if (strchr(rsp, '>') == NULL) return -1;
  send_sync_at_command1(instanceID, (uint8_t*)text, (UINT32)(len + 1), "OK\r\n", (uint8_t*)rsp, 100,
                        10);
  AZX_LOG_INFO("%s\r\n", rsp);
  if (strstr(rsp, "OK") == NULL) {
    AZX_LOG_INFO("SMS sent failed\r\n");
    return -1;
  }
  return 0;
}
