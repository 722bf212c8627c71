// A day of device time of the default scenario in virtual mode, with a real report server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "module_fixture.h"
#include "peers.h"

namespace {

std::string defaultScenarioWithServer(int port) {
  std::ifstream in(std::string(SOURCE_DIR) + "/scenarios/default.scn");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const std::string local = "127.0.0.1:4411";
  auto pos = s.find(local);
  if (pos != std::string::npos) s.replace(pos, local.size(), "127.0.0.1:" + std::to_string(port));
  return s;
}

void BM_DefaultScenarioFor24Hours(benchmark::State& state) {
  e2e::UdpServer server("ACK:356938035643809");
  double wall = 0;
  for (auto _ : state) {
    vmtest::TempDir dir;
    std::string scenario = (dir.path() / "default.scn").string();
    std::ofstream(scenario) << defaultScenarioWithServer(server.port());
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
BENCHMARK(BM_DefaultScenarioFor24Hours)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
