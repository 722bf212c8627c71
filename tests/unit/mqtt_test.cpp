// MQTT packets byte by byte, the receive parser, and the session's exchanges with the modem.
#include "mqtt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "module_fixture.h"
#include "mqtt_packet.h"
#include "settings.h"

namespace {

using Bytes = std::string;

// Takes ints so that values such as 0x90 can be listed without a narrowing error where char is
// signed. The string carries its own length, so zero bytes are kept like others.
Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Packets are compared in this form so that a failed check prints readable bytes. Reading them as
// unsigned char matters: a negative char would give a negative index into the digits.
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

// The search goes on one character after each hit, so overlapping hits would count separately.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Fifteen digits. The fixed lengths used below, such as 30, 46 and 54, rest on this count.
const std::string kImei = "356938035643809";

// Adds 39 characters to the hub name: a slash, the 15 digits and the 23 characters of the version
// part. A hub of 15 gives 54.
std::string userFor(const std::string& hub) {
  return hub + "/" + kImei + "/api-version=2016-11-14";
}

// ---- packet bytes ----

struct PacketCase {
  const char* name;
  // Writes the packet into a buffer of the given capacity and returns the bytes written, with 0
  // for a packet that does not fit.
  std::function<UINT32(UINT8*, UINT32)> build;
  Bytes expected;  // the packet and its closing Ctrl-Z
};

// GoogleTest finds this overload by argument lookup and prints the row's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class PacketBytes : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketBytes, AreWrittenAsTabled) {
  const PacketCase& c = GetParam();
  UINT8 out[600];
  // The fill differs from the Ctrl-Z that ends a packet, so the byte right behind the returned
  // length shows whether the builder went too far.
  std::memset(out, 0xEE, sizeof out);
  UINT32 n = c.build(out, sizeof out);
  Bytes got(reinterpret_cast<const char*>(out), n);
  EXPECT_EQ(hex(got), hex(c.expected));
  EXPECT_EQ(out[n], 0xEE) << "wrote past the packet";
}

// The user name's length is passed as a UINT8, so hub names must stay at 216 characters or fewer:
// 216 + 39 = 255.
UINT32 connectFor(const std::string& hub, UINT8* out, UINT32 cap) {
  std::string user = userFor(hub);
  return mqttBuildConnect(out, cap, kImei.c_str(), 15, user.c_str(),
                          static_cast<UINT8>(user.size()));
}

// CONNECT with a 15-digit IMEI and an h-character hub name: remaining length 68 + h.
Bytes connectBytes(const std::string& hub, const Bytes& remainingLength) {
  std::string user = userFor(hub);
  // The remaining length is 10 bytes of protocol header, 2 + 15 for the client id and 2 + 39 + h
  // for the user name, 68 + h in sum. Flags 0x82 announce a user name and a clean session, and
  // 0x0258 is a keep-alive of 600 seconds. The closing Ctrl-Z ends the modem's data input and is
  // not counted.
  return B({0x10}) + remainingLength + B({0x00, 0x04}) + "MQTT" + B({0x04, 0x82, 0x02, 0x58}) +
         B({0x00, 15}) + kImei + B({0x00, static_cast<int>(user.size())}) + user + B({0x1A});
}

const std::string kHub15 = "hub.example.net";
// These two hub names sit on either side of the point where the remaining length grows to two
// bytes: 68 + 59 = 127 and 68 + 60 = 128.
const std::string kHub59 = std::string(47, 'h') + ".example.net";  // 59 characters: R = 127
const std::string kHub60 = std::string(48, 'h') + ".example.net";  // 60 characters: R = 128
// 8 + 15 + 7 = 30 characters, the length passed to the publish builder.
const std::string kPubTopic = "devices/" + kImei + "/debug/";
// 8 + 15 + 23 = 46 characters, the length passed to the subscribe builder.
const std::string kSubTopic = "devices/" + kImei + "/messages/devicebound/#";
const std::string kSubTopicAll = "devices/messages/devicebound/";
// With the 30-character topic and its two length bytes, 95 characters of text give a remaining
// length of 127 and 96 give 128, the same step from one length byte to two.
const std::string kText95(95, 'p');
const std::string kText96(96, 'q');

// The text goes in with an explicit length, and the 30 must match kPubTopic. The function returns
// what the builder returns.
UINT32 publishOf(const std::string& text, UINT8* out, UINT32 cap) {
  return mqttBuildPublish(out, cap, kPubTopic.c_str(), 30, text.data(),
                          static_cast<UINT32>(text.size()));
}

// A SUBSCRIBE counts 2 bytes of packet id, 2 of topic length, the topic and 1 byte of requested
// QoS: 5 + 46 = 51 and 5 + 29 = 34. A PUBLISH at QoS 0 has no packet id, so "Hello:0x01" gives 2 +
// 30 + 10 = 42, and an empty text still makes a valid packet of remaining length 32.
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

// The 70 is the type byte, one length byte and the fixed 68, with one more for the Ctrl-Z. For
// PUBLISH the five are type, length, two bytes of topic length and the Ctrl-Z; a two-byte
// remaining length makes them six.
TEST(MqttPacketSizes, ConnectIs70PlusHubBytesAndPublishFiveOrSixPlusTopicAndText) {
  UINT8 out[600];
  EXPECT_EQ(connectFor(kHub15, out, sizeof out), 70u + 15u + 1u);
  EXPECT_EQ(publishOf(kText95, out, sizeof out), 5u + 30u + 95u);
  EXPECT_EQ(publishOf(kText96, out, sizeof out), 6u + 30u + 96u);
}

// The Ctrl-Z counts towards the room needed. The SUBSCRIBE takes 2 + 51 + 1 = 54 bytes, so 53 is
// refused with 0 and 54 is just enough.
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

// Each length byte carries seven bits, lowest group first, and its top bit says that another
// follows. 131 is 3 + 1 * 128 and so becomes 0x83 0x01. The values chosen lie on both sides of
// each step from one length byte to the next.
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
    // The decoder returns how many bytes the length took and hands the value out through the
    // pointer, so each row is checked in both directions.
    EXPECT_EQ(mqttDecodeLength(reinterpret_cast<const UINT8*>(c.bytes.data()),
                               static_cast<UINT32>(c.bytes.size()), &value),
              c.bytes.size());
    EXPECT_EQ(value, c.value);
  }
  UINT8 out[4];
  // 268435455 is 2^28 - 1, the most that four groups of seven bits hold; one more would need a
  // fifth byte, which MQTT does not allow.
  EXPECT_EQ(mqttEncodeLength(268435456u, out, sizeof out), 0u);
  EXPECT_EQ(mqttEncodeLength(128, out, 1), 0u);  // two bytes do not fit one
  UINT32 value = 0;
  // Both bytes announce a successor that is not there. The decoder answers 0 here and for a length
  // of five bytes alike, so a caller has to tell "wait for more" from "broken" by how many bytes
  // it holds.
  const UINT8 unfinished[] = {0x80, 0x80};
  EXPECT_EQ(mqttDecodeLength(unfinished, sizeof unfinished, &value), 0u);
  const UINT8 fiveBytes[] = {0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(mqttDecodeLength(fiveBytes, sizeof fiveBytes, &value), 0u);
}

