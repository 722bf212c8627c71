// The platform runtime of an application image: powers the virtual module up and runs M2MB_main
// on the main task, once per process (one process is one boot). As a fork server it stays loaded
// and starts each boot as a fresh child of itself.
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "at_commands.h"
#include "boot_messages.h"
#include "boot_protocol.h"
#include "buffered_output.h"
#include "clock.h"
#include "faults.h"
#include "host_sockets.h"
#include "m2mb_types.h"
#include "module.h"
#include "os.h"
#include "peer_probe.h"

// The two names of the application the runtime knows, its entry point and its switch-off request,
// as the application declares them.
#include "M2MB_main.h"

#ifndef TRACKER_IMAGE_VERSION
#define TRACKER_IMAGE_VERSION "unknown"
#endif

namespace {

// The fork server's messages and a boot's CPU time, as the runner's side has them too.
using vm::cpuSoFarUs;
using vm::sendMessage;

void raiseSwitchOff(int) { swoff = 1; }

// A descriptor number the runner passed as text; -1 for anything else, which every call given it
// then refuses.
int descriptorNumber(const char* text) {
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, fd);
  return ec == std::errc() && at == end && fd >= 0 ? fd : -1;
}

constexpr const char* kUsage =
    "usage: r2odid.bin --root DIR [--scenario FILE] [--clock virtual|real] [--pace N]\n"
    "                  [--usb0 stdout|file|both] [--start-us T] [--swoff-at-us T] [--boot N]\n"
    "       r2odid.bin --version | --help\n"
    "One boot of the tracker on the virtual module at DIR. Normally started by vmodule, once per\n"
    "boot (see vmodule --help); --version prints the image's version alone, as the update check\n"
    "and the runner read it.\n";

int usage(const char* why) {
  vm::module().output().flush();
  std::fprintf(stderr, "tracker image: %s\n%s", why, kUsage);
  return vm::kExitBadSetup;
}

bool takesValue(const std::string& arg) {
  for (const char* known : {"--root", "--scenario", "--clock", "--pace", "--usb0", "--start-us",
                            "--swoff-at-us", "--boot"}) {
    if (arg == known) return true;
  }
  return false;
}

// The runner's device time word as the server passed it with the boot's request; -1: none, then
// the one the environment names, if any.
int givenProgressFd = -1;

// Shows the runner's watchdog the device time of this boot, when the runner asks for it.
void publishDeviceTime() {
  const char* fdText = std::getenv(vm::kProgressFdVariable);
  if (givenProgressFd < 0 && fdText == nullptr) return;
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  void* word = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED,
                      givenProgressFd >= 0 ? givenProgressFd : descriptorNumber(fdText), 0);
  if (word == MAP_FAILED) return;
  vm::module().clock().publishTo(static_cast<std::atomic<std::uint64_t>*>(word));
}

