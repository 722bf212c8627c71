// fleet: runs many virtual modules side by side, each on its own root with its own IMEI (and, when
// asked, its own key and certificate), counts each module's reports (its own report server's, or
// a shared one's), sums up what each module cost, and adds up the summaries of a fleet's shards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_line.h"
#include "exec_program.h"
#include "fleet_identity.h"
#include "image_cache.h"
#include "module_host.h"
#include "runner.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: fleet --modules N --root DIR [--scenario FILE] [--for DURATION] [--ramp DURATION]\n"
    "             [--clock real|virtual] [--pki DIR | --certificate-server HOST:PORT]\n"
    "             [--report-server HOST:PORT [--report-api URL]] [--map DEST ADDR]...\n"
    "             [--shard I/N] [--processes]\n"
    "       fleet --certificates-only --pki DIR --modules TOTAL [--port-base P] [--scenario FILE]\n"
    "       fleet --merge FILE... [--out FILE]\n";

constexpr const char* kDescription =
    "Runs N virtual modules, hosted by this process (each a runner thread, the boots of one image\n"
    "file started by one image server; --processes: one vmodule process each, next to this\n"
    "program), each on DIR/module-<i> with the IMEI of the scenario plus i (its check digit made\n"
    "anew). Module i starts i/N of the ramp after the first, so that the fleet does not connect\n"
    "to its peers in one second. The scenario's report server is replaced by one of the fleet's\n"
    "own, which counts the reports of every module, or by the one given (--report-server), whose\n"
    "page's API (--report-api) tells what it stored of each module. The other peers are those of\n"
    "--map, then the scenario's, shared by all. At the end a summary: reports expected and "
    "received, boots, MQTT sessions,\n"
    "CPU time, peak memory and tasks per module against the targets (DIR/fleet-summary.txt and,\n"
    "for adding up shards, DIR/fleet-summary.json), the totals on standard output.\n"
    "Before it starts, the fleet checks that the system's limits (kernel.pid_max,\n"
    "kernel.threads-max, vm.max_map_count, the open-file limit) hold N modules, and stops\n"
    "naming the setting and the command that raises it when one does not.\n"
    "With --shard I/N the fleet is shard I of N, each of --modules M: its modules are those of\n"
    "indexes I*M to I*M+M-1 of the whole fleet, so that no two shards share an IMEI.\n"
    "--certificates-only serves the identities of a whole fleet of TOTAL modules to all its\n"
    "shards, module i on port P+i, until SIGINT or SIGTERM. --merge adds up shard summaries.\n"
    "scripts/fleet.sh (make fleet) starts a fleet with peers of its own, the broker included.";

constexpr const char* kFooter =
    "SIGINT or SIGTERM switch every module off; the summary still follows.\n"
    "\n"
    "Exit status: 0 when every module ended cleanly and every report it sent was received, 1\n"
    "otherwise (or when a limit of the system is short, when the identities, the certificate\n"
    "server or the report server's counts cannot be had; for --merge, when a shard lost a\n"
    "report, had a module fail or is missing), 2 for bad arguments.";

std::atomic<bool> stopping{false};
void onSignal(int) { stopping = true; }

// The IMEI body of 14 digits plus `index`, with its Luhn check digit.
std::string imeiFor(const std::string& base, int index) {
  unsigned long long body = std::strtoull(base.substr(0, 14).c_str(), nullptr, 10) +
                            static_cast<unsigned long long>(index);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%014llu", body % 100000000000000ull);
  int sum = 0;
  for (int i = 0; i < 14; ++i) {
    int d = digits[i] - '0';
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  digits[14] = static_cast<char>('0' + (10 - sum % 10) % 10);
  digits[15] = '\0';
  return digits;
}

// A UDP report server on a free loopback port that answers every report and counts them by the
// IMEI they start with.
class ReportCounter {
 public:
  ReportCounter() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Room for a burst of the whole fleet's reports: beyond the system's cap on receive buffers
    // when the fleet may (SO_RCVBUFFORCE), else up to that cap.
    int size = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportCounter() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int count(const std::string& imei) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(imei);
    return it == counts_.end() ? 0 : it->second;
  }
  // Datagrams the system dropped because the receive buffer was full.
  unsigned long dropped() const { return dropped_; }

 private:
  void serve() {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    char buf[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      iovec io{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t total = 0;
          std::memcpy(&total, CMSG_DATA(c), sizeof total);
          dropped_ = total;
        }
      }
      if (n < 15) continue;
      std::string imei(buf, 15);
      {
        std::lock_guard lock(mutex_);
        ++counts_[imei];
      }
      std::string reply = "ACK:" + imei;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               msg.msg_namelen);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<unsigned long> dropped_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

struct Module {
  int index = 0;
  std::string imei;
  fs::path root;
  pid_t pid = -1;  // -1: never started; 0: ended (or hosted)
  int exitCode = 0;
  double cpuSeconds = 0;  // its runner and boots; hosted: its boots
  double rssMiB = 0;      // its largest process; hosted: its boot at its peak
};

// A process's entry of /proc that the sampler reads: its process group and its thread count.
struct ProcStat {
  pid_t group = 0;
  long threads = 0;
};

ProcStat procStat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  std::getline(in, text);
  size_t close = text.rfind(')');
  ProcStat s;
  if (close == std::string::npos) return s;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // After the name: state is field 3, the process group field 5, the thread count field 20.
  for (int i = 3; i <= 20 && rest >> field; ++i) {
    // NOLINTNEXTLINE(cert-err34-c): the kernel's own numbers
    if (i == 5) s.group = static_cast<pid_t>(std::atol(field.c_str()));
    if (i == 20) s.threads = std::atol(field.c_str());  // NOLINT(cert-err34-c): the kernel's
  }
  return s;
}

// Resident set of a process in KiB (its statm: cheaper than its maps); 0 when it is gone.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What the fleet costs while it runs, sampled every few seconds: the memory of each module, the
// tasks (threads) of all the fleet's processes, the machine's available memory and its load.
// A module of its own process (--processes) is a process group: its memory is the proportional
// set size of all its processes (the runner, the loaded image and the running boot, which share
// pages). A hosted module's is that of its running boot, plus its share of the image server it
// boots from and of the fleet's own process, which holds its runner.
class Sampler {
 public:
  Sampler(size_t modules, const runner::ModuleHost* host)
      : host_(host), peakPssKiB_(modules, 0), peakRssKiB_(modules, 0) {
    availableAtStart_ = availableKiB_ = memAvailableKiB();
    thread_ = std::thread([this] { run(); });
  }
  ~Sampler() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void add(pid_t group, size_t index) {
    std::lock_guard lock(mutex_);
    groups_[group] = index;
  }
  void remove(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }
  // A hosted module's index in the host, once started.
  void hosted(size_t module, size_t index) {
    std::lock_guard lock(mutex_);
    hostedIndex_[module] = index;
  }
  double peakPssMiB(size_t index) {
    std::lock_guard lock(mutex_);
    return static_cast<double>(peakPssKiB_[index]) / 1024.0;
  }
  double peakRssMiB(size_t index) {
    std::lock_guard lock(mutex_);
    return static_cast<double>(peakRssKiB_[index]) / 1024.0;
  }
  // The most the whole fleet held at one time, and how far the machine's available memory fell.
  double fleetPeakMiB() {
    std::lock_guard lock(mutex_);
    return static_cast<double>(fleetPeakKiB_) / 1024.0;
  }
  double availableDropMiB() {
    std::lock_guard lock(mutex_);
    return static_cast<double>(availableAtStart_ - availableKiB_) / 1024.0;
  }
  double availableAtStartMiB() {
    std::lock_guard lock(mutex_);
    return static_cast<double>(availableAtStart_) / 1024.0;
  }
  double peakLoad() {
    std::lock_guard lock(mutex_);
    return peakLoad_;
  }
  // The most tasks (threads of every process of the fleet) at one time.
  long peakTasks() {
    std::lock_guard lock(mutex_);
    return peakTasks_;
  }
  // The CPU time the hosted modules' image servers used, as last seen of each (a server ends
  // with its last module).
  double serversCpuSeconds() {
    std::lock_guard lock(mutex_);
    unsigned long long us = 0;
    for (const auto& [pid, cpu] : serverCpuUs_) us += cpu;
    return static_cast<double>(us) / 1e6;
  }

