// Fuzz target for the bytes the device takes from outside: the broker's stream as the session
// polls it, arbitrary bytes split over arbitrary reads, and the certificate assembly fed with
// AT#HTTPRCV replies.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "M2MB_main.h"
#include "mqtt.h"
#include "mqtt_packet.h"
#include "settings.h"
#include "ssl.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The scripted modem: bytes that have come in from the broker and wait to be read.
std::string pending;

}  // namespace

// Only the poll's read reaches the modem here: "AT#SSLRECV=1,<max>,10\r". It takes at most max
// pending bytes, as the modem does, and answers in the modem's form, cut to the caller's buffer
// less its last byte, as the AT layer reads.
void fuzzModemAnswer(const CHAR* atCmd, CHAR* atRsp, UINT32 atRspMaxLen) {
  unsigned max = 0;
  check(std::sscanf(atCmd, "AT#SSLRECV=1,%u,10\r", &max) == 1);
  check(max >= 1 && max <= 200);
  std::string data = pending.substr(0, max);
  pending.erase(0, data.size());
  std::string answer =
      "\r\n#SSLRECV: " + std::to_string(data.size()) + "\r\n" + data + "\r\n\r\nOK\r\n";
  std::memset(atRsp, 0, atRspMaxLen);
  std::memcpy(atRsp, answer.data(), std::min<size_t>(answer.size(), atRspMaxLen - 1));
}

namespace {

struct Message {
  std::string topic;
  std::string payload;
  bool operator==(const Message&) const = default;
};

// The messages of the whole stream walked in one piece, as MQTT frames it, and whether it
// breaks: the device must find the same ones whatever reads the bytes came in.
std::vector<Message> framedWhole(const std::string& stream, bool& broken) {
  std::vector<Message> out;
  broken = false;
  const auto* b = reinterpret_cast<const unsigned char*>(stream.data());
  size_t pos = 0;
  while (pos < stream.size()) {
    unsigned char first = b[pos];
    int type = first >> 4;
    int qos = (first >> 1) & 3;
    bool firstOk = (type == 3 && qos != 3) || first == 0x62 ||
                   ((type == 2 || type == 4 || type == 5 || type == 7 || type == 9 || type == 11 ||
                     type == 13) &&
                    (first & 0x0F) == 0);
    if (!firstOk) {
      broken = true;
      return out;
    }
    size_t remaining = 0;
    size_t k = 0;
    size_t multiplier = 1;
    for (;;) {
      if (pos + 1 + k >= stream.size()) return out;  // the length is not all there
      unsigned char digit = b[pos + 1 + k];
      remaining += (digit & 0x7F) * multiplier;
      multiplier *= 128;
      ++k;
      if ((digit & 0x80) == 0) break;
      if (k == 4) {
        broken = true;
        return out;
      }
    }
    bool lengthOk = type == 3    ? remaining >= (qos != 0 ? 4u : 2u)
                    : type == 9  ? remaining >= 3
                    : type == 13 ? remaining == 0
                                 : remaining == 2;
    if (!lengthOk) {
      broken = true;
      return out;
    }
    size_t size = 1 + k + remaining;
    if (size > MQTT_MAX_PACKET_BYTES) {
      broken = true;
      return out;
    }
    if (size <= MQTT_STREAM_SIZE && pos + size <= stream.size() && first == 0x30) {
      const unsigned char* body = b + pos + 1 + k;
      size_t topicLen = static_cast<size_t>(body[0]) << 8 | body[1];
      size_t payloadLen = remaining - 2 - topicLen;
      if (topicLen + 2 <= remaining && payloadLen < sizeof(rsp)) {
        std::string topic(reinterpret_cast<const char*>(body + 2), std::min<size_t>(topicLen, 99));
        std::string payload(reinterpret_cast<const char*>(body + 2 + topicLen), payloadLen);
        out.push_back({topic.c_str(), payload.c_str()});  // both are taken as texts
      }
    }
    pos += size;
  }
  return out;
}

// The input: a length byte and that many bytes, again and again; each piece comes in before the
// next poll (length 0: nothing comes). Polls go on after the last piece until nothing is left.
void stream(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  std::string whole;
  for (size_t pos = 0; pos < size;) {
    size_t len = data[pos];
    ++pos;
    len = std::min(len, size - pos);
    pieces.emplace_back(reinterpret_cast<const char*>(data + pos), len);
    whole += pieces.back();
    pos += len;
  }
  bool broken = false;
  std::vector<Message> expected = framedWhole(whole, broken);

  pending.clear();
  mqttStreamReset(&mqttStream);
  mqttConnected = 1;
  std::vector<Message> got;
  char topic[100];
  size_t piece = 0;
  for (int poll = 0; poll < 100000 && mqttConnected == 1; ++poll) {
    if (piece < pieces.size()) pending += pieces[piece++];
    std::memset(topic, 'x', sizeof topic);
    char* payload = mqttRecvMessage(topic);
    if (payload != nullptr) {
      check(payload == rsp);
      check(std::memchr(rsp, '\0', sizeof rsp) != nullptr);
      check(std::memchr(topic, '\0', sizeof topic) != nullptr);
      got.push_back({topic, payload});
      continue;
    }
    if (piece == pieces.size() && pending.empty()) break;
  }
  check(mqttConnected == (broken ? 0 : 1));
  check(got == expected);
  mqttStreamReset(&mqttStream);  // the next input is a new connection
}

// One file assembled from replies: two bytes of size, one byte choosing the end line, then
// replies, each a length byte and that many bytes.
void assemble(const uint8_t* data, size_t size) {
  if (size < 3) return;
  UINT16 filesize = static_cast<UINT16>((data[0] << 8 | data[1]) % 4000);
  const char* endLine =
      (data[2] & 1) != 0 ? "-----END RSA PRIVATE KEY-----" : "-----END CERTIFICATE-----";
  std::vector<char> file(LOG_DATA_SIZE, 0);
  UINT16 datasize = 0;
  UINT8 chunk = 0;
  size_t pos = 3;
  for (int read = 0; read < 25 && pos < size; ++read) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    std::vector<char> reply(data + pos, data + pos + len);
    pos += len;
    int r = sslTakeChunk(reply.data(), static_cast<UINT32>(reply.size()), file.data(),
                         LOG_DATA_SIZE, filesize, &datasize, &chunk, endLine);
    check(datasize <= filesize);
    check(static_cast<size_t>(chunk) * 200 <= filesize);
    if (r != SSL_CHUNK_MORE) break;
  }
  UINT32 first = 0;
  UINT32 second = 0;
  sslStorePieces(filesize, &first, &second);
  check(first + second == static_cast<UINT32>(filesize) + 1);
}

void ring(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  INT32 n = sslAnnouncedSize(text.data());
  check(n >= -1 && n <= 99999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      stream(data + 1, size - 1);
      break;
    case 1:
      assemble(data + 1, size - 1);
      break;
    default:
      ring(data + 1, size - 1);
      break;
  }
  return 0;
}
