// The report database: the answers for the page and the exports, whichever engine holds the rows
// (store_backend.h), and which engine a location names.
#include "report_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

#include "store_backend.h"

namespace report {

bool isPostgresUri(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

namespace {

// Where the passwords of a URI are, as (offset, length): the user part's ("user:password@") and
// every "password=" parameter's.
std::vector<std::pair<std::size_t, std::size_t>> secretSpans(std::string_view uri) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (!isPostgresUri(uri)) return spans;
  // The search for the end of the user and host part begins past the "//" of the scheme, which
  // would otherwise be taken for the slash that ends it.
  const std::size_t start = uri.find("://") + 3;
  const std::size_t end = std::min(uri.find_first_of("/?", start), uri.size());
  const std::size_t at = uri.substr(0, end).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = uri.find(':', start);
    // The first ':' counts only when it stands before the '@'. The colon of a port comes after it,
    // and with no colon at all `npos` is not below `at` either.
    if (colon < at) spans.emplace_back(colon + 1, at - colon - 1);
  }
  constexpr std::string_view kKey = "password=";
  for (std::size_t q = uri.find('?'); q != std::string_view::npos; q = uri.find('&', q + 1)) {
    if (uri.substr(q + 1, kKey.size()) != kKey) continue;
    const std::size_t value = q + 1 + kKey.size();
    spans.emplace_back(value, std::min(uri.find('&', value), uri.size()) - value);
  }
  return spans;
}

// "%40" and the like as the byte they stand for.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char value = 0;
    // Both characters after the '%' must be hex digits, which shows in `from_chars` stopping
    // exactly at i + 3. Anything else, such as "%4g" or a '%' near the end, is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
            text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string maskedLocation(std::string_view where) {
  std::string out(where);
  auto spans = secretSpans(where);
  // From the last span to the first, since "***" rarely has the length of what it replaces and
  // would shift the offsets of the spans behind it. `secretSpans` gives them in ascending order.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second, "***");
  return out;
}

// A password written with escapes is returned in both spellings, as "p%40ss" and "p@ss", so that a
// caller can look for either in a text.
std::vector<std::string> uriSecrets(std::string_view uri) {
  std::vector<std::string> secrets;
  for (auto [offset, length] : secretSpans(uri)) {
    // An empty password would give an empty search text, which is found at every position.
    if (length == 0) continue;
    secrets.emplace_back(uri.substr(offset, length));
    std::string decoded = percentDecoded(secrets.back());
    if (decoded != secrets.back()) secrets.push_back(std::move(decoded));
  }
  return secrets;
}

ReportWriter::ReportWriter(std::unique_ptr<WriterBackend> backend) : backend_(std::move(backend)) {}
// Defined here and not in the header, where `WriterBackend` is only declared: destroying the
// `unique_ptr` needs the complete type.
ReportWriter::~ReportWriter() = default;

std::unique_ptr<ReportWriter> ReportWriter::open(const std::filesystem::path& where,
                                                 std::string& error) {
  // A `path` does not normalise what it is built from, so `native()` still has both slashes of
  // "://" when the engine is chosen.
  std::unique_ptr<WriterBackend> backend = isPostgresUri(where.native())
                                               ? openPostgresWriter(where.native(), error)
                                               : openSqliteWriter(where, error);
  if (!backend) return nullptr;
  // The constructor is private, which rules out `make_unique`.
  return std::unique_ptr<ReportWriter>(new ReportWriter(std::move(backend)));
}

bool ReportWriter::store(std::span<const Received> batch, std::vector<Stored>& outcomes,
                         std::string& error) {
  return backend_->store(batch, outcomes, error);
}

namespace {

// The one place lateness is decided (see kLateMs): `fixMs(i)` the fix time of the i-th of
// `count` positions, `late(i)` told what became of it.
template <typename Id, typename FixMs, typename Late>
void markLateBy(std::size_t count, Id id, FixMs fixMs, Late late) {
  // Indices are sorted instead of the positions, so the caller's order stays as it was.
  std::vector<std::size_t> stored(count);
  for (std::size_t i = 0; i < count; ++i) stored[i] = i;
  std::sort(stored.begin(), stored.end(),
            [&](std::size_t a, std::size_t b) { return id(a) < id(b); });
  std::optional<std::int64_t> newest;
  for (std::size_t i : stored) {
    std::optional<std::int64_t> at = fixMs(i);
    // Judged before `newest` takes in this position, and strictly: after a fix at 100000, one at
    // 40000 (60000 behind) is not late, one at 39999 is.
    late(i, at && newest && *newest - *at > kLateMs);
    // A late position leaves `newest` alone, so a whole run of backlog is measured against the
    // same live report.
    if (at && (!newest || *at > *newest)) newest = at;
  }
}

}  // namespace

void markLate(std::vector<TrackPoint>& points) {
  markLateBy(
      points.size(), [&](std::size_t i) { return points[i].id; },
      [&](std::size_t i) { return std::optional<std::int64_t>(points[i].fixMs); },
      [&](std::size_t i, bool late) { points[i].late = late; });
}

void markLate(std::vector<Position>& positions) {
  markLateBy(
      positions.size(), [&](std::size_t i) { return positions[i].id; },
      [&](std::size_t i) {
        const auto& utc = positions[i].utc;
        // Text that does not parse counts like a missing time: the position is not late and does
        // not move the running maximum.
        return utc ? parseIsoTime(*utc) : std::nullopt;
      },
      [&](std::size_t i, bool late) { positions[i].late = late; });
}

namespace {

// The bounds of a range of fix times as the stored text compares; an open end takes in all.
std::string lowerBound(std::optional<std::int64_t> ms) { return ms ? isoTime(*ms) : ""; }
// '~' comes after the digits and letters of a stored time in byte order, as the empty text comes
// before them.
std::string upperBound(std::optional<std::int64_t> ms) { return ms ? isoTime(*ms) : "~"; }

}  // namespace

// False, with `p` untouched, when the fix time or a coordinate is missing or the time does not
// parse. `late` is not set here; it is for `markLate`, which needs the other points.
bool pointFromText(std::int64_t id, std::string_view utc, std::string_view receivedAt,
                   std::optional<double> latitude, std::optional<double> longitude,
                   std::optional<double> speedKnots, std::optional<double> course, TrackPoint& p) {
  std::optional<std::int64_t> fixMs = parseIsoTime(utc);
  if (!fixMs || !latitude || !longitude) return false;
  p.id = id;
  p.fixMs = *fixMs;
  // A receive time that cannot be read falls back to the fix time and does not cost the point.
  p.receivedMs = parseIsoTime(receivedAt).value_or(p.fixMs);
  p.latitude = *latitude;
  p.longitude = *longitude;
  p.speedKnots = speedKnots;
  p.course = course;
  return true;
}

namespace {

// The tie on the row id makes the order of points with equal fix times definite.
bool byFixTime(const TrackPoint& a, const TrackPoint& b) {
  return a.fixMs != b.fixMs ? a.fixMs < b.fixMs : a.id < b.id;
}

// The points that the shape keeps of those not yet `kept`, with `buckets` equal slices of the
// time range: in each, those of least and greatest latitude and longitude. Ascending, distinct.
std::vector<std::size_t> shapePoints(const std::vector<TrackPoint>& p,
                                     const std::vector<char>& kept, std::size_t buckets) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Needs at least one point and fix-time order: the first and last point are taken as the ends of
  // the time range.
  const std::int64_t t0 = p.front().fixMs;
  // The 1 added keeps the last point inside the last slice and avoids a division by zero when all
  // times are equal. For times 0 to 999 and 10 slices, 999 / 1000 * 10 falls in slice 9.
  const double span = static_cast<double>(p.back().fixMs - t0) + 1;
  std::vector<std::array<std::size_t, 4>> extremes(buckets, {kNone, kNone, kNone, kNone});
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (kept[i]) continue;
    auto b = static_cast<std::size_t>(static_cast<double>(p[i].fixMs - t0) / span *
                                      static_cast<double>(buckets));
    auto& e = extremes[std::min(b, buckets - 1)];
    // All four entries are set together by the first point of a slice, so testing one tells
    // whether the slice is empty.
    if (e[0] == kNone) {
      e = {i, i, i, i};
      continue;
    }
    if (p[i].latitude < p[e[0]].latitude) e[0] = i;
    if (p[i].latitude > p[e[1]].latitude) e[1] = i;
    if (p[i].longitude < p[e[2]].longitude) e[2] = i;
    if (p[i].longitude > p[e[3]].longitude) e[3] = i;
  }
  std::vector<std::size_t> out;
  for (auto& e : extremes) {
    if (e[0] == kNone) continue;
    // One point can hold several extremes; sorted, its copies are neighbours and are passed over.
    // As the slices follow one another in time, the whole list ascends.
    std::sort(e.begin(), e.end());
    for (std::size_t k = 0; k < 4; ++k)
      if (k == 0 || e[k] != e[k - 1]) out.push_back(e[k]);
  }
  return out;
}

}  // namespace

