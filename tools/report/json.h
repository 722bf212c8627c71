// A few helpers for writing JSON text.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace report::json {

// A JSON string. Bytes outside printable ASCII are escaped one by one (as \u00XX), so that the
// output is valid UTF-8 whatever the input holds.
inline void string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

inline void number(std::string& out, double v, int decimals = 6) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  out += text;
}

inline void optionalNumber(std::string& out, const std::optional<double>& v, int decimals = 6) {
  if (v) {
    number(out, *v, decimals);
  } else {
    out += "null";
  }
}

inline void optionalString(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    string(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace report::json
