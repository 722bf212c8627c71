// One device's track as GPX 1.1 or GeoJSON (RFC 7946), for GIS tools.
#pragma once

#include <string>
#include <vector>

#include "report_store.h"

namespace report {

enum class ExportFormat { Gpx, GeoJson };

// The format named by a file name's extension (.gpx; .geojson or .json), false for another.
bool formatFromName(const std::string& name, ExportFormat& format);

// `fixes` in the order given (the caller gives them in time order); fixes without a position are
// left out.
std::string toGpx(const std::string& imei, const std::vector<Position>& fixes);
// A feature collection: the track as one LineString, then each fix as a Point with its time,
// speed and course.
std::string toGeoJson(const std::string& imei, const std::vector<Position>& fixes);

std::string exportTrack(ExportFormat format, const std::string& imei,
                        const std::vector<Position>& fixes);

}  // namespace report
