// The modem's AT interpreter.
#include "modem.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_map>

#include "at_commands.h"
#include "clock.h"
#include "radio.h"
#include "trace.h"
#include "watchdog.h"

namespace vm {

namespace {

// Command names and fault patterns are ASCII: other bytes stay as they are, as in the C locale.
void makeUpper(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Works on a copy, so the caller's text keeps its case: applyFault compares with the copy but
// traces the line as it was sent.
std::string upper(std::string_view s) {
  std::string out(s);
  makeUpper(out);
  return out;
}

// The command's name, upper case, made in the call's own string.
void setName(AtCall& call, std::string_view name) {
  call.name.assign(name.data(), name.size());
  makeUpper(call.name);
}

}  // namespace

// Looks from the back for the place of the new chunk and puts its text at the matching offset.
// With "AB" due at 100 and "CD" at 300, adding "x" at 200 makes the text "ABxCD" with ends 2, 3
// and 5. The strict comparison puts a chunk behind others of the same time.
void Exchange::add(DeviceTime at, std::string_view text) {
  size_t i = chunks_.size();
  while (i > 0 && chunks_[i - 1].at > at) --i;
  size_t begin = i == 0 ? 0 : chunks_[i - 1].end;
  if (i == chunks_.size()) {
    text_.append(text);
  } else {
    // Due before chunks already added (an answer behind a stream's later sentences): it goes
    // between them.
    text_.insert(begin, text);
    // Must come before the chunk is inserted below, while `i` is still the first of the later
    // chunks.
    for (size_t k = i; k < chunks_.size(); ++k) chunks_[k].end += text.size();
  }
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i), Chunk{at, begin + text.size()});
  // An insertion among the chunks already counted makes the count wrong, so the next arrived()
  // counts afresh; until then arrivedText() is empty.
  if (i < arrivedChunks_) {
    arrivedChunks_ = 0;
    arrivedBytes_ = 0;
  }
  // No unsigned time is below 0, so steadyAt() is false until arrived() has run again.
  steadyUntil_ = 0;
}

void Exchange::reset() {
  chunks_.clear();
  text_.clear();
  stream = nullptr;
  streamQuietUntil = 0;
  arrivedChunks_ = 0;
  arrivedBytes_ = 0;
  steadyUntil_ = 0;
}

std::string_view Exchange::arrived(DeviceTime now) {
  if (stream) {
    // Cleared before each call, so that a stream which sets nothing is asked again at the next
    // read.
    streamQuietUntil = 0;
    stream(*this, now);
  }
  // A read for an earlier time than the last one counts from the start; otherwise the count goes
  // on from where it stood.
  if (arrivedChunks_ > 0 && chunks_[arrivedChunks_ - 1].at > now) arrivedChunks_ = 0;
  while (arrivedChunks_ < chunks_.size() && chunks_[arrivedChunks_].at <= now) ++arrivedChunks_;
  arrivedBytes_ = arrivedChunks_ > 0 ? chunks_[arrivedChunks_ - 1].end : 0;
  steadyFrom_ = now;
  // With chunks due at 10000 and 20000, a read at 12000 holds from 12000 up to but not including
  // 20000, the moment the next chunk is due.
  steadyUntil_ = arrivedChunks_ < chunks_.size() ? chunks_[arrivedChunks_].at
                                                 : std::numeric_limits<DeviceTime>::max();
  if (stream) steadyUntil_ = std::min(steadyUntil_, streamQuietUntil);
  return arrivedText();
}