// Works by priority: each step takes from the room the earlier ones left, and `kept` keeps a point
// from being counted twice.
std::vector<std::size_t> reduceTrack(const std::vector<TrackPoint>& p, std::size_t maxPoints) {
  const std::size_t n = p.size();
  maxPoints = std::max<std::size_t>(maxPoints, 2);
  std::vector<std::size_t> out;
  // This also settles tracks of 0, 1 or 2 points, so below there are at least three points and two
  // intervals.
  if (n <= maxPoints) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  std::vector<char> kept(n, 0);
  std::size_t count = 0;
  auto take = [&](std::size_t i) {
    if (!kept[i]) {
      kept[i] = 1;
      ++count;
    }
  };
  // Of `candidates` (ascending), as many as there is room for, spread evenly over them.
  auto takeEvenly = [&](const std::vector<std::size_t>& candidates) {
    std::vector<std::size_t> fresh;
    for (std::size_t i : candidates)
      if (!kept[i]) fresh.push_back(i);
    // Cannot wrap below zero: the two ends fit because `maxPoints` is at least 2, and no step
    // takes more than the room.
    std::size_t room = maxPoints - count;
    if (fresh.size() <= room) {
      for (std::size_t i : fresh) take(i);
    } else {
      // For 10 candidates and room for 4 the picks are 0, 2, 5 and 7. They are distinct because
      // there are more candidates than room; with no room the loop does not run, so nothing is
      // divided by zero.
      for (std::size_t k = 0; k < room; ++k) take(fresh[k * fresh.size() / room]);
    }
  };

  take(0);
  take(n - 1);
  // A gap is measured against the usual interval between fixes: ten of them, a minute at least.
  std::vector<std::int64_t> intervals;
  intervals.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) intervals.push_back(p[i].fixMs - p[i - 1].fixMs);
  // Only the middle element is needed, so a partial ordering does instead of a full sort; of an
  // even number of intervals it is the upper middle one.
  std::nth_element(intervals.begin(),
                   intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2),
                   intervals.end());
  // With fixes every 10 s a gap is more than 100 s; with fixes every second ten intervals are only
  // 10 s, and the minute applies.
  const std::int64_t gap = std::max<std::int64_t>(10 * intervals[intervals.size() / 2], 60000);
  std::vector<std::size_t> gapEnds, late;
  for (std::size_t i = 1; i < n; ++i) {
    if (p[i].fixMs - p[i - 1].fixMs > gap) {
      // A point between two gaps is the end of one and the start of the next. With gaps 4-5 and
      // 5-6 the list becomes 4, 5, 6, without a second 5.
      if (gapEnds.empty() || gapEnds.back() != i - 1) gapEnds.push_back(i - 1);
      gapEnds.push_back(i);
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (p[i].late) late.push_back(i);
  takeEvenly(gapEnds);
  takeEvenly(late);

  // The shape: the most slices whose extremes still fit in the room left. More slices keep
  // more points, though not strictly so; a bisection finds a count close enough.
  std::size_t room = maxPoints - count;
  if (room > 0) {
    std::size_t lo = 1, hi = std::max<std::size_t>(room, 1);
    std::vector<std::size_t> best = shapePoints(p, kept, 1);
    // Even a single slice can give four points, more than a room of 1 to 3.
    if (best.size() > room) best.resize(room);
    while (lo < hi) {
      // Rounded up, so that `lo = mid` always advances: with `lo` 3 and `hi` 4 a `mid` rounded
      // down would stay 3 for ever.
      std::size_t mid = lo + (hi - lo + 1) / 2;
      std::vector<std::size_t> picked = shapePoints(p, kept, mid);
      if (picked.size() <= room) {
        lo = mid;
        // The count can drop as slices are added, so a later fit replaces the best one only when
        // it holds more points.
        if (picked.size() > best.size()) best = std::move(picked);
      } else {
        hi = mid - 1;
      }
    }
    for (std::size_t i : best) take(i);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i]) out.push_back(i);
  return out;
}

