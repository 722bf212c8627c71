// The report server as it was before it stored its reports: prints each report it receives,
// decoded, and answers it. The baseline of the storing server's benchmark; the only change is
// that it tells the port it got when asked for any (port 0 or a flag in place of a port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// "<15-digit IMEI>$GPRMC,..." as one line a person can read.
std::string decode(const std::string& report) {
  if (report.size() < 15) return "malformed report (" + std::to_string(report.size()) + " bytes)";
  std::string imei = report.substr(0, 15);
  std::string sentence = report.substr(15);
  if (sentence.empty()) return "IMEI " + imei + ", no GNSS sentence yet";
  auto f = split(sentence, ',');
  if (f.size() < 10 || f[0] != "$GPRMC")
    return "IMEI " + imei + ", unreadable sentence " + sentence;
  if (f[2] != "A") return "IMEI " + imei + ", no fix";
  auto degrees = [](const std::string& v, int degDigits) {
    if (v.size() < static_cast<size_t>(degDigits)) return 0.0;
    // NOLINTNEXTLINE(cert-err34-c): garbage prints as 0: it only shows what came
    return std::atof(v.substr(0, degDigits).c_str()) +
           std::atof(v.substr(degDigits).c_str()) / 60.0;  // NOLINT(cert-err34-c): as above
  };
  double lat = degrees(f[3], 2) * (f[4] == "S" ? -1 : 1);
  double lon = degrees(f[5], 3) * (f[6] == "W" ? -1 : 1);
  char line[256];
  std::snprintf(line, sizeof line, "IMEI %s, fix at %.6f,%.6f, %.1f km/h, course %s, %s %s",
                // NOLINTNEXTLINE(cert-err34-c): garbage prints as 0: it only shows what came
                imei.c_str(), lat, lon, std::atof(f[7].c_str()) * 1.852, f[8].c_str(), f[9].c_str(),
                f[1].c_str());
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // NOLINTNEXTLINE(cert-err34-c): a bench helper; its caller gives a port
  int port = argc > 1 ? std::atoi(argv[1]) : 4411;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "report_server: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  socklen_t bound = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &bound);
  std::fprintf(stderr, "report_server: listening on udp 127.0.0.1:%d\n", ntohs(addr.sin_port));
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::string report(buf, static_cast<size_t>(n));
    std::fprintf(stderr, "report_server: %s\n", decode(report).c_str());
    std::string reply = "ACK:" + report.substr(0, 15);
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}
