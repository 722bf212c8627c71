// The test's own network namespace, its guardian, and the nftables chain the faults are put in.
#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace netfaults {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// Puts the calling thread into a fresh network namespace and drops packets inside it through
// nftables rules. NetNamespace forks a guardian that blocks on a pipe; release() closes the pipe,
// on which the guardian kills what is left in the namespace and reports the count as its exit
// status. Firewall writes rule scripts and runs nft on them by way of runTool(). It has to be
// created after the namespace, since nft acts on the namespace it is started in.
constexpr auto kToolLimit = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(2);
constexpr const char* kTable = "inet netfaults";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the guardian: only system calls, since the test process may have had threads when it
// forked, and a lock one of them held would never be released in the child ----

struct LinuxDirent64 {
  // The record as the getdents64 system call lays it out. name only marks where the name begins;
  // it runs on past the struct, and reclen leads to the next record.
  ino64_t ino;
  off64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

long toNumber(const char* s) {
  long n = 0;
  for (; *s != '\0'; ++s) n = n * 10 + (*s - '0');
  return n;
}

// SIGKILL to every process whose network namespace is `own`, but `spare` and the guardian
// itself; how many there were.
int endProcessesIn(const struct stat& own, pid_t spare) {
  int found = 0;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + at);
      at += d->reclen;
      if (!allDigits(d->name)) continue;
      pid_t pid = static_cast<pid_t>(toNumber(d->name));
      if (pid == spare || pid == ::getpid()) continue;
      char path[64] = "/proc/";
      size_t len = std::strlen(path);
      // For 407 this builds /proc/407/ns/net. Stopping at 40 leaves room in the 64 bytes for the 8
      // copied next, seven characters and the terminator.
      for (const char* c = d->name; *c != '\0' && len < 40; ++c) path[len++] = *c;
      std::memcpy(path + len, "/ns/net", 8);
      struct stat ns;
      // A zombie has no namespace left: it is only waiting for its parent.
      if (::stat(path, &ns) != 0 || ns.st_ino != own.st_ino || ns.st_dev != own.st_dev) continue;
      ::kill(pid, SIGKILL);
      // A process still dying from an earlier round is counted again, which is how guard() sees
      // that it has to wait longer.
      ++found;
    }
  }
  ::close(proc);
  return found;
}

// Waits for the end of the pipe (the test process closed it or is gone), then ends what is left
// in the namespace. Its exit status: how many processes it found (at most 100).
[[noreturn]] void guard(int pipeFd, pid_t testProcess) {
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    // Holding the test's standard output open would keep its reader (ctest) waiting.
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
  }
  ::dup2(pipeFd, 3);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  struct stat own;
  if (::stat("/proc/self/ns/net", &own) != 0) ::_exit(0);
  char byte;
  // read() gives 0 once no process holds the write end, which also happens when the test process
  // dies by any means.
  while (::read(3, &byte, 1) != 0) {
    if (errno != EINTR) break;
  }
  // The first round finds what is there; the later ones only wait until the kills took.
  int first = endProcessesIn(own, testProcess);
  for (int round = 0; round < 200; ++round) {
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    if (endProcessesIn(own, testProcess) == 0) break;
  }
  ::_exit(first > 100 ? 100 : first);
}

}  // namespace

