// report_server: the local report server of `make run`. Stores every datagram it receives in a
// SQLite database (a resent position once), prints it decoded, answers it once it is stored, and
// serves a live page of the run on 127.0.0.1; also exports a device's track from a database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/report_decode.h"
#include "report/report_store.h"
#include "report/track_export.h"
#include "report/web.h"

namespace {

const char* const kUsage =
    "usage: report_server [PORT] [--udp PORT] [--db FILE | --no-store] [--http PORT | --no-http]\n"
    "                     [--root DIR] [--tiles URL] [--leaflet DIR]\n"
    "       report_server --export IMEI FILE [--db FILE]\n"
    "\n"
    "Receives the tracker's reports on udp 127.0.0.1:PORT (default 4411; 0: any free port),\n"
    "stores each datagram in the SQLite database FILE (default reports.db; kept even when it is\n"
    "malformed, and marked so; a position resent is stored once and counted), prints it decoded\n"
    "and answers it once it is committed.\n"
    "  --no-store       print and answer only, store nothing\n"
    "  --http PORT      the live page on http://127.0.0.1:PORT/ (default 8090; 0: any free port)\n"
    "  --no-http        no page\n"
    "  --root DIR       the module root whose traces the page shows (boots, LEDs, SMS, watchdog)\n"
    "  --tiles URL      a map tile URL template ({z}/{x}/{y}); default: a plain grid, no tiles\n"
    "  --leaflet DIR    where leaflet.js and leaflet.css are (default " LEAFLET_DIR
    ")\n"
    "  --export IMEI FILE  writes the device's track to FILE, as GPX (.gpx) or GeoJSON\n"
    "                   (.geojson, .json), and exits\n";

struct Options {
  int udpPort = 4411;
  std::optional<std::string> db = std::string("reports.db");
  int httpPort = 8090;
  bool http = true;
  report::WebOptions web;
  std::string exportImei;
  std::string exportFile;
};

bool parsePort(const char* text, int& port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// 0 on success, else the exit code.
int parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "report_server: %s needs %s\n", a.c_str(), what);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (a == "--udp" || a == "--http") {
      if (!(v = value("a port"))) return 2;
      if (!parsePort(v, a == "--udp" ? o.udpPort : o.httpPort)) {
        std::fprintf(stderr, "report_server: %s: not a port: %s\n", a.c_str(), v);
        return 2;
      }
    } else if (a == "--db") {
      if (!(v = value("a file"))) return 2;
      o.db = v;
    } else if (a == "--no-store") {
      o.db.reset();
    } else if (a == "--no-http") {
      o.http = false;
    } else if (a == "--root") {
      if (!(v = value("a directory"))) return 2;
      o.web.moduleRoot = v;
    } else if (a == "--tiles") {
      if (!(v = value("a URL"))) return 2;
      o.web.tiles = v;
    } else if (a == "--leaflet") {
      if (!(v = value("a directory"))) return 2;
      o.web.leafletDir = v;
    } else if (a == "--export") {
      if (i + 2 >= argc) {
        std::fprintf(stderr, "report_server: --export needs an IMEI and a file\n");
        return 2;
      }
      o.exportImei = argv[++i];
      o.exportFile = argv[++i];
    } else if (!a.empty() && a[0] != '-' && i == 1) {
      if (!parsePort(a.c_str(), o.udpPort)) {
        std::fprintf(stderr, "report_server: not a port: %s\n", a.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "report_server: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (o.web.leafletDir.empty()) o.web.leafletDir = LEAFLET_DIR;
  o.web.port = o.httpPort;
  return 0;
}

int exportTrack(const Options& o) {
  report::ExportFormat format;
  if (!report::formatFromName(o.exportFile, format)) {
    std::fprintf(stderr, "report_server: %s: give a .gpx, .geojson or .json file\n",
                 o.exportFile.c_str());
    return 2;
  }
  if (o.exportImei.size() != 15 ||
      o.exportImei.find_first_not_of("0123456789") != std::string::npos) {
    std::fprintf(stderr, "report_server: %s: an IMEI has 15 digits\n", o.exportImei.c_str());
    return 2;
  }
  if (!o.db) {
    std::fprintf(stderr, "report_server: --export needs a database\n");
    return 2;
  }
  std::string error;
  auto reader = report::ReportReader::open(*o.db, error);
  if (!reader) {
    std::fprintf(stderr, "report_server: %s\n", error.c_str());
    return 1;
  }
  auto fixes = reader->fixesInTimeOrder(o.exportImei);
  std::string text = report::exportTrack(format, o.exportImei, fixes);
  // Written beside the target and renamed over it, so that a reader never sees half a file.
  std::string tmp = o.exportFile + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::fprintf(stderr, "report_server: cannot write %s\n", tmp.c_str());
      std::remove(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), o.exportFile.c_str()) != 0) {
    std::fprintf(stderr, "report_server: cannot write %s: %s\n", o.exportFile.c_str(),
                 std::strerror(errno));
    std::remove(tmp.c_str());
    return 1;
  }
  std::fprintf(stderr, "report_server: %zu fixes of %s written to %s\n", fixes.size(),
               o.exportImei.c_str(), o.exportFile.c_str());
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string endpoint(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

constexpr int kBatch = 256;  // datagrams taken from the socket per transaction at most
constexpr std::size_t kMaxDatagram = 2048;

// The datagrams waiting in the socket, up to kBatch, without blocking.
int receiveBatch(int fd, std::vector<std::array<char, kMaxDatagram>>& bufs,
                 std::array<sockaddr_in, kBatch>& from, std::array<mmsghdr, kBatch>& msgs,
                 std::array<iovec, kBatch>& iov) {
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  return ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
}

int serve(const Options& o) {
  // SIGINT and SIGTERM end the server cleanly, between two batches.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  Fd sigFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(o.udpPort));
  if (sock.get() < 0 || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "report_server: cannot listen on udp 127.0.0.1:%d: %s\n", o.udpPort,
                 std::strerror(errno));
    return 1;
  }
  // Room for a flood while a commit is under way.
  int rcvbuf = 4 << 20;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  socklen_t len = sizeof addr;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  std::string error;
  std::unique_ptr<report::ReportWriter> writer;
  std::unique_ptr<report::Checkpointer> checkpointer;
  std::unique_ptr<report::ReportReader> reader;
  if (o.db) {
    writer = report::ReportWriter::open(*o.db, error);
    if (writer) reader = report::ReportReader::open(*o.db, error);
    if (!writer || !reader) {
      std::fprintf(stderr, "report_server: %s\n", error.c_str());
      return 1;
    }
    checkpointer = std::make_unique<report::Checkpointer>(*o.db);
  }
  std::fprintf(stderr, "report_server: listening on udp 127.0.0.1:%d, %s%s\n", ntohs(addr.sin_port),
               o.db ? "storing in " : "storing nothing", o.db ? o.db->c_str() : "");
  std::unique_ptr<report::WebServer> web;
  if (o.http && !reader) std::fprintf(stderr, "report_server: no live page without a database\n");
  if (o.http && reader) {
    web = std::make_unique<report::WebServer>(*reader, o.web);
    // Without its page the server still stores and answers: the run goes on, reports are kept.
    if (web->start(error)) {
      std::fprintf(stderr, "report_server: live page on http://127.0.0.1:%d/\n", web->port());
    } else {
      std::fprintf(stderr, "report_server: no live page: %s: %s\n", error.c_str(),
                   std::strerror(errno));
      web.reset();
    }
  }

  std::vector<std::array<char, kMaxDatagram>> bufs(kBatch);
  std::array<sockaddr_in, kBatch> from{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::vector<report::Received> batch;
  batch.reserve(kBatch);
  std::vector<report::Stored> outcomes;
  outcomes.reserve(kBatch);
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastArrival{};
  Clock::duration lastGap = std::chrono::hours(1);
  int sinceSignalCheck = 0;
  for (;;) {
    // While reports come in quick succession (a virtual run, a flood), the next one is awaited
    // on the CPU for a moment (twice the last gap, at most 2 ms) instead of in poll: waking a
    // sleeping thread takes about as long as a commit, and the sender waits for both. Reports
    // seconds apart never spin.
    int n = 0;
    if (lastGap < std::chrono::milliseconds(1)) {
      auto until =
          Clock::now() + std::min<Clock::duration>(2 * lastGap, std::chrono::milliseconds(2));
      while ((n = receiveBatch(sock.get(), bufs, from, msgs, iov)) <= 0 && Clock::now() < until) {
      }
    }
    if (n <= 0) {
      pollfd fds[2] = {{sock.get(), POLLIN, 0}, {sigFd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      n = receiveBatch(sock.get(), bufs, from, msgs, iov);
      if (n <= 0) continue;
    }
    auto arrival = Clock::now();
    lastGap = arrival - lastArrival;
    lastArrival = arrival;
    // Datagrams that keep coming keep the server out of poll: look for the stop signal now and
    // then all the same.
    if (++sinceSignalCheck >= 64) {
      sinceSignalCheck = 0;
      pollfd stop{sigFd.get(), POLLIN, 0};
      if (::poll(&stop, 1, 0) > 0) break;
    }
    std::string receivedAt = report::isoTime(std::chrono::system_clock::now());
    batch.clear();
    for (int i = 0; i < n; ++i) {
      std::string raw(bufs[i].data(), msgs[i].msg_len);
      report::Decoded d = report::decode(raw);
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        d = {};
        d.malformed = true;
        d.problem = "longer than " + std::to_string(kMaxDatagram) + " bytes, kept cut";
      }
      batch.push_back({receivedAt, endpoint(from[i]), std::move(raw), std::move(d)});
    }
    // A datagram is answered only once its row is committed: an answered report is stored. A
    // report already stored is answered again, since the device resends it until it hears back.
    if (writer && !writer->store(batch, outcomes, error)) {
      std::fprintf(stderr, "report_server: %d datagrams not stored, not answered: %s\n", n,
                   error.c_str());
      continue;
    }
    for (int i = 0; i < n; ++i) {
      std::string reply = "ACK:" + batch[i].raw.substr(0, 15);
      ::sendto(sock.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from[i]),
               msgs[i].msg_hdr.msg_namelen);
    }
    for (int i = 0; i < n; ++i) {
      const report::Received& r = batch[i];
      if (writer && outcomes[i] == report::Stored::kDuplicate) {
        std::fprintf(stderr,
                     "report_server: IMEI %s, %s: duplicate of a stored position, answered\n",
                     r.decoded.imei->c_str(), r.decoded.utc->c_str());
      } else {
        std::fprintf(stderr, "report_server: %s\n",
                     report::describe(r.decoded, r.raw.size()).c_str());
      }
    }
  }
  std::fprintf(stderr, "report_server: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int rc = parseArgs(argc, argv, o);
  if (rc != 0) return rc < 0 ? 0 : rc;
  try {
    return o.exportFile.empty() ? serve(o) : exportTrack(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "report_server: %s\n", e.what());
    return 1;
  }
}
