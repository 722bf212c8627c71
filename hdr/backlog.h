/* Store and forward of positions: fixes whose report could not be sent, kept in a power-safe file
 * and sent once reports go through again. */
#ifndef BACKLOG_H
#define BACKLOG_H

#include "m2mb_types.h"

/* The backlog file and the file a compaction writes before it takes the backlog's name. */
extern const char* backlog_file_name;
extern const char* backlog_temp_file_name;

/* Size of one entry of the backlog file. Entries are a position ('P': a sequence number and the
 * RMC sentence) or a delivery mark ('D': every position up to its sequence number is gone), each
 * with a CRC-32 over the entry; an entry that does not check is never sent. */
#define BACKLOG_ENTRY_SIZE 112
/* Longest sentence an entry holds: the tracking loop's sentences are at most 99 characters. */
#define BACKLOG_SENTENCE_MAX 99

/* How a kept position goes out: sends `line` as one report datagram and says what became of it,
 * BACKLOG_DELIVERED (sent and, with REPORT_ACK, answered), BACKLOG_UNANSWERED (sent but not
 * answered) or BACKLOG_SEND_FAILED. */
#define BACKLOG_DELIVERED 1
#define BACKLOG_UNANSWERED 0
#define BACKLOG_SEND_FAILED (-1)
typedef INT32 (*BACKLOG_SEND_F)(CHAR* line);

/* The send of the tracking loop, given once at start-up before the first backlogForward; until
 * then every send fails and nothing is dropped. */
void backlogSetSender(BACKLOG_SEND_F send);

/* Reads the backlog file at start-up: counts the positions still to send and repairs what a power
 * cut or a failed write left behind (a cut entry, an entry that does not check, a compaction
 * that did not finish). Nothing is read with BACKLOG_RECORDS at 0. */
void backlogInit(void);

/* Keeps one sentence whose report failed. When the backlog holds BACKLOG_RECORDS positions the
 * oldest goes first. 0 when the sentence is on flash; -1 when it could not be kept (or the
 * feature is off), with the reason logged. A power cut at any file call loses at most this
 * sentence. */
INT32 backlogAppend(const CHAR* sentence);

/* Sends up to BACKLOG_PER_PASS kept positions, oldest first, each as a report datagram (client
 * identifier and the kept sentence) through the sender given, and drops each once it was delivered
 * (sent and, with REPORT_ACK, answered); the first send that was not ends the round. Returns the
 * milliseconds the round took, 0 when nothing was sent. */
UINT32 backlogForward(void);

/* Positions waiting to be sent. */
UINT32 backlogCount(void);

/* Forgets every kept position and removes the file (the device reset). */
void backlogClear(void);

#endif
