// The live page's HTTP side.
#include "web.h"

#include <httplib.h>

#include "json.h"
#include "module_panel.h"
#include "track_export.h"

namespace report {
namespace {

// Serves the report page, its JSON data and the track downloads over HTTP on the loopback address.
// The constructor registers the routes, start binds the port and hands the accept loop to a
// thread, and the destructor stops that loop and joins it. A request first passes a check of its
// Host header and then reaches its handler; the data handlers query the shared ReportReader or the
// module root and build JSON by appending to a string. The reader is held by reference and must
// outlive the server.
constexpr int kTrackChunk = 5000;  // fixes per answer; the page asks again for the rest

// Appends to `out`, so the object can sit inside a larger one. A missing position becomes null,
// which keeps the key written before it valid.
void position(std::string& out, const std::optional<Position>& p) {
  if (!p) {
    out += "null";
    return;
  }
  out += "{\"id\":" + std::to_string(p->id) + ",\"receivedAt\":";
  json::string(out, p->receivedAt);
  out += ",\"utc\":";
  json::optionalString(out, p->utc);
  out += ",\"fix\":";
  // Three states: an unset `fix` gives null, distinct from a report that says false.
  out += !p->fix ? "null" : *p->fix ? "true" : "false";
  out += ",\"lat\":";
  json::optionalNumber(out, p->latitude, 7);
  out += ",\"lon\":";
  json::optionalNumber(out, p->longitude, 7);
  out += ",\"speedKmh\":";
  json::optionalNumber(
      out, p->speedKnots ? std::optional<double>(*p->speedKnots * 1.852) : std::nullopt, 2);
  out += ",\"course\":";
  json::optionalNumber(out, p->course, 2);
  out += '}';
}

bool isImei(const std::string& s) {
  return s.size() == 15 && s.find_first_not_of("0123456789") == std::string::npos;
}

// With no-store the browser asks again each time instead of showing an earlier answer from its
// cache.
void sendJson(httplib::Response& res, std::string body) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "application/json");
}

}  // namespace

WebServer::WebServer(ReportReader& reader, WebOptions options)
    : reader_(reader), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  // The routes are in place before start opens the port, so no request can meet a server without
  // them.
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
  // Binding happens here and not in the thread, so that a failure can be returned to the caller
  // and `port_` is set before any request is handled.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on tcp 127.0.0.1:" + std::to_string(options_.port);
    return false;
  }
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
    // On port 8090 both "localhost" and "localhost:8090" pass, while "example.org:8090" gets 403
    // although it reached the same socket. Unhandled lets normal routing go on; Handled ends the
    // request here.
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
  // A missing directory costs only the map: the other routes are still registered.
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
    std::string out = "{\"tiles\":";
    json::string(out, options_.tiles);
    out += ",\"module\":";
    // Tells the page whether a module root was given, without its path.
    out += options_.moduleRoot ? "true" : "false";
    out += '}';
    sendJson(res, std::move(out));
  });
  s.Get("/api/devices", [this](const httplib::Request&, httplib::Response& res) {
    Summary sum = reader_.summary();
    std::string out = "{\"total\":" + std::to_string(sum.total) +
                      ",\"malformedWithoutImei\":" + std::to_string(sum.malformedWithoutImei) +
                      ",\"devices\":[";
    for (std::size_t i = 0; i < sum.devices.size(); ++i) {
      const DeviceSummary& d = sum.devices[i];
      if (i) out += ',';
      out += "{\"imei\":";
      json::string(out, d.imei);
      out += ",\"reports\":" + std::to_string(d.reports) +
             ",\"malformed\":" + std::to_string(d.malformed) + ",\"last\":";
      position(out, d.last);
      out += ",\"lastFix\":";
      position(out, d.lastFix);
      out += '}';
    }
    out += "]}";
    sendJson(res, std::move(out));
  });
  s.Get("/api/track", [this](const httplib::Request& req, httplib::Response& res) {
    std::string imei = req.get_param_value("imei");
    // A missing or non-numeric `after` gives 0, which reads the track from its start.
    long long after = std::atoll(req.get_param_value("after").c_str());
    if (!isImei(imei)) {
      res.status = 400;
      res.set_content("imei: 15 digits\n", "text/plain");
      return;
    }
    auto fixes = reader_.track(imei, after, kTrackChunk);
    std::string out = "{\"imei\":";
    json::string(out, imei);
    out += ",\"more\":";
    // A full answer is taken to mean more. With exactly 5000 fixes left this says true, and the
    // next request gets an empty list and false.
    out += fixes.size() == static_cast<std::size_t>(kTrackChunk) ? "true" : "false";
    out += ",\"points\":[";
    for (std::size_t i = 0; i < fixes.size(); ++i) {
      if (i) out += ',';
      // Each point is id, latitude, longitude; the last id is the `after` of the next request.
      out += '[' + std::to_string(fixes[i].id) + ',';
      json::optionalNumber(out, fixes[i].latitude, 7);
      out += ',';
      json::optionalNumber(out, fixes[i].longitude, 7);
      out += ']';
    }
    out += "]}";
    sendJson(res, std::move(out));
  });
  s.Get("/api/module", [this](const httplib::Request&, httplib::Response& res) {
    if (!options_.moduleRoot) {
      res.status = 404;
      res.set_content("no module root given (--root)\n", "text/plain");
      return;
    }
    // Requests can run on several threads at once. The lock covers the comparison, the rebuild and
    // the copy into the answer, so the signature and the JSON stay a pair.
    std::lock_guard lock(moduleMutex_);
    std::string signature = traceSignature(*options_.moduleRoot);
    // An empty signature never counts as a match, so the module is then read anew. The signature
    // is taken before the read: traces that change during it differ from the kept signature, and
    // the next request reads again.
    if (signature.empty() || signature != moduleSignature_) {
      moduleJson_ = toJson(readModule(*options_.moduleRoot));
      moduleSignature_ = signature;
    }
    sendJson(res, moduleJson_);
  });
  s.Get(R"(/export/(\d{15})\.(gpx|geojson))", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
    // The route pattern has already checked the 15 digits and the extension, so no isImei test is
    // needed and anything but "gpx" is GeoJSON.
    std::string imei = req.matches[1];
    std::string ext = req.matches[2];
    ExportFormat format = ext == "gpx" ? ExportFormat::Gpx : ExportFormat::GeoJson;
    res.set_header("Content-Disposition", "attachment; filename=\"" + imei + "." + ext + "\"");
    res.set_content(exportTrack(format, imei, reader_.fixesInTimeOrder(imei)),
                    format == ExportFormat::Gpx ? "application/gpx+xml" : "application/geo+json");
  });
}

}  // namespace report
