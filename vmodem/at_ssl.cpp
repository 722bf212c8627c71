// Secure socket 1 of the virtual modem: its profile, the secure data store and the connection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "at_commands.h"
#include "at_fields.h"
#include "clock.h"
#include "radio.h"
#include "secure_socket.h"
#include "secure_store.h"
#include "trace.h"

namespace vm {

namespace {

constexpr DeviceTime kPeerLatency = 50000;   // added to a real peer's own time
constexpr DeviceTime kTenthSecond = 100000;  // unit of the receive time-out
constexpr size_t kMaxSecureData = 16384;
constexpr size_t kMaxReceive = 4096;
constexpr const char* kTrace = "ssl.log";

// Only touched by command handlers, the unsolicited source and answer streams, all under the
// modem's lock.
struct SecureSocket1 {
  bool enabled = false;
  int ringMode = 0;  // 1: "SSLSRING: 1,<pending>" when data comes in
  TlsVersion version = TlsVersion::Tls12;
  bool clientAuth = false;
  std::unique_ptr<SecureStore> store;
  std::unique_ptr<SecureSocket> socket;  // set from a successful #SSLD until replaced or reset
  int instance = 0;                      // the AT instance that connected; it gets the lines
  std::string host;                      // as the firmware named it
  int port = 0;
  bool closeTraced = false;
  std::vector<TlsArrival> unannounced;
  // The #SSLRECV that waits for data in its answer stream (by its number, 0 for none) and the
  // instance it waits on: its data is not announced while the stream is that instance's.
  std::uint32_t waitingReceive = 0;
  std::uint32_t receives = 0;  // waits numbered so far
  AtInstance* receiveOn = nullptr;
  DeviceTime receiveEarliest = 0;  // the waiting one's answer is not there before this
  DeviceTime receiveDeadline = 0;  // the end of its time-out
  size_t receiveLimit = 0;         // the most it reads
  Modem* modem = nullptr;          // the modem of this boot
};

// The answer stream of a waiting #SSLRECV. It holds only the socket and the wait's number, so
// that it fits in std::function's own room (no allocation for a receive of every pass). That room
// is two pointers at a pointer's alignment: a 64-bit number, 8-aligned on the 32-bit ARM, would
// not fit there.
struct ReceiveStream {
  SecureSocket1* socket;
  std::uint32_t wait;
  void operator()(Exchange& e, DeviceTime now) const;
};

// The part: secure socket 1 and its unsolicited lines.
class Ssl final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override;
  void boot(Modem& modem) override;
  bool reportsUnsolicited() const override { return true; }
  void collectUnsolicited(AtInstance& inst, DeviceTime now) override;
  bool unsolicitedPending(const AtInstance& inst) const override;

