/* Start-up, the tracking loop, bring-up, supervision and the update trigger, and the device
 * state shared by the whole application. */
#ifndef M2MB_MAIN_H
#define M2MB_MAIN_H

#include <stdint.h>

#include "m2mb_types.h"

/* Device state: process-wide, defined once in M2MB_main. */
extern UINT16 txSleepTime;
extern UINT8 start;
extern volatile UINT8 swoff;
extern INT16 instanceID;
extern CHAR rsp[250];
extern CHAR n_clientid[16];
extern CHAR lastData[120];
/* The number that stopped transmission. Its cleared state is fifteen 0xFF bytes with no
 * terminator, so every test and copy on it is bounded by its 15 bytes. */
extern UINT8 mobNo[15];
extern CHAR otaPath[145];
extern CHAR APN[50];
extern UINT16 gpsNoFixError;
extern UINT16 txError;
extern UINT8 count;
extern UINT8 mqttConnected;
extern uint8_t configData[4];
extern char deviceState[16];
extern CHAR* logData;

/* Size of the work buffer logData points to. */
#define LOG_DATA_SIZE 3724

/* Start-up */
void M2MB_main(int argc, char** argv);
void AT_sync_init(void);

/* Tracking loop and UDP report */
int trackNSend(void);
int fillNmeaData(char* src, char* dest);
int sendUdp(char* messageSend, char* messageReceive);
/* What the receive of the last sendUdp returned on its own socket: the bytes of the reply, 0 or
 * less when none arrived within the reply wait. */
extern INT32 udpReplyLength;
/* 1 when the report whose sendUdp returned `sendResult` counts as delivered: sent and, with
 * REPORT_ACK, answered by the report server. */
int reportDelivered(int sendResult);
/* The backlog's send (backlogSetSender): one kept report through sendUdp, BACKLOG_DELIVERED,
 * BACKLOG_UNANSWERED or BACKLOG_SEND_FAILED. */
INT32 sendKeptReport(CHAR* line);
/* The last piece of the pass's sleep: `seconds`, shortened by the `spentMs` the backlog round
 * took, never below zero. With nothing spent it is the plain whole-second sleep. */
void passSleepRest(UINT32 seconds, UINT32 spentMs);

/* Module bring-up */
void initialize_sim_module(void);
void initialize_gps_gprs(void);
void initialize_sms(void);
void redirectUrc(void);

/* Supervision, indication and reset */
void dataTransmit(void);
void dataTransmitStop(void);
void dataNoTransmit(void);
void noRegistration(void);
void reset_device(void);
void powerOffModule(void);

/* Update check and trigger */
void checkUpdate(void);
void DeviceFirmwareUpdate(void);
/* Logs that a firmware update is already running and the request is refused. */
void logUpdateRefused(void);

#endif
