// The parts of the virtual module that answer AT commands.
#pragma once

#include <filesystem>
#include <string_view>

#include "modem.h"

namespace vm {

// Fills the command table with every part's commands (once per process).
void installAtCommands();
// Sets up the libraries the parts talk to peers with (TLS, HTTP) once per process. A process that
// forks its boots calls it before the first fork, so that no boot pays for it again.
void loadPeerLibraries();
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
// old or the new content, never half of it. A file that already holds `content` is left alone.
void writeMemoryFile(const std::filesystem::path& path, std::string_view content);

}  // namespace vm
