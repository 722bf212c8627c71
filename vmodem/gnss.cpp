// The GNSS receiver of the virtual module: power, restarts and RMC sentences in NMEA data mode.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <numbers>
#include <string_view>
#include <vector>

#include "at_commands.h"
#include "at_fields.h"

namespace vm {

namespace {

constexpr DeviceTime kOff = std::numeric_limits<DeviceTime>::max();
constexpr DeviceTime kSecond = 1000000;
// The escape sequence is only taken after a quiet guard time, and the receiver talks on meanwhile.
constexpr DeviceTime kGuardTime = kSecond;
constexpr double kEarthRadiusM = 6371000.0;
constexpr double kKmhPerKnot = 1.852;

// What the NMEA stream of one AT instance in data mode goes on from. It lives in the receiver's
// state, so that the stream's callback holds only a pointer to it and fits in std::function's own
// room: a callback with more would cost an allocation each time the firmware takes a fix.
struct SentenceMemo;

struct NmeaStream {
  const Scenario* scenario = nullptr;
  SentenceMemo* memo = nullptr;
  DeviceTime poweredSince = kOff;  // nothing can switch the receiver while in data mode
  DeviceTime next = 0;             // the second of the next sentence
};

double radians(double deg) { return deg * std::numbers::pi / 180.0; }

double distanceM(const GeoPoint& a, const GeoPoint& b) {
  double dLat = radians(b.lat - a.lat);
  double dLon = radians(b.lon - a.lon);
  double h = std::sin(dLat / 2) * std::sin(dLat / 2) + std::cos(radians(a.lat)) *
                                                           std::cos(radians(b.lat)) *
                                                           std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kEarthRadiusM * std::asin(std::sqrt(std::min(1.0, h)));
}

double bearingDeg(const GeoPoint& a, const GeoPoint& b) {
  double dLon = radians(b.lon - a.lon);
  double y = std::sin(dLon) * std::cos(radians(b.lat));
  double x = std::cos(radians(a.lat)) * std::sin(radians(b.lat)) -
             std::sin(radians(a.lat)) * std::cos(radians(b.lat)) * std::cos(dLon);
  double deg = std::atan2(y, x) * 180.0 / std::numbers::pi;
  return deg < 0 ? deg + 360.0 : deg;
}

struct Motion {
  GeoPoint where;
  double knots;
  double course;
};

// The lengths of a route's legs, worked out once for every sentence that follows.
struct RouteLengths {
  std::vector<GeoPoint> route;
  std::vector<double> legs;  // legs[i - 1]: from route[i - 1] to route[i]
  double total = 0;
};

// The last speed and course as text.
struct MotionText {
  double knots = 0, course = 0;
  bool valid = false;
  char text[128] = {};
};

// What the receiver keeps from one sentence for the next, as working it out again is what a
// sentence would cost most.
struct SentenceMemo {
  RouteLengths route;
  MotionText motion;
};

const RouteLengths& lengthsOf(const std::vector<GeoPoint>& route, RouteLengths* known) {
  auto same = [](const GeoPoint& a, const GeoPoint& b) { return a.lat == b.lat && a.lon == b.lon; };
  if (!std::equal(route.begin(), route.end(), known->route.begin(), known->route.end(), same)) {
    known->route = route;
    known->legs.clear();
    known->total = 0;
    for (size_t i = 1; i < route.size(); ++i) {
      known->legs.push_back(distanceM(route[i - 1], route[i]));
      known->total += known->legs.back();
    }
  }
  return *known;
}

// The vehicle drives the route from its first point at device time 0, turns at either end and
// drives it back, for ever.
Motion motionAt(const Scenario& s, SentenceMemo& memo, DeviceTime t) {
  const auto& route = s.route;
  if (route.empty()) return {{0, 0}, 0, 0};
  const RouteLengths& lengths = lengthsOf(route, &memo.route);
  double length = lengths.total;
  if (length <= 0 || s.speedKmh <= 0) return {route.front(), 0, 0};
  double driven = s.speedKmh / 3.6 * (static_cast<double>(t) / kSecond);
  double lap = std::fmod(driven, 2 * length);
  bool outward = lap <= length;
  double along = outward ? lap : 2 * length - lap;
  for (size_t i = 1; i < route.size(); ++i) {
    const GeoPoint& a = route[i - 1];
    const GeoPoint& b = route[i];
    double segment = lengths.legs[i - 1];
    if (along > segment && i + 1 < route.size()) {
      along -= segment;
      continue;
    }
    double f = segment > 0 ? std::min(1.0, along / segment) : 0.0;
    GeoPoint p{a.lat + (b.lat - a.lat) * f, a.lon + (b.lon - a.lon) * f};
    return {p, s.speedKmh / kKmhPerKnot, outward ? bearingDeg(a, b) : bearingDeg(b, a)};
  }
  return {route.back(), 0, 0};
}

// An angle as "ddmm.mmmm" (or "dddmm.mmmm"), rounded on whole ten-thousandths of a minute so that
// the minutes never read 60: its degrees, whole minutes and ten-thousandths.
struct NmeaAngle {
  long long degrees, minutes, fraction;
};

NmeaAngle nmeaAngle(double value) {
  long long total = std::llround(std::fabs(value) * 60.0 * 10000.0);
  long long rest = total % 600000;
  return {total / 600000, rest / 10000, rest % 10000};
}

// A sentence body longer than this is cut (only a scenario with absurd speeds comes near it).
constexpr size_t kBodyMax = 511;
// Room for a whole sentence: "$", the body, "*", the checksum and "\r\n".
constexpr size_t kSentenceRoom = kBodyMax + 6;

// A sentence written into a caller's buffer: the body from the byte after the "$", what goes
// beyond kBodyMax dropped.
struct SentenceText {
  char* text;
  size_t body = 0;

