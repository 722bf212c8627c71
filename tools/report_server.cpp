// report_server: the local report server of `make run`. Stores every datagram it receives in a
// SQLite file or a PostgreSQL database (a resent position once), prints it decoded, answers it
// once it is stored, and serves a live page of the run on 127.0.0.1; also exports a device's track
// from a database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "datagram_wait.h"
#include "report/report_decode.h"
#include "report/report_store.h"
#include "report/report_time.h"
#include "report/track_export.h"
#include "report/web.h"

namespace {

const char* const kUsage =
    "usage: report_server [PORT] [--udp PORT] [--db FILE|URI | --no-store]\n"
    "                     [--http PORT | --no-http] [--root DIR] [--tiles URL] [--leaflet DIR]\n"
    "                     [--offline-after SECONDS]\n"
    "       report_server --no-udp --db FILE|URI [--http PORT] [--root DIR] [--tiles URL]\n"
    "       report_server --export IMEI FILE.{gpx,geojson,csv,kml} [--from TIME] [--to TIME]\n"
    "                     [--db FILE|URI]\n";

const char* const kDescription =
    "Receives the tracker's reports on udp 127.0.0.1:PORT (default 4411; 0: any free port),\n"
    "stores each datagram in the SQLite database FILE (default reports.db) or the PostgreSQL\n"
    "database of a libpq URI (postgresql://user@host:port/dbname; the password in ~/.pgpass or\n"
    "PGPASSFILE, not here): kept even when it is malformed, and marked so; a position resent is\n"
    "stored once and counted. Prints it decoded and answers it once it is committed.";

const char* const kFooter =
    "With --no-udp the server only shows a database already made, such as a finished run's: no\n"
    "UDP port is bound, nothing is stored, the page is served until SIGINT or SIGTERM.\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM or a written export, 1 when the port, the database or\n"
    "the export file cannot be had, 2 for bad arguments.";

struct Options {
  int udpPort = 4411;
  bool udp = true;
  std::optional<std::string> db = std::string("reports.db");
  int httpPort = 8090;
  bool http = true;
  report::WebOptions web;
  std::string exportImei;
  std::string exportFile;
  std::optional<std::int64_t> exportFrom, exportTo;  // fix times, ms since the epoch
};

// A port from 0 (any free one) to 65535.
bool parsePort(const std::string& text, int& port) {
  int v = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size() || v < 0 || v > 65535)
    return false;
  port = v;
  return true;
}

std::string portReason(const std::string& text) {
  int port = 0;
  return parsePort(text, port) ? "" : "needs a port from 0 to 65535, not " + text;
}

constexpr int kMaxOfflineAfter = 7 * 24 * 3600;

std::string secondsReason(const std::string& text) {
  int v = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  bool ok = !text.empty() && ec == std::errc() && at == text.data() + text.size() && v >= 1 &&
            v <= kMaxOfflineAfter;
  return ok ? "" : "needs a number of seconds from 1 to " + std::to_string(kMaxOfflineAfter);
}

std::string timeReason(const std::string& text) {
  return report::parseIsoTime(text) ? ""
                                    : "needs an ISO-8601 time (2026-03-01T08:00:00Z), not " + text;
}

