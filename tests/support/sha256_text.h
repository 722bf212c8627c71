// A file's SHA-256 as a test checks it: by the openssl command, independently of the code under
// test.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace vmtest {

// The file's SHA-256 in lower-case hex; empty when openssl cannot read it.
inline std::string sha256Hex(const std::filesystem::path& file) {
  std::string out;
  FILE* p = popen(("openssl dgst -sha256 -r '" + file.string() + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

}  // namespace vmtest
