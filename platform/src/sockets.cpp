// The firmware's UDP socket calls: real host sockets behind the virtual module's data path and
// network map. Nothing leaves for an address the scenario does not map to loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.h"
#include "host_sockets.h"
#include "module.h"
#include "netpdp.h"
#include "radio.h"
#include "stdcalls.h"
#include "trace.h"

namespace {

// The firmware's open sockets: it holds one at a time (a report's), so a few places are plenty,
// and a socket a pass is made and closed without the heap.
constexpr int kSocketsMax = 16;
struct OpenSockets : vm::ServiceState {
  static constexpr vm::ServiceSlot kSlot = vm::ServiceSlot::Sockets;
  std::mutex mutex;
  std::array<int, kSocketsMax> fds = [] {
    std::array<int, kSocketsMax> free{};
    free.fill(-1);
    return free;
  }();

  // The place of `fd` among the open sockets, or of a free place for fd -1; -1 when none. Called
  // under the mutex.
  int placeOf(int fd) const {
    for (int i = 0; i < kSocketsMax; ++i) {
      if (fds[i] == fd) return i;
    }
    return -1;
  }
};

OpenSockets& openSockets() { return vm::module().service<OpenSockets>(); }

bool isOurs(int fd) {
  OpenSockets& open = openSockets();
  std::lock_guard lock(open.mutex);
  return fd >= 0 && open.placeOf(fd) >= 0;
}

// "<host>:<port>", cut to the buffer.
std::string_view endpoint(char (&out)[64], const std::string& host, int port) {
  int n = std::snprintf(out, sizeof out, "%s:%d", host.c_str(), port);
  return std::string_view(out,
                          n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof out - 1));
}

}  // namespace

extern "C" {

int m2mb_host_socket(int domain, int type, int protocol) {
  if (domain != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int fd = vm::takeHostSocket(type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  OpenSockets& open = openSockets();
  std::lock_guard lock(open.mutex);
  int place = open.placeOf(-1);
  if (place < 0) {
    ::close(fd);
    errno = EMFILE;
    return -1;
  }
  open.fds[place] = fd;
  return fd;
}

ssize_t m2mb_host_sendto(int fd, const void* buf, size_t len, int flags,
                         const struct sockaddr* addr, socklen_t addrlen) {
  if (!isOurs(fd)) {
    errno = EBADF;
    return -1;
  }
  if (addr == nullptr || addrlen < sizeof(sockaddr_in) || addr->sa_family != AF_INET) {
    errno = EINVAL;
    return -1;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  std::string host = vm::dotted(ntohl(in->sin_addr.s_addr));
  int port = ntohs(in->sin_port);
  vm::DeviceTime now = vm::module().clock().now();
  vm::Trace& trace = vm::module().trace();
  char to[64];
  char mapped[64];
  char line[192];
  if (!vm::module().modem().radio().dataPathUp(now)) {
    trace.line("net.log", now,
               "udp to " + std::string(endpoint(to, host, port)) + " failed: no data path");
    errno = ENETUNREACH;
    return -1;
  }
  const vm::Scenario& scenario = vm::module().scenario();
  std::optional<vm::Route> route = scenario.routeTo(host, port);
  if (!route) {
    trace.line("net.log", now,
               "udp to " + std::string(endpoint(to, host, port)) + " failed: not mapped");
    errno = EHOSTUNREACH;
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(route->port));
  if (::inet_pton(AF_INET, route->host.c_str(), &local.sin_addr) != 1) {
    errno = EHOSTUNREACH;
    return -1;
  }
  ssize_t n = ::sendto(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // Every report passes here: its trace line is made in place.
  int sendError = errno;
  std::string_view toText = endpoint(to, host, port);
  std::string_view mappedText = endpoint(mapped, route->host, route->port);
  int length =
      n >= 0 ? std::snprintf(line, sizeof line, "udp to %.*s (%.*s) %zd bytes", int(toText.size()),
                             toText.data(), int(mappedText.size()), mappedText.data(), n)
             : std::snprintf(line, sizeof line, "udp to %.*s (%.*s) failed: %s", int(toText.size()),
                             toText.data(), int(mappedText.size()), mappedText.data(),
                             std::strerror(sendError));
  trace.line("net.log", now,
             std::string_view(line, std::min<size_t>(static_cast<size_t>(std::max(length, 0)),
                                                     sizeof line - 1)));
  errno = sendError;
  if (n >= 0) {
    vm::module().clock().holdForReply(fd, std::chrono::milliseconds(scenario.replyGraceUs / 1000));
  }
  return n;
}

ssize_t m2mb_host_recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* addr,
                           socklen_t* addrlen) {
  if (!isOurs(fd)) {
    errno = EBADF;
    return -1;
  }
  // Without a data path nothing reaches the module; what waits in the host socket is lost.
  if (!vm::module().modem().radio().dataPathUp(vm::module().clock().now())) {
    errno = EAGAIN;
    return -1;
  }
  return ::recvfrom(fd, buf, len, flags, addr, addrlen);
}

int m2mb_host_close(int fd) {
  {
    OpenSockets& open = openSockets();
    std::lock_guard lock(open.mutex);
    int place = fd >= 0 ? open.placeOf(fd) : -1;
    if (place < 0) {
      errno = EBADF;
      return -1;
    }
    open.fds[place] = -1;
  }
  // A datagram socket carries no connection whose peer would see the close.
  vm::closeHostSocketLater(fd);
  return 0;
}

}  // extern "C"
