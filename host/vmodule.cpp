// vmodule: boots an application image on a module root, again after every reboot.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "boot_protocol.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelp =
    "usage: vmodule --root DIR [--image FILE] [--scenario FILE] [--clock virtual|real]\n"
    "               [--for DURATION] [--boots N]\n"
    "\n"
    "Boots the tracker on a virtual module whose flash, modem memory and traces live in DIR.\n"
    "Standard output is the module's USB0 log, byte for byte; vmodule's own lines go to\n"
    "standard error.\n"
    "\n"
    "  --root DIR         module root: DIR/data/azc/mod (application files), DIR/modem (modem\n"
    "                     memory), DIR/trace (GPIO, watchdog, SMS and boot records). Required.\n"
    "  --image FILE       application image to flash when DIR holds none yet (default: the\n"
    "                     tracker image next to vmodule). A root that already has\n"
    "                     data/azc/mod/r2odid.bin boots that file, as a module boots its flash.\n"
    "  --scenario FILE    the world over device time (docs/scenario.md); default: the embedded\n"
    "                     drive with good coverage.\n"
    "  --clock MODE       virtual (default): discrete-event device time, as fast as the machine\n"
    "                     goes; real: device time is wall time.\n"
    "  --for DURATION     raise the switch-off request after that much device time (90s, 30m,\n"
    "                     24h, 1h30m ...); default: run until interrupted. SIGINT and SIGTERM\n"
    "                     raise it too.\n"
    "  --boots N          stop after N boots (default: no limit).\n"
    "  --help             this text.\n"
    "\n"
    "A power cut that the scenario asks for (power-cut) ends a boot at once; the next boot\n"
    "follows as after any power-up.\n"
    "\n"
    "Exit status: 0 after a clean end (power-off sequence, or the boot limit), 1 when a boot\n"
    "crashed or could not start (no image, or one that is not bootable), 2 for bad arguments.\n";

std::atomic<pid_t> child{0};
std::atomic<bool> stopRequested{false};

void onSignal(int sig) {
  stopRequested = true;
  pid_t pid = child.load();
  if (pid > 0) ::kill(pid, sig == SIGINT ? SIGINT : SIGTERM);
}

void say(const std::string& text) { std::fprintf(stderr, "vmodule: %s\n", text.c_str()); }

std::string deviceSeconds(unsigned long long us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", us / 1000000, (us / 1000) % 1000);
  return buf;
}

void appendBootRecord(const fs::path& root, unsigned long long at, const std::string& text) {
  fs::create_directories(root / "trace");
  std::ofstream out(root / "trace" / "boots.log", std::ios::app);
  out << deviceSeconds(at) << ' ' << text << '\n';
}

// The end of boot `n` as the image recorded it: device time and reason.
bool readBootEnd(const fs::path& root, int n, unsigned long long& at, std::string& reason) {
  std::ifstream in(root / "trace" / "boots.log");
  std::string line;
  std::string marker = "boot " + std::to_string(n) + " end reason ";
  bool found = false;
  while (std::getline(in, line)) {
    auto pos = line.find(marker);
    if (pos == std::string::npos) continue;
    double seconds = std::strtod(line.c_str(), nullptr);
    at = static_cast<unsigned long long>(seconds * 1e6 + 0.5);
    reason = line.substr(pos + marker.size());
    found = true;
  }
  return found;
}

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
  while (v.size() < 64 &&
         ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) v.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  v = v.substr(0, v.find('\n'));
  while (!v.empty() && v.back() == '\r') v.pop_back();
  return v.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ? "unknown" : v;
}

// The version of the image about to boot, asked again only when the file changed (an update
// swapped another one in): a module that restarts often pays one start of the image per boot.
std::string cachedVersion(const fs::path& image) {
  static struct {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    std::string version;
  } last;
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return imageVersion(image);
  if (st.st_dev == last.dev && st.st_ino == last.ino && st.st_size == last.size &&
      st.st_mtim.tv_sec == last.mtime.tv_sec && st.st_mtim.tv_nsec == last.mtime.tv_nsec &&
      !last.version.empty()) {
    return last.version;
  }
  std::string version = imageVersion(image);
  last.dev = st.st_dev;
  last.ino = st.st_ino;
  last.size = st.st_size;
  last.mtime = st.st_mtim;
  last.version = version;
  return version;
}

// What the application file holds: the platform boots only an executable image.
enum class ImageState { Bootable, Missing, NotBootable };

