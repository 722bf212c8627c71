// The module panel of the report page, read from a module root's traces.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "module_fixture.h"
#include "module_panel.h"

namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(ModulePanel, ReadsBootsLedsSmsAndStarvationsAcrossARotatedTrace) {
  vmtest::TempDir root;
  auto trace = root.path() / "trace";
  // The older half of boots.log was rotated to boots.log.1.
  write(trace / "boots.log.1",
        "0.000 boot 1 start image 1.0.6\n"
        "36.120 boot 1 end reason reboot\n"
        "39.120 boot 2 start image 1.0.6\n");
  write(trace / "boots.log",
        "75.240 boot 2 end reason GPS LOCK ERROR\n"
        "78.240 boot 3 start image 1.0.7\n");
  write(trace / "gpio.log",
        "0.000 GPIO6 dir output\n"
        "0.000 GPIO6 write 0\n"
        "1.000 GPIO6 write 1\n"
        "2.000 GPIO6 write 1\n"  // no change: not a new entry
        "3.000 GPIO7 write 1\n"
        "4.000 GPIO3 write 1\n"  // not an LED
        "5.000 GPIO6 write 0\n");
  write(trace / "sms.log",
        "300.000 from=+919876543210 index=1 text=GET SLTM\n"
        "301.500 to=+919876543210 text=SLTM : 10\n");
  write(trace / "watchdog.log",
        "27.660 V24CFG 2,1,0\n"
        "138.120 STARVED 138.120 s without a pulse (tolerance 60.000 s)\n"
        "139.000 V24_2 1\n");

  report::ModuleView v = report::readModule(root.path());
  ASSERT_EQ(v.boots.size(), 3u);
  EXPECT_EQ(v.boots[0].number, 1);
  EXPECT_EQ(v.boots[0].reason, "reboot");
  EXPECT_DOUBLE_EQ(v.boots[1].start, 39.12);
  EXPECT_DOUBLE_EQ(v.boots[1].end, 75.24);
  EXPECT_EQ(v.boots[1].reason, "GPS LOCK ERROR");
  EXPECT_EQ(v.boots[2].image, "1.0.7");
  EXPECT_LT(v.boots[2].end, 0) << "still running";
  EXPECT_TRUE(v.boots[2].reason.empty());

  ASSERT_EQ(v.leds["GPIO6"].size(), 3u);
  EXPECT_DOUBLE_EQ(v.leds["GPIO6"][1].at, 1.0);
  EXPECT_EQ(v.leds["GPIO6"][2].level, 0);
  ASSERT_EQ(v.leds["GPIO7"].size(), 1u);
  EXPECT_EQ(v.leds.count("GPIO3"), 0u);

  ASSERT_EQ(v.sms.size(), 2u);
  EXPECT_TRUE(v.sms[0].incoming);
  EXPECT_EQ(v.sms[0].peer, "+919876543210");
  EXPECT_EQ(v.sms[0].text, "GET SLTM");
  EXPECT_FALSE(v.sms[1].incoming);
  EXPECT_EQ(v.sms[1].text, "SLTM : 10");

  ASSERT_EQ(v.starvations.size(), 1u);
  EXPECT_DOUBLE_EQ(v.starvations[0].at, 138.12);
  EXPECT_DOUBLE_EQ(v.lastTime, 301.5);

  // The page's view: read back by an independent JSON parser.
  auto json = nlohmann::json::parse(report::toJson(v));
  EXPECT_EQ(json["boots"][1]["reason"], "GPS LOCK ERROR");
  EXPECT_EQ(json["boots"][2]["end"], nullptr);
  EXPECT_EQ(json["leds"]["GPIO6"], nlohmann::json::parse("[[0,0],[1,1],[5,0]]"));
  EXPECT_EQ(json["sms"][1]["dir"], "out");
  EXPECT_DOUBLE_EQ(json["starvations"][0]["at"].get<double>(), 138.12);
  // The LED lines' last levels last until the module's latest device time.
  EXPECT_DOUBLE_EQ(json["now"].get<double>(), 301.5);
}

TEST(ModulePanel, ARootWithoutTracesIsEmpty) {
  vmtest::TempDir root;
  report::ModuleView v = report::readModule(root.path());
  EXPECT_TRUE(v.boots.empty());
  auto json = nlohmann::json::parse(report::toJson(v));
  EXPECT_EQ(json["now"], 0);
  EXPECT_TRUE(json["sms"].empty());
}

// An SMS text is UTF-8 (the module traces what the network delivered, decoded): it reaches the
// page as the same characters, not as an escape per byte; bytes that are not UTF-8 become U+FFFD.
struct SmsTextCase {
  const char* name;
  std::string traced;  // the text as sms.log has it
  std::string shown;   // the text the JSON holds, decoded
};

class ModulePanelSmsText : public ::testing::TestWithParam<SmsTextCase> {};

TEST_P(ModulePanelSmsText, ReachesTheJsonAsTheSameCharacters) {
  const SmsTextCase& c = GetParam();
  vmtest::TempDir root;
  write(root.path() / "trace/sms.log", "1.000 from=+1 index=1 text=" + c.traced + "\n");
  std::string text = report::toJson(report::readModule(root.path()));
  auto json = nlohmann::json::parse(text);  // throws on invalid UTF-8 or JSON
  EXPECT_EQ(json["sms"][0]["text"], c.shown);
  EXPECT_EQ(text.find("\\u00"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ModulePanelSmsText,
    ::testing::Values(SmsTextCase{"Ascii", "GET SLTM", "GET SLTM"},
                      SmsTextCase{"Latin", "Grüße, café", "Grüße, café"},
                      SmsTextCase{"Devanagari", "नमस्ते", "नमस्ते"},
                      SmsTextCase{"Emoji", "ok \xf0\x9f\x9a\x97", "ok \xf0\x9f\x9a\x97"},
                      SmsTextCase{"QuotesAndMarkup", "\"<b>\"\\", "\"<b>\"\\"},
                      SmsTextCase{"NotUtf8",
                                  "a\xff"
                                  "b",
                                  "a\xef\xbf\xbd"
                                  "b"},
                      SmsTextCase{"CutSequence", "caf\xc3", "caf\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
