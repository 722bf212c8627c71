// GPX, GeoJSON, CSV and KML of a track.
#include "track_export.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace report {
namespace {

using json = nlohmann::ordered_json;

// The size test comes first because the unsigned subtraction would wrap for a name shorter than
// the tail. The comparison is by exact bytes, so "track.GPX" does not end with ".gpx".
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each writer below asks this before it dereferences the two coordinates; a fix with only one of
// them is left out as well.
bool located(const Position& p) { return p.latitude && p.longitude; }

constexpr double kKmhPerKnot = 1.852;
// A knot is 1852 metres an hour: 10 knots are 5.144 m/s here and 18.52 km/h by the constant above.
// GPX gets metres per second, the other formats km/h.
constexpr double kMetresPerSecondPerKnot = 1852.0 / 3600.0;

// Text for an XML element or attribute.
std::string xmlText(const std::string& s) {
  std::string out;
  // One pass over the input, so the ampersand of an entity just added is not escaped again: "a<b"
  // becomes "a&lt;b".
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

// Keeps trailing zeros, unlike the JSON numbers: 51.5 with 7 decimals is "51.5000000". NaN and
// infinity give an empty string.
std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// A number with at most `decimals` decimals, as JSON writes it shortest.
json rounded(double v, int decimals) {
  // JSON has no NaN or infinity, so such a value is written as null.
  if (!std::isfinite(v)) return nullptr;
  double scale = std::pow(10.0, decimals);
  // With 7 decimals 51.123456789 is scaled to 511234567.89, rounded to 511234568 and divided back
  // to 51.1234568.
  return std::round(v * scale) / scale;
}

// The factor is applied before rounding, so the converted value is rounded just once: 10.5 knots
// times 1.852 is 19.446, written as 19.45.
json roundedOrNull(const std::optional<double>& v, int decimals, double factor = 1.0) {
  return v ? rounded(*v * factor, decimals) : json(nullptr);
}

// A CSV field, quoted when it holds a separator, a quote or a line end.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // A quote inside a quoted field is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

// Sets the format only when it returns true; for an unknown ending the caller's value stays as it
// was.
bool formatFromName(const std::string& name, ExportFormat& format) {
  if (endsWith(name, ".gpx")) {
    format = ExportFormat::Gpx;
  } else if (endsWith(name, ".geojson") || endsWith(name, ".json")) {
    format = ExportFormat::GeoJson;
  } else if (endsWith(name, ".csv")) {
    format = ExportFormat::Csv;
  } else if (endsWith(name, ".kml")) {
    format = ExportFormat::Kml;
  } else {
    return false;
  }
  return true;
}

std::string_view extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Gpx:
      return "gpx";
    case ExportFormat::GeoJson:
      return "geojson";
    case ExportFormat::Csv:
      return "csv";
    case ExportFormat::Kml:
      return "kml";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new format is not handled.
  return "";
}

std::string_view mediaType(ExportFormat format) {
  switch (format) {
    case ExportFormat::Gpx:
      return "application/gpx+xml";
    case ExportFormat::GeoJson:
      return "application/geo+json";
    case ExportFormat::Csv:
      return "text/csv; charset=utf-8; header=present";
    case ExportFormat::Kml:
      return "application/vnd.google-earth.kml+xml";
  }
  return "application/octet-stream";
}

std::string toGpx(const std::string& imei, const std::vector<Position>& fixes) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"report_server\" "
      "xmlns=\"http://www.topografix.com/GPX/1/1\" "
      "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v2\">\n"
      "  <trk>\n    <name>" +
      xmlText(imei) + "</name>\n    <trkseg>\n";
  for (const Position& p : fixes) {
    if (!located(p)) continue;
    out += "      <trkpt lat=\"" + fixed(*p.latitude, 7) + "\" lon=\"" + fixed(*p.longitude, 7) +
           "\">";
    // A fix without a time stays in the track, just without this element; toKml has to drop it.
    if (p.utc) out += "<time>" + xmlText(*p.utc) + "</time>";
    // The wrapper is opened only when it will hold a speed or a course, so no empty extension is
    // written.
    if (p.speedKnots || p.course) {
      out += "<extensions><gpxtpx:TrackPointExtension>";
      if (p.speedKnots)
        out += "<gpxtpx:speed>" + fixed(*p.speedKnots * kMetresPerSecondPerKnot, 3) +
               "</gpxtpx:speed>";
      if (p.course) out += "<gpxtpx:course>" + fixed(*p.course, 2) + "</gpxtpx:course>";
      out += "</gpxtpx:TrackPointExtension></extensions>";
    }
    out += "</trkpt>\n";
  }
  out += "    </trkseg>\n  </trk>\n</gpx>\n";
  return out;
}