// One boot of the module in this process. Never returns once the firmware runs.
int boot(int argc, char** argv) {
  vm::ModuleConfig config;
  unsigned long long swoffAt = 0;
  std::string scenarioPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--version") {
      std::printf("%s\n", TRACKER_IMAGE_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!takesValue(arg)) return usage(("unknown option " + arg + " (see --help)").c_str());
    const char* v = value();
    if (v == nullptr) return usage(("missing value after " + arg).c_str());
    if (arg == "--root") {
      config.root = v;
    } else if (arg == "--scenario") {
      scenarioPath = v;
    } else if (arg == "--clock") {
      if (std::strcmp(v, "virtual") == 0) {
        config.clock = vm::ClockMode::Virtual;
      } else if (std::strcmp(v, "real") == 0) {
        config.clock = vm::ClockMode::Real;
      } else {
        return usage("--clock is virtual or real");
      }
    } else if (arg == "--pace") {
      // The runner keeps it within bounds; here it only has to be a pace at all.
      const char* end = v + std::strlen(v);
      auto [at, ec] = std::from_chars(v, end, config.pace);
      if (ec != std::errc() || at != end || !(config.pace > 0) || !std::isfinite(config.pace)) {
        return usage("--pace is a positive number");
      }
    } else if (arg == "--usb0") {
      if (std::strcmp(v, "stdout") == 0) {
        config.usb0 = vm::Usb0Output::Stdout;
      } else if (std::strcmp(v, "file") == 0) {
        config.usb0 = vm::Usb0Output::File;
      } else if (std::strcmp(v, "both") == 0) {
        config.usb0 = vm::Usb0Output::Both;
      } else {
        return usage("--usb0 is stdout, file or both");
      }
    } else if (arg == "--start-us") {
      config.start = std::strtoull(v, nullptr, 10);
    } else if (arg == "--swoff-at-us") {
      swoffAt = std::strtoull(v, nullptr, 10);
    } else if (arg == "--boot") {
      config.boot = std::atoi(v);  // NOLINT(cert-err34-c): the runner's own count, only traced
    }
  }
  if (config.root.empty()) return usage("--root is required");
  if (!scenarioPath.empty()) {
    std::ifstream in(scenarioPath);
    if (!in) return usage(("cannot read scenario " + scenarioPath).c_str());
    std::stringstream text;
    text << in.rdbuf();
    config.scenarioText = text.str();
    config.scenarioName = scenarioPath;
  }
  // The log and the traces are written in blocks; a crash still writes out what waits.
  vm::module().output().setBuffered(true);
  vm::flushOutputOnCrash(vm::module().output());
  std::string error;
  if (!vm::module().start(config, error)) return usage(error.c_str());
  publishDeviceTime();
  vm::module().powerCuts().armFromScenario(vm::module().scenario().powerCuts,
                                           vm::module().traceDir());
  vm::module().powerCuts().traceCalls(vm::module().scenario().traceFileCalls);

  std::signal(SIGINT, raiseSwitchOff);
  std::signal(SIGTERM, raiseSwitchOff);
  vm::Clock& clock = vm::module().clock();
  if (swoffAt != 0) {
    clock.schedule(swoffAt, [] { swoff = 1; });
    // A firmware that does not end after the request is switched off all the same.
    clock.schedule(swoffAt + vm::kSwitchOffGraceUs,
                   [] { vm::module().endBoot("forced-off", vm::kExitForcedOff); });
  }

  vm::module().armWatchdogReset();

  vm::adoptCurrentThread(vm::kMainTaskName);
  M2MB_main(argc, argv);
  vm::module().endBoot("poweroff", vm::kExitPowerOff);
}

// Splits a request of the runner (the boot's argv, each ended by '\0') into an argv; empty when
// it is not one.
std::vector<char*> requestArgs(std::vector<char>& request, ssize_t n) {
  std::vector<char*> args;
  if (n <= 0 || request[static_cast<size_t>(n) - 1] != '\0') return args;
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(&request[i])) + 1) {
    args.push_back(&request[i]);
  }
  args.push_back(nullptr);
  return args;
}

// Runs the boot `args` asks for in this (forked) process, which ends with it.
[[noreturn]] void bootChild(std::vector<char*>& args) {
  std::signal(SIGINT, SIG_DFL);
  int code = boot(static_cast<int>(args.size() - 1), args.data());
  vm::module().endProcess(code);
}

// A request and the descriptor passed with it (`passed`, -1: none; the caller's to close).
ssize_t receiveRequest(int fd, std::vector<char>& request, int& passed) {
  return vm::receiveMessage(fd, request, &passed);
}

// A boot process forked before its request comes: it waits for its arguments on `fd`, so that the
// fork is made while the boot before it still runs and not between two boots. It ends, unused,
// with the server. Once it has its arguments it is the boot, and `fd` is where it says its end.
struct Spare {
  pid_t pid = 0;
  int fd = -1;
};