void AtCall::rawAt(DeviceTime at, std::string_view text) { instance.exchange.add(at, text); }
void AtCall::raw(std::string_view text) { rawAt(now + latency, text); }
// Four bytes go to the two line ends, so text of up to 252 bytes uses the stack buffer and longer
// text a string.
void AtCall::line_(std::string_view text) {
  // The lines of a pass's answers fit here: framed without the heap.
  char framed[256];
  if (text.size() + 4 <= sizeof framed) {
    // NOLINTBEGIN(bugprone-not-null-terminated-result): bytes with their length, no string
    std::memcpy(framed, "\r\n", 2);
    std::memcpy(framed + 2, text.data(), text.size());
    std::memcpy(framed + 2 + text.size(), "\r\n", 2);
    // NOLINTEND(bugprone-not-null-terminated-result)
    return raw(std::string_view(framed, text.size() + 4));
  }
  std::string l = "\r\n";
  l += text;
  l += "\r\n";
  raw(l);
}
void AtCall::ok() { raw("\r\nOK\r\n"); }
void AtCall::error() { raw("\r\nERROR\r\n"); }
void AtCall::cmeError(int n) { line_("+CME ERROR: " + std::to_string(n)); }
void AtCall::cmsError(int n) { line_("+CMS ERROR: " + std::to_string(n)); }

// Quotes only switch whether a comma splits, and are dropped: 1,"a,b", gives three values, 1 then
// a,b then an empty one. Empty args give one empty value, so the result is never empty.
std::vector<std::string> AtCall::params() const {
  std::vector<std::string> out;
  out.reserve(8);
  std::string cur;
  bool quoted = false;
  size_t run = 0;  // start of the plain bytes not yet in `cur`
  for (size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (c != '"' && (c != ',' || quoted)) continue;
    cur.append(args, run, i - run);
    run = i + 1;
    if (c == '"') {
      quoted = !quoted;
    } else {
      out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next value is
      // built in it.
      cur.clear();
    }
  }
  cur.append(args, run);
  out.push_back(std::move(cur));
  return out;
}

// Nine digits at most keep the value below 10^9, which a 32-bit long holds, so the sum cannot
// overflow. A sign or a space is refused. `out` stays unchanged for malformed text but is
// overwritten by a number outside the range.
bool atNumber(std::string_view text, long low, long high, long& out) {
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out = 0;
  for (char c : text) out = out * 10 + (c - '0');
  return out >= low && out <= high;
}

bool isHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

Modem::Modem(Clock& clock, Trace& trace) : clock_(clock), trace_(trace) {
  add(makeBasicPart());
  add(makeSimPart());
  // The radio boots before the SMS store, which asks it about service.
  auto radio = std::make_unique<Radio>();
  // Taken before the move empties `radio`; the object stays where it is, owned by parts_, for as
  // long as the modem lives.
  radio_ = radio.get();
  add(std::move(radio));
  add(makeGnssPart());
  add(makeSmsPart());
  add(makeSslPart());
  add(makeHttpPart());
  auto watchdog = std::make_unique<Watchdog>(clock, trace);
  watchdog_ = watchdog.get();
  add(std::move(watchdog));
}

// Defined here because the header only declares ModemPart, and deleting the parts needs the whole
// class.
Modem::~Modem() = default;

void Modem::add(std::unique_ptr<ModemPart> part) {
  for (const AtCommand& command : part->commands()) {
    byName_.emplace(command.name, Registered{command.handler, part.get()});
  }
  if (part->reportsUnsolicited()) unsolicited_.push_back(part.get());
  parts_.push_back(std::move(part));
}

void Modem::collectUnsolicited(AtInstance& inst, DeviceTime now) {
  for (ModemPart* part : unsolicited_) part->collectUnsolicited(inst, now);
}

bool Modem::unsolicitedPending(const AtInstance& inst) const {
  for (const ModemPart* part : unsolicited_) {
    if (part->unsolicitedPending(inst)) return true;
  }
  return false;
}