ReportReader::~ReportReader() = default;

std::unique_ptr<ReportReader> ReportReader::open(const std::filesystem::path& where,
                                                 std::string& error) {
  std::unique_ptr<ReaderBackend> backend = isPostgresUri(where.native())
                                               ? openPostgresReader(where.native(), error)
                                               : openSqliteReader(where, error);
  if (!backend) return nullptr;
  auto r = std::unique_ptr<ReportReader>(new ReportReader());
  r->backend_ = std::move(backend);
  return r;
}

Summary ReportReader::summary() {
  // The lock covers the connection and also `tallies_` and `countedUpTo_`, which live on from one
  // call to the next.
  std::lock_guard lock(mutex_);
  // One read transaction, so that counts and last positions agree.
  backend_->beginRead();
  // The tallies rely on rows coming in ascending id: `lastId`, `lastFixId`, `lastReceivedAt` and
  // `countedUpTo_` simply take the value of the latest row seen.
  backend_->rowsAfter(countedUpTo_, [this](const CountedRow& row) {
    Tally& t = tallies_[row.imei.value_or("")];
    ++t.reports;
    t.lastReceivedAt = row.receivedAt;
    if (row.malformed) {
      ++t.malformed;
    } else {
      t.lastId = row.id;
      if (row.fix.value_or(false)) {
        t.lastFixId = row.id;
        // The stored form sorts as the times it names.
        if (const auto& utc = row.utc) {
          if (t.firstUtc.empty() || *utc < t.firstUtc) t.firstUtc = *utc;
          // Needs no test for empty, unlike `firstUtc`: the empty text is below every time, so the
          // first one replaces it.
          if (*utc > t.lastUtc) t.lastUtc = *utc;
        }
      }
      if (row.utc && *row.utc > t.newestUtc) t.newestUtc = *row.utc;
    }
    // Moved on with each row, in step with its tally, so that a read that breaks off midway does
    // not count the same rows again next time.
    countedUpTo_ = row.id;
  });
  // Copies change rows already counted: read again each time, from the few rows that have any.
  std::map<std::string, std::int64_t> duplicates = backend_->duplicates();
  Summary out;
  auto optionalText = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  auto byId = [this](std::int64_t id) { return id == 0 ? std::nullopt : backend_->position(id); };
  for (const auto& [imei, t] : tallies_) {
    out.total += t.reports;
    if (imei.empty()) {
      out.malformedWithoutImei += t.malformed;
      continue;
    }
    DeviceSummary d;
    d.imei = imei;
    d.reports = t.reports;
    d.malformed = t.malformed;
    // A device without copies is not in the map; the lookup then adds it with 0 to this local map.
    d.duplicates = duplicates[imei];
    d.firstUtc = optionalText(t.firstUtc);
    d.lastUtc = optionalText(t.lastUtc);
    d.lastReceivedAt = optionalText(t.lastReceivedAt);
    d.last = byId(t.lastId);
    d.lastFix = byId(t.lastFixId);
    // Each the newest stored of its kind: what was stored before it is all of its kind but it.
    auto markAgainst = [](std::optional<Position>& p, const std::string& newestUtc) {
      if (!p || !p->utc) return;
      auto at = parseIsoTime(*p->utc), newest = parseIsoTime(newestUtc);
      p->late = at && newest && *newest - *at > kLateMs;
    };
    // The last report is measured against all well-formed reports, the last fix against fixes
    // alone: a newer report without a fix does not make the last fix late.
    markAgainst(d.last, t.newestUtc);
    markAgainst(d.lastFix, t.lastUtc);
    out.devices.push_back(std::move(d));
  }
  backend_->endRead();
  return out;
}

