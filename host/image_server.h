// The runner's side of the fork server (boot/include/boot_protocol.h): a loaded image, shared by
// every runner of a process that boots the same file, and each runner's connection to it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runner {

// Tells whether a file is still the one seen before: an update renames another one in.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};

  static FileId of(const std::filesystem::path& file);
  bool known() const { return size >= 0; }
  bool operator==(const FileId& o) const {
    return known() && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// One message, "" when the peer is gone or said nothing within `timeoutMs` (-1: no limit).
// `passed` takes a descriptor that came with it (-1: none), when given.
std::string receiveMessage(int fd, int timeoutMs, int* passed = nullptr);

// The image loaded once as a server process, a child of this process. Its first connection is
// the one it was started with; `connect` asks for more, one per runner that boots from it.
class ImageServer {
 public:
  ImageServer() = default;
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;
  // Closes the first connection and waits for the server, which ends once its last connection
  // has gone (one that does not is ended).
  ~ImageServer();

  // Loads `image` (whose identity is `id`) as a server. Null when it cannot be started or does not
  // serve; the caller then boots the file by exec, which tells what is wrong with it.
  static std::shared_ptr<ImageServer> start(const std::filesystem::path& image, const FileId& id);

  // Another connection to the server; -1 when the server cannot give one. Safe from any thread.
  int connect();

  pid_t pid() const { return pid_; }
  int firstConnection() const { return fd_; }
  const FileId& file() const { return file_; }
  const std::string& version() const { return version_; }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  FileId file_;
  std::string version_;
  std::mutex connecting_;
};

// What a runner sees of its boot while it runs: its process is there, and the runner waits for
// its end on `fd` (readable when it is over).
using AwaitBoot = std::function<void(pid_t boot, int fd)>;

// A runner's connection to a server: the first one of a server of its own, or another one of a
// shared server. Boots one at a time.
class ServerChannel {
 public:
  // `owned`: the descriptor is this channel's own, closed with it.
  ServerChannel(std::shared_ptr<ImageServer> server, int fd, bool owned)
      : server_(std::move(server)), fd_(fd), owned_(owned) {}
  ~ServerChannel();
  ServerChannel(const ServerChannel&) = delete;
  ServerChannel& operator=(const ServerChannel&) = delete;

  // Runs one boot to its end and returns its wait status; -1 when the server failed (the channel
  // is then of no more use). `progressFd` (-1: none) is where the boot keeps its device time;
  // `cpuUs` takes the CPU time the boot's process used, when the server tells it.
  int boot(const std::vector<std::string>& args, int progressFd, const AwaitBoot& await,
           unsigned long long& cpuUs);

  bool usable() const { return fd_ >= 0; }
  const ImageServer& server() const { return *server_; }

 private:
  void close();
  std::shared_ptr<ImageServer> server_;
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace runner
