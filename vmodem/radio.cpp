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

bool registered(int stat) { return stat == kHome || stat == kRoaming; }

// A stable private address per SIM, so that logs of one scenario read the same every run.
std::string contextAddress(const std::string& imsi) {
  std::uint32_t h = 2166136261u;
  // The XOR-then-multiply hash relies on 32-bit unsigned wraparound, and the cast keeps bytes
  // above 127 from being sign-extended.
  for (char c : imsi) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return "10." + std::to_string(h & 0xff) + "." + std::to_string((h >> 8) & 0xff) + "." +
         std::to_string(1 + (h >> 16) % 254);
}

// Settings the firmware makes that change nothing in our world.
void acceptValues(AtCall& c, std::initializer_list<std::string_view> values) {
  if (c.kind != AtCall::Set) return c.error();
  for (std::string_view v : values) {
    // The whole argument text must match, so "01" or "0,1" is an error.
    if (c.args == v) return c.ok();
  }
  c.error();
}
void ctzu(AtCall& c) { acceptValues(c, {"0", "1"}); }
void nopt(AtCall& c) { acceptValues(c, {"0", "1", "2", "3"}); }

}  // namespace

// offSince_ is the off period still open and offPeriods_ holds the ended ones, so a question about
// an earlier time is answered as things stood then.
bool Radio::radioOn(DeviceTime t) const {
  if (offSince_ && t >= *offSince_) return false;
  return std::none_of(offPeriods_.begin(), offPeriods_.end(),
                      [t](const Interval& i) { return i.contains(t); });
}

int Radio::stat(const Timeline<int>& timeline, DeviceTime t) const {
  // The null check must come first, as the later tests read the scenario. A radio that is off or a
  // missing SIM outranks a coverage gap, and the timeline counts only when none of these applies.
  if (scenario_ == nullptr || !radioOn(t) || !scenario_->sim.at(t)) return kNotSearching;
  if (!scenario_->inCoverage(t)) return kSearching;
  return timeline.at(t);
}

// Unlocked: the caller holds the radio's lock.
bool Radio::dataPathUpLocked(DeviceTime now) const {
  // Losing registration leaves contextActive_ set, so the path comes back with registration
  // without a new activation.
  return contextActive_ && registered(psStatLocked(now));
}

// AT+CREG / AT+CGREG / AT+CEREG: the presentation mode only changes what the query shows.
void Radio::registration(AtCall& c, int Radio::*mode, const char* prefix, bool packet) {
  std::lock_guard lock(mutex_);
  if (c.kind == AtCall::Set) {
    if (c.args != "0" && c.args != "1" && c.args != "2") return c.error();
    // The check above leaves a single digit, so the subtraction gives 0 to 2.
    this->*mode = c.args[0] - '0';
    return c.ok();
  }
  if (c.kind != AtCall::Read) return c.error();
  int stat = packet ? psStatLocked(c.now) : csStat(c.now);
  c.line_(std::string(prefix) + ": " + std::to_string(this->*mode) + "," + std::to_string(stat));
  c.ok();
}

void Radio::cops(AtCall& c) {
  if (c.kind == AtCall::Set) return c.args == "0" ? c.ok() : c.error();
  if (c.kind != AtCall::Read) return c.error();
  c.latency = kOperatorLatency;
  std::lock_guard lock(mutex_);
  if (registered(csStat(c.now))) {
    c.line_("+COPS: 0,0,\"" + scenario_->operatorName.at(c.now) + "\",7");
  } else {
    c.line_("+COPS: 0");
  }
  c.ok();
}

void Radio::csq(AtCall& c) {
  if (c.kind != AtCall::Exec) return c.error();
  std::lock_guard lock(mutex_);
  // 99 stays when the radio is off or out of coverage. The SIM is not consulted, so a signal is
  // reported without one.
  int rssi = 99;
  if (radioOn(c.now) && scenario_->inCoverage(c.now)) rssi = scenario_->signal.at(c.now);
  c.line_("+CSQ: " + std::to_string(rssi) + ",99");
  c.ok();
}

