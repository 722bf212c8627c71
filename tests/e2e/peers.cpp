// Real peers on loopback.
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace e2e {

UdpServer::UdpServer(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one, so port() is
  // valid once the constructor returns.
  addr.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a UDP port on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe");
  // Started last, because serve() polls both fd_ and the read end of stopPipe_.
  thread_ = std::thread([this] { serve(); });
}

UdpServer::~UdpServer() {
  char one = 1;
  (void)!::write(stopPipe_[1], &one, 1);
  // The descriptors are closed only after the join, since serve() may still be using them until it
  // returns.
  thread_.join();
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> UdpServer::datagrams() {
  std::lock_guard lock(mutex_);
  return received_;
}

void UdpServer::serve() {
  char buf[2048];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is looked at before the socket, so a sender that keeps fd_ readable cannot
    // hold up the destructor.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    {
      // Stored before the reply goes out: a client that has its answer will find its datagram in
      // datagrams().
      std::lock_guard lock(mutex_);
      received_.emplace_back(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) {
      ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace e2e