  SecureSocket1 socket1;
};

SecureSocket1& sock1(AtCall& c) { return c.partAs<Ssl>().socket1; }

const char* typeName(SecureDataType type) {
  switch (type) {
    case SecureDataType::ClientCertificate:
      return "client certificate";
    case SecureDataType::CaCertificate:
      return "CA certificate";
    case SecureDataType::PrivateKey:
      break;
  }
  return "private key";
}

bool connected(SecureSocket1& s) { return s.socket && !s.socket->peerClosed(); }

void traceClosedOnce(SecureSocket1& s, DeviceTime now) {
  if (s.closeTraced || !s.socket || !s.socket->peerClosed()) return;
  s.closeTraced = true;
  s.modem->trace().line(kTrace, now, "socket 1 closed by the peer");
}

void dropConnection(SecureSocket1& s) {
  s.socket.reset();
  s.unannounced.clear();
  s.waitingReceive = 0;
  s.closeTraced = false;
}

// Whether an #SSLRECV still waits: its stream ends it when its answer is decided, and the next
// command or data on its instance replaces the stream, which ends the wait as well.
bool receiveWaits(const SecureSocket1& s) {
  if (s.waitingReceive == 0 || s.receiveOn == nullptr) return false;
  const ReceiveStream* stream = s.receiveOn->exchange.stream.target<ReceiveStream>();
  return stream != nullptr && stream->wait == s.waitingReceive;
}

// Whether the connection has anything for announceArrivals or an #SSLRECV stream to look at:
// data came in, a line is held back, or the peer closed.
bool connectionEventsWait(const SecureSocket1& s) {
  return s.socket && (!s.unannounced.empty() || s.socket->hasArrivals() || s.socket->peerClosed());
}

// Announces data that came in since the last call on the instance that connected. A line never
// goes before what the exchange already holds: the modem keeps it back until the answer of the
// command in progress is out. Data that comes in while the data path is down is held back until
// the path is up again.
void announceArrivals(SecureSocket1& s, AtInstance& inst, DeviceTime now) {
  if (!s.socket || inst.number != s.instance) return;
  if (s.unannounced.empty() && !s.socket->hasArrivals()) return;  // the common case: nothing came
  s.socket->takeArrivals(s.unannounced);
  if (s.unannounced.empty() || receiveWaits(s) || !s.modem->radio().dataPathUp(now)) return;
  if (s.ringMode == 1) {
    std::uint64_t taken = s.socket->takenTotal();
    for (const TlsArrival& a : s.unannounced) {
      if (a.receivedTotal <= taken) continue;  // already read by #SSLRECV
      DeviceTime at = std::max(a.at, inst.exchange.lastAt());
      if (!s.modem->radio().dataPathUp(a.at)) at = std::max(at, now);
      char ring[48];
      int n = std::snprintf(ring, sizeof ring, "\r\nSSLSRING: 1,%llu\r\n",
                            static_cast<unsigned long long>(a.receivedTotal - taken));
      inst.exchange.add(at, std::string_view(ring, static_cast<size_t>(n)));
    }
  }
  s.unannounced.clear();
}

// Room for the answer to an #SSLRECV of the most it may ask for.
using ReceiveAnswerRoom = char[kMaxReceive + 48];

// "#SSLRECV: <size>" and the data, written into `room`; the view is valid while `room` is.
std::string_view receiveAnswer(std::string_view data, ReceiveAnswerRoom& room) {
  size_t size = std::min(data.size(), kMaxReceive);
  int head = std::snprintf(room, sizeof room, "\r\n#SSLRECV: %zu\r\n", size);
  size_t n = static_cast<size_t>(head);
  std::memcpy(room + n, data.data(), size);
  n += size;
  static constexpr char kTail[] = "\r\n\r\nOK\r\n";
  std::memcpy(room + n, kTail, sizeof kTail - 1);
  return {room, n + sizeof kTail - 1};
}

// AT#SSLEN=1,<0|1>: switching the socket off is refused while it carries a connection; one the
// peer has closed goes with it.
void sslen(AtCall& c) {
  SecureSocket1& s = sock1(c);
  if (c.kind == AtCall::Read) {
    c.line_(std::string("#SSLEN: 1,") + (s.enabled ? "1" : "0"));
    return c.ok();
  }
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  if (p.size() != 2 || p[0] != "1" || (p[1] != "0" && p[1] != "1")) return c.error();
  if (p[1] == "0") {
    if (s.socket) s.socket->poll(c.now);
    if (connected(s)) return c.error();
    dropConnection(s);
  }
  s.enabled = p[1] == "1";
  c.ok();
}

// AT#SSLCFG=1,<cid>,<packet size>,<inactivity s>,<default to>,<transmit to>,<ring mode>: only the
// ring mode changes what our modem does; the inactivity time-out is kept but never closes the
// connection (the firmware's keep-alive comes less often than it).
void sslcfg(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  long cid = 0, packet = 0, inactivity = 0, defaultTo = 0, transmitTo = 0, ring = 0;
  if (p.size() != 7 || p[0] != "1" || !atNumber(p[1], 1, 6, cid) ||
      !atNumber(p[2], 0, 1500, packet) || !atNumber(p[3], 0, 65535, inactivity) ||
      !atNumber(p[4], 10, 5000, defaultTo) || !atNumber(p[5], 0, 255, transmitTo) ||
      !atNumber(p[6], 0, 1, ring)) {
    return c.error();
  }
  sock1(c).ringMode = static_cast<int>(ring);
  c.ok();
}

// AT#SSLSECCFG2=1,<version>: 0 TLS 1.0, 1 TLS 1.1, 2 TLS 1.2, 3 TLS 1.3; the connection uses
// exactly that version.
void sslseccfg2(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  long version = 0;
  if (p.size() != 2 || p[0] != "1" || !atNumber(p[1], 0, 3, version)) return c.error();
  sock1(c).version = static_cast<TlsVersion>(version);
  c.ok();
}

// AT#SSLSECCFG=1,<cipher suite>,<auth mode>,<cert format>: suites chosen by the server (0),
// authentication of the server (1) or of both sides (2), PEM data (1). Our modem always checks
// the server, so mode 0 (no authentication) is refused.
void sslseccfg(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  long auth = 0;
  if (p.size() != 4 || p[0] != "1" || p[1] != "0" || !atNumber(p[2], 1, 2, auth) || p[3] != "1") {
    return c.error();
  }
  sock1(c).clientAuth = auth == 2;
  c.ok();
}

// AT#SSLSECDATA=1,<action>,<type>[,<size>]: 0 delete, 1 store (size bytes after the prompt), 2
// read. What is stored is never traced, only its kind and size.
void sslsecdata(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  SecureSocket1& s = sock1(c);
  auto p = c.params();
  long action = 0, typeNumber = 0;
  if (p.size() < 3 || p[0] != "1" || !atNumber(p[1], 0, 2, action) ||
      !atNumber(p[2], 0, 2, typeNumber)) {
    return c.error();
  }
  SecureDataType type = *secureDataType(static_cast<int>(typeNumber));
  std::string head = "#SSLSECDATA: 1," + std::to_string(typeNumber);
  if (action == 0) {
    if (p.size() != 3 || !s.store->erase(type)) return c.error();
    s.modem->trace().line(kTrace, c.now, std::string("secure data ") + typeName(type) + " deleted");
    return c.ok();
  }
  if (action == 2) {
    if (p.size() != 3) return c.error();
    const auto& pem = s.store->get(type);
    if (!pem) {
      c.raw("\r\n" + head + "\r\nNo data stored\r\n");
      return c.ok();
    }
    // A private key never leaves the modem: only that one is stored, and its size.
    if (type == SecureDataType::PrivateKey) {
      c.raw("\r\n" + head + "\r\n" + std::to_string(pem->size()) + " bytes stored\r\n");
      return c.ok();
    }
    std::string text = *pem;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    c.raw("\r\n" + head + "\r\n" + text + "\r\n");
    return c.ok();
  }
  long size = 0;
  if (p.size() != 4 || !atNumber(p[3], 1, kMaxSecureData, size)) return c.error();
  c.raw("\r\n> ");
  c.instance.dataSize = static_cast<size_t>(size);
  c.instance.dataPhase = [&s, type, size](AtCall& phase, std::string_view data) {
    bool ok = data.size() == static_cast<size_t>(size) && isPemOf(type, data);
    ok = ok && s.store->put(type, data);
    s.modem->trace().line(kTrace, phase.now,
                          std::string("secure data ") + typeName(type) + " of " +
                              std::to_string(data.size()) + " bytes " +
                              (ok ? "stored" : "refused"));
    phase.raw(ok ? "\x1a\r\nOK\r\n" : "\x1a\r\nERROR\r\n");
  };
}

// AT#SSLD=1,<port>,"<host>",<closure type 0>,<command mode 1>[,<time-out>]: connects to where the
// scenario maps the named host and port, checking the peer against the stored CA and the named
// host. A socket that still carries a connection is not dialled again: ERROR, and the connection
// stays as it was, as on a real module; one the peer has closed is freed first.
void ssld(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  SecureSocket1& s = sock1(c);
  auto p = c.params();
  long port = 0, timeout = 0;
  if (p.size() < 5 || p.size() > 6 || p[0] != "1" || !atNumber(p[1], 1, 65535, port) ||
      !isHostName(p[2]) || p[3] != "0" || p[4] != "1" ||
      (p.size() == 6 && !atNumber(p[5], 0, 65535, timeout))) {
    return c.error();
  }
  if (!s.enabled) return c.error();
  const std::string& host = p[2];
  std::string named = host + ":" + std::to_string(port);
  if (s.socket) s.socket->poll(c.now);
  if (connected(s)) {
    s.modem->trace().line(kTrace, c.now, "connect " + named + " refused: socket 1 is connected");
    return c.error();
  }
  dropConnection(s);
  auto fail = [&](const std::string& why) {
    s.modem->trace().line(kTrace, c.now, "connect " + named + " failed: " + why);
    c.latency = kPeerLatency;
    c.error();
  };
  if (!s.modem->radio().dataPathUp(c.now)) return fail("no data path");
  std::optional<Route> route = c.modem.scenario().routeTo(host, static_cast<int>(port));
  if (!route) return fail("not mapped");
  const std::string& toHost = route->host;
  const int toPort = route->port;
  TlsCredentials credentials;
  const auto& ca = s.store->get(SecureDataType::CaCertificate);
  if (!ca) return fail("no CA certificate stored");
  credentials.caPem = *ca;
  if (s.clientAuth) {
    const auto& cert = s.store->get(SecureDataType::ClientCertificate);
    const auto& key = s.store->get(SecureDataType::PrivateKey);
    if (!cert || !key) return fail("no client certificate or key stored");
    credentials.certPem = *cert;
    credentials.keyPem = *key;
  }
  TlsTarget target{toHost, toPort, host, s.version, s.clientAuth};
  auto socket = std::make_unique<SecureSocket>(c.modem.trace(), c.modem.clock());
  std::string why;
  std::string endpoint = " (" + toHost + ":" + std::to_string(toPort) + ")";
  if (!socket->open(target, credentials, why)) return fail(why + endpoint);
  s.modem->trace().line(kTrace, c.now, "connect " + named + endpoint + " " + socket->protocol());
  s.socket = std::move(socket);
  s.instance = c.instance.number;
  s.host = host;
  s.port = static_cast<int>(port);
  c.latency = kPeerLatency;
  c.ok();
}

// AT#SSLH=1: closes connection 1 and frees the socket, dropping what was not read; OK also when
// there was none.
void sslh(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  SecureSocket1& s = sock1(c);
  auto p = c.params();
  if (p.size() != 1 || p[0] != "1") return c.error();
  if (s.socket) {
    s.modem->trace().line(kTrace, c.now, "socket 1 closed");
    dropConnection(s);
  }
  c.ok();
}

// AT#SSLSEND=1[,<time-out>]: the prompt, then the data up to Ctrl-Z into the TLS stream.
void sslsend(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  SecureSocket1& s = sock1(c);
  AtField p[2];
  size_t count = splitAtFields(c.args, p, std::size(p));
  long timeout = 0;
  if (count > 2 || p[0] != "1" || (count == 2 && !atNumber(p[1].view(), 0, 65535, timeout))) {
    return c.error();
  }
  // A connection the peer has already closed is no connection: no prompt, as for none at all.
  if (!connected(s) || !s.modem->radio().dataPathUp(c.now)) {
    traceClosedOnce(s, c.now);
    return c.error();
  }
  c.raw("\r\n> ");
  c.instance.dataPhase = [&s](AtCall& phase, std::string_view data) {
    if (!s.socket) return phase.raw("\x1a\r\nERROR\r\n");
    if (!s.modem->radio().dataPathUp(phase.now)) {
      s.modem->trace().line(kTrace, phase.now, "send failed: no data path");
      return phase.raw("\x1a\r\nERROR\r\n");
    }
    // What the peer sent before this data (a retained message after an acknowledgement, say)
    // is in before the write, so that it cannot pass for the answer to it.
    std::chrono::milliseconds grace(phase.modem.scenario().replyGraceUs / 1000);
    s.socket->settle(grace, phase.now);
    s.socket->drainNotify();
    if (!s.socket->write(data, phase.now)) {
      traceClosedOnce(s, phase.now);
      return phase.raw("\x1a\r\nNO CARRIER\r\n");
    }
    s.modem->trace().line(kTrace, phase.now, "send " + std::to_string(data.size()) + " bytes");
    // The peer's answer must be in before a time jump lets the firmware look for it; a peer
    // that has taken the data in and gone back to sleep has nothing to answer.
    // The probe goes with the hold; the look itself captures only its address, which keeps the
    // callback in std::function's own room.
    std::function<bool()> peerDone;
    std::shared_ptr<PeerProbe> probe = s.socket->peerProbe();
    if (PeerProbe* look = probe.get()) peerDone = [look] { return look->done(); };
    s.modem->clock().holdForReply(s.socket->notifyFd(), grace, std::move(peerDone),
                                  std::move(probe));
    phase.raw("\x1a\r\nOK\r\n");
  };
}

// AT#SSLRECV=1,<max>[,<time-out in tenths of a second>]: what is pending, or what comes within
// the time-out, or "#SSLRECV: 0"; NO CARRIER once the peer has closed and all was read.
void sslrecv(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  SecureSocket1& s = sock1(c);
  // Every pass with the broker comes here: the arguments are checked in place.
  AtField p[3];
  size_t count = splitAtFields(c.args, p, std::size(p));
  long max = 0, timeout = 0;
  if (count < 2 || count > 3 || p[0] != "1" || !atNumber(p[1].view(), 1, kMaxReceive, max) ||
      (count == 3 && !atNumber(p[2].view(), 0, 6000, timeout))) {
    return c.error();
  }
  if (!s.socket || !s.modem->radio().dataPathUp(c.now)) return c.error();
  // What came in by now is read by this command, not announced ahead of its answer.
  s.socket->poll(c.now);
  if (s.socket->pending() > 0) {
    std::string data = s.socket->take(static_cast<size_t>(max));
    s.modem->trace().line(kTrace, c.now, "recv " + std::to_string(data.size()) + " bytes");
    ReceiveAnswerRoom answer;
    return c.raw(receiveAnswer(data, answer));
  }
  if (s.socket->peerClosed()) {
    traceClosedOnce(s, c.now);
    return c.line_("NO CARRIER");
  }
  ReceiveAnswerRoom answer;
  if (timeout == 0) return c.raw(receiveAnswer("", answer));
  // Nothing yet: the answer is decided lazily, each time the firmware looks, from what came in
  // (and when) up to the end of the time-out.
  s.receiveEarliest = c.now + c.latency;
  s.receiveDeadline = c.now + static_cast<DeviceTime>(timeout) * kTenthSecond;
  s.receiveLimit = static_cast<size_t>(max);
  s.waitingReceive = ++s.receives;
  s.receiveOn = &c.instance;
  s.socket->takeArrivals(s.unannounced);  // all read already: nothing is pending
  s.unannounced.clear();
  c.instance.exchange.stream = ReceiveStream{&s, s.waitingReceive};
}

void ReceiveStream::operator()(Exchange& e, DeviceTime now) const {
  SecureSocket1& s = *socket;
  DeviceTime deadline = s.receiveDeadline;
  // The firmware looks every few milliseconds; mostly nothing came and the time-out is ahead.
  if (now < deadline && s.socket && !connectionEventsWait(s)) {
    e.streamQuietUntil = deadline;
    return;
  }
  if (s.waitingReceive != wait || !s.socket) return;
  s.socket->takeArrivals(s.unannounced);
  ReceiveAnswerRoom answer;
  if (!s.unannounced.empty() && s.unannounced.front().at <= deadline && s.socket->pending() > 0) {
    std::string data = s.socket->take(s.receiveLimit);
    DeviceTime at = std::max(s.receiveEarliest, s.unannounced.front().at);
    s.modem->trace().line(kTrace, at, "recv " + std::to_string(data.size()) + " bytes");
    e.add(at, receiveAnswer(data, answer));
    s.unannounced.clear();
  } else if (s.socket->peerClosed() && s.socket->closedAt() <= deadline) {
    DeviceTime at = std::max(s.receiveEarliest, s.socket->closedAt());
    traceClosedOnce(s, at);
    e.add(at, "\r\nNO CARRIER\r\n");
  } else if (now >= deadline) {
    e.add(deadline, receiveAnswer("", answer));
  } else {
    return;
  }
  s.waitingReceive = 0;
}

}  // namespace

