// A day of device time of the default scenario in virtual mode, with real peers, without and with
// the broker, side by side with the floor of the same run: what the day's real work costs at the
// least (its boots, TLS handshakes, refused connection attempts, UDP round trips and plain HTTP
// requests, each timed alone).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_scenario.h"
#include "boot_protocol.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "secure_socket.h"
#include "tls_peers.h"

namespace {

using Seconds = std::chrono::duration<double>;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median real time of `n` runs of `once`.
double timed(int n, const std::function<void()>& once) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    once();
    t.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
  }
  return median(t);
}

// What one day did, as its traces tell.
struct Day {
  double wall = 0;
  bool ok = false;
  int boots = 0;
  int handshakes = 0;  // TLS connections made
  int refused = 0;     // connection attempts that failed
  int reports = 0;     // UDP reports the report server received
  int requests = 0;    // plain HTTP requests (the update check of every boot)
};

int countLines(const std::string& text, const std::string& has, const std::string& hasNot = "") {
  int n = 0;
  for (const auto& line : e2e::lines(text)) {
    if (line.find(has) != std::string::npos &&
        (hasNot.empty() || line.find(hasNot) == std::string::npos)) {
      ++n;
    }
  }
  return n;
}

// BENCH_FOR=DURATION runs that much device time instead of a day (a shorter one to profile).
std::string dayLength() {
  const char* length = std::getenv("BENCH_FOR");
  return length != nullptr && *length != '\0' ? length : "24h";
}

// The peers of a day. Without a broker the module's connections go to the discard port.
class World {
 public:
  explicit World(bool withBroker)
      : reports_("ACK:356938035643809"),
        certServer_(e2e::certificateTree(www_.path())),
        tls_(e2e::provisioningServer()),
        certHttpsServer_(www_.path(), &tls_) {
    if (withBroker) {
      broker_ = std::make_unique<e2e::Mosquitto>(vmtest::Pki::shared(), "server.example.net");
    }
  }
  int brokerPort() const { return broker_ ? broker_->port() : 9; }
  int certPort() const { return certServer_.port(); }
  int reportPort() const { return reports_.port(); }

  // 24 hours of device time on a fresh root.
  Day runDay(const char* keepAs) {
    Day day;
    vmtest::TempDir dir;
    std::string scenario = (dir.path() / "default.scn").string();
    std::ofstream(scenario) << bench::defaultScenarioWithPeers(
        reports_.port(), certServer_.port(), certHttpsServer_.port(), brokerPort());
    size_t reportsBefore = reports_.datagrams().size();
    // BENCH_PREFIX=COMMAND runs the runner under it (strace -c, /usr/bin/time ...).
    const char* prefix = std::getenv("BENCH_PREFIX");
    std::string cmd = std::string(prefix != nullptr ? prefix : "") + " " + VMODULE_PATH +
                      " --root " + (dir.path() / "m").string() + " --scenario " + scenario +
                      " --for " + dayLength() + " >" + (dir.path() / "usb0.log").string() +
                      " 2>/dev/null";
    auto t0 = std::chrono::steady_clock::now();
    // NOLINTNEXTLINE(cert-env33-c): the build's own vmodule on paths of our own
    int rc = std::system(cmd.c_str());
    day.wall = Seconds(std::chrono::steady_clock::now() - t0).count();
    day.ok = rc == 0;
    std::filesystem::path trace = dir.path() / "m" / "trace";
    day.boots = countLines(e2e::readFile(trace / "boots.log"), " start image ");
    std::string ssl = e2e::readFile(trace / "ssl.log");
    day.handshakes = countLines(ssl, " connect ", " failed: ");
    day.refused = countLines(ssl, " connect ") - day.handshakes;
    day.requests = countLines(e2e::readFile(trace / "http.log"), " GET http://");
    day.reports = static_cast<int>(reports_.datagrams().size() - reportsBefore);
    // BENCH_KEEP=DIR keeps the day's USB0 log and traces, to compare two builds' days.
    if (const char* keep = std::getenv("BENCH_KEEP")) {
      std::filesystem::path to = std::filesystem::path(keep) / keepAs;
      std::filesystem::remove_all(to);
      std::filesystem::create_directories(to);
      std::filesystem::copy(trace, to / "trace", std::filesystem::copy_options::recursive);
      std::filesystem::copy(dir.path() / "usb0.log", to / "usb0.log");
    }
    return day;
  }

