// The live page of the report server: HTTP on 127.0.0.1, the page, its data and the exports.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module_events.h"
#include "report_store.h"

namespace httplib {
class Server;
}

namespace report {

struct WebOptions {
  int port = 8090;                                  // 0: any free port
  std::string tiles;                                // a tile URL template; empty: plain grid
  std::filesystem::path leafletDir;                 // leaflet.js, leaflet.css and images/
  std::optional<std::filesystem::path> moduleRoot;  // the module root whose traces are shown
  int offlineAfterSeconds = 300;                    // a device silent for longer is shown offline
};

class WebServer {
 public:
  WebServer(ReportReader& reader, WebOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving; false with `error` set when the port cannot be had.
  bool start(std::string& error);
  int port() const { return port_; }

 private:
  void routes();
  ReportReader& reader_;
  WebOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listenSocket_ = -1;  // the server's, once bound
  // The module panel's last answer, kept while the traces stay as they were.
  std::mutex moduleMutex_;
  std::string moduleSignature_;
  std::string moduleJson_;
  // The module's events and its clock, kept while their traces stay as they were.
  std::string eventsSignature_;
  std::vector<ModuleEvent> moduleEvents_;
  std::optional<ModuleClock> moduleClock_;
};

// The page and its script, built into the program.
std::string_view pageHtml();
std::string_view pageScript();

}  // namespace report
