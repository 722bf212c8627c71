// Fuzz target for the firmware manifest check: arbitrary bytes as the manifest file, with the
// facts of an image and the versions it is checked against taken from the input too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http.h"
#include "ota_manifest.h"
#include "settings.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The advertised texts an update server may send, and the running versions.
const char* const kAdvertised[] = {"", "1.0.7", "1.0.7\n", "1.0.8\r\n", "0.9.9", "garbage"};
const char* const kRunning[] = {"1.0.6", "1.0.7", "0.0.0"};

}  // namespace

// The input: one byte choosing the versions, four bytes of image size, 32 bytes of image hash,
// then the manifest text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 37) return 0;
  const char* advertised = kAdvertised[data[0] % (sizeof kAdvertised / sizeof kAdvertised[0])];
  const char* running = kRunning[(data[0] >> 4) % (sizeof kRunning / sizeof kRunning[0])];
  UINT32 imageSize = static_cast<UINT32>(data[1] | data[2] << 8 | data[3] << 16) |
                     static_cast<UINT32>(data[4]) << 24;
  UINT8 imageHash[32];
  std::memcpy(imageHash, data + 5, sizeof imageHash);
  // An exactly sized copy, so that a read past the text is caught.
  std::vector<char> text(data + 37, data + size);
  UINT32 len = static_cast<UINT32>(text.size());

  OTA_MANIFEST_T m;
  INT32 parsed = ota_manifest_parse(text.data(), len, &m);
  check(parsed == OTA_MANIFEST_OK || parsed == OTA_MANIFEST_MALFORMED);
  char reason[160];
  if (parsed != OTA_MANIFEST_OK) {
    ota_manifest_describe(parsed, &m, advertised, reason, sizeof reason);
    check(std::memchr(reason, '\0', sizeof reason) != nullptr);
    return 0;
  }
  // What a parsed manifest promises its users.
  check(len <= OTA_MANIFEST_MAX_BYTES);
  check(m.signedLen > 0 && m.signedLen < len);
  check(m.signatureLen > 0 && m.signatureLen <= OTA_MANIFEST_SIGNATURE_MAX);
  check(std::memchr(m.version, '\0', sizeof m.version) != nullptr);
  check(version_text_valid(m.version));
  check(text[m.signedLen - 1] == '\n' && text[len - 1] == '\n');

  INT32 verified = ota_manifest_verify(text.data(), &m, OTA_SIGNING_PUBLIC_KEY);
  check(verified == OTA_MANIFEST_OK || verified == OTA_MANIFEST_BAD_SIGNATURE ||
        verified == OTA_MANIFEST_KEY_UNUSABLE);

  INT32 versions = ota_manifest_check_version(&m, advertised, running, OTA_IMAGE_MAX_BYTES);
  char mine[OTA_MANIFEST_VERSION_SIZE];
  std::memcpy(mine, m.version, sizeof mine);
  char current[REMOTE_VERSION_SIZE];
  std::strncpy(current, running, sizeof current - 1);
  current[sizeof current - 1] = '\0';
  if (versions == OTA_MANIFEST_OK) {
    // Only a newer version within the budget, and the advertised one when there is one.
    check(version_is_newer(parse_ver(mine), parse_ver(current)));
    check(m.size <= OTA_IMAGE_MAX_BYTES);
    if (advertised[0] != '\0') {
      char offered[REMOTE_VERSION_SIZE];
      std::strncpy(offered, advertised, sizeof offered - 1);
      offered[sizeof offered - 1] = '\0';
      version_t a = parse_ver(offered);
      version_t v = parse_ver(mine);
      check(a.major == v.major && a.minor == v.minor && a.build == v.build);
    }
  }

  INT32 image = ota_manifest_check_image(&m, imageSize, imageHash);
  bool same = imageSize == m.size && std::memcmp(imageHash, m.sha256, 32) == 0;
  check((image == OTA_MANIFEST_OK) == same);

  for (INT32 result : {parsed, verified, versions, image, static_cast<INT32>(-99)}) {
    char small[24];
    ota_manifest_describe(result, &m, advertised, small, sizeof small);
    check(std::memchr(small, '\0', sizeof small) != nullptr);
  }
  return 0;
}
