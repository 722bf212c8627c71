// Running the runner and images as processes, and reading what they left in a module root.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct RunResult {
  int exitCode = -1;  // -1 when killed or not started
  std::string out;    // standard output: the USB0 log
  std::string err;    // standard error: the runner's own lines
};

// Called with the id of a run's process once it is started; the process leads a group of its
// own, which holds every process the run starts.
using Started = std::function<void(int pid)>;

// Runs a program with arguments, collecting its output. A run that takes longer than
// `wallLimitSeconds` of real time is killed (a safety net: runs take seconds in virtual time).
RunResult run(const std::vector<std::string>& argv, int wallLimitSeconds = 240,
              const Started& started = nullptr);

// vmodule with the given extra arguments.
RunResult vmodule(const std::vector<std::string>& args, int wallLimitSeconds = 240,
                  const Started& started = nullptr);

std::string readFile(const std::filesystem::path& p);
// Every file under `dir`, by its name relative to `dir`, with its content.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& dir);
std::vector<std::string> lines(const std::string& text);
// Writes text to a file (scenarios made by a test).
void writeFile(const std::filesystem::path& p, const std::string& text);

// Lays out under `dir` the certificate files a first run downloads (the shared test PKI's device
// certificate, device key and CA, under the paths the firmware asks for) and returns `dir`.
std::filesystem::path certificateTree(const std::filesystem::path& dir);

// The USB0 log of each boot: the log split at each start-up banner.
std::vector<std::string> bootLogs(const std::string& out);

// The image version each boot started, in order, from the text of ROOT/trace/boots.log.
std::vector<std::string> bootImages(const std::string& bootsLog);

// How often `what` occurs in `text`.
int occurrences(const std::string& text, const std::string& what);

// The SMS the module sent, from ROOT/trace/sms.log: "to=<number> text=<text>", one per SMS.
std::vector<std::string> smsSent(const std::filesystem::path& root);

// Device time in seconds at the start of a trace line ("12.345 GPIO6 write 1").
double traceTime(const std::string& line);

// Polls `done` in real time for at most `limit`, for what a peer does or logs on its own clock;
// true once it held.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace e2e
