/* The configuration record (first-run flag, reporting interval) and the device-state record (the
 * number that stopped transmission), the two files that survive a restart. */
#include "file.h"

#include <string.h>

#include "M2MB_main.h"
#include "azx_log.h"
#include "flash_file.h"
#include "m2mb_fs_posix.h"

const char* config_file_name = APP_DATA_DIR "config.txt";
const char* deviceState_file_name = APP_DATA_DIR "devicestate.txt";

#define CONFIG_RECORD_SIZE 4
#define DEVICE_STATE_RECORD_SIZE 13

void readConfig(void) {
  AZX_LOG_INFO("Opening %s in read only mode..\r\n", config_file_name);
  INT32 fd = m2mb_fs_open(config_file_name, M2MB_O_RDONLY);
  memset(configData, 0, sizeof(configData));
  SSIZE_T n = m2mb_fs_read(fd, configData, sizeof(configData));
  AZX_LOG_INFO("Received %d bytes from file\r\n", (int)n);
  AZX_LOG_INFO("Closing file.\r\n");
  m2mb_fs_close(fd);
}

static int is_digit(char c) { return c >= '0' && c <= '9'; }

void readDeviceState(void) {
  AZX_LOG_INFO("Opening %s in read only mode..\r\n", deviceState_file_name);
  INT32 fd = m2mb_fs_open(deviceState_file_name, M2MB_O_RDONLY);
  memset(deviceState, 0xFF, sizeof(deviceState));
  SSIZE_T n = m2mb_fs_read(fd, deviceState, sizeof(deviceState));
  AZX_LOG_INFO("Received %d bytes from file\r\n", (int)n);
  if ((UINT8)deviceState[0] == 0xFF) {
    start = 1;
  } else {
    /* The first character as it is (usually the plus sign), then digits; the first non-digit
     * (at the latest the 0xFF filler) ends the number. At most 14 characters, so mobNo always
     * keeps its terminator. */
    size_t i = 0;
    mobNo[i] = (UINT8)deviceState[i];
    for (i = 1; i < sizeof(mobNo) - 1 && i < sizeof(deviceState) && is_digit(deviceState[i]); i++) {
      mobNo[i] = (UINT8)deviceState[i];
    }
    mobNo[i] = 0;
    start = 0;
  }
  AZX_LOG_INFO("Start value = %u\r\n", start);
  AZX_LOG_INFO("Closing file.\r\n");
  m2mb_fs_close(fd);
}

void writeConfigToFlash(void) {
  uint8_t record[CONFIG_RECORD_SIZE];
  record[0] = configData[0];
  record[1] = 0;
  record[2] = (uint8_t)(txSleepTime & 0xFF);
  record[3] = (uint8_t)(txSleepTime >> 8);
  AZX_LOG_INFO("Opening %s in write mode..\r\n", config_file_name);
  INT32 fd = m2mb_fs_open(config_file_name, M2MB_O_WRONLY | M2MB_O_CREAT, M2MB_ALLPERMS);
  if (fd == -1) {
    AZX_LOG_ERROR("Cannot open file\r\n");
    return;
  }
  SSIZE_T n = m2mb_fs_write(fd, record, sizeof(record));
  if (n != (SSIZE_T)sizeof(record)) {
    AZX_LOG_ERROR("Failed writing buffer into file.\r\n");
  } else {
    AZX_LOG_INFO("Buffer written successfully into file. %d bytes were written.\r\n", (int)n);
  }
  AZX_LOG_INFO("Closing file.\r\n");
  m2mb_fs_close(fd);
}

void writeDeviceStateToFlash(void) {
  UINT8 record[50];
  memset(record, 0xFF, sizeof(record));
  /* A cleared mobNo is fifteen 0xFF bytes with no terminator: the copy stops at a terminator or
   * after the 15 bytes of mobNo, never later. */
  for (size_t i = 0; i < sizeof(mobNo) && mobNo[i] != 0; i++) record[i] = mobNo[i];
  AZX_LOG_INFO("Opening %s in write mode..\r\n", deviceState_file_name);
  INT32 fd = m2mb_fs_open(deviceState_file_name, M2MB_O_WRONLY | M2MB_O_CREAT, M2MB_ALLPERMS);
  if (fd == -1) {
    AZX_LOG_ERROR("Cannot open file\r\n");
    return;
  }
  SSIZE_T n = m2mb_fs_write(fd, record, DEVICE_STATE_RECORD_SIZE);
  if (n != DEVICE_STATE_RECORD_SIZE) {
    AZX_LOG_ERROR("Failed writing buffer into file.\r\n");
  } else {
    AZX_LOG_INFO("Buffer written successfully into file. %d bytes were written.\r\n", (int)n);
  }
  AZX_LOG_INFO("Closing file.\r\n");
  m2mb_fs_close(fd);
}

void fileErase(char* path) {
  AZX_LOG_INFO("Deleting File  : %s\r\n", path);
  if (m2mb_fs_unlink(path) == 0) {
    AZX_LOG_INFO("%s deleted successfully\r\n", path);
  } else {
    AZX_LOG_ERROR("CANNOT DELETE FILE %s \r\n", path);
  }
}
