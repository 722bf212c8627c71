// General commands: AT, echo and the profile.
#include "at_commands.h"

namespace vm {

namespace {

void at(AtCall& c) { c.ok(); }

void echoCommand(AtCall& c) {
  if (c.args == "0" || c.args == "1" || c.args.empty()) {
    // A bare ATE comes with empty args, passes the check above and turns echo off just as ATE0
    // does; only ATE1 turns it on.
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

// Holds nothing of its own: echo and the profile are the modem's.
class Basic final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override {
    static constexpr AtCommand kCommands[] = {
        {"", at},
        {"E", echoCommand},
        {"&W", saveProfile},
    };
    return kCommands;
  }
  void boot(Modem&) override {}
};

}  // namespace

std::unique_ptr<ModemPart> makeBasicPart() { return std::make_unique<Basic>(); }

}  // namespace vm
