// GPX and GeoJSON of a track.
#include "track_export.h"

#include "json.h"

namespace report {
namespace {

// Turns a list of fixes into the text of a GPX or GeoJSON document, built whole in memory and
// returned as one string. exportTrack picks the builder for a format, which formatFromName can
// derive from a file name. Both builders keep the order given, skip fixes that lack a latitude or
// longitude, and print coordinates through the same number formatter. GPX text is escaped by
// xmlText; GeoJSON strings go through the json helpers.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Presence counts, not the value: a fix at latitude 0.0 still passes. Both builders dereference
// the two optionals only after this test.
bool located(const Position& p) { return p.latitude && p.longitude; }

// Text for an XML element or attribute.
std::string xmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fixed(double v, int decimals) {
  std::string out;
  json::number(out, v, decimals);
  return out;
}

}  // namespace

// The match is case-sensitive, so "track.GPX" is refused, and `format` is left untouched then.
// "x.geojson" does not end in ".json", hence two tests for the one format.
bool formatFromName(const std::string& name, ExportFormat& format) {
  if (endsWith(name, ".gpx")) {
    format = ExportFormat::Gpx;
  } else if (endsWith(name, ".geojson") || endsWith(name, ".json")) {
    format = ExportFormat::GeoJson;
  } else {
    return false;
  }
  return true;
}

std::string toGpx(const std::string& imei, const std::vector<Position>& fixes) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"report_server\" "
      "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      "  <trk>\n    <name>" +
      xmlText(imei) + "</name>\n    <trkseg>\n";
  for (const Position& p : fixes) {
    if (!located(p)) continue;
    out += "      <trkpt lat=\"" + fixed(*p.latitude, 7) + "\" lon=\"" + fixed(*p.longitude, 7) +
           "\">";
    if (p.utc) out += "<time>" + xmlText(*p.utc) + "</time>";
    out += "</trkpt>\n";
  }
  out += "    </trkseg>\n  </trk>\n</gpx>\n";
  return out;
}

std::string toGeoJson(const std::string& imei, const std::vector<Position>& fixes) {
  std::string line;
  std::string points;
  std::size_t count = 0;
  for (const Position& p : fixes) {
    if (!located(p)) continue;
    // GeoJSON puts longitude first, the reverse of the lat/lon order in the GPX text.
    std::string coordinates = "[";
    coordinates += fixed(*p.longitude, 7);
    coordinates += ',';
    coordinates += fixed(*p.latitude, 7);
    coordinates += ']';
    // The old value is tested: it is 0 for the first located fix, which gets no separator. Skipped
    // fixes never get here, so they leave no stray comma.
    if (count++) {
      line += ',';
      points += ",\n";
    }
    line += coordinates;
    points +=
        "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":" + coordinates +
        "},\"properties\":{\"imei\":";
    json::string(points, imei);
    points += ",\"time\":";
    json::optionalString(points, p.utc);
    points += ",\"speed_kmh\":";
    // Knots to km/h: 10 knots become 18.52. An absent speed stays absent rather than turning into
    // 0.
    json::optionalNumber(
        points, p.speedKnots ? std::optional<double>(*p.speedKnots * 1.852) : std::nullopt, 2);
    points += ",\"course\":";
    json::optionalNumber(points, p.course, 2);
    points += "}}";
  }
  std::string out = "{\"type\":\"FeatureCollection\",\"features\":[\n";
  // A LineString needs two positions; a track of one fix is the point alone.
  if (count >= 2) {
    out += "{\"type\":\"Feature\",\"geometry\":{\"type\":\"LineString\",\"coordinates\":[" + line +
           "]},\"properties\":{\"name\":";
    json::string(out, imei);
    out += ",\"imei\":";
    json::string(out, imei);
    out += ",\"fixes\":" + std::to_string(count) + "}}";
    if (!points.empty()) out += ",\n";
  }
  out += points;
  out += "\n]}\n";
  return out;
}

std::string exportTrack(ExportFormat format, const std::string& imei,
                        const std::vector<Position>& fixes) {
  return format == ExportFormat::Gpx ? toGpx(imei, fixes) : toGeoJson(imei, fixes);
}

}  // namespace report
