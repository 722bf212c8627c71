// vmodule: boots an application image on a module root, again after every reboot.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "boot_files.h"
#include "boot_protocol.h"
#include "boot_stage.h"
#include "command_line.h"
#include "run_status.h"
#include "scenario.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: vmodule --root DIR [--image FILE] [--scenario FILE] [--clock virtual|real]\n"
    "               [--pace N] [--for DURATION] [--boots N] [--hang-after T]\n"
    "               [--exec-each-boot] [--usb0 stdout|file|both] [--status] [--page URL]\n"
    "               [--check]\n";

constexpr const char* kDescription =
    "Boots the tracker on a virtual module whose flash, modem memory and traces live in DIR.\n"
    "Standard output is the module's USB0 log, byte for byte; vmodule's own lines go to\n"
    "standard error.";

constexpr const char* kFooter =
    "A power cut that the scenario asks for (power-cut) ends a boot at once; the next boot\n"
    "follows as after any power-up.\n"
    "\n"
    "The external watchdog (the scenario's watchdog-tolerance and watchdog-reset, on unless\n"
    "set off; the embedded default watches with 300 s) resets the module when the firmware\n"
    "stops pulsing it: the boot ends as \"watchdog\" and the next one follows as after a reboot.\n"
    "A boot that crashed, hung or could not start (no image, or one that is not bootable) is\n"
    "recorded so in boots.log and gives no pulse: one tolerance after its end the watchdog\n"
    "resets the module and the next boot starts then (with the real clock, after that much\n"
    "time at the pace). An image that fails every boot is so restarted until --for or --boots\n"
    "ends the run, or an interrupt; without the watchdog the module stays off and the run ends.\n"
    "\n"
    "Exit status: 0 after a clean end (power-off sequence, or the boot limit after a boot that\n"
    "ended by itself), 1 when the last boot crashed, hung or could not start (the module stayed\n"
    "off, or --for or --boots ended the run before the watchdog restarted it), 2 for bad\n"
    "arguments or a scenario with an error. With --check: 0 when the run would start, 2 when\n"
    "it would not.";

std::atomic<pid_t> child{0};
std::atomic<bool> stopRequested{false};

void onSignal(int sig) {
  stopRequested = true;
  pid_t pid = child.load();
  if (pid > 0) ::kill(pid, sig == SIGINT ? SIGINT : SIGTERM);
}

// The run's status line, when one is shown: the runner's lines then go through it.
runner::StatusLine* statusLine = nullptr;

void say(const std::string& text) {
  if (statusLine != nullptr) {
    statusLine->say(text);
    return;
  }
  std::fprintf(stderr, "vmodule: %s\n", text.c_str());
}

// A line of every boot (its start, an end the boot told): in boots.log and on the status line
// already, so not printed under it.
void sayRoutine(const std::string& text) {
  if (statusLine == nullptr) say(text);
}

using runner::appendBootRecord;
using runner::readBootEnd;

// The end of boot `n` in the boot log (and on the status line) when the runner, not the boot,
// tells it.
void recordEnd(const fs::path& root, unsigned long long at, int n, const std::string& reason) {
  appendBootRecord(root, at, "boot " + std::to_string(n) + " end reason " + reason);
  if (statusLine != nullptr) statusLine->bootEnded(reason);
}

// How long an image is given to tell its version.
std::chrono::milliseconds versionTimeout{30000};

// Asks the image for its version. Started directly, never through a shell, so that a file that
// only looks like an image is not run as a script.
std::string imageVersion(const fs::path& image) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "unknown";
  std::string path = image.string();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "unknown";
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    char* argv[] = {path.data(), const_cast<char*>("--version"), nullptr};
    ::execv(argv[0], argv);
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string v;
  char buf[64];
  ssize_t n;
  // An image that does not answer within the watchdog's limit is not waited for any longer.
  auto until = std::chrono::steady_clock::now() + versionTimeout;
  bool answered = true;
  while (v.size() < 64) {
    pollfd p{out[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 0) {
      answered = false;
      ::kill(pid, SIGKILL);
      break;
    }
    n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    v.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!answered) return "unknown";
  v = v.substr(0, v.find('\n'));
  while (!v.empty() && v.back() == '\r') v.pop_back();
  return v.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ? "unknown" : v;
}

