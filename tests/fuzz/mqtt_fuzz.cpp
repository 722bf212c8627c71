// Fuzz target for the bytes the device takes from outside: the MQTT packet parser fed with
// whatever AT#SSLRECV returns, and the certificate assembly fed with AT#HTTPRCV replies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "M2MB_main.h"
#include "mqtt_packet.h"
#include "ssl.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The receive parser on an exactly sized buffer, so that any read or write past it is caught.
void receive(const uint8_t* data, size_t size) {
  size_t len = size < 249 ? size : 249;
  std::vector<char> reply(data, data + len);
  reply.push_back('\0');  // the AT layer's last byte
  std::vector<char> topic(100, 'x');
  char* payload = mqttParseReceived(reply.data(), static_cast<UINT32>(len), topic.data(), 100);
  if (payload == nullptr) return;
  check(payload >= reply.data() && payload < reply.data() + len);
  check(std::memchr(payload, '\0', static_cast<size_t>(reply.data() + len - payload)) != nullptr);
  check(std::memchr(topic.data(), '\0', topic.size()) != nullptr);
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
      receive(data + 1, size - 1);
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