  void put(char c) {
    if (body < kBodyMax) text[1 + body++] = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  // `v` in decimal with at least `width` characters, zeros after any sign, as "%0*lld" does.
  void padded(long long v, int width) {
    char digits[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) {
      put('-');
      --width;
    }
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
  }
  // Frames the body as "$<body>*<checksum>\r\n" and returns the whole sentence.
  std::string_view finish() {
    unsigned char sum = 0;
    for (size_t i = 1; i <= body; ++i) sum ^= static_cast<unsigned char>(text[i]);
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t n = 1 + body;
    text[0] = '$';
    text[n++] = '*';
    text[n++] = kHex[sum >> 4];
    text[n++] = kHex[sum & 0xf];
    text[n++] = '\r';
    text[n++] = '\n';
    return {text, n};
  }
};

// Speed and course as "%.2f,%.2f". Both stay the same along a leg of the route, and their
// formatting is what a sentence costs most, so the last one is kept.
const char* motionText(MotionText* last, double knots, double course) {
  // By their bits: -0.0 prints otherwise than 0.0, and a NaN is not equal to itself.
  auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  if (!last->valid || !same(last->knots, knots) || !same(last->course, course)) {
    std::snprintf(last->text, sizeof last->text, "%.2f,%.2f", knots, course);
    last->knots = knots;
    last->course = course;
    last->valid = true;
  }
  return last->text;
}

// The RMC sentence of second `t`, written into `room`; the view is valid while `room` is.
std::string_view rmcSentence(const Scenario& s, SentenceMemo& memo, DeviceTime poweredSince,
                             DeviceTime t, char (&room)[kSentenceRoom]) {
  SentenceText out{room};
  if (!s.hasFix(poweredSince, t)) {
    out.put("GPRMC,,V,,,,,,,,,,N");
    return out.finish();
  }
  std::time_t world = s.worldStart + static_cast<std::time_t>(t / kSecond);
  std::tm tm{};
  gmtime_r(&world, &tm);
  Motion m = motionAt(s, memo, t);
  const char* motion = motionText(&memo.motion, m.knots, m.course);
  NmeaAngle lat = nmeaAngle(m.where.lat);
  NmeaAngle lon = nmeaAngle(m.where.lon);
  // Formatted by hand: the general formatter costs more than all the rest of a sentence.
  out.put("GPRMC,");
  out.padded(tm.tm_hour, 2);
  out.padded(tm.tm_min, 2);
  out.padded(tm.tm_sec, 2);
  out.put('.');
  out.padded(static_cast<long long>((t / 1000) % 1000), 3);
  out.put(",A,");
  out.padded(lat.degrees, 2);
  out.padded(lat.minutes, 2);
  out.put('.');
  out.padded(lat.fraction, 4);
  out.put(m.where.lat < 0 ? ",S," : ",N,");
  out.padded(lon.degrees, 3);
  out.padded(lon.minutes, 2);
  out.put('.');
  out.padded(lon.fraction, 4);
  out.put(m.where.lon < 0 ? ",W," : ",E,");
  out.put(motion);
  out.put(',');
  out.padded(tm.tm_mday, 2);
  out.padded(tm.tm_mon + 1, 2);
  out.padded(tm.tm_year % 100, 2);
  out.put(",,,A");
  return out.finish();
}

DeviceTime nextWholeSecondFrom(DeviceTime t) { return (t + kSecond - 1) / kSecond * kSecond; }

// Only touched by command handlers and the answer stream, both under the modem's lock.
class Gnss final : public ModemPart {
 public:
  std::span<const AtCommand> commands() const override {
    static constexpr AtCommand kCommands[] = {
        {"$GPSP", partHandler<Gnss, &Gnss::gpsp>},
        {"$GPSAT", partHandler<Gnss, &Gnss::gpsat>},
        {"$GPSSAV", partHandler<Gnss, &Gnss::gpssav>},
        {"$GPSR", partHandler<Gnss, &Gnss::gpsr>},
        {"$GPSNMUN", partHandler<Gnss, &Gnss::gpsnmun>},
    };
    return kCommands;
  }
  void boot(Modem& modem) override;

