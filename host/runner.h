// The runner of one virtual module: boots its image on its root, again after every reboot, with
// the watchdog, the hang watch and the switch-off at the end of the run. It keeps no state of the
// process, so that a host runs many at once, one thread each.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "image_server.h"

namespace runner {

// What a run is asked to do: vmodule's options (vmodule --help).
struct RunOptions {
  std::filesystem::path root;
  std::filesystem::path image;       // empty: the tracker image next to this program
  std::filesystem::path imageCache;  // empty: the image is copied into the flash
  std::filesystem::path scenario;    // empty: the embedded default
  std::string clockMode = "virtual";
  std::string pace;  // as given, for the boots; empty: none given
  std::optional<unsigned long long> forUs;
  long maxBoots = -1;
  bool execEachBoot = false;
  unsigned long long hangAfterUs = 30000000;  // 0: never
  bool showStatus = false;
  std::string pageUrl;
  std::string usb0Mode = "stdout";  // stdout, file or both
};

// The request to end a run as an interrupt ends it: the running boot is asked to switch off, and
// no boot follows. One request may end many runs; it is made from a signal handler as well.
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // `sig`: SIGINT asks the boot by SIGINT, anything else by SIGTERM. Async-signal-safe.
  void request(int sig = SIGTERM) noexcept;
  bool requested() const { return signal_.load() != 0; }
  int signal() const { return signal_.load(); }
  // Readable once the request is made (and for ever after).
  int fd() const { return fd_; }

 private:
  std::atomic<int> signal_{0};
  int fd_ = -1;
};

// What a host learns of a run while it goes on. Written by the runner's thread, read by any.
struct RunMeter {
  std::atomic<pid_t> boot{0};                    // the running boot's process; 0: none
  std::atomic<unsigned long long> bootCpuUs{0};  // CPU time of the boots that ended
  std::atomic<int> boots{0};                     // boots started
  std::atomic<pid_t> server{0};                  // the image server of the last boot; 0: none
};

// Gives a runner a connection to a loaded `image` of identity `id`; null when there is none (the
// boot is then started by exec).
using ServerSource = std::function<std::unique_ptr<ServerChannel>(
    const std::filesystem::path& image, const FileId& id)>;

struct RunHooks {
  // Where the runner's own lines go; empty: standard error, as "vmodule: <line>".
  std::function<void(const std::string&)> say;
  // Where the boots' image servers come from; empty: the run starts its own.
  ServerSource servers;
  RunMeter* meter = nullptr;
};

// The scenario as a run takes it: 0 when it is good (or none is given), 2 with the reason said.
int checkScenario(const RunOptions& options, const std::function<void(const std::string&)>& say);

// Runs the module to its end and returns vmodule's exit status for it (vmodule --help).
int runModule(const RunOptions& options, const StopRequest& stop, const RunHooks& hooks = {});

}  // namespace runner
