// The HTTP client of the virtual modem (profile 0) through libcurl: configure, GET, read the body.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "at_commands.h"
#include "radio.h"
#include "secure_store.h"
#include "trace.h"

namespace vm {

namespace {

constexpr DeviceTime kPeerLatency = 50000;  // added to the real peer's own time
constexpr long kConnectTimeoutMs = 5000;
constexpr long kTransferTimeoutMs = 15000;
constexpr size_t kMaxBody = 1 << 20;  // the modem's download buffer
constexpr size_t kMaxPath = 1024;
constexpr const char* kTrace = "http.log";

// Only touched by command handlers, under the modem's lock.
struct HttpProfile {
  bool configured = false;
  std::string host;
  int port = 80;
  bool tls = false;   // HTTPS, the server checked against the CA stored for secure socket 1
  std::string body;   // of the last answer, until read out
  size_t offset = 0;  // bytes of it already read
};

// The part: profile 0.
class Http final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override;
  void boot(Modem&) override {
    loadPeerLibraries();  // once per process: a forking runtime has done it before its first fork
    profile0 = HttpProfile{};
  }

  HttpProfile profile0;
};

HttpProfile& profile0(AtCall& c) { return c.partAs<Http>().profile0; }

// An absolute path of visible characters: no blanks or line ends that could end the request line.
bool isResource(const std::string& path) {
  if (path.empty() || path.size() > kMaxPath || path.front() != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

struct Answer {
  long status = 0;
  std::string contentType;
  std::string body;
};

// The one endpoint a request may reach: the mapped loopback address, whatever libcurl resolves.
struct Endpoint {
  in_addr address{};
  uint16_t port = 0;
  bool tooLarge = false;
  std::string* body = nullptr;
};

curl_socket_t openMappedSocket(void* data, curlsocktype, curl_sockaddr* addr) {
  const auto* allowed = static_cast<const Endpoint*>(data);
  if (addr->family != AF_INET || addr->addrlen < sizeof(sockaddr_in)) return CURL_SOCKET_BAD;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
  if (in->sin_addr.s_addr != allowed->address.s_addr || ntohs(in->sin_port) != allowed->port) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* e = static_cast<Endpoint*>(user);
  size_t n = size * count;
  if (e->body->size() + n > kMaxBody) {
    e->tooLarge = true;
    return 0;  // makes libcurl end the transfer with an error
  }
  e->body->append(data, n);
  return n;
}

// A GET of http(s)://host:port/path, sent to where the scenario maps host:port. The Host header
// (and over TLS the name the server's certificate must carry) keeps the named host; over TLS the
// server is trusted only when the CA stored for secure socket 1 signed it, never by the host's
// own trust store. False with the reason in `why` when there is no answer.
bool get(const Modem& modem, DeviceTime now, const HttpProfile& p, const std::string& path,
         Answer& answer, std::string& mappedTo, std::string& why) {
  if (!modem.radio().dataPathUp(now)) {
    why = "no data path";
    return false;
  }
  std::optional<Route> mapped = modem.scenario().routeTo(p.host, p.port);
  if (!mapped) {
    why = "not mapped";
    return false;
  }
  const std::string& toHost = mapped->host;
  const int toPort = mapped->port;
  mappedTo = toHost + ":" + std::to_string(toPort);
  Endpoint endpoint;
  endpoint.port = static_cast<uint16_t>(toPort);
  endpoint.body = &answer.body;
  if (::inet_pton(AF_INET, toHost.c_str(), &endpoint.address) != 1) {
    why = "endpoint is not an IPv4 address";
    return false;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    why = "no HTTP session";
    return false;
  }
  std::optional<std::string> ca;
  if (p.tls) {
    ca = SecureStore(modem.memoryDir() / "secure").get(SecureDataType::CaCertificate);
    if (!ca) {
      why = "no CA certificate stored";
      return false;
    }
  }
  std::string named = p.host + ":" + std::to_string(p.port);
  std::string url = (p.tls ? "https://" : "http://") + named + path;
  std::string connectTo = named + ":" + mappedTo;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> route(
      curl_slist_append(nullptr, connectTo.c_str()), &curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, route.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openMappedSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &endpoint);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // a proxy from the environment would leave the machine
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, p.tls ? "https" : "http");
  curl_blob trust{};
  if (p.tls) {
    trust.data = ca->data();
    trust.len = ca->size();
    trust.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &endpoint);
  CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    why = endpoint.tooLarge ? "body larger than the modem's buffer" : curl_easy_strerror(result);
    return false;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  answer.contentType = type != nullptr ? type : "";
  return true;
}

// AT#HTTPCFG=0,"<host>"[,<port>[,<auth type 0>,<user>,<password>,<TLS 0|1>]]: no
// authentication, so user and password stay empty; TLS 1 makes the profile's requests HTTPS.
void httpcfg(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  long port = 80, tls = 0;
  if ((p.size() != 2 && p.size() != 3 && p.size() != 7) || p[0] != "0" || !isHostName(p[1]) ||
      (p.size() >= 3 && !atNumber(p[2], 1, 65535, port)) ||
      (p.size() == 7 &&
       (p[3] != "0" || !p[4].empty() || !p[5].empty() || !atNumber(p[6], 0, 1, tls)))) {
    return c.error();
  }
  HttpProfile& h = profile0(c);
  h = HttpProfile{};
  h.configured = true;
  h.host = p[1];
  h.port = static_cast<int>(port);
  h.tls = tls == 1;
  c.ok();
}

// AT#HTTPQRY=0,0,<resource>: a GET; OK at once, the ring line when the answer is in. The GET runs
// during the command, so device time stands still for the real exchange.
void httpqry(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  HttpProfile& h = profile0(c);
  if (p.size() != 3 || p[0] != "0" || p[1] != "0" || !isResource(p[2]) || !h.configured) {
    return c.error();
  }
  h.body.clear();
  h.offset = 0;
  c.ok();
  Answer answer;
  std::string mappedTo, why;
  std::string request = std::string("GET ") + (h.tls ? "https://" : "http://") + h.host + ":" +
                        std::to_string(h.port) + p[2];
  if (!get(c.modem, c.now, h, p[2], answer, mappedTo, why)) {
    c.modem.trace().line(kTrace, c.now, request + " failed: " + why);
    c.rawAt(c.now + kPeerLatency, "\r\n#HTTPRING: 0,0,\"\",0\r\n");
    return;
  }
  c.modem.trace().line(kTrace, c.now,
                       request + " (" + mappedTo + ") " + std::to_string(answer.status) + " \"" +
                           answer.contentType + "\" " + std::to_string(answer.body.size()) +
                           " bytes");
  c.rawAt(c.now + kPeerLatency, "\r\n#HTTPRING: 0," + std::to_string(answer.status) + ",\"" +
                                    answer.contentType + "\"," +
                                    std::to_string(answer.body.size()) + "\r\n");
  h.body = std::move(answer.body);
}

// AT#HTTPRCV=0,<max>: the next at most max bytes of the body after "<<<".
void httprcv(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  long max = 0;
  if (p.size() != 2 || p[0] != "0" || !atNumber(p[1], 1, 65535, max)) return c.error();
  HttpProfile& h = profile0(c);
  if (h.offset >= h.body.size()) return c.error();
  size_t n = std::min(static_cast<size_t>(max), h.body.size() - h.offset);
  c.raw("\r\n<<<" + h.body.substr(h.offset, n) + "\r\nOK\r\n");
  h.offset += n;
}

std::span<const AtCommand> Http::commands() const {
  static constexpr AtCommand kCommands[] = {
      {"#HTTPCFG", httpcfg},
      {"#HTTPQRY", httpqry},
      {"#HTTPRCV", httprcv},
  };
  return kCommands;
}

}  // namespace

void loadPeerLibraries() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  // libcurl sets up the TLS library as well.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::unique_ptr<ModemPart> makeHttpPart() { return std::make_unique<Http>(); }

}  // namespace vm
