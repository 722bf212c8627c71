// The application swap: only an image whose signature verifies replaces the running application,
// in one rename; every refusal leaves the old file as it was. Keys and signatures come from the
// openssl command, independently of the device's mbedTLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_utils.h"
#include "azx_log.h"
#include "boot_protocol.h"
#include "module_fixture.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

const std::string kOldImage = "old application image 1.0.6";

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
    write(appDir() / "r2odid.bin", kOldImage);
    // An image of a few hashing chunks and a ragged end.
    std::string image;
    for (int i = 0; image.size() < 5000; ++i)
      image += "new application image 1.0.7 #" + std::to_string(i) + "\n";
    newImage_ = image;
    write(appDir() / "r2uvor_e2.bin", newImage_);
  }
  void TearDown() override {
    ota_signing_public_key = nullptr;
    ModuleTest::TearDown();
  }

  fs::path appDir() const { return root() / "data/azc/mod"; }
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
  // Signs the file with the key's private half: DER ECDSA over SHA-256.
  bool sign(const std::string& key, const fs::path& file, const fs::path& sig) {
    return sh("openssl dgst -sha256 -sign '" + (keys_ / (key + ".pem")).string() + "' -out '" +
              sig.string() + "' '" + file.string() + "'");
  }
  fs::path signature() const { return appDir() / "r2uvor_e2.bin.sig"; }

  // The old application untouched, the refused image and its signature gone.
  void expectRefused() {
    EXPECT_EQ(readFile(appDir() / "r2odid.bin"), kOldImage);
    EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin"));
    EXPECT_FALSE(fs::exists(signature()));
    EXPECT_NE(usb0().find("old application kept\r\n"), std::string::npos) << usb0();
  }

  fs::path keys_;
  std::string publicKey_;
  std::string newImage_;
};

TEST_F(AppSwap, VerifiedImageTakesTheOldNameAndTheModuleReboots) {
  ASSERT_TRUE(sign("test", appDir() / "r2uvor_e2.bin", signature()));
  EXPECT_EQ(verify_app_image("/data/azc/mod/r2uvor_e2.bin", "/data/azc/mod/r2uvor_e2.bin.sig"), 1);
  // The reboot ends the process, so the swap runs in a child.
  EXPECT_EXIT(update_app("r2uvor_e2.bin", "r2odid.bin"), ::testing::ExitedWithCode(vm::kExitReboot),
              "");
  EXPECT_EQ(readFile(appDir() / "r2odid.bin"), newImage_);
  EXPECT_FALSE(fs::exists(appDir() / "r2uvor_e2.bin"));
  EXPECT_FALSE(fs::exists(signature()));
}

struct RefusalCase {
  const char* name;
  const char* reason;  // the logged reason
};

