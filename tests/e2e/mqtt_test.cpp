// Cloud messaging end to end through vmodule: certificates fetched from a real HTTP server on the
// first boot, the MQTT session with a real mosquitto over mutual TLS, commands and replies seen by
// mosquitto's own clients, keep-alives, lost and refused sessions, failed provisioning, and the
// private key kept out of every log and trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "pki.h"
#include "scripted_broker.h"
#include "tls_peers.h"

namespace fs = std::filesystem;

namespace {

const std::string kImei = "356938035643809";
const std::string kHost = "server.example.net";  // the device's default server host
const std::string kCommandTopic = "devices/" + kImei + "/messages/devicebound/";
const std::string kDebugTopic = "devices/" + kImei + "/debug/";
const std::string kProvisioned("\x01\x00\x0a\x00", 4);  // config.txt after the first run

// A mosquitto command-line client started by a test, with its output in a file and, when asked,
// its standard input on a pipe; stopped (the process this object started, by its id) at the end.
class MqttClient {
 public:
  MqttClient(const std::vector<std::string>& argv, const fs::path& out, bool withInput)
      : out_(out) {
    int pipeFds[2] = {-1, -1};
    if (withInput && ::pipe2(pipeFds, O_CLOEXEC) == 0) input_ = pipeFds[1];
    pid_ = vmtest::spawn(argv, out, vmtest::Output::Truncate, pipeFds[0]);
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  }
  ~MqttClient() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  bool started() const { return pid_ > 0; }
  // One line on the client's standard input: one message for `mosquitto_pub -l`.
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (input_ >= 0 && ::write(input_, l.data(), l.size()) < 0) return;
  }
  std::string output() const { return e2e::readFile(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int input_ = -1;
};

class MqttE2E : public ::testing::Test {
 protected:
  const vmtest::Pki& pki = vmtest::Pki::shared();
  vmtest::TempDir dir;
  e2e::UdpServer reports{"ACK"};
  std::unique_ptr<e2e::HttpServer> http;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  std::unique_ptr<e2e::Mosquitto> broker;
  int brokerPort = 0;

  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(certDir());
    fs::copy_file(pki.deviceCert(), certDir() / "client_cert.pem");
    fs::copy_file(pki.deviceKey(), certDir() / "client_key.pem");
    fs::copy_file(pki.caCert(), certDir() / "ca_crt.pem");
    http = std::make_unique<e2e::HttpServer>(dir.path() / "www", &tls);
  }
  void startBroker(const std::string& extraConfig = "allow_anonymous true\n",
                   const std::string& listenerConfig = "") {
    broker = std::make_unique<e2e::Mosquitto>(pki, kHost, extraConfig, listenerConfig);
    brokerPort = broker->port();
  }

  fs::path certDir() const { return dir.path() / "www/certificates/orvena"; }
  fs::path root() const { return dir.path() / "module"; }
  std::string trace(const std::string& name) const {
    return e2e::readFile(root() / "trace" / name);
  }
  std::string config() const { return e2e::readFile(root() / "data/azc/mod/config.txt"); }

  std::string scenario(const std::string& extra) const {
    auto map = [](const std::string& from, int port) {
      return "map " + from + " 127.0.0.1:" + std::to_string(port) + "\n";
    };
    return map("203.0.113.10:4411", reports.port()) + map(kHost + ":443", http->port()) +
           map(kHost + ":8883", brokerPort) + "gnss ttff 30s\n" + extra;
  }
  std::vector<std::string> args(const std::string& extra, const std::string& forTime,
                                int boots) const {
    e2e::writeFile(dir.path() / "test.scn", scenario(extra));
    std::vector<std::string> a{"--root",     root().string(),
                               "--scenario", (dir.path() / "test.scn").string(),
                               "--for",      forTime};
    if (boots > 0) {
      a.push_back("--boots");
      a.push_back(std::to_string(boots));
    }
    return a;
  }
  e2e::RunResult run(const std::string& extra, const std::string& forTime, int boots = 0,
                     const e2e::Started& started = nullptr) {
    e2e::RunResult r = e2e::vmodule(args(extra, forTime, boots), 240, started);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    runs_.push_back(r.out + r.err);
    return r;
  }

  // A mosquitto client of the broker with the device PKI's client identity. The broker's
  // certificate names the device's server host, not 127.0.0.1, hence --insecure (no name check).
  std::vector<std::string> clientArgs(const std::string& program, const std::string& id) const {
    return clientArgs(program, id, pki.deviceCert(), pki.deviceKey());
  }
  std::vector<std::string> clientArgs(const std::string& program, const std::string& id,
                                      const fs::path& cert, const fs::path& key) const {
    std::vector<std::string> a{program, "-h", "127.0.0.1", "-p", std::to_string(brokerPort)};
    for (const auto& [flag, value] :
         {std::pair{"--cafile", pki.caCert()}, {"--cert", cert}, {"--key", key}}) {
      a.push_back(flag);
      a.push_back(value.string());
    }
    for (const char* s : {"--insecure", "-i"}) a.push_back(s);
    a.push_back(id);
    return a;
  }
  // mosquitto_sub on the device's publish topic, printing "topic payload" lines; returns once the
  // broker has its subscription.
  std::unique_ptr<MqttClient> subscribeDebug() {
    auto a = clientArgs("/usr/bin/mosquitto_sub", "e2e-sub");
    for (const char* s : {"-v", "-t"}) a.push_back(s);
    a.push_back(kDebugTopic);
    auto sub = std::make_unique<MqttClient>(a, dir.path() / "sub.out", false);
    EXPECT_TRUE(e2e::waitFor([&] {
      return broker->log().find("Sending SUBACK to e2e-sub") != std::string::npos;
    })) << broker->log();
    return sub;
  }
  // mosquitto_pub -l to the device's command topic: one message per line sent to it.
  // Its commands are retained: the device meets one at its subscribe however fast its clock
  // runs (an hour and a half of its time can pass in 30 ms), and the live ones that follow reach
  // it while its session is up.
  std::unique_ptr<MqttClient> commandPublisher() {
    auto a = clientArgs("/usr/bin/mosquitto_pub", "e2e-pub");
    for (const char* s : {"-r", "-l", "-t"}) a.push_back(s);
    a.push_back(kCommandTopic);
    return std::make_unique<MqttClient>(a, dir.path() / "pub.out", true);
  }

  // Every byte the runs wrote and every trace of the module root hold no part of the key.
  void expectKeyNowhere() {
    std::string key = vmtest::Pki::read(pki.deviceKey());
    std::vector<std::string> keyLines;
    for (const auto& line : e2e::lines(key)) {
      if (line.size() >= 40 && line.find("-----") == std::string::npos) keyLines.push_back(line);
    }
    ASSERT_GT(keyLines.size(), 10u);
    std::vector<std::string> texts = runs_;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root() / "trace", ec)) {
      if (entry.is_regular_file()) texts.push_back(e2e::readFile(entry.path()));
    }
    for (const auto& text : texts) {
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
      for (const auto& line : keyLines) {
        ASSERT_EQ(text.find(line.substr(0, 24)), std::string::npos) << "key text in a log";
      }
    }
  }

  void TearDown() override { expectKeyNowhere(); }

  std::vector<std::string> runs_;
};