std::span<const AtCommand> Ssl::commands() const {
  static constexpr AtCommand kCommands[] = {
      {"#SSLEN", sslen},         {"#SSLCFG", sslcfg},         {"#SSLSECCFG2", sslseccfg2},
      {"#SSLSECCFG", sslseccfg}, {"#SSLSECDATA", sslsecdata}, {"#SSLD", ssld},
      {"#SSLSEND", sslsend},     {"#SSLRECV", sslrecv},       {"#SSLH", sslh},
  };
  return kCommands;
}

void Ssl::collectUnsolicited(AtInstance& inst, DeviceTime now) {
  announceArrivals(socket1, inst, now);
}

// For any instance: a stream may wait on another than the one that connected.
bool Ssl::unsolicitedPending(const AtInstance&) const { return connectionEventsWait(socket1); }

// A boot ends every connection; the profile starts from the modem's defaults, the store keeps
// what it holds.
void Ssl::boot(Modem& modem) {
  SecureSocket1& s = socket1;
  dropConnection(s);
  s = SecureSocket1{};
  s.modem = &modem;
  s.store = std::make_unique<SecureStore>(modem.memoryDir() / "secure");
}

std::unique_ptr<ModemPart> makeSslPart() { return std::make_unique<Ssl>(); }

}  // namespace vm
