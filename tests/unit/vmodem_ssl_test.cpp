// Secure socket 1 and the secure data store of the virtual modem, against a real mosquitto.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "m2mb_os_api.h"
#include "module_fixture.h"
#include "pki.h"
#include "scripted_broker.h"
#include "tls_peers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kBroker = "server.example.net";
const std::string kClientId = "356938035643809";
const std::string kUser = "hub.example.net/356938035643809/api-version=2016-11-14";
const std::string kSubTopic = "devices/356938035643809/messages/devicebound/#";
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kPrompt = "\r\n> ";

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string lengthPrefixed(const std::string& text) {
  return bytes({0, static_cast<int>(text.size())}) + text;
}

// MQTT 3.1.1 packets as the firmware builds them: one-byte remaining lengths.
std::string connectPacket() {
  std::string body = lengthPrefixed("MQTT") + bytes({0x04, 0x82, 0x02, 0x58}) +
                     lengthPrefixed(kClientId) + lengthPrefixed(kUser);
  return bytes({0x10, static_cast<int>(body.size())}) + body;
}
std::string subscribePacket(const std::string& topic) {
  std::string body = bytes({0x01, 0x01}) + lengthPrefixed(topic) + bytes({0x00});
  return bytes({0x82, static_cast<int>(body.size())}) + body;
}
// Answers of mosquitto 2.0: CONNACK accepted, SUBACK for packet 257 granting QoS 0.
const std::string kConnack = bytes({0x20, 0x02, 0x00, 0x00});
const std::string kSuback = bytes({0x90, 0x03, 0x01, 0x01, 0x00});

std::string recvAnswer(const std::string& data) {
  return "\r\n#SSLRECV: " + std::to_string(data.size()) + "\r\n" + data + "\r\n\r\nOK\r\n";
}

// A module with the broker's name (and a second name for the same broker) mapped to a real
// mosquitto that requires client certificates from the test PKI.
class VmodemSslTest : public vmtest::AtModuleTest {
 protected:
  const vmtest::Pki& pki = vmtest::Pki::shared();
  e2e::Mosquitto broker{pki, kBroker};

  // A new boot ends the connection and its reader thread before the broker goes.
  void TearDown() override {
    rebootModem();
    AtModuleTest::TearDown();
  }
  std::string scenarioText() override {
    std::string to = "127.0.0.1:" + std::to_string(broker.port());
    // A hold ends once the broker has answered; the grace only bounds a broker that is slow to,
    // as it is on a machine loaded with a whole sanitizer suite.
    return "map " + kBroker + ":8883 " + to + "\nmap other.example.net:8883 " + to +
           "\nreply-grace 2s\n";
  }

  // Stores one PEM file the way the firmware does: the first 1000 bytes, then the rest with
  // the Ctrl-Z; returns the answer to the data.
  std::string store(int type, const std::string& pem) {
    std::string head =
        ask("AT#SSLSECDATA=1,1," + std::to_string(type) + "," + std::to_string(pem.size()) + "\r");
    EXPECT_EQ(head, kPrompt);
    size_t first = std::min<size_t>(1000, pem.size());
    std::string answer = ask(pem.substr(0, first));
    EXPECT_EQ(answer, "") << "the data phase ended before its size";
    return ask(pem.substr(first) + "\x1a");
  }
  void provision(const fs::path& ca) {
    ASSERT_EQ(store(0, vmtest::Pki::read(pki.deviceCert())), "\x1a" + kOk);
    ASSERT_EQ(store(2, vmtest::Pki::read(pki.deviceKey())), "\x1a" + kOk);
    ASSERT_EQ(store(1, vmtest::Pki::read(ca)), "\x1a" + kOk);
  }
  void profile() {
    for (const char* command :
         {"AT#SSLEN=1,0\r", "AT#SSLEN=1,1\r", "AT#SSLCFG=1,1,1500,90,100,50,1\r",
          "AT#SSLSECCFG2=1,2\r", "AT#SSLSECCFG=1,0,2,1\r", "AT#SGACT=1,1\r"}) {
      std::string answer = ask(command);
      ASSERT_NE(answer.find("OK"), std::string::npos) << command << answer;
    }
  }
  std::string connect(const std::string& host = kBroker) {
    return ask("AT#SSLD=1,8883,\"" + host + "\",0,1\r", 100);
  }
  // The firmware's packet transport: prompt, 200 ms, the data and its Ctrl-Z, 10 s of waiting.
  std::string send(const std::string& packet) {
    EXPECT_EQ(ask("AT#SSLSEND=1,100\r"), kPrompt);
    m2mb_os_taskSleep(M2MB_OS_MS2TICKS(200));
    return ask(packet + "\x1a", 10000);
  }
  void connectMqtt() {
    provision(pki.caCert());
    profile();
    ASSERT_EQ(connect(), kOk) << trace("ssl.log");
    ASSERT_EQ(send(connectPacket()), "\x1a" + kOk + "\r\nSSLSRING: 1,4\r\n");
    ASSERT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kConnack));
  }
  bool traceHas(const std::string& text) {
    return trace("ssl.log").find(text) != std::string::npos;
  }
  // The hub publishes `text` on `topic`, with a client of its own.
  void publishFromHub(const std::string& topic, const std::string& text);
  std::string receivedOnceItHolds(const std::string& text);
};