 private:
  static long memAvailableKiB() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key >> value >> unit) {
      if (key == "MemAvailable:") return value;
    }
    return 0;
  }
  static double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
  }
  // Modules of their own processes: every process of the machine, by its group.
  void sampleGroups(std::map<size_t, long>& pss, std::map<size_t, long>& rss, long& tasks) {
    std::map<pid_t, size_t> groups;
    {
      std::lock_guard lock(mutex_);
      groups = groups_;
    }
    tasks = procStat("self").threads;
    if (groups.empty()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string pid = entry.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcStat s = procStat(pid);
      auto it = groups.find(s.group);
      if (it == groups.end()) continue;
      pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));  // NOLINT(cert-err34-c): digits only
      pss[it->second] += static_cast<long>(runner::pssKiB(p));
      rss[it->second] = std::max(rss[it->second], rssKiB(p));
      tasks += s.threads;
    }
  }
  // A running boot's PSS, read again (its smaps_rollup, a walk of all its pages: ten times what
  // its statm costs) only when it may have moved: a boot of its own, a resident set that grew or
  // shrank, the modules sharing its image server more or fewer by an eighth, or the last read
  // kPssRefreshSamples samples old. Else what the last read found.
  long bootPssKiB(size_t module, pid_t boot, long residentKiB, long sharers) {
    PssRead& last = pssRead_[module];
    bool moved = last.boot != boot || last.residentKiB != residentKiB ||
                 std::abs(last.sharers - sharers) * 8 > std::max(last.sharers, sharers) ||
                 ++last.age >= kPssRefreshSamples;
    if (moved) {
      last = PssRead{boot, residentKiB, sharers, 0, static_cast<long>(runner::pssKiB(boot))};
    }
    return last.pssKiB;
  }
  // Hosted modules: the host's running boots and servers, and the fleet's own process.
  void sampleHost(std::map<size_t, long>& pss, std::map<size_t, long>& rss, long& tasks) {
    std::map<size_t, size_t> hosted;
    {
      std::lock_guard lock(mutex_);
      hosted = hostedIndex_;
    }
    tasks = procStat("self").threads;
    std::map<pid_t, long> sharing;  // server -> modules booted from it
    std::map<size_t, pid_t> serverOf;
    std::map<size_t, pid_t> bootOf;
    for (const auto& [module, index] : hosted) {
      runner::ModuleStats s = host_->state(index);
      if (s.done) continue;
      if (s.boot > 0) bootOf[module] = s.boot;
      if (s.server > 0) {
        ++sharing[s.server];
        serverOf[module] = s.server;
      }
    }
    for (const auto& [module, boot] : bootOf) {
      long resident = rssKiB(boot);
      auto server = serverOf.find(module);
      long sharers = server == serverOf.end() ? 0 : sharing[server->second];
      pss[module] += bootPssKiB(module, boot, resident, sharers);
      rss[module] = resident;
      tasks += procStat(std::to_string(boot)).threads;
    }
    std::map<pid_t, long> serverPss;
    for (pid_t server : host_->servers()) {
      serverPss[server] = static_cast<long>(runner::pssKiB(server));
      tasks += procStat(std::to_string(server)).threads;
      unsigned long long cpu = runner::cpuSoFarUs(server);
      std::lock_guard lock(mutex_);
      serverCpuUs_[server] = std::max(serverCpuUs_[server], cpu);
    }
    for (const auto& [module, server] : serverOf) {
      pss[module] += serverPss[server] / std::max(sharing[server], 1L);
    }
    // The fleet's own process holds every module's runner: shared by all of them.
    long own = static_cast<long>(runner::pssKiB(::getpid()));
    long share = own / static_cast<long>(std::max<size_t>(peakPssKiB_.size(), 1));
    for (const auto& [module, index] : hosted) pss[module] += share;
  }
  void sample() {
    std::map<size_t, long> pss, rss;
    long tasks = 0;
    if (host_ != nullptr) {
      sampleHost(pss, rss, tasks);
    } else {
      sampleGroups(pss, rss, tasks);
    }
    long available = memAvailableKiB();
    double load = loadAverage();
    std::lock_guard lock(mutex_);
    long total = 0;
    for (const auto& [index, kib] : pss) {
      peakPssKiB_[index] = std::max(peakPssKiB_[index], kib);
      total += kib;
    }
    for (const auto& [index, kib] : rss) peakRssKiB_[index] = std::max(peakRssKiB_[index], kib);
    fleetPeakKiB_ = std::max(fleetPeakKiB_, total);
    peakTasks_ = std::max(peakTasks_, tasks);
    if (available > 0) availableKiB_ = std::min(availableKiB_, available);
    peakLoad_ = std::max(peakLoad_, load);
  }
  void run() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      lock.unlock();
      sample();
      lock.lock();
      // Reading the memory maps of thousands of processes costs the machine a good part of a
      // core when done every second; the modules' memory changes slowly.
      wake_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
    }
  }

  const runner::ModuleHost* host_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::map<pid_t, size_t> groups_;
  std::map<size_t, size_t> hostedIndex_;  // fleet module -> host index
  std::map<pid_t, unsigned long long> serverCpuUs_;
  // The last PSS read of each hosted module's boot, with what it was read under (the sampler's
  // thread only).
  struct PssRead {
    pid_t boot = 0;
    long residentKiB = 0;
    long sharers = 0;
    int age = 0;  // samples since
    long pssKiB = 0;
  };
  static constexpr int kPssRefreshSamples = 6;
  std::map<size_t, PssRead> pssRead_;
  std::vector<long> peakPssKiB_;
  std::vector<long> peakRssKiB_;
  long fleetPeakKiB_ = 0;
  long peakTasks_ = 0;
  long availableAtStart_ = 0;
  long availableKiB_ = 0;
  double peakLoad_ = 0;
  std::thread thread_;
};

// What a fleet of `modules` needs of the system: tasks (threads, each of which takes a process id)
// and, in the fleet's own process, open files and memory maps.
struct Needs {
  long tasks = 0;
  long files = 0;
  long maps = 0;
};

