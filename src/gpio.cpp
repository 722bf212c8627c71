/* Board lines: LEDs on GPIO6 and GPIO7, the charger input GPIO3, the watchdog pulse on V24 pin 2.
 */
#include "gpio.h"

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "m2mb_gpio.h"

/* -1 until opened: writes to a line that was never prepared fail in the platform and change
 * nothing. */
INT32 GPS_LED = -1;
INT32 TXMIT_LED = -1;
INT32 CHRG_LED = -1;

/* Opens and configures one line; 0 when the caller may go on with the next one. */
static int prepare_line(const CHAR* device, INT32* fd, M2MB_GPIO_MODE_E dir,
                        M2MB_GPIO_PULL_MODE_E pull, const CHAR* openError) {
  *fd = m2mb_gpio_open(device, 0);
  if (*fd == -1) {
    azx_log_formatted(AZX_LOG_LEVEL_ERROR, "initialize_GPIO", __FILE__, __LINE__, "%s", openError);
    return -1;
  }
  if (m2mb_gpio_ioctl(*fd, M2MB_GPIO_IOCTL_SET_DIR, (MEM_W)dir) == -1) return -1;
  m2mb_gpio_ioctl(*fd, M2MB_GPIO_IOCTL_SET_PULL, (MEM_W)pull);
  m2mb_gpio_ioctl(*fd, M2MB_GPIO_IOCTL_SET_DRIVE, (MEM_W)M2MB_GPIO_MEDIUM_DRIVE);
  return 0;
}

void initialize_GPIO(void) {
  if (prepare_line("/dev/GPIO6", &GPS_LED, M2MB_GPIO_MODE_OUTPUT, M2MB_GPIO_PULL_UP,
                   "Cannot open GPIO 6. return...\r\n") != 0) {
    return;
  }
  if (prepare_line("/dev/GPIO7", &TXMIT_LED, M2MB_GPIO_MODE_OUTPUT, M2MB_GPIO_PULL_UP,
                   "Cannot open GPIO 7. return...\r\n") != 0) {
    return;
  }
  prepare_line("/dev/GPIO3", &CHRG_LED, M2MB_GPIO_MODE_INPUT, M2MB_GPIO_PULL_DOWN,
               "Cannot open GPIO 3. return...\r\n");
}

void TXMIT_SetHigh(void) { m2mb_gpio_write(GPS_LED, M2MB_GPIO_HIGH_VALUE); }
void TXMIT_SetLow(void) { m2mb_gpio_write(GPS_LED, M2MB_GPIO_LOW_VALUE); }
void GPS_SetHigh(void) { m2mb_gpio_write(TXMIT_LED, M2MB_GPIO_HIGH_VALUE); }
void GPS_SetLow(void) { m2mb_gpio_write(TXMIT_LED, M2MB_GPIO_LOW_VALUE); }

void WD_PULSE_SetHigh(void) {
  send_sync_at_command(instanceID, "AT#V24=2,1\r", "OK\r\n", rsp, sizeof(rsp), 30);
}

void WD_PULSE_SetLow(void) {
  send_sync_at_command(instanceID, "AT#V24=2,0\r", "OK\r\n", rsp, sizeof(rsp), 30);
}

void WATCHDOG_TimerClear(void) {
  WD_PULSE_SetHigh();
  milli_sleep(500);
  WD_PULSE_SetLow();
}

void fotaIndication(void) {
  TXMIT_SetHigh();
  GPS_SetHigh();
}
