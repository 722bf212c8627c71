// RMC sentences as a test writes them: the checksum a receiver puts after the '*'.
#pragma once

#include <cstdio>
#include <string>

namespace vmtest {

// The sentence with its checksum: the XOR of the characters after '$', as two hex digits.
inline std::string withChecksum(const std::string& s) {
  unsigned sum = 0;
  for (size_t i = 1; i < s.size(); ++i) sum ^= static_cast<unsigned char>(s[i]);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return s + tail;
}

}  // namespace vmtest
