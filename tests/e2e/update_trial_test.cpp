// Confirm-or-revert updates end to end through vmodule with real peers: the version file and the
// certificates from an HTTP server, signed images from an FTP server, mosquitto with mutual TLS
// and a UDP report server. A good 1.0.7 confirms itself; a 1.0.7 that cannot reach its broker, or
// restarts before it ever reports, is replaced by the kept 1.0.6, which never takes it again; so
// is an image that is not the version its manifest promised, by the loader's boot stage before it
// ever starts. Power cuts at the file calls of the swap, the confirmation, the revert and the
// boot stage's count and revert all end on an image that tracks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../host/exec_program.h"
#include "e2e_support.h"
#include "ftp_peer.h"
#include "module_fixture.h"
#include "ota_images.h"
#include "peers.h"
#include "pki.h"
#include "scripted_broker.h"
#include "settings_values.h"
#include "tls_peers.h"

namespace fs = std::filesystem;

namespace {

const std::string kOwner = "+919876543210";
const std::string kHost = "server.example.net";
const std::string kRemote = "/norvane/4G/pelmar/r2uvor_e2.bin";
const std::string kVersionPath = "TrackFirmware/norvane/4G/pelmar/version.txt";

bool sh(const std::string& command) {
  return std::system((emulation::emulatedCommand(command) + " >/dev/null 2>&1").c_str()) == 0;
}

class UpdateTrialE2E : public ::testing::Test {
 protected:
  const vmtest::Pki& pki = vmtest::Pki::shared();
  vmtest::TempDir dir;
  e2e::UdpServer reports{"ACK"};
  std::unique_ptr<e2e::HttpServer> http;
  const e2e::TlsIdentity tls = e2e::provisioningServer();
  std::unique_ptr<e2e::HttpServer> https;
  std::unique_ptr<e2e::FtpServer> ftp;
  std::unique_ptr<e2e::Mosquitto> broker;
  int brokerPort = 0;  // where the broker host is mapped: the fixture's broker unless set
  std::string oldImage;
  std::string newImage;

  // Serves `next` (a build of 1.0.7) as the update; a fresh module starts with `current`, a build
  // of 1.0.6.
  void serve(const fs::path& next, const fs::path& current = TRACKER_IMAGE_PATH) {
    serveMade([&](const std::string& pem) { return e2e::withSigningKey(next, pem); }, current);
  }
  // The same with the update's bytes made from the signing key's public half (a file that is no
  // build of ours needs no key put in).
  void serveMade(const std::function<std::string(const std::string& pem)>& make,
                 const fs::path& current = TRACKER_IMAGE_PATH) {
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir.path() / "keys");
    ASSERT_TRUE(sh("'" OTA_SIGN_PATH "' keygen '" + key() + "' '" + pub() + "'"));
    std::string pem = e2e::readFile(pub());
    oldImage = e2e::withSigningKey(current, pem);
    newImage = make(pem);
    e2e::writeFile(dir.path() / "tracker-1.0.6", oldImage);
    fs::permissions(dir.path() / "tracker-1.0.6", fs::perms::owner_all);

    e2e::certificateTree(httpRoot());
    fs::create_directories(httpRoot() / fs::path(kVersionPath).parent_path());
    e2e::writeFile(httpRoot() / kVersionPath, "1.0.7\n");
    http = std::make_unique<e2e::HttpServer>(httpRoot());
    https = std::make_unique<e2e::HttpServer>(httpRoot(), &tls);

    fs::path file = dir.path() / "ftp" / kRemote.substr(1);
    fs::create_directories(file.parent_path());
    e2e::writeFile(file, newImage);
    // Every next image the trials serve is a build of 1.0.7.
    ASSERT_TRUE(sh("'" OTA_SIGN_PATH "' sign '" + key() + "' '" + file.string() + "' 1.0.7 '" +
                   file.string() + ".sig'"));
    ftp = std::make_unique<e2e::FtpServer>(dir.path() / "ftp", SETTING_OTA_FTP_USER,
                                           SETTING_OTA_FTP_PASSWORD);
    broker = std::make_unique<e2e::Mosquitto>(pki, kHost);
  }

  std::string key() const { return (dir.path() / "keys/ota.pem").string(); }
  std::string pub() const { return (dir.path() / "keys/ota.pub").string(); }
  fs::path httpRoot() const { return dir.path() / "www"; }
  fs::path root() const { return dir.path() / "module"; }
  fs::path appDir() const { return root() / "data/azc/mod"; }
  std::string trace(const std::string& name) const {
    return e2e::readFile(root() / "trace" / name);
  }

