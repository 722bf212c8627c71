// The FTP client seam against a real pyftpdlib server on loopback: size, binary downloads, the
// progress contract, the log hook, failures and the data context it runs on.
#include "azx_ftp.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ftp_peer.h"
#include "m2mb_os_api.h"
#include "m2mb_os_ev.h"
#include "m2mb_pdp.h"
#include "module_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kUser = "updater";
const std::string kPassword = "Zq8-vW3p!tk";  // distinctive, to look for in every log
const char* const kRemote = "/norvane/4G/pelmar/r2uvor_e2.bin";
// The path as the module sees it. On the host the same file lies below root(), so tests check
// "/data/azc/mod/x" as root() / "data/azc/mod/x".
const char* const kLocal = "/data/azc/mod/r2uvor_e2.bin";
// The context that SetUp() activates and that the client is initialised with; the two must agree,
// or connecting fails.
constexpr UINT8 kCid = 3;

// Bytes that a text-mode transfer would change: every value, bare LF and CR LF pairs.
std::string imageBytes(size_t size, unsigned seed = 7) {
  // A fixed seed gives the same bytes on every run, and a shorter image is not simply unrelated
  // noise: only the size and the seed decide the content.
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(rng() & 0xff);
  // Plants CR LF LF every 997 bytes, which is one CR LF pair followed by a bare LF. The bound
  // keeps all three writes inside the string: size 1000 gets the group at 0 but not at 997, and
  // sizes up to 3 get none.
  for (size_t i = 0; i + 3 < size; i += 997) {
    s[i] = '\r';
    s[i + 1] = '\n';
    s[i + 2] = '\n';
  }
  return s;
}

// Makes missing parent folders and replaces an existing file. The stream closes on return, so the
// bytes are on the file before a server or client opens it.
void writeBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One report as the hook received it. It owns its strings, so a test can look at them after the
// client call has returned.
struct HookCall {
  AZX_FTP_DEBUG_HOOK_LEVELS_E level;
  std::string function;
  std::string file;
  std::string text;
};

// Guards hookCalls, which is global and so outlives a single test; SetUp() empties it for the next
// one.
std::mutex hookMutex;
std::vector<HookCall> hookCalls;

// The hook given to the client by init(). It formats the report at once, since the variable
// arguments are gone after the return, and takes the lock only to store the result. The unnamed
// INT32 is not kept.
INT32 hook(AZX_FTP_DEBUG_HOOK_LEVELS_E level, const CHAR* function, const CHAR* file, INT32,
           const CHAR* fmt, ...) {
  // Text beyond 1023 characters is cut off; vsnprintf still ends it with a NUL.
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::lock_guard lock(hookMutex);
  // A null name is stored as an empty string, because building a std::string from a null pointer
  // is undefined.
  hookCalls.push_back(
      {level, function != nullptr ? function : "", file != nullptr ? file : "", text});
  return 0;
}

// Returns a copy made under the lock, so a caller can loop over it while further reports come in.
std::vector<HookCall> hooked() {
  std::lock_guard lock(hookMutex);
  return hookCalls;
}

// What onProgress() saw. The two vectors grow together: at[i] is the time of the call that
// reported totals[i].
struct Progress {
  std::vector<UINT64> totals;
  std::vector<std::chrono::steady_clock::time_point> at;
  size_t abortAtCall = 0;  // 1-based; 0: never
};

// Returns 1 to go on and 0 to stop the download. With abortAtCall 2 the first call returns 1, and
// the second, with two totals stored, returns 0, as would any later one.
INT32 onProgress(AZX_FTP_NET_BUF_T*, UINT64 xfered, void* arg) {
  auto* p = static_cast<Progress*>(arg);
  p->totals.push_back(xfered);
  p->at.push_back(std::chrono::steady_clock::now());
  return p->abortAtCall != 0 && p->totals.size() >= p->abortAtCall ? 0 : 1;
}

// Passes the context's activation on to SetUp(): user is the event handle given to
// m2mb_pdp_init(), and bit 1 is the one SetUp() waits for. Other events are ignored.
void pdpUp(M2MB_PDP_HANDLE, M2MB_PDP_IND_E event, UINT8, void* user) {
  if (event == M2MB_PDP_UP) m2mb_os_ev_set(static_cast<M2MB_OS_EV_HANDLE>(user), 1, M2MB_OS_EV_SET);
}

