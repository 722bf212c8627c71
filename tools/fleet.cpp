// fleet: runs many virtual modules side by side, each on its own root with its own IMEI (and, when
// asked, its own key and certificate), with a report server of its own that counts each module's
// reports, and sums up what each module cost.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "fleet_identity.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: fleet --modules N --root DIR [--scenario FILE] [--for DURATION] [--ramp DURATION]\n"
    "             [--clock real|virtual] [--pki DIR]\n";

constexpr const char* kDescription =
    "Runs N virtual modules (vmodule, next to this program), each on DIR/module-<i> with the\n"
    "IMEI of the scenario plus i (its check digit made anew). Module i starts i/N of the ramp\n"
    "after the first, so that the fleet does not connect to its peers in one second. The\n"
    "scenario's report server is replaced by one of the fleet's own, which counts the reports of\n"
    "every module; the other peers (broker, certificate and update servers) are the scenario's,\n"
    "shared by all. At the end a summary: reports expected and received, boots, MQTT sessions,\n"
    "CPU time and peak memory per module (DIR/fleet-summary.txt), the totals on standard output.\n"
    "scripts/fleet.sh (make fleet) starts a fleet with peers of its own, the broker included.";

constexpr const char* kFooter =
    "SIGINT or SIGTERM switch every module off; the summary still follows.\n"
    "\n"
    "Exit status: 0 when every module ended cleanly and every report it sent was received, 1\n"
    "otherwise (or when the identities or the certificate server cannot be made), 2 for bad\n"
    "arguments.";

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
  pid_t pid = -1;
  int status = 0;
  rusage usage{};
};