  e2e::RunResult run(const std::string& extra, const std::string& forTime, int boots,
                     const std::vector<std::string>& runnerArgs = {}) {
    auto map = [](const std::string& from, int port) {
      return "map " + from + " 127.0.0.1:" + std::to_string(port) + "\n";
    };
    std::string scenario = map(kHost + ":80", http->port()) + map(kHost + ":443", https->port()) +
                           map(kHost + ":21", ftp->port()) +
                           map(kHost + ":8883", brokerPort != 0 ? brokerPort : broker->port()) +
                           map("203.0.113.10:4411", reports.port()) + "gnss ttff 30s\n" + extra;
    e2e::writeFile(dir.path() / "test.scn", scenario);
    std::vector<std::string> args{"--root",     root().string(),
                                  "--image",    (dir.path() / "tracker-1.0.6").string(),
                                  "--scenario", (dir.path() / "test.scn").string(),
                                  "--for",      forTime,
                                  "--boots",    std::to_string(boots)};
    args.insert(args.end(), runnerArgs.begin(), runnerArgs.end());
    e2e::RunResult r = e2e::vmodule(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }

  // The image version each boot started, and when.
  std::vector<std::string> bootImages() const { return e2e::bootImages(trace("boots.log")); }
  std::vector<double> bootStarts() const {
    std::vector<double> t;
    for (const auto& line : e2e::lines(trace("boots.log"))) {
      if (line.find(" start image ") != std::string::npos) t.push_back(e2e::traceTime(line));
    }
    return t;
  }
  int imageDownloads() const { return e2e::occurrences(ftp->log(), "<- RETR " + kRemote + "\n"); }
  std::vector<std::string> replies() const { return e2e::smsSent(root()); }
};

TEST_F(UpdateTrialE2E, AGoodUpdateConfirmsItselfAndStaysForTheDay) {
  serve(TRACKER_NEXT_IMAGE_PATH);
  e2e::RunResult r =
      run("sms 25h +919876543210 \"UPDATE STATE\"\n"
          "sms 25h +919876543210 \"SW VERSION\"\n",
          "25h10m", 6);
  EXPECT_EQ(bootImages(), (std::vector<std::string>{"1.0.6", "1.0.7"})) << trace("boots.log");
  std::vector<std::string> boots = e2e::bootLogs(r.out);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_NE(boots[0].find("Version 1.0.6 kept as /data/azc/mod/kept_app.bin"), std::string::npos);
  // The loader's stage counted the boot before 1.0.7 started; the firmware only reads the count.
  EXPECT_NE(trace("boots.log")
                .find("boot 2 stage: Update 1.0.7 on trial: boot counted, 2 boots "
                      "left\n"),
            std::string::npos)
      << trace("boots.log");
  EXPECT_NE(boots[1].find("Update 1.0.7 on trial: 2 boots left, 0 of 1800 s used"),
            std::string::npos);
  EXPECT_NE(boots[1].find("Update 1.0.7 confirmed: it reported and published a keep-alive\r\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("not confirmed"), std::string::npos);
  EXPECT_FALSE(fs::exists(appDir() / "kept_app.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "update_trial.txt"));
  EXPECT_FALSE(fs::exists(appDir() / "update_refused.txt"));
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == newImage);
  EXPECT_EQ(replies(), (std::vector<std::string>{"to=" + kOwner + " text=UPDATE STATE : confirmed",
                                                 "to=" + kOwner + " text=SW VERSION : 1.0.7"}));
  EXPECT_EQ(imageDownloads(), 1);
}

TEST_F(UpdateTrialE2E, AnUpdateThatCannotReachItsBrokerRevertsAndIsNeverTakenAgain) {
  serve(TRACKER_LOST_BROKER_IMAGE_PATH);
  e2e::RunResult r = run("sms 3h +919876543210 \"UPDATE STATE\"\n", "3h10m", 12);
  std::vector<std::string> images = bootImages();
  std::vector<double> starts = bootStarts();
  ASSERT_GE(images.size(), 3u) << trace("boots.log");
  EXPECT_EQ(images[0], "1.0.6");
  EXPECT_EQ(images[1], "1.0.7");
  // 1.0.7 boots until its trial time is used up (its keep-alives fail and restart it), then
  // 1.0.6 runs again for good.
  size_t back = 2;
  while (back < images.size() && images[back] == "1.0.7") ++back;
  ASSERT_LT(back, images.size()) << trace("boots.log");
  for (size_t i = back; i < images.size(); ++i) EXPECT_EQ(images[i], "1.0.6") << trace("boots.log");
  EXPECT_LE(back - 1, 3u) << "at most its trial boots";
  // Within the trial time, 30 min of 1.0.7's own running: the time is kept on flash once a
  // minute, so a restart may give back up to a minute of it, and each reboot takes 3 s.
  EXPECT_LT(starts[back] - starts[1], 1800 + 63.0 * (back - 1) + 60) << trace("boots.log");
  EXPECT_NE(r.out.find("Update to 1.0.7 not confirmed: no keep-alive published in its trial "
                       "time. Putting 1.0.6 back\r\n"),
            std::string::npos)
      << trace("boots.log");
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == oldImage);
  EXPECT_FALSE(fs::exists(appDir() / "kept_app.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "update_trial.txt"));
  EXPECT_EQ(e2e::readFile(appDir() / "update_refused.txt"), "1.0.7 1.0.6\n");
  // The boots of 1.0.6 that follow see 1.0.7 offered and leave it.
  std::vector<std::string> logs = e2e::bootLogs(r.out);
  ASSERT_EQ(logs.size(), images.size());
  EXPECT_NE(logs[back].find("Firmware Version 1.0.7\n was reverted before, no update\r\n"),
            std::string::npos);
  EXPECT_EQ(imageDownloads(), 1);
  EXPECT_EQ(replies(),
            (std::vector<std::string>{"to=" + kOwner + " text=UPDATE STATE : reverted 1.0.7"}));
}

TEST_F(UpdateTrialE2E, AnUpdateThatRestartsBeforeItEverReportsRevertsOnceItsBootsRunOut) {
  serve(TRACKER_LOST_REPORTS_IMAGE_PATH);
  e2e::RunResult r = run("", "90m", 12);
  std::vector<std::string> images = bootImages();
  // 1.0.6 swaps; 1.0.7 fails its reports, restarts after 31 of them, three boots in a row, each
  // counted by the loader's stage before it starts; at the fourth power-up the stage finds no
  // boot left and puts 1.0.6 back before any of 1.0.7 runs.
  ASSERT_GE(images.size(), 5u) << trace("boots.log");
  EXPECT_EQ(std::vector<std::string>(images.begin(), images.begin() + 5),
            (std::vector<std::string>{"1.0.6", "1.0.7", "1.0.7", "1.0.7", "1.0.6"}))
      << trace("boots.log");
  for (size_t i = 5; i < images.size(); ++i) EXPECT_EQ(images[i], "1.0.6");
  EXPECT_NE(trace("boots.log")
                .find("boot 5 stage: Update to 1.0.7 not confirmed: its boots ran "
                      "out. Putting 1.0.6 back\n"),
            std::string::npos)
      << trace("boots.log");
  EXPECT_NE(r.err.find("boot 5 stage: Update to 1.0.7 not confirmed: its boots ran out. Putting "
                       "1.0.6 back\n"),
            std::string::npos)
      << r.err;
  std::vector<std::string> logs = e2e::bootLogs(r.out);
  ASSERT_GE(logs.size(), 5u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(logs[i].find("Restarting Device, Reason: NETWORK ERROR !!!"), std::string::npos);
    EXPECT_EQ(logs[i].find("UDP message Received"), std::string::npos);
  }
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == oldImage);
  EXPECT_EQ(e2e::readFile(appDir() / "update_refused.txt"), "1.0.7 1.0.6\n");
  EXPECT_EQ(imageDownloads(), 1);
  // The kept 1.0.6 leaves 1.0.7 alone and tracks: its reports reach the server.
  EXPECT_NE(logs[4].find("Firmware Version 1.0.7\n was reverted before, no update\r\n"),
            std::string::npos);
  EXPECT_NE(logs[4].find("UDP message Received : ACK"), std::string::npos);
}

TEST_F(UpdateTrialE2E, AnImageThatIsNotThePromisedVersionNeverStartsAndIsNotFetchedAgain) {
  // A signed 1.0.6 (another build of it) under a manifest of 1.0.7: before the stage, the swapped
  // image took itself for the kept one, dropped the record, and fetched 1.0.7 again every boot.
  serve(TRACKER_PLAIN_IMAGE_PATH);
  e2e::RunResult r = run("", "20m", 6);
  std::vector<std::string> images = bootImages();
  ASSERT_GE(images.size(), 2u) << trace("boots.log");
  for (const auto& v : images) EXPECT_EQ(v, "1.0.6");
  EXPECT_NE(trace("boots.log")
                .find("boot 2 stage: Update to 1.0.7 not confirmed: it runs version "
                      "1.0.6, not the promised 1.0.7. Putting 1.0.6 back\n"),
            std::string::npos)
      << trace("boots.log");
  std::vector<std::string> logs = e2e::bootLogs(r.out);
  ASSERT_GE(logs.size(), 2u);
  EXPECT_NE(logs[0].find("Version 1.0.6 kept as /data/azc/mod/kept_app.bin"), std::string::npos);
  // The image the stage put back is the kept one, with its trials: the plain build never ran.
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == oldImage);
  EXPECT_EQ(r.out.find("Version 1.0.6 runs, no update on trial"), std::string::npos);
  EXPECT_NE(logs[1].find("Firmware Version 1.0.7\n was reverted before, no update\r\n"),
            std::string::npos);
  EXPECT_EQ(imageDownloads(), 1);
  EXPECT_EQ(e2e::readFile(appDir() / "update_refused.txt"), "1.0.7 1.0.6\n");
  EXPECT_FALSE(fs::exists(appDir() / "kept_app.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "update_trial.txt"));
  EXPECT_NE(logs.back().find("UDP message Received : ACK"), std::string::npos);
}

// ---- bad images through the real update path ----

struct BadImageCase {
  const char* name;
  // The update's bytes, signed as 1.0.7, from the signing key's public half.
  std::string (*make)(const std::string& pem);
  const char* scenario;  // added to the fixture's
  const char* forTime;
  std::vector<std::string> runnerArgs;
  bool silentBroker = false;  // every session goes silent once it is up
};

void PrintTo(const BadImageCase& c, std::ostream* os) { *os << c.name; }

class UpdateTrialE2EBadImage : public UpdateTrialE2E,
                               public ::testing::WithParamInterface<BadImageCase> {};

// Whatever the signed image does wrong, the module ends on the kept 1.0.6, tracking, with 1.0.7
// refused and downloaded once; the bad image starts at most its trial's boots.
TEST_P(UpdateTrialE2EBadImage, EndsOnTheKeptImageTrackingWithTheVersionRefusedAndFetchedOnce) {
  const BadImageCase& c = GetParam();
  serveMade(c.make);
  std::unique_ptr<e2e::ScriptedBroker> silent;
  if (c.silentBroker) {
    silent = std::make_unique<e2e::ScriptedBroker>(pki, kHost, std::vector<std::string>{}, 1000);
    brokerPort = silent->port();
  }
  e2e::RunResult r = run(c.scenario, c.forTime, 40, c.runnerArgs);
  std::vector<std::string> images = bootImages();
  ASSERT_GE(images.size(), 2u) << trace("boots.log");
  EXPECT_EQ(images.front(), "1.0.6");
  size_t back = 1;
  while (back < images.size() && images[back] != "1.0.6") ++back;
  ASSERT_LT(back, images.size()) << "never back on 1.0.6:\n" << trace("boots.log");
  EXPECT_LE(back - 1, static_cast<size_t>(SETTING_UPDATE_TRIAL_BOOTS)) << trace("boots.log");
  for (size_t i = back; i < images.size(); ++i) EXPECT_EQ(images[i], "1.0.6") << trace("boots.log");
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == oldImage);
  EXPECT_EQ(e2e::readFile(appDir() / "update_refused.txt"), "1.0.7 1.0.6\n");
  EXPECT_FALSE(fs::exists(appDir() / "kept_app.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "update_trial.txt"));
  EXPECT_EQ(imageDownloads(), 1);
  std::vector<std::string> logs = e2e::bootLogs(r.out);
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("Firmware Version 1.0.7\n was reverted before, no update\r\n"),
            std::string::npos);
  EXPECT_NE(logs.back().find("UDP message Received : ACK"), std::string::npos)
      << "the kept image tracks";
}

std::string abortsAtStart(const std::string&) { return e2e::readFile(ABORTING_IMAGE_PATH); }
std::string notAnExecutable(const std::string&) {
  return std::string(4096, 'x') + "\nsigned, but no program\n";
}
// Cut inside its code: the part an image loads first is far longer than this.
std::string truncatedExecutable(const std::string& pem) {
  return e2e::withSigningKey(TRACKER_NEXT_IMAGE_PATH, pem).substr(0, 256 * 1024);
}
std::string hangsBeforeItsFirstPulse(const std::string&) {
  return e2e::readFile(SPINNING_IMAGE_PATH);
}
// These two answer the loader as 1.0.7: only their boots, counted outside them, give them away.
std::string saysItIsTheNewVersionThenAborts(const std::string&) {
  return e2e::readFile(FALSE_START_ABORT_IMAGE_PATH);
}
std::string saysItIsTheNewVersionThenHangs(const std::string&) {
  return e2e::readFile(FALSE_START_SPIN_IMAGE_PATH);
}
std::string goodBuild(const std::string& pem) {
  return e2e::withSigningKey(TRACKER_NEXT_IMAGE_PATH, pem);
}
std::string neverReports(const std::string& pem) {
  return e2e::withSigningKey(TRACKER_LOST_REPORTS_IMAGE_PATH, pem);
}

// The fixture's scenario watches no watchdog; these do, as the embedded default does, so that a
// dead or hung image is reset instead of leaving the module off.
INSTANTIATE_TEST_SUITE_P(
    Images, UpdateTrialE2EBadImage,
    ::testing::Values(
        BadImageCase{"aborts_at_start", abortsAtStart, "watchdog-tolerance 300s\n", "3h", {}},
        BadImageCase{"signed_file_that_is_no_executable",
                     notAnExecutable,
                     "watchdog-tolerance 300s\n",
                     "3h",
                     {}},
        BadImageCase{
            "truncated_executable", truncatedExecutable, "watchdog-tolerance 300s\n", "3h", {}},
        BadImageCase{"hangs_before_its_first_pulse",
                     hangsBeforeItsFirstPulse,
                     "watchdog-tolerance 300s\n",
                     "3h",
                     {"--hang-after", "1s"}},
        BadImageCase{"answers_as_1_0_7_then_aborts",
                     saysItIsTheNewVersionThenAborts,
                     "watchdog-tolerance 300s\n",
                     "3h",
                     {}},
        BadImageCase{"answers_as_1_0_7_then_hangs",
                     saysItIsTheNewVersionThenHangs,
                     "watchdog-tolerance 300s\n",
                     "3h",
                     {"--hang-after", "1s"}},
        // A good build whose broker takes every session and then answers nothing: its
        // keep-alives leave the modem, but no broker ever shows it took one.
        BadImageCase{"its_broker_goes_silent_in_every_session",
                     goodBuild,
                     "watchdog-tolerance 300s\nreply-grace 20ms\n",
                     "1h",
                     {},
                     true},
        // Its reports go where nothing answers: sent, never delivered, so never confirmed.
        BadImageCase{
            "pulses_but_its_reports_reach_no_one",
            neverReports,
            "watchdog-tolerance 300s\nreply-grace 20ms\nmap 203.0.113.99:4411 127.0.0.1:9\n",
            "3h",
            {}}),
    [](const ::testing::TestParamInfo<BadImageCase>& info) { return info.param.name; });

TEST_F(UpdateTrialE2E, WithTrialsOffTheNewImageReplacesTheOldOneForGood) {
  // The faulty image, which a trial would refuse, swapped in by a build without trials.
  serve(TRACKER_LOST_REPORTS_IMAGE_PATH, TRACKER_PLAIN_IMAGE_PATH);
  e2e::RunResult r = run("", "40m", 6);
  std::vector<std::string> images = bootImages();
  ASSERT_GE(images.size(), 2u);
  EXPECT_EQ(images[0], "1.0.6");
  for (size_t i = 1; i < images.size(); ++i) EXPECT_EQ(images[i], "1.0.7") << trace("boots.log");
  std::vector<std::string> logs = e2e::bootLogs(r.out);
  EXPECT_EQ(logs[0].find(" kept as "), std::string::npos);
  EXPECT_NE(logs[0].find("Renaming /data/azc/mod/r2uvor_e2.bin to /data/azc/mod/r2odid.bin"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(appDir() / "kept_app.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "update_trial.txt"));
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == newImage);
}

// ---- power cuts at the file calls of the swap, the confirmation, the revert and the stage ----

// Good: a 1.0.7 that confirms. Revert: one that cannot reach its broker, which the firmware
// reverts when its trial time runs out. BootsRunOut: one that restarts before it reports, which
// the stage reverts once its boots are spent. NotPromised: a 1.0.6 signed as 1.0.7, which the
// stage reverts at once.
enum class Flow { Good, Revert, BootsRunOut, NotPromised };
// The stage's steps run before the boot they are numbered with, its calls numbered apart.
enum class Step { Swap, Confirm, Revert, StageCount, StageRevert };

struct CutCase {
  const char* name;
  Flow flow;
  Step step;
  const char* call;
  // Which call of its kind in the step's boot: 0 the last, 1 the one before ... Copy positions
  // are counted in chunks of the kept image's copy.
  int fromLast;
  int copyChunksFromLast;  // added to fromLast: the copy's chunks times this factor (0 or 1/2)
  bool after;
};

constexpr int kHalf = -2;  // copyChunksFromLast: half of the copy's chunks
constexpr int kCopyChunkBytes = 4096;
// The stage hashes an image 64 KiB at a time.
constexpr int kHashHalf = -3;  // copyChunksFromLast: half of the stage's reads of the image
constexpr int kStageHashChunkBytes = 64 * 1024;

class UpdateTrialE2EPowerCut : public UpdateTrialE2E,
                               public ::testing::WithParamInterface<CutCase> {
 protected:
  // Calls of each kind per boot, from ROOT/trace/files.log and the boots' start times (the
  // stage's calls of a boot come at its start).
  std::vector<std::map<std::string, int>> callsPerBoot() const {
    std::vector<double> starts = bootStarts();
    std::vector<std::map<std::string, int>> calls(starts.size());
    for (const auto& line : e2e::lines(trace("files.log"))) {
      double t = e2e::traceTime(line);
      size_t boot = 0;
      while (boot + 1 < starts.size() && t >= starts[boot + 1]) ++boot;
      std::string name = line.substr(line.find(' ') + 1);
      name = name.substr(0, name.find(' '));
      ++calls[boot][name];
    }
    return calls;
  }
  // The boot a step ran in: the swap in the first, the confirmation and the stage's first count
  // in the second, the revert in the one that put 1.0.6 back (the firmware's by its log, the
  // stage's by its line in boots.log).
  size_t stepBoot(Step step, const std::string& out) const {
    if (step == Step::Swap) return 0;
    if (step == Step::Confirm || step == Step::StageCount) return 1;
    if (step == Step::StageRevert) {
      size_t started = 0;
      for (const auto& line : e2e::lines(trace("boots.log"))) {
        if (line.find(" stage: Update to 1.0.7 not confirmed") != std::string::npos) return started;
        if (line.find(" start image ") != std::string::npos) ++started;
      }
      return started + 1;
    }
    std::vector<std::string> logs = e2e::bootLogs(out);
    for (size_t i = 0; i < logs.size(); ++i) {
      if (logs[i].find("Putting 1.0.6 back") != std::string::npos) return i;
    }
    return logs.size();
  }
};

TEST_P(UpdateTrialE2EPowerCut, EveryBootStartsAnImageThatTracks) {
  const CutCase& c = GetParam();
  const std::map<Flow, std::pair<fs::path, std::string>> flows = {
      {Flow::Good, {TRACKER_NEXT_IMAGE_PATH, "20m"}},
      {Flow::Revert, {TRACKER_LOST_BROKER_IMAGE_PATH, "50m"}},
      {Flow::BootsRunOut, {TRACKER_LOST_REPORTS_IMAGE_PATH, "90m"}},
      {Flow::NotPromised, {TRACKER_PLAIN_IMAGE_PATH, "20m"}}};
  serve(flows.at(c.flow).first);
  const std::string forTime = flows.at(c.flow).second;

  // A run without a cut shows the numbers of the step's calls; the run that follows, on a fresh
  // root, cuts at one of them.
  e2e::RunResult reference = run("trace-file-calls\n", forTime, 12);
  size_t boot = stepBoot(c.step, reference.out);
  std::vector<std::map<std::string, int>> calls = callsPerBoot();
  ASSERT_LT(boot, calls.size()) << trace("boots.log");
  int chunks = static_cast<int>((oldImage.size() + kCopyChunkBytes - 1) / kCopyChunkBytes);
  int hashReads = static_cast<int>(newImage.size() / kStageHashChunkBytes + 1);
  int back = c.fromLast + (c.copyChunksFromLast == kHalf       ? chunks / 2
                           : c.copyChunksFromLast == kHashHalf ? hashReads / 2
                                                               : c.copyChunksFromLast * chunks);
  int nth = calls[boot][c.call] - back;
  ASSERT_GE(nth, 1) << c.call << " in boot " << boot + 1;
  std::string cut = std::string("power-cut ") + (c.after ? "after " : "before ") + c.call +
                    " nth " + std::to_string(nth);

  // On a fresh root the boots before the step's run as before, then the step's boot (the first
  // of the next run, where call numbers start again) is cut.
  fs::remove_all(root());
  ftp = std::make_unique<e2e::FtpServer>(dir.path() / "ftp", SETTING_OTA_FTP_USER,
                                         SETTING_OTA_FTP_PASSWORD);
  if (boot > 0) run("", forTime, static_cast<int>(boot));
  ASSERT_EQ(bootImages().size(), boot);
  e2e::RunResult r = run(cut + "\n", forTime, 14);
  std::string boots = trace("boots.log");
  ASSERT_NE(boots.find("end reason power cut"), std::string::npos) << cut << "\n" << boots;
  std::vector<std::string> images = bootImages();
  for (const auto& v : images) EXPECT_TRUE(v == "1.0.6" || v == "1.0.7") << boots;
  EXPECT_EQ(boots.find("not bootable"), std::string::npos) << boots;
  EXPECT_EQ(boots.find("no image"), std::string::npos) << boots;
  std::vector<std::string> logs = e2e::bootLogs(r.out);
  ASSERT_FALSE(logs.empty());
  // The update ends as it would have without the cut, with nothing of the trial left.
  if (c.flow == Flow::Good) {
    EXPECT_EQ(images.back(), "1.0.7") << boots;
    EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == newImage);
    EXPECT_EQ(r.out.find("not confirmed"), std::string::npos);
  } else {
    EXPECT_EQ(images.back(), "1.0.6") << boots;
    EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == oldImage);
    EXPECT_EQ(e2e::readFile(appDir() / "update_refused.txt"), "1.0.7 1.0.6\n");
  }
  EXPECT_FALSE(fs::exists(appDir() / "kept_app.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "update_trial.txt"));
  EXPECT_NE(logs.back().find("UDP message Received : ACK"), std::string::npos)
      << "the last boot tracks";
  if (c.step == Step::StageCount || c.step == Step::StageRevert) {
    // The stage's cut ends its boot before any image starts; the image's own calls are not cut.
    EXPECT_NE(trace("powercut.log").find(cut), std::string::npos);
    EXPECT_NE(r.err.find("stage: power cut: " + cut), std::string::npos) << r.err;
    // No path of the stage fetches the same version again.
    EXPECT_EQ(imageDownloads(), 1) << boots;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateTrialE2EPowerCut,
    ::testing::Values(
        // The swap: the running image is copied a chunk at a time (a read, then its write), the
        // trial record written and renamed into place, then the new image renamed over the old.
        CutCase{"SwapOpensTheRunningImage", Flow::Good, Step::Swap, "m2mb_fs_open", 2, 0, false},
        CutCase{"SwapBeginsTheCopy", Flow::Good, Step::Swap, "m2mb_fs_read", 0, 1, false},
        CutCase{"SwapCopyHalfWay", Flow::Good, Step::Swap, "m2mb_fs_read", 0, kHalf, false},
        CutCase{"SwapCopiedItsLastChunk", Flow::Good, Step::Swap, "m2mb_fs_read", 0, 0, false},
        CutCase{"SwapClosedTheKeptImage", Flow::Good, Step::Swap, "m2mb_fs_close", 1, 0, true},
        CutCase{"SwapOpenedTheTrialRecord", Flow::Good, Step::Swap, "m2mb_fs_open", 0, 0, true},
        CutCase{"SwapWroteTheTrialRecord", Flow::Good, Step::Swap, "m2mb_fs_close", 0, 0, true},
        CutCase{"SwapRenamedTheTrialRecord", Flow::Good, Step::Swap, "m2mb_fs_rename", 1, 0, true},
        CutCase{"SwapBeforeTheImageRename", Flow::Good, Step::Swap, "m2mb_fs_rename", 0, 0, false},
        CutCase{"SwapAfterTheImageRename", Flow::Good, Step::Swap, "m2mb_fs_rename", 0, 0, true},
        // The confirmation: the record goes, then the kept image.
        CutCase{"ConfirmBeforeTheRecordGoes", Flow::Good, Step::Confirm, "m2mb_fs_unlink", 1, 0,
                false},
        CutCase{"ConfirmAfterTheRecordGoes", Flow::Good, Step::Confirm, "m2mb_fs_unlink", 1, 0,
                true},
        CutCase{"ConfirmAfterTheKeptImageGoes", Flow::Good, Step::Confirm, "m2mb_fs_unlink", 0, 0,
                true},
        // The revert: the record marked with no boots left, the version refused, the kept image
        // renamed back, the record removed.
        CutCase{"RevertMarkedTheRecord", Flow::Revert, Step::Revert, "m2mb_fs_rename", 2, 0, true},
        CutCase{"RevertRefusedTheVersion", Flow::Revert, Step::Revert, "m2mb_fs_rename", 1, 0,
                true},
        CutCase{"RevertBeforeTheKeptImageIsBack", Flow::Revert, Step::Revert, "m2mb_fs_rename", 0,
                0, false},
        CutCase{"RevertAfterTheKeptImageIsBack", Flow::Revert, Step::Revert, "m2mb_fs_rename", 0, 0,
                true},
        CutCase{"RevertAfterTheRecordGoes", Flow::Revert, Step::Revert, "m2mb_fs_unlink", 0, 0,
                true},
        // The stage's count before the first boot of 1.0.7: the record read (a read, then the one
        // that finds its end), the counted one written to a temporary file, flushed and renamed
        // over it.
        CutCase{"StageCountOpensTheRecord", Flow::Good, Step::StageCount, "stage_open", 1, 0,
                false},
        CutCase{"StageCountReadTheRecord", Flow::Good, Step::StageCount, "stage_read", 0, 0, true},
        CutCase{"StageCountClosedTheRecord", Flow::Good, Step::StageCount, "stage_close", 1, 0,
                true},
        CutCase{"StageCountOpenedTheNewRecord", Flow::Good, Step::StageCount, "stage_open", 0, 0,
                true},
        CutCase{"StageCountWroteTheNewRecord", Flow::Good, Step::StageCount, "stage_write", 0, 0,
                true},
        CutCase{"StageCountFlushedTheNewRecord", Flow::Good, Step::StageCount, "stage_fsync", 0, 0,
                true},
        CutCase{"StageCountClosedTheNewRecord", Flow::Good, Step::StageCount, "stage_close", 0, 0,
                true},
        CutCase{"StageCountBeforeTheRename", Flow::Good, Step::StageCount, "stage_rename", 0, 0,
                false},
        CutCase{"StageCountAfterTheRename", Flow::Good, Step::StageCount, "stage_rename", 0, 0,
                true},
        // The stage's revert once the boots are spent: the record marked with no boots left, the
        // version refused (each a temporary file written, flushed, renamed), the kept image renamed
        // back, the folder flushed, the record removed.
        CutCase{"StageRevertBeforeTheMark", Flow::BootsRunOut, Step::StageRevert, "stage_write", 1,
                0, false},
        CutCase{"StageRevertMarkedTheRecord", Flow::BootsRunOut, Step::StageRevert, "stage_rename",
                2, 0, true},
        CutCase{"StageRevertOpensTheRefusal", Flow::BootsRunOut, Step::StageRevert, "stage_open", 1,
                0, false},
        CutCase{"StageRevertWroteTheRefusal", Flow::BootsRunOut, Step::StageRevert, "stage_write",
                0, 0, true},
        CutCase{"StageRevertFlushedTheRefusal", Flow::BootsRunOut, Step::StageRevert, "stage_fsync",
                1, 0, true},
        CutCase{"StageRevertClosedTheRefusal", Flow::BootsRunOut, Step::StageRevert, "stage_close",
                1, 0, true},
        CutCase{"StageRevertRefusedTheVersion", Flow::BootsRunOut, Step::StageRevert,
                "stage_rename", 1, 0, true},
        CutCase{"StageRevertBeforeTheKeptImageIsBack", Flow::BootsRunOut, Step::StageRevert,
                "stage_rename", 0, 0, false},
        CutCase{"StageRevertAfterTheKeptImageIsBack", Flow::BootsRunOut, Step::StageRevert,
                "stage_rename", 0, 0, true},
        CutCase{"StageRevertFlushedTheFolder", Flow::BootsRunOut, Step::StageRevert, "stage_fsync",
                0, 0, true},
        CutCase{"StageRevertBeforeTheRecordGoes", Flow::BootsRunOut, Step::StageRevert,
                "stage_unlink", 0, 0, false},
        CutCase{"StageRevertAfterTheRecordGoes", Flow::BootsRunOut, Step::StageRevert,
                "stage_unlink", 0, 0, true},
        // The stage's revert of an image that is not the promised version: the image hashed
        // first (and again after a cut), then the same revert.
        CutCase{"StageHashingTheImage", Flow::NotPromised, Step::StageRevert, "stage_read", 0,
                kHashHalf, true},
        CutCase{"StageNotPromisedMarkedTheRecord", Flow::NotPromised, Step::StageRevert,
                "stage_rename", 2, 0, true},
        CutCase{"StageNotPromisedBeforeTheKeptImageIsBack", Flow::NotPromised, Step::StageRevert,
                "stage_rename", 0, 0, false},
        CutCase{"StageNotPromisedAfterTheKeptImageIsBack", Flow::NotPromised, Step::StageRevert,
                "stage_rename", 0, 0, true},
        CutCase{"StageNotPromisedAfterTheRecordGoes", Flow::NotPromised, Step::StageRevert,
                "stage_unlink", 0, 0, true}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