void Modem::boot(const Scenario& scenario, const std::filesystem::path& modemDir,
                 DeviceTime bootTime) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so the scenario must outlive its use by the modem and its parts.
  scenario_ = &scenario;
  modemDir_ = modemDir;
  bootTime_ = bootTime;
  std::filesystem::create_directories(modemDir_);
  for (int i = 0; i < 2; ++i) instances_[i] = AtInstance{};
  for (int i = 0; i < 2; ++i) instances_[i].number = i;
  faultSeen_.clear();
  echo = true;
  std::ifstream profile(modemDir_ / "profile");
  std::string key;
  int value = 0;
  // A missing file or a value that is no number ends the loop, and echo keeps the default set
  // above.
  while (profile >> key >> value) {
    if (key == "echo") echo = value != 0;
  }
  // Last, so that the parts find this boot's scenario, memory directory and boot time in the
  // modem. They boot under the modem's lock.
  for (const auto& part : parts_) part->boot(*this);
}

void Modem::saveProfile() {
  writeMemoryFile(modemDir_ / "profile", echo ? "echo 1\n" : "echo 0\n");
}

void Modem::send(int number, std::string_view bytes, DeviceTime now) {
  std::lock_guard lock(mutex_);
  AtInstance& inst = instances_[number & 1];
  collectUnsolicited(inst, now);
  // What was left unread of the previous answer is gone from here on, also when the bytes are only
  // a piece of data.
  inst.exchange.reset();
  if (inst.dataPhase) {
    // Raw data after a prompt: everything up to Ctrl-Z, which ends the phase; it may come in
    // several pieces.
    if (inst.dataSize) {
      // With a size of 10 and 4 bytes held, a piece of 8 gives 6 to the data and leaves 2 to be
      // searched for Ctrl-Z. The min keeps the subtraction from wrapping once more than the size
      // is held.
      size_t missing = *inst.dataSize - std::min(*inst.dataSize, inst.dataBuffer.size());
      size_t sized = std::min(missing, bytes.size());
      inst.dataBuffer.append(bytes.substr(0, sized));
      bytes.remove_prefix(sized);
    }
    auto end = bytes.find('\x1a');
    inst.dataBuffer.append(bytes.substr(0, end));
    if (end == std::string_view::npos) return;
    // The phase is moved out and the instance cleared before the call, so that the phase can set
    // up another prompt without it being wiped afterwards. Its data view ends with the call.
    DataPhase phase = std::move(inst.dataPhase);
    inst.dataPhase = nullptr;
    inst.dataSize.reset();
    inst.dataTaken.swap(inst.dataBuffer);
    inst.dataBuffer.clear();
    AtCall call{*this, inst, now, {}, {}, AtCall::Exec, {}, kSimpleLatency, nullptr};
    phase(call, inst.dataTaken);
    inst.dataTaken.clear();
    return;
  }
  if (inst.dataMode) {
    // Nothing is kept between calls in data mode, so "+++" counts only when it comes whole in one
    // piece; other bytes are dropped.
    if (bytes.find("+++") != std::string_view::npos && inst.escape) {
      AtCall call{*this, inst, now, "+++", "+++", AtCall::Exec, {}, kSimpleLatency, nullptr};
      inst.dataMode = false;
      auto escape = std::move(inst.escape);
      inst.escape = nullptr;
      escape(call);
    }
    return;
  }
  std::string_view line = bytes;
  // Decided before the dispatch, so a command that turns echo off is still echoed itself.
  if (echo) inst.exchange.add(now, bytes);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  dispatch(inst, line, now);
}

std::string Modem::received(int number, DeviceTime now) {
  std::lock_guard lock(mutex_);
  AtInstance& inst = instances_[number & 1];
  collectUnsolicited(inst, now);
  // Copied while the lock is held, since the view would not outlast the next change of the
  // exchange.
  return std::string(inst.exchange.arrived(now));
}