TEST_F(MqttE2E, FirstBootProvisionsConnectsAndSubscribes) {
  startBroker();
  e2e::RunResult r = run("", "6m", 1);
  const std::string& log = r.out;
  ASSERT_EQ(e2e::bootLogs(log).size(), 1u) << log;
  // The three files, each received and stored, then read back.
  for (const char* label :
       {"client certificate size==", "store client certificate ==", "client key size==",
        "store client key ==", "ca certificate size==", "store ca certificate ==",
        "client certificate==", "client key==", "ca certificate==", "connection accepted\r\n",
        "Subscription successfull\r\n"}) {
    EXPECT_NE(log.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(e2e::occurrences(log, "Subscription successfull\r\n"), 2);
  EXPECT_EQ(log.find("Certificate Download Failed"), std::string::npos);
  EXPECT_EQ(config(), kProvisioned);
  // The store holds exactly what the server gave.
  std::string ssl = trace("ssl.log");
  for (const auto& [type, file] : {std::pair{"client certificate", pki.deviceCert()},
                                   {"private key", pki.deviceKey()},
                                   {"CA certificate", pki.caCert()}}) {
    std::string stored = std::string("secure data ") + type + " of " +
                         std::to_string(fs::file_size(file)) + " bytes stored";
    EXPECT_NE(ssl.find(stored), std::string::npos) << stored << "\n" << ssl;
  }
  // The broker saw the client identifier, keep-alive and user name of the CONNECT.
  EXPECT_NE(broker->log().find("as " + kImei + " (p2, c1, k600, u'hub.example.net/" + kImei +
                               "/api-version=2016-11-14')"),
            std::string::npos)
      << broker->log();
  // Both subscriptions, as the broker read them.
  EXPECT_NE(broker->log().find("\t" + kCommandTopic + "# (QoS 0)"), std::string::npos);
  EXPECT_NE(broker->log().find("\tdevices/messages/devicebound/ (QoS 0)"), std::string::npos);
  // The three files were asked for in this order.
  std::string requests = http->log();
  size_t cert = requests.find("GET /certificates/orvena/client_cert.pem");
  size_t key = requests.find("GET /certificates/orvena/client_key.pem");
  size_t ca = requests.find("GET /certificates/orvena/ca_crt.pem");
  ASSERT_NE(ca, std::string::npos) << requests;
  EXPECT_LT(cert, key);
  EXPECT_LT(key, ca);
}

TEST_F(MqttE2E, CommandFromTheHubIsExecutedAndAnsweredOnTheDebugTopic) {
  startBroker();
  auto sub = subscribeDebug();
  auto pub = commandPublisher();
  ASSERT_TRUE(
      e2e::waitFor([&] { return broker->log().find(" as e2e-pub ") != std::string::npos; }));
  // The device runs on its own clock: commands go out until its answer is seen, so one of them
  // reaches it while its session is up.
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop && sub->output().find("SW VERSION : ") == std::string::npos) {
      pub->send("SW VERSION");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  e2e::RunResult r = run("", "90m", 1);
  stop = true;
  publisher.join();
  EXPECT_NE(r.out.find("BrokerMsg : SW VERSION\r\nTopic : " + kCommandTopic + "\r\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("SW VERSION request received\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("data published\r\n"), std::string::npos);
  // mosquitto_sub prints "<topic> <payload>".
  EXPECT_NE(sub->output().find(kDebugTopic + " SW VERSION : 1.0.6\n"), std::string::npos)
      << sub->output();
}

struct KeepAliveCase {
  const char* name;
  std::string scenario;
  std::string text;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class MqttKeepAlive : public MqttE2E, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(MqttKeepAlive, GoesOutEvery18thPassWithTheFixBit) {
  const KeepAliveCase& c = GetParam();
  startBroker();
  auto sub = subscribeDebug();
  e2e::RunResult r = run(c.scenario, "10m", 1);
  ASSERT_EQ(e2e::bootLogs(r.out).size(), 1u);
  // Passes between keep-alives: 180 s counted in 10-second intervals.
  const std::string pass = "\r\nwaiting for 10 seconds\r\n";
  const std::string keepAlive = "Publishing data\r\n" + c.text + "\r\n";
  std::vector<int> passesBefore;
  for (size_t p = r.out.find(keepAlive); p != std::string::npos; p = r.out.find(keepAlive, p + 1)) {
    passesBefore.push_back(e2e::occurrences(r.out.substr(0, p), pass));
  }
  ASSERT_GE(passesBefore.size(), 2u) << r.out;
  for (size_t i = 0; i < passesBefore.size(); ++i) {
    EXPECT_EQ(passesBefore[i], 18 * static_cast<int>(i + 1));
  }
  EXPECT_EQ(e2e::occurrences(r.out, "data published\r\n"), static_cast<int>(passesBefore.size()));
  // Every one reached the hub, as the device sent it.
  EXPECT_TRUE(e2e::waitFor([&] {
    return e2e::occurrences(sub->output(), kDebugTopic + " " + c.text + "\n") ==
           static_cast<int>(passesBefore.size());
  })) << sub->output();
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttKeepAlive,
    ::testing::Values(KeepAliveCase{"with_fix", "", "Hello:0x01"},
                      KeepAliveCase{"without_fix", "gnss ttff never\n", "Hello:0x00"}),
    [](const ::testing::TestParamInfo<KeepAliveCase>& info) { return info.param.name; });

TEST_F(MqttE2E, FailedPublishTakesTheSessionDownAndTheSameKeepAliveReconnects) {
  startBroker();
  // Data prompts 1 to 3 carry CONNECT and the two SUBSCRIBEs; the fourth, the first keep-alive's,
  // is refused.
  e2e::RunResult r = run("fault at \"AT#SSLSEND\" nth 4 error\n", "6m", 1);
  size_t failed = r.out.find("data not published\r\n");
  ASSERT_NE(failed, std::string::npos) << r.out;
  size_t back = r.out.find("connection accepted\r\n", failed);
  size_t published = r.out.find("data published\r\n", failed);
  ASSERT_NE(back, std::string::npos);
  ASSERT_NE(published, std::string::npos);
  EXPECT_LT(back, published);
  // All within the same pass: no wait between the failure and the retry's success.
  EXPECT_EQ(r.out.substr(failed, published - failed).find("waiting for"), std::string::npos);
  EXPECT_EQ(e2e::occurrences(r.out.substr(failed, published - failed), "Publishing data\r\n"), 1);
  EXPECT_EQ(e2e::occurrences(broker->log(), "as " + kImei + " (p2, c1, k600"), 2);
}

TEST_F(MqttE2E, BrokerRestartedMidRunLosesTheSessionAndItComesBack) {
  startBroker();
  std::atomic<int> devicePid{0};
  std::thread device([&] { run("", "40m", 2, [&](int pid) { devicePid = pid; }); });
  // Once the device is in, the broker goes away and comes back at once. The broker takes real
  // time to come back, in which the device's clock would run on by minutes: the device stands
  // still meanwhile (its process group stopped), so that in device time no time passes.
  bool in = e2e::waitFor(
      [&] { return e2e::occurrences(broker->log(), "Sending SUBACK to " + kImei) == 2; },
      std::chrono::seconds(60));
  if (in) {
    int pid = devicePid.load();
    if (pid > 0) ::kill(-pid, SIGSTOP);
    broker->stop();
    broker->restart();
    if (pid > 0) ::kill(-pid, SIGCONT);
  }
  device.join();
  ASSERT_TRUE(in);
  const std::string& out = runs_.at(0);
  // The broker that came back has the device in again, and keep-alives reach it.
  EXPECT_NE(broker->log().find("as " + kImei + " (p2, c1, k600"), std::string::npos);
  EXPECT_NE(broker->log().find("Received PUBLISH from " + kImei), std::string::npos);
  // The device stood still at a random point of a pass. Mostly the next poll of the stream finds
  // the closed connection, and the end of that pass builds a new session: nothing waits for a
  // keep-alive to fail, and the module does not restart.
  size_t closed = out.find("MQTT connection closed, session down\r\n");
  size_t noCarrier = out.find("\x1a\r\nNO CARRIER\r\n");
  ASSERT_TRUE(closed != std::string::npos || noCarrier != std::string::npos) << out;
  if (closed != std::string::npos && (noCarrier == std::string::npos || closed < noCarrier)) {
    size_t back = out.find("connection accepted\r\n", closed);
    ASSERT_NE(back, std::string::npos);
    EXPECT_LE(e2e::occurrences(out.substr(closed, back - closed), "waiting for"), 1);
    EXPECT_EQ(e2e::bootLogs(out).size(), 1u);
    EXPECT_NE(out.find("data published\r\n", back), std::string::npos);
  } else {
    // It stood still between that pass's poll and its keep-alive: the publish found the
    // connection gone during its data, which restarts the module, and the next boot reconnects.
    EXPECT_NE(out.find("reseting device\r\n", noCarrier), std::string::npos);
    auto boots = e2e::bootLogs(out);
    ASSERT_EQ(boots.size(), 2u);
    EXPECT_EQ(e2e::occurrences(boots[1], "Subscription successfull\r\n"), 2);
    EXPECT_NE(boots[1].find("data published\r\n"), std::string::npos);
  }
}

TEST_F(MqttE2E, FourFailedKeepAlivesInARowRestartTheModule) {
  // No broker listens where the broker host is mapped: every connect fails.
  brokerPort = e2e::freeTcpPort();
  e2e::RunResult r = run("", "30m", 1);
  auto boots = e2e::bootLogs(r.out);
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_NE(trace("boots.log").find("boot 1 end reason reboot"), std::string::npos);
  // Keep-alives fall due on passes 18, 36, 54 and 72; the fourth failure restarts.
  EXPECT_EQ(e2e::occurrences(boots[0], "\r\nwaiting for 10 seconds\r\n"), 72);
  EXPECT_EQ(boots[0].find("connection accepted"), std::string::npos);
  EXPECT_EQ(boots[0].find("Publishing data"), std::string::npos);
  EXPECT_NE(boots[0].rfind("reseting device\r\n"), std::string::npos);
  // Every attempt, a pass's and a keep-alive's, is told refused.
  EXPECT_GE(e2e::occurrences(trace("ssl.log"), " failed: connect: Connection refused ("), 72);
}

TEST_F(MqttE2E, BrokerRefusingTheConnectIsAFailureEveryPass) {
  // A broker that wants a password for every user answers CONNACK 5, not authorised.
  vmtest::TempDir pw;
  ::chmod(pw.path().c_str(), 0755);
  std::string file = (pw.path() / "passwords").string();
  ASSERT_EQ(
      std::system(
          ("/usr/bin/mosquitto_passwd -c -b " + file + " other secret >/dev/null 2>&1").c_str()),
      0);
  ::chmod(file.c_str(), 0644);
  startBroker("allow_anonymous false\npassword_file " + file + "\n");
  e2e::RunResult r = run("", "4m", 1);
  EXPECT_GE(e2e::occurrences(r.out, "MQTT Connection Failed\r\n"), 3);
  EXPECT_EQ(r.out.find("connection accepted"), std::string::npos);
  EXPECT_EQ(r.out.find("Subscribing message"), std::string::npos);
  EXPECT_NE(broker->log().find("not authorised"), std::string::npos) << broker->log();
}

struct SubackCase {
  const char* name;
  int grantedByte;
};

void PrintTo(const SubackCase& c, std::ostream* os) { *os << c.name; }

class MqttSubackRefused : public MqttE2E, public ::testing::WithParamInterface<SubackCase> {};

TEST_P(MqttSubackRefused, FailsTheAttemptAndTheNextPassConnectsAgain) {
  startBroker();
  // The first SUBACK the device reads grants something other than QoS 0.
  std::string suback = "\\r\\n#SSLRECV: 5\\r\\n";
  suback += std::string{'\x90', '\x03', '\x01', '\x01', static_cast<char>(GetParam().grantedByte)};
  suback += "\\r\\n\\r\\nOK\\r\\n";
  e2e::RunResult r = run("fault at \"AT#SSLRECV=1,100\" nth 2 text \"" + suback + "\"\n", "4m", 1);
  size_t first = r.out.find("connection accepted\r\n");
  ASSERT_NE(first, std::string::npos);
  size_t failedAt = r.out.find("Subscribing message\r\n", first);
  size_t second = r.out.find("connection accepted\r\n", first + 1);
  ASSERT_NE(second, std::string::npos) << "no second attempt";
  // The failed attempt never sent its second SUBSCRIBE and logged no success.
  std::string attempt = r.out.substr(failedAt, second - failedAt);
  EXPECT_EQ(e2e::occurrences(attempt, "Subscribing message\r\n"), 1);
  EXPECT_EQ(attempt.find("Subscription successfull"), std::string::npos);
  EXPECT_EQ(e2e::occurrences(r.out.substr(second), "Subscription successfull\r\n"), 2);
}

INSTANTIATE_TEST_SUITE_P(Mqtt, MqttSubackRefused,
                         ::testing::Values(SubackCase{"qos1_granted", 0x01},
                                           SubackCase{"refused", 0x80}),
                         [](const ::testing::TestParamInfo<SubackCase>& info) {
                           return info.param.name;
                         });

TEST_F(MqttE2E, CaThatDidNotSignTheBrokerFailsEveryConnect) {
  startBroker();
  fs::copy_file(pki.otherCaCert(), certDir() / "ca_crt.pem", fs::copy_options::overwrite_existing);
  e2e::RunResult r = run("", "3m", 1);
  EXPECT_EQ(r.out.find("Certificate Download Failed"), std::string::npos);
  EXPECT_EQ(config(), kProvisioned);
  EXPECT_EQ(r.out.find("connection accepted"), std::string::npos);
  EXPECT_GE(e2e::occurrences(trace("ssl.log"), "connect " + kHost + ":8883"), 3);
  EXPECT_EQ(broker->log().find("as " + kImei), std::string::npos);
}

struct ProvisioningCase {
  const char* name;
  std::string scenario;
  void (*prepare)(const fs::path& certDir, const vmtest::Pki& pki);
};

void PrintTo(const ProvisioningCase& c, std::ostream* os) { *os << c.name; }

class MqttProvisioningFailure : public MqttE2E,
                                public ::testing::WithParamInterface<ProvisioningCase> {};

TEST_P(MqttProvisioningFailure, RestartsAndTheNextBootTriesAgainFromTheStart) {
  const ProvisioningCase& c = GetParam();
  startBroker();
  c.prepare(certDir(), pki);
  e2e::RunResult r = run(c.scenario, "10m", 2);
  auto boots = e2e::bootLogs(r.out);
  ASSERT_EQ(boots.size(), 2u);
  for (const auto& boot : boots) {
    EXPECT_NE(boot.find("client certificate size=="), std::string::npos);
    EXPECT_NE(boot.find("Certificate Download Failed\r\n"), std::string::npos);
    EXPECT_EQ(boot.find("connection accepted"), std::string::npos);
  }
  std::string b = trace("boots.log");
  EXPECT_NE(b.find("boot 1 end reason reboot"), std::string::npos);
  EXPECT_NE(b.find("boot 2 end reason reboot"), std::string::npos);
  EXPECT_NE(config().substr(0, 1), std::string(1, '\x01'));
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttProvisioningFailure,
    ::testing::Values(ProvisioningCase{"certificate_404", "",
                                       [](const fs::path& d, const vmtest::Pki&) {
                                         fs::remove(d / "client_cert.pem");
                                       }},
                      ProvisioningCase{"truncated_key", "",
                                       [](const fs::path& d, const vmtest::Pki& pki) {
                                         e2e::writeFile(
                                             d / "client_key.pem",
                                             vmtest::Pki::read(pki.deviceKey()).substr(0, 1100));
                                       }},
                      ProvisioningCase{"read_without_marker",
                                       "fault at \"AT#HTTPRCV\" nth 3 text \"\\r\\nERROR\\r\\n\"\n",
                                       [](const fs::path&, const vmtest::Pki&) {}},
                      // A key where a certificate belongs is told by its content: none of it
                      // reaches a log (TearDown), and the slot is refused.
                      ProvisioningCase{"key_served_as_the_client_certificate", "",
                                       [](const fs::path& d, const vmtest::Pki& pki) {
                                         fs::copy_file(pki.deviceKey(), d / "client_cert.pem",
                                                       fs::copy_options::overwrite_existing);
                                       }},
                      ProvisioningCase{"key_appended_to_the_client_certificate_marker_split", "",
                                       [](const fs::path& d, const vmtest::Pki& pki) {
                                         // Padded so that the key's first line straddles two
                                         // 200-byte reads.
                                         std::string cert = vmtest::Pki::read(pki.deviceCert());
                                         size_t pad = (200 + 190 - cert.size() % 200) % 200;
                                         e2e::writeFile(d / "client_cert.pem",
                                                        std::string(pad, '\n') + cert +
                                                            vmtest::Pki::read(pki.deviceKey()));
                                       }},
                      ProvisioningCase{"key_appended_to_the_ca_certificate", "",
                                       [](const fs::path& d, const vmtest::Pki& pki) {
                                         e2e::writeFile(d / "ca_crt.pem",
                                                        vmtest::Pki::read(pki.caCert()) +
                                                            vmtest::Pki::read(pki.deviceKey()));
                                       }}),
    [](const ::testing::TestParamInfo<ProvisioningCase>& info) { return info.param.name; });

// The files come over HTTPS from a server the provisioning CA vouches for, and from no other:
// one with a certificate of another CA (for the right name) gets no request at all.
TEST_F(MqttE2E, CertificatesComeOverHttpsFromTheServerTheProvisioningCaSigned) {
  startBroker();
  e2e::RunResult r = run("", "3m", 1);
  std::string fetched = trace("http.log");
  for (const char* file : {"client_cert.pem", "client_key.pem", "ca_crt.pem"}) {
    EXPECT_NE(fetched.find("GET https://" + kHost + ":443/certificates/orvena/" + file + " ("),
              std::string::npos)
        << fetched;
  }
  EXPECT_EQ(fetched.find("GET http://" + kHost + ":80/certificates"), std::string::npos);
  EXPECT_EQ(config(), kProvisioned);

  const vmtest::Pki::ServerFiles other = pki.server(kHost);
  const e2e::TlsIdentity impostor{other.cert, other.key};
  http = std::make_unique<e2e::HttpServer>(dir.path() / "www", &impostor);
  fs::remove_all(root());
  e2e::RunResult refused = run("", "3m", 1);
  EXPECT_NE(refused.out.find("Certificate Download Failed\r\n"), std::string::npos);
  EXPECT_EQ(http->log().find("GET /certificates"), std::string::npos) << http->log();
  EXPECT_NE(trace("http.log").find(" failed: "), std::string::npos) << trace("http.log");
  EXPECT_NE(config().substr(0, 1), std::string(1, '\x01'));
}

TEST_F(MqttE2E, ProvisioningThatFailedRunsAgainAndCompletesOnceTheServerHasTheFiles) {
  startBroker();
  fs::path cert = certDir() / "client_cert.pem";
  fs::rename(cert, dir.path() / "held_back.pem");
  e2e::RunResult failed = run("", "3m", 1);
  ASSERT_NE(failed.out.find("Certificate Download Failed\r\n"), std::string::npos);
  fs::rename(dir.path() / "held_back.pem", cert);
  e2e::RunResult r = run("", "6m", 1);
  EXPECT_NE(r.out.find("client certificate size=="), std::string::npos);
  EXPECT_EQ(r.out.find("Certificate Download Failed"), std::string::npos);
  EXPECT_EQ(e2e::occurrences(r.out, "Subscription successfull\r\n"), 2);
  EXPECT_EQ(config(), kProvisioned);
}

}  // namespace

namespace {

TEST_F(MqttE2E, RetainedMessageOnTheDeviceTopicLetsTheSessionUpOnTheFirstTry) {
  startBroker();
  // The hub left a command on the device's topic, retained: the broker hands it over right after
  // the SUBACK of the first subscription, before the second SUBACK.
  auto a = clientArgs("/usr/bin/mosquitto_pub", "e2e-retain");
  for (const char* s : {"-r", "-m", "SW VERSION", "-t"}) a.push_back(s);
  a.push_back(kCommandTopic);
  pid_t pub = vmtest::spawn(a, dir.path() / "retain.out");
  int status = 0;
  ASSERT_EQ(::waitpid(pub, &status, 0), pub);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << e2e::readFile(dir.path() / "retain.out");
  e2e::RunResult r = run("", "6m", 1);
  EXPECT_EQ(e2e::occurrences(broker->log(), "as " + kImei + " (p2"), 1) << broker->log();
  EXPECT_EQ(e2e::occurrences(r.out, "Subscription successfull\r\n"), 2);
  EXPECT_EQ(r.out.find("MQTT Connection Failed"), std::string::npos);
  // A retained message is one the device was not sent as a command now: it is taken off the
  // stream whole and not executed, on this connection or any later one.
  EXPECT_EQ(e2e::occurrences(r.out, "message not taken (first byte 0x31)\r\n"), 1);
  EXPECT_EQ(r.out.find("SW VERSION request received"), std::string::npos);
  EXPECT_NE(r.out.find("data published\r\n"), std::string::npos);
}

struct ScriptedStreamCase {
  const char* name;
  std::vector<std::string> steps;    // what the broker writes (see ScriptedBroker)
  std::vector<std::string> replies;  // the beginnings of what the device published besides its
                                     // keep-alives, in order
  int connects;
  std::string logged = "";
  // Its bytes came right after the session was up (the later steps of a split wait for the
  // device's keep-alives): their command is answered before the first keep-alive falls due.
  bool beforeFirstKeepAlive = true;
};

void PrintTo(const ScriptedStreamCase& c, std::ostream* os) { *os << c.name; }

class MqttScriptedStream : public MqttE2E,
                           public ::testing::WithParamInterface<ScriptedStreamCase> {};

TEST_P(MqttScriptedStream, TakesWholePacketsWhateverTheBrokerWrites) {
  const ScriptedStreamCase& c = GetParam();
  e2e::ScriptedBroker scripted(pki, kHost, c.steps);
  brokerPort = scripted.port();
  e2e::RunResult r = run("", "10m", 1);
  EXPECT_EQ(e2e::bootLogs(r.out).size(), 1u);
  EXPECT_EQ(r.out.find("RESTART received"), std::string::npos);
  std::vector<std::string> replies;
  for (const std::string& p : scripted.published()) {
    if (p.rfind("Hello:0x", 0) != 0) replies.push_back(p);
  }
  // Each reply begins as expected (the last report line varies with the drive).
  ASSERT_EQ(replies.size(), c.replies.size()) << r.out;
  for (size_t n = 0; n < replies.size(); ++n) {
    EXPECT_EQ(replies[n].substr(0, c.replies[n].size()), c.replies[n]) << n;
  }
  EXPECT_EQ(scripted.connects(), c.connects);
  if (!c.logged.empty()) {
    EXPECT_NE(r.out.find(c.logged), std::string::npos) << c.logged;
  }
  if (c.beforeFirstKeepAlive) {
    size_t keepAlive = r.out.find("Publishing data\r\nHello:0x");
    EXPECT_LT(r.out.find("Publishing data\r\n" + c.replies.back()), keepAlive);
  }
}

const std::string kSwVersionPadded =
    e2e::publishPacket(kCommandTopic, "SW VERSION" + std::string(120, ' '));  // two length bytes
const std::string kSwVersionCmd = e2e::publishPacket(kCommandTopic, "SW VERSION");
const std::string kOversize = e2e::publishPacket(kCommandTopic, std::string(10000, 'O'));
const std::string kBeyondTheModem = e2e::publishPacket(kCommandTopic, std::string(100000, 'O'));
// A header that declares the most MQTT can (268,435,455 bytes), with a little of its "body".
const std::string kEndlessHeader = std::string("\x30\xff\xff\xff\x7f\x00\x04", 7) + "devs";

std::string burstOfTen() {
  std::string out;
  for (const char* c : {"SW VERSION", "SW BUILT", "MODEL", "MODULE", "IMEI", "LAST DATA",
                        "SERVER DETAILS", "GET SLTM", "SLTM:20", "GET SLTM"}) {
    out += e2e::publishPacket(kCommandTopic, c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttScriptedStream,
    ::testing::Values(
        ScriptedStreamCase{"split_inside_the_length_over_two_writes",
                           {kSwVersionPadded.substr(0, 2), "", kSwVersionPadded.substr(2)},
                           {"SW VERSION : 1.0.6"},
                           1,
                           "",
                           false},
        ScriptedStreamCase{
            "split_into_three_writes",
            {kSwVersionCmd.substr(0, 1), kSwVersionCmd.substr(1, 20), kSwVersionCmd.substr(21)},
            {"SW VERSION : 1.0.6"},
            1,
            "",
            false},
        ScriptedStreamCase{"burst_of_ten_in_one_write",
                           {burstOfTen()},
                           {"SW VERSION : 1.0.6", "SW BUILT : Mar 30 2023 14:52:30",
                            "Device MODEL : NORVANE-4G PELMAR", "Device MODULE : NORVANE-4G NV40 ",
                            "IMEI : " + kImei, "LAST DATA : ",
                            "SERVER DETAILS : IP-203.0.113.10,PORT-4411", "SLTM : 10", "SLTM : 20"},
                           1},
        ScriptedStreamCase{"message_of_10_kb_skipped",
                           {kOversize + kSwVersionCmd},
                           {"SW VERSION : 1.0.6"},
                           1,
                           "message of " + std::to_string(kOversize.size()) + " bytes skipped\r\n"},
        // Longer than the modem's receive buffer: the session ends and the next one takes
        // commands, instead of skipping for as long as the header claims.
        ScriptedStreamCase{"message_of_100_kb_ends_the_session",
                           {kBeyondTheModem, kSwVersionCmd},
                           {"SW VERSION : 1.0.6"},
                           2,
                           "MQTT stream broken, session down\r\n"},
        ScriptedStreamCase{"header_of_268435455_bytes_ends_the_session",
                           {kEndlessHeader, kSwVersionCmd},
                           {"SW VERSION : 1.0.6"},
                           2,
                           "MQTT stream broken, session down\r\n"},
        ScriptedStreamCase{
            "publish_inside_a_payload_not_executed",
            {e2e::publishPacket(kCommandTopic,
                                "SW VERSION " + e2e::publishPacket(kCommandTopic, "RESTART"))},
            {"SW VERSION : 1.0.6"},
            1},
        ScriptedStreamCase{"garbage_ends_the_session_and_it_is_rebuilt",
                           {std::string("\x00\xff garbage", 10), kSwVersionCmd},
                           {"SW VERSION : 1.0.6"},
                           2,
                           "MQTT stream broken, session down\r\n"}),
    [](const ::testing::TestParamInfo<ScriptedStreamCase>& info) { return info.param.name; });

// A broker that takes the session and then hangs (reads nothing more, answers nothing) is found
// by the ping after its silence, the session is ended and rebuilt, and a command sent in the new
// one is executed. Meanwhile the keep-alives "succeed": the modem took them.
TEST_F(MqttE2E, ABrokerThatStopsReadingIsFoundByThePingAndTheSessionRebuilt) {
  e2e::ScriptedBroker scripted(pki, kHost, {"", kSwVersionCmd}, 1);
  brokerPort = scripted.port();
  e2e::RunResult r = run("", "20m", 1);
  EXPECT_EQ(scripted.connects(), 2);
  size_t deaf = r.out.find("No PINGRESP from the broker, session down\r\n");
  ASSERT_NE(deaf, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("data published\r\n"), std::string::npos) << "keep-alives went to it";
  std::vector<std::string> replies;
  for (const std::string& p : scripted.published()) {
    if (p.rfind("Hello:0x", 0) != 0) replies.push_back(p);
  }
  EXPECT_EQ(replies, std::vector<std::string>{"SW VERSION : 1.0.6"});
  // In device time: the second session's connect comes within the ping interval of the first
  // one's last word (its second SUBACK), plus a pass, the ping's unanswered wait (40 s) and the
  // reconnect.
  std::vector<double> connects;
  double lastWord = 0;
  for (const auto& line : e2e::lines(trace("ssl.log"))) {
    if (line.find(" connect ") != std::string::npos && line.find(" TLS") != std::string::npos) {
      connects.push_back(e2e::traceTime(line));
    } else if (line.find(" recv ") != std::string::npos && connects.size() == 1) {
      lastWord = e2e::traceTime(line);
    }
  }
  ASSERT_EQ(connects.size(), 2u) << trace("ssl.log");
  EXPECT_GT(connects[1] - lastWord, 540.0) << trace("ssl.log");
  EXPECT_LT(connects[1] - lastWord, 540.0 + 11 + 41 + 5) << trace("ssl.log");
}

// The broker as make run sets it up for a deployment: clients known by their certificate's
// common name and the access list of scripts/broker.acl. Another device's certificate cannot
// command this device, on its own topic or the shared one; the hub's can.
TEST_F(MqttE2E, AccessListLetsOnlyTheHubSendCommands) {
  startBroker(
      "allow_anonymous false\nacl_file " + std::string(SOURCE_DIR) + "/scripts/broker.acl\n",
      "use_identity_as_username true\n");
  auto hubSub = clientArgs("/usr/bin/mosquitto_sub", "e2e-hub-sub", pki.hubCert(), pki.hubKey());
  for (const char* a : {"-v", "-t", "devices/+/debug/#"}) hubSub.push_back(a);
  MqttClient replies(hubSub, dir.path() / "hub-sub.out", false);
  ASSERT_TRUE(e2e::waitFor([&] {
    return broker->log().find("Sending SUBACK to e2e-hub-sub") != std::string::npos;
  })) << broker->log();
  auto publisher = [&](const std::string& id, const fs::path& cert, const fs::path& key,
                       const std::string& topic) {
    // Retained, as the command publisher's: a command the access list lets through is met at the
    // device's subscribe whatever the timing, so one it does not is missed for that reason only.
    auto a = clientArgs("/usr/bin/mosquitto_pub", id, cert, key);
    for (const char* s : {"-r", "-l", "-t"}) a.push_back(s);
    a.push_back(topic);
    return std::make_unique<MqttClient>(a, dir.path() / (id + ".out"), true);
  };
  auto hub = publisher("e2e-hub", pki.hubCert(), pki.hubKey(), kCommandTopic);
  auto toThisDevice =
      publisher("e2e-other-one", pki.otherDeviceCert(), pki.otherDeviceKey(), kCommandTopic);
  auto toAll = publisher("e2e-other-all", pki.otherDeviceCert(), pki.otherDeviceKey(),
                         "devices/messages/devicebound/");
  ASSERT_TRUE(e2e::waitFor([&] {
    std::string log = broker->log();
    return log.find(" as e2e-hub ") != std::string::npos &&
           log.find(" as e2e-other-one ") != std::string::npos &&
           log.find(" as e2e-other-all ") != std::string::npos;
  })) << broker->log();
  // The device runs on its own clock: the commands go out until the hub sees its answer.
  std::atomic<bool> stop{false};
  std::thread commands([&] {
    while (!stop && replies.output().find("SW VERSION : ") == std::string::npos) {
      toThisDevice->send("RESTART");
      toAll->send("RESET DEVICE");
      hub->send("SW VERSION");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  e2e::RunResult r = run("", "90m", 1);
  stop = true;
  commands.join();
  EXPECT_EQ(e2e::bootLogs(r.out).size(), 1u);
  EXPECT_EQ(r.out.find("RESTART received"), std::string::npos);
  EXPECT_EQ(r.out.find("RESET DEVICE request"), std::string::npos);
  EXPECT_NE(replies.output().find(kDebugTopic + " SW VERSION : 1.0.6\n"), std::string::npos)
      << replies.output();
  std::string log = broker->log();
  EXPECT_NE(log.find("Denied PUBLISH from e2e-other-one"), std::string::npos) << log;
  EXPECT_NE(log.find("Denied PUBLISH from e2e-other-all"), std::string::npos) << log;
  // The device's own keep-alives and replies go through.
  EXPECT_EQ(log.find("Denied PUBLISH from " + kImei), std::string::npos);
  EXPECT_EQ(log.find("Denied PUBLISH from e2e-hub "), std::string::npos);
}

}  // namespace