// Tells whether a file is still the one seen before: an update renames another one in.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};

  static FileId of(const fs::path& file) {
    FileId id;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
  }
  bool known() const { return size >= 0; }
  bool operator==(const FileId& o) const {
    return known() && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The version of the image about to boot, asked again only when the file changed (an update
// swapped another one in): a module that restarts often pays one start of the image per boot.
std::string cachedVersion(const fs::path& image) {
  static FileId lastId;
  static std::string lastVersion;
  FileId id = FileId::of(image);
  if (!id.known()) return imageVersion(image);
  if (id == lastId && !lastVersion.empty()) return lastVersion;
  lastVersion = imageVersion(image);
  lastId = id;
  return lastVersion;
}

// What the application file holds: the platform boots only an executable image.
enum class ImageState { Bootable, Missing, NotBootable };

ImageState checkImage(const fs::path& image) {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return ImageState::Missing;
  if (!runner::hasElfMagic(image)) return ImageState::NotBootable;
  return ImageState::Bootable;
}

// The runner's wall-clock watchdog. A boot that waits for a peer sleeps in the kernel while device
// time stands still; one that burns the CPU all the while spins and can never end by itself. The
// image keeps its device time in a word shared with the runner (boot_protocol.h).
class HangWatch {
 public:
  // `limit`: real time without a move of device time after which a spinning boot is ended; 0: off.
  explicit HangWatch(std::chrono::milliseconds limit) : limit_(limit) {
    if (limit_.count() == 0) return;
    int fd = ::memfd_create("vmodule-device-time", 0);
    if (fd < 0 || ::ftruncate(fd, sizeof(std::uint64_t)) != 0) return;
    void* word = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (word == MAP_FAILED) return;
    deviceTime_ = static_cast<std::atomic<std::uint64_t>*>(word);
    // Every image this runner starts finds the word by this descriptor.
    ::setenv(vm::kProgressFdVariable, std::to_string(fd).c_str(), 1);
  }

  bool on() const { return deviceTime_ != nullptr; }
  // How often to look, in milliseconds.
  int period() const { return static_cast<int>(std::clamp<long>(limit_.count() / 4, 10, 1000)); }

  // A new boot starts at device time `start`.
  void begin(pid_t pid, std::uint64_t start) {
    pid_ = pid;
    if (deviceTime_ != nullptr) deviceTime_->store(start);
    last_ = start;
    since_ = std::chrono::steady_clock::now();
    cpuSince_ = cpuSeconds();
  }

  // True once the boot has spun for the whole limit with device time standing still.
  bool hung() {
    if (deviceTime_ == nullptr || pid_ <= 0) return false;
    auto now = std::chrono::steady_clock::now();
    std::uint64_t t = deviceTime_->load();
    if (t != last_) {
      last_ = t;
      since_ = now;
      cpuSince_ = cpuSeconds();
      return false;
    }
    double still = std::chrono::duration<double>(now - since_).count();
    if (still < std::chrono::duration<double>(limit_).count()) return false;
    double burnt = cpuSeconds() - cpuSince_;
    stillFor_ = still;
    if (burnt >= still / 2) return true;
    // It waited for something outside (a peer): a new window starts.
    since_ = now;
    cpuSince_ = cpuSeconds();
    return false;
  }

  std::uint64_t deviceTime() const { return last_; }
  double stillFor() const { return stillFor_; }
  // The device time the boot showed last, read after its end; its start when it could show none.
  std::uint64_t reached() const { return deviceTime_ != nullptr ? deviceTime_->load() : last_; }

 private:
  // CPU time the boot's process has used, all its threads.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::chrono::milliseconds limit_;
  std::atomic<std::uint64_t>* deviceTime_ = nullptr;
  pid_t pid_ = 0;
  std::uint64_t last_ = 0;
  std::chrono::steady_clock::time_point since_{};
  double cpuSince_ = 0;
  double stillFor_ = 0;
};

HangWatch* hangWatch = nullptr;
std::atomic<bool> bootHung{false};

// Waits until `fd` is readable, looking after the watchdog meanwhile: a boot found spinning is
// killed (its end then arrives as for any other).
void awaitReadable(int fd, pid_t boot) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int timeout = hangWatch != nullptr && hangWatch->on() && boot > 0 ? hangWatch->period() : -1;
    int r = ::poll(&p, 1, timeout);
    if (r > 0 || (r < 0 && errno != EINTR)) return;
    if (r == 0 && !bootHung && hangWatch->hung()) {
      bootHung = true;
      ::kill(boot, SIGKILL);
    }
  }
}