// A module whose scenario maps ftp.example.net:21 to the test's server, with context 3 up and the
// client initialised with the hook at ERROR level.
class AzxFtpTest : public vmtest::ModuleTest {
 protected:
  // Declared before server, so it is destroyed after it: the folder is still there while the
  // server shuts down.
  vmtest::TempDir served;
  std::unique_ptr<e2e::FtpServer> server;

  // The pause in the server's data transfer; a subclass overrides it to get a slow server.
  virtual e2e::FtpPause pause() { return {}; }
  // Starts the server here (not in the constructor, where pause() would not be the subclass's).
  std::string scenarioText() override {
    // Starts a server only if there is none yet, so a subclass can make one with another password
    // first and then call this for the map lines.
    if (server == nullptr) {
      server = std::make_unique<e2e::FtpServer>(served.path(), kUser, kPassword, pause());
    }
    // The second host is mapped, but to a port without a listener. Connecting to it is therefore
    // tried and refused, which differs from a host with no map line at all.
    return "map ftp.example.net:21 127.0.0.1:" + std::to_string(server->port()) + "\n" +
           "map ftp.nobody.example.net:21 127.0.0.1:" + std::to_string(deadPort()) + "\n";
  }
  // A loopback port with nothing behind it.
  static int deadPort() { return 9; }

  // The order matters: the event must exist before the PDP callback that sets it is registered,
  // and the context must be up before the client is used.
  void SetUp() override {
    ModuleTest::SetUp();
    {
      // The list still holds the reports of an earlier test in the same process, and several tests
      // count them exactly.
      std::lock_guard lock(hookMutex);
      hookCalls.clear();
    }
    M2MB_OS_EV_ATTR_HANDLE attr = nullptr;
    ASSERT_EQ(m2mb_os_ev_setAttrItem(&attr, 1, (MEM_W)M2MB_OS_EV_SEL_CMD_CREATE_ATTR, (MEM_W)0),
              M2MB_OS_SUCCESS);
    ASSERT_EQ(m2mb_os_ev_init(&ev_, attr), M2MB_OS_SUCCESS);
    ASSERT_EQ(m2mb_pdp_init(&pdp_, pdpUp, ev_), M2MB_RESULT_SUCCESS);
    ASSERT_EQ(m2mb_pdp_activate(pdp_, kCid, const_cast<CHAR*>("ota.example.net"), nullptr, nullptr,
                                M2MB_PDP_IPV4),
              M2MB_RESULT_SUCCESS);
    // Activation is reported through pdpUp(), so the test waits here until bit 1 is set. Going on
    // at once could make the first connect find the context inactive.
    UINT32 got = 0;
    ASSERT_EQ(m2mb_os_ev_get(ev_, 1, M2MB_OS_EV_GET_ANY_AND_CLEAR, &got, M2MB_OS_WAIT_FOREVER),
              M2MB_OS_SUCCESS);
    init(AZX_FTP_DEBUG_HOOK_ERROR, kCid);
  }
  // Closes the session while the module still exists. A test that quits by itself must set ftp to
  // null, or the handle would be closed twice.
  void TearDown() override {
    if (ftp != nullptr) azx_ftp_quit(ftp);
    ModuleTest::TearDown();
  }

