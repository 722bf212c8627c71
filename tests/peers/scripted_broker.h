// A broker that misbehaves on purpose, for what a real one cannot be made to send: an MQTT
// server over mutual TLS on loopback that answers CONNECT and SUBSCRIBE and then writes scripted
// bytes into the stream.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pki.h"

namespace e2e {

class ScriptedBroker {
 public:
  // Listens on a free 127.0.0.1 port with the PKI's certificate for `serverHost` and takes
  // clients with a certificate of the PKI's CA. Step 0 of `steps` is written with the SUBACK of a
  // connection's second SUBSCRIBE, in the same write, so that it is there when the device has
  // that SUBACK (written after it, it would reach the device a moment of real time later, and
  // at a device time that depends on the host's load); step k once the k-th PUBLISH came in from
  // the device (each step is one write, however many packets it holds). Every CONNECT is accepted.
  // A PINGREQ is answered with a PINGRESP, as any broker does, except in a deaf session: the
  // first `deafSessions` connections stop reading once their second SUBACK (and step) is
  // written, and keep the connection open without a word, as a broker that hangs does.
  ScriptedBroker(const vmtest::Pki& pki, const std::string& serverHost,
                 std::vector<std::string> steps, int deafSessions = 0);
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  int port() const { return port_; }
  int connects();
  // PINGREQ packets read from the device.
  int pings();
  // The payloads the device published, in order.
  std::vector<std::string> published();

 private:
  void serve();
  void session(SSL* ssl);
  // Writes `before` and the next step, if any, in one write.
  bool nextStep(SSL* ssl, std::string_view before = {});

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::vector<std::string> steps_;
  size_t nextStep_ = 0;
  int deafSessions_ = 0;
  std::mutex mutex_;
  int connects_ = 0;
  int pings_ = 0;
  std::vector<std::string> published_;
  std::thread thread_;
};

// A PUBLISH at QoS 0 with its remaining length in as many bytes as it needs.
std::string publishPacket(const std::string& topic, const std::string& payload,
                          unsigned char first = 0x30);

}  // namespace e2e