TEST_F(VmodemSslTest, MqttSessionOverMutualTls) {
  connectMqtt();
  ASSERT_EQ(send(subscribePacket(kSubTopic)), "\x1a" + kOk + "\r\nSSLSRING: 1,5\r\n");
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kSuback));
  ASSERT_EQ(send(subscribePacket("devices/messages/devicebound/")),
            "\x1a" + kOk + "\r\nSSLSRING: 1,5\r\n");
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kSuback));
  // Read: nothing is left.
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(""));
  EXPECT_TRUE(traceHas(
      "connect server.example.net:8883 (127.0.0.1:" + std::to_string(broker.port()) + ") TLSv1.2"))
      << trace("ssl.log");
}

// Data that comes in while the firmware is not reading is announced in the exchange open then,
// and a later read takes it; a receive with a time-out waits for it.
TEST_F(VmodemSslTest, AnnouncesAndDeliversAMessageFromTheHub) {
  connectMqtt();
  ASSERT_EQ(send(subscribePacket(kSubTopic)), "\x1a" + kOk + "\r\nSSLSRING: 1,5\r\n");
  ASSERT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kSuback));

  // The hub's message comes in while the exchange of an "AT" is open: it is announced there.
  EXPECT_EQ(ask("AT\r"), kOk);
  const std::string topic = "devices/356938035643809/messages/devicebound/";
  publishFromHub(topic, "SW VERSION");

  std::string publish =
      bytes({0x30, static_cast<int>(2 + topic.size() + 10)}) + lengthPrefixed(topic) + "SW VERSION";
  std::string ring = "\r\nSSLSRING: 1," + std::to_string(publish.size()) + "\r\n";
  // The broker forwards in real time, while device time stands still.
  std::string answer = receivedOnceItHolds("SSLSRING");
  EXPECT_EQ(answer, kOk + ring);
  EXPECT_EQ(ask("AT#SSLRECV=1,200,10\r"), recvAnswer(publish));
}

// A receive that has already been looked at many times with nothing in it still takes what comes
// in before its time-out: the repeated looks are answered from the last one only while nothing
// came.
TEST_F(VmodemSslTest, MessageDuringAReceiveWaitEndsItWhateverWasReadBefore) {
  connectMqtt();
  ASSERT_EQ(send(subscribePacket(kSubTopic)), "\x1a" + kOk + "\r\nSSLSRING: 1,5\r\n");
  ASSERT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kSuback));
  ASSERT_EQ(ask("AT#SSLRECV=1,200,100\r", 0), "");
  for (int poll = 0; poll < 40; ++poll) {
    ASSERT_EQ(received(), "");
    m2mb_os_taskSleep(M2MB_OS_MS2TICKS(5));
  }
  const std::string topic = "devices/356938035643809/messages/devicebound/";
  publishFromHub(topic, "STATUS");
  std::string publish =
      bytes({0x30, static_cast<int>(2 + topic.size() + 6)}) + lengthPrefixed(topic) + "STATUS";
  EXPECT_EQ(receivedOnceItHolds("#SSLRECV: "), recvAnswer(publish));
}

