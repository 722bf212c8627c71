/* The configuration and device-state records in flash. */
#ifndef FILE_H
#define FILE_H

extern const char* config_file_name;
extern const char* deviceState_file_name;

void readConfig(void);
void readDeviceState(void);
void writeConfigToFlash(void);
void writeDeviceStateToFlash(void);
void fileErase(char* path);

#endif