// Measured here (1,000 modules, real clock): a hosted module is its runner thread, its boot's
// process with its threads (3 to 5), and its share of the image server, 6 tasks at the peak; its
// runner holds a stop event and its connection to the server (in virtual time the hang watch's
// word too, and a boot's process descriptor while it waits), and the fleet, when it serves the
// certificates (--pki), a port for it; its runner's stack and its share of the allocator's arenas
// are 2.3 maps. Run as a process of its own, a module adds the vmodule process, and the fleet
// holds only the certificate port.
constexpr long kTasksPerHostedModule = 6;
constexpr long kTasksPerModuleProcess = 8;
constexpr long kFilesPerHostedModule = 3;
constexpr long kMapsPerHostedModule = 3;

Needs needsOf(long modules, bool hosted, bool servesCertificates) {
  Needs n;
  n.tasks = modules * (hosted ? kTasksPerHostedModule : kTasksPerModuleProcess) + 512;
  n.files = modules * ((hosted ? kFilesPerHostedModule : 0) + (servesCertificates ? 1 : 0)) + 1024;
  n.maps = hosted ? modules * kMapsPerHostedModule + 4096 : 0;
  return n;
}

long readLong(const char* file) {
  std::ifstream in(file);
  long v = -1;
  in >> v;
  return v;
}

// Tasks the machine runs now (the total of /proc/loadavg's running/total).
long tasksNow() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, counts;
  in >> a >> b >> c >> counts;
  size_t slash = counts.find('/');
  // NOLINTNEXTLINE(cert-err34-c): the kernel's own /proc/loadavg
  return slash == std::string::npos ? 0 : std::atol(counts.c_str() + slash + 1);
}

// The system's settings a fleet of `modules` would run short of, each with the command that
// raises it; empty when every one suffices. Nothing is raised here: a setting of the machine is
// its owner's to change.
std::vector<std::string> shortLimits(long modules, bool hosted, bool servesCertificates) {
  Needs need = needsOf(modules, hosted, servesCertificates);
  std::vector<std::string> shortOf;
  long tasks = need.tasks + tasksNow();
  auto check = [&](const char* file, const char* setting, long needed, long suggest) {
    long have = readLong(file);
    if (have >= 0 && have < needed) {
      shortOf.push_back(std::string(setting) + " is " + std::to_string(have) + ", " +
                        std::to_string(modules) + " modules need " + std::to_string(needed) +
                        ": sysctl -w " + setting + "=" + std::to_string(std::max(needed, suggest)));
    }
  };
  check("/proc/sys/kernel/pid_max", "kernel.pid_max", tasks, 4194304);
  check("/proc/sys/kernel/threads-max", "kernel.threads-max", tasks, 0);
  check("/proc/sys/vm/max_map_count", "vm.max_map_count", need.maps, 262144);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max != RLIM_INFINITY &&
      files.rlim_max < static_cast<rlim_t>(need.files)) {
    shortOf.push_back("the open-file limit (ulimit -Hn) is " + std::to_string(files.rlim_max) +
                      ", " + std::to_string(modules) + " modules need " +
                      std::to_string(need.files) + ": ulimit -Hn " + std::to_string(need.files) +
                      " (as root) in the shell that starts the fleet");
  }
  return shortOf;
}

// Lines of `file` that hold `has` (and `alsoHas`, when given) but not `hasNot`.
int countLines(const fs::path& file, const std::string& has, const std::string& hasNot = "",
               const std::string& alsoHas = "") {
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(has) != std::string::npos &&
        (alsoHas.empty() || line.find(alsoHas) != std::string::npos) &&
        (hasNot.empty() || line.find(hasNot) == std::string::npos)) {
      ++n;
    }
  }
  return n;
}

// CPU time of the fleet's own process so far, all its threads.
double cpuSeconds() {
  rusage own{};
  ::getrusage(RUSAGE_SELF, &own);
  return static_cast<double>(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
         static_cast<double>(own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6;
}

// A line of a hosted module's runner in its vmodule.log, as vmodule's standard error has it. A
// module says a few lines a boot: the file is opened for each, so that the fleet does not hold
// one per module open, and close-on-exec, so that no image server and none of its boots inherits
// the others' logs.
void writeRunnerLine(const fs::path& moduleRoot, const std::string& line) {
  std::string text = "vmodule: " + line + "\n";
  int fd =
      ::open((moduleRoot / "vmodule.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// A file opened by a module's process in place of a standard stream.
void redirect(int stream, const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dup2(fd, stream);
    ::close(fd);
  }
}

// HOST:PORT of a peer; the modules' maps take loopback hosts only (the virtual modem refuses
// others), which the scenario check then says.
bool parseHostPort(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  int p = 0;
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(begin, end, p);
  if (begin == end || ec != std::errc() || at != end || p < 1 || p > 65535) return false;
  host = text.substr(0, colon);
  port = p;
  return true;
}

std::string hostPortReason(const std::string& v) {
  std::string host;
  int port = 0;
  return parseHostPort(v, host, port) ? "" : "needs HOST:PORT (127.0.0.1:4411), not " + v;
}

// "I/N": shard I (from 0) of N.
bool parseShard(const std::string& text, int& index, int& count) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  auto number = [](std::string_view v, int& out) {
    auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return !v.empty() && ec == std::errc() && at == v.data() + v.size();
  };
  std::string_view all(text);
  return number(all.substr(0, slash), index) && number(all.substr(slash + 1), count) &&
         count >= 1 && count <= 1000 && index >= 0 && index < count;
}

// The datagrams a report server got of each IMEI, by its page's API: the rows it stored and the
// copies of a stored position it answered again (a resend is a datagram on the wire too).
bool storedCounts(const std::string& url, std::map<std::string, long>& counts, std::string& error) {
  httplib::Client client(url);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  httplib::Result res = client.Get("/api/devices");
  if (!res) {
    error = "no answer from " + url + "/api/devices: " + httplib::to_string(res.error());
    return false;
  }
  if (res->status != 200) {
    error = url + "/api/devices answered " + std::to_string(res->status);
    return false;
  }
  nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("devices") || !doc["devices"].is_array()) {
    error = url + "/api/devices answered no list of devices";
    return false;
  }
  counts.clear();
  for (const nlohmann::json& d : doc["devices"]) {
    if (!d.is_object() || !d.contains("imei") || !d["imei"].is_string()) continue;
    long reports = d.contains("reports") && d["reports"].is_number() ? d["reports"].get<long>() : 0;
    long copies =
        d.contains("duplicates") && d["duplicates"].is_number() ? d["duplicates"].get<long>() : 0;
    counts[d["imei"].get<std::string>()] = reports + copies;
  }
  return true;
}

// Whether this build's vmodule shares one image file between modules (--image-cache): a runner
// of an older build flashes a copy into every module's root.
bool runnerHasImageCache(const fs::path& vmodule) {
  std::string command = "'" + vmodule.string() + "' --help 2>/dev/null";
  // NOLINTNEXTLINE(cert-env33-c): the runner beside this program, its path quoted, no input
  FILE* help = ::popen(command.c_str(), "r");
  if (help == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, help)) > 0) text.append(buf, n);
  ::pclose(help);
  return text.find("--image-cache") != std::string::npos;
}

