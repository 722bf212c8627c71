// A TLS client connection of the virtual modem through OpenSSL, read by a helper thread.
#include "secure_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

#include "at_commands.h"
#include "clock.h"
#include "host_sockets.h"
#include "trace.h"

namespace vm {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
constexpr std::chrono::milliseconds kWriteTimeout{10000};

// A write to a connection the peer has reset raises SIGPIPE in the writing thread; the modem
// must see that as a failed write, not end the process. The signal is blocked around the call
// and a SIGPIPE it raised is taken back, so nothing changes for the rest of the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Stored keys carry no pass phrase; an encrypted one is refused instead of asking a terminal.
int noPassPhrase(char*, int, int, void*) { return 0; }

std::string openSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool waitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The socket's pending error (taking it): for a connection under way, 0 until it fails.
int pendingError(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

int versionCode(TlsVersion v) {
  switch (v) {
    case TlsVersion::Tls10:
      return TLS1_VERSION;
    case TlsVersion::Tls11:
      return TLS1_1_VERSION;
    case TlsVersion::Tls12:
      return TLS1_2_VERSION;
    case TlsVersion::Tls13:
      break;
  }
  return TLS1_3_VERSION;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Trusts the stored CA certificates only, never the host's own trust store.
bool loadTrust(SSL_CTX* ctx, std::string_view caPem, std::string& why) {
  BioPtr bio = memoryBio(caPem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();
  if (count == 0) why = "no usable CA certificate stored";
  return count > 0;
}

bool loadIdentity(SSL_CTX* ctx, const TlsCredentials& c, std::string& why) {
  BioPtr certBio = memoryBio(c.certPem);
  X509* cert = PEM_read_bio_X509(certBio.get(), nullptr, noPassPhrase, nullptr);
  if (cert == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1) {
    X509_free(cert);
    why = openSslError("client certificate unusable");
    return false;
  }
  X509_free(cert);
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, noPassPhrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  ERR_clear_error();
  BioPtr keyBio = memoryBio(c.keyPem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassPhrase, nullptr);
  bool ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) why = openSslError("client key unusable or not the certificate's");
  return ok;
}

bool isIpv4(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

void warmTls() {
  if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
    SSL_free(SSL_new(ctx));
    SSL_CTX_free(ctx);
  }
  // A key block that decodes to nothing still looks up every decoder a stored key needs.
  BioPtr key = memoryBio("-----BEGIN RSA PRIVATE KEY-----\nMAA=\n-----END RSA PRIVATE KEY-----\n");
  EVP_PKEY_free(PEM_read_bio_PrivateKey(key.get(), nullptr, noPassPhrase, nullptr));
  // The key exchange of a handshake.
  EVP_PKEY_free(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ERR_clear_error();
}

SecureSocket::~SecureSocket() { close(); }

bool SecureSocket::open(const TlsTarget& target, const TlsCredentials& credentials,
                        std::string& why) {
  close();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target.port));
  if (::inet_pton(AF_INET, target.address.c_str(), &addr.sin_addr) != 1) {
    why = "endpoint " + target.address + " is not an IPv4 address";
    close();
    return false;
  }
  // Nobody there to take it (a broker that is down): the kernel tells so for less than the
  // attempt costs, and the answer is the attempt's.
  if (nobodyListensAt(addr)) {
    why = std::string("connect: ") + std::strerror(ECONNREFUSED);
    close();
    return false;
  }
  fd_ = takeHostSocket(SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    close();
    return false;
  }
  int started = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (started != 0 && errno != EINPROGRESS) {
    why = std::string("connect: ") + std::strerror(errno);
    close();
    return false;
  }
  // On loopback the peer's answer is mostly in by the time connect returns: a refusal is then
  // told at once, without a wait.
  int soError = pendingError(fd_);
  if (started != 0 && soError == 0) {
    if (!waitFor(fd_, POLLOUT, Steady::now() + kConnectTimeout)) {
      why = "connect: timed out";
      close();
      return false;
    }
    soError = pendingError(fd_);
  }
  if (soError != 0) {
    why = std::string("connect: ") + std::strerror(soError);
    close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connected_ = true;

  // The context (and the decoding of the stored key, the costly part) only once a peer is there:
  // a broker that is down costs a refused connect per attempt, not a key decode.
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    why = openSslError("no TLS context");
    close();
    return false;
  }
  int version = versionCode(target.version);
  SSL_CTX_set_min_proto_version(ctx_, version);
  SSL_CTX_set_max_proto_version(ctx_, version);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (!loadTrust(ctx_, credentials.caPem, why) ||
      (target.clientAuth && !loadIdentity(ctx_, credentials, why))) {
    close();
    return false;
  }

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    why = openSslError("no TLS session");
    close();
    return false;
  }
  // The name checked is the one the firmware asked for, not the loopback address it maps to.
  bool nameSet =
      isIpv4(target.verifyHost)
          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target.verifyHost.c_str()) == 1
          : SSL_set_tlsext_host_name(ssl_, target.verifyHost.c_str()) == 1 &&
                SSL_set1_host(ssl_, target.verifyHost.c_str()) == 1;
  if (!nameSet) {
    why = openSslError("host name not usable for verification");
    close();
    return false;
  }
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  auto deadline = Steady::now() + kHandshakeTimeout;
  for (;;) {
    ERR_clear_error();
    SigpipeBlock guard;
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int e = SSL_get_error(ssl_, r);
    bool waited = false;
    if (e == SSL_ERROR_WANT_READ) waited = waitFor(fd_, POLLIN, deadline);
    if (e == SSL_ERROR_WANT_WRITE) waited = waitFor(fd_, POLLOUT, deadline);
    if (waited) continue;
    long verify = SSL_get_verify_result(ssl_);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      why = "handshake: timed out";
    } else if (verify != X509_V_OK) {
      why = std::string("peer not verified: ") + X509_verify_cert_error_string(verify);
    } else {
      why = openSslError("handshake failed");
    }
    close();
    return false;
  }

  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(notify_, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(room_, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    close();
    return false;
  }
  probe_ = PeerProbe::forSocket(fd_);
  reader_ = std::thread([this] { readLoop(); });
  return true;
}

