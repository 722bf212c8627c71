// One TLS client connection of the virtual modem to a real peer, with a reader thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer_probe.h"
#include "scenario.h"

namespace vm {

enum class TlsVersion { Tls10, Tls11, Tls12, Tls13 };

// Where to connect and whom to expect there.
struct TlsTarget {
  std::string address;  // numeric IPv4 of the (mapped) endpoint
  int port = 0;
  std::string verifyHost;  // the name the firmware asked for: the peer's certificate must match it
  TlsVersion version = TlsVersion::Tls12;
  bool clientAuth = true;  // present the client certificate and key
};

// PEM texts from the secure data store, seen where they are kept (the store's copies): a
// connection attempt that is refused needs none of them, so none is copied for it. They must
// outlive the open() they are given to.
struct TlsCredentials {
  std::string_view caPem;
  std::string_view certPem;
  std::string_view keyPem;
};

// Makes OpenSSL load, once in this process, what every TLS context and key decode of it looks up
// the first time (its algorithms, the key decoders): a fork server that calls it before forking
// spares each boot that start. Nothing of a connection is made: no context, key or session
// survives it, so every boot still loads its own trust and identity and verifies its peer.
void warmTls();

// A block of data that came in from the peer.
struct TlsArrival {
  DeviceTime at;                // device time at which it came in
  std::uint64_t receivedTotal;  // bytes received on the connection, this block included
};

// The connection reads on a helper thread that sleeps in poll() while nothing comes, so an idle
// connection costs nothing. Whatever comes in waits in a pending buffer until taken. The buffer
// holds at most kMaxPending bytes, as a modem's does: the rest stays with TCP, whose flow control
// then holds the peer back, until a read makes room. The thread
// makes notifyFd() readable whenever data or the peer's close came in, which is what the clock's
// reply hold waits for.
class SecureSocket {
 public:
  static constexpr size_t kMaxPending = 16384;

  SecureSocket() = default;
  ~SecureSocket();
  SecureSocket(const SecureSocket&) = delete;
  SecureSocket& operator=(const SecureSocket&) = delete;

  // Connects and completes the handshake, checking the peer's chain against the CA and its name
  // against target.verifyHost. Blocks the caller for the real time it takes (bounded by time-outs).
  // On failure returns false with the reason in `why`; nothing is left open.
  bool open(const TlsTarget& target, const TlsCredentials& credentials, std::string& why);
  void close();
  bool isOpen() const { return ssl_ != nullptr; }

  // Takes in what the kernel holds for the connection now, without waiting, stamped `now`.
  void poll(DeviceTime now);
  // Waits (in real time, at most `limit`) until the peer is done with what it was sent before, so
  // that all it answered to that is in, then takes it in, stamped `now`. Without a probe of the
  // peer it only takes in what is there.
  void settle(std::chrono::milliseconds limit, DeviceTime now);
  // Writes all of `data`. False when the connection is gone (the peer closed it, or it failed).
  bool write(std::string_view data, DeviceTime now);

  bool peerClosed();
  DeviceTime closedAt();
  size_t pending();
  std::uint64_t takenTotal();
  // Removes and returns at most `max` pending bytes.
  std::string take(size_t max);
  // The blocks that came in since the last call.
  // Appends what arrived since the last call to `into` (whose room it keeps), and forgets it.
  void takeArrivals(std::vector<TlsArrival>& into);
  // Whether takeArrivals() would give anything, at the cost of one atomic load.
  bool hasArrivals() const { return hasArrivals_; }

  int notifyFd() const { return notify_[0]; }
  // Tells whether the peer has dealt with what it was sent (nullptr: it cannot be told).
  std::shared_ptr<PeerProbe> peerProbe() const { return probe_; }
  void drainNotify();

  // "TLSv1.2" and the like, once open.
  std::string protocol() const;

 private:
  enum class Drain { Idle, WantWrite, Closed };
  Drain drainLocked(DeviceTime at);  // ioMutex_ held
  void readLoop();
  void signal();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;  // the TCP connection of fd_ came up
  int stop_[2] = {-1, -1};
  int notify_[2] = {-1, -1};
  int room_[2] = {-1, -1};  // readable when a take made room in the pending buffer
  std::thread reader_;
  std::shared_ptr<PeerProbe> probe_;

  std::mutex ioMutex_;  // the SSL object: one user at a time
  std::mutex stateMutex_;
  std::string pending_;
  std::uint64_t receivedTotal_ = 0;
  std::uint64_t takenTotal_ = 0;
  std::vector<TlsArrival> arrivals_;
  std::condition_variable arrived_;  // with stateMutex_: more came in, or the peer closed
  // Whether arrivals_ holds anything, for a look without the lock: the AT layer asks on every read.
  std::atomic<bool> hasArrivals_{false};
  // Written under stateMutex_; read without it by peerClosed(), which the AT layer asks often.
  std::atomic<bool> peerClosed_{false};
  DeviceTime closedAt_ = 0;
  bool fullTraced_ = false;  // the buffer's first filling is traced, once a connection
};

}  // namespace vm