// Nothing when the server goes on, else the exit status.
std::optional<int> parseArgs(int argc, char** argv, Options& o) {
  CLI::App app{kDescription, "report_server"};
  cmdline::conventions(app, kUsage);
  app.footer(kFooter);
  std::string udpPort, httpPort, db;
  bool noUdp = false, noStore = false, noHttp = false;
  std::vector<std::string> exportArgs;
  const CLI::Validator port = cmdline::rule(portReason);
  auto* portFirst = app.add_option("PORT", udpPort, "the same as --udp PORT")->check(port);
  auto* udp = app.add_option("--udp", udpPort,
                             "the UDP port of the reports (default 4411; 0: any free port)")
                  ->type_name("PORT")
                  ->check(port);
  auto* viewOnly = app.add_flag("--no-udp", noUdp,
                                "no UDP port: only the page of the database (--db);\n"
                                "not with --udp, --no-store or --no-http");
  auto* dbFile = app.add_option("--db", db,
                                "the report database: a SQLite file (default reports.db) or a\n"
                                "postgresql:// URI")
                     ->type_name("FILE|URI");
  auto* storeNothing =
      app.add_flag("--no-store", noStore, "print and answer only, store nothing (not with --db)");
  storeNothing->excludes(dbFile);
  auto* page =
      app.add_option("--http", httpPort,
                     "the live page on http://127.0.0.1:PORT/ (default 8090; 0: any free port)")
          ->type_name("PORT")
          ->check(port);
  auto* noPage = app.add_flag("--no-http", noHttp, "no page (not with --http)");
  noPage->excludes(page);
  viewOnly->excludes(storeNothing)->excludes(noPage)->excludes(udp)->excludes(portFirst);
  app.add_option("--root", o.web.moduleRoot,
                 "the module root whose traces the page shows (boots, LEDs, SMS, watchdog)")
      ->type_name("DIR");
  app.add_option("--tiles", o.web.tiles,
                 "a map tile URL template ({z}/{x}/{y}); default: a plain grid, no tiles")
      ->type_name("URL");
  app.add_option("--leaflet", o.web.leafletDir,
                 "where leaflet.js and leaflet.css are (default " LEAFLET_DIR ")")
      ->type_name("DIR");
  app.add_option("--offline-after", o.web.offlineAfterSeconds,
                 "the page shows a device offline once its last report is this old\n"
                 "(default 300)")
      ->type_name("SECONDS")
      ->check(cmdline::rule(secondsReason));
  auto* exporting =
      app.add_option("--export", exportArgs,
                     "writes the device's fixes to FILE by fix time, as GPX (.gpx), GeoJSON\n"
                     "(.geojson, .json), CSV (.csv) or KML (.kml), and exits")
          ->expected(2)
          ->type_name("IMEI FILE");
  std::string from, to;
  const CLI::Validator time = cmdline::rule(timeReason);
  app.add_option("--from", from, "the export's first fix time (default: the first fix)")
      ->type_name("TIME")
      ->check(time)
      ->needs(exporting);
  app.add_option("--to", to, "the export's last fix time (default: the last fix)")
      ->type_name("TIME")
      ->check(time)
      ->needs(exporting);
  if (auto done = cmdline::parse(app, argc, argv)) return done;
  if (!from.empty()) o.exportFrom = report::parseIsoTime(from);
  if (!to.empty()) o.exportTo = report::parseIsoTime(to);
  if (o.exportFrom && o.exportTo && *o.exportFrom > *o.exportTo)
    return cmdline::refuse(app, "--from is after --to");
  if (!udpPort.empty()) parsePort(udpPort, o.udpPort);
  if (!httpPort.empty()) parsePort(httpPort, o.httpPort);
  o.udp = !noUdp;
  o.http = !noHttp;
  if (!db.empty()) o.db = db;
  if (noStore) o.db.reset();
  if (!exportArgs.empty()) {
    if (exportArgs.size() != 2) return cmdline::refuse(app, "--export needs an IMEI and a file");
    o.exportImei = exportArgs[0];
    o.exportFile = exportArgs[1];
  }
  if (o.web.leafletDir.empty()) o.web.leafletDir = LEAFLET_DIR;
  o.web.port = o.httpPort;
  return std::nullopt;
}

