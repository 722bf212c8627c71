// A quiet pass of the tracking loop makes no C++ allocation: the day's scenario with the broker,
// run by the runner on the counting image (allocation_log.cpp), which logs every allocation of its
// process with the device time; after a warm-up the passes must leave no line of operator new.
// The TLS library's own allocations (a few of its per-record buffers in each write to the broker,
// by the C library's malloc) are not ours to remove and are only counted in the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_scenario.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "pki.h"
#include "tls_peers.h"

namespace {

struct Allocation {
  double seconds = 0;  // device time
  bool byNew = false;  // operator new, not the C library's malloc family called directly
  long bytes = 0;
  std::vector<std::string> callers;  // "<object>+0x<offset>", innermost first
};

[[maybe_unused]] std::vector<Allocation> readLog(const std::filesystem::path& file) {
  std::vector<Allocation> out;
  for (const auto& line : e2e::lines(e2e::readFile(file))) {
    std::istringstream words(line);
    long pid = 0;
    unsigned long long us = 0;
    Allocation a;
    std::string kind;
    if (!(words >> pid >> us >> kind >> a.bytes)) continue;
    a.byNew = kind == "new";
    a.seconds = static_cast<double>(us) / 1e6;
    for (std::string caller; words >> caller;) a.callers.push_back(caller);
    out.push_back(std::move(a));
  }
  return out;
}

// "function at file:line" of "<object>+0x<offset>", by addr2line.
[[maybe_unused]] std::string symbolized(const std::string& caller) {
  auto plus = caller.rfind("+0x");
  if (plus == std::string::npos) return caller;
  std::string cmd = "addr2line -f -C -i -e '" + caller.substr(0, plus) + "' " +
                    caller.substr(plus + 1) + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return caller;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) text += buf;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? caller : text;
}

// The start of each pass in device seconds: the watchdog pulse the loop begins with (the day's
// interval of 10 s has no pulse within its sleep).
[[maybe_unused]] std::vector<double> passStarts(const std::filesystem::path& root) {
  std::vector<double> out;
  for (const auto& line : e2e::lines(e2e::readFile(root / "trace" / "watchdog.log"))) {
    if (line.find(" V24_2 1") != std::string::npos) out.push_back(e2e::traceTime(line));
  }
  return out;
}

// The runner and the image as this build made them, copied first: a rebuild of the tree while the
// test runs (another ctest, an editor's build) must not swap either under the run.
[[maybe_unused]] std::filesystem::path snapshot(const std::filesystem::path& program,
                                                const std::filesystem::path& dir) {
  std::filesystem::path copy = dir / program.filename();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

TEST(PassAllocations, QuietPassesOfTheDayWithTheBrokerCallNoOperatorNew) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the counting image replaces malloc, which AddressSanitizer owns";
#else
  e2e::UdpServer reports("ACK:356938035643809");
  vmtest::TempDir www;
  e2e::HttpServer certServer(e2e::certificateTree(www.path()));
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certHttpsServer(www.path(), &tls);
  e2e::Mosquitto broker(vmtest::Pki::shared(), "server.example.net");
  vmtest::TempDir dir;
  std::filesystem::path scenario = dir.path() / "day.scn";
  e2e::writeFile(scenario, bench::defaultScenarioWithPeers(reports.port(), certServer.port(),
                                                           certHttpsServer.port(), broker.port()));
  std::filesystem::path log = dir.path() / "allocations.log";
  std::filesystem::path root = dir.path() / "m";
  std::filesystem::path runner = snapshot(VMODULE_PATH, dir.path());
  std::filesystem::path image = snapshot(TRACKER_IMAGE_PATH, dir.path());
  ::setenv("TRACKER_ALLOCATION_LOG", log.c_str(), 1);
  e2e::RunResult r = e2e::run({runner.string(), "--image", image.string(), "--root", root.string(),
                               "--scenario", scenario.string(), "--for", "20m"});
  ::unsetenv("TRACKER_ALLOCATION_LOG");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<double> starts = passStarts(root);
  std::vector<Allocation> all = readLog(log);
  ASSERT_FALSE(all.empty()) << "the counting image logged nothing";
  // After the SMS of the fifth minute and its reply, and before the switch-off.
  double from = 8 * 60;
  std::vector<double> counted;
  for (double s : starts) {
    if (s >= from) counted.push_back(s);
  }
  ASSERT_GE(counted.size(), 20u) << "passes after the warm-up, of " << starts.size() << ":\n"
                                 << e2e::readFile(root / "trace" / "boots.log");
  double to = counted.back();
  std::map<std::string, int> bySite;
  int n = 0;
  int byLibraries = 0;
  for (const Allocation& a : all) {
    if (a.seconds < counted.front() || a.seconds >= to) continue;
    if (!a.byNew) {
      ++byLibraries;
      continue;
    }
    ++n;
    std::string site;
    for (size_t i = 0; i < a.callers.size() && i < 6; ++i) site += a.callers[i] + " ";
    bySite[site]++;
  }
  std::string sites;
  for (const auto& [site, count] : bySite) {
    sites += std::to_string(count) + "x:";
    std::istringstream callers(site);
    for (std::string c; callers >> c;) sites += "\n    " + symbolized(c);
    sites += "\n";
  }
  EXPECT_EQ(n, 0) << "operator new in " << counted.size() - 1 << " passes (and " << byLibraries
                  << " allocations of the libraries by malloc), by call site:\n"
                  << sites;
#endif
}

}  // namespace
