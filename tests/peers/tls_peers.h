// Real peers for cloud messaging tests on loopback: mosquitto with mutual TLS, python's
// http.server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "pki.h"

namespace e2e {

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int freeTcpPort();

// A peer program started by a test, stopped by its destructor at the latest.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv with standard output and error appended to `log`, then waits (in real time, at
  // most a few seconds) until 127.0.0.1:port accepts connections. Throws with the log when the
  // program exits or never listens.
  void start(const std::vector<std::string>& argv, const std::filesystem::path& log, int port);
  // Ends the program (SIGTERM, then SIGKILL if it lingers) and waits until it is gone, so that
  // its connections are closed when this returns.
  void stop();
  // SIGKILL and wait: the program dies between two instructions, and the kernel closes its
  // connections.
  void kill();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// mosquitto with one TLS listener on a free 127.0.0.1 port: it presents the PKI's certificate
// for `serverHost`, requires a client certificate signed by the PKI's CA and, by default, lets
// any such client in (allow_anonymous), so that a CONNECT without user check is accepted. Its log
// (everything it logs) is written line by line, so that a test can wait for what it has seen.
class Mosquitto {
 public:
  // `extraConfig` is added to the configuration as it stands (e.g. other access rules);
  // `listenerConfig` after the TLS listener, for the options that belong to a listener.
  explicit Mosquitto(const vmtest::Pki& pki, const std::string& serverHost,
                     const std::string& extraConfig = "allow_anonymous true\n",
                     const std::string& listenerConfig = "");
  int port() const { return port_; }
  void stop() { process_.stop(); }
  void kill() { process_.kill(); }
  // Starts it again on the same port.
  void restart();
  bool running() const { return process_.running(); }
  std::string log() const;

 private:
  vmtest::TempDir dir_;
  int port_ = 0;
  PeerProcess process_;
};

// A server certificate and its key.
struct TlsIdentity {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// The certificate server's identity in the build's development provisioning PKI: a certificate
// for server.example.net signed by the CA the firmware is built to check it against.
TlsIdentity provisioningServer();

// python3's http.server on a free 127.0.0.1 port, serving the files of `root` (a missing file
// answers 404); over TLS with `tls` when given. Without TLS it answers one request at a time.
class HttpServer {
 public:
  explicit HttpServer(std::filesystem::path root, const TlsIdentity* tls = nullptr);
  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  void stop() { process_.stop(); }
  std::string log() const;

 private:
  std::filesystem::path root_;
  vmtest::TempDir dir_;
  int port_ = 0;
  PeerProcess process_;
};

}  // namespace e2e
