/* Store and forward of positions: an append-only file of fixed-size entries that a power cut at
 * any file call leaves readable, and the rounds that send its positions once reports go through.
 *
 * Every change of the file is either one append of one entry (a position, or a delivery mark
 * that drops positions) or a compaction written to a second file that then takes the backlog's
 * name in one rename. A cut before an append's write loses that entry only; a cut inside a
 * compaction leaves the old file whole. Sequence numbers rise by one per kept position, so the
 * positions still to send are those above the highest delivery mark. */
#include "backlog.h"

#include <stdio.h>
#include <string.h>

#include "M2MB_main.h"
#include "azx_log.h"
#include "flash_file.h"
#include "m2mb_fs_posix.h"
#include "m2mb_os_api.h"
#include "settings.h"

const char* backlog_file_name = APP_DATA_DIR "backlog.bin";
const char* backlog_temp_file_name = APP_DATA_DIR "backlog" FLASH_TEMP_SUFFIX;

#define ENTRY_MAGIC 'B'
#define KIND_POSITION 'P'
#define KIND_DELIVERED 'D'
#define OFFSET_KIND 1
#define OFFSET_LENGTH 2
#define OFFSET_SEQUENCE 4
#define OFFSET_SENTENCE 8
#define OFFSET_CHECK (BACKLOG_ENTRY_SIZE - 4)
/* Entries that no longer count (sent or dropped positions, delivery marks) before a compaction
 * rewrites the file with the waiting positions only. */
#define COMPACT_AFTER_DEAD_ENTRIES 64
/* One round never sends more than this, whatever BACKLOG_PER_PASS says. */
#define FORWARD_MAX ((BACKLOG_PER_PASS) > 0 ? (BACKLOG_PER_PASS) : 1)

static UINT32 pendingCount = 0; /* positions waiting to be sent */
static UINT32 deliveredSeq = 0; /* every position up to this one is gone */
static UINT32 nextSeq = 1;      /* sequence number of the next position kept */
static UINT32 fileEntries = 0;  /* whole entries in the file, counting or not */
static INT32 fileNeedsRepair = 0;

static UINT8 entry[BACKLOG_ENTRY_SIZE];
static BACKLOG_SEND_F sender = NULL;

/* The settings as values, so that a build with them at 0 compiles the same tests. */
static UINT32 capacity(void) { return (UINT32)BACKLOG_RECORDS; }
static UINT32 perPass(void) { return (UINT32)BACKLOG_PER_PASS; }
static CHAR forwardSentences[FORWARD_MAX][BACKLOG_SENTENCE_MAX + 1];
static UINT32 forwardSeqs[FORWARD_MAX];