void VmodemSslTest::publishFromHub(const std::string& topic, const std::string& text) {
  std::vector<std::string> args{"/usr/bin/mosquitto_pub",
                                "-h",
                                "127.0.0.1",
                                "-p",
                                std::to_string(broker.port()),
                                "--cafile",
                                pki.caCert().string(),
                                "--cert",
                                pki.deviceCert().string(),
                                "--key",
                                pki.deviceKey().string(),
                                "--insecure",  // the broker's name is server.example.net
                                "-i",
                                "hub-test",
                                "-t",
                                topic,
                                "-m",
                                text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The broker forwards in real time, while device time stands still: the answer as it is once it
// holds `text`, or after 5 s of real time.
std::string VmodemSslTest::receivedOnceItHolds(const std::string& text) {
  std::string answer;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((answer = received()).find(text) == std::string::npos &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return answer;
}

TEST_F(VmodemSslTest, ReceiveWaitsForItsTimeOutThenReportsNothing) {
  connectMqtt();
  EXPECT_EQ(ask("AT#SSLRECV=1,200,10\r", 500), "");
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(500));
  EXPECT_EQ(received(), recvAnswer(""));
  EXPECT_EQ(ask("AT#SSLRECV=1,200\r"), recvAnswer(""));
}

TEST_F(VmodemSslTest, BrokerGoneGivesNoCarrier) {
  connectMqtt();
  EXPECT_EQ(ask("AT#SSLEN=1,0\r"), kError) << "the socket carries a connection";
  broker.stop();
  EXPECT_EQ(ask("AT#SSLRECV=1,200,10\r"), "\r\nNO CARRIER\r\n");
  // A connection the peer has closed gets no prompt, as no connection at all.
  EXPECT_EQ(ask("AT#SSLSEND=1,100\r"), kError);
  EXPECT_TRUE(traceHas("socket 1 closed by the peer")) << trace("ssl.log");
  EXPECT_EQ(ask("AT#SSLEN=1,0\r"), kOk);
  EXPECT_EQ(ask("AT#SSLEN=1,1\r"), kOk);
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), kError) << "no connection any more";
  // The broker is back: a new connection works.
  broker.restart();
  ASSERT_EQ(connect(), kOk) << trace("ssl.log");
  ASSERT_EQ(send(connectPacket()), "\x1a" + kOk + "\r\nSSLSRING: 1,4\r\n");
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kConnack));
}

// A socket that carries a connection is not dialled again; it is closed first, and the new
// connection works as the first one did.
TEST_F(VmodemSslTest, ConnectOnAConnectedSocketIsRefusedUntilItIsClosed) {
  connectMqtt();
  EXPECT_EQ(connect(), kError);
  EXPECT_TRUE(traceHas("connect server.example.net:8883 refused: socket 1 is connected"))
      << trace("ssl.log");
  // The open connection is untouched by the refusal.
  ASSERT_EQ(send(subscribePacket(kSubTopic)), "\x1a" + kOk + "\r\nSSLSRING: 1,5\r\n");
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kSuback));
  EXPECT_EQ(ask("AT#SSLH=1\r"), kOk);
  EXPECT_TRUE(traceHas("socket 1 closed")) << trace("ssl.log");
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), kError) << "no connection any more";
  EXPECT_EQ(ask("AT#SSLH=1\r"), kOk) << "closing a closed socket is no error";
  EXPECT_EQ(ask("AT#SSLH=2\r"), kError);
  ASSERT_EQ(connect(), kOk) << trace("ssl.log");
  ASSERT_EQ(send(connectPacket()), "\x1a" + kOk + "\r\nSSLSRING: 1,4\r\n");
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kConnack));
}

// A peer that floods the connection fills the modem's receive buffer to 16 KiB and no further:
// the rest waits in TCP until reads make room, and all of it arrives, in order.
std::string floodText() {
  std::string flood;
  for (int n = 0; flood.size() < 1000000; ++n) flood += std::to_string(n) + ",";
  return flood;
}

class VmodemSslFlood : public VmodemSslTest {
 protected:
  const std::string flood = floodText();
  e2e::ScriptedBroker flooder{pki, kBroker, {flood}};
  std::string scenarioText() override {
    return "map " + kBroker + ":8883 127.0.0.1:" + std::to_string(flooder.port()) + "\n";
  }
};