// Works like a comparison, not like a yes or no: 0 means equal and 1 means different.
TEST(MqttAcknowledgement, ComparesAllBytes) {
  const UINT8 connack[4] = {0x20, 0x02, 0x00, 0x00};
  // The last byte is the return code of the CONNACK; 5 means not authorised.
  const UINT8 refused[4] = {0x20, 0x02, 0x00, 0x05};
  EXPECT_EQ(compareResponse(connack, connack, 4), 0);
  EXPECT_EQ(compareResponse(connack, refused, 4), 1);
  EXPECT_EQ(compareResponse(connack, refused, 3), 0);  // only `len` bytes count
}

// ---- the answer of a read ----

// The modem's answer to "AT#SSLRECV" carrying `data`.
Bytes recvReply(const Bytes& data) {
  // The count covers the data alone, not the CR LF that follows them. Zero bytes in the data
  // survive because the pieces are joined as strings with lengths.
  return "\r\n#SSLRECV: " + std::to_string(data.size()) + "\r\n" + data + "\r\n\r\nOK\r\n";
}

// A PUBLISH with a one-byte remaining length, first byte `type`.
Bytes publishPacket(const std::string& topic, const std::string& payload, int type = 0x30) {
  // Topic, payload and the two bytes of topic length must come to 127 or less, as the sum is
  // written as one byte. No packet id is added for a QoS above 0, so a caller with such a type has
  // to put two bytes in front of the payload.
  int remaining = static_cast<int>(topic.size() + payload.size() + 2);
  return B({type, remaining, 0x00, static_cast<int>(topic.size())}) + topic + payload;
}

// A PUBLISH of any size, its remaining length in as many bytes as it needs.
Bytes bigPublish(const std::string& topic, const std::string& payload) {
  // Unlike publishPacket, this one encodes the remaining length as needed and writes both bytes of
  // the topic's length, so neither is held to one byte.
  UINT8 length[4];
  UINT32 k = mqttEncodeLength(static_cast<UINT32>(topic.size() + payload.size() + 2), length, 4);
  return B({0x30}) + Bytes(reinterpret_cast<char*>(length), k) +
         B({static_cast<int>(topic.size() >> 8), static_cast<int>(topic.size() & 0xFF)}) + topic +
         payload;
}

const std::string kCmdTopic = "devices/123/messages/devicebound/";
// 120 characters, more than the 100-byte topic buffers hold, yet with "IMEI" the remaining length
// is 126 and still fits one byte.
const std::string kTopic120 = "devices/" + std::string(112, 't');
// With the 30-character topic the remaining length is 130, so taking this message needs a two-byte
// length to be read.
const std::string kText98(98, 'm');

