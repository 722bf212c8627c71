// The firmware's UDP socket calls: real host sockets behind the virtual module's data path and
// network map. Nothing leaves for an address the scenario does not map to loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "clock.h"
#include "host_sockets.h"
#include "module.h"
#include "netpdp.h"
#include "radio.h"
#include "stdcalls.h"
#include "trace.h"

namespace {

// Held only while the set is looked up or changed, not during the send or receive that follows a
// look-up.
std::mutex socketsMutex;
std::set<int>& sockets() {
  // Allocated once and not deleted, so no static destructor takes the set away from a task still
  // making socket calls while the process exits.
  static std::set<int>* s = new std::set<int>();
  return *s;
}

// True only for descriptors handed out by m2mb_host_socket and not yet closed; a descriptor the
// process opened elsewhere is refused with EBADF even if it is open.
bool isOurs(int fd) {
  std::lock_guard lock(socketsMutex);
  return sockets().count(fd) != 0;
}

std::string endpoint(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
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
  std::lock_guard lock(socketsMutex);
  sockets().insert(fd);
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
  // One clock reading serves the data path check and the log lines, so a send is judged and logged
  // at the same device time.
  vm::DeviceTime now = vm::Clock::instance().now();
  vm::Trace& trace = vm::Trace::instance();
  // Tested before the mapping, so an unmapped address reports ENETUNREACH while the data path is
  // down and EHOSTUNREACH once it is up.
  if (!vm::dataPathUp(now)) {
    trace.line("net.log", now, "udp to " + endpoint(host, port) + " failed: no data path");
    errno = ENETUNREACH;
    return -1;
  }
  const vm::Scenario& scenario = vm::Module::instance().scenario();
  std::string toHost;
  int toPort = 0;
  if (!scenario.mapDestination(host, port, toHost, toPort)) {
    trace.line("net.log", now, "udp to " + endpoint(host, port) + " failed: not mapped");
    errno = EHOSTUNREACH;
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(toPort));
  // inet_pton reads numeric addresses only, so this one name is replaced first; another host name
  // in the map ends in EHOSTUNREACH.
  if (toHost == "localhost") toHost = "127.0.0.1";
  if (::inet_pton(AF_INET, toHost.c_str(), &local.sin_addr) != 1) {
    errno = EHOSTUNREACH;
    return -1;
  }
  ssize_t n = ::sendto(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&local), sizeof local);
  trace.line(
      "net.log", now,
      "udp to " + endpoint(host, port) + " (" + endpoint(toHost, toPort) + ") " +
          (n >= 0 ? std::to_string(n) + " bytes" : std::string("failed: ") + std::strerror(errno)));
  if (n >= 0) {
    // The division drops the remainder: a grace of 2500 us becomes 2 ms, and one below 1000 us
    // becomes 0.
    vm::Clock::instance().holdForReply(fd, std::chrono::milliseconds(scenario.replyGraceUs / 1000));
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
  if (!vm::dataPathUp(vm::Clock::instance().now())) {
    errno = EAGAIN;
    return -1;
  }
  // The sender's address comes from the host as it is; it is not mapped back to the address the
  // firmware sent to.
  return ::recvfrom(fd, buf, len, flags, addr, addrlen);
}

int m2mb_host_close(int fd) {
  {
    std::lock_guard lock(socketsMutex);
    // Erasing is both test and removal under one lock, so a second close of the same descriptor
    // gets EBADF. It comes before the host close, since the host may then give the number to a new
    // socket.
    if (sockets().erase(fd) == 0) {
      errno = EBADF;
      return -1;
    }
  }
  // A datagram socket carries no connection whose peer would see the close.
  vm::closeHostSocketLater(fd);
  return 0;
}

}  // extern "C"
