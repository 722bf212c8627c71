// The page of a fleet's database: a million reports of twenty devices, served by the report
// server alone (no UDP port) and opened in headless Chromium (bench/page_time.py, in real time).
// The page records on its <body> when it drew the device list and the selected device's track;
// the benchmark prints that time (from the start of the navigation) and the database's size.
// BENCH_PAGE_DB=FILE keeps (and reuses) the database.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "nmea_text.h"
#include "report_decode.h"
#include "report_store.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDevices = 20;
constexpr int kReportsPerDevice = 50000;  // a report every 10 s: almost six days each

// "ddmm.mmmm" or "dddmm.mmmm" of a coordinate in degrees.
std::string nmeaAngle(double degrees, int width) {
  double whole = std::floor(degrees);
  char text[32];
  std::snprintf(text, sizeof text, "%0*d%07.4f", width, static_cast<int>(whole),
                (degrees - whole) * 60);
  return text;
}

// The fleet's database: each device drives a loop of its own around Delhi, a fix every 10 s,
// one in every 500 reports received late (as from the backlog).
bool fillDatabase(const fs::path& file, std::string& error) {
  std::unique_ptr<report::ReportWriter> writer = report::ReportWriter::open(file, error);
  if (!writer) return false;
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(8);
  std::vector<report::Received> batch;
  std::vector<report::Stored> outcomes;
  for (int i = 0; i < kReportsPerDevice; ++i) {
    for (int d = 0; d < kDevices; ++d) {
      auto at = start + std::chrono::seconds(10LL * i);
      auto day = std::chrono::floor<std::chrono::days>(at);
      std::chrono::year_month_day ymd{day};
      std::chrono::hh_mm_ss hms{at - day};
      double a = (i + d * 997) * 0.0004;
      double lat = 28.6 + 0.05 * d / kDevices + 0.08 * std::sin(a);
      double lon = 77.2 + 0.08 * std::cos(a);
      char time[16], date[16];
      std::snprintf(time, sizeof time, "%02d%02d%02d.000", static_cast<int>(hms.hours().count()),
                    static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
      std::snprintf(date, sizeof date, "%02u%02u%02d", static_cast<unsigned>(ymd.day()),
                    static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()) % 100);
      std::string sentence =
          vmtest::withChecksum("$GPRMC," + std::string(time) + ",A," + nmeaAngle(lat, 2) + ",N," +
                               nmeaAngle(lon, 3) + ",E,21.60,256.74," + date + ",,,A");
      std::string imei = std::to_string(356938035640000LL + d * 17LL);
      report::Received r;
      r.raw = imei + sentence;
      r.decoded = report::decode(r.raw);
      int lateBy = i % 500 == 0 ? 3600 : 1;
      r.receivedAt = report::isoTime(at + std::chrono::seconds(lateBy));
      r.source = "127.0.0.1:40000";
      batch.push_back(std::move(r));
    }
    if (batch.size() >= 20000 || i + 1 == kReportsPerDevice) {
      if (!writer->store(batch, outcomes, error)) return false;
      batch.clear();
    }
  }
  return true;
}

void BM_PageOfAMillionReports(benchmark::State& state) {
  std::string chromium = std::getenv("CHROMIUM") ? std::getenv("CHROMIUM") : CHROMIUM_PATH;
  if (chromium.empty() || !fs::exists(chromium)) {
    state.SkipWithError("no Chromium (scripts/bootstrap.sh installs it)");
    return;
  }
  fs::path work = fs::temp_directory_path() / ("page-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const char* keep = std::getenv("BENCH_PAGE_DB");
  fs::path db = keep ? fs::path(keep) : work / "fleet.db";
  if (!fs::exists(db)) {
    std::string error;
    auto began = std::chrono::steady_clock::now();
    if (!fillDatabase(db, error)) {
      state.SkipWithError(("cannot make the database: " + error).c_str());
      return;
    }
    std::fprintf(stderr, "page bench: %d reports stored in %s in %.1f s\n",
                 kDevices * kReportsPerDevice, db.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  double size = static_cast<double>(fs::file_size(db));
  fs::path log = work / "report_server.log";
  pid_t server = vmtest::spawn({REPORT_SERVER_PATH, "--no-udp", "--db", db.string(), "--http", "0"},
                               log, vmtest::Output::Truncate);
  int port = 0;
  std::regex portText(R"(live page on http://127\.0\.0\.1:(\d+)/)");
  e2e::waitFor([&] {
    std::string said = e2e::readFile(log);
    std::smatch m;
    if (std::regex_search(said, m, portText)) port = std::stoi(m[1]);
    return port != 0;
  });
  if (port == 0) {
    if (server > 0) ::kill(server, SIGKILL);
    state.SkipWithError("the report server did not serve the page");
    return;
  }
  double drawnMs = 0;
  long points = 0;
  std::string said;
  for (auto _ : state) {
    // The page in Chromium in real time, until it says it drew the selected device's track.
    const std::string script = std::string(SOURCE_DIR) + "/bench/page_time.py";
    e2e::RunResult r = e2e::run(
        {"/usr/bin/python3", script, chromium, "http://127.0.0.1:" + std::to_string(port) + "/",
         (work / "profile").string(), "60"},
        120);
    said = r.out;
    std::smatch m;
    if (std::regex_search(said, m, std::regex(R"|("firstTrackMs": "([0-9.]+)")|")))
      drawnMs = std::stod(m[1]);
    if (std::regex_search(said, m, std::regex(R"|("drawnPoints": "([0-9]+)")|")))
      points = std::stol(m[1]);
  }
  state.counters["db_mb"] = size / 1e6;
  state.counters["reports"] = kDevices * kReportsPerDevice;
  state.counters["first_track_ms"] = drawnMs;
  state.counters["drawn_points"] = static_cast<double>(points);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (drawnMs == 0) state.SkipWithError(("the page never said it drew the track: " + said).c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
}
BENCHMARK(BM_PageOfAMillionReports)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
