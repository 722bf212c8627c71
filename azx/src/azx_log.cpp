/* The process-wide logger: leveled lines to one serial channel, optionally to rotating files. */
#include "azx_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "m2mb_fs_posix.h"
#include "m2mb_fs_stdio.h"
#include "m2mb_os_api.h"
#include "m2mb_os_sem.h"
#include "m2mb_rtc.h"
#include "m2mb_uart.h"
#include "m2mb_usb.h"

/* ---- console output ---- */

enum { LOG_BUFFER_SIZE = 2048, TASK_NAME_SIZE = 64, FILE_TITLE_SIZE = 12 };

static struct {
  BOOLEAN isInit;
  AZX_LOG_LEVEL_E level;
  AZX_LOG_HANDLE_E channel;
  INT32 ch_fd;
  BOOLEAN colouredLogs;
  M2MB_OS_SEM_HANDLE CSSemHandle;
} log_cfg = {FALSE, AZX_LOG_LEVEL_NONE, AZX_LOG_TO_MAX, -1, FALSE, NULL};

static CHAR log_buffer[LOG_BUFFER_SIZE];
static CHAR task_name[TASK_NAME_SIZE];
static CHAR fileTitle[FILE_TITLE_SIZE];

static const CHAR* const prefix_fmt_no_colour = "[%s%-5s%s] %3.2f  %s:%d - %s{%s}$ ";
static const CHAR* const prefix_fmt_colour =
    "[%s%-5s%s] %3.2f  \33[36m%s\33[0m:\33[1m\33[36m%d\33[0m - %s{\33[1m\33[37m%s\33[0m}$ ";
static const CHAR* const colour_end = "\33[0m";

/* Shown in the braces when the platform cannot name the calling task (a platform callback
 * context, or a failed query): the line is still worth printing, and a fixed word stands out in
 * the log where a stale name from an earlier line would mislead. */
static const CHAR* const unknown_task_name = "unknown";

/* ---- file output ---- */

enum {
  LOG_FILE_NAME_SIZE = 32,
  LOG_FILE_PATH_SIZE = 40,
  LOG_CACHE_SIZE = 10000,
  DATE_TIME_SIZE = 32
};

static struct {
  M2MB_FILE_T* fd;
  CHAR name[LOG_FILE_NAME_SIZE];
  CHAR current_name[LOG_FILE_PATH_SIZE];
  UINT32 circular_chunks;
  UINT32 max_size_kb;
  AZX_LOG_LEVEL_E min_level;
  UINT32 cache_idx;
  CHAR cache[LOG_CACHE_SIZE];
} logFile = {NULL, {0}, {0}, 0, 0, AZX_LOG_LEVEL_CRITICAL, 0, {0}};

static CHAR dateTime[DATE_TIME_SIZE];
static CHAR filenameInUse[LOG_FILE_PATH_SIZE];

static const CHAR* const prefix_fmt_file = "%s.%.2u [%-5s] %s:%d ";
static const CHAR* const size_limit_marker = "=== Log file size limit reached\r\n";

/* ---- levels ---- */

typedef struct {
  const CHAR* text;
  const CHAR* colour;
} LEVEL_LOOK_T;

/* Console look of the levels that carry a prefix; NULL for the ones printed bare. */
static const LEVEL_LOOK_T* console_look(AZX_LOG_LEVEL_E level) {
  static const LEVEL_LOOK_T trace = {"TRACE", "\33[36m"};
  static const LEVEL_LOOK_T debug = {"DEBUG", "\33[33m"};
  static const LEVEL_LOOK_T warn = {"WARN", "\33[1m\33[33m"};
  static const LEVEL_LOOK_T error = {"ERROR", "\33[1m\33[31m"};
  static const LEVEL_LOOK_T critical = {"CRITICAL", "\33[1m\33[31m\33[47m"};
  switch (level) {
    case AZX_LOG_LEVEL_TRACE:
      return &trace;
    case AZX_LOG_LEVEL_DEBUG:
      return &debug;
    case AZX_LOG_LEVEL_WARN:
      return &warn;
    case AZX_LOG_LEVEL_ERROR:
      return &error;
    case AZX_LOG_LEVEL_CRITICAL:
      return &critical;
    default:
      return NULL;
  }
}

/* Level text of the file prefix, NULL for levels written bare; unlike the console, INFO is
 * labelled in the file, where it sits among the other levels without colours to tell them apart. */