 private:
  e2e::UdpServer reports_;
  vmtest::TempDir www_;
  e2e::HttpServer certServer_;
  const e2e::TlsIdentity tls_;
  e2e::HttpServer certHttpsServer_;
  std::unique_ptr<e2e::Mosquitto> broker_;
};

// One boot forked from the loaded image, as the runner starts it: the image as a fork server,
// each boot asked for its version only, so that the child ends at once.
double forkFloor(int n) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  std::string image = TRACKER_IMAGE_PATH;
  std::string fdText = std::to_string(pair[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::fcntl(pair[1], F_SETFD, 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    (void)::setenv("LD_BIND_NOW", "1", 1);  // unbound, the day only runs slower
    char* argv[] = {image.data(), const_cast<char*>(vm::kServeFlag), fdText.data(), nullptr};
    ::execv(argv[0], argv);
    std::_Exit(127);
  }
  ::close(pair[1]);
  char buf[256];
  double t = 0;
  if (pid > 0 && ::recv(pair[0], buf, sizeof buf, 0) > 0) {
    std::string request = image + '\0' + "--version" + '\0';
    std::vector<double> each;
    for (int i = 0; i < n; ++i) {
      // A boot of the day runs for milliseconds, while the server forks the next one and readies
      // it: the floor's boots are given that time, untimed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      each.push_back(timed(1, [&] {
        ::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL);
        ::recv(pair[0], buf, sizeof buf, 0);  // started
        ::recv(pair[0], buf, sizeof buf, 0);  // ended
      }));
    }
    t = median(each);
  }
  ::close(pair[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return t;
}

// One TLS connection to the broker with the device's credentials, as the modem makes it.
double handshakeFloor(int n, int brokerPort) {
  const vmtest::Pki& pki = vmtest::Pki::shared();
  vm::TlsTarget target{"127.0.0.1", brokerPort, "server.example.net", vm::TlsVersion::Tls12, true};
  std::string ca = vmtest::Pki::read(pki.caCert());
  std::string cert = vmtest::Pki::read(pki.deviceCert());
  std::string key = vmtest::Pki::read(pki.deviceKey());
  vm::TlsCredentials credentials{ca, cert, key};
  return timed(n, [&] {
    vm::SecureSocket socket(vm::module().trace(), vm::module().clock());
    std::string why;
    socket.open(target, credentials, why);
    socket.close();
  });
}

// One connection attempt to a port where nothing listens, told as the module tells it on loopback:
// by asking the kernel for a listener there, which costs a third of a refused connect.
double refusedFloor(int n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return timed(n, [&] { benchmark::DoNotOptimize(vm::nobodyListensAt(to)); });
}

// One plain HTTP request for a file the server does not have, as every boot's update check makes
// it: a connection of its own, the request, the answer to its end. A day's requests are a boot
// apart, about 10 ms, and the server idles in between: back to back, Python's server answers in
// half the time it takes after a pause. The floor's requests are given that pause, untimed.
double httpFloor(int n, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request =
      "GET /TrackFirmware/norvane/4G/pelmar/version.txt HTTP/1.1\r\nHost: server.example.net\r\n"
      "Accept: */*\r\n\r\n";
  std::vector<double> each;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    each.push_back(timed(1, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char answer[4096];
        while (::recv(fd, answer, sizeof answer, 0) > 0) {
        }
      }
      ::close(fd);
    }));
  }
  return median(each);
}

// One report and its answer, as the firmware sends it: a socket of its own each time.
double udpFloor(int n, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string report = "356938035643809$GPRMC,080000.00,A,2836.834,N,07712.540,E,21.6,,,,*00";
  return timed(n, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char reply[64];
    ::recvfrom(fd, reply, sizeof reply, 0, nullptr, nullptr);
    ::close(fd);
  });
}

