// The application swap: only an image that matches its signed manifest (the advertised version,
// newer than the running one, its size and SHA-256) replaces the running application, flushed and
// in one rename; every refusal leaves the old file as it was, deletes the download and says why
// in one line. Keys, hashes and signatures come from the openssl command, independently of the
// device's mbedTLS.
#include "ota_swap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "azx_log.h"
#include "boot_protocol.h"
#include "module_fixture.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

const std::string kOldImage = "old application image 1.0.6";

// The output of a command, or "" when it failed.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? out : "";
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

class AppSwap : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    keys_ = root() / "keys";
    fs::create_directories(keys_);
    fs::create_directories(appDir());
    ASSERT_TRUE(makeKey("test", "prime256v1"));
    publicKey_ = readFile(keys_ / "test.pub");
    ota_signing_public_key = publicKey_.c_str();
    std::snprintf(otaAdvertisedVersion, sizeof otaAdvertisedVersion, "%s", "1.0.7\n");
    write(appDir() / "r2odid.bin", kOldImage);
    // An image of a few hashing chunks and a ragged end.
    std::string image;
    for (int i = 0; image.size() < 5000; ++i)
      image += "new application image 1.0.7 #" + std::to_string(i) + "\n";
    newImage_ = image;
    write(image_path(), newImage_);
  }
  void TearDown() override {
    ota_signing_public_key = nullptr;
    ModuleTest::TearDown();
  }

  fs::path appDir() const { return root() / "data/azc/mod"; }
  fs::path image_path() const { return appDir() / "r2uvor_e2.bin"; }
  fs::path manifest() const { return appDir() / "r2uvor_e2.bin.sig"; }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool makeKey(const std::string& name, const std::string& curve) {
    fs::path priv = keys_ / (name + ".pem");
    return sh("openssl ecparam -name " + curve + " -genkey -noout -out '" + priv.string() + "'") &&
           sh("openssl ec -in '" + priv.string() + "' -pubout -out '" +
              (keys_ / (name + ".pub")).string() + "'");
  }
  // The four signed lines of a manifest for `file`, its size and SHA-256 taken by openssl.
  std::string body(const std::string& version, const fs::path& file) {
    std::string digest = capture("openssl dgst -sha256 -r '" + file.string() + "'");
    EXPECT_GE(digest.size(), 64u);
    return "manifest 1\nversion " + version + "\nsize " + std::to_string(fs::file_size(file)) +
           "\nsha256 " + digest.substr(0, 64) + "\n";
  }
  // The body with its signature line: DER ECDSA over SHA-256, by openssl with the key's
  // private half.
  std::string signedManifest(const std::string& key, const std::string& text) {
    fs::path bodyFile = keys_ / "body";
    write(bodyFile, text);
    std::string sig = capture("openssl dgst -sha256 -sign '" + (keys_ / (key + ".pem")).string() +
                              "' '" + bodyFile.string() + "'");
    EXPECT_FALSE(sig.empty());
    return text + "signature " + toHex(sig) + "\n";
  }
  void publishManifest(const std::string& version = "1.0.7", const std::string& key = "test") {
    write(manifest(), signedManifest(key, body(version, image_path())));
  }

  // The old application untouched, the refused image and its manifest gone, one line saying so.
  void expectRefused() {
    EXPECT_EQ(readFile(appDir() / "r2odid.bin"), kOldImage);
    EXPECT_FALSE(fs::exists(image_path()));
    EXPECT_FALSE(fs::exists(manifest()));
  }

  fs::path keys_;
  std::string publicKey_;
  std::string newImage_;
};

// The trial record as the firmware writes it, its FNV-1a check written out from its definition.
std::string trialRecord(const std::string& body) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : body) h = (h ^ c) * 16777619u;
  char check[16];
  std::snprintf(check, sizeof check, " %08X\n", h);
  return body + check;
}