static const CHAR* file_level_text(AZX_LOG_LEVEL_E level) {
  if (level == AZX_LOG_LEVEL_INFO) {
    return "INFO";
  }
  const LEVEL_LOOK_T* look = console_look(level);
  return look != NULL ? look->text : NULL;
}

/* A printed length as an offset into a buffer of `size`: a failed print counts as nothing, a cut
 * one as the part that fits, so that the next print always has its terminator's room. */
static UINT32 printed_offset(int printed, UINT32 size) {
  if (printed < 0) {
    return 0;
  }
  if ((UINT32)printed >= size) {
    return size - 1;
  }
  return (UINT32)printed;
}

static void print_message(UINT32 offset, const CHAR* fmt, va_list args) {
  if (fmt == NULL) {
    log_buffer[offset] = '\0';
    return;
  }
  vsnprintf(log_buffer + offset, LOG_BUFFER_SIZE - offset, fmt, args);
}

/* ---- helpers ---- */

static UINT32 get_uptime(void) {
  FLOAT32 ms = (FLOAT32)m2mb_os_getSysTicks() * m2mb_os_getSysTickDuration_ms();
  /* The tick counter wraps after 49 days; a product past UINT32 range would not convert. */
  if (ms >= 4294967040.0f) {
    return 0xFFFFFF00U;
  }
  return (UINT32)ms;
}

static const CHAR* get_file_title(const CHAR* path) {
  fileTitle[0] = '\0';
  if (path == NULL) {
    return fileTitle;
  }
  size_t start = 0;
  size_t end = 0;
  size_t lastDot = 0;
  BOOLEAN haveDot = FALSE;
  for (; path[end] != '\0'; end++) {
    if (path[end] == '/' || path[end] == '\\') {
      start = end + 1;
    } else if (path[end] == '.') {
      lastDot = end;
      haveDot = TRUE;
    }
  }
  /* A dot at the very start of the title (".profile") names the file rather than ending it. */
  if (haveDot && lastDot > start) {
    end = lastDot;
  }
  size_t len = end - start;
  if (len > FILE_TITLE_SIZE - 1) {
    len = FILE_TITLE_SIZE - 1;
  }
  memcpy(fileTitle, path + start, len);
  fileTitle[len] = '\0';
  return fileTitle;
}

static const CHAR* get_current_task_name(CHAR* out) {
  MEM_W name = 0;
  M2MB_OS_TASK_HANDLE self = m2mb_os_taskGetId();
  if (self != NULL &&
      m2mb_os_taskGetItem(self, M2MB_OS_TASK_SEL_CMD_NAME, &name, NULL) == M2MB_OS_SUCCESS &&
      name != 0) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): m2mb hands the name as a MEM_W
    snprintf(out, TASK_NAME_SIZE, "%s", (const CHAR*)name);
  } else {
    snprintf(out, TASK_NAME_SIZE, "%s", unknown_task_name);
  }
  return out;
}

/* ---- channel writers ---- */

static INT32 uart_write_opened(const CHAR* device, const CHAR* str) {
  if (log_cfg.ch_fd == -1) {
    INT32 fd = m2mb_uart_open(device, 0);
    if (fd < 0) {
      /* Dropped; the next message tries the open again. */
      return 0;
    }
    log_cfg.ch_fd = fd;
  }
  return (INT32)m2mb_uart_write(log_cfg.ch_fd, str, strlen(str));
}

static INT32 log_print_to_UART(const CHAR* str) { return uart_write_opened("/dev/tty0", str); }

static INT32 log_print_to_AUX_UART(const CHAR* str) { return uart_write_opened("/dev/tty1", str); }

static INT32 log_print_to_USB(const CHAR* path, const CHAR* str) {
  int port = 0;
  // NOLINTNEXTLINE(cert-err34-c): one of our own device names
  if (sscanf(path, "/dev/USB%d", &port) != 1) {
    return AZX_LOG_CANNOT_OPEN_USB_CHANNEL;
  }
  if (log_cfg.ch_fd == -1) {
    INT32 fd = m2mb_usb_open(path, 0);
    if (fd < 0) {
      /* Dropped; the next message tries the open again. */
      return AZX_LOG_CANNOT_OPEN_USB_CHANNEL;
    }
    log_cfg.ch_fd = fd;
  }
  return (INT32)m2mb_usb_write(log_cfg.ch_fd, str, strlen(str));
}

