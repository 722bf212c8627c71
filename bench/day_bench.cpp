// A day of device time of the default scenario in virtual mode, with real peers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
std::string defaultScenarioWithPeers(int reportPort, int httpPort, int brokerPort) {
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
  redirect("127.0.0.1:8883", brokerPort);
  return s;
}

// 24 hours of device time against the peers; `withBroker` adds a real mosquitto.
void runDay(benchmark::State& state, bool withBroker) {
  e2e::UdpServer server("ACK:356938035643809");
  vmtest::TempDir www;
  e2e::HttpServer certServer(e2e::certificateTree(www.path()));
  std::unique_ptr<e2e::Mosquitto> broker;
  if (withBroker) {
    broker = std::make_unique<e2e::Mosquitto>(vmtest::Pki::shared(), "server.example.net");
  }
  double wall = 0;
  for (auto _ : state) {
    vmtest::TempDir dir;
    std::string scenario = (dir.path() / "default.scn").string();
    std::ofstream(scenario) << defaultScenarioWithPeers(server.port(), certServer.port(),
                                                        broker ? broker->port() : 9);
    std::string cmd = std::string(VMODULE_PATH) + " --root " + (dir.path() / "m").string() +
                      " --scenario " + scenario + " --for 24h >" + (dir.path() / "usb0.log").string() +
                      " 2>/dev/null";
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("vmodule failed");
    // BENCH_KEEP=DIR keeps the day's USB0 log and traces, to compare two builds' days.
    if (const char* keep = std::getenv("BENCH_KEEP")) {
      std::filesystem::path to = std::filesystem::path(keep) / (withBroker ? "broker" : "alone");
      std::filesystem::remove_all(to);
      std::filesystem::create_directories(to);
      std::filesystem::copy(dir.path() / "m" / "trace", to / "trace",
                            std::filesystem::copy_options::recursive);
      std::filesystem::copy(dir.path() / "usb0.log", to / "usb0.log");
    }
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

}  // namespace
