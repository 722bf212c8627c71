// Real TLS and HTTP peers on loopback, started and stopped by the tests.
#include "tls_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(3);
constexpr auto kPollStep = std::chrono::milliseconds(2);
constexpr int kStartAttempts = 3;  // a free port can be taken by someone else before the peer binds

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  // Only the TCP connection is tried and closed again at once, without a byte sent, so the peer
  // under test sees one empty connection before the test's own.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  // A log that does not exist yet reads as an empty string, so the error messages built from it
  // need no check of their own.
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // The socket is bound to port 0 but never listens, which is enough for the kernel to assign a
  // port. After the close anyone may take that port, so the callers below try again with another
  // one.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free TCP port on loopback");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::start(const std::vector<std::string>& argv, const fs::path& log, int port) {
  stop();
  pid_t pid = vmtest::spawn(argv, log);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
  auto limit = Steady::now() + kStartLimit;
  // A connection alone does not tell who accepted it: another process may have taken the port. So
  // the question about pid_ comes first, and accepts() connects only once that one holds.
  while (!vmtest::listensOn(pid_, port) || !accepts(port)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped by this waitpid(), so its number may go to another process; kept
      // in pid_, it would be signalled by a later stop().
      pid_ = -1;
      throw std::runtime_error(argv[0] + " exited before listening on port " +
                               std::to_string(port) + ":\n" + readAll(log));
    }
    if (Steady::now() > limit) {
      // Stopped before the log is read, so that what the program writes while it ends is in the
      // message too.
      stop();
      throw std::runtime_error(argv[0] + " never listened on port " + std::to_string(port) + ":\n" +
                               readAll(log));
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto limit = Steady::now() + kStopLimit;
  int status = 0;
  // 0 means still running; the child's pid means it is gone and reaped. After 3 s SIGKILL follows,
  // which cannot be ignored, so the waitpid() without WNOHANG comes to an end. With pid_ at -1 a
  // second stop(), such as the destructor's, does nothing.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Steady::now() > limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
}

void PeerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Mosquitto::Mosquitto(const vmtest::Pki& pki, const std::string& serverHost,
                     const std::string& extraConfig, const std::string& listenerConfig) {
  vmtest::Pki::ServerFiles server = pki.server(serverHost);
  ::chmod(dir_.path().c_str(), 0755);
  // Each attempt takes a new port and writes the configuration anew for it. A failure of any kind
  // counts, so a mistake in the given configuration also runs three times before its exception
  // reaches the test.
  for (int attempt = 1;; ++attempt) {
    port_ = freeTcpPort();
    std::ofstream conf(dir_.path() / "mosquitto.conf", std::ios::trunc);
    // The order matters: options after the `listener` line belong to that listener, so
    // `extraConfig` goes before it and `listenerConfig` to the end. `extraConfig` must be empty or
    // end in a newline, or its last line would run into `listener`.
    conf << "per_listener_settings false\n"
         << "persistence false\n"
         << "log_dest stdout\n"
         << "log_type all\n"
         // Started as root it would drop to its own user, who may not reach the PKI through the
         // folders of the build tree; a test peer on loopback may keep the test's user.
         << (::geteuid() == 0 ? "user root\n" : "") << extraConfig << "listener " << port_
         << " 127.0.0.1\n"
         << "cafile " << pki.caCert().string() << "\n"
         << "certfile " << server.cert.string() << "\n"
         << "keyfile " << server.key.string() << "\n"
         << "require_certificate true\n"
         << listenerConfig;
    // Closed here so that the buffered text is in the file before mosquitto reads it.
    conf.close();
    try {
      restart();
      return;
    } catch (const std::exception&) {
      if (attempt == kStartAttempts) throw;
    }
  }
}

void Mosquitto::restart() {
  // stdbuf sets line buffering and then becomes mosquitto by exec, so pid_ is the broker's own and
  // signals reach it. Port and configuration are those of the last attempt; a broker still running
  // is stopped by start().
  process_.start({"/usr/bin/stdbuf", "-oL", "/usr/sbin/mosquitto", "-c",
                  (dir_.path() / "mosquitto.conf").string()},
                 dir_.path() / "mosquitto.log", port_);
}

std::string Mosquitto::log() const { return readAll(dir_.path() / "mosquitto.log"); }

TlsIdentity provisioningServer() {
#ifdef PROVISIONING_PKI_DIR
  fs::path dir = PROVISIONING_PKI_DIR;
#else
  fs::path dir = "provisioning-pki";
#endif
  // Only the paths are put together here; a missing file shows when a server loads it.
  return TlsIdentity{dir / "server.crt", dir / "server.key"};
}

namespace {

// http.server's file handler, one request at a time: argv port, folder. Its threading server
// hands every request to a new thread, and the module waits for that hand-over, 0.2-0.4 ms of a
// request. A client that stalls is dropped after 10 s.
constexpr const char* kHttpServer = R"(
import functools, http.server, sys
port, root = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    timeout = 10
http.server.HTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=root)).serve_forever()
)";

// http.server's file handler behind a TLS listener: argv port, folder, certificate, key.
constexpr const char* kHttpsServer = R"(
import functools, http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
)";

}  // namespace

HttpServer::HttpServer(fs::path root, const TlsIdentity* tls) : root_(std::move(root)) {
  for (int attempt = 1;; ++attempt) {
    port_ = freeTcpPort();
    try {
      // With `-c` the script's own arguments start at sys.argv[1], so port and folder must come
      // right after the script, in the order it reads them. `-u` leaves the output unbuffered, so
      // that log() has each line as soon as it is written.
      std::vector<std::string> argv{"/usr/bin/python3",    "-u",          "-c", kHttpServer,
                                    std::to_string(port_), root_.string()};
      // The TLS script takes certificate and key as arguments 3 and 4. `tls` is read only in this
      // constructor and need not outlive it.
      if (tls != nullptr) {
        argv = {"/usr/bin/python3",
                "-u",
                "-c",
                kHttpsServer,
                std::to_string(port_),
                root_.string(),
                tls->cert.string(),
                tls->key.string()};
      }
      process_.start(argv, dir_.path() / "http.log", port_);
      return;
    } catch (const std::exception&) {
      if (attempt == kStartAttempts) throw;
    }
  }
}

std::string HttpServer::log() const { return readAll(dir_.path() / "http.log"); }

}  // namespace e2e