static INT32 log_base_function(const CHAR* str) {
  if (!log_cfg.isInit) {
    return 0;
  }
  switch (log_cfg.channel) {
    case AZX_LOG_TO_MAIN_UART:
      return log_print_to_UART(str);
    case AZX_LOG_TO_AUX_UART:
      return log_print_to_AUX_UART(str);
    case AZX_LOG_TO_USB0:
      return log_print_to_USB("/dev/USB0", str);
    case AZX_LOG_TO_USB1:
      return log_print_to_USB("/dev/USB1", str);
    default:
      return 0;
  }
}

/* ---- file output helpers (all run under the log semaphore, or before other tasks log) ---- */

static const CHAR* get_date_time(void) {
  M2MB_RTC_TIME_T t;
  memset(&t, 0, sizeof(t));
  dateTime[0] = '\0';
  INT32 fd = m2mb_rtc_open("/dev/rtc0", 0);
  if (fd < 0) {
    return dateTime;
  }
  INT32 rc = m2mb_rtc_ioctl(fd, M2MB_RTC_IOCTL_GET_SYSTEM_TIME, &t);
  m2mb_rtc_close(fd);
  if (rc != 0) {
    return dateTime;
  }
  /* The year is left out to keep the prefix short; the hundredths come from the uptime. */
  snprintf(dateTime, DATE_TIME_SIZE, "%02u-%02u %02u:%02u:%02u", (unsigned)t.mon, (unsigned)t.day,
           (unsigned)t.hour, (unsigned)t.min, (unsigned)t.sec);
  return dateTime;
}

/* TRUE while the file may take more text: a file that does not exist yet has all its room. Only
 * what is already on flash counts, never the cache. */
static BOOLEAN check_file_size(const CHAR* filename, UINT32 max_size_kb) {
  struct M2MB_STAT st;
  if (m2mb_fs_stat(filename, &st) != 0) {
    return TRUE;
  }
  return (st.st_size >> 10) < max_size_kb ? TRUE : FALSE;
}

static void flush_log_to_file(void) {
  logFile.cache[logFile.cache_idx] = '\0';
  /* With no file open (output went off at a size-limit switch) the text has nowhere to go. */
  if (logFile.fd != NULL && logFile.cache_idx > 0) {
    m2mb_fs_fwrite(logFile.cache, logFile.cache_idx, 1, logFile.fd);
  }
  logFile.cache_idx = 0;
}

static void file_log_or_cache(const CHAR* str) {
  UINT32 size = (UINT32)strlen(str);
  /* A line is at most LOG_BUFFER_SIZE - 1 bytes, so the difference cannot go below zero. */
  if (logFile.cache_idx > (LOG_CACHE_SIZE - 1) - size) {
    flush_log_to_file();
  }
  memcpy(logFile.cache + logFile.cache_idx, str, size);
  logFile.cache_idx += size;
}

static void chunk_name(CHAR* out, const CHAR* filename, UINT32 number) {
  snprintf(out, LOG_FILE_PATH_SIZE, "%s.%u", filename, number);
}

/* Shifts the chunks one place up, dropping the oldest, so that chunk 1 is free. FALSE when
 * chunk 1 could not be moved: it is then still in the way. */
static BOOLEAN rotate_log_files(const CHAR* filename, UINT32 circular_chunks) {
  CHAR from[LOG_FILE_PATH_SIZE];
  CHAR to[LOG_FILE_PATH_SIZE];
  chunk_name(to, filename, circular_chunks);
  m2mb_fs_remove(to);
  for (UINT32 i = circular_chunks - 1; i >= 1; i--) {
    chunk_name(from, filename, i);
    chunk_name(to, filename, i + 1);
    /* Missing middle chunks are normal while the ring is still filling up. */
    if (m2mb_fs_rename(from, to) != 0 && i == 1) {
      return FALSE;
    }
  }
  return TRUE;
}

/* The file to write next: the base file while it has room, then chunk 1 (rotating when that is
 * full too). Empty when no file may be used. */
static const CHAR* get_next_log_filename(const CHAR* filename, UINT32 circular_chunks,
                                         UINT32 max_size_kb) {
  filenameInUse[0] = '\0';
  if (filename == NULL || filename[0] == '\0') {
    return filenameInUse;
  }
  snprintf(filenameInUse, LOG_FILE_PATH_SIZE, "%s", filename);
  if (check_file_size(filenameInUse, max_size_kb)) {
    return filenameInUse;
  }
  if (circular_chunks == 0) {
    filenameInUse[0] = '\0';
    return filenameInUse;
  }
  snprintf(filenameInUse, LOG_FILE_PATH_SIZE, "%s.1", filename);
  if (check_file_size(filenameInUse, max_size_kb)) {
    return filenameInUse;
  }
  if (!rotate_log_files(filename, circular_chunks)) {
    m2mb_fs_remove(filenameInUse);
  }
  return filenameInUse;
}

