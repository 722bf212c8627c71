// fleet: runs many virtual modules side by side, each on its own root with its own IMEI, with one
// report server of its own that counts what each module's reports, and sums up what each cost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelp =
    "usage: fleet --modules N --root DIR [--scenario FILE] [--for DURATION] [--ramp DURATION]\n"
    "             [--clock real|virtual]\n"
    "\n"
    "Runs N virtual modules (vmodule, next to this program), each on DIR/module-<i> with the\n"
    "IMEI of the scenario plus i (its check digit made anew). Module i starts i/N of the ramp\n"
    "after the first, so that the fleet does not connect to its peers in one second. The\n"
    "scenario's report server is replaced by one of the fleet's own, which counts the reports of\n"
    "every module; the other peers (broker, certificate and update servers) are the scenario's,\n"
    "shared by all. At the end a summary: reports sent and received, boots, MQTT sessions, CPU\n"
    "time and peak memory per module (DIR/fleet-summary.txt), the totals on standard output.\n"
    "\n"
    "  --modules N        how many modules (1 to 5000).\n"
    "  --root DIR         where the module roots go; wiped first.\n"
    "  --scenario FILE    the world of every module (default: the embedded default scenario).\n"
    "  --for DURATION     device time each module runs (default 5m).\n"
    "  --ramp DURATION    real time over which the starts are spread (default 60s).\n"
    "  --clock MODE       real (default: device time is wall time) or virtual.\n"
    "\n"
    "SIGINT or SIGTERM switch every module off; the summary still follows.\n";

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
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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

 private:
  void serve() {
    char buf[2048];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 15) continue;
      std::string imei(buf, 15);
      {
        std::lock_guard lock(mutex_);
        ++counts_[imei];
      }
      std::string reply = "ACK:" + imei;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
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

