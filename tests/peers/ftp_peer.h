// A real FTP server for the tests: pyftpdlib on 127.0.0.1 and a free port, serving one folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace e2e {

// A data channel that stops for `ms` each time it has sent `everyBytes` (0: never), so that a
// download has idle stretches.
struct FtpPause {
  long everyBytes = 0;
  int ms = 0;
};

class FtpServer {
 public:
  // Serves `dir` read-only to one user. Throws std::runtime_error when the server does not come
  // up.
  FtpServer(std::filesystem::path dir, std::string user, std::string password, FtpPause pause = {});
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // What the server logged: the commands it received and its replies.
  std::string log() const;
  // Waits (real time, up to `seconds`) until the log holds `text`.
  bool logShows(const std::string& text, int seconds = 5) const;

 private:
  bool startOn(int port);
  void stop();

  std::filesystem::path dir_;
  std::string user_;
  std::string password_;
  FtpPause pause_;
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace e2e