// SIGINT and SIGTERM, blocked here to be awaited.
sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// What a module may cost this machine for ten thousand of them to run on it.
constexpr double kCpuTargetS = 0.1;    // of CPU per module over a 5-minute run
constexpr double kPssTargetMiB = 1.5;  // of memory (PSS) per module

constexpr int kFirstFreePort = 20000;
constexpr int kLastFreePort = 60999;

// The certificate server of a whole fleet, for all its shards: module i of TOTAL is served its
// own identity on port P+i. With P = 0 a run of free ports is looked for at random bases. The
// base is printed on standard output ("certificate-server 127.0.0.1:P") once every port
// listens, then the server runs until SIGINT or SIGTERM.
int serveCertificates(const fs::path& pki, int modules, int portBase, const std::string& imeiBase,
                      const fs::path& here) {
  sigset_t stop = blockStopSignals();
  fleet::DeviceCa ca;
  std::string error;
  if (!ca.load(pki, error)) {
    std::fprintf(stderr, "fleet: %s\n", error.c_str());
    return 2;
  }
  std::vector<std::string> imeis;
  imeis.reserve(static_cast<size_t>(modules));
  for (int i = 0; i < modules; ++i) imeis.push_back(imeiFor(imeiBase, i));
  std::vector<fleet::Identity> identities;
  fleet::PoolCounts counts;
  int threads = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
  if (!fleet::keptIdentities(ca, pki / "identities", imeis, threads, identities, counts, error)) {
    std::fprintf(stderr, "fleet: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "fleet: identities of %d modules: %ld kept, %ld certified anew, %ld made\n",
               modules, counts.kept, counts.certified, counts.made);
  std::random_device random;
  std::uniform_int_distribution<int> bases(kFirstFreePort, kLastFreePort - modules);
  std::unique_ptr<fleet::CertificateServer> server;
  int base = 0;
  for (int attempt = 0; attempt < 50 && !server; ++attempt) {
    base = portBase != 0 ? portBase : bases(random);
    auto candidate = std::make_unique<fleet::CertificateServer>(
        here / "provisioning-pki" / "server.crt", here / "provisioning-pki" / "server.key");
    if (!candidate->ok(error)) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 1;
    }
    int i = 0;
    while (i < modules &&
           candidate->add(identities[static_cast<size_t>(i)], ca.caPem(), base + i)) {
      ++i;
    }
    if (i == modules) {
      server = std::move(candidate);
    } else if (portBase != 0) {
      std::fprintf(stderr, "fleet: no certificate server on 127.0.0.1:%d: %s\n", base + i,
                   std::strerror(errno));
      return 1;
    }
  }
  if (!server) {
    std::fprintf(stderr, "fleet: no run of %d free ports for the certificate server\n", modules);
    return 1;
  }
  server->start();
  std::fprintf(stderr, "fleet: certificates of %d modules on 127.0.0.1:%d to %d\n", modules, base,
               base + modules - 1);
  std::printf("certificate-server 127.0.0.1:%d\n", base);
  (void)std::fflush(stdout);  // a closed output ends the script that reads it anyway
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
  std::fprintf(stderr, "fleet: certificate server stopped: %ld files served, %ld refused\n",
               server->served(), server->refused());
  return 0;
}

// A shard's summary, as fleet-summary.json holds it and --merge adds it up.
struct ShardTotals {
  long modules = 0, expected = 0, received = 0, unsent = 0, boots = 0, sessions = 0;
  long tlsFailed = 0, failed = 0, withoutSession = 0;
  long fewestReceived = -1, mostReceived = 0, fewestExpected = -1, mostExpected = 0;
  nlohmann::json lostReports = nlohmann::json::array();    // {index, imei, expected, received}
  nlohmann::json failedModules = nlohmann::json::array();  // {index, imei, exit}
  // What the modules cost: sums over the modules, and each shard's peaks added up (shards that
  // ran at once).
  double cpuSeconds = 0, pssMiB = 0, peakMiB = 0;
  long peakTasks = 0;
};

// The totals as fleet-summary.json holds them, for a shard and for the merge of shards alike;
// each adds what is its own (a shard its index and run, the merge its problems).
nlohmann::json totalsJson(const ShardTotals& t) {
  return {{"modules", t.modules},
          {"expected", t.expected},
          {"received", t.received},
          {"lost", t.expected - t.received},
          {"unsent", t.unsent},
          {"boots", t.boots},
          {"mqttSessions", t.sessions},
          {"withoutSession", t.withoutSession},
          {"tlsFailed", t.tlsFailed},
          {"failed", t.failed},
          {"fewestReceived", std::max(t.fewestReceived, 0L)},
          {"mostReceived", t.mostReceived},
          {"fewestExpected", std::max(t.fewestExpected, 0L)},
          {"mostExpected", t.mostExpected},
          {"lostReports", t.lostReports},
          {"failedModules", t.failedModules},
          {"cpuSeconds", t.cpuSeconds},
          {"pssMiB", t.pssMiB},
          {"fleetPeakMiB", t.peakMiB},
          {"peakTasks", t.peakTasks}};
}

double real(const nlohmann::json& doc, const char* key) {
  return doc.contains(key) && doc[key].is_number() ? doc[key].get<double>() : 0;
}

long number(const nlohmann::json& doc, const char* key) {
  return doc.contains(key) && doc[key].is_number() ? doc[key].get<long>() : 0;
}