void SecureSocket::close() {
  if (reader_.joinable()) {
    char one = 1;
    (void)!::write(stop_[1], &one, 1);
    reader_.join();
  }
  // What a session left on this thread's error queue is not the next one's to report; a socket
  // that never had one (a refused connection attempt) left nothing there.
  bool hadTls = ssl_ != nullptr || ctx_ != nullptr;
  if (ssl_ != nullptr) {
    SigpipeBlock guard;
    SSL_shutdown(ssl_);  // one try at close_notify; the peer may be gone already
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (hadTls) ERR_clear_error();
  probe_.reset();
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  // A socket whose connection never came up has no peer to tell: it goes on the helper thread.
  if (fd_ >= 0 && !connected_) {
    closeHostSocketLater(fd_);
    fd_ = -1;
  }
  connected_ = false;
  for (int* fd : {&fd_, &stop_[0], &stop_[1], &notify_[0], &notify_[1], &room_[0], &room_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  std::lock_guard state(stateMutex_);
  pending_.clear();
  receivedTotal_ = 0;
  takenTotal_ = 0;
  arrivals_.clear();
  hasArrivals_ = false;
  peerClosed_ = false;
  closedAt_ = 0;
  fullTraced_ = false;
}

SecureSocket::Drain SecureSocket::drainLocked(DeviceTime at) {
  {
    std::lock_guard state(stateMutex_);
    if (peerClosed_) return Drain::Closed;
  }
  size_t room = 0;
  {
    std::lock_guard state(stateMutex_);
    room = kMaxPending - std::min(kMaxPending, pending_.size());
  }
  std::string got;
  Drain result = Drain::Idle;
  char buf[16384];
  while (got.size() < room) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, std::min(sizeof buf, room - got.size()), &n) == 1) {
      got.append(buf, n);
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_WANT_WRITE) {
      result = Drain::WantWrite;
      break;
    }
    // A close_notify, an end of stream without one, a reset or a protocol error: either way the
    // connection carries nothing more.
    ERR_clear_error();
    result = Drain::Closed;
    break;
  }
  if (got.empty() && result != Drain::Closed) return result;
  bool fullNow = false;
  {
    std::lock_guard state(stateMutex_);
    if (!got.empty()) {
      pending_ += got;
      receivedTotal_ += got.size();
      arrivals_.push_back(TlsArrival{at, receivedTotal_});
      hasArrivals_ = true;
      fullNow = pending_.size() >= kMaxPending && !fullTraced_;
      fullTraced_ = fullTraced_ || fullNow;
    }
    if (result == Drain::Closed) {
      peerClosed_ = true;
      closedAt_ = at;
    }
  }
  arrived_.notify_all();
  if (fullNow) {
    trace_.line("ssl.log", at,
                "receive buffer full (" + std::to_string(kMaxPending) +
                    " bytes): the peer is held back until it is read");
  }
  signal();
  return result;
}

void SecureSocket::signal() {
  char one = 1;
  (void)!::write(notify_[1], &one, 1);  // a full pipe is signalled already
}

