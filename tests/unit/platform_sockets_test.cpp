// The firmware's UDP socket calls as the platform serves them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "module_fixture.h"

extern "C" {
int m2mb_host_socket(int domain, int type, int protocol);
ssize_t m2mb_host_sendto(int fd, const void* buf, size_t len, int flags,
                         const struct sockaddr* addr, socklen_t addrlen);
int m2mb_host_close(int fd);
}

namespace {

using PlatformSockets = vmtest::ModuleTest;

// The net trace names each destination as the firmware gave it, in the dotted form of the C
// library, whatever the width of each of its four numbers.
TEST_F(PlatformSockets, NetTraceNamesTheDestinationInDottedForm) {
  const char* addresses[] = {"0.0.0.0",       "1.2.3.4",         "9.10.99.100", "127.0.0.1",
                             "192.168.100.9", "255.255.255.255", "10.200.0.20", "100.0.10.1"};
  int fd = m2mb_host_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  int port = 5000;
  for (const char* address : addresses) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(inet_pton(AF_INET, address, &to.sin_addr), 1);
    // No data path is up: every datagram fails, and its trace line tells where it was for.
    EXPECT_LT(m2mb_host_sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ++port;
  }
  EXPECT_EQ(m2mb_host_close(fd), 0);
  auto lines = traceLines("net.log");
  ASSERT_EQ(lines.size(), std::size(addresses));
  port = 5000;
  for (size_t i = 0; i < lines.size(); ++i, ++port) {
    std::string expected = std::string(" udp to ") + addresses[i] + ":" + std::to_string(port) +
                           " failed: no data path";
    EXPECT_NE(lines[i].find(expected), std::string::npos) << lines[i];
  }
}

}  // namespace
