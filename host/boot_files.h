// The runner's file calls between two boots: its lines of the boot log, the boot's end as the
// image recorded it, and the first bytes of the image. They are most of the runner's turn between
// two boots, so they are plain file calls.
#pragma once

#include <filesystem>
#include <string>

namespace runner {

// Appends "<device seconds> <text>" to ROOT/trace/boots.log, the folder made when missing.
void appendBootRecord(const std::filesystem::path& root, unsigned long long at,
                      const std::string& text);
// The same for another file of ROOT/trace ("watchdog.log").
void appendTraceLine(const std::filesystem::path& root, const std::string& file,
                     unsigned long long at, const std::string& text);

// The end of boot `n` as the image recorded it in ROOT/trace/boots.log ("<s> boot <n> end reason
// <reason>"): device time and reason; the last such record counts. False when there is none.
bool readBootEnd(const std::filesystem::path& root, int n, unsigned long long& at,
                 std::string& reason);

// Whether the file begins as an ELF image does.
bool hasElfMagic(const std::filesystem::path& image);

}  // namespace runner
