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

const AtCommand kCommands[] = {
    {"+CGSN", cgsn},
    {"+CIMI", cimi},
};

}  // namespace

void addSimCommands() { Modem::addCommands(kCommands, std::size(kCommands)); }

}  // namespace vm
