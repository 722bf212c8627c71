// Real peers on loopback, started and stopped by the tests on free ports.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A UDP report server on 127.0.0.1 and a free port: keeps every datagram and answers each with
// a fixed reply.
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

}  // namespace e2e