Track ReportReader::track(const TrackQuery& q) {
  std::lock_guard lock(mutex_);
  Track t;
  const int maxPoints = std::clamp(q.maxPoints, 2, kMaxTrackPoints);
  // One read transaction: the count, the last row and the points agree.
  backend_->beginRead();
  std::optional<std::int64_t> to = q.toMs;
  if (!to) {
    // When the stored time does not parse, `to` stays empty and the current time is used below.
    if (auto utc = backend_->lastFixUtc(q.imei)) to = parseIsoTime(*utc);
  }
  if (!to) {
    to = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  t.toMs = *to;
  t.fromMs = q.fromMs.value_or(t.toMs - 24LL * 3600 * 1000);
  const std::string from = isoTime(t.fromMs), until = isoTime(t.toMs);

  backend_->rangeCount(q.imei, from, until, t.total, t.lastId);
  const bool appending = q.afterId > 0;
  t.points.reserve(static_cast<std::size_t>(appending ? maxPoints + 1 : t.total));
  // One more than the answer holds tells that there are more.
  backend_->points(q.imei, from, until, std::max<std::int64_t>(q.afterId, 0),
                   appending ? std::optional<int>(maxPoints + 1) : std::nullopt, t.points);
  backend_->endRead();

  const auto max = static_cast<std::size_t>(maxPoints);
  if (appending) {
    if (t.points.size() > max) {
      // Cut while the points are still in the order of storing, before the sort by fix time. With
      // `afterId` 10, `maxPoints` 2 and rows 11, 12 and 13, the answer holds 11 and 12 and
      // `lastId` is 12, so the next request gets 13.
      t.points.resize(max);
      t.lastId = t.points.back().id;
    }
    markLate(t.points);
    std::sort(t.points.begin(), t.points.end(), byFixTime);
    return t;
  }
  // Before the reduction, which keeps late points by this mark and could drop the newer fix that
  // makes one late.
  markLate(t.points);
  if (t.points.size() > max) {
    std::vector<std::size_t> keep = reduceTrack(t.points, max);
    std::vector<TrackPoint> reduced;
    reduced.reserve(keep.size());
    for (std::size_t i : keep) reduced.push_back(t.points[i]);
    t.points = std::move(reduced);
    // `total` still counts the whole range.
    t.reduced = true;
  }
  return t;
}

std::vector<Position> ReportReader::fixes(const std::string& imei,
                                          std::optional<std::int64_t> fromMs,
                                          std::optional<std::int64_t> toMs) {
  std::lock_guard lock(mutex_);
  std::vector<Position> out;
  backend_->positions(imei, lowerBound(fromMs), upperBound(toMs), out);
  markLate(out);
  return out;
}

std::vector<Position> ReportReader::reports(const std::string& imei,
                                            std::optional<std::int64_t> fromMs,
                                            std::optional<std::int64_t> toMs, std::size_t max) {
  std::lock_guard lock(mutex_);
  std::vector<Position> out;
  backend_->reports(imei, lowerBound(fromMs), upperBound(toMs), max, out);
  // The backend gives the newest first, so that `max` cuts off the oldest; reversed, they ascend
  // by fix time.
  std::reverse(out.begin(), out.end());
  markLate(out);
  return out;
}

}  // namespace report
