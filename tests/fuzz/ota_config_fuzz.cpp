// Fuzz target for ota_config.txt: any file content, as read into its buffer, through the
// parameter parser; what it applies must fit its buffers and keep the local names plain.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ota_config.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool terminated(const char* buffer, size_t size) {
  return std::memchr(buffer, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CHAR configText[OTA_CONFIG_MAX_BYTES + 1];
  if (size > OTA_CONFIG_MAX_BYTES) return 0;  // such a file is refused before it is parsed
  std::memset(configText, 0, sizeof configText);
  std::memcpy(configText, data, size);
  configureParameters();
  if (ota_config_apply(configText) != 0) return 0;
  check(terminated(gAPN, sizeof gAPN));
  check(terminated(gFTP_Address, sizeof gFTP_Address));
  check(terminated(gFTP_UserName, sizeof gFTP_UserName));
  check(terminated(gFTP_PassWord, sizeof gFTP_PassWord));
  check(terminated(gRemoteFileURI, sizeof gRemoteFileURI));
  check(terminated(gLocalDestinationAppName, sizeof gLocalDestinationAppName));
  check(terminated(gLocalOriginalAppName, sizeof gLocalOriginalAppName));
  for (const CHAR* name : {gLocalDestinationAppName, gLocalOriginalAppName}) {
    check(std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr);
    check(std::strstr(name, "..") == nullptr);
  }
  check(std::strcmp(gLocalDestinationAppName, gLocalOriginalAppName) != 0);
  return 0;
}