// What the fleet costs while it runs, sampled every few seconds: the memory of each module
// (the proportional set size of all its processes: the runner, the loaded image and the running
// boot, which share pages; each module is a process group of its own), the machine's available
// memory and its load.
class Sampler {
 public:
  explicit Sampler(size_t modules) : peakPssKiB_(modules, 0) {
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
  double peakPssMiB(size_t index) {
    std::lock_guard lock(mutex_);
    return static_cast<double>(peakPssKiB_[index]) / 1024.0;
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
  // The process group of a process, or 0.
  static pid_t groupOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    std::getline(in, text);
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    return static_cast<pid_t>(group);
  }
  static long pssKiB(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return 0;
  }
  void sample() {
    std::map<pid_t, size_t> groups;
    {
      std::lock_guard lock(mutex_);
      groups = groups_;
    }
    std::map<size_t, long> pss;
    if (!groups.empty()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        auto it = groups.find(groupOf(pid));
        if (it != groups.end()) pss[it->second] += pssKiB(pid);
      }
    }
    long available = memAvailableKiB();
    double load = loadAverage();
    std::lock_guard lock(mutex_);
    long total = 0;
    for (const auto& [index, kib] : pss) {
      peakPssKiB_[index] = std::max(peakPssKiB_[index], kib);
      total += kib;
    }
    fleetPeakKiB_ = std::max(fleetPeakKiB_, total);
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

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::map<pid_t, size_t> groups_;
  std::vector<long> peakPssKiB_;
  long fleetPeakKiB_ = 0;
  long availableAtStart_ = 0;
  long availableKiB_ = 0;
  double peakLoad_ = 0;
  std::thread thread_;
};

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

// A file opened by a module's process in place of a standard stream.
void redirect(int stream, const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dup2(fd, stream);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int modules = 0;
  fs::path root;
  fs::path pki;
  std::string scenarioText;
  std::string forText = "5m";
  vm::DeviceTime ramp = 60000000;  // 60 s
  std::string clock = "real";
  {
    CLI::App app{kDescription, "fleet"};
    cmdline::conventions(app, kUsage);
    app.footer(kFooter);
    std::string scenarioFile, rampText;
    app.add_option("--modules", modules, "how many modules (1 to 5000). Required.")
        ->type_name("N")
        ->required()
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          int n = 0;
          auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          bool ok = !v.empty() && ec == std::errc() && at == v.data() + v.size();
          return ok && n >= 1 && n <= 5000 ? "" : "needs a number from 1 to 5000, not " + v;
        }));
    app.add_option("--root", root, "where the module roots go; wiped first. Required.")
        ->type_name("DIR")
        ->required();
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
    app.add_option("--pki", pki,
                   "give every module an identity of its own: a key and a certificate\n"
                   "(common name: its IMEI) signed by DIR/ca.crt and DIR/ca.key, the CA\n"
                   "the broker checks its clients against. The fleet then serves the\n"
                   "certificates itself, each module its own, over HTTPS with the\n"
                   "certificate server identity of the build (provisioning-pki/ next to\n"
                   "this program), and the modules download them on their first run.")
        ->type_name("DIR");
    if (auto done = cmdline::parse(app, argc, argv)) return *done;
    if (!rampText.empty()) vm::parseDuration(rampText, ramp);
    root = fs::absolute(root);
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

  std::vector<Module> fleet(static_cast<size_t>(modules));
  for (int i = 0; i < modules; ++i) {
    Module& m = fleet[static_cast<size_t>(i)];
    m.index = i;
    m.imei = imeiFor(base.imei, i);
    m.root = root / ("module-" + std::to_string(i));
  }

  // Identities of their own, and the certificate server that gives each module its own.
  double identityCpu = 0;
  std::unique_ptr<fleet::CertificateServer> certificates;
  std::vector<int> certificatePorts;
  if (!pki.empty()) {
    fleet::DeviceCa ca;
    if (!ca.load(pki, error)) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 2;
    }
    std::vector<std::string> imeis;
    for (const Module& m : fleet) imeis.push_back(m.imei);
    std::fprintf(stderr, "fleet: making %d keys and certificates\n", modules);
    std::vector<fleet::Identity> identities;
    int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u));
    bool issued = fleet::issueAll(ca, imeis, threads, identities, error);
    identityCpu = cpuSeconds();
    if (!issued) {
      std::fprintf(stderr, "fleet: %s\n", error.c_str());
      return 1;
    }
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
      certificatePorts.push_back(port);
    }
    certificates->start();
  }

  ReportCounter reports;
  // The scenario as it stands, its report server replaced by ours (and its certificate server,
  // with identities of their own): the first map of a destination holds, so ours come first.
  std::string common;
  {
    std::istringstream in(scenarioText);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("map 203.0.113.10:4411 ", 0) == 0) continue;
      common += line + "\n";
    }
  }
  const std::string reportMap =
      "map 203.0.113.10:4411 127.0.0.1:" + std::to_string(reports.port()) + "\n";

  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Sampler sampler(fleet.size());
  auto t0 = std::chrono::steady_clock::now();
  int running = 0;
  for (int i = 0; i < modules && !stopping; ++i) {
    Module& m = fleet[static_cast<size_t>(i)];
    fs::create_directories(m.root);
    fs::path scenario = m.root / "fleet.scn";
    {
      std::ofstream out(scenario);
      out << reportMap;
      if (!certificatePorts.empty()) {
        out << "map server.example.net:443 127.0.0.1:" << certificatePorts[static_cast<size_t>(i)]
            << "\n";
      }
      out << common << "imei " << m.imei << "\n";
    }
    auto startAt = t0 + std::chrono::microseconds(ramp * static_cast<unsigned>(i) /
                                                  static_cast<unsigned>(modules));
    std::this_thread::sleep_until(startAt);
    std::string out = (m.root / "usb0.log").string();
    std::string err = (m.root / "vmodule.log").string();
    std::vector<std::string> args{vmodule.string(), "--root",          (m.root / "m").string(),
                                  "--scenario",     scenario.string(), "--for",
                                  forText,          "--clock",         clock};
    std::vector<char*> a;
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
      std::fprintf(stderr, "fleet: cannot start module %d: %s\n", i, std::strerror(errno));
    }
  }
  std::fprintf(stderr, "fleet: %d modules started\n", running);
  bool forwarded = false;
  while (running > 0) {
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
        m.status = status;
        m.usage = usage;
        m.pid = 0;
        --running;
      }
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sampler.stop();
  // Reports still on their way are in by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::ofstream summary(root / "fleet-summary.txt");
  summary << "module imei            expected received unsent boots mqtt tls_failed cpu_s "
             "pss_mib rss_mib exit\n";
  long expected = 0, received = 0, unsent = 0, boots = 0, sessions = 0, tlsFailed = 0;
  long short_ = 0, failed = 0, withoutSession = 0;
  int fewest = INT32_MAX, most = 0;  // reports of one module: all run the same scenario
  double cpu = 0, rssMax = 0, pssSum = 0, pssMax = 0;
  for (const Module& m : fleet) {
    if (m.pid < 0) continue;  // never started
    fs::path trace = m.root / "m" / "trace";
    // Every datagram the module's modem put on the wire to the report server must arrive.
    int e = countLines(trace / "net.log", "udp to 203.0.113.10:4411 (", " failed");
    int u = countLines(trace / "net.log", "udp to 203.0.113.10:4411 ", " bytes");
    int r = reports.count(m.imei);
    int b = countLines(trace / "boots.log", " start image ");
    // A session is up when the broker accepted the module's CONNECT.
    int q = countLines(m.root / "usb0.log", "connection accepted");
    int tf = countLines(trace / "ssl.log", "connect ", "", " failed: ");
    double c = static_cast<double>(m.usage.ru_utime.tv_sec + m.usage.ru_stime.tv_sec) +
               static_cast<double>(m.usage.ru_utime.tv_usec + m.usage.ru_stime.tv_usec) / 1e6;
    double rss = static_cast<double>(m.usage.ru_maxrss) / 1024.0;
    double pss = sampler.peakPssMiB(static_cast<size_t>(m.index));
    int code = WIFEXITED(m.status) ? WEXITSTATUS(m.status) : 128 + WTERMSIG(m.status);
    char line[200];
    std::snprintf(line, sizeof line, "%6d %s %8d %8d %6d %5d %4d %10d %5.2f %7.1f %7.1f %4d\n",
                  m.index, m.imei.c_str(), e, r, u, b, q, tf, c, pss, rss, code);
    summary << line;
    expected += e;
    received += r;
    unsent += u;
    boots += b;
    sessions += q;
    tlsFailed += tf;
    cpu += c;
    rssMax = std::max(rssMax, rss);
    pssSum += pss;
    pssMax = std::max(pssMax, pss);
    if (r < e) ++short_;
    fewest = std::min(fewest, e);
    most = std::max(most, e);
    if (q == 0) ++withoutSession;
    if (code != 0) ++failed;
  }
  int n = modules;
  double ownCpu = cpuSeconds() - identityCpu;
  std::printf(
      "fleet: %d modules for %s of device time (%s clock) in %.1f s of real time\n"
      "  reports: %ld expected, %ld received (%ld lost), %ld modules lost some; %ld sends failed "
      "on the modules; %lu dropped by the report server's receive buffer; %d to %d "
      "expected of one module\n"
      "  boots: %ld; MQTT sessions: %ld (%ld modules without one), failed TLS connects: %ld; "
      "modules that did not end cleanly: %ld\n"
      "  per module: %.2f s of CPU on average; memory (PSS of its processes) %.1f MiB on "
      "average, %.1f MiB at most; largest process %.1f MiB (RSS)\n"
      "  fleet: %.0f MiB at its peak; the machine's available memory fell by %.0f of %.0f MiB; "
      "load average up to %.1f on %u cores\n"
      "  the fleet itself: %.1f s of CPU making the identities, %.1f s serving and sampling\n"
      "  per-module figures: %s\n",
      n, forText.c_str(), clock.c_str(), wall, expected, received, expected - received, short_,
      unsent, reports.dropped(), most == 0 ? 0 : fewest, most, boots, sessions, withoutSession,
      tlsFailed, failed, cpu / n, pssSum / n, pssMax, rssMax, sampler.fleetPeakMiB(),
      sampler.availableDropMiB(), sampler.availableAtStartMiB(), sampler.peakLoad(),
      std::thread::hardware_concurrency(), identityCpu, ownCpu,
      (root / "fleet-summary.txt").c_str());
  return failed == 0 && received == expected ? 0 : 1;
}