static UINT32 crc32(const UINT8* data, size_t len) {
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static void putLe32(UINT8* p, UINT32 v) {
  p[0] = (UINT8)v;
  p[1] = (UINT8)(v >> 8);
  p[2] = (UINT8)(v >> 16);
  p[3] = (UINT8)(v >> 24);
}

static UINT32 getLe32(const UINT8* p) {
  return (UINT32)p[0] | ((UINT32)p[1] << 8) | ((UINT32)p[2] << 16) | ((UINT32)p[3] << 24);
}

/* Builds an entry in `entry`; a sentence longer than an entry holds is cut. */
static void buildEntry(CHAR kind, UINT32 seq, const CHAR* sentence) {
  memset(entry, 0, sizeof(entry));
  entry[0] = ENTRY_MAGIC;
  entry[OFFSET_KIND] = (UINT8)kind;
  size_t len = sentence != NULL ? strnlen(sentence, BACKLOG_SENTENCE_MAX) : 0;
  entry[OFFSET_LENGTH] = (UINT8)len;
  putLe32(entry + OFFSET_SEQUENCE, seq);
  if (len > 0) memcpy(entry + OFFSET_SENTENCE, sentence, len);
  putLe32(entry + OFFSET_CHECK, crc32(entry, OFFSET_CHECK));
}

/* 1 when `entry` is a whole entry of a known kind whose check value matches. */
static int entryValid(void) {
  if (entry[0] != ENTRY_MAGIC) return 0;
  if (entry[OFFSET_KIND] != KIND_POSITION && entry[OFFSET_KIND] != KIND_DELIVERED) return 0;
  if (entry[OFFSET_LENGTH] > BACKLOG_SENTENCE_MAX) return 0;
  return getLe32(entry + OFFSET_CHECK) == crc32(entry, OFFSET_CHECK);
}

static UINT32 entrySeq(void) { return getLe32(entry + OFFSET_SEQUENCE); }

/* Reads the next whole entry of `fd` into `entry`: 1 when one was read, 0 at the end (a cut
 * entry at the end counts as the end and sets *partial). */
static int readEntry(INT32 fd, int* partial) {
  size_t have = 0;
  while (have < sizeof(entry)) {
    SSIZE_T n = m2mb_fs_read(fd, entry + have, sizeof(entry) - have);
    if (n <= 0) break;
    have += (size_t)n;
  }
  if (have == sizeof(entry)) return 1;
  if (have > 0 && partial != NULL) *partial = 1;
  return 0;
}

/* Appends `entry` to the backlog file. A write that did not take the whole entry leaves a cut
 * entry behind, which the next compaction removes. */
static int appendEntry(void) {
  INT32 fd =
      m2mb_fs_open(backlog_file_name, M2MB_O_WRONLY | M2MB_O_CREAT | M2MB_O_APPEND, M2MB_ALLPERMS);
  if (fd == -1) {
    AZX_LOG_ERROR("Cannot open %s\r\n", backlog_file_name);
    return 0;
  }
  SSIZE_T n = m2mb_fs_write(fd, entry, sizeof(entry));
  m2mb_fs_close(fd);
  if (n != (SSIZE_T)sizeof(entry)) {
    AZX_LOG_ERROR("Cannot write the backlog entry (%d of %d bytes)\r\n", (int)n,
                  (int)sizeof(entry));
    if (n > 0) fileNeedsRepair = 1;
    return 0;
  }
  fileEntries++;
  return 1;
}

/* Rewrites the file with the positions still to send, through the temporary file and one
 * rename. 1 on success; on failure the old file stays as it was. */
static int compact(void) {
  m2mb_fs_unlink(backlog_temp_file_name);
  INT32 in = m2mb_fs_open(backlog_file_name, M2MB_O_RDONLY);
  if (in == -1) {
    /* No file: nothing to keep. */
    pendingCount = 0;
    fileEntries = 0;
    fileNeedsRepair = 0;
    return 1;
  }
  INT32 out = m2mb_fs_open(backlog_temp_file_name, M2MB_O_WRONLY | M2MB_O_CREAT | M2MB_O_TRUNC,
                           M2MB_ALLPERMS);
  if (out == -1) {
    m2mb_fs_close(in);
    AZX_LOG_ERROR("Cannot open %s\r\n", backlog_temp_file_name);
    return 0;
  }
  UINT32 kept = 0;
  int ok = 1;
  while (ok && readEntry(in, NULL)) {
    if (!entryValid() || entry[OFFSET_KIND] != KIND_POSITION || entrySeq() <= deliveredSeq) {
      continue;
    }
    if (m2mb_fs_write(out, entry, sizeof(entry)) != (SSIZE_T)sizeof(entry)) ok = 0;
    kept++;
  }
  m2mb_fs_close(in);
  /* On flash before the rename replaces the old file with it. */
  ok = flash_commit_temp(out, ok, backlog_temp_file_name, backlog_file_name) == 0;
  if (!ok) {
    AZX_LOG_ERROR("Backlog compaction failed, file kept as it was\r\n");
    m2mb_fs_unlink(backlog_temp_file_name);
    return 0;
  }
  pendingCount = kept;
  fileEntries = kept;
  fileNeedsRepair = 0;
  return 1;
}

/* Compacts once the entries that no longer count make up enough of the file, and removes the
 * file once nothing waits in it. */
static void tidy(void) {
  if (fileNeedsRepair) {
    compact();
    return;
  }
  if (pendingCount == 0 && fileEntries > 0) {
    if (m2mb_fs_unlink(backlog_file_name) == 0) fileEntries = 0;
    return;
  }
  if (fileEntries - pendingCount >= COMPACT_AFTER_DEAD_ENTRIES) compact();
}

void backlogSetSender(BACKLOG_SEND_F send) { sender = send; }

void backlogInit(void) {
  pendingCount = 0;
  deliveredSeq = 0;
  nextSeq = 1;
  fileEntries = 0;
  fileNeedsRepair = 0;
  if (capacity() == 0) return;

  /* A compaction cut before its rename. */
  struct M2MB_STAT st;
  if (m2mb_fs_stat(backlog_temp_file_name, &st) == 0) m2mb_fs_unlink(backlog_temp_file_name);
  INT32 fd = m2mb_fs_open(backlog_file_name, M2MB_O_RDONLY);
  if (fd == -1) return;
  UINT32 highestSeq = 0;
  int partial = 0;
  while (readEntry(fd, &partial)) {
    fileEntries++;
    if (!entryValid()) {
      fileNeedsRepair = 1;
      continue;
    }
    UINT32 seq = entrySeq();
    if (seq > highestSeq) highestSeq = seq;
    if (entry[OFFSET_KIND] == KIND_DELIVERED) {
      if (seq > deliveredSeq) deliveredSeq = seq;
    }
  }
  m2mb_fs_close(fd);
  if (partial) fileNeedsRepair = 1;
  nextSeq = highestSeq + 1;

  /* The positions above the highest delivery mark, counted in a second reading. */
  fd = m2mb_fs_open(backlog_file_name, M2MB_O_RDONLY);
  if (fd != -1) {
    while (readEntry(fd, NULL)) {
      if (entryValid() && entry[OFFSET_KIND] == KIND_POSITION && entrySeq() > deliveredSeq) {
        pendingCount++;
      }
    }
    m2mb_fs_close(fd);
  }
  tidy();
  AZX_LOG_INFO("Backlog: %u positions to send\r\n", (unsigned)pendingCount);
}

/* Reads up to `max` positions still to send, oldest first, into the forward buffers. */
static UINT32 readOldest(UINT32 max) {
  INT32 fd = m2mb_fs_open(backlog_file_name, M2MB_O_RDONLY);
  if (fd == -1) return 0;
  UINT32 n = 0;
  while (n < max && readEntry(fd, NULL)) {
    if (!entryValid() || entry[OFFSET_KIND] != KIND_POSITION || entrySeq() <= deliveredSeq) {
      continue;
    }
    size_t len = entry[OFFSET_LENGTH];
    memcpy(forwardSentences[n], entry + OFFSET_SENTENCE, len);
    forwardSentences[n][len] = '\0';
    forwardSeqs[n] = entrySeq();
    n++;
  }
  m2mb_fs_close(fd);
  return n;
}

INT32 backlogAppend(const CHAR* sentence) {
  if (capacity() == 0 || sentence == NULL) return -1;
  if (fileNeedsRepair && !compact()) {
    AZX_LOG_ERROR("Backlog file not usable, position not kept\r\n");
    return -1;
  }
  if (pendingCount >= capacity()) {
    /* Full: the oldest position goes. Until its mark is on flash nothing else changes. */
    UINT32 oldest = readOldest(1) == 1 ? forwardSeqs[0] : deliveredSeq + 1;
    buildEntry(KIND_DELIVERED, oldest, NULL);
    if (!appendEntry()) return -1;
    deliveredSeq = oldest;
    pendingCount--;
    AZX_LOG_INFO("Backlog full, oldest position dropped\r\n");
  }
  buildEntry(KIND_POSITION, nextSeq, sentence);
  if (!appendEntry()) {
    tidy();
    return -1;
  }
  nextSeq++;
  pendingCount++;
  AZX_LOG_INFO("Position kept in the backlog (%u to send)\r\n", (unsigned)pendingCount);
  tidy();
  return 0;
}

UINT32 backlogForward(void) {
  if (capacity() == 0 || perPass() == 0 || pendingCount == 0) return 0;
  UINT32 began = m2mb_os_getSysTicks();
  UINT32 max = (UINT32)FORWARD_MAX;
  if (max > pendingCount) max = pendingCount;
  UINT32 n = readOldest(max);
  UINT32 sent = 0;
  for (UINT32 i = 0; i < n; i++) {
    CHAR line[150];
    snprintf(line, sizeof(line), "%.15s%.99s", n_clientid, forwardSentences[i]);
    INT32 result = sender != NULL ? sender(line) : BACKLOG_SEND_FAILED;
    if (result == BACKLOG_SEND_FAILED) {
      AZX_LOG_INFO("Backlog send failed, kept for a later pass\r\n");
      break;
    }
    if (result != BACKLOG_DELIVERED) {
      /* Lost on the way or not stored: the server is likely gone again, so the round ends. */
      AZX_LOG_INFO("Backlog send not acknowledged, kept for a later pass\r\n");
      break;
    }
    /* Delivered: drop it. A cut before the mark is on flash sends it once more later. */
    buildEntry(KIND_DELIVERED, forwardSeqs[i], NULL);
    if (!appendEntry()) break;
    deliveredSeq = forwardSeqs[i];
    pendingCount--;
    sent++;
  }
  AZX_LOG_INFO("Backlog: %u sent, %u to send\r\n", (unsigned)sent, (unsigned)pendingCount);
  tidy();
  return (UINT32)((FLOAT32)(m2mb_os_getSysTicks() - began) * m2mb_os_getSysTickDuration_ms());
}

UINT32 backlogCount(void) { return pendingCount; }

void backlogClear(void) {
  m2mb_fs_unlink(backlog_temp_file_name);
  m2mb_fs_unlink(backlog_file_name);
  pendingCount = 0;
  fileEntries = 0;
  fileNeedsRepair = 0;
}
