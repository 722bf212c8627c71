// Peers a sharded fleet's tests share: the certificate server of the whole fleet (fleet
// --certificates-only) and what the one report server stored of each device.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"

namespace e2e {

// `fleet --certificates-only` for `modules` modules of the scenario's IMEIs, on a run of free
// ports it finds itself; stopped by the destructor.
class FleetCertificates {
 public:
  FleetCertificates(const std::filesystem::path& fleet, const std::filesystem::path& pki,
                    int modules, const std::filesystem::path& scenario,
                    std::filesystem::path logFile)
      : log_(std::move(logFile)) {
    pid_ = vmtest::spawn({fleet.string(), "--certificates-only", "--pki", pki.string(), "--modules",
                          std::to_string(modules), "--scenario", scenario.string()},
                         log_, vmtest::Output::Truncate);
    if (pid_ < 0) throw std::runtime_error("cannot start " + fleet.string());
    static const std::regex ready(R"(certificate-server 127\.0\.0\.1:(\d+))");
    // Keys that are not in the pool yet are made first: a few seconds of the machine's cores.
    bool up = waitFor(
        [&] {
          std::smatch m;
          std::string text = readFile(log_);
          if (std::regex_search(text, m, ready)) base_ = std::stoi(m[1]);
          return base_ != 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        },
        std::chrono::seconds(180));
    if (!up || base_ == 0) {
      stop();
      throw std::runtime_error("the certificate server did not come up:\n" + readFile(log_));
    }
  }
  ~FleetCertificates() { stop(); }
  FleetCertificates(const FleetCertificates&) = delete;
  FleetCertificates& operator=(const FleetCertificates&) = delete;

  // HOST:PORT of module 0; module i's is PORT+i.
  std::string address() const { return "127.0.0.1:" + std::to_string(base_); }
  std::string log() const { return readFile(log_); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int base_ = 0;
};

// The datagrams a report database holds of each IMEI: its rows and the copies it answered again.
inline std::map<std::string, long> storedByImei(const std::filesystem::path& db) {
  std::map<std::string, long> counts;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle,
                           "SELECT imei, count(*) + sum(duplicates) FROM reports "
                           "WHERE imei IS NOT NULL GROUP BY imei",
                           -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        counts[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] =
            sqlite3_column_int64(s, 1);
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(handle);
  return counts;
}

// A thousand modules and their broker connections: as many open files as the system allows, for
// this test and the peers it starts.
inline void mostOpenFiles() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// A value of the flat merged summary (fleet --merge --out) by its key: "received": 1000.
inline long summaryNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex pattern("\"" + key + "\": (-?\\d+)");
  return std::regex_search(json, m, pattern) ? std::stol(m[1]) : -1;
}

}  // namespace e2e
