// The SMS store of the virtual module: arrivals from the scenario, reading, deleting, sending.
#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "at_commands.h"
#include "radio.h"
#include "trace.h"

namespace vm {

namespace {

constexpr int kPositions = 30;
// 3GPP 27.005 error numbers.
constexpr int kInvalidIndex = 321;
constexpr int kNoNetworkService = 331;
constexpr int kOperationNotAllowed = 302;

struct Message {
  bool read = false;
  std::time_t stamp = 0;  // world time of the service centre's time stamp
  std::string sender;
  std::string text;
};

// A scenario arrival by what it is, not by where its line stands: a root run again with an edited
// scenario still knows which arrivals it has taken in.
struct ArrivalKey {
  DeviceTime at;
  std::string sender;
  std::string text;
  auto operator<=>(const ArrivalKey&) const = default;
};

// Only touched by command handlers, under the modem's lock.
struct SmsStore {
  std::array<std::optional<Message>, kPositions> slots;
  // Arrivals taken in across all boots, with how many of that same arrival (the scenario may
  // send one text twice at one time).
  std::map<ArrivalKey, int> delivered;
  DeviceTime checkedUpTo = 0;  // no arrival can enter before this moment any more
  // Every arrival sent before this moment has entered: until then a look finds nothing new.
  DeviceTime quietUntil = 0;
  int nextReference = 1;
  std::filesystem::path file;
};

class Sms final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override;
  void boot(Modem& modem) override;

 private:
  SmsStore& store() { return store_; }
  void save();
  void load(const Scenario& scenario);
  void takeArrivals(const Modem& modem, DeviceTime now);
  void cmgr(AtCall& c);
  void cmgd(AtCall& c);
  void cpms(AtCall& c);
  void cmgs(AtCall& c);

  SmsStore store_;
};

// One message is one line of the store file and of the trace.
std::string escape(std::string_view text, bool blanks) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case ' ':
        out += blanks ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char e = text[++i];
    out += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 's' ? ' ' : e;
  }
  return out;
}

// "arrived <device us> <count> =<sender> <text>" is an arrival of the scenario that already
// entered the store (that many times); "message <position> <read|unread> <epoch seconds> <sender>
// <text>" is a stored message, with the sender's blanks and the text's line ends and backslashes
// escaped. Stores of older runs name arrivals by their place in the scenario ("delivered <n>").
ArrivalKey keyOf(const SmsArrival& a) { return ArrivalKey{a.at, a.sender, a.text}; }

}  // namespace

void Sms::save() {
  const SmsStore& s = store();
  std::ostringstream out;
  out << "# SMS store of the virtual modem\n";
  for (const auto& [key, count] : s.delivered) {
    // The sender after a '=', so that an empty one is still a word.
    out << "arrived " << key.at << ' ' << count << " =" << escape(key.sender, true) << ' '
        << escape(key.text, false) << "\n";
  }
  for (int i = 0; i < kPositions; ++i) {
    const auto& m = s.slots[i];
    if (!m) continue;
    out << "message " << i + 1 << ' ' << (m->read ? "read" : "unread") << ' '
        << static_cast<long long>(m->stamp) << ' ' << escape(m->sender, true) << ' '
        << escape(m->text, false) << "\n";
  }
  writeMemoryFile(s.file, out.str());
}

