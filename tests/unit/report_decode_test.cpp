// Decoding report datagrams: what each field of the sentence becomes, and what makes a datagram
// malformed.
#include "report_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "nmea_text.h"

namespace {

const std::string kImei = "356938035643809";

using vmtest::withChecksum;

struct DecodeCase {
  const char* name;
  std::string datagram;
  const char* problem;  // "" for a well-formed report
  std::optional<bool> fix = std::nullopt;
  std::optional<std::string> utc = std::nullopt;
  std::optional<double> latitude = std::nullopt, longitude = std::nullopt, knots = std::nullopt,
                        course = std::nullopt;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, FieldsAsTheSentenceSays) {
  const DecodeCase& c = GetParam();
  report::Decoded d = report::decode(c.datagram);
  EXPECT_EQ(d.malformed, *c.problem != '\0');
  EXPECT_EQ(d.problem, c.problem);
  EXPECT_EQ(d.fix, c.fix);
  EXPECT_EQ(d.utc, c.utc);
  auto near = [](const std::optional<double>& got, const std::optional<double>& want) {
    return got.has_value() == want.has_value() && (!got || std::abs(*got - *want) < 1e-9);
  };
  EXPECT_TRUE(near(d.latitude, c.latitude)) << d.latitude.value_or(-999);
  EXPECT_TRUE(near(d.longitude, c.longitude)) << d.longitude.value_or(-999);
  EXPECT_TRUE(near(d.speedKnots, c.knots));
  EXPECT_TRUE(near(d.course, c.course));
  // Every line can be printed, malformed or not.
  EXPECT_FALSE(report::describe(d, c.datagram.size()).empty());
}

const std::string kFix = "$GPRMC,080035.250,A,2836.8340,N,07712.5400,E,21.60,118.25,010326,,,A";

INSTANTIATE_TEST_SUITE_P(
    Reports, Decode,
    ::testing::Values(
        DecodeCase{"Fix", kImei + withChecksum(kFix), "", true, "2026-03-01T08:00:35.250Z",
                   28 + 36.834 / 60, 77 + 12.54 / 60, 21.6, 118.25},
        DecodeCase{"SouthWest",
                   kImei + withChecksum("$GPRMC,235959.000,A,3352.1280,S,15112.5500,W,0.00,"
                                        "360.00,311299,,,A"),
                   "", true, "1999-12-31T23:59:59.000Z", -(33 + 52.128 / 60), -(151 + 12.55 / 60),
                   0.0, 360.0},
        DecodeCase{"TimeWithoutFraction",
                   kImei + withChecksum("$GPRMC,080035,A,2836.8340,N,07712.5400,E,,,010326,,,A"),
                   "", true, "2026-03-01T08:00:35.000Z", 28 + 36.834 / 60, 77 + 12.54 / 60,
                   std::nullopt, std::nullopt},
        DecodeCase{"NoFix", kImei + withChecksum("$GPRMC,,V,,,,,,,,,,N"), "", false},
        DecodeCase{"ImeiAlone", kImei, ""}, DecodeCase{"Empty", "", "no IMEI"},
        DecodeCase{"ShortImei", "35693803564", "no IMEI"},
        DecodeCase{"NotDigits", "35693803564380A" + withChecksum(kFix), "no IMEI"},
        DecodeCase{"Binary", kImei + std::string("\0\x01", 2), "not printable text"},
        DecodeCase{"OtherSentence", kImei + withChecksum("$GPGSA,A,3,,,,,,,,,,,,,1.0,1.0,1.0"),
                   "not an RMC sentence"},
        DecodeCase{"NoChecksum", kImei + kFix, "no checksum", true, "2026-03-01T08:00:35.250Z",
                   28 + 36.834 / 60, 77 + 12.54 / 60, 21.6, 118.25},
        DecodeCase{"ChecksumWrong", kImei + kFix + "*00", "checksum mismatch", true,
                   "2026-03-01T08:00:35.250Z", 28 + 36.834 / 60, 77 + 12.54 / 60, 21.6, 118.25},
        DecodeCase{"TooFewFields", kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N"),
                   "wrong number of fields"},
        DecodeCase{"UnknownStatus", kImei + withChecksum("$GPRMC,,X,,,,,,,,,,N"), "unknown status"},
        DecodeCase{"FixWithoutTime",
                   kImei + withChecksum("$GPRMC,,A,2836.8340,N,07712.5400,E,1.0,2.0,,,,A"),
                   "bad time or date", true, std::nullopt, 28 + 36.834 / 60, 77 + 12.54 / 60, 1.0,
                   2.0},
        DecodeCase{"MinutesOver60",
                   kImei + withChecksum("$GPRMC,080035.000,A,2861.0000,N,07712.5400,E,1.0,2.0,"
                                        "010326,,,A"),
                   "bad latitude", true, "2026-03-01T08:00:35.000Z", std::nullopt, 77 + 12.54 / 60,
                   1.0, 2.0},
        DecodeCase{"LongitudeHemisphere",
                   kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,N,1.0,2.0,"
                                        "010326,,,A"),
                   "bad longitude", true, "2026-03-01T08:00:35.000Z", 28 + 36.834 / 60,
                   std::nullopt, 1.0, 2.0},
        DecodeCase{"SignedSpeed",
                   kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,-1.0,2.0,"
                                        "010326,,,A"),
                   "bad speed", true, "2026-03-01T08:00:35.000Z", 28 + 36.834 / 60, 77 + 12.54 / 60,
                   std::nullopt, 2.0},
        DecodeCase{"BadDate",
                   kImei + withChecksum("$GPRMC,080035.000,A,2836.8340,N,07712.5400,E,1.0,2.0,"
                                        "320326,,,A"),
                   "bad time or date", true, std::nullopt, 28 + 36.834 / 60, 77 + 12.54 / 60, 1.0,
                   2.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