  // Tests call this again to change the level, the context or the hook. A failed ASSERT leaves
  // only this helper, not the test that called it.
  static void init(AZX_FTP_DEBUG_HOOK_LEVELS_E level, UINT8 cid, azx_ftp_debugHook h = hook) {
    AZX_FTP_OPTIONS_T o{};
    o.cbFunc = h;
    o.level = level;
    o.cid = cid;
    ASSERT_EQ(azx_ftp_init(&o), 1);
  }
  // Drops the leading slash of the remote path, because joining an absolute path with operator/
  // would discard the served folder: "/empty.bin" becomes "empty.bin" below it.
  void serve(const std::string& remote, const std::string& bytes) {
    writeBytes(served.path() / remote.substr(1), bytes);
  }
  // Connects and logs in.
  void session() {
    // Leaves ftp set for the helpers below and for TearDown(). Fails if a session is expected
    // while the context is down.
    ASSERT_EQ(azx_ftp_connect("ftp.example.net", &ftp), 1) << trace("ftp.log");
    ASSERT_EQ(azx_ftp_login(kUser.c_str(), kPassword.c_str(), ftp), 1) << lastResponse();
  }
  // Downloads in binary mode ('I') to a path in the module's file system; 1 is success, 0 failure.
  INT8 get(const char* remote, const char* local = kLocal) {
    AZX_FTP_XFER_T x{};
    x.type = AZX_FTP_XFER_FILE;
    x.payload.fileInfo.path = local;
    return azx_ftp_get(&x, remote, 'I', ftp);
  }
  // Replaces the progress callback. The client is given the address of p, so p must stay alive for
  // as long as downloads run with this callback.
  void watch(Progress& p, UINT32 bytes = 4096, UINT32 idleMs = 1000) {
    AZX_FTP_CALLBACK_OPTIONS_T o{};
    o.cbFunc = onProgress;
    o.cbArg = &p;
    o.bytesXferred = bytes;
    o.idleTime = idleMs;
    ASSERT_EQ(azx_ftp_clearCallback(ftp), 1);
    ASSERT_EQ(azx_ftp_setCallback(&o, ftp), 1);
  }
  std::string lastResponse() { return ftp != nullptr ? azx_ftp_lastResponse(ftp) : ""; }
  // Reads the downloaded file from the host side, to compare it with what was served.
  std::string local(const std::string& name = "r2uvor_e2.bin") {
    return readFile(root() / "data/azc/mod" / name);
  }
  // The ERROR reports since the list was last cleared, in the order they arrived.
  static std::vector<HookCall> errors() {
    std::vector<HookCall> out;
    for (const HookCall& c : hooked()) {
      if (c.level == AZX_FTP_DEBUG_HOOK_ERROR) out.push_back(c);
    }
    return out;
  }
  bool anyErrorMentions(const std::string& what) {
    for (const HookCall& c : errors()) {
      if (c.text.find(what) != std::string::npos) return true;
    }
    return false;
  }

  AZX_FTP_NET_BUF_T* ftp = nullptr;
  M2MB_OS_EV_HANDLE ev_ = nullptr;
  M2MB_PDP_HANDLE pdp_ = nullptr;
};

// ---- the peer itself, with libcurl alone ----

