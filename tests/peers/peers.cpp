// Real peers on loopback.
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "datagram_wait.h"

namespace e2e {

// Provides loopback UDP ends for tests: a server thread that records and answers datagrams, a
// client with a timed receive, and a report server run as a child process. UdpServer knows its
// port before its thread starts; the thread and the test share the received list under a mutex,
// and a byte in the stop pipe ends the thread. ReportServer learns its ports from the child's log
// and keeps them for a restart, and each way of stopping it goes through end.
UdpServer::UdpServer(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a UDP port on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe");
  // Started last, because serve uses the socket and the stop pipe at once.
  thread_ = std::thread([this] { serve(); });
}

UdpServer::~UdpServer() {
  char one = 1;
  (void)!::write(stopPipe_[1], &one, 1);
  // The join must come before the closes, or the thread could still be using the descriptors.
  thread_.join();
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

// Returns a copy taken under the lock, so the caller can examine it while serve goes on appending.
std::vector<std::string> UdpServer::datagrams() {
  std::lock_guard lock(mutex_);
  return received_;
}

void UdpServer::serve() {
  char buf[2048];
  // As the report server waits: the module in virtual time waits for each answer
  // (datagram_wait.h).
  datagram::ArrivalWait arrivals(fd_, stopPipe_[0]);
  for (;;) {
    auto woken = arrivals.next();
    if (woken == datagram::ArrivalWait::Woken::kStop) return;
    if (woken != datagram::ArrivalWait::Woken::kDatagram) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A datagram longer than the buffer is cut to 2048 bytes; an empty one gives 0 and is recorded
    // too.
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    {
      // Recorded before the reply is sent, so a test that has the answer also finds the datagram
      // in datagrams(). The lock is released before sending.
      std::lock_guard lock(mutex_);
      received_.emplace_back(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) {
      ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

UdpClient::UdpClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  to_.sin_family = AF_INET;
  to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to_.sin_port = htons(static_cast<uint16_t>(port));
  // A flood's answers wait here until the test reads them.
  int big = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

UdpClient::~UdpClient() { ::close(fd_); }

// True means the kernel took the whole datagram, not that the peer received it.
bool UdpClient::send(const std::string& datagram) {
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to_),
                  sizeof to_) == static_cast<ssize_t>(datagram.size());
}

// Waits up to ms milliseconds. No value means a timeout or an error, while an empty datagram gives
// an empty string; an answer is cut at 256 bytes.
std::optional<std::string> UdpClient::reply(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return std::nullopt;
  char buf[256];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

ReportServer::ReportServer(const std::filesystem::path& program,
                           const std::vector<std::string>& args, std::filesystem::path logFile)
    : program_(program), args_(args), log_(std::move(logFile)) {
  start(vmtest::Output::Truncate);
}

void ReportServer::restart() {
  // stop waits until the old process is gone, so its ports can be bound again by the new one.
  stop();
  start(vmtest::Output::Append);
}

void ReportServer::start(vmtest::Output mode) {
  // Ports of its own choosing the first time, the same ones again on a restart.
  std::vector<std::string> argv{program_.string(), "--udp", std::to_string(udpPort_)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // With either option no page port is requested, and the wait below needs only the UDP line.
  bool http = true;
  for (const auto& a : args_)
    if (a == "--no-http" || a == "--no-store") http = false;
  if (http) {
    argv.push_back("--http");
    argv.push_back(std::to_string(httpPort_));
  }
  // Measured before the spawn, so port lines from an earlier run are not taken for the new
  // server's. With 900 bytes already logged, the search starts at byte 900.
  size_t from = mode == vmtest::Output::Append ? log().size() : 0;
  pid_ = vmtest::spawn(argv, log_, mode);
  if (pid_ < 0) throw std::runtime_error("cannot start " + program_.string());
  // The server prints its ports once it listens on them.
  static const std::regex udp(R"(listening on udp 127\.0\.0\.1:(\d+))");
  static const std::regex page(R"(live page on http://127\.0\.0\.1:(\d+)/)");
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string text = log();
    text.erase(0, std::min(from, text.size()));
    std::smatch m;
    bool udpUp = std::regex_search(text, m, udp);
    if (udpUp) udpPort_ = std::stoi(m[1]);
    bool pageUp = http && std::regex_search(text, m, page);
    if (pageUp) httpPort_ = std::stoi(m[1]);
    // Both ports are stored by now, so the next start asks for the same numbers instead of 0.
    if (udpUp && (!http || pageUp)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > limit) {
      end(SIGKILL);
      throw std::runtime_error("the report server did not come up:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ReportServer::~ReportServer() { stop(); }

void ReportServer::stop() { end(SIGTERM); }

// Gives the server no chance to finish its work, unlike stop. A later restart finds no process to
// stop and just starts a new one.
void ReportServer::kill() { end(SIGKILL); }

void ReportServer::end(int signal) {
  // Makes a repeated stop harmless, and keeps -1 away from kill, where it would address every
  // process the test may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  // A server that does not end within seconds of SIGTERM is killed.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // 0 means the child is still running; another result ends the wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
}

std::string ReportServer::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace e2e