// Both days, interleaved, BENCH_DAYS times each (default 7), with their medians, the floor of
// each (its own counts times the costs measured here) and the ratio of the day to its floor.
void BM_DayWithoutAndWithBroker(benchmark::State& state) {
  // NOLINTNEXTLINE(cert-err34-c): not a number is 0: one day
  int runs = std::max(1, std::atoi(std::getenv("BENCH_DAYS") ? std::getenv("BENCH_DAYS") : "7"));
  World alone(false);
  World withBroker(true);
  std::vector<Day> alones, brokers;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      alones.push_back(alone.runDay("alone"));
      brokers.push_back(withBroker.runDay("broker"));
    }
  }
  double fork = forkFloor(200);
  double handshake = handshakeFloor(50, withBroker.brokerPort());
  double refused = refusedFloor(500);
  double udp = udpFloor(500, alone.reportPort());
  double http = httpFloor(50, alone.certPort());

  struct Row {
    const char* name;
    double wall;
    Day day;
    double floor;
  };
  auto rowOf = [&](const char* name, const std::vector<Day>& days) {
    std::vector<double> walls;
    bool ok = true;
    for (const Day& d : days) {
      walls.push_back(d.wall);
      ok = ok && d.ok;
    }
    if (!ok) state.SkipWithError("vmodule failed");
    Day last = days.back();
    double floor = last.boots * fork + last.handshakes * handshake + last.refused * refused +
                   last.reports * udp + last.requests * http;
    return Row{name, median(walls), last, floor};
  };
  Row rows[] = {rowOf("without broker", alones), rowOf("with broker", brokers)};
  std::printf("\nA day of device time (24 h, default scenario), median of %d interleaved runs:\n",
              runs);
  std::printf("  %-15s %8s %8s %6s %6s %11s %8s %8s %9s\n", "", "wall s", "floor s", "ratio",
              "boots", "handshakes", "refused", "reports", "requests");
  for (const Row& r : rows) {
    std::printf("  %-15s %8.3f %8.3f %6.1f %6d %11d %8d %8d %9d\n", r.name, r.wall, r.floor,
                r.floor > 0 ? r.wall / r.floor : 0, r.day.boots, r.day.handshakes, r.day.refused,
                r.day.reports, r.day.requests);
  }
  std::printf(
      "  floor: %.1f us a forked boot, %.1f us a TLS handshake, %.1f us a refused attempt, "
      "%.1f us a UDP round trip, %.1f us a plain HTTP request\n\n",
      fork * 1e6, handshake * 1e6, refused * 1e6, udp * 1e6, http * 1e6);
  (void)std::fflush(stdout);  // a table on a terminal, nothing to do if it fails
  state.SetIterationTime(rows[0].wall + rows[1].wall);
  state.counters["alone_s"] = rows[0].wall;
  state.counters["alone_floor_s"] = rows[0].floor;
  state.counters["broker_s"] = rows[1].wall;
  state.counters["broker_floor_s"] = rows[1].floor;
}
BENCHMARK(BM_DayWithoutAndWithBroker)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// Thirty days of the default scenario (no broker) with a coverage gap of 40 minutes every 20
// hours: boots in a gap are the longest silences of the watchdog line by design, and the
// default's tolerance takes them; "starved" counts the STARVED lines of the watchdog trace (0
// when every silence was a start-up within the tolerance).
void BM_DefaultScenarioWithCoverageGapsFor30Days(benchmark::State& state) {
  e2e::UdpServer server("ACK:356938035643809");
  vmtest::TempDir www;
  e2e::HttpServer certServer(e2e::certificateTree(www.path()));
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certHttpsServer(www.path(), &tls);
  double wall = 0;
  int starved = 0;
  for (auto _ : state) {
    vmtest::TempDir dir;
    std::string scenario = (dir.path() / "month.scn").string();
    std::string text = bench::defaultScenarioWithPeers(server.port(), certServer.port(),
                                                       certHttpsServer.port(), 9);
    for (int hour = 20; hour < 30 * 24; hour += 20) {
      text += "coverage-gap " + std::to_string(hour) + "h " + std::to_string(hour) + "h40m\n";
    }
    std::ofstream(scenario) << text;
    std::string root = (dir.path() / "m").string();
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per simulated month
    std::string cmd = std::string(VMODULE_PATH) + " --root " + root + " --scenario " + scenario +
                      " --for 720h >/dev/null 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    // NOLINTNEXTLINE(cert-env33-c): the build's own vmodule on paths of our own
    int rc = std::system(cmd.c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("vmodule failed");
    starved = e2e::occurrences(e2e::readFile(root + "/trace/watchdog.log"), "STARVED");
    state.SetIterationTime(wall);
  }
  state.counters["wall_s"] = wall;
  state.counters["starved"] = starved;
}
BENCHMARK(BM_DefaultScenarioWithCoverageGapsFor30Days)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
