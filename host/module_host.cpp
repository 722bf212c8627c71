// Many virtual modules in one process, sharing the loaded image of each image file.
#include "module_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace runner {

// Runs runModule for each module on a thread of its own and gives those runs connections to image
// servers, so that boots of one file come from one loaded image. A Module record holds what its
// thread works with, and the statistics are read from the same record while the run goes on. Two
// mutexes split the shared state, one for the list of modules and one for the list of servers.
// Records are not removed while the host lives, which is why a pointer to one stays good after the
// lock is released.
unsigned long long pssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtoull(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

// The thread works on these members by reference, so a record must keep its address until its
// thread has been joined.
struct ModuleHost::Module {
  RunOptions options;
  StopRequest stop;
  RunMeter meter;
  RunHooks hooks;
  std::atomic<bool> done{false};
  std::atomic<int> exitStatus{-1};
  std::thread thread;
};

ModuleHost::ModuleHost(std::function<void(std::size_t, const std::string&)> say)
    : say_(std::move(say)) {}

// The threads use say_ and the server list through their hooks, so they must be joined before any
// member is destroyed.
ModuleHost::~ModuleHost() {
  stopAll();
  wait();
}

std::size_t ModuleHost::start(RunOptions options) {
  auto module = std::make_unique<Module>();
  Module* m = module.get();
  m->options = std::move(options);
  std::size_t index;
  {
    std::lock_guard<std::mutex> lock(modulesMutex_);
    index = modules_.size();
    modules_.push_back(std::move(module));
  }
  m->hooks.meter = &m->meter;
  m->hooks.say = [this, index](const std::string& text) {
    if (say_) {
      say_(index, text);
    } else {
      std::fprintf(stderr, "module %zu: %s\n", index, text.c_str());
    }
  };
  m->hooks.servers = [this](const std::filesystem::path& image, const FileId& id) {
    return channelFor(image, id);
  };
  m->thread = std::thread([m] {
    // The status is stored before done is set, and state reads them in the opposite order, so a
    // caller that sees done also gets the final status.
    m->exitStatus = runModule(m->options, m->stop, m->hooks);
    m->done = true;
  });
  return index;
}

// The lock is held while a server starts, so modules that come at once with the same new file wait
// for one server instead of loading one each.
std::unique_ptr<ServerChannel> ModuleHost::channelFor(const std::filesystem::path& image,
                                                      const FileId& id) {
  std::lock_guard<std::mutex> lock(serversMutex_);
  // The list holds weak pointers only: the channels own a server, which ends with its last
  // channel.
  std::erase_if(servers_, [](const std::weak_ptr<ImageServer>& s) { return s.expired(); });
  for (const auto& known : servers_) {
    std::shared_ptr<ImageServer> server = known.lock();
    if (server == nullptr || !(server->file() == id)) continue;
    int fd = server->connect();
    if (fd >= 0) return std::make_unique<ServerChannel>(std::move(server), fd, true);
  }
  // The first module of this file, or one whose server no longer gives connections: a server of
  // its own, which later modules of the file share.
  std::shared_ptr<ImageServer> server = ImageServer::start(image, id);
  if (server == nullptr) return nullptr;
  // Even the first module gets a further connection, as the first one belongs to the ImageServer
  // object. On failure the last reference goes here and the destructor ends the process.
  int fd = server->connect();
  if (fd < 0) return nullptr;
  servers_.push_back(server);
  return std::make_unique<ServerChannel>(std::move(server), fd, true);
}

void ModuleHost::stop(std::size_t i, int sig) {
  std::lock_guard<std::mutex> lock(modulesMutex_);
  if (i < modules_.size()) modules_[i]->stop.request(sig);
}

void ModuleHost::stopAll(int sig) {
  std::lock_guard<std::mutex> lock(modulesMutex_);
  for (auto& m : modules_) m->stop.request(sig);
}

void ModuleHost::wait() {
  std::vector<Module*> all;
  {
    // Only the pointers are collected under the lock: joining under it would block stop and state
    // until the last module ended.
    std::lock_guard<std::mutex> lock(modulesMutex_);
    for (auto& m : modules_) all.push_back(m.get());
  }
  for (Module* m : all) {
    if (m->thread.joinable()) m->thread.join();
  }
}

std::size_t ModuleHost::size() const {
  std::lock_guard<std::mutex> lock(modulesMutex_);
  return modules_.size();
}

ModuleStats ModuleHost::state(std::size_t i) const {
  ModuleStats s;
  const Module* m = nullptr;
  {
    std::lock_guard<std::mutex> lock(modulesMutex_);
    if (i >= modules_.size()) return s;
    m = modules_[i].get();
  }
  s.done = m->done;
  s.exitStatus = m->exitStatus;
  s.boots = m->meter.boots;
  s.boot = m->meter.boot;
  s.server = m->meter.server;
  s.cpuUs = m->meter.bootCpuUs;
  return s;
}

ModuleStats ModuleHost::stats(std::size_t i) const {
  ModuleStats s = state(i);
  if (s.boot > 0) {
    s.cpuUs += cpuSoFarUs(s.boot);
    s.pssKiB = pssKiB(s.boot);
  }
  return s;
}

std::vector<pid_t> ModuleHost::servers() const {
  std::lock_guard<std::mutex> lock(serversMutex_);
  std::vector<pid_t> pids;
  for (const auto& known : servers_) {
    if (auto server = known.lock()) pids.push_back(server->pid());
  }
  return pids;
}

}  // namespace runner
