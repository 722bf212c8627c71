// The runner's side of the fork server: starting a loaded image, its connections, one boot.
#include "image_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "boot_messages.h"
#include "boot_protocol.h"
#include "exec_program.h"

namespace fs = std::filesystem;

namespace runner {

using vm::sendMessage;

FileId FileId::of(const fs::path& file) {
  FileId id;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  return id;
}

std::string receiveMessage(int fd, int timeoutMs, int* passed) {
  if (passed != nullptr) *passed = -1;
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return "";
  std::string text(vm::kServeMessageMax, '\0');
  ssize_t n = vm::receiveMessage(fd, text, passed);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::shared_ptr<ImageServer> ImageServer::start(const fs::path& image, const FileId& id) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  std::string path = image.string();
  std::string fdText = std::to_string(pair[1]);
  // Every symbol of the image and its libraries bound once in the server, not again in each boot.
  emulation::EnvironmentWith env(
      std::vector<std::pair<std::string, std::string>>{{"LD_BIND_NOW", "1"}});
  char* argv[] = {path.data(), const_cast<char*>(vm::kServeFlag), fdText.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The server's end stays open across the exec.
    ::fcntl(pair[1], F_SETFD, 0);
    // A host that ignores SIGPIPE (the fleet) must not hand that on: the boots take a write to a
    // closed connection as a module started alone does.
    ::signal(SIGPIPE, SIG_DFL);
    emulation::execProgram(argv[0], argv, env.envp());
    std::_Exit(127);
  }
  ::close(pair[1]);
  auto server = std::make_shared<ImageServer>();
  server->pid_ = pid;
  server->fd_ = pair[0];
  // An image that does not know the flag ends at once; one that ignores it is given up on.
  std::string ready = receiveMessage(server->fd_, 10000);
  if (ready.rfind("ready ", 0) != 0) return nullptr;
  server->version_ = ready.substr(6);
  if (server->version_.empty()) server->version_ = "unknown";
  server->file_ = id;
  return server;
}

int ImageServer::connect() {
  std::lock_guard<std::mutex> lock(connecting_);
  if (fd_ < 0 || !sendMessage(fd_, vm::kServeConnect)) return -1;
  int passed = -1;
  std::string answer = receiveMessage(fd_, 10000, &passed);
  if (answer != vm::kServeConnected && passed >= 0) {
    ::close(passed);
    passed = -1;
  }
  return passed;
}

ImageServer::~ImageServer() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ <= 0) return;
  // Closing the last connection ends a server between boots; one that hangs is ended.
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) return;
    ::usleep(1000);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

ServerChannel::~ServerChannel() { close(); }

void ServerChannel::close() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int ServerChannel::boot(const std::vector<std::string>& args, int progressFd,
                        const AwaitBoot& await, unsigned long long& cpuUs) {
  cpuUs = 0;
  std::string request;
  for (const auto& a : args) {
    request += a;
    request += '\0';
  }
  if (fd_ < 0 || request.size() > vm::kServeMessageMax || !sendMessage(fd_, request, progressFd)) {
    close();
    return -1;
  }
  std::string said = receiveMessage(fd_, -1);
  if (said.rfind("started ", 0) == 0) {
    // A number the server did not give is no process: 0 leaves the boot unwatched, never killed.
    pid_t boot = 0;
    if (std::from_chars(said.data() + 8, said.data() + said.size(), boot).ec != std::errc{})
      boot = 0;
    await(boot, fd_);
    said = receiveMessage(fd_, -1);
  }
  if (said.rfind("ended ", 0) != 0) {
    close();
    return -1;
  }
  // "ended <status> <CPU microseconds>"; a server that tells no CPU leaves it 0.
  char* rest = nullptr;
  int status = static_cast<int>(std::strtol(said.c_str() + 6, &rest, 10));
  if (rest != nullptr && *rest == ' ') cpuUs = std::strtoull(rest + 1, nullptr, 10);
  return status;
}

}  // namespace runner