size_t collect(char* data, size_t size, size_t n, void* out) {
  // libcurl takes any return value other than the number of bytes handed over as a write error and
  // ends the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Checks the server without the client under test, so that a failure here points to the peer and
// not to azx_ftp.
TEST(AzxFtpPeer, AnswersSizeAndBinaryDownloadWithLibcurl) {
  vmtest::TempDir dir;
  std::string bytes = imageBytes(70000);
  writeBytes(dir.path() / "a/b.bin", bytes);
  e2e::FtpServer server(dir.path(), kUser, kPassword);
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/a/b.bin";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, kUser.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, kPassword.c_str());
  // Without a body libcurl only asks for the file's size. The same handle, with its URL and login,
  // then does the real download once the option is set back to 0.
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  // Starts at -1, so a size that was not filled in cannot pass for a real one.
  curl_off_t size = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  EXPECT_EQ(size, 70000);
  std::string got;
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  // Compared as a bool, so a mismatch does not print 70000 binary bytes. The download tests below
  // do the same.
  EXPECT_TRUE(got == bytes);
  curl_easy_cleanup(c);
}

// ---- connect and login ----

TEST_F(AzxFtpTest, ConnectAcceptsTheGreetingOnPort21ByDefault) {
  for (const char* address : {"ftp.example.net", "ftp.example.net:21"}) {
    SCOPED_TRACE(address);
    ASSERT_EQ(azx_ftp_connect(address, &ftp), 1);
    ASSERT_NE(ftp, nullptr);
    // rfind with position 0 can match only at the start, so this asks whether the reply begins
    // with the code. The other reply checks work the same way.
    EXPECT_EQ(lastResponse().rfind("220", 0), 0u) << lastResponse();
    EXPECT_EQ(azx_ftp_quit(ftp), 1);
    ftp = nullptr;
  }
  // The trace names the host the caller asked for and, in brackets, the loopback address the
  // scenario mapped it to.
  EXPECT_NE(trace("ftp.log").find("connect ftp.example.net:21 (127.0.0.1:" +
                                  std::to_string(server->port()) + "): 220 "),
            std::string::npos);
  EXPECT_TRUE(errors().empty());
}

// An address that cannot be connected to, and the trace it should leave.
struct BadDestination {
  const char* name;
  const char* address;
  const char* traced;  // what ftp.log says, or "" when nothing is tried
};

class AzxFtpUnreachable : public AzxFtpTest,
                          public ::testing::WithParamInterface<BadDestination> {};

TEST_P(AzxFtpUnreachable, ConnectFailsAndSaysSo) {
  const BadDestination& c = GetParam();
  ftp = reinterpret_cast<AZX_FTP_NET_BUF_T*>(0x1);  // must be cleared by the failed connect
  EXPECT_EQ(azx_ftp_connect(c.address, &ftp), 0);
  EXPECT_EQ(ftp, nullptr);
  // One failed connect gives exactly one ERROR report, whether the address was refused as text or
  // the connection itself failed.
  EXPECT_EQ(errors().size(), 1u);
  if (c.traced[0] != 0) {
    EXPECT_NE(trace("ftp.log").find(c.traced), std::string::npos) << trace("ftp.log");
  }
}

// The first three are well formed and leave a trace; the last four are rejected before anything is
// tried. 65536 is one more than the largest port number. The case names become part of the test
// names, so they must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Destinations, AzxFtpUnreachable,
    ::testing::Values(BadDestination{"UnmappedHost", "ftp.other.example.net",
                                     "connect ftp.other.example.net:21 failed: not mapped"},
                      BadDestination{"UnmappedPort", "ftp.example.net:2121",
                                     "connect ftp.example.net:2121 failed: not mapped"},
                      BadDestination{"NobodyListening", "ftp.nobody.example.net",
                                     "Connection refused"},
                      BadDestination{"EmptyPort", "ftp.example.net:", ""},
                      BadDestination{"PortTooBig", "ftp.example.net:65536", ""},
                      BadDestination{"Empty", "", ""},
                      BadDestination{"LineBreak", "ftp.example.net\r\n", ""}),
    [](const ::testing::TestParamInfo<BadDestination>& info) { return info.param.name; });

TEST_F(AzxFtpTest, LoginNeedsTheRightUserAndPassword) {
  struct Case {
    std::string user;
    std::string password;
  };
  // Each case has one right half and one wrong half, so neither the user nor the password alone is
  // enough. Every round needs a new connection.
  for (const Case& c : {Case{kUser, "wrong-password"}, Case{"intruder", kPassword}}) {
    SCOPED_TRACE(c.user);
    ASSERT_EQ(azx_ftp_connect("ftp.example.net", &ftp), 1) << trace("ftp.log");
    EXPECT_EQ(azx_ftp_login(c.user.c_str(), c.password.c_str(), ftp), 0);
    EXPECT_EQ(lastResponse().rfind("530", 0), 0u) << lastResponse();
    UINT32 size = 0;
    EXPECT_EQ(azx_ftp_size(kRemote, &size, 'I', ftp), 0) << "nothing works without a login";
    azx_ftp_quit(ftp);
    ftp = nullptr;
  }
  session();
  EXPECT_EQ(lastResponse().rfind("257", 0), 0u) << "the login ends with the working folder";
}

// ---- size and download ----

