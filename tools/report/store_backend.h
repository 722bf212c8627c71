// The seam of the report database: what the writer and the readers ask of a database engine.
// The answers' logic (counts, the track's range and reduction, exports) is above it, in
// report_store.cpp, once for every engine; below it only rows are stored and read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report_store.h"

namespace report {

class WriterBackend {
 public:
  virtual ~WriterBackend() = default;
  // As ReportWriter::store.
  virtual bool store(std::span<const Received> batch, std::vector<Stored>& outcomes,
                     std::string& error) = 0;
};

// A row as the summary counts it.
struct CountedRow {
  std::int64_t id = 0;
  std::optional<std::string> imei;
  bool malformed = false;
  std::optional<bool> fix;
  std::optional<std::string> utc;
  std::string receivedAt;
};

// Fix times are bounded by their stored text ("2026-03-01T08:00:35.000Z"), which sorts as the
// times it names: both ends are in the range. Every call is made under the reader's lock.
class ReaderBackend {
 public:
  virtual ~ReaderBackend() = default;
  // What is read until endRead() is of one moment of the database.
  virtual void beginRead() = 0;
  virtual void endRead() = 0;
  // Every row with an id above `afterId`, by id.
  virtual void rowsAfter(std::int64_t afterId,
                         const std::function<void(const CountedRow&)>& each) = 0;
  // The copies counted per IMEI, of the IMEIs that have any.
  virtual std::map<std::string, std::int64_t> duplicates() = 0;
  virtual std::optional<Position> position(std::int64_t id) = 0;
  // The latest fix time of the device's fixes.
  virtual std::optional<std::string> lastFixUtc(const std::string& imei) = 0;
  // The count of the device's fixes in the range and the largest id among them (0: none).
  virtual void rangeCount(const std::string& imei, const std::string& from,
                          const std::string& until, std::int64_t& total, std::int64_t& lastId) = 0;
  // The device's fixes in the range stored after `afterId`: by fix time (ties by id) without
  // `limit`, else the `limit` earliest stored. Rows without a readable time or position are left
  // out.
  virtual void points(const std::string& imei, const std::string& from, const std::string& until,
                      std::int64_t afterId, std::optional<int> limit,
                      std::vector<TrackPoint>& out) = 0;
  // The device's fixes in the range by fix time, ties by id.
  virtual void positions(const std::string& imei, const std::string& from, const std::string& until,
                         std::vector<Position>& out) = 0;
  // The device's well-formed reports with a fix time in the range, fixes or not: the `limit`
  // of latest fix time, newest first (ties by id, the last stored first).
  virtual void reports(const std::string& imei, const std::string& from, const std::string& until,
                       std::size_t limit, std::vector<Position>& out) = 0;
};

// Null with `error` set, as ReportWriter::open and ReportReader::open say.
std::unique_ptr<WriterBackend> openSqliteWriter(const std::filesystem::path& file,
                                                std::string& error);
std::unique_ptr<ReaderBackend> openSqliteReader(const std::filesystem::path& file,
                                                std::string& error);
// `uri` a libpq connection URI; errors never hold its password.
std::unique_ptr<WriterBackend> openPostgresWriter(const std::string& uri, std::string& error);
std::unique_ptr<ReaderBackend> openPostgresReader(const std::string& uri, std::string& error);

// The passwords a URI holds, as written and percent-decoded: what no error may show.
std::vector<std::string> uriSecrets(std::string_view uri);

// A point from its text columns; false for one without a readable time or position (none is
// stored so, but a database may have been written by another hand).
bool pointFromText(std::int64_t id, std::string_view utc, std::string_view receivedAt,
                   std::optional<double> latitude, std::optional<double> longitude,
                   std::optional<double> speedKnots, std::optional<double> course, TrackPoint& p);

}  // namespace report
