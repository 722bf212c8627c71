// Running the runner and images as processes.
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../host/exec_program.h"
#include "pki.h"

namespace e2e {

// Starts programs as child processes, gathers what they print, and turns their logs and files into
// values a test can compare. run forks, then reads both output pipes until they close or the time
// limit passes; vmodule only builds an argument list and hands it to run. The remaining functions
// keep no state between calls: bootImages and smsSent split a log with lines and cut one field
// from each matching line, while bootLogs cuts whole sections at a marker.
RunResult run(const std::vector<std::string>& argv, int wallLimitSeconds, const Started& started) {
  RunResult r;
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return r;
  pid_t pid = ::fork();
  // The child leads its own process group, so the kill of -pid at the deadline also reaches
  // processes it started.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    emulation::execProgram(args[0], args.data());
    // Reached when execProgram returns; _Exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    std::_Exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (started && pid > 0) started(pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wallLimitSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  char buf[65536];
  // A pipe reports its end only when every write end is closed, which is why the parent closed its
  // own copies first.
  while (open > 0) {
    // Recomputed each round, so steady output cannot stretch the limit: with 1000 ms allowed and
    // 400 used, poll waits at most 600.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, since a hang-up may come without POLLIN. poll skips the entry once
      // its descriptor is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // exit(3) gives 3; a child ended by a signal keeps the default -1.
  if (!killed && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

RunResult vmodule(const std::vector<std::string>& args, int wallLimitSeconds,
                  const Started& started) {
  std::vector<std::string> argv{VMODULE_PATH, "--image", TRACKER_IMAGE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, wallLimitSeconds, started);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> filesUnder(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      files[std::filesystem::relative(e.path(), dir).string()] = readFile(e.path());
    }
  }
  return files;
}

// Only the newline is removed, so a carriage return stays; "a\nb\n" gives two lines, with no empty
// third.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Existing copies are overwritten, so the same folder can be prepared more than once.
std::filesystem::path certificateTree(const std::filesystem::path& dir) {
  const vmtest::Pki& pki = vmtest::Pki::shared();
  auto certs = dir / "certificates/orvena";
  std::filesystem::create_directories(certs);
  auto copy = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(pki.deviceCert(), certs / "client_cert.pem", copy);
  std::filesystem::copy_file(pki.deviceKey(), certs / "client_key.pem", copy);
  std::filesystem::copy_file(pki.caCert(), certs / "ca_crt.pem", copy);
  return dir;
}

std::vector<std::string> bootLogs(const std::string& out) {
  static const std::string kBannerStart =
      "================================================\r\nOrvena";
  std::vector<std::string> parts;
  // Text before the first banner is dropped. Banners at 10 and 500 give the parts 10 to 499 and
  // 500 to the end.
  size_t pos = out.find(kBannerStart);
  while (pos != std::string::npos) {
    size_t next = out.find(kBannerStart, pos + 1);
    parts.push_back(out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return parts;
}

std::vector<std::string> bootImages(const std::string& bootsLog) {
  static const std::string kStart = " start image ";
  std::vector<std::string> versions;
  for (const auto& line : lines(bootsLog)) {
    auto pos = line.find(kStart);
    if (pos != std::string::npos) versions.push_back(line.substr(pos + kStart.size()));
  }
  return versions;
}

// Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::vector<std::string> smsSent(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& line : lines(readFile(root / "trace/sms.log"))) {
    auto pos = line.find(" to=");
    // Skips the leading space, so the entry begins with "to=".
    if (pos != std::string::npos) out.push_back(line.substr(pos + 1));
  }
  return out;
}

// strtod stops at the first character that is not part of the number; a line without a leading
// number gives 0.
double traceTime(const std::string& line) { return std::strtod(line.c_str(), nullptr); }

}  // namespace e2e
