// Identity of the module and its SIM: the IMEI and the IMSI queries.
#include "at_commands.h"

namespace vm {

namespace {

// 3GPP "SIM not inserted".
constexpr int kSimNotInserted = 10;

void cgsn(AtCall& c) {
  if (c.kind != AtCall::Exec) return c.error();
  c.line_(c.modem.scenario().imei);
  c.ok();
}

void cimi(AtCall& c) {
  if (c.kind != AtCall::Exec) return c.error();
  const Scenario& s = c.modem.scenario();
  if (!s.sim.at(c.now)) return c.cmeError(kSimNotInserted);
  c.line_(s.imsi);
  c.ok();
}

// The identity is the scenario's: nothing of its own to keep.
class Sim final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override {
    static constexpr AtCommand kCommands[] = {
        {"+CGSN", cgsn},
        {"+CIMI", cimi},
    };
    return kCommands;
  }
  void boot(Modem&) override {}
};

}  // namespace

std::unique_ptr<ModemPart> makeSimPart() { return std::make_unique<Sim>(); }

}  // namespace vm
