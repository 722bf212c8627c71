// The report server's view-only mode (--no-udp): the page of a finished run's database, with no
// UDP port bound and nothing stored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "nmea_text.h"
#include "peers.h"

namespace {

namespace fs = std::filesystem;

const std::string kImei = "356938035643809";

// Sends one datagram to 127.0.0.1:`port` and returns the answer ("" when none came in seconds).
std::string sendReport(int port, const std::string& datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::string answer;
  if (::poll(&p, 1, 5000) == 1) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

class ReportView : public ::testing::Test {
 protected:
  vmtest::TempDir dir;
  fs::path db() const { return dir.path() / "reports.db"; }
  fs::path log() const { return dir.path() / "view.log"; }
  pid_t pid = -1;

  void TearDown() override {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // Starts the view of db() and returns its page's port, 0 when it did not come up.
  int startView() {
    pid = vmtest::spawn({REPORT_SERVER_PATH, "--no-udp", "--db", db().string(), "--http", "0"},
                        log(), vmtest::Output::Truncate);
    static const std::regex page(R"(live page on http://127\.0\.0\.1:(\d+)/)");
    int port = 0;
    e2e::waitFor([&] {
      std::smatch m;
      std::string text = e2e::readFile(log());
      if (std::regex_search(text, m, page)) port = std::stoi(m[1]);
      return port != 0;
    });
    return port;
  }
};

TEST_F(ReportView, ShowsTheStoredRunWithoutAUdpPort) {
  {
    e2e::ReportServer run(REPORT_SERVER_PATH, {"--db", db().string(), "--no-http"},
                          dir.path() / "run.log");
    std::string report = kImei + vmtest::withChecksum(
                                     "$GPRMC,101500.00,A,4807.038,N,01131.000,E,22.4,84.4,"
                                     "230394,003.1,W,A");
    ASSERT_EQ(sendReport(run.udpPort(), report), "ACK:" + kImei) << run.log();
  }
  std::string stored = e2e::readFile(db());

  int port = startView();
  ASSERT_NE(port, 0) << e2e::readFile(log());
  std::string said = e2e::readFile(log());
  EXPECT_EQ(said.find("listening on udp"), std::string::npos) << said;
  EXPECT_NE(said.find("no UDP port"), std::string::npos) << said;
  httplib::Client client("127.0.0.1", port);
  auto devices = client.Get("/api/devices");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200);
  EXPECT_NE(devices->body.find(kImei), std::string::npos) << devices->body;
  EXPECT_EQ(e2e::readFile(db()), stored) << "the view wrote to the database";
}

TEST_F(ReportView, ADatabaseThatIsNotThereIsNamed) {
  e2e::RunResult r =
      e2e::run({REPORT_SERVER_PATH, "--no-udp", "--db", db().string(), "--http", "0"}, 30);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no such report database"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(db()));
}

// Without the UDP port, a server that stores nothing or shows no page would do nothing at all.
TEST_F(ReportView, IsRefusedWithoutAPageOrADatabase) {
  for (const char* other : {"--no-http", "--no-store"}) {
    e2e::RunResult r = e2e::run({REPORT_SERVER_PATH, "--no-udp", other}, 30);
    EXPECT_EQ(r.exitCode, 2) << other;
    EXPECT_NE(r.err.find("--no-udp"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(other), std::string::npos) << r.err;
  }
}

}  // namespace
