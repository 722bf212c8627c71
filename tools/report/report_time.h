// Times of the report server: ISO-8601 UTC text and milliseconds since the epoch, both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace report {

// Days in `month` (1..12) of the Gregorian `year`; 0 for a month that does not exist.
int daysInMonth(int year, int month);

// Milliseconds since the epoch of a calendar date and time of day, UTC; the fields are taken as
// they are (no check).
std::int64_t epochMs(int year, int month, int day, int hour, int minute, int second, int millis);

// "2026-03-01T08:00:35.123Z": the form every time is stored and answered in. Text of this form
// sorts as the times it names (years 1000 to 9999).
std::string isoTime(std::int64_t epochMs);
std::string isoTime(std::chrono::system_clock::time_point t);

// An ISO-8601 time as a person or a page writes it: "2026-03-01", "2026-03-01T08:00",
// "2026-03-01T08:00:35", with a fraction of a second or not, a 'T' or a blank between date and
// time, and "Z", "+05:30", "-0100" or nothing (UTC) after. Nothing for text of another form or a
// date or time that does not exist (31 February, 24:00).
std::optional<std::int64_t> parseIsoTime(std::string_view s);

}  // namespace report
