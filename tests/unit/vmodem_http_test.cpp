// The HTTP client of the virtual modem against python's http.server and a raw request recorder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "m2mb_os_api.h"
#include "module_fixture.h"
#include "pki.h"
#include "tls_peers.h"

namespace {

namespace fs = std::filesystem;

// Final result codes as ask() returns them, with the blank framing around them; the helpers below
// also use the length of kOk to cut it off an answer.
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
// A query that gets no HTTP answer still rings: status 0, empty content type, length 0. The ring
// does not give the cause, so tests look for that in http.log.
const std::string kUnreachable = "\r\n#HTTPRING: 0,0,\"\",0\r\n";

// A certificate-sized body of 3700 bytes in 64-character lines, as the server would hold it.
std::string largeBody() {
  // Each line is padded to 63 characters plus a newline. The number and changing letter make lines
  // differ, so a lost, repeated or swapped chunk shows in a comparison. 57 lines give 3648 bytes
  // and the 58th 3712; the final resize cuts 12, so the text ends without a newline.
  std::string body;
  for (int i = 0; body.size() < 3700; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(63, static_cast<char>('A' + i % 26));
    body += line + "\n";
  }
  body.resize(3700);
  return body;
}

// One TCP server that takes a single request, keeps its text and answers with `reply`: shows what
// the modem really put on the wire.
class RequestRecorder {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back. On failure the
  // thread is never started and port() stays 0.
  explicit RequestRecorder(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket already listens: a connection made before accept() runs waits
    // in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~RequestRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes an accept() still waiting because no request came. The descriptor
    // is closed only after the join, so the thread cannot use a number that was given out again.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Valid once the modem's request was answered.
  const std::string& request() const { return request_; }

 private:
  // Serves one connection and ends, so a test can query the recorder once. No lock guards
  // request_: its last change comes before the reply is written, and tests read it after the ring
  // line.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Searches all the text gathered so far, since the blank line ending the headers may be split
    // between two reads.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(c, reply_.data(), reply_.size());
    ::close(c);
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

class VmodemHttpTest : public vmtest::AtModuleTest {
 protected:
  // Declared before the server, which is built from its path. The servers are members so that
  // their ports are known when scenarioText() writes the map.
  vmtest::TempDir files;
  e2e::HttpServer server{files.path()};
  RequestRecorder recorder{
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
      "close\r\n\r\nhi"};
  int closedPort = e2e::freeTcpPort();

  // nowhere.example.net must stay out of this map: the unmapped case relies on it.
  std::string scenarioText() override {
    return "map server.example.net:80 127.0.0.1:" + std::to_string(server.port()) +
           "\nmap recorder.example.net:80 127.0.0.1:" + std::to_string(recorder.port()) +
           "\nmap closed.example.net 127.0.0.1:" + std::to_string(closedPort) + "\n";
  }
  void SetUp() override {
    AtModuleTest::SetUp();
    std::ofstream(files.path() / "version.txt") << "1.0.7\r\n";
    std::ofstream(files.path() / "ca_crt.pem", std::ios::binary) << largeBody();
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void activate() { ASSERT_NE(ask("AT#SGACT=1,1\r").find("OK"), std::string::npos); }
  // The query answers OK at once and the ring line 50 ms later.
  std::string query(const std::string& host, const std::string& path) {
    // At 20 ms only OK may have come; 40 ms more makes 60, past the ring at 50. received() still
    // holds that OK, so it is cut off, and min() keeps substr() from throwing on a shorter answer.
    EXPECT_EQ(ask("AT#HTTPCFG=0,\"" + host + "\",80\r"), kOk);
    std::string first = ask("AT#HTTPQRY=0,0," + path + "\r", 20);
    EXPECT_EQ(first, kOk);
    m2mb_os_taskSleep(M2MB_OS_MS2TICKS(40));
    std::string answer = received();
    EXPECT_EQ(answer.substr(0, kOk.size()), kOk);
    return answer.substr(std::min(kOk.size(), answer.size()));
  }
  std::string receive(int max) { return ask("AT#HTTPRCV=0," + std::to_string(max) + "\r"); }
};

// Over TLS the server is trusted only by the CA stored for secure socket 1, and its certificate
// must name the host asked for; the host's own trust store plays no part.
class VmodemHttpsTest : public VmodemHttpTest {
 protected:
  // Must precede the server, which takes its address.
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer secure{files.path(), &tls};
  // Both names lead to the same server, so only the name asked for can make their results differ.
  std::string scenarioText() override {
    return "map server.example.net:443 127.0.0.1:" + std::to_string(secure.port()) +
           "\nmap other.example.net:443 127.0.0.1:" + std::to_string(secure.port()) + "\n";
  }
  void storeCa(const std::filesystem::path& ca) {
    std::string pem = vmtest::Pki::read(ca);
    // The announced size counts the PEM alone, not the 0x1A that ends the input.
    ASSERT_EQ(ask("AT#SSLSECDATA=1,1,1," + std::to_string(pem.size()) + "\r"), "\r\n> ");
    ASSERT_EQ(ask(pem + "\x1a"), "\x1a" + kOk);
  }
  std::string queryTls(const std::string& host) {
    EXPECT_EQ(ask("AT#HTTPCFG=0,\"" + host + "\",443,0,\"\",\"\",1\r"), kOk);
    EXPECT_EQ(ask("AT#HTTPQRY=0,0,/version.txt\r", 20), kOk);
    m2mb_os_taskSleep(M2MB_OS_MS2TICKS(40));
    std::string answer = received();
    EXPECT_EQ(answer.substr(0, kOk.size()), kOk);
    return answer.substr(std::min(kOk.size(), answer.size()));
  }
};

// Each step changes one condition: no CA, a wrong CA, the right CA with a wrong name, then both
// right. The order matters, as a stored CA stays for the following steps.
TEST_F(VmodemHttpsTest, TrustsOnlyTheStoredCaForTheNamedHost) {
  activate();
  EXPECT_EQ(queryTls("server.example.net"), "\r\n#HTTPRING: 0,0,\"\",0\r\n");
  EXPECT_NE(trace("http.log").find("failed: no CA certificate stored"), std::string::npos);
  storeCa(vmtest::Pki::shared().caCert());  // a CA that did not sign this server
  EXPECT_EQ(queryTls("server.example.net"), "\r\n#HTTPRING: 0,0,\"\",0\r\n");
  storeCa(std::filesystem::path(tls.cert).parent_path() / "ca.crt");
  EXPECT_EQ(queryTls("other.example.net"), "\r\n#HTTPRING: 0,0,\"\",0\r\n")
      << "the certificate names another host";
  EXPECT_EQ(queryTls("server.example.net"), "\r\n#HTTPRING: 0,200,\"text/plain\",7\r\n");
  // The first line break after 1.0.7 belongs to the file, making its 7 bytes; the second opens the
  // OK.
  EXPECT_EQ(receive(200), "\r\n<<<1.0.7\r\n\r\nOK\r\n");
  EXPECT_NE(trace("http.log").find("GET https://server.example.net:443/version.txt ("),
            std::string::npos)
      << trace("http.log");
  EXPECT_EQ(ask("AT#HTTPCFG=0,\"server.example.net\",443,1,\"u\",\"p\",1\r"), kError)
      << "no authentication is known";
}

TEST_F(VmodemHttpTest, GetsASmallFile) {
  activate();
  EXPECT_EQ(query("server.example.net", "/version.txt"),
            "\r\n#HTTPRING: 0,200,\"text/plain\",7\r\n");
  EXPECT_EQ(receive(200), "\r\n<<<1.0.7\r\n\r\nOK\r\n");
  EXPECT_EQ(receive(200), kError) << "the body has been read";
  EXPECT_NE(server.log().find("\"GET /version.txt HTTP/1.1\" 200"), std::string::npos)
      << server.log();
}

TEST_F(VmodemHttpTest, LargeBodyComesIn200ByteChunks) {
  activate();
  std::string ring = query("server.example.net", "/ca_crt.pem");
  EXPECT_EQ(ring.rfind("\r\n#HTTPRING: 0,200,\"", 0), 0u) << ring;
  EXPECT_NE(ring.find("\",3700\r\n"), std::string::npos) << ring;
  std::string body;
  int reads = 0;
  // 3700 bytes are 18 reads of 200 and one of 100; the twentieth finds nothing left and its ERROR
  // ends the loop.
  for (;;) {
    std::string answer = receive(200);
    if (answer == kError) break;
    ++reads;
    ASSERT_EQ(answer.rfind("\r\n<<<", 0), 0u);
    ASSERT_EQ(answer.substr(answer.size() - kOk.size()), kOk);
    // 5 is the length of the "\r\n<<<" before the data.
    std::string chunk = answer.substr(5, answer.size() - 5 - kOk.size());
    EXPECT_EQ(chunk.size(), reads <= 18 ? 200u : 100u) << "read " << reads;
    body += chunk;
  }
  EXPECT_EQ(reads, 19);
  EXPECT_EQ(body, largeBody());
}

TEST_F(VmodemHttpTest, MissingFileIsNotFound) {
  activate();
  std::string ring = query("server.example.net", "/certificates/orvena/client_cert.pem");
  EXPECT_EQ(ring.rfind("\r\n#HTTPRING: 0,404,\"", 0), 0u) << ring;
}

TEST_F(VmodemHttpTest, UnreachableServersRingWithStatusZero) {
  // The case without a context must come first, because nothing deactivates it again.
  struct Case {
    const char* name;
    bool context;
    const char* host;
    const char* traced;
  } cases[] = {
      {"no data context", false, "server.example.net", "failed: no data path"},
      {"unmapped host", true, "nowhere.example.net", "failed: not mapped"},
      {"nobody listening", true, "closed.example.net", "failed: Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    if (c.context) activate();
    EXPECT_EQ(query(c.host, "/version.txt"), kUnreachable) << c.name;
    EXPECT_EQ(receive(200), kError) << c.name;
    EXPECT_NE(trace("http.log").find(std::string(c.host) + ":80/version.txt " + c.traced),
              std::string::npos)
        << c.name << "\n"
        << trace("http.log");
  }
}

// The request goes to the mapped endpoint but names the host the firmware configured.
TEST_F(VmodemHttpTest, RequestNamesTheConfiguredHost) {
  activate();
  EXPECT_EQ(query("recorder.example.net", "/TrackFirmware/norvane/4G/pelmar/version.txt"),
            "\r\n#HTTPRING: 0,200,\"text/plain\",2\r\n");
  EXPECT_EQ(
      recorder.request().rfind("GET /TrackFirmware/norvane/4G/pelmar/version.txt HTTP/1.1\r\n", 0),
      0u)
      << recorder.request();
  // The Host line carries neither the loopback address nor the mapped port.
  EXPECT_NE(recorder.request().find("\r\nHost: recorder.example.net\r\n"), std::string::npos)
      << recorder.request();
  // A short read takes only its part of the two-byte body; the rest waits for the next.
  EXPECT_EQ(receive(1), "\r\n<<<h\r\nOK\r\n");
  EXPECT_EQ(receive(200), "\r\n<<<i\r\nOK\r\n");
}

TEST_F(VmodemHttpTest, NewQueryDropsTheOldBody) {
  activate();
  query("server.example.net", "/ca_crt.pem");
  // 3500 bytes are still unread here, and none may appear after the next query.
  EXPECT_EQ(receive(200).size(), 5u + 200u + kOk.size());
  EXPECT_EQ(query("server.example.net", "/version.txt"),
            "\r\n#HTTPRING: 0,200,\"text/plain\",7\r\n");
  EXPECT_EQ(receive(200), "\r\n<<<1.0.7\r\n\r\nOK\r\n");
}

TEST_F(VmodemHttpTest, RefusesMalformedCommands) {
  activate();
  // The rows share one modem, so order counts: the first two need it without profile or body, and
  // the one accepted configuration lets the later queries fail for their own arguments.
  struct Case {
    const char* command;
    const std::string& answer;
  } cases[] = {
      {"AT#HTTPQRY=0,0,/version.txt\r", kError},  // no profile yet
      {"AT#HTTPRCV=0,200\r", kError},             // no body
      {"AT#HTTPCFG=1,\"server.example.net\",80\r", kError},
      {"AT#HTTPCFG=0,\"user@server.example.net\",80\r", kError},
      {"AT#HTTPCFG=0,\"server.example.net/x\",80\r", kError},
      {"AT#HTTPCFG=0,\"server.example.net\",0\r", kError},
      {"AT#HTTPCFG=0,\"server.example.net\",80\r", kOk},
      {"AT#HTTPQRY=0,0,version.txt\r", kError},
      {"AT#HTTPQRY=0,1,/version.txt\r", kError},
      {"AT#HTTPQRY=0,0,/a b\r", kError},
      {"AT#HTTPRCV=0,0\r", kError},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.command), c.answer) << c.command;
}

}  // namespace