 private:
  bool powered() const { return poweredSince_ != kOff; }
  void saveSettings() const;
  void gpsp(AtCall& c);
  void gpsat(AtCall& c);
  void gpssav(AtCall& c);
  void gpsr(AtCall& c);
  void leaveDataMode(AtCall& c);
  void gpsnmun(AtCall& c);

  DeviceTime poweredSince_ = kOff;
  int antenna_ = 0;
  std::filesystem::path settingsFile_;
  NmeaStream streams_[2];  // by AT instance
  SentenceMemo memo_;
};

void Gnss::saveSettings() const {
  writeMemoryFile(settingsFile_, "power " + std::to_string(powered() ? 1 : 0) + "\nantenna " +
                                     std::to_string(antenna_) + "\n");
}

// AT$GPSP=<0|1>
void Gnss::gpsp(AtCall& c) {
  if (c.kind == AtCall::Read) {
    c.line_(std::string("$GPSP: ") + (powered() ? "1" : "0"));
    return c.ok();
  }
  if (c.kind != AtCall::Set || (c.args != "0" && c.args != "1")) return c.error();
  if (c.args == "0") {
    poweredSince_ = kOff;
  } else if (!powered()) {
    poweredSince_ = c.now;
  }
  c.ok();
}

// AT$GPSAT=<0|1>: passive or active antenna; nothing in our world depends on it.
void Gnss::gpsat(AtCall& c) {
  if (c.kind == AtCall::Read) {
    c.line_("$GPSAT: " + std::to_string(antenna_));
    return c.ok();
  }
  if (c.kind != AtCall::Set || (c.args != "0" && c.args != "1")) return c.error();
  antenna_ = c.args[0] - '0';
  c.ok();
}

void Gnss::gpssav(AtCall& c) {
  if (c.kind != AtCall::Exec) return c.error();
  saveSettings();
  c.ok();
}

// AT$GPSR=<0..3>: every kind of restart forgets the fix, so the time to first fix runs again.
void Gnss::gpsr(AtCall& c) {
  if (c.kind != AtCall::Set || c.args.size() != 1 || c.args[0] < '0' || c.args[0] > '3') {
    return c.error();
  }
  if (powered()) poweredSince_ = c.now;
  c.ok();
}

// "+++": the receiver keeps talking through the guard time, then the modem is back in command
// mode. The sentence of that second is part of this answer, which is where the firmware takes it.
void Gnss::leaveDataMode(AtCall& c) {
  const Scenario& s = c.modem.scenario();
  DeviceTime end = c.now + kGuardTime;
  char sentence[kSentenceRoom];
  for (DeviceTime t = nextWholeSecondFrom(c.now + 1); t <= end; t += kSecond) {
    c.rawAt(t, rmcSentence(s, memo_, poweredSince_, t, sentence));
  }
  c.rawAt(end, "\r\nOK\r\n");
}

// AT$GPSNMUN=<mode>,<GGA>,<GLL>,<GSA>,<GSV>,<RMC>,<VTG>: our receiver speaks RMC only, and only
// mode 3 (the AT port itself turns into the NMEA stream) is offered. Every pass that takes a fix
// comes here: its arguments are checked in place.
void Gnss::gpsnmun(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  AtField p[7];
  size_t count = splitAtFields(c.args, p, std::size(p));
  if (count == 1 && p[0] == "0") return c.ok();
  if (count != 7 || p[0] != "3" || p[5] != "1") return c.error();
  for (int i : {1, 2, 3, 4, 6}) {
    if (p[i] != "0") return c.error();
  }
  if (!powered()) return c.error();
  c.raw("\r\nCONNECT\r\n");
  c.instance.dataMode = true;
  c.instance.escape = [this](AtCall& escape) { leaveDataMode(escape); };
  NmeaStream* stream = &streams_[c.instance.number & 1];
  *stream = NmeaStream{&c.modem.scenario(), &memo_, poweredSince_,
                       nextWholeSecondFrom(c.now + c.latency)};
  c.instance.exchange.stream = [stream](Exchange& e, DeviceTime now) {
    char sentence[kSentenceRoom];
    for (; stream->next <= now; stream->next += kSecond) {
      e.add(stream->next, rmcSentence(*stream->scenario, *stream->memo, stream->poweredSince,
                                      stream->next, sentence));
    }
    e.streamQuietUntil = stream->next;
  };
}

// The saved power setting takes effect at power-up, so a receiver saved on starts its time to
// first fix with the boot.
void Gnss::boot(Modem& modem) {
  poweredSince_ = kOff;
  antenna_ = 0;
  for (NmeaStream& stream : streams_) stream = NmeaStream{};
  settingsFile_ = modem.memoryDir() / "gnss";
  std::ifstream in(settingsFile_);
  std::string key;
  int value = 0;
  while (in >> key >> value) {
    if (key == "power" && value == 1) poweredSince_ = modem.bootTime();
    if (key == "antenna") antenna_ = value;
  }
}

}  // namespace

std::unique_ptr<ModemPart> makeGnssPart() { return std::make_unique<Gnss>(); }

}  // namespace vm