void Sms::load(const Scenario& scenario) {
  SmsStore& s = store();
  std::ifstream in(s.file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "arrived") {
      DeviceTime at = 0;
      int count = 0;
      std::string sender;
      if (!(words >> at >> count >> sender) || count < 1 || sender[0] != '=') continue;
      sender.erase(0, 1);
      std::string text;
      std::getline(words, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      s.delivered[ArrivalKey{at, unescape(sender), unescape(text)}] = count;
    } else if (kind == "delivered") {
      size_t n = 0;
      if (words >> n && n >= 1 && n <= scenario.sms.size()) {
        s.delivered[keyOf(scenario.sms[n - 1])]++;
      }
    } else if (kind == "message") {
      int position = 0;
      std::string status, sender;
      long long stamp = 0;
      if (!(words >> position >> status >> stamp >> sender)) continue;
      if (position < 1 || position > kPositions) continue;
      std::string text;
      std::getline(words, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      s.slots[position - 1] = Message{status == "read", static_cast<std::time_t>(stamp),
                                      unescape(sender), unescape(text)};
    }
  }
}

// Arrivals are taken in lazily, whenever the store is used: each enters at the first moment since
// it was sent at which the module was on, registered and in coverage, and the store had room.
void Sms::takeArrivals(const Modem& modem, DeviceTime now) {
  SmsStore& s = store();
  if (now < s.quietUntil) {
    s.checkedUpTo = now;
    return;
  }
  const Scenario& scenario = modem.scenario();
  struct Due {
    DeviceTime at;
    size_t arrival;
  };
  std::vector<Due> due;
  // The nth arrival of one key in the scenario is taken in once n of that key are.
  std::map<ArrivalKey, int> seen;
  DeviceTime nextSent =
      std::numeric_limits<DeviceTime>::max();  // the first arrival still to be sent
  bool waiting = false;                        // one sent already waits for coverage or room
  for (size_t i = 0; i < scenario.sms.size(); ++i) {
    ArrivalKey key = keyOf(scenario.sms[i]);
    int nth = seen[key]++;
    auto done = s.delivered.find(key);
    if (done != s.delivered.end() && nth < done->second) continue;
    if (scenario.sms[i].at > now) {
      nextSent = std::min(nextSent, scenario.sms[i].at);
      continue;
    }
    DeviceTime from = std::max({scenario.sms[i].at, modem.bootTime(), s.checkedUpTo});
    if (auto at = modem.radio().firstCsRegistered(from, now)) {
      due.push_back({*at, i});
    } else {
      waiting = true;
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  bool changed = false;
  for (const Due& d : due) {
    auto free = std::find_if(s.slots.begin(), s.slots.end(), [](const auto& m) { return !m; });
    if (free == s.slots.end()) {
      waiting = true;
      break;  // memory full: the network keeps the rest for later
    }
    const SmsArrival& a = scenario.sms[d.arrival];
    *free = Message{false, scenario.worldStart + static_cast<std::time_t>(a.at / 1000000), a.sender,
                    a.text};
    s.delivered[keyOf(a)]++;
    int position = static_cast<int>(free - s.slots.begin()) + 1;
    modem.trace().line("sms.log", d.at,
                       "from=" + a.sender + " index=" + std::to_string(position) +
                           " text=" + escape(a.text, false));
    changed = true;
  }
  s.checkedUpTo = now;
  s.quietUntil = waiting ? 0 : nextSent;
  if (changed) save();
}

namespace {

bool parsePosition(std::string_view text, int& out) {
  long value = 0;
  if (text.size() > 4 || !atNumber(text, 0, 9999, value)) return false;
  out = static_cast<int>(value);
  return true;
}

std::string stampText(std::time_t stamp) {
  std::tm tm{};
  gmtime_r(&stamp, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d,%02d:%02d:%02d+00", tm.tm_year % 100,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// AT+CMGF=<0|1>: our store answers in text mode whatever is set; the setting is only accepted.
void cmgf(AtCall& c) {
  if (c.kind == AtCall::Read) {
    c.line_("+CMGF: 1");
    return c.ok();
  }
  if (c.kind != AtCall::Set || (c.args != "0" && c.args != "1")) return c.error();
  c.ok();
}

}  // namespace

void Sms::cmgr(AtCall& c) {
  int position = 0;
  if (c.kind != AtCall::Set || !parsePosition(c.args, position)) return c.error();
  if (position < 1 || position > kPositions) return c.cmsError(kInvalidIndex);
  takeArrivals(c.modem, c.now);
  auto& m = store().slots[position - 1];
  if (!m) return c.ok();
  c.raw("\r\n+CMGR: \"" + std::string(m->read ? "REC READ" : "REC UNREAD") + "\",\"" + m->sender +
        "\",\"\",\"" + stampText(m->stamp) + "\"\r\n" + m->text + "\r\n");
  c.ok();
  if (!m->read) {
    m->read = true;
    save();
  }
}

// AT+CMGD=<index>[,<flag>]: flag 0 deletes that position, 1 to 3 every read message (the store
// holds received messages only), 4 everything.
void Sms::cmgd(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  int position = 0;
  int flag = 0;
  if (p.size() > 2 || !parsePosition(p[0], position)) return c.error();
  if (p.size() == 2 && (!parsePosition(p[1], flag) || flag > 4)) return c.error();
  if (flag == 0 && (position < 1 || position > kPositions)) return c.cmsError(kInvalidIndex);
  takeArrivals(c.modem, c.now);
  SmsStore& s = store();
  for (int i = 0; i < kPositions; ++i) {
    auto& m = s.slots[i];
    if (!m) continue;
    if ((flag == 0 && i + 1 == position) || (flag >= 1 && flag <= 3 && m->read) || flag == 4) {
      m.reset();
    }
  }
  save();
  c.ok();
}

// AT+CPMS? tells how many messages the store holds and how many positions it has, for the three
// memories (read and delete, write and send, receive), which here are all the one SIM store.
// AT+CPMS=<mem1>[,<mem2>[,<mem3>]] selects memories: only "SM" is there to select.
void Sms::cpms(AtCall& c) {
  if (c.kind == AtCall::Test) {
    c.line_("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")");
    return c.ok();
  }
  if (c.kind != AtCall::Read && c.kind != AtCall::Set) return c.error();
  if (c.kind == AtCall::Set) {
    auto p = c.params();
    if (p.empty() || p.size() > 3) return c.error();
    for (const std::string& memory : p) {
      if (memory != "SM") return c.cmsError(kOperationNotAllowed);
    }
  }
  takeArrivals(c.modem, c.now);
  const SmsStore& s = store();
  int used = static_cast<int>(
      std::count_if(s.slots.begin(), s.slots.end(), [](const auto& m) { return m.has_value(); }));
  char text[96];
  if (c.kind == AtCall::Read) {
    std::snprintf(text, sizeof text, "+CPMS: \"SM\",%d,%d,\"SM\",%d,%d,\"SM\",%d,%d", used,
                  kPositions, used, kPositions, used, kPositions);
  } else {
    std::snprintf(text, sizeof text, "+CPMS: %d,%d,%d,%d,%d,%d", used, kPositions, used, kPositions,
                  used, kPositions);
  }
  c.line_(text);
  c.ok();
}

// AT+CMGS=<number>: the prompt, then the text up to Ctrl-Z, which the modem core collects.
void Sms::cmgs(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  if (p.size() != 1 || p[0].empty()) return c.error();
  if (!c.modem.radio().csRegistered(c.now)) return c.cmsError(kNoNetworkService);
  std::string number = p[0];
  c.raw("\r\n> ");
  c.instance.dataPhase = [this, number](AtCall& phase, std::string_view text) {
    // Coverage may have gone while the text was typed.
    if (!phase.modem.radio().csRegistered(phase.now)) {
      phase.raw("\x1a");
      return phase.cmsError(kNoNetworkService);
    }
    int reference = store().nextReference;
    store().nextReference = reference % 255 + 1;
    phase.modem.trace().line("sms.log", phase.now, "to=" + number + " text=" + escape(text, false));
    phase.raw("\x1a\r\n+CMGS: " + std::to_string(reference) + "\r\n");
    phase.ok();
  };
}

std::span<const AtCommand> Sms::commands() const {
  static constexpr AtCommand kCommands[] = {
      {"+CMGF", cmgf},
      {"+CMGR", partHandler<Sms, &Sms::cmgr>},
      {"+CMGD", partHandler<Sms, &Sms::cmgd>},
      {"+CMGS", partHandler<Sms, &Sms::cmgs>},
      {"+CPMS", partHandler<Sms, &Sms::cpms>},
  };
  return kCommands;
}

void Sms::boot(Modem& modem) {
  SmsStore& s = store();
  s = SmsStore{};
  s.file = modem.memoryDir() / "sms";
  s.checkedUpTo = modem.bootTime();
  load(modem.scenario());
}

std::unique_ptr<ModemPart> makeSmsPart() { return std::make_unique<Sms>(); }

}  // namespace vm
