/* Board lines: the two indicator LEDs, the charger line and the external watchdog pulse. */
#ifndef GPIO_H
#define GPIO_H

#include "m2mb_types.h"

/* Descriptors of the opened lines. The names are crossed with respect to the operations: the
 * transmission operations drive GPIO6 (GPS_LED), the fix operations GPIO7 (TXMIT_LED). */
extern INT32 GPS_LED;
extern INT32 TXMIT_LED;
extern INT32 CHRG_LED;

void initialize_GPIO(void);
void TXMIT_SetHigh(void);
void TXMIT_SetLow(void);
void GPS_SetHigh(void);
void GPS_SetLow(void);
void WD_PULSE_SetHigh(void);
void WD_PULSE_SetLow(void);
void WATCHDOG_TimerClear(void);
void fotaIndication(void);

#endif
