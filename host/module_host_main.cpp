// module_host: runs many modules at once, hosted by this one process or as one vmodule process
// each, and tells what they cost: processes, threads, memory and CPU per module.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_line.h"
#include "exec_program.h"
#include "module_host.h"
#include "runner.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace {

// Starts the wanted number of modules, as threads of a ModuleHost or as vmodule child processes,
// and looks at /proc at intervals while they run. Both ways share the same options and the same
// waiting loop, which ends when no module is left running or when a signal sets `interrupted`.
// What still runs is then asked to switch off and waited for, and only after that are the CPU
// times read and the averages and exit statuses printed.
volatile std::sig_atomic_t interrupted = 0;
// Only sets a flag, since little else is allowed in a signal handler; sampleWhile looks at it
// between its naps.
void onSignal(int) { interrupted = 1; }

// What this process and everything under it hold at one moment.
struct TreeSample {
  int processes = 0;
  int threads = 0;
  unsigned long long pssKiB = 0;
};

// The number a field of /proc starts with, blanks before it skipped; 0 when it holds none.
int leadingNumber(std::string_view text) {
  // from_chars does not skip blanks itself. For "Threads:\t12" the caller passes "\t12", and the
  // result is 12.
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0;
  int value = 0;
  if (std::from_chars(text.data() + start, text.data() + text.size(), value).ec != std::errc{})
    return 0;
  return value;
}

TreeSample sampleTree() {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Entries of /proc whose names are not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    // One line; a process that ended meanwhile fails the read (ESRCH), which getline takes as
    // a failed stream where an iterator over the buffer would throw.
    std::string text;
    std::getline(in, text);
    // The name in parentheses may itself hold blanks and parentheses, so the last ")" is what ends
    // it. In "42 (a) b) S 7 ..." the parent starts four characters after that one, past a blank,
    // the state letter and another blank, which gives 7.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    // After the name: state, then the parent.
    parent[std::stoi(name)] =
        static_cast<pid_t>(leadingNumber(std::string_view(text).substr(close + 4)));
  }
  TreeSample s;
  pid_t self = ::getpid();
  // Each process is followed upwards through its parents until this process is met. With this
  // process as 500, a boot 520 under a vmodule 510 goes 520, 510, 500 and is counted. A parent
  // that is not in the map gives 0 and ends the walk, and the limit of 16 steps ends it even if
  // entries read at different moments form a loop.
  for (const auto& [pid, ppid] : parent) {
    pid_t up = pid;
    for (int depth = 0; depth < 16 && up != self && up > 1; ++depth) {
      auto at = parent.find(up);
      up = at == parent.end() ? 0 : at->second;
    }
    if (up != self) continue;
    ++s.processes;
    // Proportional size divides a shared page among the processes that map it, so the sizes of
    // several processes can be added without counting that page in full for each.
    s.pssKiB += runner::pssKiB(pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0)
        s.threads += leadingNumber(std::string_view(line).substr(8));
    }
  }
  return s;
}

