// The FTP client of the download task on the host, over libcurl: passive transfers on the PDP
// context given at init, every destination through the scenario's network map.
#include "azx_ftp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "clock.h"
#include "m2mb_fs_posix.h"
#include "module.h"
#include "netpdp.h"
#include "trace.h"

namespace {

using Steady = std::chrono::steady_clock;

// Real-time limits: device time stands still while the client works, so only the wall clock can
// end a wait for a silent server.
constexpr int kConnectTimeoutMs = 10000;
constexpr long kResponseTimeoutS = 30;
constexpr long kStalledTransferS = 60;
constexpr int kGreetingMaxBytes = 4096;
constexpr int kPollSliceMs = 100;
constexpr int kDefaultPort = 21;
// The source file name the log hook is given (the hook shows the part after the first slash).
constexpr const char* kSourceName = "azx_ftp.cpp";

struct ClientOptions : vm::ServiceState {
  static constexpr vm::ServiceSlot kSlot = vm::ServiceSlot::FtpOptions;
  std::mutex mutex;
  bool initialised = false;
  AZX_FTP_OPTIONS_T options{};
};

ClientOptions& clientOptions() { return vm::module().service<ClientOptions>(); }

AZX_FTP_OPTIONS_T currentOptions(bool& initialised) {
  ClientOptions& o = clientOptions();
  std::lock_guard lock(o.mutex);
  initialised = o.initialised;
  return o.options;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void traceLine(const std::string& text) {
  vm::module().trace().line("ftp.log", vm::module().clock().now(), text);
}

bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

struct AZX_FTP_NET_BUF_S {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errorText[CURL_ERROR_SIZE] = {0};
  std::string named;     // the destination as the firmware named it, "host:port"
  in_addr mappedAddr{};  // the loopback endpoint it maps to
  int mappedPort = 0;
  std::string baseUrl;  // "ftp://127.0.0.1:PORT/"
  int controlFd = -1;   // the control connection opened by connect, until libcurl takes it
  int handedFd = -1;    // that socket while libcurl sets it up
  bool loggedIn = false;
  std::string password;  // only to mask it, should any text carry it
  std::string lastResponse;
  std::string pendingIn;  // reply text not yet ending in a line end
  std::string pendingOut;
  bool progressSet = false;
  AZX_FTP_CALLBACK_OPTIONS_T progress{};
  // One transfer
  std::string localPath;  // the module file a download goes to
  INT32 localFd = -1;     // opened when the first data arrives
  AZX_FTP_BUFFER_T buffer{};
  bool downloading = false;  // only a download's data is file data
  bool toBuffer = false;
  UINT32 buffered = 0;
  UINT64 received = 0;
  UINT64 reportedAt = 0;
  Steady::time_point lastActivity{};  // last data, or last idle call of the progress callback
  bool aborted = false;
  bool writeFailed = false;
  bool contextLost = false;
};

namespace {

// Every occurrence of the password as "****". The search goes on after each mask, so a password
// that is, or holds, the mask itself cannot be found again in what was just written.
std::string masked(AZX_FTP_NET_BUF_T* ctl, std::string text) {
  static constexpr std::string_view kMask = "****";
  if (ctl == nullptr || ctl->password.empty()) return text;
  for (size_t pos = text.find(ctl->password); pos != std::string::npos;
       pos = text.find(ctl->password, pos + kMask.size())) {
    text.replace(pos, ctl->password.size(), kMask);
  }
  return text;
}

// Hands a report to the application's log hook when its level lets it through; every error is
// traced as well.
void reportAt(AZX_FTP_DEBUG_HOOK_LEVELS_E level, AZX_FTP_NET_BUF_T* ctl, const char* function,
              int line, const char* fmt, ...) __attribute__((format(printf, 5, 6)));
// NOLINTNEXTLINE(cert-dcl50-cpp): the FTP debug hook is printf-style C
void reportAt(AZX_FTP_DEBUG_HOOK_LEVELS_E level, AZX_FTP_NET_BUF_T* ctl, const char* function,
              int line, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string safe = masked(ctl, text);
  if (level == AZX_FTP_DEBUG_HOOK_ERROR)
    traceLine(std::string("error in ") + function + ": " + safe);
  bool initialised = false;
  AZX_FTP_OPTIONS_T o = currentOptions(initialised);
  if (!initialised || o.cbFunc == nullptr || o.level == AZX_FTP_DEBUG_HOOK_NONE) return;
  if (level > o.level) return;
  o.cbFunc(level, function, kSourceName, line, "%s\r\n", safe.c_str());
}

#define FTP_ERROR(ctl, ...) reportAt(AZX_FTP_DEBUG_HOOK_ERROR, ctl, __func__, __LINE__, __VA_ARGS__)

// Control lines, one at a time; the password never leaves this function.
void controlLine(AZX_FTP_NET_BUF_T* ctl, bool incoming, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!incoming && line.rfind("PASS", 0) == 0) {
    line = "PASS ****";
  } else {
    line = masked(ctl, line);
  }
  // Masked before it is kept: the firmware logs the last reply.
  if (incoming) ctl->lastResponse = line;
  traceLine((incoming ? "< " : "> ") + line);
  reportAt(AZX_FTP_DEBUG_HOOK_DEBUG, ctl, "control", 0, "%s %s", incoming ? "<" : ">",
           line.c_str());
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* ctl = static_cast<AZX_FTP_NET_BUF_T*>(userp);
  if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  bool incoming = type == CURLINFO_HEADER_IN;
  std::string& pending = incoming ? ctl->pendingIn : ctl->pendingOut;
  pending.append(data, size);
  size_t eol;
  while ((eol = pending.find('\n')) != std::string::npos) {
    controlLine(ctl, incoming, pending.substr(0, eol + 1));
    pending.erase(0, eol + 1);
  }
  return 0;
}

// Every connection libcurl opens: the control connection that connect opened is handed over;
// other connections (passive data connections, a new control connection after the server closed
// the old one) may only go to the mapped loopback host.
curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* ctl = static_cast<AZX_FTP_NET_BUF_T*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) return CURL_SOCKET_BAD;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
  if (in->sin_addr.s_addr != ctl->mappedAddr.s_addr) {
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    FTP_ERROR(ctl, "connection to %s refused: not the mapped server", text);
    return CURL_SOCKET_BAD;
  }
  if (ctl->controlFd >= 0 && ntohs(in->sin_port) == ctl->mappedPort) {
    ctl->handedFd = ctl->controlFd;
    ctl->controlFd = -1;
    return ctl->handedFd;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int onSockOpt(void* clientp, curl_socket_t fd, curlsocktype) {
  auto* ctl = static_cast<AZX_FTP_NET_BUF_T*>(clientp);
  if (fd == ctl->handedFd) {
    ctl->handedFd = -1;
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }
  return CURL_SOCKOPT_OK;
}

// Creates or empties the local file. Done when data comes, so that a file the server refuses
// to send leaves the local file as it was.
bool openLocal(AZX_FTP_NET_BUF_T* ctl) {
  if (ctl->localFd >= 0) return true;
  ctl->localFd =
      m2mb_fs_open(ctl->localPath.c_str(), M2MB_O_WRONLY | M2MB_O_CREAT | M2MB_O_TRUNC, 0644);
  return ctl->localFd >= 0;
}

bool callProgress(AZX_FTP_NET_BUF_T* ctl) {
  ctl->reportedAt = ctl->received;
  ctl->lastActivity = Steady::now();
  return ctl->progress.cbFunc(ctl, ctl->received, ctl->progress.cbArg) != 0;
}

size_t onData(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ctl = static_cast<AZX_FTP_NET_BUF_T*>(userp);
  size_t n = size * nmemb;
  // Size requests answer with made-up header lines as data; they are not file contents.
  if (!ctl->downloading) return n;
  if (ctl->toBuffer) {
    size_t done = 0;
    while (done < n) {
      if (ctl->buffered == ctl->buffer.bufferSize) {
        if (ctl->buffer.buf_cb == nullptr ||
            ctl->buffer.buf_cb(ctl->buffer.buffer, ctl->buffered, 0) < 0) {
          ctl->writeFailed = true;
          return 0;
        }
        ctl->buffered = 0;
      }
      size_t room = std::min<size_t>(n - done, ctl->buffer.bufferSize - ctl->buffered);
      std::memcpy(ctl->buffer.buffer + ctl->buffered, data + done, room);
      ctl->buffered += static_cast<UINT32>(room);
      done += room;
    }
  } else {
    if (!openLocal(ctl)) {
      ctl->writeFailed = true;
      return 0;
    }
    size_t done = 0;
    while (done < n) {
      SSIZE_T w = m2mb_fs_write(ctl->localFd, data + done, n - done);
      if (w <= 0) {
        ctl->writeFailed = true;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  }
  ctl->received += n;
  ctl->lastActivity = Steady::now();
  if (ctl->progressSet && ctl->progress.cbFunc != nullptr &&
      ctl->received - ctl->reportedAt > ctl->progress.bytesXferred && !callProgress(ctl)) {
    ctl->aborted = true;
    return 0;
  }
  return n;
}

// Between socket events of a request: the data context and, for a download, the idle calls of
// the progress callback. False ends the request.
bool onTick(AZX_FTP_NET_BUF_T* ctl, UINT8 cid, bool download) {
  if (!vm::pdpContextUp(cid, vm::module().clock().now())) {
    ctl->contextLost = true;
    return false;
  }
  if (!download || !ctl->progressSet || ctl->progress.cbFunc == nullptr ||
      ctl->progress.idleTime == 0) {
    return true;
  }
  auto idle = std::chrono::milliseconds(ctl->progress.idleTime);
  if (Steady::now() - ctl->lastActivity >= idle && !callProgress(ctl)) {
    ctl->aborted = true;
    return false;
  }
  return true;
}

int msUntilIdleCall(const AZX_FTP_NET_BUF_T* ctl) {
  if (!ctl->progressSet || ctl->progress.cbFunc == nullptr || ctl->progress.idleTime == 0) {
    return kPollSliceMs;
  }
  auto due = ctl->lastActivity + std::chrono::milliseconds(ctl->progress.idleTime);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
}

// Runs the request set up on the easy handle to its end; a download drives the progress callback.
CURLcode perform(AZX_FTP_NET_BUF_T* ctl, UINT8 cid, bool download) {
  ctl->downloading = download;
  ctl->aborted = ctl->writeFailed = ctl->contextLost = false;
  ctl->errorText[0] = 0;
  ctl->lastActivity = Steady::now();
  curl_multi_add_handle(ctl->multi, ctl->easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    curl_multi_perform(ctl->multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(ctl->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == ctl->easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (!onTick(ctl, cid, download)) break;
    curl_multi_poll(ctl->multi, nullptr, 0, download ? msUntilIdleCall(ctl) : kPollSliceMs,
                    nullptr);
  }
  curl_multi_remove_handle(ctl->multi, ctl->easy);
  ctl->downloading = false;
  if (ctl->aborted || ctl->contextLost) result = CURLE_ABORTED_BY_CALLBACK;
  return result;
}

std::string why(AZX_FTP_NET_BUF_T* ctl, CURLcode rc) {
  if (ctl->contextLost) return "the data context went down";
  if (ctl->aborted) return "stopped by the progress callback";
  if (ctl->writeFailed) return "the local file could not be written";
  return ctl->errorText[0] != 0 ? ctl->errorText : curl_easy_strerror(rc);
}

// The URL of a remote path. An absolute path stays absolute (its first slash as %2F), so that
// SIZE and RETR name exactly the path given.
bool remoteUrl(AZX_FTP_NET_BUF_T* ctl, const char* path, std::string& url) {
  std::string_view p(path);
  if (p.empty() || hasControlChars(p)) return false;
  url = ctl->baseUrl;
  if (p.front() == '/') {
    url += "%2F";
    p.remove_prefix(1);
  }
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    char* escaped = curl_easy_escape(ctl->easy, part.data(), static_cast<int>(part.size()));
    if (escaped == nullptr) return false;
    url += escaped;
    curl_free(escaped);
    if (slash < p.size()) url += '/';
    start = slash + 1;
  }
  return true;
}

bool usable(AZX_FTP_NET_BUF_T* ctl, const char* function, int line, UINT8& cid) {
  bool initialised = false;
  AZX_FTP_OPTIONS_T o = currentOptions(initialised);
  cid = o.cid;
  if (!initialised) {
    reportAt(AZX_FTP_DEBUG_HOOK_ERROR, ctl, function, line, "client not initialised");
    return false;
  }
  if (!vm::pdpContextUp(cid, vm::module().clock().now())) {
    reportAt(AZX_FTP_DEBUG_HOOK_ERROR, ctl, function, line, "PDP context %u is not active",
             static_cast<unsigned>(cid));
    return false;
  }
  return true;
}

bool modeText(CHAR mode, long& text) {
  if (mode == 'I') {
    text = 0;
    return true;
  }
  if (mode == 'A') {
    text = 1;
    return true;
  }
  return false;
}

// "name" or "name:port".
bool splitDestination(const char* host, std::string& name, int& port) {
  std::string_view h(host);
  if (h.empty() || hasControlChars(h) || h.find(' ') != std::string_view::npos) return false;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) {
    name = h;
    port = kDefaultPort;
    return true;
  }
  name = h.substr(0, colon);
  std::string digits(h.substr(colon + 1));
  if (name.empty() || digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // NOLINTNEXTLINE(cert-err34-c): checked above: a few digits only
  port = std::atoi(digits.c_str());
  return port >= 1 && port <= 65535;
}

// Opens a TCP connection to the loopback endpoint within the connect timeout.
int openControl(const in_addr& addr, int port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = addr;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::poll(&p, 1, kConnectTimeoutMs) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
    error = soError != 0 ? std::strerror(soError) : "connection timed out";
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Waits for the server's greeting without taking it off the connection: libcurl reads it again
// when it takes the connection over at login. Returns the final reply line, empty on failure.
std::string peekGreeting(int fd, std::string& error) {
  auto deadline = Steady::now() + std::chrono::seconds(kResponseTimeoutS);
  char buf[kGreetingMaxBytes];
  ssize_t seen = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      error = "no greeting from the server";
      return "";
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) {
      error = "the server closed the connection";
      return "";
    }
    // A reply is complete with a line "ddd text"; lines "ddd-text" continue it.
    std::string_view text(buf, static_cast<size_t>(n));
    size_t start = 0;
    size_t eol;
    while ((eol = text.find('\n', start)) != std::string_view::npos) {
      std::string_view line = text.substr(start, eol - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
          std::isdigit(static_cast<unsigned char>(line[1])) &&
          std::isdigit(static_cast<unsigned char>(line[2])) &&
          (line.size() == 3 || line[3] == ' ')) {
        return std::string(line);
      }
      start = eol + 1;
    }
    if (n == static_cast<ssize_t>(sizeof buf)) {
      error = "greeting too long";
      return "";
    }
    // Nothing new has arrived since the last look: give the rest of the reply a moment.
    if (n == seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = n;
  }
}

void setCommonOptions(AZX_FTP_NET_BUF_T* ctl) {
  CURL* e = ctl->easy;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ctl->errorText);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // feeds onDebug; nothing is printed
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, ctl);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, ctl);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockOpt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, ctl);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ctl);
  // Passive data connections to the control connection's host, whatever address the server
  // names in its reply.
  curl_easy_setopt(e, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(e, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeoutMs));
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, kResponseTimeoutS);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStalledTransferS);
}

