// Real peers on loopback, started and stopped by the tests on free ports.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace e2e {

// A UDP report server on 127.0.0.1 and a free port: keeps every datagram and answers each with
// a fixed reply (with none when the reply is empty: a server that takes reports in and never
// answers).
class UdpServer {
 public:
  explicit UdpServer(std::string reply);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  int port() const { return port_; }
  std::vector<std::string> datagrams();

 private:
  void serve();
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A sender of datagrams to a UDP port of 127.0.0.1, as a module sends its reports, that reads the
// answers to them.
class UdpClient {
 public:
  explicit UdpClient(int port);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  bool send(const std::string& datagram);
  // The next reply, waiting at most `ms` of real time for it.
  std::optional<std::string> reply(int ms);

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

// The report server program on loopback ports of its own choosing (`--udp 0 --http 0`), with the
// given further arguments and its output in `log`. Started at construction (throws with the log
// when it does not come up within seconds), stopped by the destructor at the latest.
class ReportServer {
 public:
  ReportServer(const std::filesystem::path& program, const std::vector<std::string>& args,
               std::filesystem::path logFile);
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  int udpPort() const { return udpPort_; }
  int httpPort() const { return httpPort_; }  // 0 when started with --no-http or --no-store
  // SIGTERM and wait: a clean end.
  void stop();
  // SIGKILL and wait: the server dies between two instructions.
  void kill();
  // Starts it again on the same ports, with the same arguments, after stop() or kill() (a
  // running server is stopped first); its output is added to the same log. Throws as the
  // constructor does.
  void restart();
  bool running() const { return pid_ > 0; }
  std::string log() const;

 private:
  void start(vmtest::Output mode);
  void end(int signal);
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int udpPort_ = 0;
  int httpPort_ = 0;
};

}  // namespace e2e
