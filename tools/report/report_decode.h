// Decoding a tracker's report datagram: the 15-digit IMEI followed by the receiver's RMC sentence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace report {

// What one datagram says. A datagram that cannot be read as a report is `malformed`, with the
// first `problem` found; whatever could be read before it (the IMEI, say) is still filled in.
struct Decoded {
  bool malformed = false;
  std::string problem;
  std::optional<std::string> imei;
  bool hasSentence = false;         // false for the IMEI alone (no sentence received yet)
  std::optional<bool> fix;          // status A (true) or V (false)
  std::optional<std::string> utc;   // "2026-03-01T08:00:35.000Z", from the sentence's own time
  std::optional<double> latitude;   // degrees, north positive
  std::optional<double> longitude;  // degrees, east positive
  std::optional<double> speedKnots;
  std::optional<double> course;       // degrees true
  std::optional<bool> checksumValid;  // absent when there is no sentence
};

Decoded decode(std::string_view datagram);

// One line a person can read: "IMEI 356938035643809, fix at 28.613900,77.209000, ...".
std::string describe(const Decoded& d, std::size_t size);

}  // namespace report