void SecureSocket::drainNotify() {
  char buf[256];
  while (notify_[0] >= 0 && ::read(notify_[0], buf, sizeof buf) > 0) {
  }
}

void SecureSocket::readLoop() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  short events = POLLIN;
  for (;;) {
    // With the pending buffer full the connection is not looked at until a take makes room.
    bool full = pending() >= kMaxPending;
    pollfd fds[3] = {{full ? -1 : fd_, events, 0}, {stop_[0], POLLIN, 0}, {room_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      char drained[64];
      while (::read(room_[0], drained, sizeof drained) > 0) {
      }
    }
    if (full && fds[2].revents == 0) continue;
    // Stamped before the SSL lock: the clock's lock is never taken while holding ours.
    DeviceTime at = clock_.now();
    std::lock_guard io(ioMutex_);
    Drain d = drainLocked(at);
    if (d == Drain::Closed) return;
    events = d == Drain::WantWrite ? POLLOUT : POLLIN;
  }
}

void SecureSocket::poll(DeviceTime now) {
  if (ssl_ == nullptr) return;
  std::lock_guard io(ioMutex_);
  drainLocked(now);
}

void SecureSocket::settle(std::chrono::milliseconds limit, DeviceTime now) {
  if (ssl_ == nullptr) return;
  if (probe_ != nullptr) {
    // A peer at rest is told at the first look, which is what a write to an idle connection
    // costs; one still answering is given up to `limit`. The next look comes as soon as more of
    // its answer is in, or else after a wait that doubles from look to look: a peer busy for a
    // while is seldom done a millisecond later, and each look costs two questions to the kernel
    // and a read of every peer thread's state.
    constexpr std::chrono::milliseconds kLongestWait{8};
    auto deadline = Steady::now() + limit;
    std::chrono::milliseconds wait{1};
    for (;;) {
      std::uint64_t before = 0;
      {
        std::lock_guard state(stateMutex_);
        before = receivedTotal_;
      }
      if (probe_->done()) break;
      auto left = deadline - Steady::now();
      if (left <= Steady::duration::zero()) break;
      std::unique_lock state(stateMutex_);
      arrived_.wait_for(state, std::min<Steady::duration>(wait, left),
                        [&] { return receivedTotal_ != before || peerClosed_; });
      wait = std::min(wait * 2, kLongestWait);
    }
  }
  poll(now);
}

bool SecureSocket::write(std::string_view data, DeviceTime now) {
  if (ssl_ == nullptr) return false;
  SigpipeBlock guard;
  std::lock_guard io(ioMutex_);
  if (drainLocked(now) == Drain::Closed) return false;
  auto deadline = Steady::now() + kWriteTimeout;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) == 1) {
      done += n;
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    if ((e == SSL_ERROR_WANT_WRITE && waitFor(fd_, POLLOUT, deadline)) ||
        (e == SSL_ERROR_WANT_READ && waitFor(fd_, POLLIN, deadline))) {
      continue;
    }
    ERR_clear_error();
    ok = false;
    break;
  }
  if (!ok) {
    std::lock_guard state(stateMutex_);
    if (!peerClosed_) {
      peerClosed_ = true;
      closedAt_ = now;
    }
  } else {
    // A write may have read records into the session that the reader thread cannot see.
    drainLocked(now);
  }
  return ok;
}

bool SecureSocket::peerClosed() { return peerClosed_; }

DeviceTime SecureSocket::closedAt() {
  std::lock_guard state(stateMutex_);
  return closedAt_;
}

size_t SecureSocket::pending() {
  std::lock_guard state(stateMutex_);
  return pending_.size();
}

std::uint64_t SecureSocket::takenTotal() {
  std::lock_guard state(stateMutex_);
  return takenTotal_;
}

std::string SecureSocket::take(size_t max) {
  std::string out;
  {
    std::lock_guard state(stateMutex_);
    size_t n = std::min(max, pending_.size());
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    takenTotal_ += n;
  }
  // The session may hold data that a drain left for want of room and that the socket will not
  // signal again: the reader looks once more.
  if (!out.empty() && room_[1] >= 0) {
    char one = 1;
    (void)!::write(room_[1], &one, 1);  // a full pipe has told the reader already
  }
  return out;
}

void SecureSocket::takeArrivals(std::vector<TlsArrival>& into) {
  if (!hasArrivals_) return;
  std::lock_guard state(stateMutex_);
  into.insert(into.end(), arrivals_.begin(), arrivals_.end());
  arrivals_.clear();
  hasArrivals_ = false;
}

std::string SecureSocket::protocol() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

}  // namespace vm
