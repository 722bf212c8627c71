// The default scenario pointed at a benchmark's own peers.
#pragma once

#include <string>

namespace bench {

// The default scenario with its report server, certificate servers and broker on the given ports.
// Broker port 9, the discard port where nothing listens, runs the module without an MQTT session:
// it restarts on its keep-alive failures, as it does without a broker.
std::string defaultScenarioWithPeers(int reportPort, int httpPort, int httpsPort, int brokerPort);

}  // namespace bench
