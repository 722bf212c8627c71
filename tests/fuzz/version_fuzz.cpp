// Fuzz target for the version text: the #HTTPRING answer to the query and the body of the
// receive, as the update server's side of the link delivers them, then the text's check, parse
// and order against the running version.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// The first byte splits the rest into the query's answer and the receive's answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t split = data[0];
  const uint8_t* rest = data + 1;
  size_t restLen = size - 1;
  if (split > restLen) split = restLen;
  std::vector<char> ring(rest, rest + split);
  std::vector<char> body(rest + split, rest + restLen);

  long bodySize = http_ring_body_size(ring.data(), static_cast<long>(ring.size()));
  check(bodySize >= -1 && bodySize <= HTTP_BODY_SIZE_LIMIT);
  if (bodySize <= 0 || bodySize > REMOTE_VERSION_SIZE - 1) return 0;

  char remote[REMOTE_VERSION_SIZE];
  std::memset(remote, 'x', sizeof remote);
  long n =
      http_take_body(body.data(), static_cast<long>(body.size()), bodySize, remote, sizeof remote);
  if (n < 0) return 0;
  check(n <= bodySize && static_cast<size_t>(n) < sizeof remote);
  check(std::strlen(remote) == static_cast<size_t>(n));

  version_t v = parse_ver(remote);
  if (!version_text_valid(remote)) {
    check(v.major == -1 && v.minor == -1 && v.build == -1);
    return 0;
  }
  check(v.major >= 0 && v.minor >= 0 && v.build >= 0);
  char running[] = "1.0.6";
  version_t r = parse_ver(running);
  // Never both newer than each other.
  check(!(version_is_newer(v, r) && version_is_newer(r, v)));
  return 0;
}
