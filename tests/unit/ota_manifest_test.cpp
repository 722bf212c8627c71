// The manifest text as the device reads it: every field in its place and form, nothing before,
// between or after; and the version rules a parsed manifest is held to.
#include "ota_manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// These four constants build on each other, and initialisation within a file follows the order of
// definition, so kHash and kSignature must stay above the strings that use them.
const std::string kHash = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
// 142 hex digits, which is 71 bytes. The length cases further down count from this.
const std::string kSignature =
    "3045022074fd5bac8725dbd8b808b0766a2f8d1cbd632776d60e0331f6be83ad1a5677d0022100be00edc083a06b"
    "d387aa7316adb9de09b5e0ffd0faf6ee9cc0dd32515b141ee4";
// Ends with the line end after the hash. Its length is what the parser must report as signedLen,
// so that line end belongs to the signed bytes and the signature line does not.
const std::string kSigned = "manifest 1\nversion 1.0.7\nsize 734120\nsha256 " + kHash + "\n";
const std::string kManifest = kSigned + "signature " + kSignature + "\n";

TEST(OtaManifest, WellFormedTextGivesItsFields) {
  OTA_MANIFEST_T m;
  // An assertion that stops the test, because m starts uninitialised and its fields mean nothing
  // unless parsing succeeded.
  ASSERT_EQ(ota_manifest_parse(kManifest.data(), kManifest.size(), &m), OTA_MANIFEST_OK);
  EXPECT_STREQ(m.version, "1.0.7");
  EXPECT_EQ(m.size, 734120u);
  // The first and last bytes, from the digits "58" and "03", show that the whole hash was
  // converted, in text order.
  EXPECT_EQ(m.sha256[0], 0x58);
  EXPECT_EQ(m.sha256[31], 0x03);
  EXPECT_EQ(m.signedLen, kSigned.size());
  EXPECT_EQ(m.signatureLen, kSignature.size() / 2);
  EXPECT_EQ(m.signature[0], 0x30);
}

struct MalformedCase {
  // Becomes the last part of the test's name through the lambda at the end of the list, so it must
  // be unique there and hold only letters, digits and underscores.
  const char* name;
  std::string text;
};

class OtaManifestMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(OtaManifestMalformed, IsRefused) {
  const std::string& text = GetParam().text;
  OTA_MANIFEST_T m;
  EXPECT_EQ(ota_manifest_parse(text.data(), text.size(), &m), OTA_MANIFEST_MALFORMED);
}

// Changes only the first occurrence in a copy of kManifest. If the text is not found, replace
// throws std::out_of_range, so a case cannot quietly go on with an unchanged, well-formed
// manifest.
std::string replaced(const std::string& what, const std::string& with) {
  std::string s = kManifest;
  s.replace(s.find(what), what.size(), with);
  return s;
}