/* Ends a full file with the marker and moves to the next one. FALSE when file output went off
 * because no next file is allowed or it cannot be opened. */
static BOOLEAN switch_full_log_file(void) {
  m2mb_fs_fwrite(size_limit_marker, strlen(size_limit_marker), 1, logFile.fd);
  m2mb_fs_fclose(logFile.fd);
  logFile.fd = NULL;
  snprintf(logFile.current_name, LOG_FILE_PATH_SIZE, "%s",
           get_next_log_filename(logFile.name, logFile.circular_chunks, logFile.max_size_kb));
  if (logFile.current_name[0] == '\0') {
    return FALSE;
  }
  logFile.fd = m2mb_fs_fopen(logFile.current_name, "a");
  return logFile.fd != NULL ? TRUE : FALSE;
}

static void log_to_file(AZX_LOG_LEVEL_E level, UINT32 now, const CHAR* file, int line,
                        const CHAR* fmt, va_list args) {
  if (!check_file_size(logFile.current_name, logFile.max_size_kb) && !switch_full_log_file()) {
    return;
  }
  UINT32 offset = 0;
  const CHAR* levelText = file_level_text(level);
  if (levelText != NULL) {
    offset = printed_offset(snprintf(log_buffer, LOG_BUFFER_SIZE, prefix_fmt_file, get_date_time(),
                                     (now / 10) % 100, levelText, get_file_title(file), line),
                            LOG_BUFFER_SIZE);
  }
  print_message(offset, fmt, args);
  file_log_or_cache(log_buffer);
}

/* ---- semaphore ---- */

static void create_semaphore(void) {
  M2MB_OS_SEM_ATTR_HANDLE attr = NULL;
  if (m2mb_os_sem_setAttrItem(&attr, 4, (MEM_W)M2MB_OS_SEM_SEL_CMD_CREATE_ATTR, (MEM_W)NULL,
                              (MEM_W)M2MB_OS_SEM_SEL_CMD_COUNT, (MEM_W)1,
                              (MEM_W)M2MB_OS_SEM_SEL_CMD_TYPE, (MEM_W)M2MB_OS_SEM_GEN,
                              (MEM_W)M2MB_OS_SEM_SEL_CMD_NAME,
                              (MEM_W) "CSSem") != M2MB_OS_SUCCESS) {
    if (attr != NULL) {
      m2mb_os_sem_setAttrItem(&attr, 1, (MEM_W)M2MB_OS_SEM_SEL_CMD_DEL_ATTR, (MEM_W)NULL);
    }
    return;
  }
  if (m2mb_os_sem_init(&log_cfg.CSSemHandle, attr) != M2MB_OS_SUCCESS) {
    log_cfg.CSSemHandle = NULL;
    m2mb_os_sem_setAttrItem(&attr, 1, (MEM_W)M2MB_OS_SEM_SEL_CMD_DEL_ATTR, (MEM_W)NULL);
  }
}

/* Without a semaphore (before init, or when the platform could not create one) lines are built
 * unlocked: that only happens at start-up, while one task runs, and the log is still wanted. A
 * semaphore that refuses the wait has been deleted by deinit, and the line is dropped. */
static BOOLEAN lock_log(M2MB_OS_SEM_HANDLE sem) {
  if (sem == NULL) {
    return TRUE;
  }
  return m2mb_os_sem_get(sem, M2MB_OS_WAIT_FOREVER) == M2MB_OS_SUCCESS ? TRUE : FALSE;
}

static void unlock_log(M2MB_OS_SEM_HANDLE taken) {
  if (taken != NULL) {
    m2mb_os_sem_put(taken);
  }
}

/* ---- public operations ---- */

void azx_log_init(const AZX_LOG_CFG_T* cfg) {
  if (log_cfg.isInit || cfg == NULL) {
    return;
  }
  log_cfg.level = cfg->log_level;
  log_cfg.channel = cfg->log_channel;
  log_cfg.colouredLogs = cfg->log_colours;
  log_cfg.ch_fd = -1;
  if (log_cfg.CSSemHandle == NULL) {
    create_semaphore();
  }
  log_cfg.isInit = TRUE;
}

