// Certificate provisioning: the ring line, the 200-byte chunk assembly, the store pieces, and the
// whole download against the virtual modem, with the key kept out of the log.
#include "ssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "module_fixture.h"
#include "settings.h"

namespace {

// A PEM object of exactly `size` bytes with 64-character body lines; `seed` makes bodies differ.
std::string pem(const std::string& label, size_t size, int seed) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string head = "-----BEGIN " + label + "-----\n";
  std::string tail = "-----END " + label + "-----\n";
  size_t bodyLen = size - head.size() - tail.size();
  std::string body;
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed);
  for (size_t i = 0; i < bodyLen; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bool lineEnd = i % 65 == 64 || i + 1 == bodyLen;
    body += lineEnd ? '\n' : alphabet[state % 64];
  }
  return head + body + tail;
}

const char* kCertEnd = "-----END CERTIFICATE-----";
const char* kKeyEnd = "-----END RSA PRIVATE KEY-----";

std::string rcvReply(const std::string& chunk) { return "\r\n<<<" + chunk + "\r\nOK\r\n"; }

// ---- the ring line ----

TEST(SslAnnouncedSize, IsTheFieldAfterTheContentTypeOfAStatus200Ring) {
  struct {
    const char* reply;
    INT32 size;
  } cases[] = {
      {"\r\nOK\r\n\r\n#HTTPRING: 0,200,\"application/x-pem-file\",1650\r\n", 1650},
      {"\r\nOK\r\n\r\n#HTTPRING: 0,200,\"\",0\r\n", 0},
      {"\r\n#HTTPRING: 0,404,\"text/html\",335\r\n", -1},
      {"\r\n#HTTPRING: 0,0,\"\",0\r\n", -1},
      {"\r\n#HTTPRING: 0,200,\"text/plain\"\r\n", -1},
      {"\r\n#HTTPRING: 0,200,\"text/plain\",\r\n", -1},
      {"\r\nERROR\r\n", -1},
      {"\r\n#HTTPRING: 0,200,\"text/plain\",123456789\r\n", 99999},
  };
  for (const auto& c : cases) EXPECT_EQ(sslAnnouncedSize(c.reply), c.size) << c.reply;
}

// ---- chunk assembly ----

struct Assembly {
  std::vector<int> results;  // one per read
  std::string file;          // the assembled bytes, up to the size
};

// Feeds `file` to sslTakeChunk in 200-byte reads until it stops asking, the way the download
// does; `announced` is the size the ring line gave. `reply` may replace a read's answer.
Assembly assemble(const std::string& file, UINT16 announced, const char* endLine,
                  std::string (*reply)(int read, const std::string& chunk) = nullptr) {
  std::vector<char> work(LOG_DATA_SIZE, 0);
  UINT16 datasize = 0;
  UINT8 chunk = 0;
  Assembly a;
  for (int read = 0; read < 30; ++read) {
    std::string piece = file.substr(std::min<size_t>(file.size(), 200u * read), 200);
    std::string answer = reply != nullptr ? reply(read, piece) : rcvReply(piece);
    char rsp[250] = {};
    std::memcpy(rsp, answer.data(), std::min<size_t>(answer.size(), 249));
    int r =
        sslTakeChunk(rsp, 249, work.data(), LOG_DATA_SIZE, announced, &datasize, &chunk, endLine);
    a.results.push_back(r);
    if (r != SSL_CHUNK_MORE) break;
  }
  a.file.assign(work.data(), announced);
  return a;
}

std::vector<int> moreThen(int more, int last) {
  std::vector<int> v(static_cast<size_t>(more), SSL_CHUNK_MORE);
  v.push_back(last);
  return v;
}

TEST(SslChunks, File1650TakesNineReadsAndIsAssembledWhole) {
  std::string cert = pem("CERTIFICATE", 1650, 1);
  Assembly a = assemble(cert, 1650, kCertEnd);
  EXPECT_EQ(a.results, moreThen(8, SSL_CHUNK_DONE));
  EXPECT_EQ(a.file, cert);
}

TEST(SslChunks, WholeNumberOfChunksIsJudgedRightAfterTheLastOne) {
  std::string key = pem("RSA PRIVATE KEY", 1200, 2);
  EXPECT_EQ(assemble(key, 1200, kKeyEnd).results, moreThen(5, SSL_CHUNK_DONE));
  // Without its end line the same size fails on that read, not one later.
  std::string cut = key.substr(0, 1200 - 30) + std::string(30, 'A');
  EXPECT_EQ(assemble(cut, 1200, kKeyEnd).results, moreThen(5, SSL_CHUNK_FAILED));
}