std::string toGeoJson(const std::string& imei, const std::vector<Position>& fixes) {
  json line = json::array();
  std::vector<json> points;
  for (const Position& p : fixes) {
    if (!located(p)) continue;
    // GeoJSON puts longitude first, the reverse of the order in the GPX and CSV writers.
    json coordinates = {rounded(*p.longitude, 7), rounded(*p.latitude, 7)};
    line.push_back(coordinates);
    // The library makes an object of a braced list when each element is a pair starting with a
    // string, and an array otherwise, as with the coordinates above. The ordered json type keeps
    // the keys as written here.
    points.push_back({{"type", "Feature"},
                      {"geometry", {{"type", "Point"}, {"coordinates", coordinates}}},
                      {"properties",
                       {{"imei", imei},
                        {"time", p.utc ? json(*p.utc) : json(nullptr)},
                        {"speed_kmh", roundedOrNull(p.speedKnots, 2, kKmhPerKnot)},
                        {"course", roundedOrNull(p.course, 2)}}}});
  }
  // One feature a line, so that the file reads (and compares) line by line.
  std::vector<std::string> features;
  // A LineString needs two positions; a track of one fix is the point alone.
  if (line.size() >= 2) {
    // The "fixes" property counts the located points, not the vector passed in: three fixes of
    // which one lacks a longitude give 2.
    json track = {{"type", "Feature"},
                  {"geometry", {{"type", "LineString"}, {"coordinates", line}}},
                  {"properties", {{"name", imei}, {"imei", imei}, {"fixes", line.size()}}}};
    // By default dump throws on invalid UTF-8; the replace handler writes the replacement
    // character instead, so a damaged IMEI or time does not stop the export.
    features.push_back(track.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  for (const json& p : points)
    features.push_back(p.dump(-1, ' ', false, json::error_handler_t::replace));
  std::string out = "{\"type\":\"FeatureCollection\",\"features\":[\n";
  for (std::size_t i = 0; i < features.size(); ++i) {
    // The comma goes before each feature but the first, since JSON allows none after the last.
    // Without features the array is empty and still valid.
    if (i) out += ",\n";
    out += features[i];
  }
  out += "\n]}\n";
  return out;
}

std::string toCsv(const std::string& imei, const std::vector<Position>& fixes) {
  std::string out = "imei,fix_time,received_at,latitude,longitude,speed_kmh,course,late\r\n";
  for (const Position& p : fixes) {
    if (!located(p)) continue;
    // A missing time, speed or course leaves its field empty but keeps the comma, so each row has
    // the eight columns of the header. Only the text fields go through csvField.
    out += csvField(imei) + ',' + csvField(p.utc.value_or("")) + ',' + csvField(p.receivedAt) +
           ',' + fixed(*p.latitude, 7) + ',' + fixed(*p.longitude, 7) + ',' +
           (p.speedKnots ? fixed(*p.speedKnots * kKmhPerKnot, 2) : "") + ',' +
           (p.course ? fixed(*p.course, 2) : "") + ',' + (p.late ? "true" : "false") + "\r\n";
  }
  return out;
}

std::string toKml(const std::string& imei, const std::vector<Position>& fixes) {
  // A gx:Track lists all its times, then all coordinates, then one array for each extra value,
  // matched by index. Four strings therefore grow side by side, and a fix must add to all of them
  // or to none.
  std::string when, coord, speed, course;
  for (const Position& p : fixes) {
    // A point without a time would shift the times against the coordinates after it, so it is
    // skipped whole.
    if (!located(p) || !p.utc) continue;
    when += "        <when>" + xmlText(*p.utc) + "</when>\n";
    // Longitude, latitude and altitude are separated by spaces; the altitude is always written as
    // 0.
    coord += "        <gx:coord>" + fixed(*p.longitude, 7) + ' ' + fixed(*p.latitude, 7) +
             " 0</gx:coord>\n";
    // An empty value keeps the arrays in step with the points.
    speed += "            <gx:value>" +
             (p.speedKnots ? fixed(*p.speedKnots * kKmhPerKnot, 2) : "") + "</gx:value>\n";
    course += "            <gx:value>" + (p.course ? fixed(*p.course, 2) : "") + "</gx:value>\n";
  }
  std::string name = xmlText(imei);
  // The schema's id "fix" is what schemaUrl refers to, and its field names must equal those of the
  // two SimpleArrayData elements; rename them together.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
         "xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
         "  <Document>\n"
         "    <name>" +
         name +
         "</name>\n"
         "    <Schema id=\"fix\">\n"
         "      <gx:SimpleArrayField name=\"speed_kmh\" type=\"float\">"
         "<displayName>Speed (km/h)</displayName></gx:SimpleArrayField>\n"
         "      <gx:SimpleArrayField name=\"course\" type=\"float\">"
         "<displayName>Course (degrees)</displayName></gx:SimpleArrayField>\n"
         "    </Schema>\n"
         "    <Placemark>\n"
         "      <name>" +
         name +
         "</name>\n"
         "      <gx:Track>\n" +
         when + coord +
         "        <ExtendedData>\n"
         "          <SchemaData schemaUrl=\"#fix\">\n"
         "            <gx:SimpleArrayData name=\"speed_kmh\">\n" +
         speed +
         "            </gx:SimpleArrayData>\n"
         "            <gx:SimpleArrayData name=\"course\">\n" +
         course +
         "            </gx:SimpleArrayData>\n"
         "          </SchemaData>\n"
         "        </ExtendedData>\n"
         "      </gx:Track>\n"
         "    </Placemark>\n"
         "  </Document>\n"
         "</kml>\n";
}

// An empty vector still gives a complete document in each format, such as a CSV of the header line
// alone. Points come out in the order of the vector; no writer sorts them.
std::string exportTrack(ExportFormat format, const std::string& imei,
                        const std::vector<Position>& fixes) {
  switch (format) {
    case ExportFormat::Gpx:
      return toGpx(imei, fixes);
    case ExportFormat::GeoJson:
      return toGeoJson(imei, fixes);
    case ExportFormat::Csv:
      return toCsv(imei, fixes);
    case ExportFormat::Kml:
      return toKml(imei, fixes);
  }
  return "";
}

}  // namespace report