INT32 azx_log_deinit(void) {
  if (!log_cfg.isInit) {
    return AZX_LOG_NOT_INIT;
  }
  INT32 result = 0;
  switch (log_cfg.channel) {
    case AZX_LOG_TO_MAIN_UART:
    case AZX_LOG_TO_AUX_UART:
      if (log_cfg.ch_fd != -1) {
        result = m2mb_uart_close(log_cfg.ch_fd);
      }
      break;
    case AZX_LOG_TO_USB0:
    case AZX_LOG_TO_USB1:
      if (log_cfg.ch_fd != -1) {
        result = m2mb_usb_close(log_cfg.ch_fd);
      }
      break;
    default:
      result = AZX_LOG_UNEXPECTED_CHANNEL;
      break;
  }
  log_cfg.ch_fd = -1;
  if (log_cfg.CSSemHandle != NULL) {
    m2mb_os_sem_deinit(log_cfg.CSSemHandle);
    log_cfg.CSSemHandle = NULL;
  }
  log_cfg.isInit = FALSE;
  return result;
}

void azx_log_setLevel(AZX_LOG_LEVEL_E level) { log_cfg.level = level; }

AZX_LOG_LEVEL_E azx_log_getLevel(void) {
  return log_cfg.isInit ? log_cfg.level : AZX_LOG_LEVEL_NONE;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the log API is printf-style C
INT32 azx_log_formatted(AZX_LOG_LEVEL_E level, const CHAR* function, const CHAR* file, int line,
                        const CHAR* fmt, ...) {
  if (level < azx_log_getLevel()) {
    return 0;
  }
  /* Read once, so that the put matches the get even if deinit runs meanwhile. */
  M2MB_OS_SEM_HANDLE taken = log_cfg.CSSemHandle;
  if (!lock_log(taken)) {
    return 0;
  }
  UINT32 now = get_uptime();
  memset(log_buffer, 0, sizeof(log_buffer));

  UINT32 offset = 0;
  const LEVEL_LOOK_T* look = console_look(level);
  if (look != NULL) {
    const CHAR* start = log_cfg.colouredLogs ? look->colour : "";
    const CHAR* end = log_cfg.colouredLogs ? colour_end : "";
    offset = printed_offset(
        snprintf(log_buffer, LOG_BUFFER_SIZE,
                 log_cfg.colouredLogs ? prefix_fmt_colour : prefix_fmt_no_colour, start, look->text,
                 end, (double)now / 1000.0, get_file_title(file), line,
                 function != NULL ? function : "", get_current_task_name(task_name)),
        LOG_BUFFER_SIZE);
  }

  va_list args;
  va_start(args, fmt);
  va_list fileArgs;
  va_copy(fileArgs, args);
  print_message(offset, fmt, args);
  va_end(args);

  INT32 sent = log_base_function(log_buffer);

  if (logFile.fd != NULL && level >= logFile.min_level) {
    log_to_file(level, now, file, line, fmt, fileArgs);
  }
  va_end(fileArgs);

  unlock_log(taken);
  return sent;
}

BOOLEAN azx_log_send_to_file(const CHAR* filename, UINT32 circular_chunks,
                             AZX_LOG_LEVEL_E min_level, UINT32 max_size_kb) {
  if (filename == NULL || filename[0] == '\0') {
    return FALSE;
  }
  if (circular_chunks == 0 && !check_file_size(filename, max_size_kb)) {
    return FALSE;
  }
  if (logFile.fd != NULL) {
    /* The cache is dropped, not written: callers that want it kept flush first. */
    m2mb_fs_fclose(logFile.fd);
    logFile.fd = NULL;
  }
  snprintf(logFile.current_name, LOG_FILE_PATH_SIZE, "%s",
           get_next_log_filename(filename, circular_chunks, max_size_kb));
  if (logFile.current_name[0] == '\0') {
    return FALSE;
  }
  logFile.fd = m2mb_fs_fopen(logFile.current_name, "a");
  if (logFile.fd == NULL) {
    return FALSE;
  }
  snprintf(logFile.name, LOG_FILE_NAME_SIZE, "%s", filename);
  logFile.circular_chunks = circular_chunks;
  logFile.min_level = min_level;
  logFile.max_size_kb = max_size_kb;
  logFile.cache_idx = 0;
  return TRUE;
}

void azx_log_flush_to_file(void) {
  M2MB_OS_SEM_HANDLE taken = log_cfg.CSSemHandle;
  if (!lock_log(taken)) {
    return;
  }
  flush_log_to_file();
  unlock_log(taken);
}
