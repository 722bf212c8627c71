// The scripted broker: one thread that accepts the device's TLS connections one after another.
#include "scripted_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// Waits until `fd` is readable or the stop pipe is; false when stopping.
bool waitReadable(int fd, int stop) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

std::string publishPacket(const std::string& topic, const std::string& payload,
                          unsigned char first) {
  std::string out(1, static_cast<char>(first));
  size_t remaining = 2 + topic.size() + payload.size();
  // Seven bits go into each byte, lowest first, with the top bit set while more follow: a 10-byte
  // topic and a 188-byte payload make 200, written as 0xC8 (72 + 128) and 0x01. No packet
  // identifier is counted, so `first` must stand for QoS 0.
  do {
    unsigned char digit = remaining % 128;
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (remaining > 0);
  out += static_cast<char>(topic.size() >> 8);
  out += static_cast<char>(topic.size() & 0xFF);
  return out + topic + payload;
}

ScriptedBroker::ScriptedBroker(const vmtest::Pki& pki, const std::string& serverHost,
                               std::vector<std::string> steps, int deafSessions)
    : steps_(std::move(steps)), deafSessions_(deafSessions) {
  // A device that goes away while a step is written must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  vmtest::Pki::ServerFiles server = pki.server(serverHost);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, server.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, server.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx_, pki.caCert().c_str(), nullptr) != 1) {
    throw std::runtime_error("scripted broker: TLS context");
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back. The
  // socket listens before the thread starts: a device may connect as soon as the constructor
  // returns.
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted broker: listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedBroker::~ScriptedBroker() {
  if (thread_.joinable()) {
    // The byte is never read, so the pipe stays readable and waitReadable() returns false from
    // then on, in session() and then in serve(). Descriptors and context are released after the
    // join, as the thread uses them until then.
    char one = 1;
    (void)!::write(stop_[1], &one, 1);
    thread_.join();
  }
  for (int fd : {listen_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(ctx_);
}

int ScriptedBroker::connects() {
  std::lock_guard lock(mutex_);
  return connects_;
}

int ScriptedBroker::pings() {
  std::lock_guard lock(mutex_);
  return pings_;
}

std::vector<std::string> ScriptedBroker::published() {
  std::lock_guard lock(mutex_);
  return published_;
}

void ScriptedBroker::serve() {
  while (waitReadable(listen_, stop_[0])) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Sessions run one at a time on this thread; a further connection waits in the listen queue
    // until this one is over.
    if (SSL_accept(ssl) == 1) session(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  }
}

bool ScriptedBroker::nextStep(SSL* ssl, std::string_view before) {
  std::string bytes(before);
  {
    std::lock_guard lock(mutex_);
    // The position is shared by all connections and never goes back: with steps a, b, c, a second
    // SUBACK takes a, a PUBLISH takes b, and the second SUBACK after a reconnect takes c. The lock
    // ends before the write, so a slow device does not hold up the getters.
    if (nextStep_ < steps_.size()) bytes += steps_[nextStep_++];
  }
  return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

// Reads the device's packets by their remaining length until it goes away; a new connection
// from it ends this one, as its old socket is closed first.
void ScriptedBroker::session(SSL* ssl) {
  int fd = SSL_get_fd(ssl);
  std::string in;
  int subscribes = 0;
  bool deaf = false;
  {
    std::lock_guard lock(mutex_);
    // This session's own CONNECT is still unread and not counted: with deafSessions_ 1 the first
    // session sees 0 and is deaf, the next sees 1 and is not.
    deaf = connects_ < deafSessions_;
  }
  for (;;) {
    if (deaf && subscribes == 2) {
      // Hung: nothing more is read or written; the connection ends when the device closes it
      // (its next connect closes the old socket first) or the broker stops.
      char probe;
      while (waitReadable(fd, stop_[0])) {
        // The peek leaves the data in the socket and sees the end only when no data lies before
        // it; behind unread data, POLLRDHUP tells that the device has closed. Unread data also
        // makes waitReadable() return at once, hence the sleep.
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return;
    }
    char buf[4096];
    // Bytes that OpenSSL has already decrypted do not make the socket readable: of a 5000-byte
    // record 904 are left after the first read, and a poll could wait for ever with them at hand.
    int n = SSL_pending(ssl) > 0 || waitReadable(fd, stop_[0]) ? SSL_read(ssl, buf, sizeof buf) : 0;
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    for (;;) {
      size_t remaining = 0;
      size_t k = 0;
      size_t multiplier = 1;
      bool whole = false;
      // The reverse of publishPacket(): 0xC8 0x01 gives 72 + 1 * 128 = 200 with k = 2, so the body
      // starts at index 3.
      while (1 + k < in.size() && k < 4) {
        unsigned char digit = static_cast<unsigned char>(in[1 + k]);
        remaining += (digit & 0x7F) * multiplier;
        multiplier *= 128;
        ++k;
        if ((digit & 0x80) == 0) {
          whole = true;
          break;
        }
      }
      // A packet that is not yet whole stays in `in` until further reads complete it.
      if (!whole || in.size() < 1 + k + remaining) break;
      unsigned char type = static_cast<unsigned char>(in[0]);
      std::string body = in.substr(1 + k, remaining);
      in.erase(0, 1 + k + remaining);
      if (type == 0x10) {
        {
          std::lock_guard lock(mutex_);
          // Counted before the CONNACK goes out, so a device that has its answer is already in
          // connects(); pings and payloads are recorded before their answers too.
          ++connects_;
        }
        static const char connack[] = {0x20, 0x02, 0x00, 0x00};
        if (SSL_write(ssl, connack, sizeof connack) <= 0) return;
      } else if (type == 0x82 && body.size() >= 2) {
        const char suback[] = {static_cast<char>(0x90), 0x03, body[0], body[1], 0x00};
        std::string_view ack(suback, sizeof suback);
        if (++subscribes == 2) {
          if (!nextStep(ssl, ack)) return;
        } else if (SSL_write(ssl, suback, sizeof suback) <= 0) {
          return;
        }
      } else if (type == 0xC0) {
        {
          std::lock_guard lock(mutex_);
          ++pings_;
        }
        static const char pingresp[] = {static_cast<char>(0xD0), 0x00};
        if (SSL_write(ssl, pingresp, sizeof pingresp) <= 0) return;
      } else if ((type & 0xF0) == 0x30 && body.size() >= 2) {
        size_t topicLen =
            static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1]);
        {
          std::lock_guard lock(mutex_);
          // The payload is taken from right after the topic, as at QoS 0, where no packet
          // identifier lies between. A topic length beyond the body is cut to the body's end and
          // records an empty payload, where substr() would otherwise throw.
          published_.push_back(body.substr(std::min(body.size(), 2 + topicLen)));
        }
        if (!nextStep(ssl)) return;
      }
    }
  }
}

}  // namespace e2e