// Adds up the shards' summaries; exit status 1 when one lost a report or had a module fail, or
// when one is missing, unreadable, or given twice.
int mergeSummaries(const std::vector<std::string>& files, const std::string& outFile) {
  ShardTotals t;
  std::set<long> seen;
  long shards = -1;
  bool whole = true;
  std::vector<std::string> problems;
  for (const std::string& file : files) {
    std::ifstream in(file);
    nlohmann::json doc = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
    if (!in || doc.is_discarded() || !doc.is_object() || !doc.contains("shard")) {
      problems.push_back(file + " is no shard summary");
      whole = false;
      continue;
    }
    long shard = number(doc, "shard");
    long of = number(doc, "shards");
    if (shards < 0) shards = of;
    if (of != shards)
      problems.push_back(file + ": shard of " + std::to_string(of) + ", not " +
                         std::to_string(shards));
    if (!seen.insert(shard).second)
      problems.push_back(file + ": shard " + std::to_string(shard) + " given twice");
    t.modules += number(doc, "modules");
    t.expected += number(doc, "expected");
    t.received += number(doc, "received");
    t.unsent += number(doc, "unsent");
    t.boots += number(doc, "boots");
    t.sessions += number(doc, "mqttSessions");
    t.tlsFailed += number(doc, "tlsFailed");
    t.failed += number(doc, "failed");
    t.withoutSession += number(doc, "withoutSession");
    t.cpuSeconds += real(doc, "cpuSeconds");
    t.pssMiB += real(doc, "pssMiB");
    t.peakMiB += real(doc, "fleetPeakMiB");
    t.peakTasks += number(doc, "peakTasks");
    auto least = [](long& into, long v) { into = into < 0 ? v : std::min(into, v); };
    if (number(doc, "modules") > 0) {
      least(t.fewestReceived, number(doc, "fewestReceived"));
      least(t.fewestExpected, number(doc, "fewestExpected"));
    }
    t.mostReceived = std::max(t.mostReceived, number(doc, "mostReceived"));
    t.mostExpected = std::max(t.mostExpected, number(doc, "mostExpected"));
    for (const char* list : {"lostReports", "failedModules"}) {
      if (!doc.contains(list) || !doc[list].is_array()) continue;
      for (const auto& m : doc[list]) {
        (std::string(list) == "lostReports" ? t.lostReports : t.failedModules).push_back(m);
      }
    }
    if (number(doc, "status") != 0 && number(doc, "failed") == 0 &&
        number(doc, "expected") == number(doc, "received")) {
      problems.push_back(file + ": shard " + std::to_string(shard) + " ended with status " +
                         std::to_string(number(doc, "status")));
    }
  }
  for (long i = 0; i < shards; ++i) {
    if (!seen.count(i)) problems.push_back("no summary of shard " + std::to_string(i));
  }
  if (shards < 0) shards = 0;
  bool lost = t.received < t.expected || !t.lostReports.empty();
  int status = whole && problems.empty() && !lost && t.failed == 0 ? 0 : 1;
  nlohmann::json merged = totalsJson(t);
  merged["shards"] = shards;
  merged["shardsMerged"] = static_cast<long>(seen.size());
  merged["problems"] = problems;
  merged["status"] = status;
  if (!outFile.empty()) {
    std::ofstream out(outFile);
    out << merged.dump(2) << "\n";
    if (!out) {
      std::fprintf(stderr, "fleet: cannot write %s\n", outFile.c_str());
      return 1;
    }
  }
  std::printf(
      "fleet: %zu of %ld shards, %ld modules\n"
      "  reports: %ld expected, %ld received (%ld lost), %zu modules lost some; %ld to %ld "
      "received of one module\n"
      "  boots: %ld; MQTT sessions: %ld (%ld modules without one), failed TLS connects: %ld; "
      "modules that did not end cleanly: %ld\n",
      seen.size(), shards, t.modules, t.expected, t.received, t.expected - t.received,
      t.lostReports.size(), std::max(t.fewestReceived, 0L), t.mostReceived, t.boots, t.sessions,
      t.withoutSession, t.tlsFailed, t.failed);
  if (t.modules > 0 && t.cpuSeconds > 0) {
    double n = static_cast<double>(t.modules);
    std::printf(
        "  per module: %.3f s of CPU (at most %.1f s: %s), %.2f MiB PSS (at most %.1f MiB: %s), "
        "%.1f tasks; the shards' peaks added up: %.0f MiB, %ld tasks\n",
        t.cpuSeconds / n, kCpuTargetS, t.cpuSeconds / n <= kCpuTargetS ? "met" : "NOT met",
        t.pssMiB / n, kPssTargetMiB, t.pssMiB / n <= kPssTargetMiB ? "met" : "NOT met",
        static_cast<double>(t.peakTasks) / n, t.peakMiB, t.peakTasks);
  }
  for (const std::string& p : problems) std::printf("  %s\n", p.c_str());
  return status;
}

}  // namespace

