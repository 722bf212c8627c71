// Scenario::routeTo: where a destination the firmware names goes on this host.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scenario.h"

namespace {

// The first line that matches wins, so the port-bound line of a host comes before its any-port
// line.
constexpr const char* kMap =
    "map server.example.net:8883 127.0.0.1:18883\n"
    "map server.example.net 127.0.0.3\n"
    "map ftp.example.net:21 localhost:2121\n"
    "map 203.0.113.10:4411 127.0.0.2\n";

// One lookup and its result. An empty expected means that no map line applies. The name becomes
// part of the test's name, so it must be unique and made of letters, digits or underscores.
struct RouteCase {
  const char* name;
  const char* host;
  int port;
  std::optional<vm::Route> expected;
};

class VmodemRouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(VmodemRouteTest, MapsAsTheScenarioSays) {
  vm::Scenario scenario;
  std::string error;
  ASSERT_TRUE(vm::parseScenario(kMap, scenario, error)) << error;
  const RouteCase& c = GetParam();
  std::optional<vm::Route> got = scenario.routeTo(c.host, c.port);
  // Stops on a mismatch, so once the next line has returned for an unmapped destination, both
  // optionals hold a value and can be dereferenced.
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->host, c.expected->host);
  EXPECT_EQ(got->port, c.expected->port);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, VmodemRouteTest,
    ::testing::Values(
        RouteCase{"PortBound", "server.example.net", 8883, vm::Route{"127.0.0.1", 18883}},
        RouteCase{"AnyPortKeepsThePort", "server.example.net", 443, vm::Route{"127.0.0.3", 443}},
        RouteCase{"LocalhostIsGivenAsAnAddress", "ftp.example.net", 21,
                  vm::Route{"127.0.0.1", 2121}},
        RouteCase{"OtherPortOfAPortBoundHost", "ftp.example.net", 990, std::nullopt},
        RouteCase{"AddressKeepsItsPort", "203.0.113.10", 4411, vm::Route{"127.0.0.2", 4411}},
        RouteCase{"UnmappedHost", "other.example.net", 80, std::nullopt},
        RouteCase{"NameIsMatchedWhole", "server.example", 8883, std::nullopt}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

}  // namespace