int runTool(const std::vector<std::string>& argv, const fs::path& out) {
  pid_t pid = vmtest::spawn(argv, out, vmtest::Output::Truncate);
  if (pid < 0) return -1;
  auto limit = Steady::now() + kToolLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Steady::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

NetNamespace::NetNamespace() {
  // The checks come before unshare(), so a skip for a missing tool leaves the process in its old
  // namespace.
  if (::geteuid() != 0) {
    skipReason_ = "not root: a network namespace and nftables rules need root";
    return;
  }
  std::string ip = findProgram("ip");
  if (ip.empty()) {
    skipReason_ = "no ip command (iproute2) to bring the namespace's loopback up";
    return;
  }
  if (findProgram("nft").empty()) {
    skipReason_ = "no nft command (nftables) to put faults in";
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    skipReason_ = std::string("no network namespace of our own: unshare: ") + std::strerror(errno);
    return;
  }
  int fds[2];
  // Close-on-exec keeps the write end out of programs the test starts; a copy held there would
  // stop the guardian from seeing the end of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    skipReason_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_t testProcess = ::getpid();
  guardian_ = ::fork();
  if (guardian_ == 0) {
    ::close(fds[1]);
    guard(fds[0], testProcess);
  }
  ::close(fds[0]);
  guardianPipe_ = fds[1];
  if (guardian_ < 0) {
    skipReason_ = std::string("fork: ") + std::strerror(errno);
    ::close(guardianPipe_);
    guardianPipe_ = -1;
    return;
  }
  fs::path out = fs::temp_directory_path() / ("netfaults-ip-" + std::to_string(::getpid()));
  // A new namespace starts with its loopback down, so nothing local can connect before this.
  int rc = runTool({ip, "link", "set", "lo", "up"}, out);
  std::string said = readAll(out);
  fs::remove(out);
  if (rc != 0) skipReason_ = "ip link set lo up failed in the new namespace: " + said;
}

NetNamespace::~NetNamespace() { release(); }

int NetNamespace::release() {
  // Makes a second call harmless: the destructor after an explicit release() gets 0 and touches
  // nothing.
  if (guardian_ <= 0) return 0;
  ::close(guardianPipe_);
  guardianPipe_ = -1;
  // The pipe must be closed before the waitpid(), or each process would wait for the other.
  int status = 0;
  ::waitpid(guardian_, &status, 0);
  guardian_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

Drop udpLoss(int port, int percent, Direction direction) {
  return Drop{Protocol::Udp, port, direction, percent};
}

Drop tcpLoss(int port, int percent, Direction direction) {
  return Drop{Protocol::Tcp, port, direction, percent};
}

std::vector<Drop> partition(const std::vector<int>& ports) {
  std::vector<Drop> drops;
  for (int port : ports) {
    drops.push_back(udpLoss(port, 100));
    drops.push_back(tcpLoss(port, 100));
  }
  return drops;
}

Firewall::Firewall(fs::path workDir) : dir_(std::move(workDir)), nft_(findProgram("nft")) {
  if (nft_.empty()) {
    error_ = "no nft";
    return;
  }
  script(std::string("add table ") + kTable + "\nadd chain " + kTable +
         " input { type filter hook input priority 0; policy accept; }\n");
}

Firewall::~Firewall() {
  if (!nft_.empty()) script(std::string("delete table ") + kTable + "\n");
}

bool Firewall::apply(const std::vector<Drop>& drops) {
  // Flushing discards the rules together with their counters, so the sum is saved first: 7 drops
  // before and 3 after make dropped() give 10.
  droppedBefore_ += countersNow();
  // The flush and the new rules go to nft in one file, applied as one transaction, so there is no
  // gap between old and new faults. An empty list lifts them.
  std::string text = std::string("flush chain ") + kTable + " input\n";
  for (const Drop& d : drops) {
    const char* proto = d.protocol == Protocol::Udp ? "udp" : "tcp";
    // For 30 percent the random number from 0 to 99 has to be below 30, which 30 of the 100 values
    // are.
    std::string chance =
        d.percent >= 100 ? "" : "numgen random mod 100 < " + std::to_string(d.percent) + " ";
    // Loopback traffic of both ways arrives on the input hook: packets to the port match dport,
    // its answers sport. A direction other than ToPort and FromPort gets both rules.
    for (const char* side : {"dport", "sport"}) {
      bool to = std::strcmp(side, "dport") == 0;
      if (d.direction == Direction::ToPort && !to) continue;
      if (d.direction == Direction::FromPort && to) continue;
      // counter stands after the chance, so it counts only the packets that are dropped.
      text += std::string("add rule ") + kTable + " input " + proto + " " + side + " " +
              std::to_string(d.port) + " " + chance + "counter drop\n";
    }
  }
  return script(text);
}

std::uint64_t Firewall::dropped() { return droppedBefore_ + countersNow(); }

std::string Firewall::listing() {
  fs::path out = dir_ / "nft-list.out";
  runTool({nft_, "list", "chain", "inet", "netfaults", "input"}, out);
  return readAll(out);
}

std::uint64_t Firewall::countersNow() {
  // Each rule lists as "... counter packets N bytes M drop".
  const std::string mark = "counter packets ";
  std::string text = listing();
  std::uint64_t sum = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    sum += std::strtoull(text.c_str() + at + mark.size(), nullptr, 10);
  }
  return sum;
}

bool Firewall::script(const std::string& text) {
  fs::path file = dir_ / "nft-rules.nft";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before nft reads it.
  std::ofstream(file, std::ios::trunc) << text;
  fs::path out = dir_ / "nft.out";
  int rc = runTool({nft_, "-f", file.string()}, out);
  if (rc == 0) {
    error_.clear();
    return true;
  }
  error_ = "nft -f failed (" + std::to_string(rc) + "): " + readAll(out) + "\n" + text;
  return false;
}

}  // namespace netfaults