static int fleetMain(int argc, char** argv) {
  int modules = 0;
  fs::path root;
  fs::path pki;
  std::string scenarioText;
  std::string forText = "5m";
  vm::DeviceTime ramp = 60000000;  // 60 s
  std::string clock = "real";
  std::string reportServer, reportApi, certificateServer, shardText;
  std::vector<std::string> maps;  // DEST ADDR, DEST ADDR ...
  bool certificatesOnly = false;
  bool processes = false;
  int portBase = 0;
  std::vector<std::string> mergeFiles;
  std::string mergeOut;
  {
    CLI::App app{kDescription, "fleet"};
    cmdline::conventions(app, kUsage);
    app.footer(kFooter);
    std::string scenarioFile, rampText;
    app.add_option("--modules", modules,
                   "how many modules (1 to 20000; of the shard with --shard, of the whole\n"
                   "fleet with --certificates-only). Required but with --merge.")
        ->type_name("N")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          int n = 0;
          auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          bool ok = !v.empty() && ec == std::errc() && at == v.data() + v.size();
          return ok && n >= 1 && n <= 20000 ? "" : "needs a number from 1 to 20000, not " + v;
        }));
    app.add_option("--root", root, "where the module roots go; wiped first. Required to run.")
        ->type_name("DIR");
    app.add_option("--scenario", scenarioFile,
                   "the world of every module (default: the embedded default scenario).")
        ->type_name("FILE");
    app.add_option("--for", forText, "device time each module runs (default 5m).")
        ->type_name("DURATION")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          vm::DeviceTime d = 0;
          return vm::parseDuration(v, d) && d > 0 ? "" : "needs a duration such as 90s, 30m or 24h";
        }));
    app.add_option("--ramp", rampText, "real time over which the starts are spread (default 60s).")
        ->type_name("DURATION")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          vm::DeviceTime d = 0;
          return vm::parseDuration(v, d) ? "" : "needs a duration such as 60s (0s: at once)";
        }));
    app.add_option("--clock", clock, "real (default: device time is wall time) or virtual.")
        ->type_name("MODE")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          return v == "real" || v == "virtual" ? "" : "is real or virtual, not " + v;
        }));
    auto* ownPki =
        app.add_option("--pki", pki,
                       "give every module an identity of its own: a key and a certificate\n"
                       "(common name: its IMEI) signed by DIR/ca.crt and DIR/ca.key, the CA\n"
                       "the broker checks its clients against, kept in DIR/identities/ for\n"
                       "the next run and every shard. The fleet then serves the\n"
                       "certificates itself, each module its own, over HTTPS with the\n"
                       "certificate server identity of the build (provisioning-pki/ next to\n"
                       "this program), and the modules download them on their first run.")
            ->type_name("DIR");
    app.add_option("--certificate-server", certificateServer,
                   "the certificate server of the whole fleet (fleet --certificates-only):\n"
                   "module i of the fleet downloads its identity from HOST:PORT+i.")
        ->type_name("HOST:PORT")
        ->check(cmdline::rule(hostPortReason))
        ->excludes(ownPki);
    auto* reportPeer =
        app.add_option("--report-server", reportServer,
                       "the UDP report server every module reports to, instead of the\n"
                       "fleet's own counter (needs --report-api).")
            ->type_name("HOST:PORT")
            ->check(cmdline::rule(hostPortReason));
    app.add_option("--report-api", reportApi,
                   "the report server's page (http://127.0.0.1:8090), whose /api/devices\n"
                   "tells the reports it got of each IMEI.")
        ->type_name("URL")
        ->needs(reportPeer);
    app.add_option("--map", maps,
                   "a peer by address (server.example.net:8883 127.0.0.1:1883): put before\n"
                   "the scenario's maps, whose map of the same destination then no longer\n"
                   "holds. Repeatable.")
        ->type_name("DEST ADDR")
        ->expected(2)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--shard", shardText,
                   "run shard I of N (from 0): the modules I*N .. I*N+N-1 of the fleet,\n"
                   "N being --modules.")
        ->type_name("I/N")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          int i = 0, n = 0;
          return parseShard(v, i, n) ? "" : "needs I/N with 0 <= I < N <= 1000, not " + v;
        }));
    app.add_flag("--processes", processes,
                 "run every module as a vmodule process of its own, as before the fleet\n"
                 "hosted them (to compare what they cost, or for a runner of another build).");
    auto* certificates = app.add_flag("--certificates-only", certificatesOnly,
                                      "only serve the identities of a fleet of --modules for\n"
                                      "all its shards (needs --pki), until SIGINT or SIGTERM.");
    app.add_option("--port-base", portBase,
                   "with --certificates-only: module i on port P+i (default 0: a free run\n"
                   "of ports, printed as 'certificate-server 127.0.0.1:P').")
        ->type_name("P")
        ->check(CLI::Range(0, 65535))
        ->needs(certificates);
    auto* merging = app.add_option("--merge", mergeFiles,
                                   "add up the fleet-summary.json of shards, print the totals")
                        ->type_name("FILE...");
    app.add_option("--out", mergeOut, "with --merge: the merged summary as JSON in FILE too")
        ->type_name("FILE")
        ->needs(merging);
    if (auto done = cmdline::parse(app, argc, argv)) return *done;
    if (!mergeFiles.empty()) return mergeSummaries(mergeFiles, mergeOut);
    if (modules == 0) return cmdline::refuse(app, "--modules is required");
    if (certificatesOnly && pki.empty())
      return cmdline::refuse(app, "--certificates-only needs --pki");
    if (!certificatesOnly && root.empty()) return cmdline::refuse(app, "--root is required");
    if (!reportServer.empty() && reportApi.empty())
      return cmdline::refuse(app, "--report-server needs --report-api to count the reports");
    if (!rampText.empty()) vm::parseDuration(rampText, ramp);
    if (!root.empty()) root = fs::absolute(root);
    if (!pki.empty()) pki = fs::absolute(pki);
    if (!scenarioFile.empty()) {
      std::ifstream in(scenarioFile);
      if (!in) {
        std::fprintf(stderr, "fleet: no scenario file %s\n", scenarioFile.c_str());
        return 2;
      }
      std::stringstream text;
      text << in.rdbuf();
      scenarioText = text.str();
    }
  }
  if (scenarioText.empty()) scenarioText = std::string(vm::defaultScenarioText());
  vm::Scenario base;
  std::string error;
  if (!vm::parseScenario(scenarioText, base, error)) {
    std::fprintf(stderr, "fleet: %s\n", error.c_str());
    return 2;
  }
  fs::path here = fs::canonical("/proc/self/exe").parent_path();
  fs::path vmodule = here / "vmodule";

  // Every module holds a few files and sockets of the fleet's (a certificate server port), and
  // its processes inherit the limit: as many as the system allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // A module that closes its connection while the certificate server writes must not end the
  // fleet; the modules themselves get the default back.
  ::signal(SIGPIPE, SIG_IGN);

  if (certificatesOnly) return serveCertificates(pki, modules, portBase, base.imei, here);

  int shard = 0, shards = 1;
  if (!shardText.empty()) parseShard(shardText, shard, shards);
  const int first = shard * modules;  // the fleet-wide index of this shard's first module
  {
    std::vector<std::string> shortOf = shortLimits(modules, !processes, !pki.empty());
    for (const std::string& why : shortOf) std::fprintf(stderr, "fleet: %s\n", why.c_str());
    if (!shortOf.empty()) {
      std::fprintf(stderr,
                   "fleet: the system cannot hold %d modules; raise the settings above (or run "
                   "scripts/fleet.sh with FLEET_RAISE_LIMITS=1)\n",
                   modules);
      return 1;
    }
  }

  std::vector<Module> fleet(static_cast<size_t>(modules));
  for (int i = 0; i < modules; ++i) {
    Module& m = fleet[static_cast<size_t>(i)];
    m.index = first + i;
    m.imei = imeiFor(base.imei, m.index);
    m.root = root / ("module-" + std::to_string(m.index));
  }

  // Identities of their own, and the certificate server that gives each module its own.
  double identityCpu = 0;
  std::unique_ptr<fleet::CertificateServer> certificates;
  std::vector<std::string> certificateMaps;
  if (!pki.empty()) {
    fleet::DeviceCa ca;
    if (!ca.load(pki, error)) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 2;
    }
    std::vector<std::string> imeis;
    imeis.reserve(fleet.size());
    for (const Module& m : fleet) imeis.push_back(m.imei);
    std::vector<fleet::Identity> identities;
    fleet::PoolCounts made;
    int threads = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
    bool issued =
        fleet::keptIdentities(ca, pki / "identities", imeis, threads, identities, made, error);
    identityCpu = cpuSeconds();
    if (!issued) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr,
                 "fleet: identities of %d modules: %ld kept, %ld certified anew, %ld made\n",
                 modules, made.kept, made.certified, made.made);
    certificates = std::make_unique<fleet::CertificateServer>(
        here / "provisioning-pki" / "server.crt", here / "provisioning-pki" / "server.key");
    if (!certificates->ok(error)) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 1;
    }
    for (size_t i = 0; i < fleet.size(); ++i) {
      int port = certificates->add(identities[i], ca.caPem());
      if (port == 0) {
        std::fprintf(stderr, "fleet: no certificate server port for module %zu: %s\n", i,
                     std::strerror(errno));
        return 1;
      }
      certificateMaps.push_back("map server.example.net:443 127.0.0.1:" + std::to_string(port));
    }
    certificates->start();
  } else if (!certificateServer.empty()) {
    std::string host;
    int port = 0;
    parseHostPort(certificateServer, host, port);
    for (const Module& m : fleet) {
      certificateMaps.push_back("map server.example.net:443 " + host + ":" +
                                std::to_string(port + m.index));
    }
  }

  // The fleet counts the reports itself unless they go to a report server given by address.
  std::unique_ptr<ReportCounter> counter;
  std::string reportMap = "map 203.0.113.10:4411 ";
  if (reportServer.empty()) {
    counter = std::make_unique<ReportCounter>();
    reportMap += "127.0.0.1:" + std::to_string(counter->port()) + "\n";
  } else {
    reportMap += reportServer + "\n";
  }
  // What the report server had of these IMEIs before: a server that outlives one run keeps them.
  std::map<std::string, long> before;
  if (!reportApi.empty() && !storedCounts(reportApi, before, error)) {
    std::fprintf(stderr, "fleet: %s\n", error.c_str());
    return 1;
  }
  // The scenario as it stands, its report server replaced (and its certificate server, with
  // identities of their own), the peers given by address before its maps: the first map of a
  // destination holds.
  std::string common;
  for (size_t i = 0; i + 1 < maps.size(); i += 2)
    common += "map " + maps[i] + " " + maps[i + 1] + "\n";
  {
    std::istringstream in(scenarioText);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("map 203.0.113.10:4411 ", 0) == 0) continue;
      common += line + "\n";
    }
  }
  // The check of the whole world once, rather than a module that will not start for each.
  {
    vm::Scenario world;
    std::string text =
        reportMap + (certificateMaps.empty() ? "" : certificateMaps[0] + "\n") + common;
    if (!vm::parseScenario(text, world, error)) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 2;
    }
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  const bool imageCache = processes ? runnerHasImageCache(vmodule) : true;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // Hosted, each module's runner lines go to its vmodule.log, as vmodule's standard error would.
  std::vector<size_t> hostIndex(fleet.size(), 0);
  std::unique_ptr<runner::ModuleHost> host;
  if (!processes) {
    // The host numbers its modules in the order they start, as the fleet does.
    host = std::make_unique<runner::ModuleHost>([&fleet](size_t i, const std::string& line) {
      if (i < fleet.size()) writeRunnerLine(fleet[i].root, line);
    });
  }
  fs::path firstFlash;  // the first hosted module's application file, linked into the others
  vm::DeviceTime forUs = 0;
  vm::parseDuration(forText, forUs);

  Sampler sampler(fleet.size(), host.get());
  auto t0 = std::chrono::steady_clock::now();
  int running = 0;
  for (int i = 0; i < modules && !stopping; ++i) {
    Module& m = fleet[static_cast<size_t>(i)];
    fs::create_directories(m.root);
    fs::path scenario = m.root / "fleet.scn";
    {
      std::ofstream out(scenario);
      out << reportMap;
      if (!certificateMaps.empty()) out << certificateMaps[static_cast<size_t>(i)] << "\n";
      out << common << "imei " << m.imei << "\n";
    }
    auto startAt = t0 + std::chrono::microseconds(ramp * static_cast<unsigned>(i) /
                                                  static_cast<unsigned>(modules));
    std::this_thread::sleep_until(startAt);
    if (host) {
      // A runner that installs from the cache reads the whole image to name its copy: for ten
      // thousand modules minutes of CPU for one file. The fleet installs it once and links every
      // other module's flash to that copy; a module it could not link installs it itself.
      fs::path flashed = m.root / "m" / "data/azc/mod/r2odid.bin";
      fs::create_directories(flashed.parent_path(), ec);
      if (firstFlash.empty()) {
        std::string why;
        if (runner::installFromCache(here / "tracker", root / "images", flashed, why)) {
          firstFlash = flashed;
          writeRunnerLine(m.root, "installed " + (here / "tracker").string() + " as " +
                                      flashed.string() + " from " + (root / "images").string());
        }
      } else if (::link(firstFlash.c_str(), flashed.c_str()) == 0) {
        writeRunnerLine(m.root, "installed " + (here / "tracker").string() + " as " +
                                    flashed.string() + " from " + (root / "images").string());
      }
      runner::RunOptions o;
      o.root = m.root / "m";
      o.scenario = scenario;
      o.forUs = forUs;
      o.clockMode = clock;
      // Without the cache every module's flash holds a file of its own, and no two share a
      // loaded image.
      o.imageCache = root / "images";
      o.usb0Mode = "file";
      hostIndex[static_cast<size_t>(i)] = host->start(std::move(o));
      sampler.hosted(static_cast<size_t>(i), hostIndex[static_cast<size_t>(i)]);
      m.pid = 0;
      ++running;
      continue;
    }
    std::string out = (m.root / "usb0.log").string();
    std::string err = (m.root / "vmodule.log").string();
    std::vector<std::string> args{vmodule.string(), "--root",          (m.root / "m").string(),
                                  "--scenario",     scenario.string(), "--for",
                                  forText,          "--clock",         clock};
    if (imageCache) {
      args.push_back("--image-cache");
      args.push_back((root / "images").string());
    }
    std::vector<char*> a;
    a.reserve(args.size() + 1);
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    m.pid = ::fork();
    if (m.pid == 0) {
      // A process group of its own, by which its processes are found and measured.
      ::setpgid(0, 0);
      ::signal(SIGPIPE, SIG_DFL);
      redirect(STDOUT_FILENO, out);
      redirect(STDERR_FILENO, err);
      ::execv(a[0], a.data());
      std::_Exit(127);
    }
    if (m.pid > 0) {
      ::setpgid(m.pid, m.pid);  // also here, so that it holds before the sampler looks
      sampler.add(m.pid, static_cast<size_t>(i));
      ++running;
    } else {
      std::fprintf(stderr, "fleet: cannot start module %d: %s\n", m.index, std::strerror(errno));
    }
  }
  std::fprintf(stderr, "fleet: %d modules started\n", running);
  bool forwarded = false;
  if (host) {
    // The host's runners take no signal: the fleet looks for a stop while a thread of its own
    // waits for them (asking each module's figures in turn would read /proc for every boot).
    std::mutex endedMutex;
    std::condition_variable endedWake;
    bool ended = false;
    std::thread waiter([&] {
      host->wait();
      std::lock_guard lock(endedMutex);
      ended = true;
      endedWake.notify_all();
    });
    {
      std::unique_lock lock(endedMutex);
      while (!ended) {
        if (stopping && !forwarded) {
          host->stopAll(SIGTERM);
          forwarded = true;
        }
        endedWake.wait_for(lock, std::chrono::milliseconds(200));
      }
    }
    waiter.join();
    for (int i = 0; i < running; ++i) {
      Module& m = fleet[static_cast<size_t>(i)];
      runner::ModuleStats s = host->stats(hostIndex[static_cast<size_t>(i)]);
      m.exitCode = s.exitStatus;
      m.cpuSeconds = static_cast<double>(s.cpuUs) / 1e6;
      m.rssMiB = sampler.peakRssMiB(static_cast<size_t>(i));
    }
  }
  while (!host && running > 0) {
    if (stopping && !forwarded) {
      for (const Module& m : fleet) {
        if (m.pid > 0) ::kill(m.pid, SIGTERM);
      }
      forwarded = true;
    }
    int status = 0;
    rusage usage{};
    pid_t pid = ::wait4(-1, &status, 0, &usage);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (Module& m : fleet) {
      if (m.pid == pid) {
        sampler.remove(pid);
        m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        m.rssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
        m.pid = 0;
        --running;
      }
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sampler.stop();

  // What each module put on the wire to the report server, and what the server got of it.
  struct Counts {
    int expected = 0, unsent = 0;
    long received = 0;
  };
  std::vector<Counts> counts(fleet.size());
  for (size_t i = 0; i < fleet.size(); ++i) {
    fs::path net = fleet[i].root / "m" / "trace" / "net.log";
    counts[i].expected = countLines(net, "udp to 203.0.113.10:4411 (", " failed");
    counts[i].unsent = countLines(net, "udp to 203.0.113.10:4411 ", " bytes");
  }
  // Reports still on their way are in a moment later; a shared server under the load of other
  // shards may take longer to commit them, so its counts are asked until they hold or 10 s pass.
  bool countsKnown = true;
  auto receivedAll = [&] {
    bool all = true;
    for (size_t i = 0; i < fleet.size(); ++i) {
      if (fleet[i].pid < 0) continue;
      counts[i].received = counter ? counter->count(fleet[i].imei) : 0;
      all = all && counts[i].received >= counts[i].expected;
    }
    return all;
  };
  if (counter) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receivedAll();
  } else {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::map<std::string, long> now;
      countsKnown = storedCounts(reportApi, now, error);
      if (countsKnown) {
        bool all = true;
        for (size_t i = 0; i < fleet.size(); ++i) {
          auto was = before.find(fleet[i].imei);
          auto is = now.find(fleet[i].imei);
          counts[i].received =
              (is == now.end() ? 0 : is->second) - (was == before.end() ? 0 : was->second);
          all = all && (fleet[i].pid < 0 || counts[i].received >= counts[i].expected);
        }
        if (all) break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!countsKnown) std::fprintf(stderr, "fleet: %s\n", error.c_str());
  }

  std::ofstream summary(root / "fleet-summary.txt");
  summary << "module imei            expected received unsent boots mqtt tls_failed cpu_s "
             "pss_mib rss_mib exit\n";
  ShardTotals t;
  int n = modules;
  // Hosted, what the runners (threads of this process) and the image servers used is shared by
  // all the modules: their boots' own CPU is exact, the rest is divided among them.
  double bootsCpu = 0;
  for (const Module& m : fleet) bootsCpu += m.pid < 0 ? 0 : m.cpuSeconds;
  double ownCpu = cpuSeconds() - identityCpu;
  double hostingCpuShare = processes ? 0 : (ownCpu + sampler.serversCpuSeconds()) / n;
  double cpu = 0, rssMax = 0, pssSum = 0, pssMax = 0;
  for (size_t i = 0; i < fleet.size(); ++i) {
    const Module& m = fleet[i];
    if (m.pid < 0) continue;  // never started
    fs::path trace = m.root / "m" / "trace";
    // Every datagram the module's modem put on the wire to the report server must arrive.
    int e = counts[i].expected;
    int u = counts[i].unsent;
    long r = counts[i].received;
    int b = countLines(trace / "boots.log", " start image ");
    // A session is up when the broker accepted the module's CONNECT.
    int q = countLines(m.root / (processes ? "usb0.log" : "m/usb0.log"), "connection accepted");
    int tf = countLines(trace / "ssl.log", "connect ", "", " failed: ");
    double c = m.cpuSeconds + hostingCpuShare;
    double rss = m.rssMiB;
    double pss = sampler.peakPssMiB(i);
    int code = m.exitCode;
    char line[200];
    std::snprintf(line, sizeof line, "%6d %s %8d %8ld %6d %5d %4d %10d %5.2f %7.1f %7.1f %4d\n",
                  m.index, m.imei.c_str(), e, r, u, b, q, tf, c, pss, rss, code);
    summary << line;
    ++t.modules;
    t.expected += e;
    t.received += r;
    t.unsent += u;
    t.boots += b;
    t.sessions += q;
    t.tlsFailed += tf;
    cpu += c;
    rssMax = std::max(rssMax, rss);
    pssSum += pss;
    pssMax = std::max(pssMax, pss);
    if (r < e) {
      t.lostReports.push_back(
          {{"index", m.index}, {"imei", m.imei}, {"expected", e}, {"received", r}});
    }
    t.fewestExpected = t.fewestExpected < 0 ? e : std::min<long>(t.fewestExpected, e);
    t.mostExpected = std::max<long>(t.mostExpected, e);
    t.fewestReceived = t.fewestReceived < 0 ? r : std::min(t.fewestReceived, r);
    t.mostReceived = std::max(t.mostReceived, r);
    if (q == 0) ++t.withoutSession;
    if (code != 0) {
      ++t.failed;
      t.failedModules.push_back({{"index", m.index}, {"imei", m.imei}, {"exit", code}});
    }
  }
  summary.close();
  int status = countsKnown && t.failed == 0 && t.received == t.expected ? 0 : 1;
  char hostingText[200];
  if (processes) {
    std::snprintf(hostingText, sizeof hostingText, "one vmodule process per module");
  } else {
    std::snprintf(hostingText, sizeof hostingText,
                  "hosted in the fleet's process: the boots' own CPU %.3f s per module, the "
                  "runners', the image servers' and the fleet's %.3f s",
                  bootsCpu / n, hostingCpuShare);
  }
  const std::string hosting = hostingText;
  std::string dropped = counter ? std::to_string(counter->dropped()) +
                                      " dropped by the report server's receive "
                                      "buffer; "
                                : "";
  std::printf(
      "fleet: %d modules for %s of device time (%s clock) in %.1f s of real time%s\n"
      "  reports: %ld expected, %ld received (%ld lost), %zu modules lost some; %ld sends failed "
      "on the modules; %s%ld to %ld expected of one module\n"
      "  boots: %ld; MQTT sessions: %ld (%ld modules without one), failed TLS connects: %ld; "
      "modules that did not end cleanly: %ld\n"
      "  per module: %.2f s of CPU on average; memory (PSS of its processes) %.1f MiB on "
      "average, %.1f MiB at most; largest process %.1f MiB (RSS)\n"
      "  %s; tasks per module: %.1f (%ld at the peak)\n"
      "  against the targets: CPU %.3f s per module (at most %.1f s: %s), PSS %.2f MiB per "
      "module (at most %.1f MiB: %s)\n"
      "  fleet: %.0f MiB at its peak; the machine's available memory fell by %.0f of %.0f MiB; "
      "load average up to %.1f on %u cores\n"
      "  the fleet itself: %.1f s of CPU making the identities, %.1f s serving and sampling\n"
      "  per-module figures: %s\n",
      n, forText.c_str(), clock.c_str(), wall,
      shardText.empty() ? "" : (", shard " + shardText).c_str(), t.expected, t.received,
      t.expected - t.received, t.lostReports.size(), t.unsent, dropped.c_str(),
      std::max(t.fewestExpected, 0L), t.mostExpected, t.boots, t.sessions, t.withoutSession,
      t.tlsFailed, t.failed, cpu / n, pssSum / n, pssMax, rssMax, hosting.c_str(),
      static_cast<double>(sampler.peakTasks()) / n, sampler.peakTasks(), cpu / n, kCpuTargetS,
      cpu / n <= kCpuTargetS ? "met" : "NOT met", pssSum / n, kPssTargetMiB,
      pssSum / n <= kPssTargetMiB ? "met" : "NOT met", sampler.fleetPeakMiB(),
      sampler.availableDropMiB(), sampler.availableAtStartMiB(), sampler.peakLoad(),
      std::thread::hardware_concurrency(), identityCpu, ownCpu,
      (root / "fleet-summary.txt").c_str());

  // The same for adding up the shards (fleet --merge).
  t.cpuSeconds = cpu;
  t.pssMiB = pssSum;
  t.peakMiB = sampler.fleetPeakMiB();
  t.peakTasks = sampler.peakTasks();
  nlohmann::json json = totalsJson(t);
  json["shard"] = shard;
  json["shards"] = shards;
  json["firstModule"] = first;
  json["for"] = forText;
  json["clock"] = clock;
  json["wallSeconds"] = wall;
  json["countsKnown"] = countsKnown;
  json["peakLoad"] = sampler.peakLoad();
  json["hosted"] = !processes;
  json["status"] = status;
  std::ofstream(root / "fleet-summary.json") << json.dump(2) << "\n";
  return status;
}

int main(int argc, char** argv) {
  try {
    return fleetMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "fleet: unexpected exception\n");
    return 1;
  }
}