// Readies this process's memory for the boot, as its first touches would: after the fork the
// writable pages are the server's, and a boot that starts writes to hundreds of its heap and stack
// pages at once (about 0.4 ms of its start-up) and to dozens of the data pages of the image and its
// libraries; and the fork left the code unmapped, which the boot then faults in page by page (about
// 0.1 ms more). A spare does it while it waits, a piece at a time, the heap and stack first, then
// the other writable data, then the code; it stops when its request is there (`request`
// readable). The kernel copies the writable pages (MADV_POPULATE_WRITE; one without it leaves them
// shared); the code is read once every 64 KiB, each read mapping the pages around it. Populating
// the code whole (12 MB) cost the kernel 2 ms a boot for the same gain; read-only data is left as
// it is. False when the request came first.
bool ownPages(int request) {
  constexpr std::uintptr_t kPiece = std::uintptr_t{64} * 1024;
  constexpr std::uintptr_t kLargest = 64u << 20;  // a mapping this big is a reservation, not data
  constexpr int kCode = 2;
  struct Range {
    int rank;  // 0 heap and stack, 1 other writable data, kCode code
    std::uintptr_t from, to;
  };
  std::vector<Range> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "<from>-<to> <perms> <offset> <device> <inode> [<name>]", addresses in hexadecimal.
    std::string_view entry = line;
    std::uintptr_t from = 0, to = 0;
    auto dash = std::from_chars(entry.data(), entry.data() + entry.size(), from, 16);
    if (dash.ec != std::errc() || dash.ptr == entry.data() + entry.size() || *dash.ptr != '-') {
      continue;
    }
    auto end = std::from_chars(dash.ptr + 1, entry.data() + entry.size(), to, 16);
    if (end.ec != std::errc() || to <= from || to - from > kLargest) continue;
    std::string_view perms = entry.substr(end.ptr - entry.data(), 6);
    bool heapOrStack = entry.ends_with(" [heap]") || entry.ends_with(" [stack]");
    // The kernel's own pages ([vvar], [vdso] and the like) are left alone.
    if (!heapOrStack && entry.ends_with("]")) continue;
    if (perms == " rw-p ") ranges.push_back({heapOrStack ? 0 : 1, from, to});
    if (perms == " r-xp ") ranges.push_back({kCode, from, to});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& x, const Range& y) { return x.rank < y.rank; });
  for (const Range& r : ranges) {
    // Stepped so as never to pass the end: a mapping at the top of a 32-bit address space (the
    // ARM vectors page, unnamed in qemu-user's maps) would wrap the address to 0 and fault there.
    for (std::uintptr_t at = r.from; at < r.to; at += std::min(kPiece, r.to - at)) {
      pollfd waiting{request, POLLIN, 0};
      if (::poll(&waiting, 1, 0) != 0) return false;
      if (r.rank == kCode) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): addresses of a mapping walked as integers
        (void)*reinterpret_cast<volatile const char*>(at);
      } else {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): addresses of a mapping walked as integers
        ::madvise(reinterpret_cast<void*>(at), std::min(kPiece, r.to - at), MADV_POPULATE_WRITE);
      }
    }
  }
  return true;
}

// `ahead`: forked before the request is there, with time to get ready for it. `serverFds` are the
// server's descriptors, none of which the boot keeps: a boot that held another runner's
// connection would hide that server's end from it.
Spare forkSpare(const std::vector<int>& serverFds, std::vector<char>& request, bool ahead) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
  (void)std::fflush(nullptr);  // a stream that cannot be flushed loses nothing of the module
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : serverFds) ::close(fd);
    ::close(pair[0]);
    // The helper threads every boot starts, started while it waits if there is time (about 40 us
    // each); their stacks are not made its own. The socket of the listener look-ups too.
    if (ahead && ownPages(pair[1])) {
      vm::module().output().startFlusher();
      vm::startHostSocketHelper();
      vm::prepareListenerLookups();
    }
    int progress = -1;
    ssize_t n = receiveRequest(pair[1], request, progress);
    std::vector<char*> args = requestArgs(request, n);
    if (args.empty()) std::_Exit(0);
    givenProgressFd = progress;
    vm::module().setEndChannel(pair[1]);
    bootChild(args);
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return {};
  }
  return {pid, pair[0]};
}