// With RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for, so
// this is to be called after the last wait. Seconds and microseconds are added apart: 1 s and 2 s
// with 500000 and 750000 microseconds give 3 + 1.25 = 4.25.
double cpuSeconds(int who) {
  rusage used{};
  ::getrusage(who, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Returns 0 when every module ended with status 0, 1 when one did not, and 2 for a bad duration;
// when the command line itself ends the program, the status is the one the parser gave.
static int moduleHostMain(int argc, char** argv) {
  int modules = 20;
  std::string rootText, imageText, scenarioText, clockMode = "real", forText = "5m";
  double sampleSeconds = 10;
  bool processes = false;
  {
    CLI::App app{
        "Runs many modules at once on roots DIR/module-<i> (flashed from one image cache,\n"
        "DIR/image-cache) and prints what they cost: processes, threads, PSS and CPU.",
        "module_host"};
    cmdline::conventions(app, "usage: module_host --root DIR [--modules N] [--processes] ...\n");
    app.add_option("--modules", modules, "how many modules (default 20).")->type_name("N");
    app.add_option("--root", rootText, "where the modules' roots go. Required.")
        ->type_name("DIR")
        ->required();
    app.add_option("--image", imageText, "the image to flash (default: tracker beside this).")
        ->type_name("FILE");
    app.add_option("--scenario", scenarioText, "every module's world (default: the embedded).")
        ->type_name("FILE");
    app.add_option("--clock", clockMode, "real (default) or virtual.")->type_name("MODE");
    app.add_option("--for", forText, "device time of each module's run (default 5m).")
        ->type_name("DURATION");
    app.add_option("--sample", sampleSeconds, "seconds between two looks (default 10).")
        ->type_name("S");
    app.add_flag("--processes", processes,
                 "run each module as a vmodule process of its own instead of hosting it.");
    if (auto done = cmdline::parse(app, argc, argv)) return *done;
  }
  fs::path root = fs::absolute(rootText);
  // The default image and vmodule are looked for beside this program, whatever the working
  // directory is.
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  fs::path image = imageText.empty() ? self / "tracker" : fs::absolute(imageText);
  vm::DeviceTime forUs = 0;
  if (!vm::parseDuration(forText, forUs) || forUs == 0) {
    std::fprintf(stderr, "module_host: --for needs a duration\n");
    return 2;
  }
  fs::create_directories(root);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // Each module has a root of its own, but the image cache is common to all of them. Where hard
  // links can be made, their flashed files are therefore one file with one FileId, and a
  // ModuleHost can boot them from one server.
  auto optionsOf = [&](int i) {
    runner::RunOptions o;
    o.root = root / ("module-" + std::to_string(i));
    o.image = image;
    o.imageCache = root / "image-cache";
    if (!scenarioText.empty()) o.scenario = fs::absolute(scenarioText);
    o.clockMode = clockMode;
    o.forUs = forUs;
    o.usb0Mode = "file";
    return o;
  };
  auto started = std::chrono::steady_clock::now();
  std::vector<TreeSample> samples;
  // `running` is called about every 100 ms and may do work of its own, such as collecting ended
  // children. The next look is set from the last due time and not from now, so a slow look does
  // not shift the later ones: with 10 s they fall due at 10, 20 and 30 s after the start. A run
  // shorter than the interval gets no look at all.
  auto sampleWhile = [&](const std::function<bool()>& running) {
    auto next = started + std::chrono::duration<double>(sampleSeconds);
    while (running() && !interrupted) {
      if (std::chrono::steady_clock::now() >= next) {
        samples.push_back(sampleTree());
        next += std::chrono::duration<double>(sampleSeconds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  // A module whose status is never collected keeps -1 and so counts as failed.
  std::vector<int> statuses(static_cast<size_t>(modules), -1);
  std::vector<double> moduleCpu(static_cast<size_t>(modules), 0);
  if (processes) {
    std::vector<pid_t> pids;
    for (int i = 0; i < modules; ++i) {
      runner::RunOptions o = optionsOf(i);
      std::vector<std::string> args{(self / "vmodule").string(),
                                    "--root",
                                    o.root.string(),
                                    "--image",
                                    o.image.string(),
                                    "--image-cache",
                                    o.imageCache.string(),
                                    "--clock",
                                    o.clockMode,
                                    "--for",
                                    forText,
                                    "--usb0",
                                    "file"};
      if (!o.scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(o.scenario.string());
      }
      // These pointers lead into the strings of args, which must not change from here until the
      // exec. The null pointer ends the list, as exec requires.
      std::vector<char*> argv2;
      argv2.reserve(args.size() + 1);
      for (auto& a : args) argv2.push_back(a.data());
      argv2.push_back(nullptr);
      // The child opens its error file in this directory, so it must exist before the fork.
      fs::create_directories(o.root);
      std::string errPath = (o.root / "vmodule.err").string();
      pid_t pid = ::fork();
      if (pid == 0) {
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        emulation::execProgram(argv2[0], argv2.data());
        // Reached only when the exec failed. _Exit leaves out the exit handlers and the flushing
        // of stdio buffers, both of which the child has copied from its parent.
        std::_Exit(127);
      }
      pids.push_back(pid);
    }
    size_t left = pids.size();
    // This both collects the children that have ended and tells whether some are left.
    sampleWhile([&] {
      for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        if (pids[i] > 0 && ::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
          // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
          statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          // The number is forgotten once the child is collected, because the system may give it to
          // another process.
          pids[i] = 0;
          --left;
        }
      }
      return left > 0;
    });
    // After an interrupt some children still run; after a normal end every collected entry is 0
    // and is passed over. The test is needed, as kill with 0 would signal this process's whole
    // group.
    for (pid_t pid : pids) {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      if (pids[i] > 0 && ::waitpid(pids[i], &status, 0) == pids[i]) {
        statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  } else {
    // All module threads write to this one stream; stdio locks it for each call, so their lines do
    // not mix.
    std::FILE* said = std::fopen((root / "module_host.err").c_str(), "w");
    {
      // The host lives in an inner block so that its threads are gone before the stream they write
      // to is closed.
      runner::ModuleHost host([said](std::size_t i, const std::string& text) {
        if (said != nullptr) std::fprintf(said, "module %zu: %s\n", i, text.c_str());
      });
      for (int i = 0; i < modules; ++i) host.start(optionsOf(i));
      sampleWhile([&] {
        // One module that is not done is enough to go on waiting.
        for (size_t i = 0; i < host.size(); ++i) {
          if (!host.stats(i).done) return true;
        }
        return false;
      });
      // After an interrupt the modules would otherwise run on to the end of their device time
      // before wait returned.
      host.stopAll();
      host.wait();
      for (int i = 0; i < modules; ++i) {
        // Read after wait, so that the status and the CPU time of the ended boots are final.
        runner::ModuleStats s = host.stats(static_cast<size_t>(i));
        statuses[static_cast<size_t>(i)] = s.exitStatus;
        moduleCpu[static_cast<size_t>(i)] = static_cast<double>(s.cpuUs) / 1e6;
      }
    }
    // Only the modules' own words are lost when it fails: their statuses are counted below.
    if (said != nullptr) (void)std::fclose(said);
  }
  // The clock was started before the first module, so the wall time includes starting and
  // switching off.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double cpu = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
  // Holds sums over all looks; they are divided by n only when printed.
  TreeSample mean;
  for (const TreeSample& s : samples) {
    mean.processes += s.processes;
    mean.threads += s.threads;
    mean.pssKiB += s.pssKiB;
  }
  // At least 1, so that a run without a look prints 0 instead of dividing by zero.
  size_t n = std::max<size_t>(samples.size(), 1);
  // This process counts too: its threads and memory are the modules' as well.
  TreeSample own;
  own.processes = 1;
  std::printf("module_host: %d modules %s, %.0f s of wall time, %zu looks\n", modules,
              processes ? "as vmodule processes" : "hosted in one process", wall, samples.size());
  std::printf("tasks: %.1f processes, %.1f threads (besides this one)\n",
              static_cast<double>(mean.processes) / static_cast<double>(n),
              static_cast<double>(mean.threads) / static_cast<double>(n));
  double pss = (static_cast<double>(mean.pssKiB) / static_cast<double>(n) +
                static_cast<double>(runner::pssKiB(::getpid()))) /
               1024.0;
  std::printf("pss: %.1f MiB in all, %.2f MiB per module (this process included)\n", pss,
              pss / modules);
  std::printf("cpu: %.2f s in all, %.3f s per module\n", cpu, cpu / modules);
  if (!processes) {
    double boots = 0;
    for (double c : moduleCpu) boots += c;
    std::printf("cpu of the boots as the host measured them: %.3f s per module\n", boots / modules);
  }
  int bad = 0;
  // Anything but 0 counts, the initial -1 included. With 20 modules of which one ended with 137,
  // the line says 19 of 20 and the program returns 1.
  for (int s : statuses) bad += s != 0;
  std::printf("exit statuses: %d of %d were 0\n", modules - bad, modules);
  (void)own;
  return bad == 0 ? 0 : 1;
}

// An exception out of a run (allocation, a file system error) ends it with its message and a
// failing status instead of std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return moduleHostMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "module_host: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "module_host: unexpected exception\n");
  }
  return 1;
}
