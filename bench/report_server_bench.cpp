// A day of device time against the report server that stores every datagram, side by side with
// the same day against the server as it was before (it printed each report, then answered): what
// storing costs a run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_scenario.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "tls_peers.h"

namespace {

// Wall seconds of one day against a fresh report server `program` started with `args` ("DB": a
// database file of the run's own).
double dayAgainst(const char* program, const std::vector<std::string>& args, int httpPort,
                  int httpsPort, double& reports) {
  vmtest::TempDir dir;
  std::vector<std::string> all = args;
  for (auto& a : all)
    if (a == "DB") a = (dir.path() / "reports.db").string();
  e2e::ReportServer server(program, all, dir.path() / "report_server.log");
  std::string scenario = (dir.path() / "default.scn").string();
  std::ofstream(scenario) << bench::defaultScenarioWithPeers(server.udpPort(), httpPort, httpsPort,
                                                             9);
  std::string cmd = std::string(VMODULE_PATH) + " --root " + (dir.path() / "m").string() +
                    " --scenario " + scenario + " --for 24h >/dev/null 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  // NOLINTNEXTLINE(cert-env33-c): the build's own vmodule on paths of our own
  int rc = std::system(cmd.c_str());
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server.stop();
  std::string log = server.log();
  reports = 0;
  for (size_t pos = 0; (pos = log.find("report_server: IMEI ", pos)) != std::string::npos; ++pos)
    ++reports;
  return rc == 0 ? wall : -1;
}

// Alternating runs, best of each, so that a busy moment of the machine does not land on one side.
void BM_DayAgainstStoringVsPrintingReportServer(benchmark::State& state) {
  vmtest::TempDir www;
  e2e::HttpServer certServer(e2e::certificateTree(www.path()));
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certHttpsServer(www.path(), &tls);
  double printing = 1e9, storing = 1e9, reportsPrinted = 0, reportsStored = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      double p = dayAgainst(PRINTING_REPORT_SERVER_PATH, {"--no-http"}, certServer.port(),
                            certHttpsServer.port(), reportsPrinted);
      double s = dayAgainst(REPORT_SERVER_PATH, {"--db", "DB"}, certServer.port(),
                            certHttpsServer.port(), reportsStored);
      if (p < 0 || s < 0) {
        state.SkipWithError("vmodule failed");
        return;
      }
      printing = std::min(printing, p);
      storing = std::min(storing, s);
    }
    state.SetIterationTime(storing);
  }
  state.counters["printing_s"] = printing;
  state.counters["storing_s"] = storing;
  state.counters["slower_pct"] = 100.0 * (storing - printing) / printing;
  state.counters["reports"] = reportsStored;
  state.counters["reports_printing"] = reportsPrinted;
}
BENCHMARK(BM_DayAgainstStoringVsPrintingReportServer)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
