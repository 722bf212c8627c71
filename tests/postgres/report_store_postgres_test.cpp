// The report store on a real PostgreSQL: each case makes a cluster of its own in a temporary
// folder (initdb, then pg_ctl on a free loopback port, its unix socket in that folder), run as the
// `postgres` user when the test runs as root (runuser), and removes it after. Rows are read back
// with libpq directly, not through the store's readers; the readers' answers are checked against
// the SQLite store's on the same input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "nmea_text.h"
#include "peers.h"
#include "report_store.h"
#include "tls_peers.h"

namespace {

namespace fs = std::filesystem;

// The newest PostgreSQL server programs of the machine; empty when there are none.
fs::path postgresBin() {
  fs::path best;
  std::error_code ec;
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = version.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") && bin > best) best = bin;
  }
  return best;
}

// Runs argv to its end, its output added to `log`; its exit status (-1: not started).
int runToEnd(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = vmtest::spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each row of `sql` as its columns joined by '|', NULL as "NULL"; a failure is the test's.
std::vector<std::string> rows(const std::string& uri, const std::string& sql) {
  std::vector<std::string> out;
  PGconn* c = PQconnectdb(uri.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
    ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
  for (int i = 0; i < PQntuples(r); ++i) {
    std::string row;
    for (int j = 0; j < PQnfields(r); ++j)
      row += (j ? "|" : "") + std::string(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
    out.push_back(row);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

std::string one(const std::string& uri, const std::string& sql) {
  auto r = rows(uri, sql);
  return r.empty() ? "" : r[0];
}

// A PostgreSQL cluster of the test's own, with a database "reports", stopped and removed at the
// end. `why` says why there is none (no server programs, no user to run them as).
class Cluster {
 public:
  Cluster() {
    fs::path bin = postgresBin();
    if (bin.empty()) {
      why_ = "no PostgreSQL server programs in /usr/lib/postgresql/*/bin";
      return;
    }
    // The server refuses to run as root: it runs as `postgres`, in a folder it owns.
    std::vector<std::string> as;
    uid_t uid = 0;
    gid_t gid = 0;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) {
        why_ = "running as root and there is no postgres user to run the server as";
        return;
      }
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      as = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    }
    ::chmod(dir_.path().c_str(), 0755);
    data_ = dir_.path() / "data";
    fs::create_directory(data_);
    if (!as.empty() && ::chown(data_.c_str(), uid, gid) != 0) {
      why_ = "cannot give the cluster's folder to postgres";
      return;
    }
    ::chmod(data_.c_str(), 0700);
    auto command = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), as.begin(), as.end());
      return argv;
    };
    log_ = dir_.path() / "postgres.log";
    if (runToEnd(command({(bin / "initdb").string(), "-D", data_.string(), "-U", "tracker",
                          "--auth=trust", "-E", "UTF8", "--no-sync"}),
                 log_) != 0) {
      ADD_FAILURE() << "initdb failed:\n" << e2e::readFile(log_);
      return;
    }
    ctl_ = (bin / "pg_ctl").string();
    as_ = as;
    // A port found free may be taken before the server binds it: another one then.
    for (int attempt = 0; attempt < 5 && !port_; ++attempt) {
      int port = e2e::freeTcpPort();
      std::string options = "-p " + std::to_string(port) + " -k " + data_.string() +
                            " -c listen_addresses=127.0.0.1 -c fsync=off"
                            " -c full_page_writes=off -c max_connections=40";
      if (runToEnd(command({ctl_, "-D", data_.string(), "-l", (data_ / "server.log").string(), "-w",
                            "-t", "30", "-o", options, "start"}),
                   log_) == 0)
        port_ = port;
    }
    if (!port_) {
      ADD_FAILURE() << "pg_ctl start failed:\n" << e2e::readFile(log_);
      return;
    }
    rows(uriOf("postgres"), "CREATE DATABASE reports");
  }

  ~Cluster() {
    if (port_) {
      std::vector<std::string> argv = as_;
      for (std::string a : {ctl_, std::string("-D"), data_.string(), std::string("-m"),
                            std::string("immediate"), std::string("-w"), std::string("stop")})
        argv.push_back(a);
      runToEnd(argv, log_);
    }
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool up() const { return port_ != 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string uri() const { return uriOf("reports"); }
  std::string uriOf(const std::string& db) const {
    return "postgresql://tracker@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  vmtest::TempDir dir_;
  fs::path data_, log_;
  std::string ctl_;
  std::vector<std::string> as_;
  std::string why_;
  int port_ = 0;
};

// Every case has a cluster; none without PostgreSQL's programs.
class Postgres : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = std::make_unique<Cluster>();
    if (!cluster->why().empty()) {
      std::printf("skipped: %s\n", cluster->why().c_str());
      GTEST_SKIP() << cluster->why();
    }
    ASSERT_TRUE(cluster->up());
  }
  std::unique_ptr<Cluster> cluster;
};

// ---- reports ----

constexpr std::int64_t kSecond = 1000;
// 2026-03-01T00:00:00Z
constexpr std::int64_t kDay = 1772323200000LL;

std::string imeiOf(int device) { return std::to_string(356938035640000LL + device * 17); }

// A fix's datagram: `imei` then its RMC sentence, at `ms` of fix time.
std::string fixAt(const std::string& imei, std::int64_t ms, double lat, double lon) {
  std::string iso = report::isoTime(ms);  // 2026-03-01T08:00:35.123Z
  std::string time = iso.substr(11, 2) + iso.substr(14, 2) + iso.substr(17, 6);
  std::string date = iso.substr(8, 2) + iso.substr(5, 2) + iso.substr(2, 2);
  auto angle = [](double v, int degreeDigits) {
    int degrees = static_cast<int>(v);
    char text[32];
    std::snprintf(text, sizeof text, "%0*d%07.4f", degreeDigits, degrees, (v - degrees) * 60);
    return std::string(text);
  };
  return imei + vmtest::withChecksum("$GPRMC," + time + ",A," + angle(lat, 2) + ",N," +
                                     angle(lon, 3) + ",E,21.60,118.25," + date + ",,,A");
}

// A device's fix `i` of a drive around Delhi, one every `step`.
std::string driveFix(int device, int i, std::int64_t step) {
  double a = (i + device * 997) * 0.0004;
  return fixAt(imeiOf(device), kDay + i * step, 28.6 + 0.01 * device + 0.08 * std::sin(a),
               77.2 + 0.08 * std::cos(a));
}

// A report without a fix, its sentence's time 5 s after fix `i` of a drive (and so after none).
std::string noFix(int i, std::int64_t step) {
  std::string iso = report::isoTime(kDay + i * step + 5 * kSecond);
  return vmtest::withChecksum("$GPRMC," + iso.substr(11, 2) + iso.substr(14, 2) +
                              iso.substr(17, 6) + ",V,,,,,,," + iso.substr(8, 2) +
                              iso.substr(5, 2) + iso.substr(2, 2) + ",,,N");
}

// Sends `reports` in windows of 64, each window answered ("ACK:IMEI", one per report) before the
// next goes; "" when all were, else what was missing.
std::string sendAnswered(e2e::UdpClient& client, const std::vector<std::string>& reports) {
  constexpr std::size_t kWindow = 64;
  for (std::size_t from = 0; from < reports.size(); from += kWindow) {
    std::map<std::string, int> awaited;
    std::size_t to = std::min(from + kWindow, reports.size());
    for (std::size_t i = from; i < to; ++i) {
      if (!client.send(reports[i])) return "cannot send " + reports[i];
      ++awaited["ACK:" + reports[i].substr(0, 15)];
    }
    for (std::size_t left = to - from; left > 0; --left) {
      auto r = client.reply(5000);
      if (!r)
        return "no answer within 5 s to " + std::to_string(left) + " of reports " +
               std::to_string(from) + ".." + std::to_string(to);
      if (--awaited[*r] < 0) return "an answer too many: " + *r;
    }
  }
  return "";
}

// ---- a day of reports through the server ----

// A day of 3 devices, a fix every 30 s (8,640 reports), and every 50th of them sent once more
// after its answer: each stored once, each copy answered and counted on its row.
TEST_F(Postgres, ADayOfReportsIsStoredOnceEachAndItsResentCopiesCounted) {
  e2e::ReportServer server(REPORT_SERVER_PATH, {"--db", cluster->uri(), "--no-http"},
                           cluster->dir() / "report_server.log");
  std::vector<std::string> day, copies;
  for (int i = 0; i < 2880; ++i)
    for (int d = 0; d < 3; ++d) day.push_back(driveFix(d, i, 30 * kSecond));
  for (std::size_t i = 0; i < day.size(); i += 50) copies.push_back(day[i]);
  e2e::UdpClient client(server.udpPort());
  ASSERT_EQ(sendAnswered(client, day), "");
  ASSERT_EQ(sendAnswered(client, copies), "");
  server.stop();

  const std::string uri = cluster->uri();
  EXPECT_EQ(one(uri, "SELECT count(*), count(DISTINCT (imei, utc)), sum(duplicates) FROM reports"),
            "8640|8640|" + std::to_string(copies.size()));
  EXPECT_EQ(
      rows(uri, "SELECT imei, count(*) FROM reports GROUP BY imei ORDER BY imei"),
      (std::vector<std::string>{imeiOf(0) + "|2880", imeiOf(1) + "|2880", imeiOf(2) + "|2880"}));
  // The raw bytes are kept as they came.
  EXPECT_EQ(one(uri, "SELECT convert_from(raw, 'UTF8') FROM reports ORDER BY id LIMIT 1"), day[0]);
  std::string log = server.log();
  std::size_t told = 0;
  for (std::size_t at = 0; (at = log.find("duplicate of a stored position", at)) != log.npos; ++at)
    ++told;
  EXPECT_EQ(told, copies.size());
  std::string error;
  auto reader = report::ReportReader::open(uri, error);
  ASSERT_TRUE(reader) << error;
  report::Summary sum = reader->summary();
  ASSERT_EQ(sum.devices.size(), 3u);
  std::int64_t counted = 0;
  for (const auto& d : sum.devices) {
    EXPECT_EQ(d.reports, 2880);
    counted += d.duplicates;
  }
  EXPECT_EQ(counted, static_cast<std::int64_t>(copies.size()));
}

// A flood from many "devices" at once; the server dies (SIGKILL) in the middle of it. Every
// datagram it answered is in the database, once.
TEST_F(Postgres, AFloodLosesNoAnsweredReportWhenTheServerIsKilled) {
  e2e::ReportServer server(REPORT_SERVER_PATH, {"--db", cluster->uri(), "--no-http"},
                           cluster->dir() / "report_server.log");
  constexpr int kFlood = 20000;
  e2e::UdpClient client(server.udpPort());
  std::set<std::string> answered;
  auto drain = [&](int waitMs) {
    while (auto r = client.reply(waitMs)) answered.insert(r->substr(4));
  };
  // Killed in the middle of the flood, once a good number of reports were answered: how many a
  // round trip per row lets the server commit by then depends on the machine's load, not on a
  // count of datagrams sent.
  constexpr std::size_t kAnsweredBeforeKill = 200;
  bool killed = false;
  for (int i = 0; i < kFlood; ++i) {
    client.send(std::to_string(100000000000000LL + i) + "$GPRMC,,V,,,,,,,,,,N*53");
    if (i % 64 == 0) drain(0);
    if (!killed && answered.size() >= kAnsweredBeforeKill) {
      server.kill();
      killed = true;
    }
  }
  for (int waited = 0; !killed && waited < 100 && answered.size() < kAnsweredBeforeKill; ++waited)
    drain(100);
  if (!killed) server.kill();
  drain(300);
  // The kernel may drop some of a flood before the server reads it; those were never answered.
  ASSERT_GE(answered.size(), kAnsweredBeforeKill);
  std::set<std::string> stored;
  for (const std::string& row :
       rows(cluster->uri(), "SELECT imei, count(*) FROM reports GROUP BY imei")) {
    EXPECT_EQ(row.substr(16), "1") << row;
    stored.insert(row.substr(0, 15));
  }
  for (const std::string& imei : answered) EXPECT_EQ(stored.count(imei), 1u) << imei;
}

// Two servers (two shards) start together on one new database and take reports at once: each
// its own devices, and some positions of the first shard resent through the second. Every
// position is stored once, every copy counted once.
TEST_F(Postgres, TwoServersStartingTogetherStoreEveryReportOfBothOnce) {
  std::unique_ptr<e2e::ReportServer> servers[2];
  std::string failures[2];
  {
    std::vector<std::thread> starting;
    for (int s = 0; s < 2; ++s) {
      starting.emplace_back([&, s] {
        try {
          servers[s] = std::make_unique<e2e::ReportServer>(
              REPORT_SERVER_PATH, std::vector<std::string>{"--db", cluster->uri(), "--no-http"},
              cluster->dir() / ("report_server_" + std::to_string(s) + ".log"));
        } catch (const std::exception& e) {
          failures[s] = e.what();
        }
      });
    }
    for (auto& t : starting) t.join();
  }
  ASSERT_EQ(failures[0], "");
  ASSERT_EQ(failures[1], "");
  std::vector<std::string> shard[2];
  for (int i = 0; i < 1000; ++i)
    for (int d = 0; d < 6; ++d) shard[d / 3].push_back(driveFix(d, i, 10 * kSecond));
  std::size_t resent = 0;
  for (std::size_t i = 0; i < shard[0].size(); i += 15, ++resent)
    shard[1].insert(shard[1].begin() + static_cast<std::ptrdiff_t>(i / 2), shard[0][i]);
  std::string results[2];
  {
    std::vector<std::thread> sending;
    for (int s = 0; s < 2; ++s) {
      sending.emplace_back([&, s] {
        e2e::UdpClient client(servers[s]->udpPort());
        results[s] = sendAnswered(client, shard[s]);
      });
    }
    for (auto& t : sending) t.join();
  }
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "");
  const std::string uri = cluster->uri();
  EXPECT_EQ(one(uri, "SELECT count(*), count(DISTINCT (imei, utc)), sum(duplicates) FROM reports"),
            "6000|6000|" + std::to_string(resent));
  EXPECT_EQ(one(uri, "SELECT count(DISTINCT imei) FROM reports"), "6");
}

