// The live page's HTTP side.
#include "web.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "module_panel.h"
#include "track_export.h"

namespace report {
namespace {

using json = nlohmann::ordered_json;

// Idle connections each hold a thread of the pool for as long as the server waits for their next
// request: a browser keeps a few open per page, a person may have several pages open. With more
// threads than that, and such waits short, a request never queues behind idle connections.
constexpr std::size_t kHttpThreads = 128;
constexpr time_t kKeepAliveSeconds = 2;    // a page asks every second or two
constexpr time_t kReadTimeoutSeconds = 2;  // for the rest of a request once it has begun
constexpr std::size_t kRequestsPerConnection = 1000;
// The library listens with a backlog of 5: a burst of connections beyond that (a browser opening
// its six, several pages) has its handshakes dropped and retried a second later.
constexpr int kListenBacklog = 256;

constexpr double kKmhPerKnot = 1.852;

json rounded(const std::optional<double>& v, int decimals, double factor = 1.0) {
  if (!v || !std::isfinite(*v)) return nullptr;
  double scale = std::pow(10.0, decimals);
  return std::round(*v * factor * scale) / scale;
}

json text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json position(const std::optional<Position>& p) {
  if (!p) return nullptr;
  return {{"id", p->id},
          {"receivedAt", p->receivedAt},
          {"utc", text(p->utc)},
          {"fix", p->fix ? json(*p->fix) : json(nullptr)},
          {"lat", rounded(p->latitude, 7)},
          {"lon", rounded(p->longitude, 7)},
          {"speedKmh", rounded(p->speedKnots, 2, kKmhPerKnot)},
          {"course", rounded(p->course, 2)},
          {"late", p->late}};
}

bool isImei(const std::string& s) {
  return s.size() == 15 && s.find_first_not_of("0123456789") == std::string::npos;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sendJson(httplib::Response& res, const json& body) {
  res.set_header("Cache-Control", "no-store");
  // Text that is not UTF-8 (a datagram's bytes, a trace's) becomes U+FFFD, never an escape of
  // each byte.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& res, const std::string& why) {
  res.status = 400;
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// The parameter `name` as a time, when given; false (the answer made) when it is not one.
bool timeParam(const httplib::Request& req, httplib::Response& res, const char* name,
               std::optional<std::int64_t>& ms) {
  if (!req.has_param(name)) return true;
  std::string value = req.get_param_value(name);
  ms = parseIsoTime(value);
  if (!ms) refuse(res, std::string(name) + ": not an ISO-8601 time: " + value);
  return ms.has_value();
}

bool integerParam(const httplib::Request& req, httplib::Response& res, const char* name,
                  long long& value) {
  if (!req.has_param(name)) return true;
  std::string text = req.get_param_value(name);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    refuse(res, std::string(name) + ": not a whole number: " + text);
    return false;
  }
  return true;
}

}  // namespace

WebServer::WebServer(ReportReader& reader, WebOptions options)
    : reader_(reader), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  server_->set_keep_alive_max_count(kRequestsPerConnection);
  server_->set_read_timeout(kReadTimeoutSeconds, 0);
  server_->set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    // An answer goes out in a few writes (headers, body): without this, each one after the first
    // on a kept-alive connection waits for the client's delayed acknowledgement, 40 ms. Accepted
    // connections take the option from the listening socket.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    listenSocket_ = sock;
  });
  routes();
}

