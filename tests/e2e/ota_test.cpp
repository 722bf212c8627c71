// Over-the-air update end to end through vmodule: the version file from a real HTTP server, the
// 1.0.7 image and its signed manifest from a real FTP server, the swap, and the next boot running
// 1.0.7; refusals that keep 1.0.6 running; power cuts at every file-system step of the swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../host/exec_program.h"
#include "e2e_support.h"
#include "ftp_peer.h"
#include "module_fixture.h"
#include "ota_images.h"
#include "settings_values.h"
#include "tls_peers.h"

namespace fs = std::filesystem;

namespace {

// "<remote> <percent, two decimals>% <bytes>\r": one progress line of the download.
bool isProgressLine(const std::string& line, const std::string& remote) {
  if (line.rfind(remote + " ", 0) != 0 || line.empty() || line.back() != '\r') return false;
  std::string rest = line.substr(remote.size(), line.size() - remote.size() - 1);
  size_t i = rest.find_first_not_of(' ');
  size_t dot = rest.find('.', i);
  size_t pct = rest.find("% ", i);
  if (i == std::string::npos || dot == std::string::npos || pct != dot + 3) return false;
  auto digits = [&](size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t k = from; k < to; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(rest[k]))) return false;
    }
    return true;
  };
  return digits(i, dot) && digits(dot + 1, pct) && digits(pct + 2, rest.size());
}

const std::string kOwner = "+919876543210";
const std::string kDefaultRemote = "/norvane/4G/pelmar/r2uvor_e2.bin";
const std::string kVersionPath = "TrackFirmware/norvane/4G/pelmar/version.txt";
// The first run is over: the one-time modem set-up and the certificate provisioning are skipped,
// so that a boot goes straight from the update check to the tracking loop.
const std::string kConfigAfterFirstRun("\x01\x00\x0a\x00", 4);

bool sh(const std::string& command) {
  return std::system((emulation::emulatedCommand(command) + " >/dev/null 2>&1").c_str()) == 0;
}

// pyftpdlib serving one folder whose ".bin" files come out cut at half their size, while SIZE
// still reports the whole file: a transfer that ends early but is reported complete.
constexpr const char* kTruncatingServer = R"(
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
host, port, folder, user, password = sys.argv[1:6]
class Half:
    def __init__(self, f):
        self._f = f
        self._left = os.fstat(f.fileno()).st_size // 2
    def read(self, n=-1):
        if n < 0 or n > self._left:
            n = self._left
        data = self._f.read(n)
        self._left -= len(data)
        return data
    def __getattr__(self, name):
        return getattr(self._f, name)
class Fs(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        return Half(f) if filename.endswith('.bin') else f
auth = DummyAuthorizer()
auth.add_user(user, password, folder, perm="elr")
class Handler(FTPHandler):
    authorizer = auth
    abstracted_fs = Fs
    use_sendfile = False
FTPServer((host, int(port)), Handler).serve_forever()
)";

// pyftpdlib serving one folder, hostile in one of two ways. "grow.sig", "grow.bin": the files of
// that ending come out with `extra` more bytes than SIZE reports, as if they grew during the
// transfer. "quote": SIZE is refused with a reply that quotes the password the server was given,
// wrapped in ANSI colour codes.
constexpr const char* kHostileServer = R"(
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
host, port, folder, user, password, mode, extra = sys.argv[1:8]
class Grown:
    def __init__(self, f):
        self._f = f
        self._extra = int(extra)
    def read(self, n=-1):
        data = self._f.read(n)
        if not data and self._extra > 0:
            data = b"G" * min(self._extra, 65536)
            self._extra -= len(data)
        return data
    def __getattr__(self, name):
        return getattr(self._f, name)
class Fs(AbstractedFS):
    def open(self, filename, mode_):
        f = super().open(filename, mode_)
        grows = mode.startswith("grow") and filename.endswith(mode[4:])
        return Grown(f) if grows else f