// ---- the password ----

// A URI's password is in neither the server's output nor its errors.
TEST_F(Postgres, APasswordInTheUriIsNeverShown) {
  const std::string secret = "Sekr1t-pw";
  std::string uri = cluster->uri();
  uri.replace(uri.find("tracker@"), 8, "tracker:" + secret + "@");
  {
    e2e::ReportServer server(REPORT_SERVER_PATH, {"--db", uri, "--no-http"},
                             cluster->dir() / "report_server.log");
    e2e::UdpClient client(server.udpPort());
    ASSERT_EQ(sendAnswered(client, {driveFix(0, 0, kSecond)}), "");
    server.stop();
    std::string log = server.log();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_NE(log.find("tracker:***@"), std::string::npos) << log;
  }
  std::string wrong = uri;
  wrong.replace(wrong.rfind("/reports"), 8, "/nosuchdb?password=" + secret);
  fs::path log = cluster->dir() / "refused.log";
  EXPECT_EQ(runToEnd({REPORT_SERVER_PATH, "--udp", "0", "--no-http", "--db", wrong}, log), 1);
  std::string text = e2e::readFile(log);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("nosuchdb"), std::string::npos) << text;
}

// ---- the same answers as SQLite ----

// One input for both stores: three devices over six hours, a fix every 10 s; one with a gap of
// 40 minutes, one with some fixes forwarded ten minutes late (from its backlog); copies within a
// batch and across batches; malformed datagrams with and without an IMEI, reports without a fix
// (with a time and without).
std::vector<std::vector<report::Received>> sharedInput() {
  std::vector<std::vector<report::Received>> batches;
  std::vector<report::Received> batch;
  auto add = [&](const std::string& datagram, std::int64_t receivedMs) {
    batch.push_back(
        {report::isoTime(receivedMs), "127.0.0.1:40321", datagram, report::decode(datagram)});
    if (batch.size() == 200) batches.push_back(std::move(batch)), batch.clear();
  };
  constexpr std::int64_t kStep = 10 * kSecond;
  for (int i = 0; i < 2160; ++i) {
    for (int d = 0; d < 3; ++d) {
      if (d == 1 && i >= 1000 && i < 1240) continue;  // the gap
      std::int64_t fixMs = kDay + i * kStep;
      // Forwarded from the backlog ten minutes on, after the live reports of then.
      if (d == 2 && i % 97 == 0) continue;
      add(driveFix(d, i, kStep), fixMs + 800);
      if (d == 2 && i >= 60 && (i - 60) % 97 == 0) add(driveFix(d, i - 60, kStep), fixMs + 900);
      if (i % 41 == 0) add(driveFix(d, i, kStep), fixMs + 900);              // in the same batch
      if (i % 113 == 5 && i > 300) add(driveFix(d, i - 300, kStep), fixMs);  // a later batch
    }
    if (i % 500 == 7) add("garbage without an IMEI", kDay + i * kStep);
    if (i % 300 == 11) add(imeiOf(0) + "$GPRMC,,V,,,,,,,,,,N*53", kDay + i * kStep);
    if (i % 300 == 12) add(imeiOf(0) + noFix(i, kStep), kDay + i * kStep + 800);
    if (i % 700 == 3) add(imeiOf(1) + "$GPRMC,not a sentence", kDay + i * kStep);
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

std::string number(const std::optional<double>& v) {
  if (!v) return "-";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", *v);
  return text;
}

// An answer as text, the row ids as the fix times or receive times of their rows: ids are the
// stores' own (PostgreSQL's may skip numbers).
struct Answer {
  report::ReportReader& reader;
  std::map<std::int64_t, std::string> rowNames;  // id -> "imei@utc"

  explicit Answer(report::ReportReader& r) : reader(r) {
    for (int d = 0; d < 3; ++d)
      for (const report::Position& p : reader.fixes(imeiOf(d), std::nullopt, std::nullopt))
        rowNames[p.id] = imeiOf(d) + "@" + p.utc.value_or("");
  }
  std::string row(std::int64_t id) const {
    if (id == 0) return "none";
    auto it = rowNames.find(id);
    return it == rowNames.end() ? "row without a fix" : it->second;
  }
  std::string position(const std::optional<report::Position>& p) const {
    if (!p) return "none";
    return p->receivedAt + " " + p->utc.value_or("-") + " " +
           (p->fix ? (*p->fix ? "A" : "V") : "-") + " " + number(p->latitude) + " " +
           number(p->longitude) + " " + number(p->speedKnots) + " " + number(p->course) +
           (p->late ? " late" : "");
  }
  std::string summary() const {
    report::Summary s = reader.summary();
    std::ostringstream out;
    out << "total " << s.total << " malformed without IMEI " << s.malformedWithoutImei << "\n";
    for (const auto& d : s.devices) {
      out << d.imei << " reports " << d.reports << " malformed " << d.malformed << " copies "
          << d.duplicates << " first " << d.firstUtc.value_or("-") << " last "
          << d.lastUtc.value_or("-") << " heard " << d.lastReceivedAt.value_or("-") << "\n  last "
          << position(d.last) << "\n  last fix " << position(d.lastFix) << "\n";
    }
    return out.str();
  }
  std::string track(const report::TrackQuery& q) const {
    report::Track t = reader.track(q);
    std::ostringstream out;
    out << t.fromMs << ".." << t.toMs << " total " << t.total << " reduced " << t.reduced
        << " last " << row(t.lastId) << " points " << t.points.size() << "\n";
    for (const auto& p : t.points)
      out << row(p.id) << " " << p.fixMs << " " << p.receivedMs << " " << number(p.latitude) << " "
          << number(p.longitude) << " " << number(p.speedKnots) << " " << number(p.course)
          << (p.late ? " late" : "") << "\n";
    return out.str();
  }
  std::string fixes(const std::string& imei, std::optional<std::int64_t> from,
                    std::optional<std::int64_t> to) const {
    std::ostringstream out;
    for (const report::Position& p : reader.fixes(imei, from, to))
      out << row(p.id) << " " << position(p) << "\n";
    return out.str();
  }
  std::string reports(const std::string& imei, std::optional<std::int64_t> from,
                      std::optional<std::int64_t> to, std::size_t max = report::kMaxReports) const {
    std::ostringstream out;
    for (const report::Position& p : reader.reports(imei, from, to, max))
      out << row(p.id) << " " << position(p) << "\n";
    return out.str();
  }
  // The id of the `n`th fix of `imei` in this store.
  std::int64_t idOf(const std::string& imei, std::size_t n) const {
    auto all = reader.fixes(imei, std::nullopt, std::nullopt);
    return n < all.size() ? all[n].id : 0;
  }
};

struct QueryCase {
  const char* name;
  std::function<std::string(const Answer&)> ask;
};

class PostgresAnswers : public Postgres, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(PostgresAnswers, AreTheSqliteStoresOnTheSameInput) {
  const auto input = sharedInput();
  vmtest::TempDir dir;
  const std::string stores[2] = {(dir.path() / "reports.db").string(), cluster->uri()};
  std::string answers[2];
  std::string outcomes[2];
  for (int s = 0; s < 2; ++s) {
    std::string error;
    auto writer = report::ReportWriter::open(stores[s], error);
    ASSERT_TRUE(writer) << error;
    for (const auto& batch : input) {
      std::vector<report::Stored> stored;
      ASSERT_TRUE(writer->store(batch, stored, error)) << error;
      for (report::Stored o : stored) outcomes[s] += o == report::Stored::kNew ? 'N' : 'D';
    }
    auto reader = report::ReportReader::open(stores[s], error);
    ASSERT_TRUE(reader) << error;
    answers[s] = GetParam().ask(Answer(*reader));
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_NE(answers[0].find('\n'), std::string::npos) << "an answer of something";
  EXPECT_EQ(answers[0], answers[1]);
}

const std::int64_t kHour = 3600 * kSecond;

report::TrackQuery trackOf(const std::string& imei, std::optional<std::int64_t> fromMs,
                           std::optional<std::int64_t> toMs, int maxPoints = 5000,
                           std::int64_t afterId = 0) {
  report::TrackQuery q;
  q.imei = imei;
  q.fromMs = fromMs;
  q.toMs = toMs;
  q.maxPoints = maxPoints;
  q.afterId = afterId;
  return q;
}

INSTANTIATE_TEST_SUITE_P(
    Queries, PostgresAnswers,
    ::testing::Values(
        QueryCase{"Summary", [](const Answer& a) { return a.summary(); }},
        // The counts kept between two summaries: the second one counts only the rows after.
        QueryCase{"SummaryTwice",
                  [](const Answer& a) {
                    a.summary();
                    return a.summary();
                  }},
        QueryCase{"TrackOfTheLastDayReduced",
                  [](const Answer& a) { return a.track(trackOf(imeiOf(0), {}, {}, 300)); }},
        QueryCase{"TrackAcrossTheGapReduced",
                  [](const Answer& a) {
                    return a.track(trackOf(imeiOf(1), kDay + kHour, kDay + 4 * kHour, 120));
                  }},
        QueryCase{"TrackWithLatePointsReduced",
                  [](const Answer& a) { return a.track(trackOf(imeiOf(2), {}, {}, 200)); }},
        QueryCase{"TrackOfAnHourWhole",
                  [](const Answer& a) {
                    return a.track(trackOf(imeiOf(2), kDay + 2 * kHour, kDay + 3 * kHour));
                  }},
        QueryCase{"TrackAfterARowInPages",
                  [](const Answer& a) {
                    std::int64_t after = a.idOf(imeiOf(0), 1500);
                    return a.track(trackOf(imeiOf(0), {}, {}, 100, after)) +
                           a.track(trackOf(imeiOf(0), {}, {}, 5000, after));
                  }},
        QueryCase{"TrackOfAnUnknownDevice",
                  [](const Answer& a) { return a.track(trackOf("490154203237518", {}, kDay)); }},
        QueryCase{"FixesAll",
                  [](const Answer& a) { return a.fixes(imeiOf(1), std::nullopt, std::nullopt); }},
        QueryCase{"FixesOfARange",
                  [](const Answer& a) {
                    return a.fixes(imeiOf(2), kDay + kHour + 5 * kSecond, kDay + 2 * kHour) +
                           a.fixes(imeiOf(0), std::nullopt, kDay + kHour) +
                           a.fixes(imeiOf(0), kDay + 5 * kHour, std::nullopt);
                  }},
        QueryCase{"ReportsWithAndWithoutAFix",
                  [](const Answer& a) {
                    return a.reports(imeiOf(0), std::nullopt, std::nullopt) +
                           a.reports(imeiOf(2), kDay + kHour, kDay + 3 * kHour) +
                           a.reports(imeiOf(0), std::nullopt, kDay + 4 * kHour, 500);
                  }}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

}  // namespace