TEST_F(AppSwap, MatchingImageIsFlushedTakesTheOldNameAndTheModuleReboots) {
  publishManifest();
  EXPECT_EQ(verify_app_image("/data/azc/mod/r2uvor_e2.bin", "/data/azc/mod/r2uvor_e2.bin.sig"), 1);
  std::string newHash = capture("openssl dgst -sha256 -r '" + image_path().string() + "'");
  ASSERT_GE(newHash.size(), 64u);
  // The reboot ends the process, so the swap runs in a child.
  EXPECT_EXIT(update_app("r2uvor_e2.bin", "r2odid.bin"), ::testing::ExitedWithCode(vm::kExitReboot),
              "");
  EXPECT_EQ(readFile(appDir() / "r2odid.bin"), newImage_);
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_FALSE(fs::exists(manifest()));
  // The running image kept, and the trial record naming the new image by the version its
  // manifest promised and its SHA-256 (taken by openssl), for the loader's boot stage.
  EXPECT_EQ(readFile(appDir() / "kept_app.bin"), kOldImage);
  EXPECT_EQ(readFile(appDir() / "update_trial.txt"),
            trialRecord("1.0.6 3 0 /data/azc/mod/r2odid.bin 1.0.7 " + newHash.substr(0, 64)));
}

TEST_F(AppSwap, WithoutAnAdvertisedVersionANewerSignedImageIsTaken) {
  otaAdvertisedVersion[0] = '\0';
  publishManifest("1.1.0");
  EXPECT_EQ(verify_app_image("/data/azc/mod/r2uvor_e2.bin", "/data/azc/mod/r2uvor_e2.bin.sig"), 1);
}

struct RefusalCase {
  const char* name;
  std::string reason;  // the logged reason
};

class AppSwapRefusal : public AppSwap, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // Prepares the image and manifest of the case.
  void prepare(const std::string& name) {
    if (name == "tampered_image") {
      publishManifest();
      std::string bad = newImage_;
      bad[2500] ^= 0x01;
      write(image_path(), bad);
    } else if (name == "truncated_image") {
      publishManifest();
      write(image_path(), newImage_.substr(0, 4096));
    } else if (name == "extended_image") {
      publishManifest();
      write(image_path(), newImage_ + "x");
    } else if (name == "signed_by_another_key") {
      ASSERT_TRUE(makeKey("other", "prime256v1"));
      publishManifest("1.0.7", "other");
    } else if (name == "manifest_of_another_image") {
      std::string other = newImage_;
      other[0] = 'N';
      write(root() / "other.bin", other);
      write(manifest(), signedManifest("test", body("1.0.7", root() / "other.bin")));
    } else if (name == "version_edited_after_signing") {
      publishManifest("1.0.7");
      std::string text = readFile(manifest());
      text.replace(text.find("1.0.7"), 5, "1.0.9");
      write(manifest(), text);
    } else if (name == "older_version") {
      publishManifest("1.0.5");
    } else if (name == "running_version") {
      publishManifest("1.0.6");
    } else if (name == "older_version_advertised_as_newer") {
      std::snprintf(otaAdvertisedVersion, sizeof otaAdvertisedVersion, "%s", "1.0.8\n");
      publishManifest("1.0.5");
    } else if (name == "newer_version_than_advertised") {
      publishManifest("1.0.8");
    } else if (name == "older_version_without_advertised_one") {
      otaAdvertisedVersion[0] = '\0';
      publishManifest("1.0.5");
    } else if (name == "image_above_the_flash_budget") {
      std::string text = body("1.0.7", image_path());
      text.replace(text.find("size "), text.find('\n', text.find("size ")) - text.find("size "),
                   "size " + std::to_string(OTA_IMAGE_MAX_BYTES + 1ull));
      write(manifest(), signedManifest("test", text));
    } else if (name == "missing_manifest") {
    } else if (name == "empty_manifest") {
      write(manifest(), "");
    } else if (name == "bare_signature_of_the_image") {
      // What an older signing tool wrote: a DER signature over the image alone.
      write(manifest(), capture("openssl dgst -sha256 -sign '" + (keys_ / "test.pem").string() +
                                "' '" + image_path().string() + "'"));
    } else if (name == "manifest_with_trailing_bytes") {
      publishManifest();
      write(manifest(), readFile(manifest()) + std::string(4, '\0'));
    } else if (name == "oversized_manifest_file") {
      publishManifest();
      write(manifest(), readFile(manifest()) + std::string(4096, 'S'));
    } else if (name == "missing_image") {
      publishManifest();
      fs::remove(image_path());
    } else if (name == "placeholder_key") {
      publishManifest();
      ota_signing_public_key = OTA_SIGNING_PUBLIC_KEY;
    } else if (name == "key_on_another_curve") {
      // The build's key is not a P-256 key: nothing verifies with it.
      ASSERT_TRUE(makeKey("p384", "secp384r1"));
      publishManifest();
      publicKey_ = readFile(keys_ / "p384.pub");
      ota_signing_public_key = publicKey_.c_str();
    } else if (name == "no_key_text") {
      publishManifest();
      ota_signing_public_key = "not a key";
    } else {
      FAIL() << "unknown case " << name;
    }
  }
};