auth = DummyAuthorizer()
auth.add_user(user, password, folder, perm="elr")
class Handler(FTPHandler):
    authorizer = auth
    abstracted_fs = Fs
    use_sendfile = False
    auth_failed_timeout = 0
    def ftp_SIZE(self, path):
        if mode == "quote":
            self.respond("550 \x1b[31mNo such file for " + user + " with password " + password +
                         "\x1b[0m")
        else:
            super().ftp_SIZE(path)
FTPServer((host, int(port)), Handler).serve_forever()
)";

// A module root whose update server (HTTP and FTP) is mapped to real peers on loopback.
class OtaE2E : public ::testing::Test {
 protected:
  vmtest::TempDir dir;

  void SetUp() override {
    fs::create_directories(keys());
    ASSERT_TRUE(sh(std::string("'") + OTA_SIGN_PATH + "' keygen '" + (keys() / "ota.pem").string() +
                   "' '" + (keys() / "ota.pub").string() + "'"));
    std::string pub = e2e::readFile(keys() / "ota.pub");
    ASSERT_NE(pub.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    oldImage = e2e::withSigningKey(TRACKER_IMAGE_PATH, pub);
    newImage = e2e::withSigningKey(TRACKER_NEXT_IMAGE_PATH, pub);
    e2e::writeFile(dir.path() / "tracker-1.0.6", oldImage);
    fs::permissions(dir.path() / "tracker-1.0.6", fs::perms::owner_all);

    fs::create_directories(httpRoot() / fs::path(kVersionPath).parent_path());
    e2e::writeFile(httpRoot() / kVersionPath, "1.0.7\n");
    http = std::make_unique<e2e::HttpServer>(httpRoot());
    publish(kDefaultRemote, newImage);

    fs::create_directories(appDir());
    e2e::writeFile(appDir() / "config.txt", kConfigAfterFirstRun);
  }

  fs::path keys() const { return dir.path() / "keys"; }
  fs::path httpRoot() const { return dir.path() / "http"; }
  fs::path ftpRoot() const { return dir.path() / "ftp"; }
  fs::path root() const { return dir.path() / "module"; }
  fs::path appDir() const { return root() / "data/azc/mod"; }
  std::string trace(const std::string& name) const {
    return e2e::readFile(root() / "trace" / name);
  }

  // Puts an image and its manifest for `version` (made with ota_sign) on the FTP server.
  void publish(const std::string& remote, const std::string& image,
               const std::string& version = "1.0.7") {
    fs::path file = ftpRoot() / remote.substr(1);
    fs::create_directories(file.parent_path());
    e2e::writeFile(file, image);
    ASSERT_TRUE(sh(std::string("'") + OTA_SIGN_PATH + "' sign '" + (keys() / "ota.pem").string() +
                   "' '" + file.string() + "' " + version + " '" + file.string() + ".sig'"));
  }
  fs::path served(const std::string& remote) const { return ftpRoot() / remote.substr(1); }

  void startFtp(const std::string& password = SETTING_OTA_FTP_PASSWORD) {
    ftp = std::make_unique<e2e::FtpServer>(ftpRoot(), SETTING_OTA_FTP_USER, password);
    ftpPort = ftp->port();
  }

  // Runs vmodule on the scenario `extra` plus the update server's map.
  e2e::RunResult run(const std::string& extra, const std::string& forTime, int boots) {
    std::string scenario =
        "map " SETTING_UPDATE_SERVER_HOST ":80 127.0.0.1:" + std::to_string(http->port()) + "\n";
    if (ftpPort != 0) {
      scenario +=
          "map " SETTING_UPDATE_SERVER_HOST ":21 127.0.0.1:" + std::to_string(ftpPort) + "\n";
    }
    scenario += "gnss ttff 30s\n" + extra;
    e2e::writeFile(dir.path() / "test.scn", scenario);
    e2e::RunResult r =
        e2e::vmodule({"--root", root().string(), "--image", (dir.path() / "tracker-1.0.6").string(),
                      "--scenario", (dir.path() / "test.scn").string(), "--for", forTime, "--boots",
                      std::to_string(boots)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }

  // The log without its progress lines, for failure messages.
  static std::string withoutProgress(const std::string& out) {
    std::string kept;
    for (const auto& line : e2e::lines(out)) {
      if (line.find("% ") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }
  // The image version each boot started, from ROOT/trace/boots.log.
  std::vector<std::string> bootImages() const { return e2e::bootImages(trace("boots.log")); }
  // Nothing swapped: 1.0.6 is still the application and no download is left behind.
  void expectOldVersionKept(const e2e::RunResult& r) {
    EXPECT_EQ(bootImages(), std::vector<std::string>{"1.0.6"});
    EXPECT_EQ(trace("boots.log").find("end reason reboot"), std::string::npos);
    EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == oldImage) << "r2odid.bin changed";
    EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin"));
    EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin.sig"));
    // The tracking loop carries on with the old version after the attempt.
    EXPECT_NE(r.out.find("GPS Not Fix\r\n", r.out.find("Firmware")), std::string::npos);
  }

  std::string oldImage;
  std::string newImage;
  std::unique_ptr<e2e::HttpServer> http;
  std::unique_ptr<e2e::FtpServer> ftp;
  int ftpPort = 0;
};

TEST_F(OtaE2E, StartupCheckInstallsTheSignedNewerImageAndTheNextBootRunsIt) {
  startFtp();
  e2e::RunResult r = run("sms 150s " + kOwner + " \"SW VERSION\"\n", "200s", 3);
  auto boots = e2e::bootLogs(r.out);
  ASSERT_EQ(boots.size(), 2u) << r.err << trace("http.log") << withoutProgress(r.out);
  const std::string& first = boots[0];
  EXPECT_NE(first.find("Orvena (Pelmar)v1.0.6 built on"), std::string::npos);
  // In this order: check, decision, the manifest, the image with progress, release, swap.
  std::vector<std::string> steps{
      "checking for update...\r\n",
      "Firmware Version 1.0.7\n Found\r\n",
      "Firmware is updating to 1.0.7\n...\r\n",
      "Module is registered to network\r\n",
      "Context active\r\n",
      "Start ftp client...\r\n",
      "Starting download of manifest " + kDefaultRemote +
          ".sig into local /data/azc/mod/r2uvor_e2.bin.sig\r\n",
      "Manifest of version 1.0.7 verified, image of " + std::to_string(newImage.size()) +
          " bytes\r\n",
      "Get remote file " + kDefaultRemote + " size\r\n",
      "Done. File size: " + std::to_string(newImage.size()) + ".\r\n",
      "Starting download of remote file " + kDefaultRemote +
          " into local /data/azc/mod/r2uvor_e2.bin\r\n",
      "download successful.\r\n",
      "FTP quit...\r\n",
      "Deactivating PDP\r\n",
      "Checking manifest of /data/azc/mod/r2uvor_e2.bin\r\n",
      "Image /data/azc/mod/r2uvor_e2.bin is version 1.0.7 as signed\r\n",
      "Renaming /data/azc/mod/r2uvor_e2.bin to /data/azc/mod/r2odid.bin\r\n",
  };
  size_t at = 0;
  for (const auto& step : steps) {
    size_t found = first.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
    at = found;
  }
  // Progress lines: the remote path, the share of the reported size and the bytes so far.
  int lines = 0;
  for (const auto& line : e2e::lines(first)) {
    if (isProgressLine(line, kDefaultRemote)) ++lines;
  }
  EXPECT_GE(lines, 10);
  EXPECT_EQ(first.find(SETTING_OTA_FTP_PASSWORD), std::string::npos) << "password in the log";

  const std::string& second = boots[1];
  EXPECT_NE(second.find("Orvena (Pelmar)v1.0.7 built on Apr 14 2023 09:12:45.\r\n"),
            std::string::npos);
  // 1.0.7 finds itself up to date.
  EXPECT_NE(second.find("Firmware Version 1.0.7\n Found\r\n"), std::string::npos);
  EXPECT_EQ(second.find("Firmware is updating"), std::string::npos);
  EXPECT_EQ(bootImages(), (std::vector<std::string>{"1.0.6", "1.0.7"}));
  EXPECT_NE(trace("boots.log").find("boot 1 end reason reboot"), std::string::npos);
  auto sms = e2e::smsSent(root());
  EXPECT_NE(std::find(sms.begin(), sms.end(), "to=" + kOwner + " text=SW VERSION : 1.0.7"),
            sms.end());

  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == newImage);
  EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin.sig"));
  std::string ftpLog = ftp->log();
  EXPECT_NE(ftpLog.find("<- RETR " + kDefaultRemote + "\n"), std::string::npos) << ftpLog;
  EXPECT_NE(ftpLog.find("<- RETR " + kDefaultRemote + ".sig\n"), std::string::npos) << ftpLog;
}

TEST_F(OtaE2E, SwUpdateWithADirectoryDownloadsFromIt) {
  // The server offers nothing newer, so only the command starts a download.
  e2e::writeFile(httpRoot() / kVersionPath, "1.0.6\n");
  publish("/fw/r2uvor_e2.bin", newImage);
  fs::remove(served(kDefaultRemote));
  startFtp();
  e2e::RunResult r = run("sms 60s " + kOwner + " \"SW UPDATE:/fw/\"\n", "200s", 3);
  auto boots = e2e::bootLogs(r.out);
  ASSERT_EQ(boots.size(), 2u) << r.err;
  EXPECT_NE(boots[0].find("Firmware Version 1.0.6\n Found\r\n"), std::string::npos);
  EXPECT_NE(boots[0].find("Software Update request received, Path=/fw/\r\n"), std::string::npos);
  EXPECT_NE(boots[0].find("Firmware Update is in Progress...\r\n"), std::string::npos);
  EXPECT_NE(boots[0].find("Get remote file /fw/r2uvor_e2.bin size\r\n"), std::string::npos);
  EXPECT_EQ(e2e::occurrences(boots[0], "checking for update...\r\n"), 1)
      << "no check for the command";
  EXPECT_EQ(bootImages(), (std::vector<std::string>{"1.0.6", "1.0.7"}));
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == newImage);
  EXPECT_NE(ftp->log().find("<- RETR /fw/r2uvor_e2.bin\n"), std::string::npos);
}

TEST_F(OtaE2E, SwUpdateRunsTheVersionCheckAgain) {
  e2e::writeFile(httpRoot() / kVersionPath, "1.0.6\n");
  startFtp();
  e2e::RunResult r = run("sms 60s " + kOwner + " \"SW UPDATE\"\n", "120s", 1);
  EXPECT_NE(r.out.find("Firmware Update Request Received\r\n"), std::string::npos);
  EXPECT_EQ(e2e::occurrences(r.out, "checking for update...\r\n"), 2);
  EXPECT_EQ(e2e::occurrences(r.out, "Firmware Version 1.0.6\n Found\r\n"), 2);
  EXPECT_EQ(e2e::occurrences(http->log(), "GET /" + kVersionPath), 2) << http->log();
  EXPECT_EQ(r.out.find("Start ftp client"), std::string::npos);
  EXPECT_EQ(ftp->log().find("USER"), std::string::npos) << "nothing asked of the FTP server";
  expectOldVersionKept(r);
}

TEST_F(OtaE2E, SigningToolManifestVerifiesWithOpenssl) {
  // The manifest and key pair of ota_sign, checked by an independent implementation: the size and
  // SHA-256 of the image, and the signature over the four lines before it.
  fs::path image = served(kDefaultRemote);
  std::string manifest = e2e::readFile(image.string() + ".sig");
  auto lines = e2e::lines(manifest);
  ASSERT_EQ(lines.size(), 5u) << manifest;
  EXPECT_EQ(lines[0], "manifest 1");
  EXPECT_EQ(lines[1], "version 1.0.7");
  EXPECT_EQ(lines[2], "size " + std::to_string(newImage.size()));
  ASSERT_TRUE(sh("openssl dgst -sha256 -r -out '" + (dir.path() / "digest").string() + "' '" +
                 image.string() + "'"));
  EXPECT_EQ(lines[3], "sha256 " + e2e::readFile(dir.path() / "digest").substr(0, 64));
  ASSERT_EQ(lines[4].rfind("signature ", 0), 0u);
  std::string body = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n";
  e2e::writeFile(dir.path() / "body", body);
  std::string hex = lines[4].substr(10), der;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  e2e::writeFile(dir.path() / "sig.der", der);
  auto verifies = [&](const std::string& signedText) {
    e2e::writeFile(dir.path() / "body", signedText);
    return sh("openssl dgst -sha256 -verify '" + (keys() / "ota.pub").string() + "' -signature '" +
              (dir.path() / "sig.der").string() + "' '" + (dir.path() / "body").string() + "'");
  };
  EXPECT_TRUE(verifies(body));
  std::string edited = body;
  edited.replace(edited.find("1.0.7"), 5, "1.0.8");
  EXPECT_FALSE(verifies(edited));
  // A version the device could not read is not signed.
  EXPECT_FALSE(sh(std::string("'") + OTA_SIGN_PATH + "' sign '" + (keys() / "ota.pem").string() +
                  "' '" + image.string() + "' 1.0 '" + (dir.path() / "x.sig").string() + "'"));
  EXPECT_EQ(fs::status(keys() / "ota.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Wrong use says how it is used.
  EXPECT_FALSE(sh(std::string("'") + OTA_SIGN_PATH + "' sign"));
}

// ---- refusals: the old version keeps running and the log says why ----

struct RefusalCase {
  const char* name;
  const char* reason;  // what the log must say
};

class OtaE2ERefusal : public OtaE2E, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  e2e::PeerProcess truncating;
};

TEST_P(OtaE2ERefusal, NothingIsSwappedAndTheOldVersionKeepsRunning) {
  const std::string name = GetParam().name;
  std::string extra;
  if (name == "tampered_image") {
    std::string bad = newImage;
    bad[bad.size() / 2] ^= 0x20;
    e2e::writeFile(served(kDefaultRemote), bad);
  } else if (name == "wrong_signature") {
    ASSERT_TRUE(sh(std::string("'") + OTA_SIGN_PATH + "' keygen '" +
                   (keys() / "other.pem").string() + "' '" + (keys() / "other.pub").string() +
                   "'"));
    ASSERT_TRUE(sh(std::string("'") + OTA_SIGN_PATH + "' sign '" + (keys() / "other.pem").string() +
                   "' '" + served(kDefaultRemote).string() + "' 1.0.7 '" +
                   served(kDefaultRemote).string() + ".sig'"));
  } else if (name == "missing_signature") {
    fs::remove(served(kDefaultRemote).string() + ".sig");
  } else if (name == "missing_file") {
    fs::remove(served(kDefaultRemote));
  } else if (name == "local_write_fails") {
    extra = "fault call m2mb_fs_write nth 3\n";
  } else if (name == "server_unreachable") {
    // No FTP map line: the host cannot be reached.
  } else if (name != "wrong_password" && name != "truncated_download") {
    FAIL() << "unknown case " << name;
  }
  if (name == "wrong_password") {
    startFtp("not-the-device-password");
  } else if (name == "truncated_download") {
    ftpPort = e2e::freeTcpPort();
    truncating.start(
        {"/usr/bin/python3", "-c", kTruncatingServer, "127.0.0.1", std::to_string(ftpPort),
         ftpRoot().string(), SETTING_OTA_FTP_USER, SETTING_OTA_FTP_PASSWORD},
        dir.path() / "truncating-ftp.log", ftpPort);
  } else if (name != "server_unreachable") {
    startFtp();
  }

  e2e::RunResult r = run(extra, "150s", 2);
  EXPECT_NE(r.out.find("Firmware is updating to 1.0.7"), std::string::npos);
  EXPECT_NE(r.out.find(GetParam().reason), std::string::npos) << withoutProgress(r.out);
  EXPECT_EQ(r.out.find("Renaming"), std::string::npos);
  // The attempt ends and the context is given back.
  EXPECT_NE(r.out.find("m2mb_pdp_deactivate returned success"), std::string::npos);
  expectOldVersionKept(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtaE2ERefusal,
    ::testing::Values(RefusalCase{"tampered_image",
                                  "Firmware update refused: image SHA-256 does not match the "
                                  "manifest; downloaded files removed, 1.0.6 kept\r\n"},
                      RefusalCase{"wrong_signature",
                                  "Firmware update refused: manifest signature does not verify; "
                                  "downloaded files removed, 1.0.6 kept\r\n"},
                      RefusalCase{"missing_signature", "failed manifest size.. error: 550"},
                      RefusalCase{"truncated_download", "failed download.. \r\n"},
                      RefusalCase{"wrong_password", "failed login.. \r\n"},
                      RefusalCase{"missing_file", "failed file size.. error: 550"},
                      RefusalCase{"local_write_fails", "failed download.. \r\n"},
                      RefusalCase{"server_unreachable", "failed connecting.. \r\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- downgrades and hostile servers ----

TEST_F(OtaE2E, AnOlderImageAdvertisedAsNewerIsRefusedOnceAndNotFetchedAgain) {
  // The server advertises 1.0.8 but offers a genuine, signed 1.0.6.
  e2e::writeFile(httpRoot() / kVersionPath, "1.0.8\n");
  publish(kDefaultRemote, oldImage, "1.0.6");
  startFtp();
  e2e::RunResult r = run("sms 150s " + kOwner + " \"SW UPDATE\"\n", "200s", 3);
  EXPECT_EQ(e2e::occurrences(r.out,
                             "Firmware update refused: manifest version 1.0.6 is not the "
                             "advertised 1.0.8; downloaded files removed, 1.0.6 kept\r\n"),
            1)
      << withoutProgress(r.out);
  // Refused on its manifest, before the image: not a byte of it came down, and not again.
  std::string ftpLog = ftp->log();
  EXPECT_EQ(e2e::occurrences(ftpLog, "<- RETR " + kDefaultRemote + ".sig\n"), 1) << ftpLog;
  EXPECT_EQ(ftpLog.find("<- RETR " + kDefaultRemote + "\n"), std::string::npos) << ftpLog;
  EXPECT_NE(r.out.find("Firmware Update Request Received\r\n"), std::string::npos);
  EXPECT_EQ(e2e::occurrences(r.out, "checking for update...\r\n"), 2);
  EXPECT_NE(r.out.find("Firmware Version 1.0.8\n was refused in this boot, no download\r\n"),
            std::string::npos);
  expectOldVersionKept(r);
}

struct HostileCase {
  const char* name;
  const char* mode;    // of kHostileServer
  long extra;          // bytes a "grow" server adds to every file
  const char* reason;  // the one line the device logs
};

class OtaE2EHostile : public OtaE2E, public ::testing::WithParamInterface<HostileCase> {
 protected:
  e2e::PeerProcess hostile;
  // Replaces a served file by a sparse one of `size` bytes: SIZE reports it, the disk holds none.
  void sparse(const fs::path& file, uintmax_t size) {
    fs::remove(file);
    e2e::writeFile(file, "");
    fs::resize_file(file, size);
  }
};

TEST_P(OtaE2EHostile, NothingBigLandsOnFlashAndTheOldVersionKeepsRunning) {
  const HostileCase& c = GetParam();
  const std::string name = c.name;
  fs::path image = served(kDefaultRemote);
  if (name == "huge_manifest") {
    sparse(image.string() + ".sig", 50u << 20);
  } else if (name == "image_bigger_than_its_manifest_says") {
    sparse(image, 40u << 20);
  } else if (name == "manifest_above_the_flash_budget") {
    sparse(image, SETTING_OTA_IMAGE_MAX_BYTES + 1ull);
    ASSERT_TRUE(sh(std::string("'") + OTA_SIGN_PATH + "' sign '" + (keys() / "ota.pem").string() +
                   "' '" + image.string() + "' 1.0.7 '" + image.string() + ".sig'"));
  }
  if (std::string(c.mode) == "real") {
    startFtp();
  } else {
    ftpPort = e2e::freeTcpPort();
    hostile.start({"/usr/bin/python3", "-c", kHostileServer, "127.0.0.1", std::to_string(ftpPort),
                   ftpRoot().string(), SETTING_OTA_FTP_USER, SETTING_OTA_FTP_PASSWORD, c.mode,
                   std::to_string(c.extra)},
                  dir.path() / "hostile-ftp.log", ftpPort);
  }
  e2e::RunResult r = run("", "150s", 2);
  EXPECT_NE(r.out.find(c.reason), std::string::npos) << withoutProgress(r.out);
  if (name == "manifest_above_the_flash_budget") {
    EXPECT_NE(r.out.find("Firmware update refused: image of " +
                         std::to_string(SETTING_OTA_IMAGE_MAX_BYTES + 1ull) + c.reason),
              std::string::npos);
  }
  EXPECT_EQ(r.out.find(SETTING_OTA_FTP_PASSWORD), std::string::npos) << "password in the log";
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "raw escape codes in the log";
  EXPECT_NE(r.out.find("m2mb_pdp_deactivate returned success"), std::string::npos);
  expectOldVersionKept(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtaE2EHostile,
    ::testing::Values(
        HostileCase{"huge_manifest", "real", 0,
                    "Firmware update refused: manifest missing or bigger than 1024 bytes; "
                    "downloaded files removed, 1.0.6 kept\r\n"},
        // The client reads no more than SIZE reported: the surplus never reaches the flash.
        HostileCase{"manifest_growing_past_its_limit", "grow.sig", 64 << 20,
                    "failed manifest download.. error: "},
        HostileCase{"image_bigger_than_its_manifest_says", "real", 0,
                    "Firmware update refused: image size does not match the manifest's "},
        HostileCase{"manifest_above_the_flash_budget", "real", 0,
                    " bytes exceeds the flash budget; downloaded files removed, 1.0.6 kept\r\n"},
        HostileCase{
            "reply_quoting_the_password", "quote", 0,
            "failed manifest size.. error: 550 \\x1B[31mNo such file for " SETTING_OTA_FTP_USER
            " with password ****\\x1B[0m \r\n"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST_F(OtaE2E, AnImageGrowingPastItsSizeNeverLandsBeyondTheSignedBytes) {
  ftpPort = e2e::freeTcpPort();
  e2e::PeerProcess hostile;
  hostile.start({"/usr/bin/python3", "-c", kHostileServer, "127.0.0.1", std::to_string(ftpPort),
                 ftpRoot().string(), SETTING_OTA_FTP_USER, SETTING_OTA_FTP_PASSWORD, "grow.bin",
                 std::to_string(2 << 20)},
                dir.path() / "hostile-ftp.log", ftpPort);
  e2e::RunResult r = run("", "200s", 3);
  // The client stops at the size the server reported. Whether the server then calls the
  // transfer complete or aborted is a race of its own: either the signed image is installed
  // whole, or nothing is.
  std::string app = e2e::readFile(appDir() / "r2odid.bin");
  EXPECT_TRUE(app == newImage || app == oldImage) << "r2odid.bin of " << app.size() << " bytes";
  if (app == newImage) {
    EXPECT_EQ(bootImages(), (std::vector<std::string>{"1.0.6", "1.0.7"}));
  } else {
    EXPECT_NE(r.out.find("failed download.. \r\n"), std::string::npos) << withoutProgress(r.out);
  }
  EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin.sig"));
}

// ---- power cuts ----

// The FTP client hands a download to the file at most 16 KiB at a time, and the signature check
// reads the image a kilobyte at a time: an image of `bytes` takes at least this many writes, and
// exactly this many reads (the last one finding the end).
constexpr size_t kLargestDownloadWrite = 16 * 1024;
constexpr size_t kImageCheckRead = 1024;
size_t leastDownloadWrites(size_t bytes) {
  return (bytes + kLargestDownloadWrite - 1) / kLargestDownloadWrite;
}
size_t imageCheckReads(size_t bytes) { return bytes / kImageCheckRead + 1; }

// The counts of the cuts that fall inside the image's download or its check: they follow the
// size of the image, which differs from one build type to another. The handful of file calls
// before the image's (the settings, the manifest) keep the cut short of the end.
int halfOfTheDownload(size_t imageBytes) {
  return static_cast<int>(leastDownloadWrites(imageBytes) / 2);
}
int halfOfTheImageCheck(size_t imageBytes) {
  return static_cast<int>(imageCheckReads(imageBytes) / 2);
}

struct CutCase {
  const char* name;
  const char* cut;       // the scenario's power-cut setting; without its count when nthFor is set
  const char* afterCut;  // the version the boot after the cut starts
  int (*nthFor)(size_t imageBytes) = nullptr;  // the count, from the size of the image
  const char* begun = nullptr;                 // a step the boot cut has logged
  const char* notDone = nullptr;               // the end of that step, which it has not logged
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class OtaE2EPowerCut : public OtaE2E, public ::testing::WithParamInterface<CutCase> {};

TEST_P(OtaE2EPowerCut, EveryBootStartsTheOldOrTheNewImage) {
  const CutCase& c = GetParam();
  std::string cut = c.cut;
  if (c.nthFor != nullptr) cut += " nth " + std::to_string(c.nthFor(newImage.size()));
  startFtp();
  e2e::RunResult r = run(cut + "\n", "300s", 4);
  std::string boots = trace("boots.log");
  ASSERT_NE(boots.find("boot 1 end reason power cut"), std::string::npos) << boots;
  EXPECT_NE(trace("powercut.log").find(cut), std::string::npos);
  if (c.begun != nullptr) {
    auto logs = e2e::bootLogs(r.out);
    ASSERT_FALSE(logs.empty());
    size_t begun = logs[0].find(c.begun);
    EXPECT_NE(begun, std::string::npos) << cut << "\n" << withoutProgress(logs[0]);
    EXPECT_EQ(logs[0].find(c.notDone, begun), std::string::npos) << cut << "\n"
                                                                 << withoutProgress(logs[0]);
  }
  // Every boot started an image, and it was one of the two.
  auto images = bootImages();
  ASSERT_GE(images.size(), 2u) << boots;
  EXPECT_EQ(images[0], "1.0.6");
  EXPECT_EQ(images[1], c.afterCut) << boots;
  for (const auto& v : images) EXPECT_TRUE(v == "1.0.6" || v == "1.0.7") << boots;
  EXPECT_EQ(boots.find("crash"), std::string::npos) << boots;
  // A boot of 1.0.6 after the cut checks again and finishes the update.
  EXPECT_EQ(images.back(), "1.0.7") << boots;
  EXPECT_TRUE(e2e::readFile(appDir() / "r2odid.bin") == newImage);
  // Whatever the cut left of the download is gone once a boot has started.
  EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin"));
  EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin.sig"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OtaE2EPowerCut,
    ::testing::Values(
        CutCase{"download_begins", "power-cut before m2mb_fs_write nth 1", "1.0.6"},
        CutCase{"download_half_way", "power-cut after m2mb_fs_write", "1.0.6", halfOfTheDownload,
                "Starting download of remote file ", "download successful."},
        // Only the signature check reads the image.
        CutCase{"verifying_the_image", "power-cut before m2mb_fs_read", "1.0.6",
                halfOfTheImageCheck, "Checking manifest of /data/azc/mod/r2uvor_e2.bin",
                " as signed"},
        CutCase{"flushing_the_image", "power-cut before m2mb_fs_fsync nth 1", "1.0.6"},
        CutCase{"flushing_the_manifest", "power-cut before m2mb_fs_fsync nth 2", "1.0.6"},
        CutCase{"flushing_the_kept_image", "power-cut before m2mb_fs_fsync nth 3", "1.0.6"},
        CutCase{"flushing_the_trial_record", "power-cut before m2mb_fs_fsync nth 4", "1.0.6"},
        // The first rename is the trial record's, the second the swap's.
        CutCase{"before_the_rename", "power-cut before m2mb_fs_rename nth 2", "1.0.6"},
        CutCase{"after_the_rename", "power-cut after m2mb_fs_rename nth 2", "1.0.7"},
        CutCase{"after_the_folder_is_flushed", "power-cut after m2mb_fs_fsync nth 5", "1.0.7"},
        CutCase{"before_the_signature_is_deleted", "power-cut before m2mb_fs_unlink nth 1",
                "1.0.7"},
        CutCase{"after_the_signature_is_deleted", "power-cut after m2mb_fs_unlink nth 1", "1.0.7"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