// Runs one boot. `execError` is the errno when the image could not be started at all.
int runBoot(const std::vector<std::string>& args, std::uint64_t bootStart, int& execError) {
  execError = 0;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(report[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    std::_Exit(127);
  }
  ::close(report[1]);
  child = pid;
  if (hangWatch != nullptr) hangWatch->begin(pid, bootStart);
  // The report pipe closes on a successful exec and carries errno on a failed one.
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) execError = e;
  int status = 0;
  if (execError == 0 && hangWatch != nullptr && hangWatch->on()) {
    // The boot's end makes its process descriptor readable.
    int boot = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (boot >= 0) {
      awaitReadable(boot, pid);
      ::close(boot);
    }
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child = 0;
  return status;
}

bool sendMessage(int fd, const std::string& text) {
  ssize_t n;
  while ((n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(text.size());
}

// One message of the image server, "" when it is gone or said nothing within `timeoutMs`
// (-1: no limit).
std::string receiveMessage(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return "";
  std::string text(vm::kServeMessageMax, '\0');
  ssize_t n;
  while ((n = ::recv(fd, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
  }
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// The image loaded once, starting each boot as a fresh child of itself (boot_protocol.h). A boot
// forked from it runs exactly as one started by exec: the loaded process never starts the module.
class ImageServer {
 public:
  ImageServer() = default;
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;
  ~ImageServer() { stop(); }

  bool running() const { return pid_ > 0; }
  const FileId& file() const { return file_; }
  const std::string& version() const { return version_; }

  // Loads `image` (whose identity is `id`) as a server. False when it cannot be started or does
  // not serve; the caller then boots the file by exec, which tells what is wrong with it.
  bool start(const fs::path& image, const FileId& id) {
    stop();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    std::string path = image.string();
    std::string fdText = std::to_string(pair[1]);
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      return false;
    }
    if (pid == 0) {
      ::close(pair[0]);
      // The server's end stays open across the exec.
      ::fcntl(pair[1], F_SETFD, 0);
      char* argv[] = {path.data(), const_cast<char*>(vm::kServeFlag), fdText.data(), nullptr};
      // Every symbol of the image and its libraries bound once here, not again in each boot.
      ::setenv("LD_BIND_NOW", "1", 1);
      ::execv(argv[0], argv);
      std::_Exit(127);
    }
    ::close(pair[1]);
    pid_ = pid;
    fd_ = pair[0];
    // An image that does not know the flag ends at once; one that ignores it is given up on.
    std::string ready = receiveMessage(fd_, 10000);
    if (ready.rfind("ready ", 0) != 0) {
      stop();
      return false;
    }
    version_ = ready.substr(6);
    if (version_.empty()) version_ = "unknown";
    file_ = id;
    return true;
  }

  // Runs one boot to its end and returns its wait status; -1 when the server failed (it is
  // stopped then).
  int boot(const std::vector<std::string>& args, std::uint64_t bootStart) {
    std::string request;
    for (const auto& a : args) {
      request += a;
      request += '\0';
    }
    if (request.size() > vm::kServeMessageMax || !sendMessage(fd_, request)) {
      stop();
      return -1;
    }
    std::string started = receiveMessage(fd_, -1);
    if (started.rfind("started ", 0) == 0) {
      pid_t boot = static_cast<pid_t>(std::atol(started.c_str() + 8));
      child = boot;
      if (hangWatch != nullptr) hangWatch->begin(boot, bootStart);
      awaitReadable(fd_, boot);
      started = receiveMessage(fd_, -1);
    }
    child = 0;
    if (started.rfind("ended ", 0) != 0) {
      stop();
      return -1;
    }
    return std::atoi(started.c_str() + 6);
  }

  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      // Closing our end ends a server between boots; one that hangs is ended.
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
          pid_ = 0;
          break;
        }
        ::usleep(1000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    pid_ = 0;
    file_ = FileId{};
  }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  FileId file_;
  std::string version_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  fs::path image;
  fs::path scenario;
  std::string clockMode = "virtual";
  std::string pace;  // as given, for the boots; empty: none given
  std::optional<unsigned long long> forUs;
  long maxBoots = -1;
  bool execEachBoot = false;
  vm::DeviceTime hangAfterUs = 30000000;  // 30 s
  bool showStatus = false;
  bool checkOnly = false;           // validate the options and the scenario, run nothing
  std::string pageUrl;              // shown by the status line
  std::string usb0Mode = "stdout";  // where the boots write USB0: stdout, file or both
  {
    CLI::App app{kDescription, "vmodule"};
    cmdline::conventions(app, kUsage);
    app.footer(kFooter);
    std::string rootText, imageText, scenarioText, forText, hangAfterText, bootsText;
    app.add_option("--root", rootText,
                   "module root: DIR/data/azc/mod (application files), DIR/modem (modem\n"
                   "memory), DIR/trace (GPIO, watchdog, SMS and boot records). Required.")
        ->type_name("DIR")
        ->required();
    app.add_option("--image", imageText,
                   "application image to flash when DIR holds none yet (default: the\n"
                   "tracker image next to vmodule). A root that already has\n"
                   "data/azc/mod/r2odid.bin boots that file, as a module boots its flash.")
        ->type_name("FILE");
    app.add_option("--scenario", scenarioText,
                   "the world over device time (docs/scenario.md); default: the embedded\n"
                   "drive with good coverage.")
        ->type_name("FILE");
    app.add_option("--clock", clockMode,
                   "virtual (default): discrete-event device time, as fast as the machine\n"
                   "goes; real: device time is wall time.")
        ->type_name("MODE")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          return v == "virtual" || v == "real" ? "" : "is virtual or real, not " + v;
        }));
    app.add_option("--pace", pace,
                   "with the real clock, device time runs N times as fast as wall time\n"
                   "(default 1; from 1 to 1000).")
        ->type_name("N")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          double p = 0;
          auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
          bool number = !v.empty() && ec == std::errc() && at == v.data() + v.size();
          return number && p >= 1 && p <= 1000 ? "" : "needs a number from 1 to 1000, not " + v;
        }));
    app.add_option("--for", forText,
                   "raise the switch-off request after that much device time (90s, 30m,\n"
                   "24h, 1h30m ...); default: run until interrupted. SIGINT and SIGTERM\n"
                   "raise it too.")
        ->type_name("DURATION")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          vm::DeviceTime d = 0;
          return vm::parseDuration(v, d) && d != 0 ? ""
                                                   : "needs a duration such as 90s, 30m or 24h";
        }));
    app.add_option("--boots", bootsText, "stop after N boots (default: no limit).")
        ->type_name("N")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          long n = 0;
          auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          bool number = !v.empty() && ec == std::errc() && at == v.data() + v.size();
          return number && n >= 1 ? "" : "needs a number from 1, not " + v;
        }));
    app.add_option("--hang-after", hangAfterText,
                   "end a boot that keeps the CPU busy for T of real time while device\n"
                   "time stands still (a spinning image) and record \"hung\" in boots.log\n"
                   "(default 30s; 0: never). A boot that waits for a peer is not\n"
                   "spinning. Virtual clock only.")
        ->type_name("T")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          vm::DeviceTime d = 0;
          return vm::parseDuration(v, d) ? "" : "needs a duration such as 30s (0: off)";
        }));
    app.add_flag("--exec-each-boot", execEachBoot,
                 "start every boot by executing the image file anew. By default the\n"
                 "image is loaded once and each boot is a fresh process forked from\n"
                 "it (loaded again when the file changed); both run the same.");
    app.add_option("--usb0", usb0Mode,
                   "where the boots write the USB0 log: stdout (default), file\n"
                   "(DIR/usb0.log, rotated as the traces are) or both.")
        ->type_name("MODE")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          return v == "stdout" || v == "file" || v == "both" ? ""
                                                             : "is stdout, file or both, not " + v;
        }));
    app.add_flag("--status", showStatus,
                 "show one status line of the run on standard error (redrawn in place\n"
                 "on a terminal, a plain line every 10 s otherwise), read from\n"
                 "DIR/usb0.log, and a summary when the run ends.");
    app.add_option("--page", pageUrl, "the address of the run's page, shown on the status line.")
        ->type_name("URL");
    app.add_flag("--check", checkOnly,
                 "check the options and the scenario as a run would, and exit: 0 when\n"
                 "the run would start, 2 with the reason when not. Nothing is printed\n"
                 "for a good command line, nothing installed, booted or made in DIR.");
    if (auto done = cmdline::parse(app, argc, argv)) return *done;
    root = rootText;
    image = imageText;
    if (!scenarioText.empty()) scenario = fs::absolute(scenarioText);
    if (!forText.empty()) {
      vm::DeviceTime d = 0;
      vm::parseDuration(forText, d);
      forUs = d;
    }
    if (!hangAfterText.empty()) vm::parseDuration(hangAfterText, hangAfterUs);
    if (!bootsText.empty()) maxBoots = std::strtol(bootsText.c_str(), nullptr, 10);
    // Discrete-event time has no pace: it is as fast as the machine.
    if (!pace.empty() && clockMode != "real") {
      return cmdline::refuse(app, "--pace needs --clock real");
    }
  }
  if (!scenario.empty() && !fs::exists(scenario)) {
    std::fprintf(stderr, "vmodule: no scenario file %s\n", scenario.c_str());
    return 2;
  }
  // A scenario with an error is refused before anything is installed or booted.
  if (std::string why; !scenario.empty() && !vm::checkScenarioFile(scenario, why)) {
    std::fprintf(stderr, "vmodule: %s\n", why.c_str());
    return 2;
  }
  if (checkOnly) {
    // A root that holds no image yet is given one at the start: it must be there to be given.
    std::error_code ec;
    if (!fs::exists(fs::absolute(root) / "data/azc/mod/r2odid.bin", ec)) {
      fs::path install =
          image.empty() ? fs::canonical("/proc/self/exe").parent_path() / "tracker" : image;
      if (!fs::is_regular_file(install, ec)) {
        std::fprintf(stderr, "vmodule: no image file %s to install\n", install.c_str());
        return 2;
      }
    }
    return 0;
  }
  root = fs::absolute(root);
  fs::path appDir = root / "data/azc/mod";
  fs::path flashed = appDir / "r2odid.bin";
  fs::create_directories(appDir);
  if (!fs::exists(flashed)) {
    if (image.empty()) image = fs::canonical("/proc/self/exe").parent_path() / "tracker";
    std::error_code ec;
    fs::copy_file(image, flashed, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      say("cannot install " + image.string() + " as " + flashed.string() + ": " + ec.message());
      return 1;
    }
    say("installed " + image.string() + " as " + flashed.string());
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  unsigned long long now = 0;
  // A root that has run before goes on from where its device time stopped.
  {
    std::ifstream in(root / "trace" / "boots.log");
    std::string line;
    while (std::getline(in, line))
      now = std::max(
          now, static_cast<unsigned long long>(std::strtod(line.c_str(), nullptr) * 1e6 + 0.5));
    if (now != 0) now += vm::kRebootGapUs;
  }
  unsigned long long swoffAt = forUs ? now + *forUs : 0;
  int lastBoot = 0;
  {
    std::ifstream in(root / "trace" / "boots.log");
    std::string line;
    while (std::getline(in, line)) {
      auto pos = line.find(" boot ");
      if (pos != std::string::npos)
        lastBoot = std::max(lastBoot, std::atoi(line.c_str() + pos + 6));
    }
  }
  // With the real clock device time follows wall time: it never stands still, spinning or not.
  if (clockMode == "real") hangAfterUs = 0;
  HangWatch watch{std::chrono::milliseconds(hangAfterUs / 1000)};
  if (hangAfterUs != 0) versionTimeout = std::chrono::milliseconds(hangAfterUs / 1000);
  hangWatch = &watch;
  // Where device time stands, for the status line: the boot's own word in virtual time, wall time
  // at the pace since the boot began in real time.
  std::atomic<unsigned long long> bootStartUs{now};
  std::atomic<std::chrono::steady_clock::rep> bootWallStart{0};  // 0: between boots
  const double statusPace = pace.empty() ? 1.0 : std::strtod(pace.c_str(), nullptr);
  auto deviceNow = [&]() -> std::uint64_t {
    unsigned long long start = bootStartUs.load();
    if (clockMode != "real") return watch.on() ? std::max<std::uint64_t>(start, watch.reached()) : start;
    auto began = bootWallStart.load();
    if (began == 0) return start;
    auto wall = std::chrono::steady_clock::now().time_since_epoch().count() - began;
    return start + static_cast<std::uint64_t>(
                       std::chrono::duration<double, std::micro>(std::chrono::steady_clock::duration(wall))
                           .count() *
                       statusPace);
  };
  std::optional<runner::StatusLine> shown;  // prints the run's summary when main returns
  if (showStatus) {
    shown.emplace(root, pageUrl, deviceNow);
    statusLine = &*shown;
  }
  ImageServer server;
  FileId notServing;
  // The loader's boot stage (host/boot_stage.h) asks the image on trial its version: none for a
  // file that is not an executable image or does not answer.
  const runner::StageCuts stageCuts = runner::StageCuts::ofFile(scenario);
  auto runningVersion = [](const fs::path& file) -> std::optional<std::string> {
    if (checkImage(file) != ImageState::Bootable) return std::nullopt;
    ::chmod(file.c_str(), 0755);
    std::string v = cachedVersion(file);
    if (v == "unknown") return std::nullopt;
    return v;
  };
  // The scenario's external watchdog: a boot that died, hung or could not start gives it no
  // pulse, so when it resets the module it does so one tolerance after that boot's end.
  vm::DeviceTime watchdogRestart = 0;  // 0: such a boot leaves the module off
  {
    vm::Scenario world;
    std::string why;
    bool read = scenario.empty() ? vm::parseScenario(vm::defaultScenarioText(), world, why)
                                 : vm::loadScenarioFile(scenario, world, why);
    if (read && world.watchdogReset) watchdogRestart = world.watchdogTolerance;
  }
  const double paceValue = pace.empty() ? 1.0 : std::strtod(pace.c_str(), nullptr);
  bool lastBootFailed = false;
  // After boot `n` crashed, hung or could not start at device time `end`: true when the watchdog
  // restarts the module (`now` is then the next boot's start), false when it stays off.
  auto resetByWatchdog = [&](int n, unsigned long long end) {
    lastBootFailed = true;
    if (watchdogRestart == 0 || stopRequested) return false;
    unsigned long long at = end + watchdogRestart;
    if (swoffAt != 0 && at >= swoffAt) {
      say("the switch-off request came before the watchdog's reset: the module stays off");
      return false;
    }
    if (clockMode == "real") {
      // Device time is wall time at the pace: the module stays dark for the tolerance.
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(static_cast<long long>(watchdogRestart / paceValue));
      while (!stopRequested && std::chrono::steady_clock::now() < until) ::usleep(10000);
      if (stopRequested) return false;
    }
    runner::appendTraceLine(root, "watchdog.log", at,
                            "STARVED " + vm::formatDeviceTime(watchdogRestart) +
                                " s without a pulse since boot " + std::to_string(n) +
                                " ended: the watchdog reset the module");
    say("boot " + std::to_string(n) + " gave no pulse: the watchdog reset the module at " +
        vm::formatDeviceTime(at) + " s");
    now = at;
    return true;
  };
  for (long boots = 0; maxBoots < 0 || boots < maxBoots; ++boots) {
    int n = ++lastBoot;
    lastBootFailed = false;
    // Before every boot, the first after an update too: a failed trial's image never starts.
    runner::StageResult stage = runner::runBootStage(root, n, now, stageCuts, runningVersion);
    if (!stage.said.empty()) say("boot " + std::to_string(n) + " stage: " + stage.said);
    if (stage.outcome == runner::StageOutcome::PowerCut) {
      recordEnd(root, now, n, "power cut");
      now += vm::kRebootGapUs;
      continue;
    }
    ImageState state = checkImage(flashed);
    if (state != ImageState::Bootable) {
      std::string what = state == ImageState::Missing ? "no image" : "not bootable";
      recordEnd(root, now, n, what);
      say("boot " + std::to_string(n) + ": " +
          (state == ImageState::Missing ? "no application image " + flashed.string()
                                        : flashed.string() + " is not a bootable image"));
      if (resetByWatchdog(n, now)) continue;
      return 1;
    }
    // The module's platform starts its application file whatever its mode bits.
    ::chmod(flashed.c_str(), 0755);
    // A file that does not serve is booted by exec, and so is every boot of it.
    if (!execEachBoot) {
      FileId id = FileId::of(flashed);
      if (!(server.running() && server.file() == id) && !(id == notServing)) {
        if (!server.start(flashed, id)) notServing = id;
      }
      if (!server.running() || !(server.file() == id)) server.stop();
    }
    std::string version = server.running() ? server.version() : cachedVersion(flashed);
    appendBootRecord(root, now, "boot " + std::to_string(n) + " start image " + version);
    sayRoutine("boot " + std::to_string(n) + " at " + vm::formatDeviceTime(now) + " s, image " +
               version);
    bootStartUs = now;
    bootWallStart = std::chrono::steady_clock::now().time_since_epoch().count();
    if (statusLine != nullptr) statusLine->bootStarted(n);
    std::vector<std::string> args{flashed.string(),    "--root",  root.string(),
                                  "--clock",           clockMode, "--start-us",
                                  std::to_string(now), "--boot",  std::to_string(n)};
    if (!pace.empty()) {
      args.push_back("--pace");
      args.push_back(pace);
    }
    if (!scenario.empty()) {
      args.push_back("--scenario");
      args.push_back(scenario.string());
    }
    if (usb0Mode != "stdout") {
      args.push_back("--usb0");
      args.push_back(usb0Mode);
    }
    if (swoffAt != 0) {
      args.push_back("--swoff-at-us");
      args.push_back(std::to_string(swoffAt));
    }
    int execError = 0;
    bootHung = false;
    auto wallStart = std::chrono::steady_clock::now();
    int status = server.running() ? server.boot(args, now) : runBoot(args, now, execError);
    bootWallStart = 0;
    if (execError != 0) {
      recordEnd(root, now, n, "not bootable");
      say("boot " + std::to_string(n) + ": " + flashed.string() +
          " is not a bootable image: " + std::strerror(execError));
      if (resetByWatchdog(n, now)) continue;
      return 1;
    }
    if (bootHung) {
      recordEnd(root, hangWatch->deviceTime(), n, "hung");
      char still[32];
      std::snprintf(still, sizeof still, "%.1f", hangWatch->stillFor());
      say("boot " + std::to_string(n) + " hung: device time stood at " +
          vm::formatDeviceTime(hangWatch->deviceTime()) + " s for " + still +
          " s of real time while the image kept the CPU busy; ended");
      if (resetByWatchdog(n, hangWatch->deviceTime())) continue;
      return 1;
    }
    unsigned long long end = now;
    std::string reason;
    bool recorded = readBootEnd(root, n, end, reason);
    if (!recorded || !WIFEXITED(status)) {
      // A boot that recorded no end ended where its device time had got to.
      if (!recorded && clockMode == "real") {
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        end += static_cast<unsigned long long>(wall * 1e6 * paceValue);
      } else if (!recorded) {
        end = std::max<unsigned long long>(end, hangWatch->reached());
      }
      std::string why =
          WIFSIGNALED(status) ? "crash (signal " + std::to_string(WTERMSIG(status)) + ")"
          : WIFEXITED(status) ? "crash (exit " + std::to_string(WEXITSTATUS(status)) + ")"
                              : "crash";
      recordEnd(root, end, n, why);
      say("boot " + std::to_string(n) + " ended: " + why);
      if (resetByWatchdog(n, end)) continue;
      return 1;
    }
    int code = WEXITSTATUS(status);
    sayRoutine("boot " + std::to_string(n) + " ended at " + vm::formatDeviceTime(end) + " s: " +
               reason);
    if (statusLine != nullptr) statusLine->bootEnded(reason);
    if (code == vm::kExitReboot || code == vm::kExitPowerCut || code == vm::kExitWatchdog) {
      if (stopRequested) return 0;
      // The switch-off request stands: a module that restarts after it stays off.
      if (swoffAt != 0 && end >= swoffAt) {
        say("switched off after the restart");
        return 0;
      }
      now = end + vm::kRebootGapUs;
      continue;
    }
    if (code == vm::kExitPowerOff || code == vm::kExitForcedOff) return 0;
    return 1;
  }
  say("boot limit reached");
  return lastBootFailed ? 1 : 0;
}
