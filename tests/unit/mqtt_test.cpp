// MQTT packets byte by byte, the receive parser, and the session's exchanges with the modem.
#include "mqtt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "module_fixture.h"
#include "mqtt_packet.h"

namespace {

using Bytes = std::string;

Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

const std::string kImei = "356938035643809";

std::string userFor(const std::string& hub) {
  return hub + "/" + kImei + "/api-version=2016-11-14";
}

// ---- packet bytes ----

struct PacketCase {
  const char* name;
  std::function<UINT32(UINT8*, UINT32)> build;
  Bytes expected;  // the packet and its closing Ctrl-Z
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class PacketBytes : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketBytes, AreWrittenAsTabled) {
  const PacketCase& c = GetParam();
  UINT8 out[600];
  std::memset(out, 0xEE, sizeof out);
  UINT32 n = c.build(out, sizeof out);
  Bytes got(reinterpret_cast<const char*>(out), n);
  EXPECT_EQ(hex(got), hex(c.expected));
  EXPECT_EQ(out[n], 0xEE) << "wrote past the packet";
}

UINT32 connectFor(const std::string& hub, UINT8* out, UINT32 cap) {
  std::string user = userFor(hub);
  return mqttBuildConnect(out, cap, kImei.c_str(), 15, user.c_str(),
                          static_cast<UINT8>(user.size()));
}

// CONNECT with a 15-digit IMEI and an h-character hub name: remaining length 68 + h.
Bytes connectBytes(const std::string& hub, const Bytes& remainingLength) {
  std::string user = userFor(hub);
  return B({0x10}) + remainingLength + B({0x00, 0x04}) + "MQTT" + B({0x04, 0x82, 0x02, 0x58}) +
         B({0x00, 15}) + kImei + B({0x00, static_cast<int>(user.size())}) + user + B({0x1A});
}

const std::string kHub15 = "hub.example.net";
const std::string kHub59 = std::string(47, 'h') + ".example.net";  // 59 characters: R = 127
const std::string kHub60 = std::string(48, 'h') + ".example.net";  // 60 characters: R = 128
const std::string kPubTopic = "devices/" + kImei + "/debug/";
const std::string kSubTopic = "devices/" + kImei + "/messages/devicebound/#";
const std::string kSubTopicAll = "devices/messages/devicebound/";
const std::string kText95(95, 'p');
const std::string kText96(96, 'q');

UINT32 publishOf(const std::string& text, UINT8* out, UINT32 cap) {
  return mqttBuildPublish(out, cap, kPubTopic.c_str(), 30, text.data(),
                          static_cast<UINT32>(text.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, PacketBytes,
    ::testing::Values(
        PacketCase{"connect_hub_of_15", [](UINT8* o, UINT32 c) { return connectFor(kHub15, o, c); },
                   connectBytes(kHub15, B({68 + 15}))},
        PacketCase{"connect_hub_of_59_last_one_byte_length",
                   [](UINT8* o, UINT32 c) { return connectFor(kHub59, o, c); },
                   connectBytes(kHub59, B({127}))},
        PacketCase{"connect_hub_of_60_two_byte_length",
                   [](UINT8* o, UINT32 c) { return connectFor(kHub60, o, c); },
                   connectBytes(kHub60, B({0x80, 0x01}))},
        PacketCase{
            "subscribe_device_topic",
            [](UINT8* o, UINT32 c) { return mqttBuildSubscribe(o, c, kSubTopic.c_str(), 46); },
            B({0x82, 51, 0x01, 0x01, 0x00, 46}) + kSubTopic + B({0x00, 0x1A})},
        PacketCase{
            "subscribe_common_topic",
            [](UINT8* o, UINT32 c) { return mqttBuildSubscribe(o, c, kSubTopicAll.c_str(), 29); },
            B({0x82, 34, 0x01, 0x01, 0x00, 29}) + kSubTopicAll + B({0x00, 0x1A})},
        PacketCase{"publish_keep_alive",
                   [](UINT8* o, UINT32 c) { return publishOf("Hello:0x01", o, c); },
                   B({0x30, 42, 0x00, 30}) + kPubTopic + "Hello:0x01" + B({0x1A})},
        PacketCase{"publish_95_gives_127_in_one_byte",
                   [](UINT8* o, UINT32 c) { return publishOf(kText95, o, c); },
                   B({0x30, 127, 0x00, 30}) + kPubTopic + kText95 + B({0x1A})},
        PacketCase{"publish_96_gives_128_in_two_bytes",
                   [](UINT8* o, UINT32 c) { return publishOf(kText96, o, c); },
                   B({0x30, 0x80, 0x01, 0x00, 30}) + kPubTopic + kText96 + B({0x1A})},
        PacketCase{"publish_empty_text", [](UINT8* o, UINT32 c) { return publishOf("", o, c); },
                   B({0x30, 32, 0x00, 30}) + kPubTopic + B({0x1A})}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

TEST(MqttPacketSizes, ConnectIs70PlusHubBytesAndPublishFiveOrSixPlusTopicAndText) {
  UINT8 out[600];
  EXPECT_EQ(connectFor(kHub15, out, sizeof out), 70u + 15u + 1u);
  EXPECT_EQ(publishOf(kText95, out, sizeof out), 5u + 30u + 95u);
  EXPECT_EQ(publishOf(kText96, out, sizeof out), 6u + 30u + 96u);
}

TEST(MqttPacketSizes, BuildersRefuseABufferOneByteShort) {
  UINT8 out[600];
  std::memset(out, 0xEE, sizeof out);
  UINT32 full = connectFor(kHub15, out, sizeof out);
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(connectFor(kHub15, out, full - 1), 0u);
  EXPECT_EQ(mqttBuildSubscribe(out, 53, kSubTopic.c_str(), 46), 0u);  // needs 54
  EXPECT_EQ(mqttBuildSubscribe(out, 54, kSubTopic.c_str(), 46), 54u);
  EXPECT_EQ(publishOf(kText96, out, 131), 0u);  // needs 132
  EXPECT_EQ(publishOf(kText96, out, 132), 132u);
}

TEST(MqttLength, EncodesAndDecodesAtEveryByteBoundary) {
  struct {
    UINT32 value;
    Bytes bytes;
  } cases[] = {
      {0, B({0x00})},
      {127, B({0x7F})},
      {128, B({0x80, 0x01})},
      {131, B({0x83, 0x01})},
      {16383, B({0xFF, 0x7F})},
      {16384, B({0x80, 0x80, 0x01})},
      {2097151, B({0xFF, 0xFF, 0x7F})},
      {2097152, B({0x80, 0x80, 0x80, 0x01})},
      {268435455, B({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& c : cases) {
    UINT8 out[4];
    UINT32 n = mqttEncodeLength(c.value, out, sizeof out);
    EXPECT_EQ(hex(Bytes(reinterpret_cast<char*>(out), n)), hex(c.bytes)) << c.value;
    UINT32 value = 0;
    EXPECT_EQ(mqttDecodeLength(reinterpret_cast<const UINT8*>(c.bytes.data()),
                               static_cast<UINT32>(c.bytes.size()), &value),
              c.bytes.size());
    EXPECT_EQ(value, c.value);
  }
  UINT8 out[4];
  EXPECT_EQ(mqttEncodeLength(268435456u, out, sizeof out), 0u);
  EXPECT_EQ(mqttEncodeLength(128, out, 1), 0u);  // two bytes do not fit one
  UINT32 value = 0;
  const UINT8 unfinished[] = {0x80, 0x80};
  EXPECT_EQ(mqttDecodeLength(unfinished, sizeof unfinished, &value), 0u);
  const UINT8 fiveBytes[] = {0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(mqttDecodeLength(fiveBytes, sizeof fiveBytes, &value), 0u);
}

TEST(MqttAcknowledgement, ComparesAllBytesAndFindsThemFiveAfterTheColon) {
  const UINT8 connack[4] = {0x20, 0x02, 0x00, 0x00};
  const UINT8 refused[4] = {0x20, 0x02, 0x00, 0x05};
  EXPECT_EQ(compareResponse(connack, connack, 4), 0);
  EXPECT_EQ(compareResponse(connack, refused, 4), 1);
  EXPECT_EQ(compareResponse(connack, refused, 3), 0);  // only `len` bytes count

  char reply[250] = {};
  Bytes answer = "\r\n#SSLRECV: 4\r\n" + B({0x20, 0x02, 0x00, 0x00}) + "\r\n\r\nOK\r\n";
  std::memcpy(reply, answer.data(), answer.size());
  const UINT8* bytes = mqttAnswerBytes(reply, sizeof reply, 4);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes, reinterpret_cast<const UINT8*>(reply) + 15);
  EXPECT_EQ(compareResponse(connack, bytes, 4), 0);

  char noColon[250] = "\r\nERROR\r\n";
  EXPECT_EQ(mqttAnswerBytes(noColon, sizeof noColon, 4), nullptr);
  char lateColon[250] = {};
  std::memset(lateColon, 'x', 120);
  lateColon[100] = ':';  // only the first 100 bytes are searched
  EXPECT_EQ(mqttAnswerBytes(lateColon, sizeof lateColon, 4), nullptr);
  char tight[10] = "ab:";  // answer bytes would start at 8 and need 4: past the buffer
  EXPECT_EQ(mqttAnswerBytes(tight, sizeof tight, 4), nullptr);
}

// ---- receive parser ----

// The modem's answer to "AT#SSLRECV=1,200,10" carrying `data`.
Bytes recvReply(const Bytes& data) {
  return "\r\n#SSLRECV: " + std::to_string(data.size()) + "\r\n" + data + "\r\n\r\nOK\r\n";
}

// A PUBLISH with a one-byte remaining length, first byte `type`.
Bytes publishPacket(const std::string& topic, const std::string& payload, int type = 0x30) {
  int remaining = static_cast<int>(topic.size() + payload.size() + 2);
  return B({type, remaining, 0x00, static_cast<int>(topic.size())}) + topic + payload;
}

const std::string kCmdTopic = "devices/123/messages/devicebound/";
const std::string kTopic120 = "devices/" + std::string(112, 't');
const std::string kText98(98, 'm');

struct RecvCase {
  const char* name;
  Bytes reply;
  const char* payload;  // nullptr: no message
  std::string topic;
  UINT32 replyLen = 249;
};

void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

class ReceiveParser : public ::testing::TestWithParam<RecvCase> {};

TEST_P(ReceiveParser, TakesOnlyWhatFitsWhatWasRead) {
  const RecvCase& c = GetParam();
  char reply[250];
  std::memset(reply, 0, sizeof reply);
  std::memcpy(reply, c.reply.data(), std::min<size_t>(c.reply.size(), 249));
  char topic[100];
  std::memset(topic, 'x', sizeof topic);
  char* got = mqttParseReceived(reply, c.replyLen, topic, sizeof topic);
  if (c.payload == nullptr) {
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(topic[0], 'x') << "topic touched without a message";
    return;
  }
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, c.payload);
  size_t dataStart = c.reply.find("\r\n", c.reply.find("#SSLRECV")) + 2;
  EXPECT_EQ(got, reply + dataStart) << "payload not moved to where the data began";
  EXPECT_EQ(std::string(topic), c.topic);
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, ReceiveParser,
    ::testing::Values(
        RecvCase{"sw_version", recvReply(publishPacket(kCmdTopic, "SW VERSION")), "SW VERSION",
                 kCmdTopic},
        RecvCase{"empty_payload", recvReply(publishPacket(kCmdTopic, "")), "", kCmdTopic},
        RecvCase{"nothing_read", "\r\n#SSLRECV: 0\r\n\r\nOK\r\n", nullptr, ""},
        RecvCase{"error_answer", "\r\nERROR\r\n", nullptr, ""},
        RecvCase{"empty_buffer", "", nullptr, ""},
        RecvCase{"qos1_0x32", recvReply(publishPacket(kCmdTopic, "IMEI", 0x32)), nullptr, ""},
        RecvCase{"retain_0x31", recvReply(publishPacket(kCmdTopic, "IMEI", 0x31)), nullptr, ""},
        RecvCase{"suback_not_a_message", recvReply(B({0x90, 0x03, 0x01, 0x01, 0x00})), nullptr, ""},
        RecvCase{"topic_longer_than_remaining",
                 recvReply(B({0x30, 10, 0x00, 20}) + std::string(8, 'a')), nullptr, ""},
        RecvCase{"remaining_longer_than_read", recvReply(B({0x30, 40, 0x00, 4}) + "abcdSW VERSION"),
                 nullptr, ""},
        RecvCase{"count_cuts_the_packet",
                 "\r\n#SSLRECV: 10\r\n" + publishPacket(kCmdTopic, "SW VERSION") + "\r\nOK\r\n",
                 nullptr, ""},
        RecvCase{"packet_runs_past_what_the_modem_wrote",
                 recvReply(publishPacket(kCmdTopic, "SW VERSION")), nullptr, "", 50},
        RecvCase{"multi_byte_length_decoded",
                 recvReply(B({0x30, 0x82, 0x01, 0x00, 30}) + kPubTopic + std::string(98, 'm')),
                 kText98.c_str(), kPubTopic},
        RecvCase{"multi_byte_length_past_what_was_read",
                 recvReply(B({0x30, 0x82, 0x01, 0x00, 30}) + kPubTopic + "short"), nullptr, ""},
        RecvCase{"length_without_its_last_byte", recvReply(B({0x30, 0x82})), nullptr, ""},
        RecvCase{"topic_of_120_cut_to_99", recvReply(publishPacket(kTopic120, "IMEI")), "IMEI",
                 kTopic120.substr(0, 99)},
        RecvCase{"second_packet_ignored",
                 recvReply(publishPacket(kCmdTopic, "IMEI") + publishPacket(kCmdTopic, "RESTART")),
                 "IMEI", kCmdTopic},
        RecvCase{"announcement_before_the_answer",
                 "\r\nSSLSRING: 1,47\r\n\r\n#SSLRECV: 47\r\n" + publishPacket(kCmdTopic, "MODEL") +
                     "\r\n\r\nOK\r\n",
                 "MODEL", kCmdTopic}),
    [](const ::testing::TestParamInfo<RecvCase>& info) { return info.param.name; });

TEST(MqttReceiveBounds, NothingAtOrPastTheGivenLengthIsRead) {
  // A valid packet that ends exactly at the given length parses; one byte less does not.
  Bytes reply = recvReply(publishPacket(kCmdTopic, "SW VERSION"));
  UINT32 packetEnd = static_cast<UINT32>(reply.size() - 8);  // before "\r\n\r\nOK\r\n"
  for (UINT32 len : {packetEnd, packetEnd - 1}) {
    char buf[250];
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, reply.data(), reply.size());
    char topic[100] = {};
    char* got = mqttParseReceived(buf, len, topic, sizeof topic);
    EXPECT_EQ(got != nullptr, len == packetEnd) << len;
  }
}

// ---- the session against the virtual modem ----

const Bytes kPrompt = "\r\n> ";
const Bytes kConnackOk = "\r\n#SSLRECV: 4\r\n" + B({0x20, 0x02, 0x00, 0x00}) + "\r\n\r\nOK\r\n";
const Bytes kConnackNotAuthorised =
    "\r\n#SSLRECV: 4\r\n" + B({0x20, 0x02, 0x00, 0x05}) + "\r\n\r\nOK\r\n";
const Bytes kSubackOk =
    "\r\n#SSLRECV: 5\r\n" + B({0x90, 0x03, 0x01, 0x01, 0x00}) + "\r\n\r\nOK\r\n";
const Bytes kSubackQos1 =
    "\r\n#SSLRECV: 5\r\n" + B({0x90, 0x03, 0x01, 0x01, 0x01}) + "\r\n\r\nOK\r\n";
const Bytes kSubackRefused =
    "\r\n#SSLRECV: 5\r\n" + B({0x90, 0x03, 0x01, 0x01, 0x80}) + "\r\n\r\nOK\r\n";
const Bytes kNothingRead = "\r\n#SSLRECV: 0\r\n\r\nOK\r\n";

// The broker's side answered by scenario faults: the connect command, three data prompts and the
// three acknowledgements, each as given. Faults on the same command are listed latest first: a
// command taken by one fault line is then never counted twice.
std::string brokerAnswers(const Bytes& connack, const Bytes& suback1, const Bytes& suback2) {
  return vmtest::atFaultLine("AT#SSLD", 1, "\r\nOK\r\n") +
         "fault at \"AT#SSLSEND\" nth 1 count 3 text \"\\r\\n> \"\n" +
         vmtest::atFaultLine("AT#SSLRECV=1,100", 3, suback2) + vmtest::atFaultLine("AT#SSLRECV=1,100", 2, suback1) +
         vmtest::atFaultLine("AT#SSLRECV=1,100", 1, connack);
}

struct SessionCase {
  const char* name;
  std::string scenario;
  int result;
  int subscribes;         // "Subscribing message" lines
  bool connectFailedLog;  // "MQTT Connection Failed"
  bool accepted;          // "connection accepted"
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// The modem keeps its echo on here, so the bytes written after a prompt come back in the reply
// to the data: that is how these tests see what went into the socket.
class MqttSession : public vmtest::ModuleTest {
 protected:
  std::string scenario_;
  std::string scenarioText() override { return scenario_; }
  void start(const std::string& scenario) {
    scenario_ = scenario;
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
    std::memcpy(n_clientid, kImei.c_str(), 16);
    mqtt_init();
  }
  void SetUp() override {}
  Bytes responseBytes(size_t n) const { return Bytes(reinterpret_cast<const char*>(response), n); }
};

class MqttConnectCases : public MqttSession, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(MqttConnectCases, ResultFlagAndLogFollowTheBrokersAnswers) {
  const SessionCase& c = GetParam();
  start(c.scenario);
  EXPECT_EQ(mqttConnect(), c.result);
  EXPECT_EQ(mqttConnected, c.result == 0 ? 1 : 0);
  std::string log = usb0();
  EXPECT_EQ(occurrences(log, "Subscribing message\r\n"), c.subscribes) << log;
  EXPECT_EQ(log.find("MQTT Connection Failed\r\n") != std::string::npos, c.connectFailedLog);
  EXPECT_EQ(log.find("connection accepted\r\n") != std::string::npos, c.accepted);
  // Every attempt starts from the TLS profile and a new connect command.
  EXPECT_NE(log.find("AT#SSLEN=1,0 : "), std::string::npos);
  EXPECT_NE(log.find("AT#SSLD=1,8883,\"server.example.net\",0,1\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttConnectCases,
    ::testing::Values(
        SessionCase{"accepted", brokerAnswers(kConnackOk, kSubackOk, kSubackOk), 0, 2, false, true},
        SessionCase{"tls_connect_refused", "", 1, 0, false, false},
        SessionCase{"no_data_prompt", vmtest::atFaultLine("AT#SSLD", 1, "\r\nOK\r\n"), 1, 0, true, false},
        SessionCase{"connack_not_authorised",
                    brokerAnswers(kConnackNotAuthorised, kSubackOk, kSubackOk), 1, 0, true, false},
        SessionCase{"connack_missing", brokerAnswers(kNothingRead, kSubackOk, kSubackOk), 1, 0,
                    true, false},
        SessionCase{"first_suback_grants_qos1", brokerAnswers(kConnackOk, kSubackQos1, kSubackOk),
                    1, 1, false, true},
        SessionCase{"second_suback_refuses", brokerAnswers(kConnackOk, kSubackOk, kSubackRefused),
                    1, 2, false, true},
        SessionCase{"suback_missing", brokerAnswers(kConnackOk, kNothingRead, kSubackOk), 1, 1,
                    false, true}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

TEST_F(MqttSession, NamesCarryTheImeiAndTheHubName) {
  start("");
  EXPECT_STREQ(username, userFor("hub.example.net").c_str());
  EXPECT_EQ(usernameLen, 54);
  EXPECT_STREQ(pubTopic, kPubTopic.c_str());
  EXPECT_EQ(pubTopicLen, 30);
  EXPECT_STREQ(subTopic, kSubTopic.c_str());
  EXPECT_EQ(subTopicLen, 46);
  EXPECT_EQ(subTopicAllLen, 29);
  EXPECT_EQ(clientidLen, 15);
  std::string log = usb0();
  EXPECT_NE(log.find("Broker addr=server.example.net \r\nClientid=" + kImei + "\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("username=" + userFor("hub.example.net") + " \r\nPubtopic=" + kPubTopic +
                     "\r\nSubtopic=" + kSubTopic + "\r\nSubtopicAll=" + kSubTopicAll + "\r\n"),
            std::string::npos);
}

TEST_F(MqttSession, ConnectWritesExactlyThePacketAndOneCtrlZAfterThePrompt) {
  // The CONNACK is refused, so the reply to the CONNECT data is the last one kept.
  start(brokerAnswers(kConnackNotAuthorised, kSubackOk, kSubackOk));
  EXPECT_EQ(mqttConnect(), 1);
  Bytes expected = connectBytes("hub.example.net", B({83}));
  EXPECT_EQ(hex(responseBytes(expected.size())), hex(expected));
  EXPECT_EQ(response[expected.size()], '\r') << "more than one Ctrl-Z or stray bytes";
}

TEST_F(MqttSession, FailedFirstSubscriptionNeverSendsTheSecond) {
  start(brokerAnswers(kConnackOk, kSubackRefused, kSubackOk));
  EXPECT_EQ(mqttConnect(), 1);
  EXPECT_EQ(mqttConnected, 0);
  Bytes expected = B({0x82, 51, 0x01, 0x01, 0x00, 46}) + kSubTopic + B({0x00, 0x1A});
  EXPECT_EQ(hex(responseBytes(expected.size())), hex(expected));
  EXPECT_EQ(occurrences(usb0(), "AT#SSLSEND=1,100\r\n"), 2);  // CONNECT and one SUBSCRIBE
}

TEST_F(MqttSession, ConnectCostsItsFixedWaitsAndThreeRawSends) {
  start(brokerAnswers(kConnackOk, kSubackOk, kSubackOk));
  double t0 = elapsedMs();
  ASSERT_EQ(mqttConnect(), 0);
  // Three raw sends of at least 10 s each and the three 1-second waits.
  EXPECT_GE(elapsedMs() - t0, 33000.0);
}

TEST_F(MqttSession, PublishWithoutPromptMarksTheSessionDown) {
  start("");
  mqttConnected = 1;
  char text[] = "SW VERSION : 1.0.6";
  EXPECT_EQ(mqttPublish(text), 1);
  EXPECT_EQ(mqttConnected, 0);
  std::string log = usb0();
  EXPECT_NE(log.find("Publishing data\r\nSW VERSION : 1.0.6\r\n"), std::string::npos);
  EXPECT_NE(log.find("data not published\r\n"), std::string::npos);
}

TEST_F(MqttSession, PublishWritesThePacketAndJudgesTheResultAfterTheCtrlZ) {
  // With echo on the data phase answers with the packet itself, not "\x1a\r\nOK": not published.
  start(vmtest::atFaultLine("AT#SSLSEND", 1, kPrompt));
  mqttConnected = 1;
  char text[] = "Hello:0x01";
  EXPECT_EQ(mqttPublish(text), 1);
  EXPECT_EQ(mqttConnected, 0);
  Bytes expected = B({0x30, 42, 0x00, 30}) + kPubTopic + "Hello:0x01" + B({0x1A});
  EXPECT_EQ(hex(responseBytes(expected.size())), hex(expected));
}

TEST_F(MqttSession, TextTooLongForThePacketIsRefusedWithoutTouchingTheSession) {
  start("");
  mqttConnected = 1;
  std::string text(400, 'L');
  EXPECT_EQ(mqttPublish(text.data()), 1);
  EXPECT_EQ(mqttConnected, 1);
  EXPECT_EQ(usb0().find("AT#SSLSEND"), std::string::npos);
}

TEST_F(MqttSession, SendWhileDownConnectsOnceAndDoesNotPublishWhenThatFails) {
  start("");
  char text[] = "Hello:0x01";
  EXPECT_EQ(mqtt_send_data(text), 1);
  std::string log = usb0();
  EXPECT_EQ(occurrences(log, "AT#SSLD=1,8883"), 1);
  EXPECT_EQ(log.find("Publishing data"), std::string::npos);
}

TEST_F(MqttSession, SendRetriesOnceThroughAReconnect) {
  // Up, but the publish gets no prompt: the session goes down, the retry reconnects and fails.
  start("");
  mqttConnected = 1;
  char text[] = "Hello:0x00";
  EXPECT_EQ(mqtt_send_data(text), 1);
  std::string log = usb0();
  EXPECT_EQ(occurrences(log, "Publishing data\r\n"), 1);
  EXPECT_EQ(occurrences(log, "AT#SSLD=1,8883"), 1);
}

class MqttReceive : public MqttSession {
 protected:
  void startQuiet(const std::string& scenario) {
    start(scenario);
    send_sync_at_command(0, "ATE0\r", "OK\r\n", rsp, sizeof rsp, 30);
  }
};

TEST_F(MqttReceive, CommandMessageComesBackWithItsTopic) {
  startQuiet(vmtest::atFaultLine("AT#SSLRECV=1,200,10", 1, recvReply(publishPacket(kCmdTopic, "SW VERSION"))));
  char topic[100] = {};
  char* text = mqttRecvMessage(topic);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "SW VERSION");
  EXPECT_STREQ(topic, kCmdTopic.c_str());
  EXPECT_GE(text, rsp);
  EXPECT_LT(text, rsp + sizeof rsp);
  EXPECT_NE(usb0().find("mqtt receive message\r\n"), std::string::npos);
}

TEST_F(MqttReceive, NoConnectionOrNoDataIsNoMessage) {
  startQuiet(vmtest::atFaultLine("AT#SSLRECV=1,200,10", 2, kNothingRead));
  char topic[100] = {};
  EXPECT_EQ(mqttRecvMessage(topic), nullptr);  // ERROR: no connection
  EXPECT_EQ(mqttRecvMessage(topic), nullptr);  // "#SSLRECV: 0"
  EXPECT_STREQ(topic, "");
}

}  // namespace
