// The runner of one virtual module: its boots one after another, on a thread of its own.
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "boot_files.h"
#include "boot_messages.h"
#include "boot_protocol.h"
#include "boot_stage.h"
#include "exec_program.h"
#include "image_cache.h"
#include "module_root.h"
#include "run_status.h"
#include "scenario.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace runner {

StopRequest::StopRequest() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopRequest::~StopRequest() {
  if (fd_ >= 0) ::close(fd_);
}

void StopRequest::request(int sig) noexcept {
  int expected = 0;
  signal_.compare_exchange_strong(expected, sig == SIGINT ? SIGINT : SIGTERM);
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

int checkScenario(const RunOptions& options, const std::function<void(const std::string&)>& say) {
  if (options.scenario.empty()) return 0;
  if (!fs::exists(options.scenario)) {
    say("no scenario file " + options.scenario.string());
    return 2;
  }
  // A scenario with an error is refused before anything is installed or booted.
  if (std::string why; !vm::checkScenarioFile(options.scenario, why)) {
    say(why);
    return 2;
  }
  return 0;
}

namespace {

// What the application file holds: the platform boots only an executable image.
enum class ImageState { Bootable, Missing, NotBootable };

ImageState checkImage(const fs::path& image) {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return ImageState::Missing;
  if (!hasElfMagic(image)) return ImageState::NotBootable;
  return ImageState::Bootable;
}

// CPU time of a wait4's rusage, in microseconds.
unsigned long long cpuOf(const rusage& used) {
  return static_cast<unsigned long long>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000ull +
         static_cast<unsigned long long>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
}

// The runner's wall-clock watchdog. A boot that waits for a peer sleeps in the kernel while device
// time stands still; one that burns the CPU all the while spins and can never end by itself. The
// image keeps its device time in a word shared with the runner (boot_protocol.h).
class HangWatch {
 public:
  // `limit`: real time without a move of device time after which a spinning boot is ended; 0: off.
  explicit HangWatch(std::chrono::milliseconds limit) : limit_(limit) {
    if (limit_.count() == 0) return;
    // Close-on-exec: only this runner's boots get the word, each passed it on purpose.
    int fd = ::memfd_create("vmodule-device-time", MFD_CLOEXEC);
    if (fd < 0) return;
    void* word =
        ::ftruncate(fd, sizeof(std::uint64_t)) == 0
            ? ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
            : MAP_FAILED;
    if (word == MAP_FAILED) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    deviceTime_ = static_cast<std::atomic<std::uint64_t>*>(word);
  }
  ~HangWatch() {
    if (deviceTime_ != nullptr) ::munmap(deviceTime_, sizeof(std::uint64_t));
    if (fd_ >= 0) ::close(fd_);
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

  bool on() const { return deviceTime_ != nullptr; }
  // The word's descriptor, for the boots; -1 when off.
  int fd() const { return fd_; }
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
  double cpuSeconds() const { return static_cast<double>(vm::cpuTicksUs(pid_)) / 1e6; }

  std::chrono::milliseconds limit_;
  int fd_ = -1;
  std::atomic<std::uint64_t>* deviceTime_ = nullptr;
  pid_t pid_ = 0;
  std::uint64_t last_ = 0;
  std::chrono::steady_clock::time_point since_{};
  double cpuSince_ = 0;
  double stillFor_ = 0;
};

// One run of one module: everything vmodule's run needs that outlives a boot.
class Run {
 public:
  Run(const RunOptions& options, const StopRequest& stop, const RunHooks& hooks)
      : o_(options), stop_(stop), hooks_(hooks) {}

  int run();

 private:
  void say(const std::string& text) {
    if (statusLine_ != nullptr) {
      statusLine_->say(text);
      return;
    }
    if (hooks_.say) {
      hooks_.say(text);
      return;
    }
    std::fprintf(stderr, "vmodule: %s\n", text.c_str());
  }
  // A line of every boot (its start, an end the boot told): in boots.log and on the status line
  // already, so not printed under it.
  void sayRoutine(const std::string& text) {
    if (statusLine_ == nullptr) say(text);
  }
  // The end of boot `n` in the boot log (and on the status line) when the runner, not the boot,
  // tells it.
  void recordEnd(unsigned long long at, int n, const std::string& reason) {
    appendBootRecord(root_, at, "boot " + std::to_string(n) + " end reason " + reason);
    if (statusLine_ != nullptr) statusLine_->bootEnded(reason);
  }

  std::string imageVersion(const fs::path& image);
  std::string cachedVersion(const fs::path& image);
  void awaitReadable(int fd, pid_t boot);
  int runBoot(const std::vector<std::string>& args, std::uint64_t bootStart, int& execError,
              unsigned long long& cpuUs);
  bool waitOrStop(std::chrono::steady_clock::time_point until);

  const RunOptions& o_;
  const StopRequest& stop_;
  const RunHooks& hooks_;
  fs::path root_;
  StatusLine* statusLine_ = nullptr;
  HangWatch* hangWatch_ = nullptr;
  bool bootHung_ = false;
  // How long an image is given to tell its version.
  std::chrono::milliseconds versionTimeout_{30000};
  FileId lastId_;
  std::string lastVersion_;
};

// Asks the image for its version. Started directly, never through a shell, so that a file that
// only looks like an image is not run as a script.
std::string Run::imageVersion(const fs::path& image) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "unknown";
  std::string path = image.string();
  char* argv[] = {path.data(), const_cast<char*>("--version"), nullptr};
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
    emulation::execProgram(argv[0], argv);
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string v;
  char buf[64];
  ssize_t n;
  // An image that does not answer within the watchdog's limit is not waited for any longer.
  auto until = std::chrono::steady_clock::now() + versionTimeout_;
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

// The version of the image about to boot, asked again only when the file changed (an update
// swapped another one in): a module that restarts often pays one start of the image per boot.
std::string Run::cachedVersion(const fs::path& image) {
  FileId id = FileId::of(image);
  if (!id.known()) return imageVersion(image);
  if (id == lastId_ && !lastVersion_.empty()) return lastVersion_;
  lastVersion_ = imageVersion(image);
  lastId_ = id;
  return lastVersion_;
}

// Waits until `fd` is readable, looking after the watchdog meanwhile: a boot found spinning is
// killed (its end then arrives as for any other). A stop request asks the boot to switch off.
void Run::awaitReadable(int fd, pid_t boot) {
  bool stopTold = false;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopTold ? -1 : stop_.fd(), POLLIN, 0}};
    int timeout = hangWatch_ != nullptr && hangWatch_->on() && boot > 0 ? hangWatch_->period() : -1;
    int r = ::poll(p, 2, timeout);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && p[0].revents != 0) return;
    if (r > 0 && p[1].revents != 0) {
      stopTold = true;
      if (boot > 0) ::kill(boot, stop_.signal() == SIGINT ? SIGINT : SIGTERM);
      continue;
    }
    if (r == 0 && !bootHung_ && hangWatch_->hung()) {
      bootHung_ = true;
      ::kill(boot, SIGKILL);
    }
  }
}