size_t Modem::received(int number, DeviceTime now, char* buf, size_t size) {
  std::lock_guard lock(mutex_);
  AtInstance& inst = instances_[number & 1];
  // The firmware looks every few milliseconds, mostly while nothing changes.
  if (!inst.exchange.steadyAt(now) || unsolicitedPending(inst)) {
    collectUnsolicited(inst, now);
    inst.exchange.arrived(now);
  }
  std::string_view text = inst.exchange.arrivedText();
  // Reading consumes nothing: each call copies from the start of the answer, and what does not fit
  // in `size` is left out.
  size_t n = std::min(text.size(), size);
  std::memcpy(buf, text.data(), n);
  return n;
}

// Every fault line counts every command it matches; the first line whose window holds this
// command answers it. So two lines on the same command count the same commands.
bool Modem::applyFault(AtCall& call) {
  const auto& faults = scenario_->atFaults;
  if (faults.empty()) return false;
  const AtFault* chosen = nullptr;
  std::string line = upper(call.line);
  for (size_t i = 0; i < faults.size(); ++i) {
    const AtFault& f = faults[i];
    // Both sides are upper case, so the prefix matches whatever case the firmware or the scenario
    // uses.
    if (line.rfind(upper(f.command), 0) != 0) continue;
    int seen = ++faultSeen_[i];
    // With nth 2 and count 3 the window holds the 2nd, 3rd and 4th match. The loop goes on after a
    // choice so that later lines still count this command.
    if (chosen == nullptr && seen >= f.nth && seen < f.nth + f.count) chosen = &f;
  }
  if (chosen == nullptr) return false;
  trace_.line("faults.log", call.now, "AT fault on " + std::string(call.line));
  if (chosen->kind == AtFaultKind::Error) call.error();
  // The text goes out as given, with no line ends added; a Silent fault adds nothing. In each case
  // the command's handler does not run.
  if (chosen->kind == AtFaultKind::Text) call.raw(chosen->text);
  return true;
}

void Modem::dispatch(AtInstance& inst, std::string_view line, DeviceTime now) {
  AtCall call{*this, inst, now, line, {}, AtCall::Exec, {}, kSimpleLatency, nullptr};
  auto isAt = [](std::string_view l) {
    return l.size() >= 2 && (l[0] == 'A' || l[0] == 'a') && (l[1] == 'T' || l[1] == 't');
  };
  if (!isAt(line)) {
    call.error();
    return;
  }
  std::string_view rest = line.substr(2);
  if (rest.empty()) {
    call.name = "";
  } else if (rest[0] == '+' || rest[0] == '#' || rest[0] == '$') {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '=' && rest[end] != '?') ++end;
    if (end == rest.size()) end = std::string_view::npos;
    setName(call, rest.substr(0, end));
    if (end == std::string_view::npos) {
      call.kind = AtCall::Exec;
    } else if (rest.substr(end, 2) == "=?") {
      call.kind = AtCall::Test;
    } else if (rest[end] == '?') {
      call.kind = AtCall::Read;
    } else {
      call.kind = AtCall::Set;
      call.args = rest.substr(end + 1);
    }
  } else if (rest[0] == '&') {
    call.name = upper(rest.substr(0, 2));
    // A lone "&" is one byte long, and substr throws when it starts past the end.
    call.args = rest.substr(std::min<size_t>(2, rest.size()));
  } else {
    // "ATE0" becomes the name "E" with args "0", and the kind stays Exec.
    call.name = upper(rest.substr(0, 1));
    call.args = rest.substr(1);
  }
  // Comes before the look-up, so a fault can also answer a command that no part has registered.
  if (applyFault(call)) return;
  // The firmware mostly sends the same command again (it reads the store position by position).
  if (last_ == nullptr || call.name != lastName_) {
    auto found = byName_.find(call.name);
    if (found == byName_.end()) return call.error();
    // Name and entry change together, and only when a command is found. The pointer stays good
    // across boots because byName_ is filled in the constructor alone.
    lastName_ = call.name;
    last_ = &found->second;
  }
  // Handlers cast the part to their own class, so it has to come from the same entry as the
  // handler.
  call.part = last_->part;
  last_->handler(call);
}

}  // namespace vm
