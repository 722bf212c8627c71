// The test peers themselves: what the module's tests rely on them for.
#include "peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

int udpSocketTo(int port, sockaddr_in& to) {
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Datagrams in quick succession keep the report peer awake between them; each is still kept and
// answered once, in order, and the peer stops when asked even while a sender keeps it busy.
TEST(UdpPeer, AnswersEveryDatagramOfABurstAndStopsWhileBusy) {
  auto server = std::make_unique<e2e::UdpServer>("ACK");
  sockaddr_in to{};
  int fd = udpSocketTo(server->port(), to);
  ASSERT_GE(fd, 0);
  constexpr int kBurst = 300;
  int answered = 0;
  for (int i = 0; i < kBurst; ++i) {
    std::string report = "report " + std::to_string(i);
    ::sendto(fd, report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char reply[16];
    ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, nullptr, nullptr);
    if (n == 3 && std::string(reply, 3) == "ACK") ++answered;
  }
  EXPECT_EQ(answered, kBurst);
  auto kept = server->datagrams();
  ASSERT_EQ(kept.size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(kept.front(), "report 0");
  EXPECT_EQ(kept.back(), "report " + std::to_string(kBurst - 1));

  // A sender that does not wait for answers, while the peer is told to stop.
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    while (sending) ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  while (server->datagrams().size() < kBurst + 100) std::this_thread::yield();
  server.reset();  // returns only once the peer's thread has ended
  sending = false;
  flood.join();
  ::close(fd);
}

}  // namespace
