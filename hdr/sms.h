/* SMS channel: the stored messages read and handed to the command interpreter, and replies sent
 * back as text messages. */
#ifndef SMS_H
#define SMS_H

/* A sender's number has at most this many characters ("+91" and ten digits). */
#define SMS_NUMBER_CHARS 13
/* A message body has at most this many characters; its buffer holds them and a terminator. */
#define SMS_BODY_CHARS 159
/* Positions read in one pass at most; the scan ends earlier once the store's count of messages
 * was read, or at the first index beyond the modem's store. */
#define SMS_POSITIONS_MAX 255

/* Reads the stored messages, deletes each by its index right after reading it and then hands it
 * to the command interpreter. The store's count is asked first and the reads end once that many
 * messages were read; without a count every position is read. A message that arrives meanwhile is
 * taken by the next call. */
void parseSMS(void);
/* Copies the first line after the first line feed of src into dst (SMS_BODY_CHARS + 1 bytes,
 * cleared by the caller); writes no terminator of its own. */
void extractMsg(char* src, char* dst);
/* Sends one text to one number; 0 when the modem confirmed it, -1 otherwise. */
int sendSms(char* phoneNumber, char* message);

/* ---- pure parts: buffers and lengths in, no modem ---- */

/* Takes the sender and the text out of the first answerLen bytes of an answer to "AT+CMGR=<i>".
 * sender and text are written NUL-terminated within senderSize and textSize. The sender is the
 * quoted number of the header: at most SMS_NUMBER_CHARS, digits with an optional leading plus;
 * anything else leaves it empty. Returns 1 when the answer holds a message, 0 for an empty
 * position (nothing written). */
int smsParseRead(const char* answer, int answerLen, char* sender, int senderSize, char* text,
                 int textSize);

/* The count of messages in the store, from the first answerLen bytes of an answer to
 * "AT+CPMS?": the first <used> of "+CPMS: "<memory>",<used>,<total>,...". Returns it (0 or more),
 * or -1 for an error, a count beyond the total or an answer of another form, which tells
 * nothing. */
int smsParseStoreCount(const char* answer, int answerLen);

#endif
