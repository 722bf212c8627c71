// The parts of the virtual module that answer AT commands.
#pragma once

#include <filesystem>
#include <string_view>

#include "modem.h"

namespace vm {

// Fills the command table with every part's commands (once per process).
void installAtCommands();
// Lets every part set itself up for a new boot.
void bootParts(Modem& modem);

// Each part's commands.
void addBasicCommands();
void addSimCommands();
void addRadioCommands();
void addGnssCommands();
void addSmsCommands();
void addSslCommands();   // secure socket 1, its profile and the secure data store
void addHttpCommands();  // HTTP client profile 0

// Each part's state for a new boot; the radio comes first, the SMS store asks it about service.
void bootRadio(Modem& modem);
void bootGnss(Modem& modem);
void bootSms(Modem& modem);
void bootSsl(Modem& modem);
void bootHttp(Modem& modem);

// Replaces a file of modem memory as a whole: a power cut (the process ending) leaves either the
// old or the new content, never half of it.
void writeMemoryFile(const std::filesystem::path& path, std::string_view content);

}  // namespace vm