struct ReadCase {
  const char* name;
  Bytes reply;
  int result;       // what mqttReceivedData gives
  Bytes data = "";  // the bytes it points at
  // The length the parser is told, which may be less than what the buffer holds. 249 is the whole
  // buffer but for its last byte.
  UINT32 replyLen = 249;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReceivedData : public ::testing::TestWithParam<ReadCase> {};

// A positive result is the number of data bytes and sets the pointer, 0 is an answer without data,
// -1 means that no usable count was found, and -2 that a count was announced but its bytes are not
// all there.
TEST_P(ReceivedData, TakesTheAnnouncedBytesOnlyWhenAllAreThere) {
  const ReadCase& c = GetParam();
  char reply[250];
  std::memset(reply, 0, sizeof reply);
  // At most 249 bytes are copied, so the last byte of the zeroed buffer remains a terminator.
  std::memcpy(reply, c.reply.data(), std::min<size_t>(c.reply.size(), 249));
  const UINT8* data = nullptr;
  INT32 n = mqttReceivedData(reply, c.replyLen, &data);
  EXPECT_EQ(n, c.result);
  if (n > 0) {
    EXPECT_EQ(hex(Bytes(reinterpret_cast<const char*>(data), n)), hex(c.data));
  }
}

// 47 bytes in all: type, length, two bytes of topic length, 33 of topic and 10 of text.
const Bytes kSwVersion = publishPacket(kCmdTopic, "SW VERSION");

// A count is believed only if the data it announces are followed by CR LF within the given length.
// A count of 10 ends inside the 47-byte packet and 60 reaches beyond it, so both give -2. With a
// length of 50 the right count fails too: 16 bytes of header and 47 of data end at 63. The
// SSLSRING line also holds a number, but it is not the answer to the read.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, ReceivedData,
    ::testing::Values(
        ReadCase{"packet", recvReply(kSwVersion), 47, kSwVersion},
        ReadCase{"nul_bytes_in_the_data", recvReply(B({0x30, 0x02, 0x00, 0x00})), 4,
                 B({0x30, 0x02, 0x00, 0x00})},
        ReadCase{"nothing_read", "\r\n#SSLRECV: 0\r\n\r\nOK\r\n", 0},
        ReadCase{"error_answer", "\r\nERROR\r\n", -1},
        ReadCase{"no_carrier", "\r\nNO CARRIER\r\n", -1}, ReadCase{"empty_buffer", "", -1},
        ReadCase{"count_without_digits", "\r\n#SSLRECV: \r\n", -1},
        ReadCase{"two_digit_count_of_a_suback_and_more",
                 recvReply(B({0x90, 0x03, 0x01, 0x01, 0x00}) + kSwVersion), 52,
                 B({0x90, 0x03, 0x01, 0x01, 0x00}) + kSwVersion},
        ReadCase{"count_cuts_the_packet", "\r\n#SSLRECV: 10\r\n" + kSwVersion + "\r\nOK\r\n", -2},
        ReadCase{"count_beyond_the_answer", "\r\n#SSLRECV: 60\r\n" + kSwVersion + "\r\nOK\r\n", -2},
        ReadCase{"data_past_what_the_modem_wrote", recvReply(kSwVersion), -2, "", 50},
        ReadCase{"announcement_before_the_answer",
                 "\r\nSSLSRING: 1,47\r\n\r\n#SSLRECV: 47\r\n" + kSwVersion + "\r\n\r\nOK\r\n", 47,
                 kSwVersion}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(MqttReceivedDataBounds, NothingAtOrPastTheGivenLengthIsRead) {
  // The data and their CR LF that end exactly at the given length are taken; one byte less not.
  Bytes reply = recvReply(kSwVersion);
  // With the 16-byte header and 47 bytes of data, the CR LF behind the data ends at 65. A length
  // of 65 gives the data, while 64 cuts that CR LF and gives -2.
  UINT32 end = static_cast<UINT32>(reply.size() - 6);  // before "\r\nOK\r\n"
  for (UINT32 len : {end, end - 1}) {
    char buf[250];
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, reply.data(), reply.size());
    const UINT8* data = nullptr;
    EXPECT_EQ(mqttReceivedData(buf, len, &data), len == end ? 47 : -2) << len;
  }
}

// ---- the stream buffer ----

struct ScanCase {
  const char* name;
  Bytes held;
  // First byte of the packet waited for, such as 0x90 for a SUBACK; 0 takes whichever packet
  // stands at the front.
  int wanted;
  int result;
  Bytes found = "";  // the packet found
  Bytes left = "";   // what the buffer holds afterwards
  // For an oversize packet this is its full size less the part already held, and later input is
  // dropped until the debt is paid.
  UINT32 skip = 0;   // bytes still owed to a skipped packet
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class StreamScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(StreamScan, FindsWholePacketsByTheirLength) {
  const ScanCase& c = GetParam();
  static MQTT_STREAM_T s;
  // The stream object is static and lives on from row to row, so bytes or a skip count of the row
  // before would leak into this one without the reset.
  mqttStreamReset(&s);
  ASSERT_EQ(mqttStreamPut(&s, reinterpret_cast<const UINT8*>(c.held.data()),
                          static_cast<UINT32>(c.held.size())),
            c.held.size());
  UINT32 at = 0;
  UINT32 total = 0;
  // The scan reports where the packet lies and how long it is but leaves it in the buffer. The
  // caller copies it out and removes it afterwards, in that order, since the removal takes the
  // bytes away.
  EXPECT_EQ(mqttStreamScan(&s, static_cast<UINT8>(c.wanted), &at, &total, nullptr), c.result);
  if (c.result == MQTT_STREAM_PACKET) {
    EXPECT_EQ(hex(Bytes(reinterpret_cast<char*>(s.data) + at, total)), hex(c.found));
    mqttStreamRemove(&s, at, total);
  }
  // After a broken stream the table makes no demand on the buffer's content; only the skip count
  // is still compared.
  if (c.result != MQTT_STREAM_BROKEN) {
    EXPECT_EQ(hex(Bytes(reinterpret_cast<char*>(s.data), s.len)), hex(c.left));
  }
  EXPECT_EQ(s.skip, c.skip);
}

// Packet id 1, the one the SUBSCRIBE packets carry, followed by the granted QoS 0.
const Bytes kSuback = B({0x90, 0x03, 0x01, 0x01, 0x00});
const Bytes kPingresp = B({0xD0, 0x00});
const Bytes kImeiCmd = publishPacket(kCmdTopic, "IMEI");
// The length bytes 0xE8 0x07 stand for 104 + 7 * 128 = 1000, and three header bytes make 1003.
// Nine of them are here, so 994 are still owed.
const Bytes kOversizeHead = B({0x30, 0xE8, 0x07, 0x00, 0x04}) + "abcd";  // 1003 bytes in all

// While an acknowledgement is awaited, PUBLISH packets stay in the buffer for later polls and
// other packets in front of it are removed. An incomplete packet gives MORE and stays as it is. A
// type, flag or length that the broker may not send gives BROKEN, because without a trusted length
// the start of the next packet cannot be found.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, StreamScan,
    ::testing::Values(
        ScanCase{"front_packet", kImeiCmd + kSuback, 0, MQTT_STREAM_PACKET, kImeiCmd, kSuback},
        ScanCase{"suback_behind_a_publish_which_stays", kImeiCmd + kSuback, 0x90,
                 MQTT_STREAM_PACKET, kSuback, kImeiCmd},
        ScanCase{"others_on_the_way_go", kPingresp + kImeiCmd + kPingresp + kSuback, 0x90,
                 MQTT_STREAM_PACKET, kSuback, kImeiCmd},
        ScanCase{"suback_incomplete", kImeiCmd + kSuback.substr(0, 3), 0x90, MQTT_STREAM_MORE, "",
                 kImeiCmd + kSuback.substr(0, 3)},
        ScanCase{"length_incomplete", B({0x30, 0x80}), 0, MQTT_STREAM_MORE, "", B({0x30, 0x80})},
        ScanCase{"empty", "", 0, MQTT_STREAM_MORE},
        ScanCase{"oversize_at_the_front_skipped", kOversizeHead, 0, MQTT_STREAM_MORE, "", "",
                 1003 - 9},
        ScanCase{"oversize_behind_a_kept_publish", kImeiCmd + kOversizeHead, 0x90, MQTT_STREAM_MORE,
                 "", kImeiCmd, 1003 - 9},
        // 16,384 bytes in all is the most the session takes; one more breaks the stream.
        ScanCase{"largest_the_session_takes_skipped", B({0x30, 0xFD, 0x7F, 0x00, 0x01}) + "t", 0,
                 MQTT_STREAM_MORE, "", "", 16384 - 6},
        ScanCase{"one_byte_more_breaks", B({0x30, 0xFE, 0x7F, 0x00, 0x01}) + "t", 0,
                 MQTT_STREAM_BROKEN},
        ScanCase{"not_a_broker_packet", B({0x10, 0x02, 0x00, 0x00}), 0, MQTT_STREAM_BROKEN},
        ScanCase{"zero_byte", B({0x00}), 0, MQTT_STREAM_BROKEN},
        ScanCase{"reserved_flags", B({0x92, 0x03, 0x01, 0x01, 0x00}), 0x90, MQTT_STREAM_BROKEN},
        ScanCase{"qos_3", B({0x36, 0x04, 0x00, 0x00, 0x00, 0x01}), 0, MQTT_STREAM_BROKEN},
        ScanCase{"five_length_bytes", B({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), 0,
                 MQTT_STREAM_BROKEN},
        ScanCase{"connack_of_three", B({0x20, 0x03, 0x00, 0x00, 0x00}), 0x20, MQTT_STREAM_BROKEN},
        ScanCase{"garbage_behind_a_kept_publish", kImeiCmd + B({0xF0}), 0x90, MQTT_STREAM_BROKEN}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

TEST(MqttStreamBuffer, SkippedBytesGoFirstAndWhatDoesNotFitIsNotTaken) {
  static MQTT_STREAM_T s;
  mqttStreamReset(&s);
  // Stands for the tail of a skipped packet: the next three bytes put in belong to it.
  s.skip = 3;
  Bytes in = "abc" + kPingresp;
  // Skipped bytes count as taken. The call reports 5 although only the two bytes of the PINGRESP
  // are stored.
  EXPECT_EQ(mqttStreamPut(&s, reinterpret_cast<const UINT8*>(in.data()), 5), 5u);
  EXPECT_EQ(hex(Bytes(reinterpret_cast<char*>(s.data), s.len)), hex(kPingresp));
  EXPECT_EQ(s.skip, 0u);
  Bytes fill(MQTT_STREAM_SIZE, 'f');
  // Two bytes are already held, so the put takes what fits and reports it; the caller must compare
  // the result with what it offered.
  EXPECT_EQ(mqttStreamPut(&s, reinterpret_cast<const UINT8*>(fill.data()), MQTT_STREAM_SIZE),
            MQTT_STREAM_SIZE - 2u);
  EXPECT_EQ(mqttStreamRoom(&s), 0u);
}

TEST(MqttPublishTaking, OnlyPlainMessagesThatFitAreTaken) {
  char topic[100];
  char payload[250];
  // Offers a packet with the real topic buffer and a payload size that may be set lower than the
  // array, which tests the limit without a second buffer.
  auto take = [&](const Bytes& p, UINT32 payloadSize = 250) {
    // The fill shows whether a call wrote to the topic and, since it holds no zero byte, whether a
    // written topic was terminated.
    std::memset(topic, 'x', sizeof topic);
    return mqttTakePublish(reinterpret_cast<const UINT8*>(p.data()), static_cast<UINT32>(p.size()),
                           topic, sizeof topic, payload, payloadSize);
  };
  EXPECT_EQ(take(kSwVersion), 10);
  EXPECT_STREQ(payload, "SW VERSION");
  EXPECT_EQ(std::string(topic), kCmdTopic);
  EXPECT_EQ(take(publishPacket(kTopic120, "IMEI")), 4);
  // A topic too long for its buffer is cut to 99 characters and a terminator, and the message is
  // still taken. A payload too long is refused instead.
  EXPECT_EQ(std::string(topic), kTopic120.substr(0, 99));
  EXPECT_EQ(take(bigPublish(kPubTopic, kText98)), 98);
  EXPECT_EQ(std::string(payload), kText98);
  // 0 is a message with empty text; only negative results mean that no message was taken.
  EXPECT_EQ(take(publishPacket(kCmdTopic, "")), 0);
  EXPECT_STREQ(payload, "");
  EXPECT_EQ(take(publishPacket(kCmdTopic, "IMEI", 0x32)), -1);         // QoS 1
  EXPECT_EQ(take(publishPacket(kCmdTopic, "IMEI", 0x31)), -1);         // RETAIN
  EXPECT_EQ(take(publishPacket(kCmdTopic, "IMEI", 0x38)), -1);         // DUP
  EXPECT_EQ(take(B({0x30, 10, 0x00, 20}) + std::string(8, 'a')), -2);  // topic past the packet
  EXPECT_EQ(take(kSwVersion, 10), -3);  // ten characters and the terminator need 11
  EXPECT_EQ(topic[0], 'x') << "topic touched without a message";
}

// ---- the session against the virtual modem ----

const Bytes kPrompt = "\r\n> ";
// Four data bytes: type, length 2, no session present and return code 0 for accepted.
const Bytes kConnackOk = "\r\n#SSLRECV: 4\r\n" + B({0x20, 0x02, 0x00, 0x00}) + "\r\n\r\nOK\r\n";
const Bytes kConnackNotAuthorised =
    "\r\n#SSLRECV: 4\r\n" + B({0x20, 0x02, 0x00, 0x05}) + "\r\n\r\nOK\r\n";
const Bytes kSubackOk =
    "\r\n#SSLRECV: 5\r\n" + B({0x90, 0x03, 0x01, 0x01, 0x00}) + "\r\n\r\nOK\r\n";
// The session asks for QoS 0 in its SUBSCRIBE, so a grant of 1 is not the answer it expects and
// counts as a failed subscription.
const Bytes kSubackQos1 =
    "\r\n#SSLRECV: 5\r\n" + B({0x90, 0x03, 0x01, 0x01, 0x01}) + "\r\n\r\nOK\r\n";
// Return code 0x80 is the broker's refusal of a subscription.
const Bytes kSubackRefused =
    "\r\n#SSLRECV: 5\r\n" + B({0x90, 0x03, 0x01, 0x01, 0x80}) + "\r\n\r\nOK\r\n";
const Bytes kNothingRead = "\r\n#SSLRECV: 0\r\n\r\nOK\r\n";

// The broker's side answered by scenario faults: the connect command, three data prompts and the
// three acknowledgements, each as given. Faults on the same command are listed latest first: a
// command taken by one fault line is then never counted twice.
// With more reads than three, the acknowledgements come in pieces.
std::string brokerReads(const std::vector<Bytes>& reads) {
  // The first connect command succeeds by this line alone. The three prompts that follow serve the
  // CONNECT and the two SUBSCRIBE packets.
  std::string out = vmtest::atFaultLine("AT#SSLD", 1, "\r\nOK\r\n") +
                    "fault at \"AT#SSLSEND\" nth 1 count 3 text \"\\r\\n> \"\n";
  // Counts down so that the latest read is listed first, and stops at 1 because the index is
  // unsigned and the answers start at n - 1.
  for (size_t n = reads.size(); n > 0; --n) {
    // The reads for an acknowledgement ask for 100 bytes and those of a poll for 200, so this
    // prefix leaves the polls unanswered.
    out += vmtest::atFaultLine("AT#SSLRECV=1,100", static_cast<int>(n), reads[n - 1]);
  }
  return out;
}

std::string brokerAnswers(const Bytes& connack, const Bytes& suback1, const Bytes& suback2) {
  return brokerReads({connack, suback1, suback2});
}

struct SessionCase {
  const char* name;
  // Fault lines for the virtual modem. With an empty text the connect command is refused, as there
  // is no real connection.
  std::string scenario;
  int result;
  int subscribes;                            // "Subscribing message" lines
  bool connectFailedLog;                     // "MQTT Connection Failed"
  // The line appears once the CONNACK is good, so it can be logged even when a later subscription
  // makes the connect fail.
  bool accepted;                             // "connection accepted"
  std::vector<std::string> afterwards = {};  // messages the polls after it hand over
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// The modem keeps its echo on here, so the bytes written after a prompt come back in the reply
// to the data: that is how these tests see what went into the socket.
class MqttSession : public vmtest::ModuleTest {
 protected:
  std::string scenario_;
  std::string scenarioText() override { return scenario_; }
  // The scenario has to be stored before the base class sets the module up. The log must go to
  // USB0, which the tests read back, and the client id has to be in place before mqtt_init builds
  // the user name and topics from it.
  void start(const std::string& scenario) {
    scenario_ = scenario;
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
    // Copies the 15 digits and their terminator.
    std::memcpy(n_clientid, kImei.c_str(), 16);
    mqtt_init();
  }
  // Left empty so that GoogleTest does not set the module up before the test has chosen its
  // scenario. Each test must call start, or startQuiet, before it touches the session.
  void SetUp() override {}
  // The length is given by the caller because the packets hold zero bytes, at which a C string
  // would end.
  Bytes responseBytes(size_t n) const { return Bytes(reinterpret_cast<const char*>(response), n); }
};

class MqttConnectCases : public MqttSession, public ::testing::WithParamInterface<SessionCase> {};

// The connected flag must agree with the result: it is 1 only when the CONNACK and both SUBACKs
// were good. The number of "Subscribing message" lines shows how far the exchange went before it
// stopped.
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
  // Messages that arrived among the acknowledgements must not be lost: these polls have to hand
  // them over in order.
  for (const std::string& message : c.afterwards) {
    char topic[100] = {};
    char* got = mqttRecvMessage(topic);
    ASSERT_NE(got, nullptr) << message;
    EXPECT_EQ(std::string(got), message);
  }
}

// The log tells the stages apart. A refused TLS connect ends without the "MQTT Connection Failed"
// line, a missing prompt or a bad CONNACK adds it, and a failed subscription comes after
// "connection accepted" without it. One subscribe line with result -1 means that the first SUBACK
// failed, two that the second did. Acknowledgements may be split over reads, but a stray byte in
// front of the CONNACK ends the attempt.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttConnectCases,
    ::testing::Values(
        SessionCase{"accepted", brokerAnswers(kConnackOk, kSubackOk, kSubackOk), 0, 2, false, true},
        SessionCase{"tls_connect_refused", "", -1, 0, false, false},
        SessionCase{"no_data_prompt", vmtest::atFaultLine("AT#SSLD", 1, "\r\nOK\r\n"), -1, 0, true,
                    false},
        SessionCase{"connack_not_authorised",
                    brokerAnswers(kConnackNotAuthorised, kSubackOk, kSubackOk), -1, 0, true, false},
        SessionCase{"connack_missing", brokerAnswers(kNothingRead, kSubackOk, kSubackOk), -1, 0,
                    true, false},
        SessionCase{"first_suback_grants_qos1", brokerAnswers(kConnackOk, kSubackQos1, kSubackOk),
                    -1, 1, false, true},
        SessionCase{"second_suback_refuses", brokerAnswers(kConnackOk, kSubackOk, kSubackRefused),
                    -1, 2, false, true},
        SessionCase{"suback_missing", brokerAnswers(kConnackOk, kNothingRead, kSubackOk), -1, 1,
                    false, true},
        SessionCase{"publish_after_the_first_suback_kept_for_the_poll",
                    brokerAnswers(kConnackOk, recvReply(kSuback + kSwVersion), kSubackOk),
                    0,
                    2,
                    false,
                    true,
                    {"SW VERSION"}},
        SessionCase{"publish_before_the_second_suback_kept_for_the_poll",
                    brokerAnswers(kConnackOk, kSubackOk, recvReply(kSwVersion + kSuback)),
                    0,
                    2,
                    false,
                    true,
                    {"SW VERSION"}},
        SessionCase{
            "acknowledgements_split_over_reads",
            brokerReads({recvReply(B({0x20})), recvReply(B({0x02, 0x00, 0x00})),
                         recvReply(kSuback.substr(0, 2)), recvReply(kSuback.substr(2)), kSubackOk}),
            0, 2, false, true},
        SessionCase{
            "garbage_before_the_connack",
            brokerAnswers(recvReply(B({0x00, 0x20, 0x02, 0x00, 0x00})), kSubackOk, kSubackOk), -1,
            0, true, false},
        SessionCase{
            "connack_of_another_length",
            brokerAnswers(recvReply(B({0x20, 0x03, 0x00, 0x00, 0x00})), kSubackOk, kSubackOk), -1,
            0, true, false}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

TEST_F(MqttSession, NamesCarryTheImeiAndTheHubName) {
  start("");
  EXPECT_STREQ(username, userFor("hub.example.net").c_str());
  // 15 characters of hub name and the 39 that userFor adds.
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
  EXPECT_EQ(mqttConnect(), -1);
  // Remaining length 68 + 15 = 83 for the 15-character hub name.
  Bytes expected = connectBytes("hub.example.net", B({83}));
  EXPECT_EQ(hex(responseBytes(expected.size())), hex(expected));
  // The modem's own answer starts with a carriage return right behind the echoed data, so another
  // character here would be something extra that was sent.
  EXPECT_EQ(response[expected.size()], '\r') << "more than one Ctrl-Z or stray bytes";
}

TEST_F(MqttSession, FailedFirstSubscriptionNeverSendsTheSecond) {
  start(brokerAnswers(kConnackOk, kSubackRefused, kSubackOk));
  EXPECT_EQ(mqttConnect(), -1);
  EXPECT_EQ(mqttConnected, 0);
  // The first subscription is for the device's own topic. As it is the last data sent, its echo is
  // still in the response buffer.
  Bytes expected = B({0x82, 51, 0x01, 0x01, 0x00, 46}) + kSubTopic + B({0x00, 0x1A});
  EXPECT_EQ(hex(responseBytes(expected.size())), hex(expected));
  EXPECT_EQ(occurrences(usb0(), "AT#SSLSEND=1,100\r\n"), 2);  // CONNECT and one SUBSCRIBE
}

// A modem does not dial a socket that is still connected: a reconnect after a connect command
// that may have opened it closes it first; one after a refused connect has nothing to close.
TEST_F(MqttSession, ReconnectClosesTheSocketFirstWhenItMayBeOpen) {
  // Only the first connect command is answered with OK; the later ones run into the modem's
  // refusal.
  start(vmtest::atFaultLine("AT#SSLD", 1, "\r\nOK\r\n"));
  EXPECT_EQ(mqttConnect(), -1);  // connected, then no prompt for the CONNECT
  EXPECT_EQ(usb0().find("AT#SSLH"), std::string::npos) << "nothing to close at the first";
  EXPECT_EQ(mqttConnect(), -1);  // closes, then the connect command is refused
  std::string log = usb0();
  size_t closed = log.find("AT#SSLH=1 : ");
  ASSERT_NE(closed, std::string::npos) << log;
  // The search starts at the close, so it finds the profile command of the second attempt and not
  // the one of the first.
  EXPECT_LT(closed, log.find("AT#SSLEN=1,0 : ", closed)) << "closed before the profile";
  EXPECT_EQ(occurrences(log, "AT#SSLD=1,8883"), 2);
  // The attempt before this one was refused at the connect command, so this third one must not
  // send another close. The count runs over the whole log and therefore stays at 1.
  EXPECT_EQ(mqttConnect(), -1);
  EXPECT_EQ(occurrences(usb0(), "AT#SSLH=1"), 1) << "the refused connect opened nothing";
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
  // The flag is set by hand to stand for a session that is up, which spares the test the whole
  // connect exchange.
  mqttConnected = 1;
  char text[] = "SW VERSION : 1.0.6";
  EXPECT_EQ(mqttPublish(text), -1);
  // A publish that fails at the modem clears the flag, and the next mqtt_send_data then connects
  // anew.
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
  EXPECT_EQ(mqttPublish(text), -1);
  EXPECT_EQ(mqttConnected, 0);
  // Remaining length 42 is 2 + 30 + 10, and the echo has to show this packet with one Ctrl-Z.
  Bytes expected = B({0x30, 42, 0x00, 30}) + kPubTopic + "Hello:0x01" + B({0x1A});
  EXPECT_EQ(hex(responseBytes(expected.size())), hex(expected));
}

TEST_F(MqttSession, TextTooLongForThePacketIsRefusedWithoutTouchingTheSession) {
  start("");
  mqttConnected = 1;
  std::string text(400, 'L');
  EXPECT_EQ(mqttPublish(text.data()), -1);
  // The packet is refused before a command goes out, so the connection is not in doubt and the
  // flag stays up, unlike after a missing prompt.
  EXPECT_EQ(mqttConnected, 1);
  EXPECT_EQ(usb0().find("AT#SSLSEND"), std::string::npos);
}

TEST_F(MqttSession, SendWhileDownConnectsOnceAndDoesNotPublishWhenThatFails) {
  start("");
  char text[] = "Hello:0x01";
  EXPECT_EQ(mqtt_send_data(text), -1);
  std::string log = usb0();
  // A session that is down gets one connect attempt per send; when it fails, the text is not
  // offered to the modem.
  EXPECT_EQ(occurrences(log, "AT#SSLD=1,8883"), 1);
  EXPECT_EQ(log.find("Publishing data"), std::string::npos);
}

TEST_F(MqttSession, SendRetriesOnceThroughAReconnect) {
  // Up, but the publish gets no prompt: the session goes down, the retry reconnects and fails.
  start("");
  mqttConnected = 1;
  char text[] = "Hello:0x00";
  EXPECT_EQ(mqtt_send_data(text), -1);
  std::string log = usb0();
  // One publish, not two: the second would need the reconnect to succeed, and that is refused in
  // this scenario.
  EXPECT_EQ(occurrences(log, "Publishing data\r\n"), 1);
  EXPECT_EQ(occurrences(log, "AT#SSLD=1,8883"), 1);
}

class MqttReceive : public MqttSession {
 protected:
  // Turning the echo off leaves the modem's answers alone in the replies, which the tests of
  // received data need. The reply to ATE0 lands in rsp, the buffer that messages are later handed
  // over in.
  void startQuiet(const std::string& scenario) {
    start(scenario);
    send_sync_at_command(0, "ATE0\r", "OK\r\n", rsp, sizeof rsp, 30);
  }
};

// Scenario lines that answer the reads of the broker's stream, in order, with these answers.
// Later reads answer ERROR (there is no real connection). Fault lines are listed latest first.
std::string readAnswers(const std::vector<Bytes>& answers) {
  // The prefix stops before the byte count, so these answers serve reads of either size, unlike
  // those of brokerReads.
  std::string out;
  for (size_t n = answers.size(); n > 0; --n) {
    out += vmtest::atFaultLine("AT#SSLRECV=1,", static_cast<int>(n), answers[n - 1]);
  }
  return out;
}

// The answers that bring `stream` in pieces of at most `piece` bytes, as the modem's reads do.
std::vector<Bytes> piecesOf(const Bytes& stream, size_t piece) {
  // The last piece may be shorter. The piece size must be above 0, or the loop would not advance;
  // an empty stream gives no answers.
  std::vector<Bytes> out;
  for (size_t pos = 0; pos < stream.size(); pos += piece) {
    out.push_back(recvReply(stream.substr(pos, piece)));
  }
  return out;
}

// An empty optional marks a poll that hands over nothing, which differs from a message with empty
// text.
const std::optional<std::string> kNone;

// The lists of answers and polls need not be equally long, as one poll may use several reads and
// one read may bring messages for several polls.
struct StreamCase {
  const char* name;
  std::vector<Bytes> answers;
  std::vector<std::optional<std::string>> polls;  // what each poll hands over
  bool down = false;                              // the session is marked down at the end
  std::string logged = "";                        // a line the log holds
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class MqttStream : public MqttReceive, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(MqttStream, HandsOverWholeMessagesInOrderOnePerPoll) {
  const StreamCase& c = GetParam();
  startQuiet(readAnswers(c.answers));
  // No connect is made here: the flag alone makes the session count as up, and the scenario
  // supplies the stream.
  mqttConnected = 1;
  for (size_t n = 0; n < c.polls.size(); ++n) {
    char topic[100] = {};
    char* got = mqttRecvMessage(topic);
    if (!c.polls[n]) {
      EXPECT_EQ(got, nullptr) << "poll " << n << ": " << (got ? got : "");
      continue;
    }
    ASSERT_NE(got, nullptr) << "poll " << n;
    EXPECT_EQ(std::string(got), *c.polls[n]) << "poll " << n;
    // The text is handed over in the shared reply buffer, so it has to be used or copied before
    // the next command or poll overwrites it.
    EXPECT_EQ(got, rsp);
  }
  EXPECT_EQ(mqttConnected, c.down ? 0 : 1);
  if (!c.logged.empty()) {
    EXPECT_NE(usb0().find(c.logged), std::string::npos) << c.logged;
  }
}

// A read that brings no bytes ends the poll, so in a list of answers it marks where the next poll
// begins.
Bytes nothing() { return recvReply(""); }
// The short topic keeps a packet small: "C0" takes 2 + 2 + 3 + 2 = 9 bytes, so ten of them come in
// one read of 90.
Bytes cmd(const std::string& text) { return publishPacket("d/1", text); }
// Remaining length 2 + 33 + 120 = 155, coded as 0x9B 0x01, so a cut after two bytes falls between
// the two length bytes.
const Bytes kLong120 = bigPublish(kCmdTopic, std::string(120, 'L'));
const Bytes kBurst = cmd("C0") + cmd("C1") + cmd("C2") + cmd("C3") + cmd("C4") + cmd("C5") +
                     cmd("C6") + cmd("C7") + cmd("C8") + cmd("C9");
const Bytes kOversize = bigPublish(kCmdTopic, std::string(1000, 'O'));  // 1038 bytes
// 338 bytes with the header: small enough for the stream buffer to hold but too long for the
// buffer the text is handed over in.
const Bytes kTooLongForRsp = bigPublish(kCmdTopic, std::string(300, 'T'));
// The payload contains a complete packet of its own. If the stream were searched for packet starts
// instead of being walked by lengths, that inner RESTART would be taken for a command.
const Bytes kEmbedded = publishPacket(kCmdTopic, "EMBED:" + cmd("RESTART"));

// A poll keeps reading until a message is whole or a read brings nothing, and what it does not
// hand over waits for the next poll. ERROR leaves the session up, whereas NO CARRIER, a count that
// does not match its data and bytes that cannot start a packet each end it. The embedded packet
// shows only its first two bytes after "EMBED:", because its third byte is zero and ends the C
// string.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttStream,
    ::testing::Values(
        StreamCase{"whole", {recvReply(kSwVersion)}, {"SW VERSION", kNone}},
        StreamCase{"split_in_the_topic",
                   {recvReply(kSwVersion.substr(0, 10)), recvReply(kSwVersion.substr(10))},
                   {"SW VERSION"}},
        StreamCase{"split_over_two_polls",
                   {recvReply(kSwVersion.substr(0, 1)), nothing(), recvReply(kSwVersion.substr(1))},
                   {kNone, "SW VERSION"}},
        StreamCase{"split_inside_a_two_byte_length",
                   {recvReply(kLong120.substr(0, 2)), nothing(), recvReply(kLong120.substr(2))},
                   {kNone, std::string(120, 'L')}},
        StreamCase{"split_into_single_bytes", piecesOf(kSwVersion, 1), {"SW VERSION"}},
        StreamCase{"burst_of_ten_one_per_poll",
                   {recvReply(kBurst)},
                   {"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9", kNone}},
        StreamCase{"burst_with_an_incomplete_tail",
                   {recvReply(cmd("C0") + cmd("C1") + cmd("C2").substr(0, 4)),
                    recvReply(cmd("C2").substr(4))},
                   {"C0", "C1", "C2", kNone}},
        StreamCase{"oversize_skipped_by_its_length",
                   piecesOf(kOversize + kSwVersion, 200),
                   {"SW VERSION", kNone},
                   false,
                   "message of 1038 bytes skipped\r\n"},
        StreamCase{"payload_too_long_for_the_reply_buffer",
                   piecesOf(kTooLongForRsp + kSwVersion, 200),
                   {"SW VERSION"},
                   false,
                   "message of 338 bytes skipped\r\n"},
        StreamCase{"publish_inside_a_payload_is_payload",
                   {recvReply(kEmbedded)},
                   {"EMBED:" + cmd("RESTART").substr(0, 2), kNone}},
        StreamCase{"retained_qos1_and_others_passed_over",
                   {recvReply(publishPacket(kCmdTopic, "RESTART", 0x31) +
                              publishPacket(kCmdTopic, "..RESTART", 0x32) + kPingresp + kSuback +
                              kSwVersion)},
                   {"SW VERSION"},
                   false,
                   "message not taken (first byte 0x31)\r\n"},
        StreamCase{"garbage_ends_the_session",
                   {recvReply(B({0x00, 0x01, 0x02}))},
                   {kNone},
                   true,
                   "MQTT stream broken, session down\r\n"},
        // One header that claims 268,435,455 bytes would hold the session deaf for as long as
        // its skip lasts.
        StreamCase{"longer_than_the_session_takes_ends_it",
                   {recvReply(B({0x30, 0xFF, 0xFF, 0xFF, 0x7F}) + "abc")},
                   {kNone},
                   true,
                   "MQTT stream broken, session down\r\n"},
        StreamCase{"garbage_after_a_message",
                   {recvReply(kSwVersion + B({0xF0, 0x00}))},
                   {"SW VERSION", kNone},
                   true},
        StreamCase{"answer_that_is_not_whole_ends_the_session",
                   {"\r\n#SSLRECV: 10\r\n" + kSwVersion + "\r\nOK\r\n"},
                   {kNone},
                   true},
        StreamCase{"no_carrier_ends_the_session",
                   {"\r\nNO CARRIER\r\n"},
                   {kNone},
                   true,
                   "MQTT connection closed, session down\r\n"},
        StreamCase{"error_is_no_message",
                   {"\r\nERROR\r\n", recvReply(kSwVersion)},
                   {kNone, "SW VERSION"}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// What the broker sends reaches the log escaped, line ends included, so that it can neither
// steer the terminal nor start a log line of its own; the modem's lines around it keep theirs.
// The message handed over keeps its bytes.
struct LogCase {
  const char* name;
  bool connect;                                       // read while connecting (else by polls)
  std::vector<Bytes> reads;                           // the answers of the reads, in order
  std::string shown;                                  // how the log shows the broker's bytes
  // Searched for in the whole log, so it must be text that the modem's own lines do not contain.
  std::string raw;                                    // what the log must not hold
  std::optional<std::string> message = std::nullopt;  // what the polls hand over
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class MqttLogEscapes : public MqttReceive, public ::testing::WithParamInterface<LogCase> {};

TEST_P(MqttLogEscapes, BrokerBytesAreShownAsHex) {
  const LogCase& c = GetParam();
  if (c.connect) {
    start(brokerReads(c.reads));
    // The result is left unchecked because one row spoils the CONNACK on purpose; here only the
    // log counts.
    mqttConnect();
  } else {
    startQuiet(readAnswers(c.reads));
    mqttConnected = 1;
    char topic[100] = {};
    char* got = nullptr;
    // A poll may end without a message while its packet is still incomplete, so up to three are
    // tried.
    for (int poll = 0; poll < 3 && got == nullptr; ++poll) got = mqttRecvMessage(topic);
    if (c.message) {
      ASSERT_NE(got, nullptr);
      // Escaping is for the log alone: the text handed over must still hold its raw control
      // characters.
      EXPECT_EQ(std::string(got), *c.message);
    }
  }
  std::string log = usb0();
  EXPECT_NE(log.find(c.shown), std::string::npos) << log;
  EXPECT_EQ(log.find(c.raw), std::string::npos) << log;
}

const Bytes kPainted = publishPacket(kCmdTopic, "\x1B[2J\x1B[31mSW VERSION");
// The topic carries line ends and a date so that, written raw, it would look like a log line of
// its own.
const Bytes kForgedLine = publishPacket("d/\r\n01-01 00:00:00 forged\r\n", "SW VERSION");

// The cuts at 6 and 4 bytes fall behind the two header bytes and the two of topic length, so the
// second piece is free of zero bytes; a cut at 6 also takes "de" off the topic. In an
// acknowledgement 0x20 is a printable space and stays, while 0x02 is escaped. The count of 14 is
// 10 bytes of terminal sequence and 4 of CONNACK: it tells the bytes received, not the characters
// shown.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttLogEscapes,
    ::testing::Values(
        // Read apart, the second piece starts inside the topic: no NUL byte ends its log early.
        LogCase{"escape_sequence_in_a_payload",
                false,
                {recvReply(kPainted.substr(0, 6)), recvReply(kPainted.substr(6))},
                "#SSLRECV: " + std::to_string(kPainted.size() - 6) + "\r\n" + kCmdTopic.substr(2) +
                    "\\x1B[2J\\x1B[31mSW VERSION\r\n\r\nOK\r\n",
                "\x1B",
                "\x1B[2J\x1B[31mSW VERSION"},
        LogCase{"line_ends_in_a_topic",
                false,
                {recvReply(kForgedLine.substr(0, 4)), recvReply(kForgedLine.substr(4))},
                "d/\\x0D\\x0A01-01 00:00:00 forged\\x0D\\x0ASW VERSION",
                "\n01-01 00:00:00 forged",
                "SW VERSION"},
        LogCase{"control_bytes_of_an_acknowledgement",
                true,
                {kConnackOk, kSubackOk, kSubackOk},
                "#SSLRECV: 4\r\n \\x02",
                "\r\n \x02"},
        LogCase{"escape_sequence_before_an_acknowledgement",
                true,
                {recvReply("\x1B]0;owned\x07" + B({0x20, 0x02, 0x00, 0x00})), kSubackOk, kSubackOk},
                "#SSLRECV: 14\r\n\\x1B]0;owned\\x07 \\x02",
                "\x1B"}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return info.param.name; });

TEST_F(MqttReceive, CommandMessageComesBackWithItsTopic) {
  // The prefix names the exact read a poll makes: 200 bytes with a timeout value of 10.
  startQuiet(vmtest::atFaultLine("AT#SSLRECV=1,200,10", 1,
                                 recvReply(publishPacket(kCmdTopic, "SW VERSION"))));
  char topic[100] = {};
  char* text = mqttRecvMessage(topic);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "SW VERSION");
  EXPECT_STREQ(topic, kCmdTopic.c_str());
  // The returned pointer lies inside the shared reply buffer, so the caller has nothing to free.
  EXPECT_GE(text, rsp);
  EXPECT_LT(text, rsp + sizeof rsp);
  EXPECT_NE(usb0().find("mqtt receive message\r\n"), std::string::npos);
}

TEST_F(MqttReceive, NoConnectionOrNoDataIsNoMessage) {
  // Only the second read has an answer prepared; the first meets a modem without a connection and
  // gets ERROR.
  startQuiet(vmtest::atFaultLine("AT#SSLRECV=1,200,10", 2, kNothingRead));
  char topic[100] = {};
  EXPECT_EQ(mqttRecvMessage(topic), nullptr);  // ERROR: no connection
  EXPECT_EQ(mqttRecvMessage(topic), nullptr);  // "#SSLRECV: 0"
  // A poll without a message leaves the caller's topic as it was.
  EXPECT_STREQ(topic, "");
}

struct PingCase {
  const char* name;
  std::string scenario;  // the data prompt and the reads that follow the PINGREQ
  int result;
  bool up;                     // the session is still taken to be up
  std::string logged;          // a line the log holds
  // Left empty, it means that no poll is made after the ping.
  std::string pollAfter = "";  // what the next poll hands over, when anything
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class MqttPing : public MqttReceive, public ::testing::WithParamInterface<PingCase> {};

const Bytes kPingrespRead = recvReply(kPingresp);

// Nothing came from the broker for the ping interval: the session asks for a PINGRESP and ends
// when none comes; a message that comes first stays for the next poll.
TEST_P(MqttPing, ASilentBrokerIsAskedAndASessionWithoutAnswerEnds) {
  const PingCase& c = GetParam();
  startQuiet(c.scenario);
  mqttConnected = 1;
  // The first call comes before the interval has passed, so it has to return 0 without sending;
  // otherwise it would use up the single prompt of the scenario.
  EXPECT_EQ(mqttPingBroker(), 0);
  EXPECT_EQ(usb0().find("Pinging the broker"), std::string::npos) << "not due yet";
  // The interval is in seconds and the sleep takes milliseconds.
  milli_sleep(MQTT_PING_INTERVAL * 1000u);
  EXPECT_EQ(mqttPingBroker(), c.result);
  EXPECT_EQ(mqttConnected, c.up ? 1 : 0);
  EXPECT_NE(usb0().find(c.logged), std::string::npos) << usb0();
  if (!c.pollAfter.empty()) {
    char topic[100] = {};
    char* got = mqttRecvMessage(topic);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.pollAfter);
  }
  if (c.up) {
    // Heard from just now: not asked again before another interval.
    int asked = occurrences(usb0(), "Pinging the broker\r\n");
    // The PINGRESP itself counts as hearing from the broker and starts a new interval.
    EXPECT_EQ(mqttPingBroker(), 0);
    EXPECT_EQ(occurrences(usb0(), "Pinging the broker\r\n"), asked);
  }
}

// A single prompt, so a second PINGREQ in the same test would find none.
const std::string kPingPrompt = vmtest::atFaultLine("AT#SSLSEND", 1, kPrompt);

// A PINGREQ that cannot be sent for want of a prompt ends the session with the same line as one
// that gets no answer. A message ahead of the PINGRESP does not spoil the wait; it stays in the
// stream for the next poll.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttPing,
    ::testing::Values(
        PingCase{"answered",
                 kPingPrompt + vmtest::atFaultLine("AT#SSLRECV=1,100", 1, kPingrespRead), 0, true,
                 "PINGRESP received\r\n"},
        PingCase{"message_first_stays_for_the_poll",
                 kPingPrompt +
                     vmtest::atFaultLine("AT#SSLRECV=1,100", 1, recvReply(kSwVersion + kPingresp)),
                 0, true, "PINGRESP received\r\n", "SW VERSION"},
        PingCase{"no_answer",
                 kPingPrompt + vmtest::atFaultLine("AT#SSLRECV=1,100", 1, kNothingRead), -1, false,
                 "No PINGRESP from the broker, session down\r\n"},
        PingCase{"no_prompt", "", -1, false, "No PINGRESP from the broker, session down\r\n"}),
    [](const ::testing::TestParamInfo<PingCase>& info) { return info.param.name; });

// A keep-alive is never answered: it counts as taken once the broker sends anything after it in
// the session it went out in, and not after that session ended.
TEST_F(MqttReceive, AKeepAliveIsAnsweredByWhatTheBrokerSendsAfterItInItsSession) {
  startQuiet(readAnswers({nothing(), recvReply(kPingresp)}));
  mqttConnected = 1;
  // Marks the moment after which anything from the broker counts as the answer. Nothing has
  // arrived since, so the first query gives 0.
  mqttMarkKeepAlive();
  char topic[100] = {};
  EXPECT_EQ(mqttKeepAliveAnswered(), 0);
  EXPECT_EQ(mqttRecvMessage(topic), nullptr);  // nothing came
  EXPECT_EQ(mqttKeepAliveAnswered(), 0);
  EXPECT_EQ(mqttRecvMessage(topic), nullptr);  // a PINGRESP: no message, but the broker spoke
  EXPECT_EQ(mqttKeepAliveAnswered(), 1);
  // Clearing the flag stands for a lost session; the answer already seen must not carry over.
  mqttConnected = 0;
  EXPECT_EQ(mqttKeepAliveAnswered(), 0) << "its session is over";
}

// A ping asked for comes at the next call, however recently the broker spoke.
TEST_F(MqttReceive, APingAskedForIsSentAtOnce) {
  startQuiet(kPingPrompt + vmtest::atFaultLine("AT#SSLRECV=1,100", 1, kPingrespRead));
  mqttConnected = 1;
  EXPECT_EQ(mqttPingBroker(), 0);
  EXPECT_EQ(usb0().find("Pinging the broker"), std::string::npos);
  // Only notes the wish; the PINGREQ goes out with the next mqttPingBroker call, which the quiet
  // call above shows was not yet due.
  mqttPingSoon();
  EXPECT_EQ(mqttPingBroker(), 0);
  EXPECT_NE(usb0().find("PINGRESP received\r\n"), std::string::npos);
}

// The data written after the prompt is exactly PINGREQ and the Ctrl-Z (the echo shows it).
TEST_F(MqttSession, PingWritesPingreqAndOneCtrlZ) {
  start(kPingPrompt);
  mqttConnected = 1;
  milli_sleep(MQTT_PING_INTERVAL * 1000u);
  mqttPingBroker();
  // PINGREQ has no body, so it is two bytes, and the third is the Ctrl-Z that closes the modem's
  // data input.
  EXPECT_EQ(hex(responseBytes(3)), hex(B({0xC0, 0x00, 0x1A})));
}

TEST_F(MqttReceive, AFloodHoldsOnePollForABoundedNumberOfReads) {
  // An oversize message longer than the reads of one poll bring (but one the session may take):
  // one poll reads at most 64 times, then the pass goes on.
  std::vector<Bytes> answers = piecesOf(bigPublish(kCmdTopic, std::string(16000, 'F')), 200);
  // The packet has 3 + 2 + 33 + 16000 = 16038 bytes, under the 16384 a session takes, and needs 81
  // reads of 200 bytes, more than the 64 a single poll may make.
  startQuiet(readAnswers(answers));
  char topic[100] = {};
  EXPECT_EQ(mqttRecvMessage(topic), nullptr);
  EXPECT_EQ(occurrences(usb0(), "mqtt receive message\r\n"), 1);
  // Each prepared answer that is used leaves one line in this trace, so the line count is the
  // number of reads the poll made.
  EXPECT_EQ(static_cast<int>(traceLines("faults.log").size()), 64);
}

}  // namespace
