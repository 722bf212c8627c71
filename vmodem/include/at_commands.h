// The parts of the virtual module that answer AT commands.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "modem.h"

namespace vm {

// Sets up the libraries the parts talk to peers with (TLS, HTTP) once per process. A process that
// forks its boots calls it before the first fork, so that no boot pays for it again.
void loadPeerLibraries();

// Makes OpenSSL load, once in this process, what every TLS context and key decode of it looks up
// the first time (its algorithms, the key decoders): a fork server that calls it before forking
// spares each boot that start. Nothing of a connection is made: no context, key or session
// survives it, so every boot still loads its own trust and identity and verifies its peer.
void warmTls();

// A part of the modem (basic commands, SIM, radio, GNSS, SMS, SSL, HTTP, watchdog): its commands,
// its state for a boot and the unsolicited lines it reports. The modem owns its parts and
// registers them; each handler of a part is called with AtCall::part set to that part.
class ModemPart {
 public:
  virtual ~ModemPart() = default;
  virtual std::span<const AtCommand> commands() const = 0;
  // Sets the part up for a new boot; the parts boot in the order the modem registered them.
  virtual void boot(Modem& modem) = 0;
  // Whether it reports unsolicited lines: only those parts are asked the two questions below.
  virtual bool reportsUnsolicited() const { return false; }
  // Appends what has arrived by `now` to the exchange of `instance`: the one open at the time.
  virtual void collectUnsolicited(AtInstance& /*instance*/, DeviceTime /*now*/) {}
  // Whether it has anything that could change an exchange of `instance`.
  virtual bool unsolicitedPending(const AtInstance& /*instance*/) const { return false; }
};

// The parts the modem is made of, each from its own file.
std::unique_ptr<ModemPart> makeBasicPart();
std::unique_ptr<ModemPart> makeSimPart();
std::unique_ptr<ModemPart> makeGnssPart();
std::unique_ptr<ModemPart> makeSmsPart();
std::unique_ptr<ModemPart> makeSslPart();
std::unique_ptr<ModemPart> makeHttpPart();

// Replaces a file of modem memory as a whole: a power cut (the process ending) leaves either the
// old or the new content, never half of it. A file that already holds `content` is left alone.
void writeMemoryFile(const std::filesystem::path& path, std::string_view content);

}  // namespace vm