void endSpare(Spare& spare) {
  if (spare.pid <= 0) return;
  ::close(spare.fd);
  ::kill(spare.pid, SIGKILL);
  while (::waitpid(spare.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  spare = Spare{};
}

// Hands `request` (and the runner's device time word `progress`, -1: none) to the spare, which
// becomes the boot; false (and the spare ended) when it cannot take it (it died meanwhile).
bool useSpare(Spare& spare, const std::vector<char>& request, ssize_t n, int progress) {
  if (!sendMessage(spare.fd, std::string(request.data(), static_cast<size_t>(n)), progress)) {
    endSpare(spare);
    return false;
  }
  return true;
}

// A boot that told its end itself, its process perhaps still being taken down: waited for once its
// process descriptor is readable (or, without one, at the next turn), while other boots run.
struct Unreaped {
  pid_t pid = 0;
  int pidfd = -1;
};

// The wait status of the boot's end, once its end channel is readable, and its CPU time in
// `cpuUs`. A boot that told its end itself goes to `unreaped`; one that died without the word is
// told as wait4 gives it.
int takeEnd(Spare& boot, std::vector<Unreaped>& unreaped, unsigned long long& cpuUs) {
  char word[64] = {0};
  ssize_t n;
  while ((n = ::recv(boot.fd, word, sizeof word - 1, 0)) < 0 && errno == EINTR) {
  }
  ::close(boot.fd);
  std::string_view said(word, n > 0 ? static_cast<size_t>(n) : 0);
  std::string_view prefix = vm::kEndingWord;
  int code = 0;
  if (said.size() > prefix.size() + 1 && said.substr(0, prefix.size()) == prefix &&
      said[prefix.size()] == ' ') {
    const char* digits = said.data() + prefix.size() + 1;
    const char* last = said.data() + said.size();
    auto [end, ec] = std::from_chars(digits, last, code);
    // The CPU the boot counted itself follows the status; a boot that says none is read from
    // /proc, where what its ended threads used is counted to the tick only.
    unsigned long long told = 0;
    bool cpuTold = false;
    if (ec == std::errc() && end != last && *end == ' ') {
      auto [cpuEnd, cpuEc] = std::from_chars(end + 1, last, told);
      cpuTold = cpuEc == std::errc() && cpuEnd == last;
      if (cpuTold) end = cpuEnd;
    }
    if (ec == std::errc() && end == last && code >= 0 && code <= 255) {
      // Its last word comes just before its exit: what it used is all but complete.
      cpuUs = cpuTold ? told : cpuSoFarUs(boot.pid);
      unreaped.push_back({boot.pid, static_cast<int>(::syscall(SYS_pidfd_open, boot.pid, 0))});
      return W_EXITCODE(code, 0);
    }
  }
  int status = 0;
  rusage used{};
  while (::wait4(boot.pid, &status, 0, &used) < 0 && errno == EINTR) {
  }
  cpuUs =
      static_cast<unsigned long long>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000ull +
      static_cast<unsigned long long>(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  return status;
}

void reap(Unreaped& boot) {
  if (boot.pid <= 0) return;
  if (boot.pidfd >= 0) ::close(boot.pidfd);
  while (::waitpid(boot.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  boot = Unreaped{};
}

// Whether a boot with these arguments runs in virtual time, where the time between two boots is
// real time the run waits for; in real time it does not matter, and a spare would only cost memory:
// the boot's process is forked when its request comes.
bool virtualClock(const std::vector<char*>& args) {
  for (size_t i = 1; i + 2 < args.size(); ++i) {  // the last entry is the closing null
    if (std::strcmp(args[i], "--clock") == 0) return std::strcmp(args[i + 1], "real") != 0;
  }
  return true;
}

// One runner's connection: the boot it asked for, while that runs. A connection whose runner has
// gone keeps its boot until it ends (fd -1), and is then dropped.
struct Connection {
  int fd = -1;
  Spare boot;
};

// The fork server: nothing of the module is started in this process, so every child begins as
// fresh as an exec would leave it, without loading the image and its libraries again. A crash or
// a reboot ends only the child. It serves every runner that has a connection at once, each boot a
// child of its own; boots in virtual time are forked one ahead, the spare taken by whichever
// runner asks next.
int serve(int fd) {
  // The runner asks a boot to switch off; an interrupt at the terminal is not meant for us.
  std::signal(SIGINT, SIG_IGN);
  vm::loadPeerLibraries();
  vm::warmTls();
  // The module (its modem's command table among it) is the same for every boot: made once here,
  // not in each, and started by each boot. So is the C library's time zone, which it reads from a
  // file at the first conversion of a time.
  (void)vm::module();
  ::tzset();
  if (!sendMessage(fd, std::string("ready ") + TRACKER_IMAGE_VERSION)) return vm::kExitBadSetup;
  std::vector<char> request(vm::kServeMessageMax);
  std::vector<Connection> connections{Connection{fd, {}}};
  std::vector<Unreaped> unreaped;
  Spare spare;
  int exitCode = 0;
  auto serverFds = [&] {
    std::vector<int> fds;
    for (const Connection& c : connections) {
      if (c.fd >= 0) fds.push_back(c.fd);
      if (c.boot.fd >= 0) fds.push_back(c.boot.fd);
    }
    for (const Unreaped& u : unreaped) {
      if (u.pidfd >= 0) fds.push_back(u.pidfd);
    }
    if (spare.fd >= 0) fds.push_back(spare.fd);
    return fds;
  };
  auto hangUp = [](Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  };
  // A request on the idle connection `c`.
  auto take = [&](Connection& c) {
    int progress = -1;
    ssize_t n = receiveRequest(c.fd, request, progress);
    if (n <= 0) {
      if (progress >= 0) ::close(progress);
      hangUp(c);
      return;
    }
    std::string_view said(request.data(), static_cast<size_t>(n));
    if (said == vm::kServeConnect) {
      if (progress >= 0) ::close(progress);
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        if (!sendMessage(c.fd, "refused")) hangUp(c);
        return;
      }
      bool sent = sendMessage(c.fd, vm::kServeConnected, pair[1]);
      ::close(pair[1]);
      if (!sent) {
        ::close(pair[0]);
        hangUp(c);
        return;
      }
      // Added last: `c` may move with the vector.
      connections.push_back(Connection{pair[0], {}});
      return;
    }
    std::vector<char*> args = requestArgs(request, n);
    if (args.empty()) {
      // What is no request ends that runner's connection.
      if (progress >= 0) ::close(progress);
      hangUp(c);
      exitCode = vm::kExitBadSetup;
      return;
    }
    Spare boot;
    if (spare.pid > 0 && useSpare(spare, request, n, progress)) boot = spare;
    spare = Spare{};
    if (boot.pid == 0) {
      Spare now = forkSpare(serverFds(), request, false);
      if (now.pid > 0 && useSpare(now, request, n, progress)) boot = now;
    }
    if (progress >= 0) ::close(progress);
    if (boot.pid == 0) {
      // Told as the wait status of a boot that exited with kExitBadSetup.
      if (!sendMessage(c.fd, "ended " + std::to_string(W_EXITCODE(vm::kExitBadSetup, 0)) + " 0")) {
        hangUp(c);
      }
      return;
    }
    c.boot = boot;
    if (!sendMessage(c.fd, "started " + std::to_string(boot.pid))) hangUp(c);
    if (virtualClock(args)) spare = forkSpare(serverFds(), request, true);
  };
  std::vector<pollfd> watched;
  for (;;) {
    // Boots told ended whose processes have no descriptor to watch are waited for now.
    for (Unreaped& u : unreaped) {
      if (u.pid > 0 && u.pidfd < 0) reap(u);
    }
    std::erase_if(unreaped, [](const Unreaped& u) { return u.pid == 0; });
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0 && c.boot.pid == 0; });
    if (connections.empty()) break;
    watched.clear();
    for (const Connection& c : connections) {
      watched.push_back({c.boot.pid != 0 ? c.boot.fd : c.fd, POLLIN, 0});
    }
    for (const Unreaped& u : unreaped) watched.push_back({u.pidfd, POLLIN, 0});
    int r = ::poll(watched.data(), watched.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    size_t count = connections.size();
    for (size_t i = 0; i < unreaped.size(); ++i) {
      if (watched[count + i].revents != 0) reap(unreaped[i]);
    }
    for (size_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      Connection& c = connections[i];
      if (c.boot.pid == 0) {
        take(c);
        continue;
      }
      unsigned long long cpuUs = 0;
      int status = takeEnd(c.boot, unreaped, cpuUs);
      c.boot = Spare{};
      if (c.fd >= 0 &&
          !sendMessage(c.fd, "ended " + std::to_string(status) + " " + std::to_string(cpuUs))) {
        hangUp(c);
      }
    }
  }
  // Every runner is done with this image: the spare and every boot process go with the server.
  endSpare(spare);
  for (Unreaped& u : unreaped) reap(u);
  std::_Exit(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], vm::kServeFlag) == 0) {
    return serve(descriptorNumber(argv[2]));
  }
  return boot(argc, argv);
}
