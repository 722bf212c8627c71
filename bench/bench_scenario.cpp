// The default scenario pointed at a benchmark's own peers.
#include "bench_scenario.h"

#include <fstream>
#include <sstream>

namespace bench {

// Reads the scenario file anew on each call and swaps its fixed loopback ports by text search; an
// unopened file gives an empty string.
std::string defaultScenarioWithPeers(int reportPort, int httpPort, int httpsPort, int brokerPort) {
  std::ifstream in(std::string(SOURCE_DIR) + "/scenarios/default.scn");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto redirect = [&](const std::string& local, int port) {
    // Only the first match changes, and an absent address is skipped silently; broker port 9 turns
    // :8883 into :9.
    auto pos = s.find(local);
    if (pos != std::string::npos) s.replace(pos, local.size(), "127.0.0.1:" + std::to_string(port));
  };
  redirect("127.0.0.1:4411", reportPort);
  redirect("127.0.0.1:8080", httpPort);
  redirect("127.0.0.1:8443", httpsPort);
  redirect("127.0.0.1:8883", brokerPort);
  return s;
}

}  // namespace bench
