// A day of device time of the default scenario in virtual mode, with real peers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "tls_peers.h"

namespace {

// The default scenario with its report server, certificate server and broker on the given ports
// (broker port 9, the discard port where nothing listens: the module runs without an MQTT session
// and restarts on its keep-alive failures, as it does without a broker).
std::string defaultScenarioWithPeers(int reportPort, int httpPort, int httpsPort, int brokerPort) {
  std::ifstream in(std::string(SOURCE_DIR) + "/scenarios/default.scn");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto redirect = [&](const std::string& local, int port) {
    auto pos = s.find(local);
    if (pos != std::string::npos) s.replace(pos, local.size(), "127.0.0.1:" + std::to_string(port));
  };
  redirect("127.0.0.1:4411", reportPort);
  redirect("127.0.0.1:8080", httpPort);
  redirect("127.0.0.1:8443", httpsPort);
  redirect("127.0.0.1:8883", brokerPort);
  return s;
}

// 24 hours of device time against the peers; `withBroker` adds a real mosquitto.
void runDay(benchmark::State& state, bool withBroker) {
  e2e::UdpServer server("ACK:356938035643809");
  vmtest::TempDir www;
  e2e::HttpServer certServer(e2e::certificateTree(www.path()));
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certHttpsServer(www.path(), &tls);
  std::unique_ptr<e2e::Mosquitto> broker;
  if (withBroker) {
    broker = std::make_unique<e2e::Mosquitto>(vmtest::Pki::shared(), "server.example.net");
  }
  double wall = 0;
  for (auto _ : state) {
    vmtest::TempDir dir;
    std::string scenario = (dir.path() / "default.scn").string();
    std::ofstream(scenario) << defaultScenarioWithPeers(
        server.port(), certServer.port(), certHttpsServer.port(), broker ? broker->port() : 9);
    std::string cmd = std::string(VMODULE_PATH) + " --root " + (dir.path() / "m").string() +
                      " --scenario " + scenario + " --for 24h >/dev/null 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("vmodule failed");
    state.SetIterationTime(wall);
  }
  state.counters["wall_s"] = wall;
  state.counters["device_s_per_wall_s"] = 86400.0 / wall;
  state.counters["reports"] = static_cast<double>(server.datagrams().size());
}

void BM_DefaultScenarioFor24Hours(benchmark::State& state) { runDay(state, false); }
BENCHMARK(BM_DefaultScenarioFor24Hours)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// The same day with the broker there: a session all day, a keep-alive every 180 s.
void BM_DefaultScenarioWithBrokerFor24Hours(benchmark::State& state) { runDay(state, true); }
BENCHMARK(BM_DefaultScenarioWithBrokerFor24Hours)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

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
    std::string text =
        defaultScenarioWithPeers(server.port(), certServer.port(), certHttpsServer.port(), 9);
    for (int hour = 20; hour < 30 * 24; hour += 20) {
      text += "coverage-gap " + std::to_string(hour) + "h " + std::to_string(hour) + "h40m\n";
    }
    std::ofstream(scenario) << text;
    std::string root = (dir.path() / "m").string();
    std::string cmd = std::string(VMODULE_PATH) + " --root " + root + " --scenario " + scenario +
                      " --for 720h >/dev/null 2>&1";
    auto t0 = std::chrono::steady_clock::now();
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