class AppSwapRefusal : public AppSwap, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // Prepares the image and signature of the case.
  void prepare(const std::string& name) {
    fs::path image = appDir() / "r2uvor_e2.bin";
    if (name == "tampered_image") {
      ASSERT_TRUE(sign("test", image, signature()));
      std::string bad = newImage_;
      bad[2500] ^= 0x01;
      write(image, bad);
    } else if (name == "truncated_image") {
      ASSERT_TRUE(sign("test", image, signature()));
      write(image, newImage_.substr(0, 4096));
    } else if (name == "extended_image") {
      ASSERT_TRUE(sign("test", image, signature()));
      write(image, newImage_ + "x");
    } else if (name == "signed_by_another_key") {
      ASSERT_TRUE(makeKey("other", "prime256v1"));
      ASSERT_TRUE(sign("other", image, signature()));
    } else if (name == "signature_of_another_image") {
      write(root() / "other.bin", "another image");
      ASSERT_TRUE(sign("test", root() / "other.bin", signature()));
    } else if (name == "missing_signature") {
    } else if (name == "empty_signature") {
      write(signature(), "");
    } else if (name == "garbage_signature") {
      write(signature(), std::string(70, '\x30'));
    } else if (name == "signature_with_trailing_bytes") {
      ASSERT_TRUE(sign("test", image, signature()));
      write(signature(), readFile(signature()) + std::string(4, '\0'));
    } else if (name == "oversized_signature_file") {
      write(signature(), std::string(4096, 'S'));
    } else if (name == "missing_image") {
      ASSERT_TRUE(sign("test", image, signature()));
      fs::remove(image);
    } else if (name == "placeholder_key") {
      ASSERT_TRUE(sign("test", image, signature()));
      ota_signing_public_key = OTA_SIGNING_PUBLIC_KEY;
    } else if (name == "key_on_another_curve") {
      ASSERT_TRUE(makeKey("p384", "secp384r1"));
      ASSERT_TRUE(sign("p384", image, signature()));
      publicKey_ = readFile(keys_ / "p384.pub");
      ota_signing_public_key = publicKey_.c_str();
    } else if (name == "no_key_text") {
      ASSERT_TRUE(sign("test", image, signature()));
      ota_signing_public_key = "not a key";
    } else {
      FAIL() << "unknown case " << name;
    }
  }
};

TEST_P(AppSwapRefusal, OldApplicationStaysAndTheImageIsDeleted) {
  const RefusalCase& c = GetParam();
  prepare(c.name);
  EXPECT_EQ(update_app("r2uvor_e2.bin", "r2odid.bin"), 0) << "no reboot";
  expectRefused();
  EXPECT_NE(usb0().find(c.reason), std::string::npos) << usb0();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppSwapRefusal,
    ::testing::Values(RefusalCase{"tampered_image", "does not match its signature"},
                      RefusalCase{"truncated_image", "does not match its signature"},
                      RefusalCase{"extended_image", "does not match its signature"},
                      RefusalCase{"signed_by_another_key", "does not match its signature"},
                      RefusalCase{"signature_of_another_image", "does not match its signature"},
                      RefusalCase{"missing_signature", "missing or not a signature"},
                      RefusalCase{"empty_signature", "missing or not a signature"},
                      RefusalCase{"garbage_signature", "does not match its signature"},
                      RefusalCase{"signature_with_trailing_bytes", "does not match its signature"},
                      RefusalCase{"oversized_signature_file", "missing or not a signature"},
                      RefusalCase{"missing_image", "unreadable"},
                      RefusalCase{"placeholder_key", "does not match its signature"},
                      RefusalCase{"key_on_another_curve", "Signing key not usable"},
                      RefusalCase{"no_key_text", "Signing key not usable"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(AppSwap, EmptyOldNameTouchesNothing) {
  ASSERT_TRUE(sign("test", appDir() / "r2uvor_e2.bin", signature()));
  std::string before = usb0();
  EXPECT_EQ(update_app("r2uvor_e2.bin", ""), 0);
  EXPECT_EQ(update_app("r2uvor_e2.bin", nullptr), 0);
  EXPECT_EQ(readFile(appDir() / "r2odid.bin"), kOldImage);
  EXPECT_EQ(readFile(appDir() / "r2uvor_e2.bin"), newImage_);
  EXPECT_TRUE(fs::exists(signature()));
  EXPECT_EQ(usb0(), before);
}

TEST_F(AppSwap, SameFileForBothNamesIsNotSwapped) {
  ASSERT_TRUE(sign("test", appDir() / "r2odid.bin", appDir() / "r2odid.bin.sig"));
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
  ASSERT_TRUE(sign("test", appDir() / "r2uvor_e2.bin", signature()));
  EXPECT_EQ(update_app("r2uvor_e2.bin", "r2odid.bin"), 0);
  expectRefused();
  EXPECT_NE(usb0().find("Cannot rename /data/azc/mod/r2uvor_e2.bin to /data/azc/mod/r2odid.bin"),
            std::string::npos);
}

}  // namespace