TEST_P(AppSwapRefusal, OldApplicationStaysTheDownloadIsDeletedAndOneLineSaysWhy) {
  const RefusalCase& c = GetParam();
  prepare(c.name);
  EXPECT_EQ(update_app("r2uvor_e2.bin", "r2odid.bin"), 0) << "no reboot";
  expectRefused();
  std::string line = std::string("Firmware update refused: ") + c.reason +
                     "; downloaded files removed, 1.0.6 kept\r\n";
  EXPECT_EQ(occurrences(usb0(), line), 1) << usb0();
  EXPECT_EQ(usb0().find("Renaming"), std::string::npos);
  // The advertised version is not downloaded again in this boot.
  EXPECT_EQ(ota_version_refused(otaAdvertisedVersion), otaAdvertisedVersion[0] != '\0' ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppSwapRefusal,
    ::testing::Values(
        RefusalCase{"tampered_image", "image SHA-256 does not match the manifest"},
        RefusalCase{"truncated_image", "image size does not match the manifest's 5005 bytes"},
        RefusalCase{"extended_image", "image size does not match the manifest's 5005 bytes"},
        RefusalCase{"signed_by_another_key", "manifest signature does not verify"},
        RefusalCase{"manifest_of_another_image", "image SHA-256 does not match the manifest"},
        RefusalCase{"version_edited_after_signing", "manifest signature does not verify"},
        RefusalCase{"older_version", "manifest version 1.0.5 is not the advertised 1.0.7"},
        RefusalCase{"running_version", "manifest version 1.0.6 is not the advertised 1.0.7"},
        RefusalCase{"older_version_advertised_as_newer",
                    "manifest version 1.0.5 is not the advertised 1.0.8"},
        RefusalCase{"newer_version_than_advertised",
                    "manifest version 1.0.8 is not the advertised 1.0.7"},
        RefusalCase{"older_version_without_advertised_one",
                    "manifest version 1.0.5 is not newer than the running one"},
        RefusalCase{"image_above_the_flash_budget", "image of " +
                                                        std::to_string(OTA_IMAGE_MAX_BYTES + 1ull) +
                                                        " bytes exceeds the flash budget"},
        RefusalCase{"missing_manifest", "manifest missing or bigger than 1024 bytes"},
        RefusalCase{"empty_manifest", "manifest missing or bigger than 1024 bytes"},
        RefusalCase{"bare_signature_of_the_image", "manifest not understood"},
        RefusalCase{"manifest_with_trailing_bytes", "manifest not understood"},
        RefusalCase{"oversized_manifest_file", "manifest missing or bigger than 1024 bytes"},
        RefusalCase{"missing_image", "image file unreadable"},
        RefusalCase{"placeholder_key", "manifest signature does not verify"},
        RefusalCase{"key_on_another_curve", "signing key not usable"},
        RefusalCase{"no_key_text", "signing key not usable"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(AppSwap, EmptyOldNameTouchesNothing) {
  publishManifest();
  std::string before = usb0();
  EXPECT_EQ(update_app("r2uvor_e2.bin", ""), 0);
  EXPECT_EQ(update_app("r2uvor_e2.bin", nullptr), 0);
  EXPECT_EQ(readFile(appDir() / "r2odid.bin"), kOldImage);
  EXPECT_EQ(readFile(image_path()), newImage_);
  EXPECT_TRUE(fs::exists(manifest()));
  EXPECT_EQ(usb0(), before);
}

TEST_F(AppSwap, SameFileForBothNamesIsNotSwapped) {
  write(appDir() / "r2odid.bin.sig",
        signedManifest("test", body("1.0.7", appDir() / "r2odid.bin")));
  EXPECT_EQ(update_app("r2odid.bin", "r2odid.bin"), 0);
  EXPECT_EQ(readFile(appDir() / "r2odid.bin"), kOldImage);
  EXPECT_NE(usb0().find("Application names not usable, nothing swapped\r\n"), std::string::npos);
}

// The platform refuses the rename (the first rename of the swap is the trial record's).
class AppSwapRenameFails : public AppSwap {
 protected:
  std::string scenarioText() override { return "fault call m2mb_fs_rename nth 2\n"; }
};

TEST_F(AppSwapRenameFails, OldApplicationStaysWhole) {
  publishManifest();
  EXPECT_EQ(update_app("r2uvor_e2.bin", "r2odid.bin"), 0);
  expectRefused();
  EXPECT_NE(usb0().find("Cannot rename /data/azc/mod/r2uvor_e2.bin to /data/azc/mod/r2odid.bin, "
                        "old application kept\r\n"),
            std::string::npos);
}

// The flash cannot flush the image or its manifest: without them on flash the rename could put a
// half-written image under the application's name.
struct FlushCase {
  const char* name;
  int nth;  // which flush fails: 1 the image, 2 the manifest
};

class AppSwapFlushFails : public AppSwap, public ::testing::WithParamInterface<FlushCase> {
 protected:
  std::string scenarioText() override {
    return "fault call m2mb_fs_fsync nth " + std::to_string(GetParam().nth) + "\n";
  }
};

TEST_P(AppSwapFlushFails, NothingIsRenamed) {
  publishManifest();
  EXPECT_EQ(update_app("r2uvor_e2.bin", "r2odid.bin"), 0);
  expectRefused();
  EXPECT_NE(usb0().find("Cannot flush /data/azc/mod/r2uvor_e2.bin to flash, old application "
                        "kept\r\n"),
            std::string::npos)
      << usb0();
  EXPECT_EQ(usb0().find("Renaming"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, AppSwapFlushFails,
                         ::testing::Values(FlushCase{"image", 1}, FlushCase{"manifest", 2}),
                         [](const ::testing::TestParamInfo<FlushCase>& info) {
                           return info.param.name;
                         });

// A failed flush of the folder after the rename: the rename has happened, so the swap goes on.
// The flushes before it are the image's, the manifest's, the kept image's and the trial record's.
class AppSwapFolderFlushFails : public AppSwap {
 protected:
  std::string scenarioText() override { return "fault call m2mb_fs_fsync nth 5\n"; }
};

TEST_F(AppSwapFolderFlushFails, TheSwapStillReboots) {
  publishManifest();
  EXPECT_EXIT(update_app("r2uvor_e2.bin", "r2odid.bin"), ::testing::ExitedWithCode(vm::kExitReboot),
              "");
  EXPECT_EQ(readFile(appDir() / "r2odid.bin"), newImage_);
}

}  // namespace