TEST_F(AzxFtpTest, SizeIsTheServersBinarySize) {
  serve(kRemote, imageBytes(123457));
  serve("/empty.bin", "");
  session();
  UINT32 size = 0;
  ASSERT_EQ(azx_ftp_size(kRemote, &size, 'I', ftp), 1) << lastResponse();
  EXPECT_EQ(size, 123457u);
  EXPECT_NE(trace("ftp.log").find("< 213 123457"), std::string::npos);
  // Preset to a wrong value, so the 0 expected below must have been written by the call.
  size = 99;
  ASSERT_EQ(azx_ftp_size("/empty.bin", &size, 'I', ftp), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_NE(trace("ftp.log").find("> TYPE I"), std::string::npos);
  EXPECT_NE(trace("ftp.log").find("> SIZE /norvane/4G/pelmar/r2uvor_e2.bin"), std::string::npos);
  EXPECT_TRUE(errors().empty());
}

TEST_F(AzxFtpTest, BinaryDownloadIsByteExactAndOverwritesTheLocalFile) {
  std::string bytes = imageBytes(300001);
  serve(kRemote, bytes);
  // The old file is 99999 bytes longer than the new image, so a download that did not truncate it
  // would leave a tail of 'x'.
  writeBytes(root() / "data/azc/mod/r2uvor_e2.bin", std::string(400000, 'x'));
  session();
  ASSERT_EQ(get(kRemote), 1) << lastResponse();
  std::string got = local();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes) << "the local file must be the remote one, byte for byte";
  EXPECT_EQ(lastResponse().rfind("226", 0), 0u) << lastResponse();
  EXPECT_NE(trace("ftp.log").find("> RETR /norvane/4G/pelmar/r2uvor_e2.bin"), std::string::npos);
  EXPECT_NE(trace("ftp.log").find("> EPSV"), std::string::npos) << "passive data connections";

  // Twice on one session, and an empty file gives an empty local file.
  serve("/empty.bin", "");
  ASSERT_EQ(get("/empty.bin", "/data/azc/mod/empty.bin"), 1);
  EXPECT_TRUE(fs::exists(root() / "data/azc/mod/empty.bin"));
  EXPECT_EQ(local("empty.bin"), "");
  EXPECT_TRUE(errors().empty());
}

TEST_F(AzxFtpTest, MissingFileFailsSizeAndGetWithTheServersReply) {
  writeBytes(root() / "data/azc/mod/r2uvor_e2.bin", "old image");
  session();
  UINT32 size = 0;
  EXPECT_EQ(azx_ftp_size(kRemote, &size, 'I', ftp), 0);
  EXPECT_EQ(lastResponse().rfind("550", 0), 0u) << lastResponse();
  EXPECT_EQ(get(kRemote), 0);
  EXPECT_EQ(lastResponse().rfind("550", 0), 0u) << lastResponse();
  EXPECT_EQ(local(), "old image") << "a refused download leaves the local file alone";
  // An ASSERT, because the lines below index the list: the size failure comes first, then the
  // download's.
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[0].function, "azx_ftp_size");
  EXPECT_EQ(errors()[1].function, "azx_ftp_get");
  EXPECT_EQ(errors()[1].file, "azx_ftp.cpp");
  EXPECT_NE(errors()[1].text.find("\r\n"), std::string::npos) << "each report is a log line";
}

TEST_F(AzxFtpTest, DownloadOnlyIntoModuleFiles) {
  serve(kRemote, imageBytes(1000));
  session();
  // A path outside the module's files, one that climbs out of its folder with "..", and a relative
  // one. The second would end up as /data/azc/escape.bin, which is checked below.
  for (const char* bad : {"/tmp/r2uvor_e2.bin", "/data/azc/mod/../escape.bin", "r2uvor_e2.bin"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(kRemote, bad), 0);
  }
  EXPECT_FALSE(fs::exists(root() / "data/azc/escape.bin"));
  EXPECT_EQ(errors().size(), 3u);
}

// ---- the progress callback ----

class AzxFtpProgress : public AzxFtpTest, public ::testing::WithParamInterface<UINT32> {};

TEST_P(AzxFtpProgress, CalledWithRunningTotalsOnceMoreThanTheStepArrived) {
  const UINT32 step = GetParam();
  const size_t size = 262147;
  serve(kRemote, imageBytes(size));
  session();
  Progress p;
  // An idle time of 60 s keeps idle calls out of this test; they would repeat a total and break
  // the step check below.
  watch(p, step, 60000);
  ASSERT_EQ(get(kRemote), 1) << lastResponse();
  ASSERT_FALSE(p.totals.empty());
  UINT64 previous = 0;
  for (UINT64 total : p.totals) {
    // The first total is measured from 0. A call is due only when more than the step has arrived,
    // so exactly 4096 new bytes are not enough for a step of 4096.
    EXPECT_GT(total - previous, step) << "called before more than the step had arrived";
    previous = total;
  }
  EXPECT_LE(p.totals.back(), size);
  EXPECT_LE(size - p.totals.back(), step) << "more than a step arrived after the last call";
  // Each call uses up at least step + 1 bytes, which limits their number: 262147 / 4097 allows 63
  // calls, 262147 / 1001 allows 261 and 262147 / 100001 allows 2.
  EXPECT_LE(p.totals.size(), size / (step + 1));

  // Cleared, it is not called again.
  ASSERT_EQ(azx_ftp_clearCallback(ftp), 1);
  size_t calls = p.totals.size();
  ASSERT_EQ(get(kRemote), 1);
  EXPECT_EQ(p.totals.size(), calls);
}