WebServer::~WebServer() {
  // stop makes listen_after_bind return; a join before it would wait forever. The thread uses
  // `this`, so it has to end before the members go. After a failed start there is no thread to
  // join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool WebServer::start(std::string& error) {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on tcp 127.0.0.1:" + std::to_string(options_.port);
    return false;
  }
  // Listening again on a listening socket only changes its backlog.
  if (listenSocket_ >= 0) ::listen(listenSocket_, kListenBacklog);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void WebServer::routes() {
  httplib::Server& s = *server_;
  // Everything the page loads comes from here: no script or style from elsewhere; map tiles only
  // from the tile server given by flag.
  s.set_default_headers(
      {{"Content-Security-Policy", "default-src 'self'; img-src 'self' data: " +
                                       std::string(options_.tiles.empty() ? "" : "http: https:") +
                                       "; style-src 'self' 'unsafe-inline'"},
       {"X-Content-Type-Options", "nosniff"}});
  // Only requests for this server by its loopback name: a page elsewhere that gets its own host
  // name resolved to 127.0.0.1 (DNS rebinding) cannot read the reports through the browser.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(port_);
    for (std::string name : {"127.0.0.1", "localhost"}) {
      if (host == name) return httplib::Server::HandlerResponse::Unhandled;
      name += ':';
      name += port;
      if (host == name) return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content("this server answers requests for 127.0.0.1 only\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  if (!s.set_mount_point("/leaflet", options_.leafletDir.string())) {
    std::fprintf(stderr, "report_server: no Leaflet in %s: the page will have no map\n",
                 options_.leafletDir.c_str());
  }
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(pageHtml()), "text/html; charset=utf-8");
  });
  s.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(pageScript()), "text/javascript; charset=utf-8");
  });
  s.Get("/api/config", [this](const httplib::Request&, httplib::Response& res) {
    sendJson(res, {{"tiles", options_.tiles},
                   {"module", options_.moduleRoot.has_value()},
                   {"silenceSeconds", options_.offlineAfterSeconds},
                   {"maxPoints", kMaxTrackPoints},
                   {"lateSeconds", kLateMs / 1000}});
  });
  s.Get("/api/devices", [this](const httplib::Request&, httplib::Response& res) {
    Summary sum = reader_.summary();
    const std::int64_t now = nowMs();
    json devices = json::array();
    for (const DeviceSummary& d : sum.devices) {
      auto received = d.lastReceivedAt ? parseIsoTime(*d.lastReceivedAt) : std::nullopt;
      bool online = received && now - *received <= options_.offlineAfterSeconds * 1000LL;
      devices.push_back({{"imei", d.imei},
                         {"reports", d.reports},
                         {"malformed", d.malformed},
                         {"duplicates", d.duplicates},
                         {"firstUtc", text(d.firstUtc)},
                         {"lastUtc", text(d.lastUtc)},
                         {"lastReceivedAt", text(d.lastReceivedAt)},
                         {"online", online},
                         {"last", position(d.last)},
                         {"lastFix", position(d.lastFix)}});
    }
    sendJson(res, {{"total", sum.total},
                   {"malformedWithoutImei", sum.malformedWithoutImei},
                   {"serverTime", isoTime(now)},
                   {"devices", std::move(devices)}});
  });
  s.Get("/api/track", [this](const httplib::Request& req, httplib::Response& res) {
    TrackQuery q;
    q.imei = req.get_param_value("imei");
    if (!isImei(q.imei)) return refuse(res, "imei: 15 digits");
    long long max = kMaxTrackPoints, after = 0;
    if (!timeParam(req, res, "from", q.fromMs) || !timeParam(req, res, "to", q.toMs) ||
        !integerParam(req, res, "max", max) || !integerParam(req, res, "afterId", after))
      return;
    if (q.fromMs && q.toMs && *q.fromMs > *q.toMs) return refuse(res, "from: after to");
    q.maxPoints = static_cast<int>(std::clamp<long long>(max, 2, kMaxTrackPoints));
    q.afterId = std::max(after, 0LL);
    Track t = reader_.track(q);
    json points = json::array();
    for (const TrackPoint& p : t.points) {
      points.push_back({p.id, p.fixMs, rounded(p.latitude, 7), rounded(p.longitude, 7),
                        rounded(p.speedKnots, 2, kKmhPerKnot), rounded(p.course, 2), p.receivedMs,
                        p.late});
    }
    sendJson(res, {{"imei", q.imei},
                   {"from", isoTime(t.fromMs)},
                   {"to", isoTime(t.toMs)},
                   {"total", t.total},
                   {"reduced", t.reduced},
                   {"lastId", t.lastId},
                   {"points", std::move(points)}});
  });
  s.Get("/api/module", [this](const httplib::Request&, httplib::Response& res) {
    if (!options_.moduleRoot) {
      res.status = 404;
      res.set_content("no module root given (--root)\n", "text/plain");
      return;
    }
    std::lock_guard lock(moduleMutex_);
    std::string signature = traceSignature(*options_.moduleRoot);
    if (signature.empty() || signature != moduleSignature_) {
      moduleJson_ = toJson(readModule(*options_.moduleRoot));
      moduleSignature_ = signature;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(moduleJson_, "application/json");
  });
  s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    std::string imei = req.get_param_value("imei");
    if (!isImei(imei)) return refuse(res, "imei: 15 digits");
    std::optional<std::int64_t> from, to;
    if (!timeParam(req, res, "from", from) || !timeParam(req, res, "to", to)) return;
    if (from && to && *from > *to) return refuse(res, "from: after to");
    std::vector<Event> events;
    bool placed = false;
    if (options_.moduleRoot) {
      std::lock_guard lock(moduleMutex_);
      std::string signature = eventTraceSignature(*options_.moduleRoot);
      if (signature.empty() || signature != eventsSignature_) {
        moduleEvents_ = readModuleEvents(*options_.moduleRoot);
        moduleClock_ = readModuleClock(*options_.moduleRoot);
        eventsSignature_ = signature;
      }
      placed = moduleClock_ && moduleClock_->imei == imei;
      if (placed) events = placeModuleEvents(moduleEvents_, *moduleClock_);
    }
    // The module's own fix changes, where it has them, are more exact than the reports'; without
    // them, those without a fix show the reports' own.
    for (Event& e :
         reportEvents(placed ? reader_.fixes(imei, from, to) : reader_.reports(imei, from, to),
                      options_.offlineAfterSeconds * 1000LL, !placed))
      events.push_back(std::move(e));
    EventList list = selectEvents(std::move(events), from, to);
    json rows = json::array();
    for (const Event& e : list.events) {
      json row = {{"at", e.atMs},
                  {"kind", kindName(e.kind)},
                  {"text", e.text},
                  {"source", e.fromModule ? "module" : "reports"}};
      if (!e.step.empty()) row["step"] = e.step;
      if (e.deviceSeconds) row["device"] = std::round(*e.deviceSeconds * 1000.0) / 1000.0;
      if (e.endMs) row["end"] = *e.endMs;
      if (e.count) row["count"] = e.count;
      rows.push_back(std::move(row));
    }
    sendJson(res, {{"imei", imei},
                   {"from", from ? json(isoTime(*from)) : json(nullptr)},
                   {"to", to ? json(isoTime(*to)) : json(nullptr)},
                   {"module", placed},
                   {"total", list.total},
                   {"omitted", list.omitted},
                   {"max", kMaxEvents},
                   {"events", std::move(rows)}});
  });
  s.Get(R"(/export/(\d{15})\.(gpx|geojson|csv|kml))", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
    std::string imei = req.matches[1];
    std::string ext = req.matches[2];
    ExportFormat format;
    formatFromName("." + ext, format);
    std::optional<std::int64_t> from, to;
    if (!timeParam(req, res, "from", from) || !timeParam(req, res, "to", to)) return;
    res.set_header("Content-Disposition", "attachment; filename=\"" + imei + "." + ext + "\"");
    res.set_content(exportTrack(format, imei, reader_.fixes(imei, from, to)),
                    std::string(mediaType(format)));
  });
}

}  // namespace report
