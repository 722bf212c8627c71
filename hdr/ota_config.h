/* Firmware download parameters: the defaults, those of ota_config.txt, and the rules of the
 * local file names a download may use. */
#ifndef OTA_CONFIG_H
#define OTA_CONFIG_H

#include "flash_file.h"
#include "m2mb_types.h"

#define OTA_CONFIG_FILE APP_DATA_DIR "ota_config.txt"
#define OTA_DEFAULT_REMOTE_DIR "/norvane/4G/pelmar/"
#define OTA_IMAGE_NAME "r2uvor_e2.bin"
#define OTA_RUNNING_APP_NAME "r2odid.bin"
/* The signed manifest of an image comes from "<remote path>.sig" into "<local path>.sig". */
#define OTA_MANIFEST_SUFFIX ".sig"
/* Bytes ota_config.txt may hold; a longer file is not applied. */
#define OTA_CONFIG_MAX_BYTES 512
/* Room for the full local path of a download, terminator included. */
#define OTA_LOCAL_PATH_SIZE 128

/* Download parameters, filled afresh by every attempt. */
extern CHAR gAPN[100];
extern CHAR gFTP_Address[512];
extern CHAR gFTP_UserName[100];
extern CHAR gFTP_PassWord[100];
extern CHAR gRemoteFileURI[256];
extern CHAR gLocalDestinationAppName[128];
extern CHAR gLocalOriginalAppName[128];

/* Writes the default download parameters. */
void configureParameters(void);
/* Applies ota_config.txt: 0 when all eight values were applied, -1 otherwise (missing file, fewer
 * than eight values, a value that does not fit its buffer, or local names that are not files of
 * their own: outside the application directory, the running image as the download, a settings
 * file, ota_config.txt, a log file, or the same file for both); then nothing is changed. */
INT32 readConfigFromFile(void);
/* The parsing of ota_config.txt's text (terminated, at most OTA_CONFIG_MAX_BYTES, split in place):
 * the same result and the same rules as readConfigFromFile; touches no file. */
INT32 ota_config_apply(CHAR* configText);
/* Deletes what a download cut short by a power cut can leave in the application directory: the
 * image under its download name and its manifest (the names of a usable ota_config.txt, else the
 * defaults). Start-up calls it before anything could start a download. */
void removeDownloadLeftovers(void);
/* Splits the text at c: starts at s, or where the last call stopped when s is null. Returns the
 * piece, or null when no text is left. */
CHAR* mystrtok(CHAR** m, CHAR* s, CHAR c);

#endif
