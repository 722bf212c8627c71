// A TLS connection attempt where nobody listens is refused with the words connect(2) gives, and
// the same port with a listener gets a real attempt: nothing about a refusal is kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "module.h"
#include "secure_socket.h"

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

}  // namespace