int exportTrack(const Options& o) {
  report::ExportFormat format;
  if (!report::formatFromName(o.exportFile, format)) {
    std::fprintf(stderr, "report_server: %s: give a .gpx, .geojson, .json, .csv or .kml file\n",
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
  auto fixes = reader->fixes(o.exportImei, o.exportFrom, o.exportTo);
  std::string text = report::exportTrack(format, o.exportImei, fixes);
  // Written beside the target and renamed over it, so that a reader never sees half a file.
  std::string tmp = o.exportFile + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::fprintf(stderr, "report_server: cannot write %s\n", tmp.c_str());
      (void)std::remove(tmp.c_str());  // failing anyway
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), o.exportFile.c_str()) != 0) {
    std::fprintf(stderr, "report_server: cannot write %s: %s\n", o.exportFile.c_str(),
                 std::strerror(errno));
    (void)std::remove(tmp.c_str());  // failing anyway
    return 1;
  }
  std::fprintf(stderr, "report_server: %zu fixes of %s written to %s\n", fixes.size(),
               o.exportImei.c_str(), o.exportFile.c_str());
  return 0;
}

// Sole owner of a descriptor, closed when it goes out of scope; a negative value, as from a failed
// call, is held but not closed. Copying is barred because two owners would close the same number
// twice.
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
  // The headers are set up again for each call because recvmmsg writes to them: the address
  // length, the flags and the byte count of the last round would otherwise remain. Slot i of all
  // four arrays belongs to one datagram.
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  // Returns how many slots were filled, or -1 when nothing is waiting, so callers test for n <= 0.
  return ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
}

// SIGINT and SIGTERM, blocked in every thread (the page's too) to be taken by the main one.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// The page of a database already made, and nothing else: no UDP port, no writer, so that a
// finished run can be looked at while another one runs.
int view(const Options& o) {
  sigset_t stopSignals = blockStopSignals();
  std::string error;
  std::unique_ptr<report::ReportReader> reader = report::ReportReader::open(*o.db, error);
  if (!reader) {
    std::fprintf(stderr, "report_server: %s\n", error.c_str());
    return 1;
  }
  // The devices' counts are read once, from every row (a million take about 0.4 s), and kept up
  // to date from then on: read now, so that the page's first request does not wait for them.
  std::thread counts([&reader] { reader->summary(); });
  report::WebServer web(*reader, o.web);
  if (!web.start(error)) {
    std::fprintf(stderr, "report_server: no live page: %s: %s\n", error.c_str(),
                 std::strerror(errno));
    counts.join();
    return 1;
  }
  std::fprintf(stderr, "report_server: showing %s, no UDP port\n",
               report::maskedLocation(*o.db).c_str());
  std::fprintf(stderr, "report_server: live page on http://127.0.0.1:%d/\n", web.port());
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  counts.join();
  std::fprintf(stderr, "report_server: stopped\n");
  return 0;
}

int serve(const Options& o) {
  // SIGINT and SIGTERM end the server cleanly, between two batches.
  sigset_t stopSignals = blockStopSignals();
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
               o.db ? "storing in " : "storing nothing",
               o.db ? report::maskedLocation(*o.db).c_str() : "");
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
  // A commit takes about as long as waking a sleeping thread, and the sender waits for both: the
  // next reports are awaited on the CPU while they come fast (datagram_wait.h).
  datagram::ArrivalWait arrivals(sock.get(), sigFd.get());
  for (;;) {
    auto woken = arrivals.next();
    if (woken == datagram::ArrivalWait::Woken::kAgain) continue;
    if (woken != datagram::ArrivalWait::Woken::kDatagram) break;
    int n = receiveBatch(sock.get(), bufs, from, msgs, iov);
    if (n <= 0) continue;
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

static int reportServerMain(int argc, char** argv) {
  Options o;
  if (auto done = parseArgs(argc, argv, o)) return *done;
  if (!o.exportFile.empty()) return exportTrack(o);
  return o.udp ? serve(o) : view(o);
}

// An exception out of a run (allocation, a file system error) ends it with its message and a
// failing status instead of std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return reportServerMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "report_server: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "report_server: unexpected exception\n");
  }
  return 1;
}