int countLines(const fs::path& file, const std::string& has, const std::string& hasNot = "") {
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(has) != std::string::npos &&
        (hasNot.empty() || line.find(hasNot) == std::string::npos)) {
      ++n;
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int modules = 0;
  fs::path root;
  std::string scenarioText;
  std::string forText = "5m";
  vm::DeviceTime ramp = 60000000;  // 60 s
  std::string clock = "real";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fleet: %s needs a value\n\n%s", arg.c_str(), kHelp);
      return 2;
    }
    std::string v = argv[++i];
    vm::DeviceTime d = 0;
    if (arg == "--modules") {
      modules = std::atoi(v.c_str());
    } else if (arg == "--root") {
      root = fs::absolute(v);
    } else if (arg == "--scenario") {
      std::ifstream in(v);
      if (!in) {
        std::fprintf(stderr, "fleet: no scenario file %s\n", v.c_str());
        return 2;
      }
      std::stringstream text;
      text << in.rdbuf();
      scenarioText = text.str();
    } else if (arg == "--for" && vm::parseDuration(v, d) && d > 0) {
      forText = v;
    } else if (arg == "--ramp" && vm::parseDuration(v, d)) {
      ramp = d;
    } else if (arg == "--clock" && (v == "real" || v == "virtual")) {
      clock = v;
    } else {
      std::fprintf(stderr, "fleet: bad option %s %s\n\n%s", arg.c_str(), v.c_str(), kHelp);
      return 2;
    }
  }
  if (modules < 1 || modules > 5000 || root.empty()) {
    std::fprintf(stderr, "fleet: --modules (1 to 5000) and --root are required\n\n%s", kHelp);
    return 2;
  }
  if (scenarioText.empty()) scenarioText = std::string(vm::defaultScenarioText());
  vm::Scenario base;
  std::string error;
  if (!vm::parseScenario(scenarioText, base, error)) {
    std::fprintf(stderr, "fleet: %s\n", error.c_str());
    return 2;
  }
  fs::path vmodule = fs::canonical("/proc/self/exe").parent_path() / "vmodule";

  ReportCounter reports;
  // The scenario as it stands, its report server replaced by ours; later lines win.
  std::string common;
  {
    std::istringstream in(scenarioText);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("map 203.0.113.10:4411 ", 0) == 0) continue;
      common += line + "\n";
    }
    common += "map 203.0.113.10:4411 127.0.0.1:" + std::to_string(reports.port()) + "\n";
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::vector<Module> fleet(static_cast<size_t>(modules));
  auto t0 = std::chrono::steady_clock::now();
  int running = 0;
  for (int i = 0; i < modules && !stopping; ++i) {
    Module& m = fleet[static_cast<size_t>(i)];
    m.index = i;
    m.imei = imeiFor(base.imei, i);
    m.root = root / ("module-" + std::to_string(i));
    fs::create_directories(m.root);
    fs::path scenario = m.root / "fleet.scn";
    std::ofstream(scenario) << common << "imei " << m.imei << "\n";
    auto startAt = t0 + std::chrono::microseconds(ramp * static_cast<unsigned>(i) /
                                                  static_cast<unsigned>(modules));
    std::this_thread::sleep_until(startAt);
    std::string out = (m.root / "usb0.log").string();
    std::string err = (m.root / "vmodule.log").string();
    std::vector<std::string> args{vmodule.string(), "--root",          (m.root / "m").string(),
                                  "--scenario",     scenario.string(), "--for",
                                  forText,          "--clock",         clock};
    m.pid = ::fork();
    if (m.pid == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      std::vector<char*> a;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      std::_Exit(127);
    }
    if (m.pid > 0) ++running;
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
        m.status = status;
        m.usage = usage;
        m.pid = 0;
        --running;
      }
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Reports still on their way are in by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::ofstream summary(root / "fleet-summary.txt");
  summary << "module imei            sent received boots mqtt cpu_s  rss_mib exit\n";
  long sent = 0, received = 0, boots = 0, sessions = 0, short_ = 0, failed = 0;
  double cpu = 0, rssMax = 0;
  for (const Module& m : fleet) {
    if (m.imei.empty()) continue;
    fs::path trace = m.root / "m" / "trace";
    int s = countLines(trace / "net.log", "udp to 203.0.113.10:4411 (", " failed");
    int r = reports.count(m.imei);
    int b = countLines(trace / "boots.log", " start image ");
    int q = countLines(trace / "ssl.log", " connect ", " failed: ");
    double c = static_cast<double>(m.usage.ru_utime.tv_sec + m.usage.ru_stime.tv_sec) +
               static_cast<double>(m.usage.ru_utime.tv_usec + m.usage.ru_stime.tv_usec) / 1e6;
    double rss = static_cast<double>(m.usage.ru_maxrss) / 1024.0;
    int code = WIFEXITED(m.status) ? WEXITSTATUS(m.status) : 128 + WTERMSIG(m.status);
    char line[160];
    std::snprintf(line, sizeof line, "%6d %s %5d %8d %5d %4d %6.2f %7.1f %4d\n", m.index,
                  m.imei.c_str(), s, r, b, q, c, rss, code);
    summary << line;
    sent += s;
    received += r;
    boots += b;
    sessions += q;
    cpu += c;
    rssMax = std::max(rssMax, rss);
    if (r < s) ++short_;
    if (code != 0) ++failed;
  }
  int n = modules;
  std::printf(
      "fleet: %d modules for %s of device time (%s clock) in %.1f s of real time\n"
      "  reports: %ld sent, %ld received (%ld lost), %ld modules lost some\n"
      "  boots: %ld; MQTT sessions: %ld; modules that did not end cleanly: %ld\n"
      "  per module: %.2f s of CPU on average, peak memory %.1f MiB at most\n"
      "  per-module figures: %s\n",
      n, forText.c_str(), clock.c_str(), wall, sent, received, sent - received, short_, boots,
      sessions, failed, cpu / n, rssMax, (root / "fleet-summary.txt").c_str());
  return failed == 0 && received == sent ? 0 : 1;
}
