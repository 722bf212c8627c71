// One device's track as GPX 1.1, GeoJSON (RFC 7946), CSV (RFC 4180) or KML 2.2, for GIS tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report_store.h"

namespace report {

enum class ExportFormat { Gpx, GeoJson, Csv, Kml };

// The format named by a file name's extension (.gpx; .geojson or .json; .csv; .kml), false for
// another.
bool formatFromName(const std::string& name, ExportFormat& format);

// The format's usual file extension ("gpx") and its media type.
std::string_view extension(ExportFormat format);
std::string_view mediaType(ExportFormat format);

// `fixes` in the order given (the caller gives them in time order); fixes without a position are
// left out. Each point carries its speed (m/s) and course as Garmin's TrackPointExtension v2.
std::string toGpx(const std::string& imei, const std::vector<Position>& fixes);
// A feature collection: the track as one LineString, then each fix as a Point with its time,
// speed and course.
std::string toGeoJson(const std::string& imei, const std::vector<Position>& fixes);
// A header line, then a line per fix: imei,fix_time,received_at,latitude,longitude,speed_kmh,
// course,late (late: "true" for a fix marked so, see kLateMs).
std::string toCsv(const std::string& imei, const std::vector<Position>& fixes);
// One Placemark whose gx:Track has a time and a position per fix, speed and course beside them.
std::string toKml(const std::string& imei, const std::vector<Position>& fixes);

std::string exportTrack(ExportFormat format, const std::string& imei,
                        const std::vector<Position>& fixes);

}  // namespace report