TEST(SslChunks, ShortFilesAndTheLargestFit) {
  std::string small = pem("CERTIFICATE", 900, 3);
  Assembly a = assemble(small, 900, kCertEnd);
  EXPECT_EQ(a.results, moreThen(4, SSL_CHUNK_DONE));
  EXPECT_EQ(a.file, small);
  std::string largest = pem("CERTIFICATE", SSL_FILE_MAX, 4);
  Assembly b = assemble(largest, SSL_FILE_MAX, kCertEnd);
  EXPECT_EQ(b.results, moreThen(18, SSL_CHUNK_DONE));
  EXPECT_EQ(b.file, largest);
}

TEST(SslChunks, FailuresStopTheAssembly) {
  std::string cert = pem("CERTIFICATE", 1650, 5);
  // The size is reached without the end line: a truncated or wrong file.
  EXPECT_EQ(assemble(cert.substr(0, 1000), 1000, kCertEnd).results, moreThen(4, SSL_CHUNK_FAILED));
  // The key's end line is not a certificate's.
  EXPECT_EQ(assemble(cert, 1650, kKeyEnd).results, moreThen(8, SSL_CHUNK_FAILED));
  // A reply without "<<<" in the middle of the file.
  auto noMarker = [](int read, const std::string& chunk) {
    return read == 3 ? std::string("\r\nERROR\r\n") : rcvReply(chunk);
  };
  EXPECT_EQ(assemble(cert, 1650, kCertEnd, noMarker).results, moreThen(3, SSL_CHUNK_FAILED));
  // A read that carries fewer bytes than the chunk needs would leave a hole.
  auto shortRead = [](int read, const std::string& chunk) {
    return std::string("\r\n<<<") + (read == 2 ? chunk.substr(0, 150) : chunk);
  };
  EXPECT_EQ(assemble(cert, 1650, kCertEnd, shortRead).results, moreThen(2, SSL_CHUNK_FAILED));
  // Nothing announced: nothing holds the end line.
  EXPECT_EQ(assemble("", 0, kCertEnd).results, moreThen(0, SSL_CHUNK_FAILED));
}

TEST(SslChunks, FileThatWouldNotLeaveRoomForItsCtrlZIsRefused) {
  std::string cert = pem("CERTIFICATE", 1650, 6);
  std::vector<char> work(1650, 0);  // no byte to spare after the file
  UINT16 datasize = 0;
  UINT8 chunk = 0;
  std::string answer = rcvReply(cert.substr(0, 200));
  char rsp[250] = {};
  std::memcpy(rsp, answer.data(), answer.size());
  EXPECT_EQ(sslTakeChunk(rsp, 249, work.data(), 1650, 1650, &datasize, &chunk, kCertEnd),
            SSL_CHUNK_FAILED);
  EXPECT_EQ(datasize, 0);
  EXPECT_EQ(work[0], 0) << "copied although the file cannot fit";
}

TEST(SslKeyMarker, IsFoundInAnyKeyFormAndPastNulBytes) {
  struct {
    std::string bytes;
    int holds;
  } cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE", 1},
      {"-----BEGIN PRIVATE KEY-----", 1},
      {"-----BEGIN EC PRIVATE KEY-----", 1},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", 1},
      {"ATE KEY-----\nMIIE", 0},  // the rest of a marker split over two reads: the file is searched
      {std::string("cert\0\0-----END RSA PRIVATE KEY-----",
                   sizeof("cert\0\0-----END RSA PRIVATE KEY-----") - 1),
       1},
      {"-----BEGIN CERTIFICATE-----", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sslHoldsPrivateKey(c.bytes.data(), static_cast<UINT32>(c.bytes.size())), c.holds)
        << c.bytes;
  }
}

TEST(SslStorePieces, FirstPieceIs1000AndTheRestCarriesTheCtrlZ) {
  struct {
    UINT16 size;
    UINT32 first;
    UINT32 second;
  } cases[] = {
      {1650, 1000, 651},  {1000, 1000, 1}, {1001, 1000, 2},
      {3723, 1000, 2724}, {999, 1000, 0},  {900, 901, 0},
  };
  for (const auto& c : cases) {
    UINT32 first = 0;
    UINT32 second = 0;
    sslStorePieces(c.size, &first, &second);
    EXPECT_EQ(first, c.first) << c.size;
    EXPECT_EQ(second, c.second) << c.size;
  }
}

