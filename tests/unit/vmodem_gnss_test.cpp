// The virtual GNSS receiver: power, saved settings, restarts and RMC sentences in NMEA data mode.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "m2mb_ati.h"
#include "m2mb_os_api.h"
#include "modem.h"
#include "module.h"
#include "module_fixture.h"

namespace {

constexpr const char* kNmea = "AT$GPSNMUN=3,0,0,0,0,1,0\r";
// Metres per degree of latitude on the sphere the receiver uses; the route runs due north.
const double kMetresPerDegree = 6371000.0 * std::numbers::pi / 180.0;

class VmodemGnssTest : public vmtest::AtModuleTest {
 protected:
  std::string scenarioText() override {
    return "start-date 2026-03-01 08:00:00\n"
           "gnss ttff 10s\n"
           "gnss route 28.0,77.0 28.1,77.0\n"
           "gnss speed 36\n"
           "fix-gap 40s 45s\n";
  }
  // What the tracking loop does: data mode for 1500 ms, then the escape and its 1000 ms answer,
  // which holds the sentence of the whole second inside the guard time. Timed so that this is the
  // sentence of `seconds`; it returns 300 ms after that.
  std::string sentenceAt(double seconds) {
    sleepUntilSeconds(seconds - 2.2);
    ask(kNmea, 1500);
    std::string answer = ask("+++", 1000);
    auto end = answer.find("\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end);
  }
};

unsigned checksumOf(const std::string& sentence) {
  unsigned sum = 0;
  for (size_t i = 1; i < sentence.size() && sentence[i] != '*'; ++i) {
    sum ^= static_cast<unsigned char>(sentence[i]);
  }
  return sum;
}

// "$GPRMC,...*hh" with hh the XOR of everything between '$' and '*', in upper-case hex.
::testing::AssertionResult wellFormed(const std::string& sentence) {
  auto star = sentence.find('*');
  bool form = sentence.rfind("$GPRMC,", 0) == 0 && star == sentence.size() - 3 &&
              sentence.find_first_of("\r\n") == std::string::npos &&
              std::isxdigit(static_cast<unsigned char>(sentence[star + 1])) &&
              std::isxdigit(static_cast<unsigned char>(sentence[star + 2]));
  if (!form) return ::testing::AssertionFailure() << sentence;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", checksumOf(sentence));
  if (sentence.substr(sentence.size() - 2) != hex) {
    return ::testing::AssertionFailure() << sentence << ": checksum should be " << hex;
  }
  return ::testing::AssertionSuccess();
}

std::string withChecksum(const std::string& withoutSum) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", checksumOf(withoutSum + "*"));
  return withoutSum + "*" + hex;
}

std::vector<std::string> fields(const std::string& sentence) {
  std::vector<std::string> out;
  std::string body = sentence.substr(1, sentence.find('*') - 1);
  size_t start = 0;
  for (;;) {
    size_t comma = body.find(',', start);
    out.push_back(body.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

double latitude(const std::string& ddmm) {
  return std::stoi(ddmm.substr(0, 2)) + std::stod(ddmm.substr(2)) / 60.0;
}

TEST_F(VmodemGnssTest, DataModeIsRefusedWithTheReceiverOff) {
  EXPECT_EQ(ask(kNmea), "\r\nERROR\r\n");
  EXPECT_EQ(ask("AT\r"), "\r\nOK\r\n");  // still in command mode
}

TEST_F(VmodemGnssTest, ReceiverSettingsAnswerOk) {
  for (const char* command :
       {"AT$GPSP=1\r", "AT$GPSAT=0\r", "AT$GPSSAV\r", "AT$GPSR=1\r", "AT$GPSP=0\r"}) {
    EXPECT_EQ(ask(command), "\r\nOK\r\n") << command;
  }
  EXPECT_EQ(ask("AT$GPSP=2\r"), "\r\nERROR\r\n");
}

TEST_F(VmodemGnssTest, DataModeStreamsOneSentenceEachWholeSecond) {
  ask("AT$GPSP=1\r");
  sleepUntilSeconds(12.3);
  std::string answer = ask(kNmea, 1500);
  // CONNECT at once, then the sentence of second 13; that of 14 is not due yet at 13.8 s.
  ASSERT_EQ(answer.rfind("\r\nCONNECT\r\n", 0), 0u) << answer;
  std::string sentence = answer.substr(11);
  ASSERT_EQ(sentence.size() > 2 ? sentence.substr(sentence.size() - 2) : "", "\r\n");
  sentence.resize(sentence.size() - 2);
  EXPECT_TRUE(wellFormed(sentence));
  EXPECT_EQ(fields(sentence)[1], "080013.000");
  // Only the escape is understood in data mode.
  EXPECT_EQ(ask("AT\r", 0), "");
}

TEST_F(VmodemGnssTest, EscapeAnswerHoldsOneSentenceThenOk) {
  ask("AT$GPSP=1\r");
  sleepUntilSeconds(12.3);
  ask(kNmea, 1500);
  std::string early = ask("+++", 999);
  m2mb_os_taskSleep(M2MB_OS_MS2TICKS(1));
  std::string answer = received();
  // Exactly one sentence, then the result.
  auto end = answer.find("\r\n");
  ASSERT_NE(end, std::string::npos) << answer;
  std::string sentence = answer.substr(0, end);
  EXPECT_EQ(answer.substr(end), "\r\n\r\nOK\r\n");
  EXPECT_EQ(early, sentence + "\r\n");  // the guard time had not ended at 999 ms
  EXPECT_TRUE(wellFormed(sentence));
  EXPECT_EQ(fields(sentence)[1], "080014.000");
  EXPECT_EQ(ask("AT\r"), "\r\nOK\r\n");  // back in command mode
}

TEST_F(VmodemGnssTest, FixComesAfterTtffAndGoesInAFixGap) {
  ask("AT$GPSP=1\r");
  const std::string noFix = withChecksum("$GPRMC,,V,,,,,,,,,,N");
  struct Case {
    double at;
    bool fix;
  } cases[] = {{5, false}, {10, false}, {13, true}, {40, false}, {45, true}};
  for (const Case& c : cases) {
    std::string sentence = sentenceAt(c.at);
    EXPECT_TRUE(wellFormed(sentence));
    if (c.fix) {
      EXPECT_NE(sentence.find(",A,"), std::string::npos) << "at " << c.at << " s: " << sentence;
    } else {
      EXPECT_EQ(sentence, noFix) << "at " << c.at << " s";
    }
  }
}

TEST_F(VmodemGnssTest, SentenceCarriesRouteSpeedCourseAndWorldTime) {
  ask("AT$GPSP=1\r");
  // 100 s at 10 m/s: 1000 m north of the start.
  std::string expected = "$GPRMC,080140.000,A," + [] {
    double minutes = 1000.0 / kMetresPerDegree * 60.0;
    char text[16];
    std::snprintf(text, sizeof text, "28%07.4f", minutes);
    return std::string(text);
  }() + ",N,07700.0000,E,19.44,0.00,010326,,,A";
  EXPECT_EQ(sentenceAt(100), withChecksum(expected));
}

TEST_F(VmodemGnssTest, VehicleTurnsAtTheEndOfTheRoute) {
  ask("AT$GPSP=1\r");
  const double length = 0.1 * kMetresPerDegree;
  // 12000 m driven: past the northern end, on the way back.
  std::string sentence = sentenceAt(1200);
  ASSERT_TRUE(wellFormed(sentence));
  auto f = fields(sentence);
  EXPECT_NEAR(latitude(f[3]), 28.0 + (2 * length - 12000.0) / kMetresPerDegree, 2e-6);
  EXPECT_EQ(f[8], "180.00");
  EXPECT_EQ(f[1], "082000.000");
}

TEST_F(VmodemGnssTest, RestartStartsTheTimeToFirstFixAgain) {
  ask("AT$GPSP=1\r");
  EXPECT_NE(sentenceAt(20).find(",A,"), std::string::npos);
  sleepUntilSeconds(50);
  EXPECT_EQ(ask("AT$GPSR=1\r"), "\r\nOK\r\n");
  EXPECT_NE(sentenceAt(59).find(",V,"), std::string::npos);
  EXPECT_NE(sentenceAt(62).find(",A,"), std::string::npos);
}

TEST_F(VmodemGnssTest, SavedPowerSettingPowersTheReceiverAtBoot) {
  ask("AT$GPSP=1\r");
  ask("AT$GPSAT=0\r");
  EXPECT_EQ(ask("AT$GPSSAV\r"), "\r\nOK\r\n");
  EXPECT_EQ(readFile(root() / "modem" / "gnss"), "power 1\nantenna 0\n");
  sleepUntilSeconds(100);
  rebootModem();
  // No AT$GPSP=1 on this boot: the time to first fix runs from the boot.
  EXPECT_NE(sentenceAt(105).find(",V,"), std::string::npos);
  EXPECT_NE(sentenceAt(111).find(",A,"), std::string::npos);
}

TEST_F(VmodemGnssTest, UnsavedPowerIsLostAtReboot) {
  ask("AT$GPSP=1\r");
  rebootModem();
  EXPECT_EQ(ask(kNmea), "\r\nERROR\r\n");
}

// Every hemisphere and width of the position fields: degrees are zero-filled to two digits of
// latitude and three of longitude, minutes to two, their fraction to four; the sign is the letter.
struct Hemisphere {
  const char* name;
  double lat, lon;
};

class VmodemGnssHemisphere : public VmodemGnssTest,
                             public ::testing::WithParamInterface<Hemisphere> {
 protected:
  std::string scenarioText() override {
    const Hemisphere& h = GetParam();
    char route[96];
    std::snprintf(route, sizeof route, "gnss route %.4f,%.4f %.4f,%.4f\n", h.lat, h.lon,
                  h.lat + 0.1, h.lon);
    return "start-date 2026-03-01 08:00:00\n"
           "gnss ttff 10s\n" +
           std::string(route) + "gnss speed 36\n";
  }
};

// "DDMM.MMMM" (width 2) or "DDDMM.MMMM" (width 3) of the absolute value.
std::string nmeaField(double degrees, int width) {
  double a = std::fabs(degrees);
  int whole = static_cast<int>(a);
  char text[24];
  std::snprintf(text, sizeof text, "%0*d%07.4f", width, whole, (a - whole) * 60.0);
  return text;
}

TEST_P(VmodemGnssHemisphere, PositionFieldsAreZeroFilledWithTheHemisphereLetter) {
  const Hemisphere& h = GetParam();
  ask("AT$GPSP=1\r");
  // 100 s at 10 m/s: 1000 m north of the start.
  double lat = h.lat + 1000.0 / kMetresPerDegree;
  std::string expected = "$GPRMC,080140.000,A," + nmeaField(lat, 2) + (lat < 0 ? ",S," : ",N,") +
                         nmeaField(h.lon, 3) + (h.lon < 0 ? ",W," : ",E,") +
                         "19.44,0.00,010326,,,A";
  EXPECT_EQ(sentenceAt(100), withChecksum(expected));
}

INSTANTIATE_TEST_SUITE_P(All, VmodemGnssHemisphere,
                         ::testing::Values(Hemisphere{"NorthEast", 28.5, 77.25},
                                           Hemisphere{"SouthWest", -33.9, -151.2},
                                           Hemisphere{"NearTheOrigin", 0.05, 0.5},
                                           Hemisphere{"FarWestAndNorth", 64.1, -179.75}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
