// Radio registration, operator, signal quality and the packet data context of the virtual module.
#include "radio.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "at_commands.h"

namespace vm {

namespace {

// 3GPP: "activation failed" of a packet context, as our modem reports a refused activation.
constexpr int kActivationRefused = 555;
constexpr DeviceTime kOperatorLatency = 100000;

// Commands run under the modem's lock, but the socket layer asks about the data path from its own
// tasks, so the radio keeps a lock of its own.
struct Radio {
  std::mutex mutex;
  const Scenario* scenario = nullptr;
  int cregN = 0;
  int cgregN = 0;
  int ceregN = 0;
  // Kept as history so that the SMS store can ask about earlier moments of this boot.
  std::vector<Interval> offPeriods;
  std::optional<DeviceTime> offSince;
  bool contextActive = false;

  bool radioOn(DeviceTime t) const {
    if (offSince && t >= *offSince) return false;
    return std::none_of(offPeriods.begin(), offPeriods.end(),
                        [t](const Interval& i) { return i.contains(t); });
  }

  int stat(const Timeline<int>& timeline, DeviceTime t) const {
    if (scenario == nullptr || !radioOn(t) || !scenario->sim.at(t)) return kNotSearching;
    if (!scenario->inCoverage(t)) return kSearching;
    return timeline.at(t);
  }
  int csStat(DeviceTime t) const { return scenario ? stat(scenario->csReg, t) : kNotSearching; }
  int psStat(DeviceTime t) const { return scenario ? stat(scenario->psReg, t) : kNotSearching; }
};

Radio& radio() {
  static Radio* r = new Radio();
  return *r;
}

bool registered(int stat) { return stat == kHome || stat == kRoaming; }

// Unlocked: the caller holds the radio's lock.
bool dataPathUpLocked(const Radio& r, DeviceTime now) {
  return r.contextActive && registered(r.psStat(now));
}

// A stable private address per SIM, so that logs of one scenario read the same every run.
std::string contextAddress(const std::string& imsi) {
  std::uint32_t h = 2166136261u;
  for (char c : imsi) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return "10." + std::to_string(h & 0xff) + "." + std::to_string((h >> 8) & 0xff) + "." +
         std::to_string(1 + (h >> 16) % 254);
}

// AT+CREG / AT+CGREG / AT+CEREG: the presentation mode only changes what the query shows.
void registration(AtCall& c, int Radio::*mode, const char* prefix, bool packet) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  if (c.kind == AtCall::Set) {
    if (c.args != "0" && c.args != "1" && c.args != "2") return c.error();
    r.*mode = c.args[0] - '0';
    return c.ok();
  }
  if (c.kind != AtCall::Read) return c.error();
  int stat = packet ? r.psStat(c.now) : r.csStat(c.now);
  c.line_(std::string(prefix) + ": " + std::to_string(r.*mode) + "," + std::to_string(stat));
  c.ok();
}

void creg(AtCall& c) { registration(c, &Radio::cregN, "+CREG", false); }
void cgreg(AtCall& c) { registration(c, &Radio::cgregN, "+CGREG", true); }
void cereg(AtCall& c) { registration(c, &Radio::ceregN, "+CEREG", true); }

void cops(AtCall& c) {
  if (c.kind == AtCall::Set) return c.args == "0" ? c.ok() : c.error();
  if (c.kind != AtCall::Read) return c.error();
  c.latency = kOperatorLatency;
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  if (registered(r.csStat(c.now))) {
    c.line_("+COPS: 0,0,\"" + r.scenario->operatorName.at(c.now) + "\",7");
  } else {
    c.line_("+COPS: 0");
  }
  c.ok();
}

void csq(AtCall& c) {
  if (c.kind != AtCall::Exec) return c.error();
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  int rssi = 99;
  if (r.radioOn(c.now) && r.scenario->inCoverage(c.now)) rssi = r.scenario->signal.at(c.now);
  c.line_("+CSQ: " + std::to_string(rssi) + ",99");
  c.ok();
}

// AT+CFUN=<fun>[,<rst>]: 1 is full service; 0, 4 and 5 leave the radio off, which also detaches
// the packet context.
void cfun(AtCall& c) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  if (c.kind == AtCall::Read) {
    c.line_(std::string("+CFUN: ") + (r.radioOn(c.now) ? "1" : "4"));
    return c.ok();
  }
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  if (p.size() > 2 || (p.size() == 2 && p[1] != "0")) return c.error();
  const std::string& fun = p[0];
  if (fun == "1") {
    if (r.offSince) {
      r.offPeriods.push_back({*r.offSince, c.now});
      r.offSince.reset();
    }
  } else if (fun == "0" || fun == "4" || fun == "5") {
    if (!r.offSince) r.offSince = c.now;
    r.contextActive = false;
  } else {
    return c.error();
  }
  c.ok();
}