// AT+CFUN=<fun>[,<rst>]: 1 is full service; 0, 4 and 5 leave the radio off, which also detaches
// the packet context.
void Radio::cfun(AtCall& c) {
  std::lock_guard lock(mutex_);
  if (c.kind == AtCall::Read) {
    // Any off state reads back as 4, even when it was set with 0 or 5.
    c.line_(std::string("+CFUN: ") + (radioOn(c.now) ? "1" : "4"));
    return c.ok();
  }
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  if (p.size() > 2 || (p.size() == 2 && p[1] != "0")) return c.error();
  const std::string& fun = p[0];
  if (fun == "1") {
    if (offSince_) {
      // Off at 100 and on again at 250 leaves {100, 250} in the history. With the radio already
      // on, nothing is recorded.
      offPeriods_.push_back({*offSince_, c.now});
      offSince_.reset();
    }
  } else if (fun == "0" || fun == "4" || fun == "5") {
    // A repeated off command keeps the first start, so the period is not shortened. The context
    // stays down after the radio returns, until #SGACT activates it again.
    if (!offSince_) offSince_ = c.now;
    contextActive_ = false;
  } else {
    return c.error();
  }
  c.ok();
}

// AT#SGACT=1,<0|1>: only context 1 exists.
void Radio::sgact(AtCall& c) {
  std::lock_guard lock(mutex_);
  if (c.kind == AtCall::Read) {
    // The query shows the usable path, not the bare flag: an activated context reads 0 while
    // unregistered.
    c.line_(std::string("#SGACT: 1,") + (dataPathUpLocked(c.now) ? "1" : "0"));
    return c.ok();
  }
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  if (p.size() != 2 || p[0] != "1" || (p[1] != "0" && p[1] != "1")) return c.error();
  if (p[1] == "0") {
    contextActive_ = false;
    return c.ok();
  }
  // A refusal leaves contextActive_ as it was.
  if (!registered(psStatLocked(c.now))) return c.cmeError(kActivationRefused);
  contextActive_ = true;
  c.line_("#SGACT: " + contextAddress(scenario_->imsi));
  c.ok();
}

std::span<const AtCommand> Radio::commands() const {
  static constexpr AtCommand kCommands[] = {
      {"+CREG", partHandler<Radio, &Radio::creg>},
      {"+CGREG", partHandler<Radio, &Radio::cgreg>},
      {"+CEREG", partHandler<Radio, &Radio::cereg>},
      {"+COPS", partHandler<Radio, &Radio::cops>},
      {"+CSQ", partHandler<Radio, &Radio::csq>},
      {"+CFUN", partHandler<Radio, &Radio::cfun>},
      {"#SGACT", partHandler<Radio, &Radio::sgact>},
      {"+CTZU", ctzu},
      {"#NOPT", nopt},
  };
  return kCommands;
}

// Handlers that already hold mutex_ call dataPathUpLocked instead.
bool Radio::dataPathUp(DeviceTime now) {
  std::lock_guard lock(mutex_);
  return dataPathUpLocked(now);
}

bool Radio::csRegistered(DeviceTime now) {
  std::lock_guard lock(mutex_);
  return registered(csStat(now));
}

int Radio::psStat(DeviceTime now) {
  std::lock_guard lock(mutex_);
  return psStatLocked(now);
}

std::optional<DeviceTime> Radio::firstCsRegistered(DeviceTime from, DeviceTime to) {
  std::lock_guard lock(mutex_);
  if (scenario_ == nullptr || from > to) return std::nullopt;
  // Registration is constant between the moments something changes, so those are the only
  // candidates.
  std::vector<DeviceTime> candidates{from};
  auto consider = [&](DeviceTime t) {
    // `from` is already in the list, and `to` itself still counts.
    if (t > from && t <= to) candidates.push_back(t);
  };
  const Scenario& s = *scenario_;
  for (const auto& change : s.sim.changes) consider(change.first);
  for (const auto& change : s.csReg.changes) consider(change.first);
  // Only the ends of gaps and off periods matter, since their starts can only take registration
  // away. With from 100, to 500 and a gap from 50 to 300, the candidates are 100 and 300.
  for (const Interval& gap : s.coverageGaps) consider(gap.to);
  for (const Interval& off : offPeriods_) consider(off.to);
  // The sources are mixed, so sorting is what makes the first match the earliest.
  std::sort(candidates.begin(), candidates.end());
  for (DeviceTime t : candidates) {
    if (registered(csStat(t))) return t;
  }
  return std::nullopt;
}

void Radio::boot(Modem& modem) {
  std::lock_guard lock(mutex_);
  // Only a pointer is kept, so the modem's scenario must outlive its use here.
  scenario_ = &modem.scenario();
  cregN_ = cgregN_ = ceregN_ = 0;
  offPeriods_.clear();
  offSince_.reset();
  contextActive_ = false;
}

}  // namespace vm