// Runs one boot by exec. `execError` is the errno when the image could not be started at all.
int Run::runBoot(const std::vector<std::string>& args, std::uint64_t bootStart, int& execError,
                 unsigned long long& cpuUs) {
  execError = 0;
  cpuUs = 0;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  // Everything the child needs is made before the fork: a child of a process with threads may
  // not allocate.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int progress = hangWatch_ != nullptr ? hangWatch_->fd() : -1;
  std::vector<std::pair<std::string, std::string>> set;
  if (progress >= 0) set.emplace_back(vm::kProgressFdVariable, std::to_string(progress));
  emulation::EnvironmentWith env(set);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(report[0]);
    if (progress >= 0) ::fcntl(progress, F_SETFD, 0);
    emulation::execProgram(argv[0], argv.data(), env.envp());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    std::_Exit(127);
  }
  ::close(report[1]);
  if (hooks_.meter != nullptr) hooks_.meter->boot = pid;
  if (hangWatch_ != nullptr) hangWatch_->begin(pid, bootStart);
  // The report pipe closes on a successful exec and carries errno on a failed one.
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) execError = e;
  if (execError == 0) {
    // The boot's end makes its process descriptor readable.
    int boot = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (boot >= 0) {
      awaitReadable(boot, pid);
      ::close(boot);
    }
  }
  int status = 0;
  rusage used{};
  while (::wait4(pid, &status, 0, &used) < 0 && errno == EINTR) {
  }
  cpuUs = cpuOf(used);
  if (hooks_.meter != nullptr) hooks_.meter->boot = 0;
  return status;
}