void release(AZX_FTP_NET_BUF_T* ctl) {
  if (ctl->easy != nullptr) curl_easy_cleanup(ctl->easy);
  // Closes the cached control connection; libcurl says QUIT on it first (that exchange does not
  // reach the trace: libcurl runs it on a handle of its own).
  if (ctl->multi != nullptr) curl_multi_cleanup(ctl->multi);
  if (ctl->controlFd >= 0) ::close(ctl->controlFd);
  delete ctl;
}

// What a transfer needs before it starts: a usable connection on its context, a login, a
// known transfer type and a remote path that makes a URL. Reports the reason when not.
bool readyForTransfer(AZX_FTP_NET_BUF_T* ctl, const char* function, int line, const CHAR* path,
                      CHAR mode, UINT8& cid, long& text, std::string& url) {
  if (!usable(ctl, function, line, cid)) return false;
  if (!ctl->loggedIn) {
    reportAt(AZX_FTP_DEBUG_HOOK_ERROR, ctl, function, line, "not logged in");
    return false;
  }
  if (!modeText(mode, text) || path == nullptr || !remoteUrl(ctl, path, url)) {
    reportAt(AZX_FTP_DEBUG_HOOK_ERROR, ctl, function, line, "bad remote path or transfer type");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

INT8 azx_ftp_init(AZX_FTP_OPTIONS_T* options) {
  if (options == nullptr || options->cid < 1 || options->cid > 6) return 0;
  globalInit();
  ClientOptions& o = clientOptions();
  std::lock_guard lock(o.mutex);
  o.options = *options;
  o.initialised = true;
  return 1;
}

INT8 azx_ftp_connect(const CHAR* host, AZX_FTP_NET_BUF_T** nControl) {
  if (nControl == nullptr) return 0;
  *nControl = nullptr;
  UINT8 cid = 0;
  if (!usable(nullptr, __func__, __LINE__, cid)) return 0;
  std::string name;
  int port = 0;
  if (host == nullptr || !splitDestination(host, name, port)) {
    FTP_ERROR(nullptr, "bad server address");
    return 0;
  }
  std::string named = name + ":" + std::to_string(port);
  in_addr addr{};
  std::optional<vm::Route> route = vm::module().scenario().routeTo(name, port);
  if (!route) {
    traceLine("connect " + named + " failed: not mapped");
    FTP_ERROR(nullptr, "cannot reach %s", named.c_str());
    return 0;
  }
  const std::string& toHost = route->host;
  const int toPort = route->port;
  if (::inet_pton(AF_INET, toHost.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    FTP_ERROR(nullptr, "cannot reach %s", named.c_str());
    return 0;
  }
  std::string local = toHost + ":" + std::to_string(toPort);
  std::string error;
  int fd = openControl(addr, toPort, error);
  if (fd < 0) {
    traceLine("connect " + named + " (" + local + ") failed: " + error);
    FTP_ERROR(nullptr, "cannot connect to %s: %s", named.c_str(), error.c_str());
    return 0;
  }
  auto* ctl = new AZX_FTP_NET_BUF_S();
  ctl->controlFd = fd;
  ctl->named = named;
  ctl->mappedAddr = addr;
  ctl->mappedPort = toPort;
  ctl->baseUrl = "ftp://" + local + "/";
  std::string greeting = peekGreeting(fd, error);
  ctl->lastResponse = greeting;
  traceLine("connect " + named + " (" + local + "): " + (greeting.empty() ? error : greeting));
  if (greeting.empty() || greeting.rfind("220", 0) != 0) {
    FTP_ERROR(ctl, "server %s did not greet: %s", named.c_str(),
              greeting.empty() ? error.c_str() : greeting.c_str());
    release(ctl);
    return 0;
  }
  ctl->multi = curl_multi_init();
  ctl->easy = curl_easy_init();
  if (ctl->multi == nullptr || ctl->easy == nullptr) {
    FTP_ERROR(ctl, "out of memory");
    release(ctl);
    return 0;
  }
  setCommonOptions(ctl);
  *nControl = ctl;
  return 1;
}

INT8 azx_ftp_login(const CHAR* user, const CHAR* pass, AZX_FTP_NET_BUF_T* nControl) {
  if (nControl == nullptr) return 0;
  AZX_FTP_NET_BUF_T* ctl = nControl;
  UINT8 cid = 0;
  if (!usable(ctl, __func__, __LINE__, cid)) return 0;
  if (ctl->loggedIn) {
    FTP_ERROR(ctl, "already logged in");
    return 0;
  }
  if (user == nullptr || pass == nullptr || user[0] == 0 || hasControlChars(user) ||
      hasControlChars(pass)) {
    FTP_ERROR(ctl, "bad user name or password");
    return 0;
  }
  ctl->password = pass;
  curl_easy_setopt(ctl->easy, CURLOPT_URL, ctl->baseUrl.c_str());
  curl_easy_setopt(ctl->easy, CURLOPT_USERNAME, user);
  curl_easy_setopt(ctl->easy, CURLOPT_PASSWORD, pass);
  curl_easy_setopt(ctl->easy, CURLOPT_NOBODY, 1L);
  CURLcode rc = perform(ctl, cid, false);
  if (rc != CURLE_OK) {
    FTP_ERROR(ctl, "login as %s failed: %s", user, why(ctl, rc).c_str());
    return 0;
  }
  ctl->loggedIn = true;
  return 1;
}

INT8 azx_ftp_size(const CHAR* path, UINT32* size, CHAR mode, AZX_FTP_NET_BUF_T* nControl) {
  if (nControl == nullptr || size == nullptr) return 0;
  AZX_FTP_NET_BUF_T* ctl = nControl;
  UINT8 cid = 0;
  long text = 0;
  std::string url;
  if (!readyForTransfer(ctl, __func__, __LINE__, path, mode, cid, text, url)) return 0;
  curl_easy_setopt(ctl->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(ctl->easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(ctl->easy, CURLOPT_TRANSFERTEXT, text);
  CURLcode rc = perform(ctl, cid, false);
  curl_off_t length = -1;
  if (rc == CURLE_OK) curl_easy_getinfo(ctl->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (rc != CURLE_OK || length < 0 || length > static_cast<curl_off_t>(UINT32_MAX)) {
    FTP_ERROR(ctl, "size of %s: %s", path,
              rc != CURLE_OK ? why(ctl, rc).c_str() : "the server reports none");
    return 0;
  }
  *size = static_cast<UINT32>(length);
  return 1;
}

INT8 azx_ftp_clearCallback(AZX_FTP_NET_BUF_T* nControl) {
  if (nControl == nullptr) return 0;
  nControl->progressSet = false;
  nControl->progress = AZX_FTP_CALLBACK_OPTIONS_T{};
  return 1;
}

INT8 azx_ftp_setCallback(const AZX_FTP_CALLBACK_OPTIONS_T* opt, AZX_FTP_NET_BUF_T* nControl) {
  if (nControl == nullptr || opt == nullptr || opt->cbFunc == nullptr) return 0;
  nControl->progress = *opt;
  nControl->progressSet = true;
  return 1;
}

INT8 azx_ftp_get(AZX_FTP_XFER_T* xfer, const CHAR* path, CHAR mode, AZX_FTP_NET_BUF_T* nControl) {
  if (nControl == nullptr || xfer == nullptr) return 0;
  AZX_FTP_NET_BUF_T* ctl = nControl;
  UINT8 cid = 0;
  long text = 0;
  std::string url;
  if (!readyForTransfer(ctl, __func__, __LINE__, path, mode, cid, text, url)) return 0;
  ctl->toBuffer = xfer->type == AZX_FTP_XFER_BUFF;
  ctl->localFd = -1;
  ctl->buffered = 0;
  if (ctl->toBuffer) {
    ctl->buffer = xfer->payload.buffInfo;
    if (ctl->buffer.buffer == nullptr || ctl->buffer.bufferSize == 0) {
      FTP_ERROR(ctl, "no buffer to receive into");
      return 0;
    }
  } else if (xfer->type == AZX_FTP_XFER_FILE) {
    const char* local = xfer->payload.fileInfo.path;
    std::filesystem::path host;
    if (local == nullptr || !vm::mapModulePath(local, host)) {
      FTP_ERROR(ctl, "local file %s is not a module file", local != nullptr ? local : "(none)");
      return 0;
    }
    ctl->localPath = local;
  } else {
    FTP_ERROR(ctl, "unknown transfer type");
    return 0;
  }
  ctl->received = 0;
  ctl->reportedAt = 0;
  curl_easy_setopt(ctl->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(ctl->easy, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(ctl->easy, CURLOPT_TRANSFERTEXT, text);
  CURLcode rc = perform(ctl, cid, true);
  bool ok = rc == CURLE_OK;
  if (ctl->toBuffer) {
    if (ok && ctl->buffer.buf_cb != nullptr &&
        ctl->buffer.buf_cb(ctl->buffer.buffer, ctl->buffered, 1) < 0) {
      ok = false;
    }
  } else {
    // An empty remote file still makes an empty local one.
    if (ok && !openLocal(ctl)) ctl->writeFailed = true;
    if (ctl->localFd >= 0 && m2mb_fs_close(ctl->localFd) != 0) ctl->writeFailed = true;
    if (ok && ctl->writeFailed) {
      rc = CURLE_WRITE_ERROR;
      ok = false;
    }
  }
  ctl->localFd = -1;
  if (!ok) {
    FTP_ERROR(ctl, "download of %s failed: %s", path, why(ctl, rc).c_str());
    return 0;
  }
  traceLine("got " + std::string(path) + ", " + std::to_string(ctl->received) + " bytes");
  return 1;
}

INT8 azx_ftp_quit(AZX_FTP_NET_BUF_T* nControl) {
  if (nControl == nullptr) return 0;
  traceLine("quit " + nControl->named);
  release(nControl);
  return 1;
}

const CHAR* azx_ftp_lastResponse(AZX_FTP_NET_BUF_T* nControl) {
  if (nControl == nullptr) return "";
  return nControl->lastResponse.c_str();
}

}  // extern "C"
