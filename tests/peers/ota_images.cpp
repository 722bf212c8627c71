// Images for the update tests: a build's image with another signing key compiled in.
#include "ota_images.h"

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "settings_values.h"

namespace e2e {

std::string withSigningKey(const std::filesystem::path& image, std::string pem) {
  std::string bytes = readFile(image);
  const std::string placeholder = SETTING_OTA_SIGNING_PUBLIC_KEY;
  if (pem.size() == placeholder.size() + 1 && pem.back() == '\n') pem.pop_back();
  EXPECT_LE(pem.size(), placeholder.size());
  // The firmware measures the key text up to its terminator, so a shorter key is padded with NULs.
  pem.resize(placeholder.size(), '\0');
  int replaced = 0;
  for (size_t p = bytes.find(placeholder); p != std::string::npos;
       p = bytes.find(placeholder, p + 1)) {
    bytes.replace(p, placeholder.size(), pem);
    ++replaced;
  }
  EXPECT_GE(replaced, 1) << "the signing key is not in " << image;
  return bytes;
}

}  // namespace e2e