ImageState checkImage(const fs::path& image) {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return ImageState::Missing;
  std::ifstream in(image, std::ios::binary);
  char magic[4] = {0};
  in.read(magic, sizeof magic);
  if (in.gcount() != 4 || std::memcmp(magic,
                                      "\x7f"
                                      "ELF",
                                      4) != 0)
    return ImageState::NotBootable;
  return ImageState::Bootable;
}

// Runs one boot. `execError` is the errno when the image could not be started at all.
int runBoot(const std::vector<std::string>& args, int& execError) {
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
  // The report pipe closes on a successful exec and carries errno on a failed one.
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) execError = e;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child = 0;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  fs::path image;
  fs::path scenario;
  std::string clockMode = "virtual";
  std::optional<unsigned long long> forUs;
  long maxBoots = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vmodule: %s needs a value\n\n%s", arg.c_str(), kHelp);
      return 2;
    }
    std::string v = argv[++i];
    if (arg == "--root") {
      root = v;
    } else if (arg == "--image") {
      image = v;
    } else if (arg == "--scenario") {
      scenario = fs::absolute(v);
    } else if (arg == "--clock") {
      if (v != "virtual" && v != "real") {
        std::fprintf(stderr, "vmodule: --clock is virtual or real\n");
        return 2;
      }
      clockMode = v;
    } else if (arg == "--for") {
      vm::DeviceTime d = 0;
      if (!vm::parseDuration(v, d) || d == 0) {
        std::fprintf(stderr, "vmodule: --for needs a duration such as 90s, 30m or 24h\n");
        return 2;
      }
      forUs = d;
    } else if (arg == "--boots") {
      maxBoots = std::strtol(v.c_str(), nullptr, 10);
      if (maxBoots < 1) {
        std::fprintf(stderr, "vmodule: --boots needs a number from 1\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "vmodule: unknown option %s\n\n%s", arg.c_str(), kHelp);
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "vmodule: --root is required\n\n%s", kHelp);
    return 2;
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
  for (long boots = 0; maxBoots < 0 || boots < maxBoots; ++boots) {
    int n = ++lastBoot;
    ImageState state = checkImage(flashed);
    if (state != ImageState::Bootable) {
      std::string what = state == ImageState::Missing ? "no image" : "not bootable";
      appendBootRecord(root, now, "boot " + std::to_string(n) + " end reason " + what);
      say("boot " + std::to_string(n) + ": " +
          (state == ImageState::Missing ? "no application image " + flashed.string()
                                        : flashed.string() + " is not a bootable image"));
      return 1;
    }
    // The module's platform starts its application file whatever its mode bits.
    ::chmod(flashed.c_str(), 0755);
    std::string version = cachedVersion(flashed);
    appendBootRecord(root, now, "boot " + std::to_string(n) + " start image " + version);
    say("boot " + std::to_string(n) + " at " + deviceSeconds(now) + " s, image " + version);
    std::vector<std::string> args{flashed.string(),    "--root",  root.string(),
                                  "--clock",           clockMode, "--start-us",
                                  std::to_string(now), "--boot",  std::to_string(n)};
    if (!scenario.empty()) {
      args.push_back("--scenario");
      args.push_back(scenario.string());
    }
    if (swoffAt != 0) {
      args.push_back("--swoff-at-us");
      args.push_back(std::to_string(swoffAt));
    }
    int execError = 0;
    int status = runBoot(args, execError);
    if (execError != 0) {
      appendBootRecord(root, now, "boot " + std::to_string(n) + " end reason not bootable");
      say("boot " + std::to_string(n) + ": " + flashed.string() +
          " is not a bootable image: " + std::strerror(execError));
      return 1;
    }
    unsigned long long end = now;
    std::string reason;
    bool recorded = readBootEnd(root, n, end, reason);
    if (!recorded || !WIFEXITED(status)) {
      std::string why =
          WIFSIGNALED(status) ? "crash (signal " + std::to_string(WTERMSIG(status)) + ")"
          : WIFEXITED(status) ? "crash (exit " + std::to_string(WEXITSTATUS(status)) + ")"
                              : "crash";
      appendBootRecord(root, end, "boot " + std::to_string(n) + " end reason " + why);
      say("boot " + std::to_string(n) + " ended: " + why);
      return 1;
    }
    int code = WEXITSTATUS(status);
    say("boot " + std::to_string(n) + " ended at " + deviceSeconds(end) + " s: " + reason);
    if (code == vm::kExitReboot || code == vm::kExitPowerCut) {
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
  return 0;
}