// Numeric and length cases sit right at a boundary: 4294967296 is 2^32, one more than 32 bits
// hold, and the hash is tried with 63 and 65 digits instead of 64.
INSTANTIATE_TEST_SUITE_P(
    Texts, OtaManifestMalformed,
    ::testing::Values(
        MalformedCase{"empty", ""}, MalformedCase{"cut_before_the_signature", kSigned},
        MalformedCase{"no_final_line_end", kManifest.substr(0, kManifest.size() - 1)},
        MalformedCase{"trailing_byte", kManifest + "x"},
        MalformedCase{"second_manifest", kManifest + kManifest},
        MalformedCase{"other_format_number", replaced("manifest 1", "manifest 2")},
        MalformedCase{"carriage_returns", replaced("version 1.0.7\n", "version 1.0.7\r\n")},
        MalformedCase{"fields_swapped",
                      replaced("version 1.0.7\nsize 734120\n", "size 734120\nversion 1.0.7\n")},
        MalformedCase{"two_spaces", replaced("version 1.0.7", "version  1.0.7")},
        MalformedCase{"two_version_fields", replaced("1.0.7", "1.0")},
        MalformedCase{"four_version_fields", replaced("1.0.7", "1.0.7.1")},
        MalformedCase{"version_too_long", replaced("1.0.7", "10.200.300")},
        MalformedCase{"version_with_a_letter", replaced("1.0.7", "1.0.7a")},
        MalformedCase{"empty_size", replaced("size 734120", "size ")},
        MalformedCase{"size_with_leading_zero", replaced("734120", "0734120")},
        MalformedCase{"size_over_32_bits", replaced("734120", "4294967296")},
        MalformedCase{"negative_size", replaced("734120", "-1")},
        MalformedCase{"hash_in_capitals", replaced(kHash,
                                                   "5891B5B522D5DF086D0FF0B110FBD9D2"
                                                   "1BB4FC7163AF34D08286A2E846F6BE03")},
        MalformedCase{"hash_one_digit_short", replaced(kHash, kHash.substr(1))},
        MalformedCase{"hash_one_digit_long", replaced(kHash, kHash + "0")},
        MalformedCase{"signature_odd_digits", replaced(kSignature, kSignature.substr(1))},
        // 73 bytes: more than a DER P-256 signature can take.
        MalformedCase{"signature_too_long", replaced(kSignature, kSignature + "0000")},
        MalformedCase{"signature_empty", replaced("signature " + kSignature, "signature ")},
        MalformedCase{"bigger_than_a_manifest",
                      replaced("manifest 1\n", "manifest 1\n" + std::string(1100, 'x'))}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

struct VersionCase {
  const char* name;
  const char* manifest;
  // Passed on as raw text, so a line end may follow the version. Empty means nothing was
  // advertised, and then only the comparison with the running version and the size budget apply.
  const char* advertised;
  const char* running;
  unsigned size;
  int expected;
};

class OtaManifestVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(OtaManifestVersion, MustBeTheAdvertisedOneAndNewer) {
  const VersionCase& c = GetParam();
  // Filled by hand rather than parsed, so these rules are tested apart from the text format. Only
  // version and size are set; the rest stays zero.
  OTA_MANIFEST_T m{};
  std::snprintf(m.version, sizeof m.version, "%s", c.manifest);
  m.size = c.size;
  // The budget of 1000 is inclusive: a size of 1000 passes and 1001 is refused.
  EXPECT_EQ(ota_manifest_check_version(&m, c.advertised, c.running, 1000), c.expected);
}

// The expected codes also fix the order of the checks. Version 1.0.6 with 1.0.8 advertised and
// 1.0.7 running breaks two rules, and must be reported as not advertised rather than not newer.
// The advertised version is an exact match, not a minimum: 1.0.9 is refused when 1.0.8 is
// advertised.
INSTANTIATE_TEST_SUITE_P(
    Rules, OtaManifestVersion,
    ::testing::Values(
        VersionCase{"advertised_and_newer", "1.0.7", "1.0.7\n", "1.0.6", 10, OTA_MANIFEST_OK},
        VersionCase{"advertised_with_line_end", "1.0.7", "1.0.7\r\n", "1.0.6", 10, OTA_MANIFEST_OK},
        VersionCase{"nothing_advertised_newer", "2.0.0", "", "1.0.6", 10, OTA_MANIFEST_OK},
        VersionCase{"older_advertised_as_newer", "1.0.6", "1.0.8", "1.0.7", 10,
                    OTA_MANIFEST_NOT_ADVERTISED},
        VersionCase{"newer_than_advertised", "1.0.9", "1.0.8", "1.0.7", 10,
                    OTA_MANIFEST_NOT_ADVERTISED},
        VersionCase{"advertised_text_not_a_version", "1.0.7", "latest", "1.0.6", 10,
                    OTA_MANIFEST_NOT_ADVERTISED},
        VersionCase{"running_version_again", "1.0.6", "1.0.6", "1.0.6", 10, OTA_MANIFEST_NOT_NEWER},
        // Fields count as numbers, one after the other: 0.9.9 comes before 1.0.6.
        VersionCase{"older_major", "0.9.9", "0.9.9", "1.0.6", 10, OTA_MANIFEST_NOT_NEWER},
        VersionCase{"nothing_advertised_older", "1.0.5", "", "1.0.6", 10, OTA_MANIFEST_NOT_NEWER},
        VersionCase{"within_the_budget", "1.0.7", "1.0.7", "1.0.6", 1000, OTA_MANIFEST_OK},
        VersionCase{"above_the_budget", "1.0.7", "1.0.7", "1.0.6", 1001,
                    OTA_MANIFEST_IMAGE_TOO_BIG}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST(OtaManifest, ImageMustHaveTheSizeAndHash) {
  OTA_MANIFEST_T m;
  ASSERT_EQ(ota_manifest_parse(kManifest.data(), kManifest.size(), &m), OTA_MANIFEST_OK);
  UINT8 hash[32];
  // A copy, so that the change below leaves the manifest's own hash as it was parsed.
  std::memcpy(hash, m.sha256, sizeof hash);
  EXPECT_EQ(ota_manifest_check_image(&m, 734120, hash), OTA_MANIFEST_OK);
  // The hash still matches here, so the one missing byte is the only possible reason for refusal.
  EXPECT_EQ(ota_manifest_check_image(&m, 734119, hash), OTA_MANIFEST_SIZE_MISMATCH);
  // Flips a single bit well inside the hash, so a comparison of just the first bytes would not
  // pass this test.
  hash[17] ^= 1;
  EXPECT_EQ(ota_manifest_check_image(&m, 734120, hash), OTA_MANIFEST_HASH_MISMATCH);
}

}  // namespace