INSTANTIATE_TEST_SUITE_P(Steps, AzxFtpProgress, ::testing::Values(4096u, 1000u, 100000u));

TEST_F(AzxFtpTest, ProgressReturningZeroAbortsTheDownload) {
  const size_t size = 500000;
  std::string bytes = imageBytes(size);
  serve(kRemote, bytes);
  session();
  Progress p;
  p.abortAtCall = 2;
  watch(p);
  EXPECT_EQ(get(kRemote), 0);
  // The callback is not called again after it has returned 0.
  EXPECT_EQ(p.totals.size(), 2u);
  // What had arrived may stay in the local file, but it is not the whole image.
  EXPECT_LT(local().size(), size);
  EXPECT_TRUE(anyErrorMentions("stopped by the progress callback"));

  // The session goes on: the next download completes.
  p = Progress{};
  // The client still holds the address of p, so clearing p in place resets abortAtCall and lets
  // this download run to its end.
  ASSERT_EQ(get(kRemote), 1) << lastResponse();
  EXPECT_TRUE(local() == bytes);
}

class AzxFtpSlowServer : public AzxFtpTest {
 protected:
  e2e::FtpPause pause() override { return {10000, 300}; }
};

TEST_F(AzxFtpSlowServer, IdleStretchesCallTheProgressCallback) {
  // The server stops for 300 ms after the first 10000 bytes.
  std::string bytes = imageBytes(15000);
  serve(kRemote, bytes);
  session();
  Progress p;
  // 300 ms of silence divided by 60 ms gives up to five idle calls.
  watch(p, 4096, 60);
  ASSERT_EQ(get(kRemote), 1) << lastResponse();
  EXPECT_TRUE(local() == bytes);
  int idleCalls = 0;
  for (size_t i = 1; i < p.totals.size(); ++i) {
    // A call caused by arriving data has a larger total than the one before, so a repeated total
    // marks an idle call.
    if (p.totals[i] != p.totals[i - 1]) continue;
    ++idleCalls;
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(p.at[i] - p.at[i - 1]);
    // The cast drops fractions of a millisecond, so a gap of 59.9 ms counts as 59.
    EXPECT_GE(gap.count(), 59) << "an idle call came before the idle time had passed";
  }
  // The pause holds four to five idle times. The first idle call repeats the total of the call
  // before it only when no data came in between, so only the later ones are sure to be counted.
  EXPECT_GE(idleCalls, 3);
  // Catches a client that calls back continuously during the pause instead of once per idle time.
  EXPECT_LE(idleCalls, 20);
}

// ---- the data context ----

TEST_F(AzxFtpTest, NothingWorksWithoutTheDataContext) {
  serve(kRemote, imageBytes(5000));
  // A context that was never activated.
  init(AZX_FTP_DEBUG_HOOK_ERROR, 4);
  // SetUp() activated only context 3, so the client, now set to context 4, must refuse although
  // the server can be reached.
  EXPECT_EQ(azx_ftp_connect("ftp.example.net", &ftp), 0);
  EXPECT_TRUE(anyErrorMentions("PDP context 4 is not active"));

  // Context 3 taken down after the login.
  init(AZX_FTP_DEBUG_HOOK_ERROR, kCid);
  session();
  // The session is logged in at this point; losing the context must still make the next calls
  // fail.
  ASSERT_EQ(m2mb_pdp_deactivate(pdp_, kCid), M2MB_RESULT_SUCCESS);
  UINT32 size = 0;
  EXPECT_EQ(azx_ftp_size(kRemote, &size, 'I', ftp), 0);
  EXPECT_EQ(get(kRemote), 0);
  // The refused download must not even create an empty local file.
  EXPECT_FALSE(fs::exists(root() / "data/azc/mod/r2uvor_e2.bin"));
  EXPECT_TRUE(anyErrorMentions("PDP context 3 is not active"));
}

