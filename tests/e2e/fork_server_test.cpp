// Boots forked from the loaded image run exactly as boots that execute the image file anew.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../host/exec_program.h"
#include "boot_protocol.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "peers.h"
#include "tls_peers.h"

namespace fs = std::filesystem;

namespace {

TEST(ForkServerE2E, ForkedBootsLeaveTheSameTracesAsExecutedOnes) {
  e2e::UdpServer reports("ACK:356938035643809");
  vmtest::TempDir www;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  e2e::HttpServer certServer(e2e::certificateTree(www.path()), &tls);
  vmtest::TempDir dir;
  // A first run that downloads its certificates and reports, restarts on the keep-alives the
  // missing broker never takes, and loses its power once while it reads its files.
  e2e::writeFile(dir.path() / "fixed.scn",
                 "name fixed\n"
                 "map 203.0.113.10:4411 127.0.0.1:" +
                     std::to_string(reports.port()) + "\n" +
                     "map server.example.net:443 127.0.0.1:" + std::to_string(certServer.port()) +
                     "\n" + "power-cut after m2mb_fs_open nth 2\n" +
                     "sms 20m +919876543210 \"GET SLTM\"\n");
  auto runWith = [&](const std::string& name, bool execEachBoot) {
    std::vector<std::string> args{"--root",     (dir.path() / name).string(),
                                  "--scenario", (dir.path() / "fixed.scn").string(),
                                  "--for",      "45m"};
    if (execEachBoot) args.push_back("--exec-each-boot");
    return e2e::vmodule(args);
  };
  e2e::RunResult forked = runWith("forked", false);
  e2e::RunResult executed = runWith("executed", true);
  ASSERT_EQ(forked.exitCode, 0) << forked.err;
  ASSERT_EQ(executed.exitCode, 0) << executed.err;

  // The run is worth comparing: several boots, the cut among them, certificates and reports.
  std::string boots = e2e::readFile(dir.path() / "forked/trace/boots.log");
  EXPECT_GE(e2e::occurrences(boots, "start image 1.0.6"), 3) << boots;
  EXPECT_EQ(e2e::occurrences(boots, "end reason power cut"), 1) << boots;
  EXPECT_EQ(e2e::occurrences(boots, "end reason reboot"), e2e::occurrences(boots, "start") - 2)
      << boots;
  EXPECT_GT(reports.datagrams().size(), 100u);

  EXPECT_TRUE(forked.out == executed.out) << "the USB0 logs differ";
  auto forkedTraces = e2e::filesUnder(dir.path() / "forked/trace");
  auto executedTraces = e2e::filesUnder(dir.path() / "executed/trace");
  ASSERT_EQ(forkedTraces.size(), executedTraces.size());
  for (const auto& [name, text] : forkedTraces) {
    EXPECT_TRUE(text == executedTraces[name]) << name << " differs";
  }
  EXPECT_TRUE(e2e::filesUnder(dir.path() / "forked/data") ==
              e2e::filesUnder(dir.path() / "executed/data"));
}

// The words of a process's command line ("" words dropped), none when it is gone.
std::vector<std::string> commandLine(const fs::path& process) {
  std::vector<std::string> words;
  std::string text = e2e::readFile(process / "cmdline");
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\0', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The program file a process runs. Under the build's emulator its executable is the emulator's:
// the program is then the word emulation::execProgram put after the emulator's own words and
// "-0 <argv[0]>".
fs::path programOf(const fs::path& process) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(process / "exe", ec);
  if (ec) return {};
  std::vector<std::string> emulator;
  std::istringstream emulatorWords(emulation::kEmulator);
  for (std::string w; emulatorWords >> w;) emulator.push_back(w);
  if (emulator.empty() || exe.filename() != fs::path(emulator.front()).filename()) return exe;
  std::vector<std::string> words = commandLine(process);
  size_t at = emulator.size();
  if (at < words.size() && words[at] == "-0") at += 2;
  return at < words.size() ? fs::path(words[at]) : fs::path();
}

// The processes whose program file lies under `dir`.
std::vector<int> processesRunningFrom(const fs::path& dir) {
  std::vector<int> pids;
  std::string prefix = fs::canonical(dir).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (programOf(e.path()).string().rfind(prefix, 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A field of /proc/PID/stat (1-based, as proc(5) counts them), "" when the process is gone.
std::string statField(int pid, int field) {
  std::string text = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(text.substr(close + 2));
  std::string value;
  for (int i = 3; i <= field && rest >> value; ++i) {
  }
  return value;
}

// The boot running under the runner `runner` on the root `root`: of the image's processes, the
// one started first that is not the image server (forked boots and the spare share its command
// line; the spare is forked after the boot).
int runningBoot(int runner, const fs::path& root) {
  int boot = 0;
  unsigned long long bootStart = ~0ull;
  for (int pid : processesRunningFrom(root)) {
    bool server = statField(pid, 4) == std::to_string(runner) &&
                  e2e::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(vm::kServeFlag) !=
                      std::string::npos;
    std::string start = statField(pid, 22);
    if (server || start.empty()) continue;
    if (std::stoull(start) < bootStart) {
      bootStart = std::stoull(start);
      boot = pid;
    }
  }
  return boot;
}

struct KilledBoot {
  const char* name;
  bool execEachBoot;
};

void PrintTo(const KilledBoot& c, std::ostream* os) { *os << c.name; }

class KilledBootE2E : public ::testing::TestWithParam<KilledBoot> {};

// A boot killed in the middle of its work recorded no end: the runner records the crash at the
// device time the boot had got to, and the watchdog resets the module one tolerance later. The
// boot is caught while its time stands still for a certificate server that never takes the
// connection it is offered.
TEST_P(KilledBootE2E, CrashIsRecordedWhereTheBootsTimeHadGotAndTheWatchdogResetsFromThere) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  vmtest::TempDir dir;
  e2e::writeFile(dir.path() / "stalled.scn",
                 "name stalled\nwatchdog-tolerance 100s\nreply-grace 5s\n"
                 "map server.example.net:443 127.0.0.1:" +
                     std::to_string(ntohs(at.sin_port)) + "\n");
  std::vector<std::string> args{"--root",     (dir.path() / "m").string(),
                                "--scenario", (dir.path() / "stalled.scn").string(),
                                "--for",      "5m"};
  if (GetParam().execEachBoot) args.push_back("--exec-each-boot");
  std::thread killer;
  int killed = 0;
  e2e::RunResult r = e2e::vmodule(args, 60, [&](int runner) {
    killer = std::thread([&, runner] {
      // The boot's connection waits in the listener's queue, and its time with it.
      pollfd offered{listener, POLLIN, 0};
      if (::poll(&offered, 1, 30000) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int boot = runningBoot(runner, dir.path() / "m");
        if (boot > 0 && ::kill(boot, SIGKILL) == 0) killed = boot;
      }
      // The next boots find the server refusing and go on by themselves.
      ::close(listener);
    });
  });
  if (killer.joinable()) killer.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Without it the boot ends by its own reboot, which says nothing of how a crash is recorded.
  ASSERT_GT(killed, 0) << "no boot of the runner found to kill";
  std::vector<std::string> boots = e2e::lines(e2e::readFile(dir.path() / "m/trace/boots.log"));
  ASSERT_GE(boots.size(), 3u) << r.err;
  ASSERT_NE(boots[1].find("boot 1 end reason crash (signal 9)"), std::string::npos) << boots[1];
  double crash = e2e::traceTime(boots[1]);
  double next = e2e::traceTime(boots[2]);
  EXPECT_GT(crash, 20.0) << "after the greeting";
  // Whatever the boot traced before it was killed is no later than its recorded end.
  for (const std::string& line : e2e::lines(e2e::readFile(dir.path() / "m/trace/ssl.log"))) {
    double t = e2e::traceTime(line);
    if (t < next) {
      EXPECT_LE(t, crash) << line;
    }
  }
  EXPECT_NEAR(next, crash + 100.0, 1e-6) << boots[2];
  EXPECT_NE(boots[2].find("boot 2 start image 1.0.6"), std::string::npos) << boots[2];
}

INSTANTIATE_TEST_SUITE_P(Starts, KilledBootE2E,
                         ::testing::Values(KilledBoot{"forked", false},
                                           KilledBoot{"executed", true}),
                         [](const ::testing::TestParamInfo<KilledBoot>& info) {
                           return info.param.name;
                         });

// 20 minutes of device time on the root `dir`/m without a certificate server: every boot fails
// its download and reboots.
e2e::RunResult rebootFor20Minutes(const fs::path& dir, int reportPort) {
  e2e::writeFile(dir / "reboots.scn", "name reboots\nmap 203.0.113.10:4411 127.0.0.1:" +
                                          std::to_string(reportPort) + "\n");
  return e2e::vmodule({"--root", (dir / "m").string(), "--scenario", (dir / "reboots.scn").string(),
                       "--for", "20m"},
                      60);
}

// Boots in virtual time start from a child forked ahead of each; the one left over when the run
// ends goes with the server, so that nothing of the image runs on after the runner (it would also
// hold the run's output open: the run would not end within its limit).
TEST(ForkServerE2E, NoImageProcessOutlivesTheRun) {
  e2e::UdpServer reports("ACK:356938035643809");
  vmtest::TempDir dir;
  e2e::RunResult run = rebootFor20Minutes(dir.path(), reports.port());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string boots = e2e::readFile(dir.path() / "m/trace/boots.log");
  EXPECT_GE(e2e::occurrences(boots, " start image "), 3) << boots;
  EXPECT_EQ(processesRunningFrom(dir.path() / "m"), std::vector<int>{});
}

// A root that ran long before: its boot log is far longer than the piece of its end the runner
// reads for each boot's end record, and every new boot's end is still found there (a record the
// runner missed would be taken for a crash and end the run).
TEST(ForkServerE2E, EachBootsEndIsFoundAtTheEndOfALongBootLog) {
  e2e::UdpServer reports("ACK:356938035643809");
  vmtest::TempDir dir;
  fs::create_directories(dir.path() / "m/trace");
  std::string earlier;
  for (int n = 1; n <= 200; ++n) {
    earlier += std::to_string(n * 100) + ".000 boot " + std::to_string(n) + " start image 1.0.6\n";
    earlier +=
        std::to_string(n * 100 + 50) + ".000 boot " + std::to_string(n) + " end reason reboot\n";
  }
  e2e::writeFile(dir.path() / "m/trace/boots.log", earlier);
  e2e::RunResult run = rebootFor20Minutes(dir.path(), reports.port());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string boots = e2e::readFile(dir.path() / "m/trace/boots.log");
  ASSERT_GT(boots.size(), 3 * 4096u);
  int later = e2e::occurrences(boots, " start image ") - 200;
  EXPECT_GE(later, 3) << boots;
  for (int n = 201; n < 200 + later; ++n) {
    EXPECT_NE(run.err.find("boot " + std::to_string(n) + " ended at "), std::string::npos)
        << "boot " << n << ":\n"
        << run.err;
  }
  EXPECT_EQ(run.err.find("crash"), std::string::npos) << run.err;
}

// The image server as the runner speaks to it: a message at a time, at most a minute apart.
class ImageServer {
 public:
  ImageServer() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(pair[1], F_SETFD, 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::string fd = std::to_string(pair[1]);
      char* argv[] = {const_cast<char*>(TRACKER_IMAGE_PATH), const_cast<char*>(vm::kServeFlag),
                      fd.data(), nullptr};
      emulation::execProgram(argv[0], argv);
      ::_exit(127);
    }
    ::close(pair[1]);
    fd_ = pair[0];
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~ImageServer() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void send(const std::vector<std::string>& args) {
    std::string request;
    for (const std::string& a : args) request += a + '\0';
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Closes the runner's end, and returns the server's exit status.
  int stop() {
    ::close(fd_);
    fd_ = -1;
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

// A boot that ends by itself tells the server so before its process is gone; the server tells the
// runner at once, with the boot's own exit status, and waits for the process later. Every one of
// them is gone with the server.
TEST(ForkServerE2E, ABootsOwnEndIsToldWithItsStatusAndItsProcessReaped) {
  vmtest::TempDir dir;
  // The certificate server is missing: every boot fails its download and reboots.
  e2e::writeFile(dir.path() / "reboots.scn", "name reboots\n");
  ImageServer server;
  ASSERT_EQ(server.receive().rfind("ready ", 0), 0u);
  std::vector<int> boots;
  for (int n = 1; n <= 4; ++n) {
    server.send({TRACKER_IMAGE_PATH, "--root", (dir.path() / "m").string(), "--clock", "virtual",
                 "--start-us", std::to_string(n * 100000000LL), "--boot", std::to_string(n),
                 "--scenario", (dir.path() / "reboots.scn").string()});
    std::string started = server.receive();
    ASSERT_EQ(started.rfind("started ", 0), 0u) << started;
    int pid = std::stoi(started.substr(8));
    std::string ended = server.receive();
    ASSERT_EQ(ended.rfind("ended ", 0), 0u) << ended;
    int status = std::stoi(ended.substr(6));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == vm::kExitReboot) << ended;
    boots.push_back(pid);
  }
  std::string log = e2e::readFile(dir.path() / "m/trace/boots.log");
  EXPECT_EQ(e2e::occurrences(log, "end reason reboot"), 4) << log;
  // Every boot process went with the server, the last one told ended among them.
  int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int pid : boots) EXPECT_NE(::kill(pid, 0), 0) << "boot process " << pid << " is left";
}

}  // namespace
