// General commands: AT, echo, profile, and the V24 pins.
#include "at_commands.h"
#include "trace.h"

namespace vm {

namespace {

void at(AtCall& c) { c.ok(); }

void echoCommand(AtCall& c) {
  if (c.args == "0" || c.args == "1" || c.args.empty()) {
    c.modem.echo = c.args == "1";
    c.ok();
  } else {
    c.error();
  }
}

void saveProfile(AtCall& c) {
  c.modem.saveProfile();
  c.ok();
}

// AT#V24CFG=<pin>,<mode>[,<dir>]: pin 2 as an output is the watchdog line.
void v24cfg(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  c.modem.trace().line("watchdog.log", c.now, "V24CFG " + std::string(c.args));
  c.ok();
}

// AT#V24=<pin>,<level>. The watchdog pulse of every pass comes here: its arguments are taken in
// place, not split into strings.
void v24(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  size_t comma = c.args.find(',');
  if (comma == std::string_view::npos) return c.error();
  std::string_view pin = c.args.substr(0, comma);
  std::string_view level = c.args.substr(comma + 1);
  if (pin.find('"') != std::string_view::npos || (level != "0" && level != "1")) {
    return c.error();
  }
  if (pin == "2") {
    c.modem.watchdogLine(c.now, level == "1" ? 1 : 0);
  } else {
    c.modem.trace().line("watchdog.log", c.now,
                         "V24_" + std::string(pin) + " " + std::string(level));
  }
  c.ok();
}

// Holds nothing of its own: echo and the profile are the modem's.
class Basic final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override {
    static constexpr AtCommand kCommands[] = {
        {"", at}, {"E", echoCommand}, {"&W", saveProfile}, {"#V24CFG", v24cfg}, {"#V24", v24},
    };
    return kCommands;
  }
  void boot(Modem&) override {}
};

}  // namespace

std::unique_ptr<ModemPart> makeBasicPart() { return std::make_unique<Basic>(); }

}  // namespace vm
