// The end of a boot, as the image server hears it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "boot_protocol.h"
#include "module.h"

namespace {

// A listening TCP socket on a free loopback port.
int listenOnLoopback(sockaddr_in& at) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  at = sockaddr_in{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A boot that ends by itself says so to the image server, which may start the next boot at once,
// while the kernel still takes the old process down. So the boot closes its connections first:
// when the word comes, the peer of each has seen it end, however long the process takes to go (a
// large memory here makes it take long).
TEST(PlatformBootEnd, ConnectionsAreClosedBeforeTheEndIsTold) {
  sockaddr_in at{};
  int listener = listenOnLoopback(at);
  ASSERT_GE(listener, 0);
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(2);
    constexpr size_t kLarge = 64u << 20;
    void* large =
        ::mmap(nullptr, kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (large != MAP_FAILED) std::memset(large, 1, kLarge);
    vm::module().setEndChannel(channel[1]);
    vm::module().endBoot("reboot", vm::kExitReboot);
  }
  ASSERT_GT(pid, 0);
  ::close(channel[1]);
  int connection = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);

  char word[32] = {0};
  ssize_t n = ::recv(channel[0], word, sizeof word - 1, 0);
  char byte = 0;
  ssize_t seen = ::recv(connection, &byte, 1, MSG_DONTWAIT);
  // "ending <exit status> <CPU microseconds of the boot>"
  std::string told(word, n > 0 ? static_cast<size_t>(n) : 0);
  std::string expected = std::string(vm::kEndingWord) + " " + std::to_string(vm::kExitReboot) + " ";
  ASSERT_EQ(told.substr(0, expected.size()), expected) << told;
  std::string cpu = told.substr(expected.size());
  EXPECT_FALSE(cpu.empty()) << told;
  EXPECT_EQ(cpu.find_first_not_of("0123456789"), std::string::npos) << told;
  EXPECT_EQ(seen, 0) << "the connection was still open when the end was told";

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == vm::kExitReboot);
  ::close(connection);
  ::close(listener);
  ::close(channel[0]);
}

}  // namespace
