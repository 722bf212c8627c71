// What finding a peer's process costs: a module that meets a listener the machine already knows
// finds the process listening there at one descriptor read, however many processes exist.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "peer_probe.h"

namespace {

// A peer in a process of its own that takes every connection and reads all it is sent.
struct ReadingPeer {
  pid_t pid = -1;
  sockaddr_in addr{};
  ReadingPeer() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    pid = ::fork();
    if (pid == 0) {
      std::vector<pollfd> fds{{listener, POLLIN, 0}};
      for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) fds.push_back({::accept(listener, nullptr, nullptr), POLLIN, 0});
        for (size_t i = 1; i < fds.size(); ++i) {
          char buf[256];
          if (fds[i].revents != 0 && ::read(fds[i].fd, buf, sizeof buf) <= 0) fds[i].fd = -1;
        }
      }
    }
    ::close(listener);
  }
  ~ReadingPeer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  int connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
};

// Processes that only wait, ended together when this goes.
struct IdleProcesses {
  int hold[2] = {-1, -1};
  std::vector<pid_t> pids;
  explicit IdleProcesses(int count) {
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(hold[1]);
        char c;
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
      }
      pids.push_back(pid);
    }
  }
  ~IdleProcesses() {
    ::close(hold[1]);
    ::close(hold[0]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

// Asks for up to two seconds of real time until the probe finds the peer done.
bool becomesDone(vm::PeerProbe& probe) {
  for (int i = 0; i < 2000; ++i) {
    if (probe.done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Cost {
  bool done = false;
  vm::PeerLookupCounts counts;
};

// A first connection to `peer` in a process of its own, as a module's first is: what finding the
// peer's process cost it.
Cost firstConnectionInNewProcess(const ReadingPeer& peer) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    vm::PeerLookupCounts before = vm::peerLookupCounts();
    int client = peer.connect();
    auto probe = vm::PeerProbe::forSocket(client);
    Cost cost;
    cost.done = probe != nullptr && ::write(client, "PUBLISH", 7) == 7 && becomesDone(*probe);
    vm::PeerLookupCounts after = vm::peerLookupCounts();
    cost.counts.procWalks = after.procWalks - before.procWalks;
    cost.counts.descriptorsRead = after.descriptorsRead - before.descriptorsRead;
    (void)!::write(report[1], &cost, sizeof cost);
    ::_exit(0);
  }
  ::close(report[1]);
  Cost cost;
  EXPECT_EQ(::read(report[0], &cost, sizeof cost), static_cast<ssize_t>(sizeof cost));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return cost;
}

TEST(PeerLookup, ProcessOfAKnownListenerIsFoundAtOneDescriptorWhateverTheProcessCount) {
  ReadingPeer peer;
  // The first module on the machine to meet this listener may walk /proc for it.
  Cost first = firstConnectionInNewProcess(peer);
  ASSERT_TRUE(first.done);
  EXPECT_LE(first.counts.procWalks, 1u);

  struct Case {
    const char* what;
    int idle;
  } cases[] = {{"few processes", 0}, {"three hundred more processes", 300}};
  for (const Case& c : cases) {
    IdleProcesses idle(c.idle);
    Cost later = firstConnectionInNewProcess(peer);
    EXPECT_TRUE(later.done) << c.what;
    EXPECT_EQ(later.counts.procWalks, 0u) << c.what;
    EXPECT_EQ(later.counts.descriptorsRead, 1u) << c.what;
  }
}

// A listener whose process went and whose address another process now listens at: the entry
// the machine kept no longer holds, and the new process is found (by one walk), not the old one.
TEST(PeerLookup, StaleEntryForAnAddressIsNotTrusted) {
  sockaddr_in addr{};
  {
    ReadingPeer gone;
    addr = gone.addr;
    ASSERT_TRUE(firstConnectionInNewProcess(gone).done);
  }
  // The same port again, by another process (skipped where it was taken meanwhile).
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(listener);
    GTEST_SKIP() << "the port of the first listener was taken by another process meanwhile";
  }
  ASSERT_EQ(::listen(listener, 4), 0);
  // This very process listens now: its peer cannot be told, whatever the stale entry says.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  int served = ::accept(listener, nullptr, nullptr);
  auto probe = vm::PeerProbe::forSocket(client);
  ASSERT_NE(probe, nullptr);
  vm::PeerLookupCounts before = vm::peerLookupCounts();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(probe->done());
  EXPECT_EQ(vm::peerLookupCounts().procWalks - before.procWalks, 1u);
  ::close(served);
  ::close(client);
  ::close(listener);
}

}  // namespace