// ---- provisioning against the virtual modem ----

const std::string kCertPath = "/certificates/orvena/client_cert.pem";
const std::string kKeyPath = "/certificates/orvena/client_key.pem";
const std::string kCaPath = "/certificates/orvena/ca_crt.pem";

std::string ring(int status, size_t size, const std::string& type = "application/x-pem-file") {
  return "\r\nOK\r\n\r\n#HTTPRING: 0," + std::to_string(status) + ",\"" + type + "\"," +
         std::to_string(size) + "\r\n";
}

// The server's and the store's side of a provisioning run, answered by scenario faults. Faults
// on the same command are listed latest first, so that no command is counted by two of them.
struct Server {
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::string extra;                                       // more fault lines, put first
  std::string keyReadBack = "\r\n#SSLSECDATA: 1,2\r\n<key>\r\n\r\nOK\r\n";
  std::string certReadBack = "\r\n#SSLSECDATA: 1,0\r\n<cert>\r\n\r\nOK\r\n";
  std::string contentType = "application/x-pem-file";

  std::string scenario() const {
    std::string out = extra;
    std::vector<std::string> reads;
    for (const auto& [path, content] : files) {
      out +=
          vmtest::atFaultLine("AT#HTTPQRY=0,0," + path, 1, ring(200, content.size(), contentType));
      size_t n = content.size() / 200 + (content.size() % 200 != 0 ? 1 : 0);
      for (size_t i = 0; i < n; ++i) reads.push_back(rcvReply(content.substr(200 * i, 200)));
    }
    for (size_t i = reads.size(); i > 0; --i) {
      out += vmtest::atFaultLine("AT#HTTPRCV=0,200", static_cast<int>(i), reads[i - 1]);
    }
    // Four stores: the provisioning CA, then the three files.
    out += "fault at \"AT#SSLSECDATA=1,1,\" nth 1 count 4 text \"\\r\\n> \"\n";
    out += vmtest::atFaultLine("AT#SSLSECDATA=1,2,0", 1, certReadBack);
    out += vmtest::atFaultLine("AT#SSLSECDATA=1,2,2", 1, keyReadBack);
    out +=
        vmtest::atFaultLine("AT#SSLSECDATA=1,2,1", 1, "\r\n#SSLSECDATA: 1,1\r\n<ca>\r\n\r\nOK\r\n");
    out += vmtest::atFaultLine("AT#HTTPCFG=0,\"server.example.net\",", 1, "\r\nOK (profile 0)\r\n");
    return out;
  }
};

const std::string kCert = pem("CERTIFICATE", 1650, 11);
const std::string kKey = pem("RSA PRIVATE KEY", 1200, 12);
const std::string kCa = pem("CERTIFICATE", 900, 13);

Server goodServer() { return Server{{{kCertPath, kCert}, {kKeyPath, kKey}, {kCaPath, kCa}}, ""}; }

// Echo stays on as after power-up: a reply that could carry the key back is then really there.
class SslProvisioning : public vmtest::ModuleTest {
 protected:
  std::string scenario_;
  std::string scenarioText() override { return scenario_; }
  void start(const std::string& scenario) {
    scenario_ = scenario;
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_TRACE, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    ASSERT_EQ(at_cmd_sync_init(0), M2MB_RESULT_SUCCESS);
    logData = work_;
  }
  void SetUp() override {}
  // The AT commands a fault answered, in order ("AT fault on <command>" lines of faults.log).
  std::vector<std::string> faultedCommands() const {
    std::vector<std::string> out;
    for (const auto& line : traceLines("faults.log")) {
      auto pos = line.find("AT fault on ");
      if (pos != std::string::npos) out.push_back(line.substr(pos + 12));
    }
    return out;
  }
  char work_[LOG_DATA_SIZE];
};

TEST_F(SslProvisioning, ProfileAndDeleteCommandsAreSentAndLogged) {
  start("");
  EXPECT_EQ(ssl_config(), 0);
  ssl_cert_delete();
  std::string log = usb0();
  size_t at = 0;
  for (const char* line :
       {"AT#SSLEN=1,0 : ", "AT#SSLEN=1,1 : ", "AT#SSLCFG=1,1,1500,90,100,50,1 : ",
        "AT#SSLSECCFG2=1,2 : ", "AT#SSLSECCFG=1,0,2,1 : ", "AT#SSLSECDATA=1,0,0 : ",
        "AT#SSLSECDATA=1,0,1 : ", "AT#SSLSECDATA=1,0,2 : "}) {
    size_t pos = log.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << " missing or out of order in\n" << log;
    at = pos;
  }
}

