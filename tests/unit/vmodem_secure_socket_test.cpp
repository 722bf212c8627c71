// A TLS connection attempt where nobody listens is refused with the words connect(2) gives, and
// the same port with a listener gets a real attempt: nothing about a refusal is kept. Boots
// forked after a warm-up of OpenSSL (what the fork server does) still check their peer each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "at_commands.h"
#include "module.h"
#include "pki.h"
#include "secure_socket.h"
#include "tls_peers.h"

namespace {

TEST(SecureSocketOpen, RefusedWhereNobodyListensAndAttemptedOnceSomeoneDoes) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  vm::TlsTarget target{"127.0.0.1", ntohs(at.sin_port), "server.example.net"};
  vm::TlsCredentials none{};

  // Bound but not listening: refused, as a connect there is.
  vm::SecureSocket socket(vm::module().trace(), vm::module().clock());
  std::string why;
  EXPECT_FALSE(socket.open(target, none, why));
  EXPECT_EQ(why, "connect: Connection refused");

  // Listening now: the attempt is made (the connection waits to be accepted) and fails further
  // on, for want of a CA to check the peer with.
  ASSERT_EQ(::listen(listener, 4), 0);
  why.clear();
  EXPECT_FALSE(socket.open(target, none, why));
  EXPECT_EQ(why, "no usable CA certificate stored");
  int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

// What a boot forked from a warmed process found: whether its session came up (else why not),
// and random bytes of its own.
struct ForkedBoot {
  bool up = false;
  std::string why;
  std::array<unsigned char, 16> random{};
};

ForkedBoot connectInChild(const vm::TlsTarget& target, const std::string& ca,
                          const std::string& cert, const std::string& key) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    ForkedBoot b;
    RAND_bytes(b.random.data(), static_cast<int>(b.random.size()));
    vm::SecureSocket socket(vm::module().trace(), vm::module().clock());
    b.up = socket.open(target, vm::TlsCredentials{ca, cert, key}, b.why);
    socket.close();
    std::string said(1, b.up ? '1' : '0');
    said.append(reinterpret_cast<const char*>(b.random.data()), b.random.size());
    said += b.why;
    (void)!::write(pipe[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(pipe[0]);
  ::waitpid(pid, nullptr, 0);
  ForkedBoot b;
  if (said.size() < 1 + b.random.size()) {
    b.why = "the child told nothing";
    return b;
  }
  b.up = said[0] == '1';
  std::memcpy(b.random.data(), said.data() + 1, b.random.size());
  b.why = said.substr(1 + b.random.size());
  return b;
}

TEST(SecureSocketWarm, BootsForkedAfterTheWarmUpStillVerifyTheirPeerEach) {
  const vmtest::Pki& pki = vmtest::Pki::shared();
  e2e::Mosquitto broker{pki, "server.example.net"};
  vm::warmTls();
  vm::TlsTarget target{"127.0.0.1", broker.port(), "server.example.net"};
  std::string cert = vmtest::Pki::read(pki.deviceCert());
  std::string key = vmtest::Pki::read(pki.deviceKey());
  struct Case {
    const char* what;
    std::string ca;
    std::string host;
    bool up;
    const char* why;
  };
  const Case cases[] = {
      {"the broker's CA", vmtest::Pki::read(pki.caCert()), "server.example.net", true, ""},
      {"a CA that signed nothing here", vmtest::Pki::read(pki.otherCaCert()), "server.example.net",
       false, "peer not verified: "},
      {"another name than the certificate's", vmtest::Pki::read(pki.caCert()), "other.example.net",
       false, "peer not verified: "},
      {"the broker's CA again", vmtest::Pki::read(pki.caCert()), "server.example.net", true, ""},
  };
  std::vector<std::array<unsigned char, 16>> randoms;
  for (const Case& c : cases) {
    target.verifyHost = c.host;
    ForkedBoot b = connectInChild(target, c.ca, cert, key);
    EXPECT_EQ(b.up, c.up) << c.what << ": " << b.why;
    EXPECT_EQ(b.why.rfind(c.why, 0), 0U) << c.what << ": " << b.why;
    randoms.push_back(b.random);
  }
  // Each child draws from a generator of its own, not from a copy of the warmed one.
  for (size_t i = 1; i < randoms.size(); ++i) EXPECT_NE(randoms[i], randoms[0]) << i;
}

}  // namespace
