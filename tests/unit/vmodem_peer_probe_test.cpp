// The reply hold's early end: the peer probe on real loopback connections, and the clock ending
// a hold only on two looks in a row that found the peer done; and the look-up of a port's
// listener that tells a refused connection attempt without making it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.h"
#include "module.h"
#include "peer_probe.h"

namespace {

// A listening socket on a free 127.0.0.1 port.
int listenLoopback(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return fd;
}

int connectTo(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A peer in a process of its own that reads everything and never answers. Told so, it holds its
// acknowledgements back as a receiver that does not answer may (up to 40 ms), or starts a thread
// that spins for good when it reads "SPIN".
struct SilentPeer {
  enum Kind { Plain, DelayedAcks, SpinsOnRequest };
  pid_t pid = -1;
  int client = -1;
  explicit SilentPeer(Kind kind = Plain) {
    sockaddr_in addr;
    int listener = listenLoopback(addr);
    pid = ::fork();
    if (pid == 0) {
      int c = ::accept(listener, nullptr, nullptr);
      char buf[256];
      for (;;) {
        int off = 0;
        // The kernel leaves the mode after every acknowledgement it held back: asked anew.
        if (kind == DelayedAcks) ::setsockopt(c, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (kind == DelayedAcks) ::setsockopt(c, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
        if (kind == SpinsOnRequest && std::string_view(buf, static_cast<size_t>(n)) == "SPIN") {
          std::thread([] {
            std::atomic<unsigned> turns{0};
            for (;;) turns.fetch_add(1, std::memory_order_relaxed);
          }).detach();
        }
      }
      ::_exit(0);
    }
    ::close(listener);
    client = connectTo(addr);
  }
  ~SilentPeer() {
    ::close(client);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Asks the probe for up to two seconds of real time, until it gives `want`.
bool becomes(vm::PeerProbe& probe, bool want) {
  for (int i = 0; i < 2000; ++i) {
    if (probe.done() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(PeerProbe, PeerThatReadEverythingAndSleepsIsDone) {
  SilentPeer peer;
  auto probe = vm::PeerProbe::forSocket(peer.client);
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(::write(peer.client, "PUBLISH", 7), 7);
  EXPECT_TRUE(becomes(*probe, true));
}

TEST(PeerProbe, PeerThatHasNotReadIsNotDone) {
  SilentPeer peer;
  auto probe = vm::PeerProbe::forSocket(peer.client);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(becomes(*probe, true));  // idle before anything is sent
  ::kill(peer.pid, SIGSTOP);
  ASSERT_EQ(::write(peer.client, "PINGREQ", 7), 7);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(probe->done());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(peer.pid, SIGCONT);
  EXPECT_TRUE(becomes(*probe, true));
}

// A peer that has read all but not yet acknowledged it is done: its acknowledgement may take
// 40 ms, far longer than a keep-alive is worth waiting for.
TEST(PeerProbe, PeerThatHoldsItsAcknowledgementBackIsDoneOnceItHasRead) {
  SilentPeer peer(SilentPeer::DelayedAcks);
  auto probe = vm::PeerProbe::forSocket(peer.client);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(becomes(*probe, true));  // a look at the quiet connection
  // The kernel acknowledges some segments at once all the same: a few tries find one it held.
  int doneUnacknowledged = 0;
  for (int i = 0; i < 20 && doneUnacknowledged == 0; ++i) {
    ASSERT_EQ(::write(peer.client, "PUBLISH", 7), 7);
    ASSERT_TRUE(becomes(*probe, true));
    int unacknowledged = 0;
    ASSERT_EQ(::ioctl(peer.client, SIOCOUTQ, &unacknowledged), 0);
    if (unacknowledged > 0) ++doneUnacknowledged;
    for (int k = 0; k < 1000 && unacknowledged > 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::ioctl(peer.client, SIOCOUTQ, &unacknowledged);
    }
  }
  EXPECT_GT(doneUnacknowledged, 0);
}

// A peer in a process of its own that answers each request with "ANSWER". This process keeps a
// copy of the peer's end, only to ask its kernel how much of the answer is unacknowledged.
struct AnsweringPeer {
  pid_t pid = -1;
  int client = -1;
  int peerEnd = -1;
  AnsweringPeer() {
    sockaddr_in addr;
    int listener = listenLoopback(addr);
    client = connectTo(addr);
    peerEnd = ::accept(listener, nullptr, nullptr);
    pid = ::fork();
    if (pid == 0) {
      // The listener stays open here: the probe knows the peer by it.
      ::close(client);
      char buf[256];
      while (::read(peerEnd, buf, sizeof buf) > 0) {
        if (::write(peerEnd, "ANSWER", 6) != 6) break;
      }
      ::_exit(0);
    }
    ::close(listener);
  }
  ~AnsweringPeer() {
    ::close(client);
    ::close(peerEnd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// An answer we have read in is in, though our kernel still holds its acknowledgement back: the
// peer's kernel counts it as unacknowledged for up to 40 ms, which is no reason to wait.
TEST(PeerProbe, AnswerReadInButNotYetAcknowledgedIsIn) {
  AnsweringPeer peer;
  auto probe = vm::PeerProbe::forSocket(peer.client);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(becomes(*probe, true));  // a look at the quiet connection
  int off = 0;
  // The kernel acknowledges some segments at once all the same: a few tries find one it held.
  int doneUnacknowledged = 0;
  for (int i = 0; i < 20 && doneUnacknowledged == 0; ++i) {
    ::setsockopt(peer.client, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    ASSERT_EQ(::write(peer.client, "ASK", 3), 3);
    char answer[16];
    ASSERT_EQ(::read(peer.client, answer, sizeof answer), 6);
    ::setsockopt(peer.client, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    ASSERT_TRUE(becomes(*probe, true));
    int unacknowledged = 0;
    ASSERT_EQ(::ioctl(peer.peerEnd, SIOCOUTQ, &unacknowledged), 0);
    if (unacknowledged > 0) ++doneUnacknowledged;
    for (int k = 0; k < 1000 && unacknowledged > 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::ioctl(peer.peerEnd, SIOCOUTQ, &unacknowledged);
    }
  }
  EXPECT_GT(doneUnacknowledged, 0);
}

// The probe keeps the peer's threads from look to look; one started since is seen all the same.
TEST(PeerProbe, PeerThreadStartedSinceTheLastLookIsSeen) {
  SilentPeer peer(SilentPeer::SpinsOnRequest);
  auto probe = vm::PeerProbe::forSocket(peer.client);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(becomes(*probe, true));
  ASSERT_EQ(::write(peer.client, "SPIN", 4), 4);
  // Until the peer has read it and its second thread is there (two seconds at most).
  auto task = std::filesystem::path("/proc") / std::to_string(peer.pid) / "task";
  auto threads = [&] {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator(task, ec);
    return ec ? 0 : std::distance(entries, std::filesystem::directory_iterator());
  };
  for (int i = 0; i < 2000 && threads() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(threads(), 2);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(probe->done());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(PeerProbe, PeerInThisProcessOrNotOnLoopbackCannotBeTold) {
  sockaddr_in addr;
  int listener = listenLoopback(addr);
  int client = connectTo(addr);
  int served = ::accept(listener, nullptr, nullptr);
  auto probe = vm::PeerProbe::forSocket(client);
  ASSERT_NE(probe, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(probe->done());
  ::close(served);
  ::close(client);
  ::close(listener);

  int unconnected = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(vm::PeerProbe::forSocket(unconnected), nullptr);
  ::close(unconnected);
}

// A TCP socket bound to `at` (port 0: a free one, written back), listening or not.
int boundTo(sockaddr_in& at, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof at;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), len), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  return fd;
}

sockaddr_in loopbackPort(uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = port;
  return at;
}

// Told without an attempt, for every kind of port; a real attempt to each agrees.
TEST(ListenerLookup, TellsRefusedPortsFromThoseWithAListener) {
  sockaddr_in listening = loopbackPort(0);
  int listener = boundTo(listening, true);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  int wildcard = boundTo(any, true);
  // A port held by a socket that does not listen refuses as a free one does, and no other test can
  // take it meanwhile.
  sockaddr_in bound = loopbackPort(0);
  int notListening = boundTo(bound, false);
  struct Case {
    const char* what;
    sockaddr_in at;
    bool refused;
  } cases[] = {
      {"a listener on 127.0.0.1", listening, false},
      {"a listener on every address", loopbackPort(any.sin_port), false},
      {"a socket bound there that does not listen", bound, true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A listener bound to the loopback device (a broker told to listen on an interface), and one
  // on every IPv6 address that takes IPv4 connections too: found as an incoming connection finds
  // them. Each where this machine allows it.
  sockaddr_in onDevice = loopbackPort(0);
  int deviceListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::setsockopt(deviceListener, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0) {
    socklen_t len = sizeof onDevice;
    if (::bind(deviceListener, reinterpret_cast<sockaddr*>(&onDevice), len) == 0 &&
        ::listen(deviceListener, 1) == 0 &&
        ::getsockname(deviceListener, reinterpret_cast<sockaddr*>(&onDevice), &len) == 0) {
      all.push_back({"a listener bound to the loopback device", onDevice, false});
    }
  }
  int dualStack = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int v6only = 0;
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_any;
  socklen_t sixLen = sizeof six;
  if (dualStack >= 0 &&
      ::setsockopt(dualStack, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0 &&
      ::bind(dualStack, reinterpret_cast<sockaddr*>(&six), sixLen) == 0 &&
      ::listen(dualStack, 1) == 0 &&
      ::getsockname(dualStack, reinterpret_cast<sockaddr*>(&six), &sixLen) == 0) {
    all.push_back(
        {"a listener on every IPv6 address, IPv4 too", loopbackPort(six.sin6_port), false});
  }
  for (const Case& c : all) {
    EXPECT_EQ(vm::nobodyListensAt(c.at), c.refused) << c.what;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&c.at), sizeof c.at);
    EXPECT_EQ(r != 0 && errno == ECONNREFUSED, c.refused) << c.what;
    ::close(fd);
  }
  // Off loopback it cannot be told: the caller makes the attempt. Nothing is sent to ask.
  sockaddr_in elsewhere = bound;
  elsewhere.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  EXPECT_FALSE(vm::nobodyListensAt(elsewhere));
  if (dualStack >= 0) ::close(dualStack);
  ::close(deviceListener);
  ::close(notListening);
  ::close(wildcard);
  ::close(listener);
}

// A child forked from a process that has asked asks on a socket of its own: with the parent's it
// would read the parent's answers, which here are the opposite of its own.
TEST(ListenerLookup, ForkedChildAndParentAskingAtOnceGetTheirOwnAnswers) {
  sockaddr_in listening = loopbackPort(0);
  int listener = boundTo(listening, true);
  sockaddr_in refusing = loopbackPort(0);
  int notListening = boundTo(refusing, false);
  ASSERT_TRUE(vm::nobodyListensAt(refusing));
  constexpr int kAsks = 3000;
  pid_t child = ::fork();
  if (child == 0) {
    int wrong = 0;
    for (int i = 0; i < kAsks; ++i) wrong += vm::nobodyListensAt(refusing) ? 0 : 1;
    ::_exit(wrong == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int wrong = 0;
  for (int i = 0; i < kAsks; ++i) wrong += vm::nobodyListensAt(listening) ? 1 : 0;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(notListening);
  ::close(listener);
}

// A hold whose fd never becomes readable, released only by its probe or its grace.
void holdUntilReleased(std::chrono::milliseconds grace, std::function<bool()> peerDone) {
  int never[2];
  EXPECT_EQ(::pipe(never), 0);
  vm::Clock& clock = vm::module().clock();
  clock.reset(vm::ClockMode::Virtual, 0);
  clock.attach();
  clock.holdForReply(never[0], grace, std::move(peerDone));
  clock.sleepFor(vm::seconds(1));  // the jump waits for the hold
  EXPECT_EQ(clock.now(), vm::seconds(1));
  clock.detach();
  ::close(never[0]);
  ::close(never[1]);
}

TEST(ReplyHold, EndsOnTwoLooksInARowThatFindThePeerDone) {
  int looks = 0;
  holdUntilReleased(std::chrono::milliseconds(60000), [&] { return ++looks > 0; });
  EXPECT_EQ(looks, 2);

  // Done, not done, done ...: never twice in a row, so only the grace ends it.
  looks = 0;
  holdUntilReleased(std::chrono::milliseconds(30), [&] { return ++looks % 2 == 1; });
  EXPECT_GT(looks, 2);

  // The two looks that end it are a gap (50 us) apart from start to start, however quick a look.
  using Steady = std::chrono::steady_clock;
  std::vector<Steady::time_point> starts;
  holdUntilReleased(std::chrono::milliseconds(60000), [&] {
    starts.push_back(Steady::now());
    return true;
  });
  ASSERT_EQ(starts.size(), 2u);
  // Read inside each look, a little after the hold's own start of it: the first read may come a
  // few microseconds later after its start than the second, so the gap seen here is a little less.
  EXPECT_GE(starts[1] - starts[0], std::chrono::microseconds(45));
}

}  // namespace
