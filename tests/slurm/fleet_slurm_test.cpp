// A sharded fleet as a Slurm job array (scripts/fleet.sbatch) on a single-node cluster the test
// starts itself: munge with a key and socket of its own, slurmctld and slurmd on free loopback
// ports with their own configuration, state and spool folders, stopped after.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "fleet_shards.h"
#include "module_fixture.h"
#include "peers.h"
#include "pki.h"
#include "tls_peers.h"

namespace fs = std::filesystem;

namespace {

// Goes into slurm.conf as the node's CPU count too, so tasks of one CPU each can all run at the
// same time. With 250 modules per shard the fleet is 1000 modules.
constexpr int kShards = 4;
constexpr int kModulesPerShard = 250;

// The program of that name on the PATH, or "" (e2e::run takes a path).
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
  // Daemons such as slurmctld usually sit in the sbin folders, which a PATH may leave out. They
  // are appended, so a match in an earlier folder wins.
  dirs += ":/usr/sbin:/sbin";
  size_t from = 0;
  while (from <= dirs.size()) {
    // Each pass takes one entry between colons. With "/a:/b", from=0 finds the colon at 2 and
    // tries /a; from=3 finds none, so to becomes 5 and /b is tried; from=6 then ends the loop.
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
    // An empty entry leaves the bare name with no parent path, and it is passed over, so the
    // current folder is not searched.
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    from = to + 1;
  }
  return "";
}

// What is missing for a cluster here, or "".
std::string whyNoCluster() {
  if (::geteuid() != 0) return "slurmd runs jobs as their users only when it runs as root";
  // env is in the list because the test sets the job's variables by running sbatch through it.
  for (const char* tool : {"munged", "slurmctld", "slurmd", "sbatch", "sinfo", "env"}) {
    if (onPath(tool).empty()) {
      return std::string("no ") + tool + " (Debian's slurm-wlm and munge; scripts/bootstrap.sh)";
    }
  }
  return "";
}

