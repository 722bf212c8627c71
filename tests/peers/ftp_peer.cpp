// A real FTP server for the tests: pyftpdlib started on a free loopback port, stopped again.
#include "ftp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tls_peers.h"

namespace e2e {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// pyftpdlib's own command line ("python3 -m pyftpdlib ..."), except that a refused login is
// answered at once instead of after the server's three-second penalty, which would only slow the
// tests down.
constexpr const char* kServer = R"(
import runpy, sys
import pyftpdlib.handlers
pyftpdlib.handlers.FTPHandler.auth_failed_timeout = 0
sys.argv = ["pyftpdlib"] + sys.argv[1:]
runpy.run_module("pyftpdlib", run_name="__main__", alter_sys=True)
)";

// The pausing variant: pyftpdlib's server whose data channel stops for a while each time it has
// sent a number of bytes (pyftpdlib's own throttling, with a fixed pause).
constexpr const char* kPausingServer = R"(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.log import config_logging
from pyftpdlib.handlers import FileProducer, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer
FileProducer.buffer_size = 4096  # small chunks, so that a pause can come between them
host, port, folder, user, password, every, pause_ms = sys.argv[1:8]
auth = DummyAuthorizer()
auth.add_user(user, password, folder, perm="elr")
class Dtp(ThrottledDTPHandler):
    write_limit = int(every)
    def _throttle_bandwidth(self, len_chunk, max_speed):
        self._datacount += len_chunk
        if self._datacount < max_speed:
            return
        self._datacount = 0
        def unsleep():
            self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)
        self.del_channel()
        self._cancel_throttler()
        self._throttler = self.ioloop.call_later(int(pause_ms) / 1000.0, unsleep,
                                                 _errback=self.handle_error)
class Handler(FTPHandler):
    authorizer = auth
    dtp_handler = Dtp
    use_sendfile = False
    auth_failed_timeout = 0
config_logging(level=logging.DEBUG)
FTPServer((host, int(port)), Handler).serve_forever()
)";

// True once the server on `port` has sent its greeting.
bool greets(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[4] = {0};
    ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, 3, 0) == 3 && std::string(buf) == "220";
  }
  ::close(fd);
  return ok;
}

}  // namespace

FtpServer::FtpServer(std::filesystem::path dir, std::string user, std::string password,
                     FtpPause pause)
    : dir_(std::move(dir)), user_(std::move(user)), password_(std::move(password)), pause_(pause) {
  char name[] = "/tmp/ftp-peer-log-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot make the FTP server's log file");
  ::close(fd);
  logFile_ = name;
  // A port found free may be taken again before the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (startOn(freeTcpPort())) return;
  }
  std::filesystem::remove(logFile_);
  throw std::runtime_error("the FTP server did not come up: " + log());
}

FtpServer::~FtpServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove(logFile_, ec);
}

std::string FtpServer::log() const {
  std::ifstream in(logFile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FtpServer::logShows(const std::string& text, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool FtpServer::startOn(int port) {
  std::vector<std::string> args{kPython};
  std::string portText = std::to_string(port);
  if (pause_.everyBytes > 0) {
    args.insert(args.end(),
                {"-c", kPausingServer, "127.0.0.1", portText, dir_.string(), user_, password_,
                 std::to_string(pause_.everyBytes), std::to_string(pause_.ms)});
  } else {
    // -D: the log shows every command and reply.
    args.insert(args.end(), {"-c", kServer, "-D", "-i", "127.0.0.1", "-p", portText, "-d",
                             dir_.string(), "-u", user_, "-P", password_});
  }
  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = logFile_.string();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND);
    int null = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  pid_ = pid;
  port_ = port;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (vmtest::listensOn(pid_, port_) && greets(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

void FtpServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace e2e
