// The modem's AT interpreter: exchanges, echo, data phases, fault injection and the command table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lean_mutex.h"
#include "scenario.h"

namespace vm {

class Clock;
class Modem;
class ModemPart;
class Radio;
class Trace;
class Watchdog;
struct AtInstance;

// The answer of one exchange as it arrives over device time.
struct Exchange {
  // Grows a stream (NMEA sentences) with what has been emitted up to `now`. Each call sets
  // streamQuietUntil: the moment before which it adds nothing more unless something comes in from
  // outside (an unsolicited source tells that); left at 0, every read asks the stream again.
  std::function<void(Exchange&, DeviceTime now)> stream;
  DeviceTime streamQuietUntil = 0;

  // A chunk of the answer that arrives at `at`; chunks of the same time arrive in the order added.
  void add(DeviceTime at, std::string_view text);
  // Empties it for the next command, keeping what it has allocated.
  void reset();
  // The text that has arrived by `now`: the chunks due by then, in order of time. It stays valid
  // until the exchange is next changed.
  std::string_view arrived(DeviceTime now);
  // From the moment of the last arrived() to this one it gives what it gave then, unless something
  // is added meanwhile.
  bool steadyAt(DeviceTime now) const { return steadyFrom_ <= now && now < steadyUntil_; }
  std::string_view arrivedText() const { return {text_.data(), arrivedBytes_}; }
  // When the latest chunk arrives; 0 for an empty exchange.
  DeviceTime lastAt() const { return chunks_.empty() ? 0 : chunks_.back().at; }

 private:
  struct Chunk {
    DeviceTime at;
    size_t end;  // where its text ends in text_
  };
  // The chunks in order of time, their texts one after the other in text_: what has arrived is
  // always a beginning of it.
  std::vector<Chunk> chunks_;
  std::string text_;
  size_t arrivedChunks_ = 0;  // the chunks that make up arrivedText()
  size_t arrivedBytes_ = 0;
  DeviceTime steadyFrom_ = 0;
  DeviceTime steadyUntil_ = 0;
};

// One command line handed to a command handler.
struct AtCall {
  enum Kind { Exec, Set, Read, Test };

  Modem& modem;
  AtInstance& instance;
  DeviceTime now;
  std::string_view line;  // the command line without its "\r"; valid while the call lasts
  std::string name;       // "" for "AT", "E" for "ATE0", "&W", "+CREG", "#V24", "$GPSP", ...
  Kind kind = Exec;
  std::string_view args;  // after "=" for Set, a part of `line`
  DeviceTime latency;     // when the answer is there, after `now`
  ModemPart* part;        // the part whose command this is; null outside a command

  // The part whose command this is, as its own class.
  template <class Part>
  Part& partAs() const {
    return static_cast<Part&>(*part);
  }

  // Answer pieces, all at now + latency unless a time is given.
  void raw(std::string_view text);
  void rawAt(DeviceTime at, std::string_view text);
  void line_(std::string_view text);  // "\r\n<text>\r\n"
  void ok();
  void error();
  void cmeError(int n);
  void cmsError(int n);
  // Splits args at commas (quotes kept out).
  std::vector<std::string> params() const;
};

using AtHandler = void (*)(AtCall&);

struct AtCommand {
  const char* name;
  AtHandler handler;
};

// The handler that calls `Handler` of the call's part, a `Part`.
template <class Part, void (Part::*Handler)(AtCall&)>
void partHandler(AtCall& c) {
  (c.partAs<Part>().*Handler)(c);
}

// What happens with the bytes after a "> " prompt, up to Ctrl-Z.
using DataPhase = std::function<void(AtCall&, std::string_view data)>;

struct AtInstance {
  int number = 0;
  Exchange exchange;
  DataPhase dataPhase;     // set while a prompt waits for its data
  std::string dataBuffer;  // data of the phase received so far
  // The ended phase's data while the phase takes it; swapped with dataBuffer, so that both keep
  // their room from one phase to the next and a phase allocates nothing once they have grown.
  std::string dataTaken;
  // Set for a command that gives its data size: that many bytes are data whatever they hold (a
  // Ctrl-Z among them does not end the phase); only a Ctrl-Z after them does. Bytes between the
  // size and that Ctrl-Z reach the phase too, so that it can refuse a size mismatch.
  std::optional<size_t> dataSize;
  bool dataMode = false;                // NMEA data mode: only "+++" is understood
  std::function<void(AtCall&)> escape;  // leaves data mode on "+++"
};

// Modem memory that survives a reboot (ROOT/modem/profile).
struct ModemProfile {
  bool echo = true;
};

// The modem owns its parts (at_commands.h) and registers their commands and unsolicited sources.
// A part that reports unsolicited lines (data arriving on a socket) is asked, under the modem's
// lock, before each command line or data piece replaces an instance's exchange and before each read
// of it, to append what has arrived by `now` to that exchange. While no part has anything that
// could change an exchange (data that came in, a line held back, a close), a read between two
// changes of an exchange's own gives what the last read gave, and is answered from it.
class Modem {
 public:
  Modem(Clock& clock, Trace& trace);
  ~Modem();
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  // Powers the modem up for a new boot.
  void boot(const Scenario& scenario, const std::filesystem::path& modemDir, DeviceTime bootTime);

  // The AT interface of the platform.
  void send(int number, std::string_view bytes, DeviceTime now);
  std::string received(int number, DeviceTime now);
  // The same copied into `buf`: at most `size` bytes, the count returned.
  size_t received(int number, DeviceTime now, char* buf, size_t size);

  const Scenario& scenario() const { return *scenario_; }
  Clock& clock() const { return clock_; }
  Trace& trace() const { return trace_; }
  Radio& radio() const { return *radio_; }
  Watchdog& watchdog() const { return *watchdog_; }
  DeviceTime bootTime() const { return bootTime_; }
  const std::filesystem::path& memoryDir() const { return modemDir_; }

  // Echo as set by ATE and saved by AT&W.
  bool echo = true;
  void saveProfile();

 private:
  struct Registered {
    AtHandler handler;
    ModemPart* part;
  };
  // Adds a part with its commands; the first entry of a name wins, as a scan of the table would.
  void add(std::unique_ptr<ModemPart> part);
  void dispatch(AtInstance& inst, std::string_view line, DeviceTime now);
  bool applyFault(AtCall& call);
  void collectUnsolicited(AtInstance& inst, DeviceTime now);
  bool unsolicitedPending(const AtInstance& inst) const;

  Clock& clock_;
  Trace& trace_;
  std::vector<std::unique_ptr<ModemPart>> parts_;  // in boot order
  std::vector<ModemPart*> unsolicited_;            // the parts that report unsolicited lines
  std::unordered_map<std::string, Registered> byName_;
  Radio* radio_ = nullptr;
  Watchdog* watchdog_ = nullptr;
  LeanMutex mutex_;
  const Scenario* scenario_ = nullptr;
  std::filesystem::path modemDir_;
  DeviceTime bootTime_ = 0;
  AtInstance instances_[2];
  std::string lastName_;  // the command dispatched last, and its handler
  const Registered* last_ = nullptr;
  std::map<size_t, int> faultSeen_;  // index into scenario's atFaults -> matching commands seen
};

// A decimal command parameter within [low, high]; false for anything else.
bool atNumber(std::string_view text, long low, long high, long& out);
// A DNS name or dotted address: nothing that could make a URL or a connection name another
// server.
bool isHostName(const std::string& host);

// Latency of a simple command's answer.
constexpr DeviceTime kSimpleLatency = 10000;

}  // namespace vm