// Waits until `until`; false when a stop request came first.
bool Run::waitOrStop(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (stop_.requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{stop_.fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
  }
}

int Run::run() {
  if (int bad = checkScenario(o_, [this](const std::string& text) { say(text); })) return bad;
  fs::path image = o_.image;
  root_ = fs::absolute(o_.root);
  fs::path appDir = root_ / vm::kAppFolder;
  fs::path flashed = appDir / vm::kImageFile;
  std::error_code made;
  fs::create_directories(appDir, made);
  if (!fs::exists(flashed)) {
    if (image.empty()) image = fs::canonical("/proc/self/exe").parent_path() / "tracker";
    if (!o_.imageCache.empty()) {
      std::string why;
      if (!installFromCache(image, o_.imageCache, flashed, why)) {
        say("cannot install " + image.string() + " as " + flashed.string() + ": " + why);
        return 1;
      }
      if (!why.empty()) say(why);
      say("installed " + image.string() + " as " + flashed.string() + " from " +
          o_.imageCache.string());
    } else {
      std::error_code ec;
      fs::copy_file(image, flashed, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        say("cannot install " + image.string() + " as " + flashed.string() + ": " + ec.message());
        return 1;
      }
      say("installed " + image.string() + " as " + flashed.string());
    }
  }

  unsigned long long now = 0;
  // A root that has run before goes on from where its device time stopped.
  {
    std::ifstream in(root_ / vm::kTraceFolder / vm::kBootsLog);
    std::string line;
    while (std::getline(in, line))
      now = std::max(now, static_cast<unsigned long long>(
                              std::llround(std::strtod(line.c_str(), nullptr) * 1e6)));
    if (now != 0) now += vm::kRebootGapUs;
  }
  unsigned long long swoffAt = o_.forUs ? now + *o_.forUs : 0;
  int lastBoot = 0;
  {
    std::ifstream in(root_ / vm::kTraceFolder / vm::kBootsLog);
    std::string line;
    while (std::getline(in, line)) {
      auto pos = line.find(" boot ");
      int boot = 0;
      if (pos != std::string::npos &&
          std::from_chars(line.data() + pos + 6, line.data() + line.size(), boot).ec == std::errc{})
        lastBoot = std::max(lastBoot, boot);
    }
  }
  const std::string& clockMode = o_.clockMode;
  const std::string& pace = o_.pace;
  // With the real clock device time follows wall time: it never stands still, spinning or not.
  unsigned long long hangAfterUs = clockMode == "real" ? 0 : o_.hangAfterUs;
  HangWatch watch{std::chrono::milliseconds(hangAfterUs / 1000)};
  if (hangAfterUs != 0) versionTimeout_ = std::chrono::milliseconds(hangAfterUs / 1000);
  hangWatch_ = &watch;
  // Where device time stands, for the status line: the boot's own word in virtual time, wall time
  // at the pace since the boot began in real time.
  std::atomic<unsigned long long> bootStartUs{now};
  std::atomic<std::chrono::steady_clock::rep> bootWallStart{0};  // 0: between boots
  const double statusPace = pace.empty() ? 1.0 : std::strtod(pace.c_str(), nullptr);
  auto deviceNow = [&]() -> std::uint64_t {
    unsigned long long start = bootStartUs.load();
    if (clockMode != "real")
      return watch.on() ? std::max<std::uint64_t>(start, watch.reached()) : start;
    auto began = bootWallStart.load();
    if (began == 0) return start;
    auto wall = std::chrono::steady_clock::now().time_since_epoch().count() - began;
    return start + static_cast<std::uint64_t>(std::chrono::duration<double, std::micro>(
                                                  std::chrono::steady_clock::duration(wall))
                                                  .count() *
                                              statusPace);
  };
  std::optional<StatusLine> shown;  // prints the run's summary when the run returns
  if (o_.showStatus) {
    shown.emplace(root_, o_.pageUrl, deviceNow);
    statusLine_ = &*shown;
  }
  std::unique_ptr<ServerChannel> channel;
  FileId notServing;
  ServerSource servers = hooks_.servers;
  if (!servers) {
    servers = [](const fs::path& file, const FileId& id) -> std::unique_ptr<ServerChannel> {
      std::shared_ptr<ImageServer> own = ImageServer::start(file, id);
      if (own == nullptr) return nullptr;
      int fd = own->firstConnection();
      return std::make_unique<ServerChannel>(std::move(own), fd, false);
    };
  }
  // The loader's boot stage (host/boot_stage.h) asks the image on trial its version: none for a
  // file that is not an executable image or does not answer.
  const StageCuts stageCuts = StageCuts::ofFile(o_.scenario);
  auto runningVersion = [this](const fs::path& file) -> std::optional<std::string> {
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
    bool read = o_.scenario.empty() ? vm::parseScenario(vm::defaultScenarioText(), world, why)
                                    : vm::loadScenarioFile(o_.scenario, world, why);
    if (read && world.watchdogReset) watchdogRestart = world.watchdogTolerance;
  }
  const double paceValue = pace.empty() ? 1.0 : std::strtod(pace.c_str(), nullptr);
  bool lastBootFailed = false;
  // After boot `n` crashed, hung or could not start at device time `end`: true when the watchdog
  // restarts the module (`now` is then the next boot's start), false when it stays off.
  auto resetByWatchdog = [&](int n, unsigned long long end) {
    lastBootFailed = true;
    if (watchdogRestart == 0 || stop_.requested()) return false;
    unsigned long long at = end + watchdogRestart;
    if (swoffAt != 0 && at >= swoffAt) {
      say("the switch-off request came before the watchdog's reset: the module stays off");
      return false;
    }
    if (clockMode == "real") {
      // Device time is wall time at the pace: the module stays dark for the tolerance.
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(
                       static_cast<long long>(static_cast<double>(watchdogRestart) / paceValue));
      if (!waitOrStop(until)) return false;
    }
    appendTraceLine(root_, "watchdog.log", at,
                    "STARVED " + vm::formatDeviceTime(watchdogRestart) +
                        " s without a pulse since boot " + std::to_string(n) +
                        " ended: the watchdog reset the module");
    say("boot " + std::to_string(n) + " gave no pulse: the watchdog reset the module at " +
        vm::formatDeviceTime(at) + " s");
    now = at;
    return true;
  };
  for (long boots = 0; o_.maxBoots < 0 || boots < o_.maxBoots; ++boots) {
    int n = ++lastBoot;
    lastBootFailed = false;
    // Before every boot, the first after an update too: a failed trial's image never starts.
    StageResult stage = runBootStage(root_, n, now, stageCuts, runningVersion);
    if (!stage.said.empty()) say("boot " + std::to_string(n) + " stage: " + stage.said);
    if (stage.outcome == StageOutcome::PowerCut) {
      recordEnd(now, n, "power cut");
      now += vm::kRebootGapUs;
      continue;
    }
    ImageState state = checkImage(flashed);
    if (state != ImageState::Bootable) {
      std::string what = state == ImageState::Missing ? "no image" : "not bootable";
      recordEnd(now, n, what);
      say("boot " + std::to_string(n) + ": " +
          (state == ImageState::Missing ? "no application image " + flashed.string()
                                        : flashed.string() + " is not a bootable image"));
      if (resetByWatchdog(n, now)) continue;
      return 1;
    }
    // The module's platform starts its application file whatever its mode bits.
    ::chmod(flashed.c_str(), 0755);
    // A file that does not serve is booted by exec, and so is every boot of it.
    if (!o_.execEachBoot) {
      FileId id = FileId::of(flashed);
      if (channel != nullptr && (!channel->usable() || !(channel->server().file() == id))) {
        channel.reset();
      }
      if (channel == nullptr && !(id == notServing)) {
        channel = servers(flashed, id);
        if (channel == nullptr) notServing = id;
      }
    }
    bool served = channel != nullptr;
    std::string version = served ? channel->server().version() : cachedVersion(flashed);
    if (hooks_.meter != nullptr) {
      hooks_.meter->server = served ? channel->server().pid() : 0;
      ++hooks_.meter->boots;
    }
    appendBootRecord(root_, now, "boot " + std::to_string(n) + " start image " + version);
    sayRoutine("boot " + std::to_string(n) + " at " + vm::formatDeviceTime(now) + " s, image " +
               version);
    bootStartUs = now;
    bootWallStart = std::chrono::steady_clock::now().time_since_epoch().count();
    if (statusLine_ != nullptr) statusLine_->bootStarted(n);
    std::vector<std::string> args{flashed.string(),    "--root",  root_.string(),
                                  "--clock",           clockMode, "--start-us",
                                  std::to_string(now), "--boot",  std::to_string(n)};
    if (!pace.empty()) {
      args.push_back("--pace");
      args.push_back(pace);
    }
    if (!o_.scenario.empty()) {
      args.push_back("--scenario");
      args.push_back(o_.scenario.string());
    }
    if (o_.usb0Mode != "stdout") {
      args.push_back("--usb0");
      args.push_back(o_.usb0Mode);
    }
    if (swoffAt != 0) {
      args.push_back("--swoff-at-us");
      args.push_back(std::to_string(swoffAt));
    }
    int execError = 0;
    bootHung_ = false;
    auto wallStart = std::chrono::steady_clock::now();
    unsigned long long cpuUs = 0;
    int status = 0;
    if (served) {
      auto await = [&](pid_t boot, int fd) {
        if (hooks_.meter != nullptr) hooks_.meter->boot = boot;
        watch.begin(boot, now);
        awaitReadable(fd, boot);
      };
      status = channel->boot(args, watch.fd(), await, cpuUs);
      if (hooks_.meter != nullptr) hooks_.meter->boot = 0;
    } else {
      status = runBoot(args, now, execError, cpuUs);
    }
    if (hooks_.meter != nullptr) hooks_.meter->bootCpuUs += cpuUs;
    bootWallStart = 0;
    if (execError != 0) {
      recordEnd(now, n, "not bootable");
      say("boot " + std::to_string(n) + ": " + flashed.string() +
          " is not a bootable image: " + std::strerror(execError));
      if (resetByWatchdog(n, now)) continue;
      return 1;
    }
    if (bootHung_) {
      recordEnd(watch.deviceTime(), n, "hung");
      char still[32];
      std::snprintf(still, sizeof still, "%.1f", watch.stillFor());
      say("boot " + std::to_string(n) + " hung: device time stood at " +
          vm::formatDeviceTime(watch.deviceTime()) + " s for " + still +
          " s of real time while the image kept the CPU busy; ended");
      if (resetByWatchdog(n, watch.deviceTime())) continue;
      return 1;
    }
    unsigned long long end = now;
    std::string reason;
    bool recorded = readBootEnd(root_, n, end, reason);
    if (!recorded || !WIFEXITED(status)) {
      // A boot that recorded no end ended where its device time had got to.
      if (!recorded && clockMode == "real") {
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        end += static_cast<unsigned long long>(wall * 1e6 * paceValue);
      } else if (!recorded) {
        end = std::max<unsigned long long>(end, watch.reached());
      }
      std::string why =
          WIFSIGNALED(status) ? "crash (signal " + std::to_string(WTERMSIG(status)) + ")"
          : WIFEXITED(status) ? "crash (exit " + std::to_string(WEXITSTATUS(status)) + ")"
                              : "crash";
      recordEnd(end, n, why);
      say("boot " + std::to_string(n) + " ended: " + why);
      if (resetByWatchdog(n, end)) continue;
      return 1;
    }
    int code = WEXITSTATUS(status);
    sayRoutine("boot " + std::to_string(n) + " ended at " + vm::formatDeviceTime(end) +
               " s: " + reason);
    if (statusLine_ != nullptr) statusLine_->bootEnded(reason);
    if (code == vm::kExitReboot || code == vm::kExitPowerCut || code == vm::kExitWatchdog) {
      if (stop_.requested()) return 0;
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

}  // namespace

int runModule(const RunOptions& options, const StopRequest& stop, const RunHooks& hooks) {
  Run run(options, stop, hooks);
  return run.run();
}

}  // namespace runner