TEST_F(SslProvisioning, ThreeFilesAreFetchedInChunksStoredAndReadBack) {
  start(goodServer().scenario());
  ssl_cert_download();  // returns only on success

  std::vector<std::string> faulted = faultedCommands();
  std::vector<int> readsPerFile;
  for (const auto& c : faulted) {
    if (c.rfind("AT#HTTPQRY", 0) == 0) readsPerFile.push_back(0);
    if (c.rfind("AT#HTTPRCV", 0) == 0 && !readsPerFile.empty()) ++readsPerFile.back();
  }
  // 1650 bytes: 8 full chunks and one of 50; 1200: 6 chunks, judged after the sixth; 900: 5.
  EXPECT_EQ(readsPerFile, (std::vector<int>{9, 6, 5}));
  // The provisioning CA goes first where the broker's CA will go, then the profile asks for TLS.
  ASSERT_GE(faulted.size(), 2u);
  EXPECT_EQ(faulted[0], "AT#SSLSECDATA=1,1,1," + std::to_string(sizeof(CERT_SERVER_CA) - 1));
  EXPECT_EQ(faulted[1], "AT#HTTPCFG=0,\"server.example.net\",443,0,\"\",\"\",1");
  EXPECT_NE(std::find(faulted.begin(), faulted.end(), "AT#SSLSECDATA=1,1,0,1650"), faulted.end());
  EXPECT_NE(std::find(faulted.begin(), faulted.end(), "AT#SSLSECDATA=1,1,2,1200"), faulted.end());
  EXPECT_NE(std::find(faulted.begin(), faulted.end(), "AT#SSLSECDATA=1,1,1,900"), faulted.end());

  std::string log = usb0();
  size_t at = 0;
  for (const char* line :
       {"client certificate size==", "store client certificate ==", "client key size==",
        "store client key ==", "ca certificate size==", "store ca certificate ==",
        "client certificate==", "client key==", "ca certificate=="}) {
    size_t pos = log.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << " missing or out of order";
    at = pos;
  }
  // The modem echoes what it is sent here, so the second piece of the certificate shows where
  // it starts: at byte 1000 of the file.
  EXPECT_NE(log.find(kCert.substr(1002, 100)), std::string::npos);
  EXPECT_EQ(log.find("Certificate Download Failed"), std::string::npos);
}

// The lab setting: plain HTTP on port 80, no provisioning CA, and a log line that says so.
TEST_F(SslProvisioning, PlainHttpOnlyByTheLabSetting) {
  start(goodServer().scenario());
  certServerPlainHttp = 1;
  ssl_cert_download();
  std::vector<std::string> faulted = faultedCommands();
  ASSERT_FALSE(faulted.empty());
  EXPECT_EQ(faulted[0], "AT#HTTPCFG=0,\"server.example.net\",80");
  EXPECT_EQ(
      std::count_if(faulted.begin(), faulted.end(),
                    [](const std::string& c) { return c.rfind("AT#SSLSECDATA=1,1,1,", 0) == 0; }),
      1)
      << "only the broker's CA is stored";
  EXPECT_NE(usb0().find("certificates over plain HTTP: the key crosses the network in the clear"),
            std::string::npos);
}

TEST_F(SslProvisioning, TheKeyReachesNoLogLineAtAnyLevel) {
  Server server = goodServer();
  server.keyReadBack = "\r\n#SSLSECDATA: 1,2\r\n" + kKey + "\r\nOK\r\n";
  start(server.scenario());
  ssl_cert_download();
  std::string log = usb0();
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  // No 20 bytes of the key body in a row, received, echoed or read back.
  std::string body = kKey.substr(32, kKey.size() - 32 - 31);
  for (size_t i = 0; i + 20 <= body.size(); i += 10) {
    ASSERT_EQ(log.find(body.substr(i, 20)), std::string::npos) << "key bytes at " << i;
  }
  // The certificates are logged as they come.
  EXPECT_NE(log.find(kCert.substr(0, 150)), std::string::npos);
}