// AT#SGACT=1,<0|1>: only context 1 exists.
void sgact(AtCall& c) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  if (c.kind == AtCall::Read) {
    c.line_(std::string("#SGACT: 1,") + (dataPathUpLocked(r, c.now) ? "1" : "0"));
    return c.ok();
  }
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  if (p.size() != 2 || p[0] != "1" || (p[1] != "0" && p[1] != "1")) return c.error();
  if (p[1] == "0") {
    r.contextActive = false;
    return c.ok();
  }
  if (!registered(r.psStat(c.now))) return c.cmeError(kActivationRefused);
  r.contextActive = true;
  c.line_("#SGACT: " + contextAddress(r.scenario->imsi));
  c.ok();
}

// Settings the firmware makes that change nothing in our world.
void acceptValues(AtCall& c, std::initializer_list<std::string_view> values) {
  if (c.kind != AtCall::Set) return c.error();
  for (std::string_view v : values) {
    if (c.args == v) return c.ok();
  }
  c.error();
}
void ctzu(AtCall& c) { acceptValues(c, {"0", "1"}); }
void nopt(AtCall& c) { acceptValues(c, {"0", "1", "2", "3"}); }

const AtCommand kCommands[] = {
    {"+CREG", creg}, {"+CGREG", cgreg}, {"+CEREG", cereg}, {"+COPS", cops}, {"+CSQ", csq},
    {"+CFUN", cfun}, {"#SGACT", sgact}, {"+CTZU", ctzu},   {"#NOPT", nopt},
};

}  // namespace

bool dataPathUp(DeviceTime now) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  return dataPathUpLocked(r, now);
}

bool csRegistered(DeviceTime now) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  return registered(r.csStat(now));
}

int psStat(DeviceTime now) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  return r.psStat(now);
}

std::optional<DeviceTime> firstCsRegistered(DeviceTime from, DeviceTime to) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  if (r.scenario == nullptr || from > to) return std::nullopt;
  // Registration is constant between the moments something changes, so those are the only
  // candidates.
  std::vector<DeviceTime> candidates{from};
  auto consider = [&](DeviceTime t) {
    if (t > from && t <= to) candidates.push_back(t);
  };
  const Scenario& s = *r.scenario;
  for (const auto& change : s.sim.changes) consider(change.first);
  for (const auto& change : s.csReg.changes) consider(change.first);
  for (const Interval& gap : s.coverageGaps) consider(gap.to);
  for (const Interval& off : r.offPeriods) consider(off.to);
  std::sort(candidates.begin(), candidates.end());
  for (DeviceTime t : candidates) {
    if (registered(r.csStat(t))) return t;
  }
  return std::nullopt;
}

void addRadioCommands() { Modem::addCommands(kCommands, std::size(kCommands)); }

void bootRadio(Modem& modem) {
  Radio& r = radio();
  std::lock_guard lock(r.mutex);
  r.scenario = &modem.scenario();
  r.cregN = r.cgregN = r.ceregN = 0;
  r.offPeriods.clear();
  r.offSince.reset();
  r.contextActive = false;
}

}  // namespace vm
