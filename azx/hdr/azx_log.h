/* Leveled, formatted log lines to one output channel, with an optional rotating log file. */
#ifndef AZX_LOG_H
#define AZX_LOG_H

#include "m2mb_types.h"

typedef enum {
  AZX_LOG_LEVEL_TRACE = 1,
  AZX_LOG_LEVEL_DEBUG = 2,
  AZX_LOG_LEVEL_INFO = 3,
  AZX_LOG_LEVEL_WARN = 4,
  AZX_LOG_LEVEL_ERROR = 5,
  AZX_LOG_LEVEL_CRITICAL = 6,
  AZX_LOG_LEVEL_NONE = 127
} AZX_LOG_LEVEL_E;

typedef enum {
  AZX_LOG_TO_MAIN_UART = 0,
  AZX_LOG_TO_AUX_UART = 1,
  AZX_LOG_TO_USB0 = 2,
  AZX_LOG_TO_USB1 = 3,
  AZX_LOG_TO_MAX = 4
} AZX_LOG_HANDLE_E;

/* Results of the channel writers and of azx_log_deinit. */
enum {
  AZX_LOG_NOT_INIT = 0,
  AZX_LOG_USB_CABLE_UNPLUGGED = 1,
  AZX_LOG_NO_USB_INSTANCE_AVAILABLE = 2,
  AZX_LOG_CANNOT_OPEN_USB_CHANNEL = 3,
  AZX_LOG_UNEXPECTED_CHANNEL = 4,
  AZX_LOG_MAX_ERROR_LEN = 5
};

typedef struct {
  AZX_LOG_LEVEL_E log_level;
  AZX_LOG_HANDLE_E log_channel;
  BOOLEAN log_colours;
} AZX_LOG_CFG_T;

void azx_log_init(const AZX_LOG_CFG_T* cfg);
INT32 azx_log_deinit(void);
void azx_log_setLevel(AZX_LOG_LEVEL_E level);
AZX_LOG_LEVEL_E azx_log_getLevel(void);
/* Formats one line and writes it to the channel (and the log file when that is on). Returns what
 * the channel writer returned: bytes written, 0 when nothing was written, 3 for an unusable USB
 * channel; 0 when the level was filtered out. */
INT32 azx_log_formatted(AZX_LOG_LEVEL_E level, const CHAR* function, const CHAR* file, int line,
                        const CHAR* fmt, ...) __attribute__((format(printf, 5, 6)));

/* Rotating file output: the base file, then chunks "<name>.1" .. "<name>.<circular_chunks>". */
BOOLEAN azx_log_send_to_file(const CHAR* filename, UINT32 circular_chunks,
                             AZX_LOG_LEVEL_E min_level, UINT32 max_size_kb);
void azx_log_flush_to_file(void);

/* Progress messages print bare; every other level carries function, file and line. */
#define AZX_LOG_INFO(...) azx_log_formatted(AZX_LOG_LEVEL_INFO, "", "", 0, __VA_ARGS__)
#define AZX_LOG_TRACE(...) \
  azx_log_formatted(AZX_LOG_LEVEL_TRACE, __FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define AZX_LOG_DEBUG(...) \
  azx_log_formatted(AZX_LOG_LEVEL_DEBUG, __FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define AZX_LOG_WARN(...) \
  azx_log_formatted(AZX_LOG_LEVEL_WARN, __FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define AZX_LOG_ERROR(...) \
  azx_log_formatted(AZX_LOG_LEVEL_ERROR, __FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define AZX_LOG_CRITICAL(...) \
  azx_log_formatted(AZX_LOG_LEVEL_CRITICAL, __FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)

#endif