// Control bytes of the certificate server's files and of what the store gives back reach the
// log escaped, line ends kept; the bytes stored are the ones served.
struct EscapeCase {
  const char* name;
  Server server;
  std::string shown;  // how the log shows the control bytes
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class SslLogEscapes : public SslProvisioning, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(SslLogEscapes, ControlBytesFromOutsideAreShownAsHex) {
  const EscapeCase& c = GetParam();
  start(c.server.scenario());
  ssl_cert_download();
  std::string log = usb0();
  EXPECT_NE(log.find(c.shown), std::string::npos) << log;
  for (char raw : {'\x1B', '\x07', '\x08', '\x7F'}) {
    EXPECT_EQ(log.find(raw), std::string::npos) << "raw byte " << int(raw) << " in\n" << log;
  }
  // The CA was the last file: the work buffer still holds it as it was served.
  const std::string& ca = c.server.files[2].second;
  EXPECT_EQ(std::string(work_, ca.size()), ca);
  EXPECT_EQ(work_[ca.size()], '\x1A');
}

// A CA certificate whose second line carries `bytes` in place of its first characters.
std::string caWith(const std::string& bytes) {
  std::string ca = kCa;
  size_t line = ca.find('\n') + 1;
  return ca.replace(line, bytes.size(), bytes);
}

Server withCa(const std::string& ca) {
  Server s = goodServer();
  s.files[2].second = ca;
  return s;
}

Server withCertReadBack(const std::string& answer) {
  Server s = goodServer();
  s.certReadBack = answer;
  return s;
}

Server withContentType(const std::string& type) {
  Server s = goodServer();
  s.contentType = type;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Ssl, SslLogEscapes,
    ::testing::Values(
        EscapeCase{"escape_sequence_in_a_served_certificate", withCa(caWith("\x1B[2J\x1B[31m")),
                   "\\x1B[2J\\x1B[31m"},
        EscapeCase{"bell_and_backspaces_in_a_served_certificate",
                   withCa(caWith("\x07\x08\x08\x7F")), "\\x07\\x08\\x08\\x7F"},
        EscapeCase{"escape_sequence_in_the_read_back",
                   withCertReadBack("\r\n#SSLSECDATA: 1,0\r\n\x1B]0;owned\x07<cert>\r\n\r\nOK\r\n"),
                   "\\x1B]0;owned\\x07<cert>\r\n"},
        EscapeCase{"escape_sequence_in_the_content_type", withContentType("text/\x1B[8mpem"),
                   "\"text/\\x1B[8mpem\""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// Every failure restarts the module (and never returns): the reboot ends the process with the
// runner's reboot status.
struct FailureCase {
  const char* name;
  Server server;
  bool noWorkBuffer = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SslFailures : public SslProvisioning, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SslFailures, RestartTheModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailureCase& c = GetParam();
  start(c.server.scenario());
  if (c.noWorkBuffer) logData = nullptr;
  EXPECT_EXIT(ssl_cert_download(), ::testing::ExitedWithCode(10), "");
}

Server withFile(int index, const std::string& content) {
  Server s = goodServer();
  s.files[static_cast<size_t>(index)].second = content;
  return s;
}

Server withExtra(const std::string& extra) {
  Server s = goodServer();
  s.extra = extra;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Ssl, SslFailures,
    ::testing::Values(
        FailureCase{
            "certificate_404",
            withExtra(vmtest::atFaultLine("AT#HTTPQRY=0,0," + kCertPath, 1,
                                          "\r\nOK\r\n\r\n#HTTPRING: 0,404,\"text/html\",9\r\n"))},
        FailureCase{"server_unreachable",
                    withExtra(vmtest::atFaultLine("AT#HTTPQRY=0,0," + kCaPath, 1,
                                                  "\r\nOK\r\n\r\n#HTTPRING: 0,0,\"\",0\r\n"))},
        FailureCase{"truncated_key", withFile(1, kKey.substr(0, 700))},
        FailureCase{"read_without_marker",
                    withExtra(vmtest::atFaultLine("AT#HTTPRCV=0,200", 4, "\r\nERROR\r\n"))},
        FailureCase{"file_over_3723", withFile(2, pem("CERTIFICATE", 3724, 14))},
        FailureCase{"store_without_prompt",
                    withExtra(vmtest::atFaultLine("AT#SSLSECDATA=1,1,2", 1, "\r\nERROR\r\n"))},
        FailureCase{
            "key_not_stored",
            withExtra(vmtest::atFaultLine("AT#SSLSECDATA=1,2,2", 1,
                                          "\r\n#SSLSECDATA: 1,2\r\nNo data stored\r\n\r\nOK\r\n"))},
        FailureCase{"no_work_buffer", goodServer(), true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