TEST_F(VmodemSslFlood, ReceiveBufferHoldsAtMost16KiBAndLosesNothing) {
  provision(pki.caCert());
  profile();
  ASSERT_EQ(connect(), kOk) << trace("ssl.log");
  ASSERT_EQ(send(connectPacket()), "\x1a" + kOk + "\r\nSSLSRING: 1,4\r\n");
  ASSERT_EQ(ask("AT#SSLRECV=1,4\r"), recvAnswer(kConnack));
  send(subscribePacket(kSubTopic));
  send(subscribePacket("devices/messages/devicebound/"));
  std::string got;
  size_t mostPending = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < 10 + flood.size() && std::chrono::steady_clock::now() < limit) {
    // Time for the flood to come in as far as it can before each read.
    std::this_thread::sleep_for(std::chrono::milliseconds(got.empty() ? 200 : 0));
    std::string ring = ask("AT\r");
    for (size_t p = ring.find("SSLSRING: 1,"); p != std::string::npos;
         p = ring.find("SSLSRING: 1,", p + 1)) {
      mostPending = std::max<size_t>(mostPending, std::stoul(ring.substr(p + 12)));
    }
    std::string answer = ask("AT#SSLRECV=1,2000\r");  // its answer fits what ask() reads
    size_t head = answer.find("\r\n", 2);
    size_t n = std::stoul(answer.substr(answer.find(": ") + 2));
    got += answer.substr(head + 2, n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(mostPending, 16384u);
  EXPECT_TRUE(traceHas("receive buffer full (16384 bytes): the peer is held back until it is read"))
      << trace("ssl.log");
  ASSERT_EQ(got.size(), 10 + flood.size());
  EXPECT_EQ(got.substr(0, 10), kSuback + kSuback);
  EXPECT_TRUE(got.substr(10) == flood) << "the flood arrived changed";
}

struct ConnectFailure {
  const char* name;
  bool otherCa;      // trust a CA that did not sign the broker
  bool enable;       // AT#SSLEN=1,1 and the rest of the profile
  bool dataContext;  // AT#SGACT=1,1
  const char* host;
  const char* traced;  // in ssl.log
};

class VmodemSslConnectFailure : public VmodemSslTest,
                                public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(VmodemSslConnectFailure, AnswersError) {
  const ConnectFailure& f = GetParam();
  provision(f.otherCa ? pki.otherCaCert() : pki.caCert());
  if (f.enable) {
    ask("AT#SSLEN=1,1\r");
    ask("AT#SSLCFG=1,1,1500,90,100,50,1\r");
    ask("AT#SSLSECCFG=1,0,2,1\r");
  }
  if (f.dataContext) {
    ASSERT_NE(ask("AT#SGACT=1,1\r").find("OK"), std::string::npos);
  }
  EXPECT_EQ(connect(f.host), kError);
  EXPECT_TRUE(traceHas(f.traced)) << trace("ssl.log");
  EXPECT_EQ(ask("AT#SSLSEND=1,100\r"), kError);
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), kError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VmodemSslConnectFailure,
    ::testing::Values(
        ConnectFailure{"UntrustedCa", true, true, true, "server.example.net",
                       "failed: peer not verified: "},
        ConnectFailure{"CertificateForAnotherName", false, true, true, "other.example.net",
                       "peer not verified: hostname mismatch"},
        ConnectFailure{"UnmappedHost", false, true, true, "nowhere.example.net", "not mapped"},
        ConnectFailure{"NoDataContext", false, true, false, "server.example.net", "no data path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VmodemSslTest, ConnectNeedsTheSocketEnabled) {
  provision(pki.caCert());
  ASSERT_NE(ask("AT#SGACT=1,1\r").find("OK"), std::string::npos);
  EXPECT_EQ(connect(), kError);
  EXPECT_EQ(ask("AT#SSLEN?\r"), "\r\n#SSLEN: 1,0\r\n" + kOk);
}

TEST_F(VmodemSslTest, ProfileCommandsTakeOnlyWhatTheModemSupports) {
  struct Case {
    const char* command;
    const std::string& answer;
  } cases[] = {
      {"AT#SSLEN=1,1\r", kOk},
      {"AT#SSLEN=2,1\r", kError},
      {"AT#SSLEN=1,2\r", kError},
      {"AT#SSLCFG=1,1,1500,90,100,50,1\r", kOk},
      {"AT#SSLCFG=1,1,1500,90,100,50,0\r", kOk},
      {"AT#SSLCFG=1,1,1500,90,100,50,3\r", kError},
      {"AT#SSLCFG=1,1,1500,90,100\r", kError},
      {"AT#SSLSECCFG2=1,2\r", kOk},
      {"AT#SSLSECCFG2=1,3\r", kOk},
      {"AT#SSLSECCFG2=1,4\r", kError},
      {"AT#SSLSECCFG=1,0,2,1\r", kOk},
      {"AT#SSLSECCFG=1,0,1,1\r", kOk},
      {"AT#SSLSECCFG=1,0,0,1\r", kError},  // no authentication at all: refused
      {"AT#SSLSECCFG=1,0,2,0\r", kError},
      {"AT#SSLD=1,8883,\"a b\",0,1\r", kError},
      {"AT#SSLD=1,0,\"server.example.net\",0,1\r", kError},
      {"AT#SSLD=1,8883,\"server.example.net\",0,0\r", kError},
      {"AT#SSLRECV=1,0\r", kError},
      {"AT#SSLSECDATA=1,1,3,100\r", kError},
      {"AT#SSLSECDATA=1,1,0,0\r", kError},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.command), c.answer) << c.command;
}

// A module whose broker runs TLS 1.3 only on the modem's side (version setting 3).
TEST_F(VmodemSslTest, ProtocolVersionSettingIsUsed) {
  provision(pki.caCert());
  profile();
  ASSERT_EQ(ask("AT#SSLSECCFG2=1,3\r"), kOk);
  ASSERT_EQ(connect(), kOk) << trace("ssl.log");
  EXPECT_TRUE(traceHas(") TLSv1.3")) << trace("ssl.log");
  ASSERT_EQ(send(connectPacket()), "\x1a" + kOk + "\r\nSSLSRING: 1,4\r\n");
  EXPECT_EQ(ask("AT#SSLRECV=1,100\r"), recvAnswer(kConnack));
}

// ---- the secure data store ----

class VmodemSecureStoreTest : public vmtest::AtModuleTest {
 protected:
  const vmtest::Pki& pki = vmtest::Pki::shared();

  std::string store(int type, const std::string& data, size_t size) {
    std::string head =
        ask("AT#SSLSECDATA=1,1," + std::to_string(type) + "," + std::to_string(size) + "\r");
    EXPECT_EQ(head, kPrompt);
    size_t first = std::min<size_t>(1000, data.size());
    std::string answer = ask(data.substr(0, first));
    if (!answer.empty()) return answer;
    return ask(data.substr(first) + "\x1a");
  }
  std::string store(int type, const std::string& pem) { return store(type, pem, pem.size()); }
  std::string read(int type) { return ask("AT#SSLSECDATA=1,2," + std::to_string(type) + "\r"); }
  // What a read gives back: the certificates as stored; of a private key only its size, as a
  // real module does.
  static std::string stored(int type, std::string pem) {
    if (type == 2) {
      return "\r\n#SSLSECDATA: 1,2\r\n" + std::to_string(pem.size()) + " bytes stored\r\n" + kOk;
    }
    while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.pop_back();
    return "\r\n#SSLSECDATA: 1," + std::to_string(type) + "\r\n" + pem + "\r\n" + kOk;
  }
  static std::string empty(int type) {
    return "\r\n#SSLSECDATA: 1," + std::to_string(type) + "\r\nNo data stored\r\n" + kOk;
  }
};

TEST_F(VmodemSecureStoreTest, StoresReadsDeletesAndKeepsAcrossBoots) {
  const std::string files[3] = {vmtest::Pki::read(pki.deviceCert()),
                                vmtest::Pki::read(pki.caCert()),
                                vmtest::Pki::read(pki.deviceKey())};
  for (int type = 0; type < 3; ++type) {
    EXPECT_EQ(ask("AT#SSLSECDATA=1,0," + std::to_string(type) + "\r"), kOk) << "empty delete";
    EXPECT_EQ(read(type), empty(type));
    ASSERT_GT(files[type].size(), 1000u);
    EXPECT_EQ(store(type, files[type]), "\x1a" + kOk) << type;
  }
  rebootModem();
  for (int type = 0; type < 3; ++type) EXPECT_EQ(read(type), stored(type, files[type])) << type;
  // Modem memory only its owner can read: the key is in the clear inside.
  struct stat st {};
  ASSERT_EQ(stat((root() / "modem" / "secure").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(root() / "modem" / "secure")) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(ask("AT#SSLSECDATA=1,0,2\r"), kOk);
  EXPECT_EQ(read(2), empty(2));
  EXPECT_EQ(read(0), stored(0, files[0])) << "deleting one type keeps the others";
  rebootModem();
  EXPECT_EQ(read(2), empty(2));
}

TEST_F(VmodemSecureStoreTest, RefusesWhatIsNotAPemObjectOfItsType) {
  const std::string cert = vmtest::Pki::read(pki.deviceCert());
  const std::string key = vmtest::Pki::read(pki.deviceKey());
  std::string broken = cert;
  broken[broken.size() / 2] = '*';
  struct Case {
    const char* name;
    int type;
    std::string data;
  } cases[] = {
      {"certificate as key", 2, cert},
      {"key as certificate", 0, key},
      {"key as CA", 1, key},
      {"two certificates", 1, cert + cert},
      {"trailing text", 0, cert + "more\n"},
      {"broken base64", 0, broken},
      {"not PEM at all", 1, std::string(1200, 'A')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store(c.type, c.data), "\x1a" + kError) << c.name;
    EXPECT_EQ(read(c.type), empty(c.type)) << c.name;
  }
  EXPECT_EQ(trace("ssl.log").find("BEGIN"), std::string::npos);
}

// Exactly the announced number of bytes is data: a Ctrl-Z among them does not end the phase,
// and a size that does not match the data is refused.
TEST_F(VmodemSecureStoreTest, TakesExactlyTheAnnouncedSize) {
  const std::string cert = vmtest::Pki::read(pki.deviceCert());
  ASSERT_EQ(ask("AT#SSLSECDATA=1,1,0," + std::to_string(cert.size()) + "\r"), kPrompt);
  std::string withCtrlZ = cert.substr(0, 500) + "\x1a";
  EXPECT_EQ(ask(withCtrlZ), "") << "a Ctrl-Z inside the size is data";
  EXPECT_EQ(ask(cert.substr(501) + "\x1a"), "\x1a" + kError);
  EXPECT_EQ(ask("AT\r"), kOk) << "back in command mode";
  EXPECT_EQ(store(0, cert, cert.size() + 5), "") << "still waiting for 5 more bytes";
  EXPECT_EQ(ask("12345\x1a"), "\x1a" + kError) << "the size counted the Ctrl-Z as data";
  EXPECT_EQ(store(0, cert, cert.size() - 1), "\x1a" + kError) << "more data than the size";
  EXPECT_EQ(read(0), empty(0));
  EXPECT_EQ(store(0, cert), "\x1a" + kOk);
  EXPECT_EQ(read(0), stored(0, cert));
}

// The key passes through the store, a connection and a read-back; no trace file shows any of it.
TEST_F(VmodemSslTest, PrivateKeyNeverReachesATrace) {
  connectMqtt();
  std::string key = vmtest::Pki::read(pki.deviceKey());
  // Reading the store back gives the key's size, never the key.
  EXPECT_EQ(ask("AT#SSLSECDATA=1,2,2\r"),
            "\r\n#SSLSECDATA: 1,2\r\n" + std::to_string(key.size()) + " bytes stored\r\n" + kOk);
  std::vector<std::string> keyLines;
  for (size_t pos = 0, end; (end = key.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string line = key.substr(pos, end - pos);
    if (line.find("-----") == std::string::npos && line.size() > 20) keyLines.push_back(line);
  }
  ASSERT_GT(keyLines.size(), 10u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(root() / "trace")) {
    std::string text = readFile(entry.path());
    ++files;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << entry.path();
    for (const auto& line : keyLines) {
      EXPECT_EQ(text.find(line), std::string::npos) << entry.path();
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