class AzxFtpCoverageGap : public AzxFtpTest {
 protected:
  // Adds the gap to the usual map lines, so the session can still be opened before it begins.
  std::string scenarioText() override {
    return AzxFtpTest::scenarioText() + "coverage-gap 10s 20s\n";
  }
};

TEST_F(AzxFtpCoverageGap, GapTakesTheSessionDown) {
  serve(kRemote, imageBytes(5000));
  session();
  // Sleeps in device time, which takes the module past the 10 s mark where the gap starts.
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(12000));
  UINT32 size = 0;
  EXPECT_EQ(azx_ftp_size(kRemote, &size, 'I', ftp), 0);
  EXPECT_TRUE(anyErrorMentions("PDP context 3 is not active"));
}

// ---- the log hook and the password ----

TEST_F(AzxFtpTest, HookGetsOnlyTheLevelsTheOptionsAsk) {
  struct Case {
    AZX_FTP_DEBUG_HOOK_LEVELS_E level;
    bool errors;
    bool debug;
  };
  serve(kRemote, imageBytes(3000));
  for (const Case& c :
       {Case{AZX_FTP_DEBUG_HOOK_NONE, false, false}, Case{AZX_FTP_DEBUG_HOOK_ERROR, true, false},
        Case{AZX_FTP_DEBUG_HOOK_DEBUG, true, true}}) {
    SCOPED_TRACE(c.level);
    {
      // Each round must see only its own reports.
      std::lock_guard lock(hookMutex);
      hookCalls.clear();
    }
    init(c.level, kCid);
    session();
    UINT32 size = 0;
    EXPECT_EQ(azx_ftp_size(kRemote, &size, 'I', ftp), 1);
    // A missing file provokes the ERROR report that the two higher levels must deliver and level
    // NONE must hold back.
    EXPECT_EQ(azx_ftp_size("/missing.bin", &size, 'I', ftp), 0);
    azx_ftp_quit(ftp);
    ftp = nullptr;
    bool sawError = false;
    bool sawDebug = false;
    for (const HookCall& h : hooked()) {
      sawError |= h.level == AZX_FTP_DEBUG_HOOK_ERROR;
      sawDebug |= h.level == AZX_FTP_DEBUG_HOOK_DEBUG;
      // Relies on the levels being ordered NONE, ERROR, DEBUG: a report may not be more detailed
      // than the level asked for.
      EXPECT_LE(h.level, c.level);
    }
    EXPECT_EQ(sawError, c.errors);
    EXPECT_EQ(sawDebug, c.debug);
  }
  // No hook at all: reports are dropped.
  init(AZX_FTP_DEBUG_HOOK_DEBUG, kCid, nullptr);
  // This connect fails and so has something to report; with a null hook it must simply return 0.
  EXPECT_EQ(azx_ftp_connect("ftp.other.example.net", &ftp), 0);
}

TEST_F(AzxFtpTest, PasswordNeverReachesALogOrATrace) {
  serve(kRemote, imageBytes(20000));
  init(AZX_FTP_DEBUG_HOOK_DEBUG, kCid);
  ASSERT_EQ(azx_ftp_connect("ftp.example.net", &ftp), 1);
  // The wrong password begins with the right one, so a log that showed the rejected attempt would
  // also be found by the search for kPassword.
  EXPECT_EQ(azx_ftp_login(kUser.c_str(), (kPassword + "x").c_str(), ftp), 0);
  azx_ftp_quit(ftp);
  ftp = nullptr;
  session();
  Progress p;
  watch(p);
  ASSERT_EQ(get(kRemote), 1);
  EXPECT_EQ(get("/missing.bin"), 0);
  // Ends the session by hand, so that the server has seen QUIT before its log is checked.
  ASSERT_EQ(azx_ftp_quit(ftp), 1);
  ftp = nullptr;

  EXPECT_NE(trace("ftp.log").find("> PASS ****"), std::string::npos) << "the exchange is traced";
  EXPECT_TRUE(server->logShows("<- QUIT")) << "quit says QUIT";
  for (const auto& entry : fs::recursive_directory_iterator(root() / "trace")) {
    EXPECT_EQ(readFile(entry.path()).find(kPassword), std::string::npos) << entry.path();
  }
  EXPECT_EQ(usb0().find(kPassword), std::string::npos);
  // With an empty list the loop below would pass without having checked anything.
  ASSERT_FALSE(hooked().empty());
  for (const HookCall& h : hooked()) {
    EXPECT_EQ(h.text.find(kPassword), std::string::npos) << h.text;
  }
}

