// Sockets made ahead and closed behind: each one taken is fresh and of the kind asked for, the
// ones given back are really closed, and a forked child (a boot of the fork server) has a helper of
// its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "host_sockets.h"

namespace {

struct KindCase {
  const char* name;
  int type;  // with its flags
};

class HostSockets : public ::testing::TestWithParam<KindCase> {};

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (in real time, a few milliseconds at most in practice) for the helper to catch up.
bool descriptorsDropTo(int most) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (openDescriptors() > most) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_P(HostSockets, EveryTakenSocketIsFreshAndOfTheKindAsked) {
  const KindCase& c = GetParam();
  std::set<int> taken;
  // More than the helper keeps, so that some come from its spares and some are made at once.
  for (int i = 0; i < 40; ++i) {
    int fd = vm::takeHostSocket(c.type, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(taken.insert(fd).second) << "descriptor " << fd << " handed out twice";
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, c.type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK));
    EXPECT_EQ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (c.type & SOCK_CLOEXEC) != 0);
    EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, (c.type & SOCK_NONBLOCK) != 0);
    // Not bound yet: the kernel picks its port at the first send or connect, as for a new one.
    sockaddr_in self{};
    len = sizeof self;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
    EXPECT_EQ(self.sin_port, 0);
  }
  for (int fd : taken) vm::closeHostSocketLater(fd);
}

TEST_P(HostSockets, SocketsGivenBackAreClosed) {
  const KindCase& c = GetParam();
  vm::closeHostSocketLater(vm::takeHostSocket(c.type, 0));  // the helper and its spares exist
  int before = openDescriptors();
  for (int i = 0; i < 500; ++i) vm::closeHostSocketLater(vm::takeHostSocket(c.type, 0));
  // What may stay open: the spares kept and the closes gathered before the helper is woken.
  EXPECT_TRUE(descriptorsDropTo(before + 16))
      << openDescriptors() << " open, " << before << " before 500 sockets taken and given back";
}

TEST_P(HostSockets, AForkedChildHasAHelperOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator may be locked by another thread at the fork, and a child that
  // allocates then waits for ever; its plain counterpart is ready for forks.
  GTEST_SKIP() << "fork of a threaded process under AddressSanitizer";
#endif
  const KindCase& c = GetParam();
  vm::closeHostSocketLater(vm::takeHostSocket(c.type, 0));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's helper thread did not come along: without one of its own, the child would
    // keep every socket it gives back.
    int before = openDescriptors();
    for (int i = 0; i < 200; ++i) {
      int fd = vm::takeHostSocket(c.type, 0);
      if (fd < 0) std::_Exit(2);
      vm::closeHostSocketLater(fd);
    }
    std::_Exit(descriptorsDropTo(before + 24) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostSockets,
                         ::testing::Values(KindCase{"Datagram", SOCK_DGRAM | SOCK_CLOEXEC},
                                           KindCase{"NonBlockingStream",
                                                    SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