// Ports nobody listens on right now.
std::vector<int> freePorts(int n) {
  std::vector<int> ports;
  // The sockets stay open until all the ports are read, since a port released early could be
  // handed out again and the list would hold it twice.
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel to choose a free port, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

std::string hostName() {
  // The array starts as zeros and gethostname is given one byte less, so a name cut short still
  // ends in a zero.
  char name[256] = "";
  ::gethostname(name, sizeof name - 1);
  std::string host(name);
  // Keeps the part before the first dot: "node7.example.net" gives "node7". Without a dot, find
  // returns npos and the whole name stays.
  return host.substr(0, host.find('.'));
}

// munged, slurmctld and slurmd in the foreground, each a child of the test.
class Cluster {
 public:
  // Starts the daemons in the order they depend on each other: munged, then the two Slurm daemons
  // that authenticate through its socket. It returns without waiting for the node, so whyNotReady
  // must be called before a job is submitted.
  explicit Cluster(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "munge");
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "spool");
    fs::permissions(dir / "munge", fs::perms::owner_all, fs::perm_options::replace);
    {
      // The inner block closes the key file, and so flushes all 1024 bytes, before its permissions
      // are narrowed and munged reads it.
      std::random_device random;
      std::ofstream key(dir / "munge" / "munge.key", std::ios::binary);
      for (int i = 0; i < 1024; ++i) key.put(static_cast<char>(random()));
    }
    fs::permissions(dir / "munge" / "munge.key", fs::perms::owner_read, fs::perm_options::replace);
    const std::string munge = (dir / "munge").string();
    // In the foreground the daemon remains the process that was spawned, so the stored pid is the
    // right one to signal and wait for. The -D of slurmctld and slurmd does the same.
    start({"munged", "--foreground", "--force", "--key-file=" + munge + "/munge.key",
           "--socket=" + munge + "/munge.sock", "--pid-file=" + munge + "/munged.pid",
           "--log-file=" + munge + "/munged.log", "--seed-file=" + munge + "/seed"},
          "munged.out");
    std::vector<int> ports = freePorts(2);
    const std::string d = dir.string();
    conf_ = dir / "slurm.conf";
    // NodeName is a made-up name tied to this machine by NodeHostname, and slurmd takes it with
    // -N; the two must agree. AuthInfo points Slurm at the private munge socket instead of the
    // system's.
    e2e::writeFile(
        conf_,
        "ClusterName=fleettest\n"
        "SlurmctldHost=" +
            hostName() +
            "(127.0.0.1)\n"
            "SlurmctldPort=" +
            std::to_string(ports[0]) +
            "\n"
            "SlurmdPort=" +
            std::to_string(ports[1]) +
            "\n"
            "AuthType=auth/munge\nCredType=cred/munge\n"
            "AuthInfo=socket=" +
            munge +
            "/munge.sock\n"
            "StateSaveLocation=" +
            d + "/state\nSlurmdSpoolDir=" + d +
            "/spool\n"
            "SlurmctldPidFile=" +
            d + "/slurmctld.pid\nSlurmdPidFile=" + d +
            "/slurmd.pid\n"
            "SlurmctldLogFile=" +
            d + "/slurmctld.log\nSlurmdLogFile=" + d +
            "/slurmd.log\n"
            "SlurmUser=root\nSlurmdUser=root\n"
            "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nMpiDefault=none\n"
            "SchedulerType=sched/builtin\nSelectType=select/"
            "cons_tres\nSelectTypeParameters=CR_CPU\n"
            "ReturnToService=2\nJobAcctGatherType=jobacct_gather/none\n"
            "AccountingStorageType=accounting_storage/none\n"
            "NodeName=fleetnode NodeHostname=" +
            hostName() + " NodeAddr=127.0.0.1 CPUs=" + std::to_string(kShards) +
            " RealMemory=1000 State=UNKNOWN\n"
            "PartitionName=fleet Nodes=fleetnode Default=YES MaxTime=INFINITE State=UP\n");
    ::setenv("SLURM_CONF", conf_.c_str(), 1);
    start({"slurmctld", "-D", "-i", "-f", conf_.string()}, "slurmctld.out");
    start({"slurmd", "-D", "-N", "fleetnode", "-f", conf_.string()}, "slurmd.out");
  }
  ~Cluster() {
    // Stops in reverse order, waiting for each one, so that munged outlives the daemons that
    // authenticate through it.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
    ::unsetenv("SLURM_CONF");
  }
  // A copy would hold the same pids and signal and wait for them a second time.
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The node idle and taking jobs within seconds, or why not.
  std::string whyNotReady() {
    bool idle = e2e::waitFor(
        [] {
          // sinfo gets no configuration argument; it finds this cluster through SLURM_CONF, which
          // the constructor set.
          e2e::RunResult r = e2e::run({onPath("sinfo"), "-h", "-o", "%t"}, 10);
          return r.out.find("idle") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (idle) return "";
    return "the node did not come up: " + e2e::readFile(dir_ / "slurmctld.log") +
           e2e::readFile(dir_ / "slurmd.log");
  }

 private:
  void start(const std::vector<std::string>& argv, const std::string& out) {
    pid_t pid = vmtest::spawn(argv, dir_ / out, vmtest::Output::Truncate);
    // Only a real pid is kept: kill with 0 or -1 would signal the test's own process group or
    // every process it may. A daemon that failed to start shows up later as a node that is not
    // idle.
    if (pid > 0) pids_.push_back(pid);
  }
  fs::path dir_;
  fs::path conf_;
  // In start order, which the destructor relies on.
  std::vector<pid_t> pids_;
};

TEST(FleetSlurm, FourShardsOfAJobArrayReportToOneServerAndMergeRight) {
  std::string why = whyNoCluster();
  if (!why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    GTEST_SKIP() << why;
  }
  e2e::mostOpenFiles();
  // Declared before the cluster and the servers, hence destroyed after them, when the processes
  // that write into the folder have been stopped.
  vmtest::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  Cluster cluster(dir.path() / "cluster");
  why = cluster.whyNotReady();
  if (!why.empty()) {
    std::printf("skipped: Slurm cannot start here: %s\n", why.substr(0, 300).c_str());
    GTEST_SKIP() << why;
  }

  // One broker, one report server and one certificate server for every shard. The IMEIs are
  // apart from those of the other fleet tests, which share the identity pool of the test PKI.
  const vmtest::Pki& pki = vmtest::Pki::shared();
  const int modules = kShards * kModulesPerShard;
  fs::path scenario = dir.path() / "fleet.scn";
  e2e::writeFile(scenario, "name fleet\nimei 490154203237518\n");
  e2e::FleetCertificates certificates(FLEET_PATH, pki.dir(), modules, scenario,
                                      dir.path() / "certificates.log");
  e2e::ReportServer reports(REPORT_SERVER_PATH, {"--db", (dir.path() / "reports.db").string()},
                            dir.path() / "report_server.log");
  // The name in a client's certificate becomes its MQTT user name, which is what the ACL file's
  // rules are applied to. The connection limit is lifted for the 1000 modules.
  e2e::Mosquitto broker(pki, "server.example.net",
                        "allow_anonymous false\nacl_file " + std::string(SOURCE_DIR) +
                            "/scripts/broker.acl\n"
                            "max_connections -1\n",
                        "use_identity_as_username true\n");

  fs::path root = dir.path() / "fleet";
  // The servers are already up because their ports go into these variables. env sets them for
  // sbatch, and --export=ALL carries them on to each task. --wait holds sbatch until the whole
  // array has ended, so its exit code speaks for the tasks. The array is 0-3, and %a puts the
  // index into each output's name.
  std::vector<std::string> submit{
      onPath("env"),
      std::string("FLEET_BUILD=") + fs::path(FLEET_PATH).parent_path().string(),
      "FLEET_ROOT=" + root.string(),
      "FLEET_MODULES=" + std::to_string(kModulesPerShard),
      "FLEET_FOR=4m",
      "FLEET_RAMP=10s",
      "FLEET_CLOCK=virtual",
      "FLEET_SCENARIO=" + scenario.string(),
      "FLEET_REPORT_SERVER=127.0.0.1:" + std::to_string(reports.udpPort()),
      "FLEET_REPORT_API=http://127.0.0.1:" + std::to_string(reports.httpPort()),
      "FLEET_CERTIFICATES=" + certificates.address(),
      "FLEET_MAPS=server.example.net:8883=127.0.0.1:" + std::to_string(broker.port()),
      onPath("sbatch"),
      "--wait",
      "--parsable",
      "--export=ALL",
      "--array=0-" + std::to_string(kShards - 1),
      "--output=" + (dir.path() / "shard-%a.out").string(),
      "--chdir=" + dir.path().string(),
      std::string(SOURCE_DIR) + "/scripts/fleet.sbatch"};
  e2e::RunResult job = e2e::run(submit, 240);
  // Gathered before the first check, so that a failure message carries what each shard printed.
  std::string outputs;
  for (int i = 0; i < kShards; ++i) {
    outputs += e2e::readFile(dir.path() / ("shard-" + std::to_string(i) + ".out"));
  }
  // Stops the test here, as the merge below needs the summary each shard leaves behind.
  ASSERT_EQ(job.exitCode, 0) << job.out << job.err << outputs;

  std::vector<std::string> merge{FLEET_PATH, "--merge"};
  for (int i = 0; i < kShards; ++i) {
    merge.push_back((root / ("shard-" + std::to_string(i)) / "fleet-summary.json").string());
  }
  merge.push_back("--out");
  merge.push_back((dir.path() / "merged.json").string());
  e2e::RunResult merged = e2e::run(merge, 60);
  EXPECT_EQ(merged.exitCode, 0) << merged.out << merged.err << outputs;
  std::string json = e2e::readFile(dir.path() / "merged.json");

  // Every module of every shard, an IMEI of its own, each report it sent stored by the server.
  std::map<std::string, long> stored = e2e::storedByImei(dir.path() / "reports.db");
  // The map has one entry per IMEI, so two modules sharing one, in the same shard or not, would
  // leave fewer than 1000.
  EXPECT_EQ(stored.size(), static_cast<size_t>(modules));
  // -1 means no count seen yet. Counts of 7, 5 and 9 give a total of 21, fewest 5 and most 9. With
  // an empty database fewest stays -1 and the check that it is above 0 fails.
  long storedTotal = 0, fewest = -1, most = 0;
  for (const auto& [imei, n] : stored) {
    storedTotal += n;
    fewest = fewest < 0 ? n : std::min(fewest, n);
    most = std::max(most, n);
  }
  EXPECT_GT(fewest, 0);
  EXPECT_EQ(e2e::summaryNumber(json, "shards"), kShards) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "shardsMerged"), kShards) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "modules"), modules) << json;
  // The right-hand sides are counted from the server's database, so the merged sums are checked
  // against a source the merge did not write. Expected equal to the same total means that no
  // report is missing.
  EXPECT_EQ(e2e::summaryNumber(json, "received"), storedTotal) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "expected"), storedTotal) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "lost"), 0) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "failed"), 0) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "fewestReceived"), fewest) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "mostReceived"), most) << json;
  // Modules had their own identities from the one certificate server, by which the broker knew
  // them. How many sessions come up within 4 minutes of virtual device time depends on how busy
  // the machine is (a loaded machine answers a TLS handshake in more device time), so only that
  // they do.
  EXPECT_GT(e2e::summaryNumber(json, "mqttSessions"), 0) << json;
  EXPECT_NE(json.find("\"lostReports\": []"), std::string::npos) << json;
}

}  // namespace