// Passwords made of the mask, or holding it: masking must end, and what it leaves shows no
// password.
struct MaskCase {
  const char* name;
  const char* password;
};

class AzxFtpMaskPassword : public AzxFtpTest, public ::testing::WithParamInterface<MaskCase> {
 protected:
  std::string scenarioText() override {
    // Made before the base class looks for a server, which then keeps this one and its password.
    if (server == nullptr) {
      server = std::make_unique<e2e::FtpServer>(served.path(), kUser, GetParam().password);
    }
    return AzxFtpTest::scenarioText();
  }
};

TEST_P(AzxFtpMaskPassword, MaskingEndsAndTheReplyIsKeptMasked) {
  // A password made of stars is a trap for masking by replacement: turning "*" into "****" leaves
  // new matches, so a search that starts again from the beginning would not end.
  const std::string password = GetParam().password;
  init(AZX_FTP_DEBUG_HOOK_DEBUG, kCid);
  ASSERT_EQ(azx_ftp_connect("ftp.example.net", &ftp), 1);
  ASSERT_EQ(azx_ftp_login(kUser.c_str(), password.c_str(), ftp), 1) << lastResponse();
  UINT32 size = 0;
  // The path quotes the password, so the server's reply does too.
  std::string path = "/missing-" + password + ".bin";
  EXPECT_EQ(azx_ftp_size(path.c_str(), &size, 'I', ftp), 0);
  std::string reply = lastResponse();
  EXPECT_EQ(reply.rfind("550", 0), 0u) << reply;
  // The line break pins the mask to exactly four stars, so "******" may not show its own length.
  EXPECT_NE(trace("ftp.log").find("> PASS ****\n"), std::string::npos) << trace("ftp.log");
  // A password of stars alone cannot be told from the mask and would be found in every masked
  // line. Only "ab****cd" goes through these checks.
  if (password.find_first_not_of('*') != std::string::npos) {
    EXPECT_EQ(reply.find(password), std::string::npos) << reply;
    EXPECT_EQ(trace("ftp.log").find(password), std::string::npos);
    for (const HookCall& h : hooked()) EXPECT_EQ(h.text.find(password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Passwords, AzxFtpMaskPassword,
                         ::testing::Values(MaskCase{"one_star", "*"},
                                           MaskCase{"the_mask_itself", "****"},
                                           MaskCase{"holding_the_mask", "ab****cd"},
                                           MaskCase{"stars_around_the_mask", "******"}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) {
                           return info.param.name;
                         });

TEST_F(AzxFtpTest, RefusesMisuse) {
  AZX_FTP_OPTIONS_T o{};
  o.cid = 0;
  // Refused options must leave those from SetUp() in force, since session() below depends on them.
  EXPECT_EQ(azx_ftp_init(&o), 0);
  EXPECT_EQ(azx_ftp_init(nullptr), 0);
  EXPECT_EQ(azx_ftp_connect("ftp.example.net", nullptr), 0);
  serve(kRemote, imageBytes(100));
  session();
  UINT32 size = 0;
  EXPECT_EQ(azx_ftp_size(kRemote, &size, 'X', ftp), 0) << "only types I and A";
  // Sent as it stands, the line break would end the SIZE command and make the rest a second one.
  EXPECT_EQ(azx_ftp_size("/a\r\nDELE /b", &size, 'I', ftp), 0) << "no commands in a path";
  EXPECT_EQ(azx_ftp_login(kUser.c_str(), kPassword.c_str(), ftp), 0) << "logged in already";
  EXPECT_EQ(azx_ftp_setCallback(nullptr, ftp), 0);
  EXPECT_EQ(azx_ftp_quit(nullptr), 0);
  // An empty text and not a null pointer, so the result can be printed or compared without a
  // check.
  EXPECT_STREQ(azx_ftp_lastResponse(nullptr), "");
}

}  // namespace
