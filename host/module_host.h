// Many virtual modules in one process: a runner thread each, the boots of one image file (one
// file identity: modules flashed from one image cache) forked from one loaded image.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boot_messages.h"
#include "image_server.h"
#include "runner.h"

namespace runner {

// What a host tells of one of its modules.
struct ModuleStats {
  bool done = false;
  int exitStatus = -1;  // vmodule's exit status once done
  int boots = 0;
  unsigned long long cpuUs = 0;   // CPU time of its boots, the running one's so far included
  unsigned long long pssKiB = 0;  // proportional set size of its running boot; 0 between boots
  pid_t boot = 0;                 // the running boot's process
  pid_t server = 0;               // the image server its last boot came from; 0: by exec
};

// Proportional set size of a process in KiB (its smaps_rollup); 0 when it is gone.
unsigned long long pssKiB(pid_t pid);
// CPU time a process has used so far, every thread, in microseconds; 0 when it is gone.
using vm::cpuSoFarUs;

class ModuleHost {
 public:
  // `say` takes each module's runner lines with its index; empty: standard error, as
  // "module <i>: <line>".
  explicit ModuleHost(std::function<void(std::size_t, const std::string&)> say = {});
  // Asks every module still running to switch off and waits for them.
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Starts a module's run on a thread of its own; its index is returned.
  std::size_t start(RunOptions options);
  // Asks module `i` (every module: all) to switch off, as an interrupt asks vmodule.
  void stop(std::size_t i, int sig = SIGTERM);
  void stopAll(int sig = SIGTERM);
  // Waits until every module started has ended.
  void wait();

  std::size_t size() const;
  ModuleStats stats(std::size_t i) const;
  // The same without a look at /proc: cpuUs holds the ended boots only and pssKiB is 0, for a
  // caller that measures the running boot itself (and not each time).
  ModuleStats state(std::size_t i) const;
  // The image servers that run now, one per file identity in use.
  std::vector<pid_t> servers() const;

 private:
  struct Module;
  std::unique_ptr<ServerChannel> channelFor(const std::filesystem::path& image, const FileId& id);

  std::function<void(std::size_t, const std::string&)> say_;
  mutable std::mutex modulesMutex_;
  std::vector<std::unique_ptr<Module>> modules_;
  mutable std::mutex serversMutex_;
  std::vector<std::weak_ptr<ImageServer>> servers_;
};

}  // namespace runner
