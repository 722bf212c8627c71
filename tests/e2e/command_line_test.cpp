// The command lines of the programs: every one tells its usage and version the same way and names
// an option it does not know; ota_sign says in words what it cannot read or will not replace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "module_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs the project's command-line programs as child processes and checks their exit status,
// standard output and standard error. Three parameterized suites each take their cases from a
// constant table: help, version and unknown options for each program, then `vmodule --check`, then
// the refusals of `ota_sign`. The last two suites put placeholders for paths in their tables,
// because the temporary directory is known only once a case runs; the test body replaces them
// before it starts the program. A closing test covers the forced replacement of a key pair.
struct Program {
  // Becomes the last part of the test's name, as in
  // `Programs/CommandLine.VersionIsTheBuildsVersion/ota_sign`, so it must be unique in the table
  // and hold only letters, digits and underscores.
  const char* name;
  const char* path;
  const char* versionOut;  // all --version prints
};

const Program kPrograms[] = {
    {"vmodule", VMODULE_PATH, "vmodule " TRACKER_VERSION "\n"},
    {"report_server", REPORT_SERVER_PATH, "report_server " TRACKER_VERSION "\n"},
    {"ota_sign", OTA_SIGN_PATH, "ota_sign " TRACKER_VERSION "\n"},
    {"fleet", FLEET_PATH, "fleet " TRACKER_VERSION "\n"},
    // The image tells its version alone: the runner and the update check read it so.
    {"tracker", TRACKER_IMAGE_PATH, TRACKER_VERSION "\n"},
};

class CommandLine : public ::testing::TestWithParam<Program> {};

TEST_P(CommandLine, HelpIsTheUsageOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    e2e::RunResult r = e2e::run({GetParam().path, flag}, 30);
    EXPECT_EQ(r.exitCode, 0) << flag << "\n" << r.err;
    // `rfind` with position 0 can match only at the very start, so a line printed before the usage
    // fails the check.
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << flag << "\n" << r.out;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST_P(CommandLine, VersionIsTheBuildsVersion) {
  e2e::RunResult r = e2e::run({GetParam().path, "--version"}, 30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The comparison is exact, newline included: an extra line or a missing program name fails here.
  EXPECT_EQ(r.out, GetParam().versionOut);
  EXPECT_EQ(r.err, "");
}

TEST_P(CommandLine, AnUnknownOptionIsNamedAndRefused) {
  e2e::RunResult r = e2e::run({GetParam().path, "--bogus"}, 30);
  EXPECT_NE(r.exitCode, 0) << r.err;
  EXPECT_NE(r.exitCode, -1) << "killed: it did not end by itself";
  EXPECT_NE(r.err.find("--bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--help"), std::string::npos) << "no hint to the help: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- vmodule --check: a run's refusals without the run ----

struct CheckCase {
  const char* name;
  std::vector<std::string> args;  // after --check --root DIR/m; "DIR/" is the case's directory
  int exitCode;
  const char* words;  // on standard error; "" for none at all
};

// The words are not filled in as the arguments are, so they can't hold the temporary path; the
// case with an error in its scenario therefore looks for the bare file name `bad.scn`.
const CheckCase kChecks[] = {
    {"good", {"--for", "1h", "--clock", "real", "--pace", "10", "--usb0", "both"}, 0, ""},
    {"good_scenario", {"--scenario", "DIR/good.scn"}, 0, ""},
    {"pace_without_real_clock", {"--pace", "10"}, 2, "vmodule: --pace needs --clock real"},
    {"bad_duration", {"--for", "soon"}, 2, "vmodule: --for needs a duration"},
    {"missing_value", {"--for"}, 2, "vmodule: --for needs a value"},
    {"bad_usb0", {"--usb0", "tty"}, 2, "vmodule: --usb0 is stdout, file or both"},
    {"missing_scenario", {"--scenario", "DIR/none.scn"}, 2, "vmodule: no scenario file"},
    {"scenario_with_an_error", {"--scenario", "DIR/bad.scn"}, 2, "bad.scn"},
    {"missing_image", {"--image", "DIR/none.bin"}, 2, "vmodule: no image file"},
};

class VmoduleCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(VmoduleCheck, RefusesWhatARunWouldAndMakesNothing) {
  vmtest::TempDir dir;
  e2e::writeFile(dir.path() / "good.scn", "name good\nimei 356938035643809\n");
  e2e::writeFile(dir.path() / "bad.scn", "name bad\nno-such-line 1\n");
  std::vector<std::string> argv{VMODULE_PATH, "--check", "--root", (dir.path() / "m").string()};
  // Taken by copy because the table is constant and the argument may be rewritten.
  for (std::string a : GetParam().args) {
    // Only a leading `DIR/` counts: `DIR/good.scn` loses its first four characters and becomes
    // `good.scn` inside the case's directory, while `1h` passes through unchanged.
    if (a.rfind("DIR/", 0) == 0) a = (dir.path() / a.substr(4)).string();
    argv.push_back(a);
  }
  e2e::RunResult r = e2e::run(argv, 30);
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
  EXPECT_EQ(r.out, "");
  // An empty string is found in any text, so a search would pass whatever was printed; the cases
  // without words need the comparison with "" instead.
  if (*GetParam().words == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(GetParam().words), std::string::npos) << r.err;
  }
  // The test itself never creates `m`, so if it exists the program made it. This holds for the
  // accepted cases as well as the refused ones.
  EXPECT_FALSE(fs::exists(dir.path() / "m")) << "--check made the module root";
}

INSTANTIATE_TEST_SUITE_P(Cases, VmoduleCheck, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ota_sign's refusals, in words naming the file ----

struct SignRefusal {
  const char* name;
  // "KEY" is a key pair made for the case, "IMAGE" an image file, "DIR/" the case's directory.
  std::vector<std::string> args;
  std::string words;  // on standard error, with the same places filled in
};

// The words are matched as a part of the output, so they may stop early, as the last case does
// before its closing bracket.
const SignRefusal kSignRefusals[] = {
    {"missing_key",
     {"sign", "DIR/none.pem", "IMAGE", "1.0.7", "DIR/out.sig"},
     "ota_sign: cannot read the private key DIR/none.pem: No such file or directory"},
    {"missing_image",
     {"sign", "KEY", "DIR/none.bin", "1.0.7", "DIR/out.sig"},
     "ota_sign: cannot read the image DIR/none.bin: No such file or directory"},
    {"bad_version",
     {"sign", "KEY", "IMAGE", "1.0", "DIR/out.sig"},
     "ota_sign: version 1.0 is not three numbers like 1.0.7"},
    {"existing_key",
     {"keygen", "KEY", "DIR/other.pub"},
     "ota_sign: the private key KEY exists; it is kept (give --force to replace it"},
};

class OtaSignRefusal : public ::testing::TestWithParam<SignRefusal> {
 protected:
  // GoogleTest builds a new fixture for each case, so each one gets its own directory and key
  // pair.
  vmtest::TempDir dir;

  // Replaces every occurrence of the three places, one place after another. With the directory
  // `/tmp/a`, `DIR/none.pem` becomes `/tmp/a/none.pem`. The test passes both the arguments and the
  // expected words through here, so a path in the message is spelled just as the program received
  // it.
  std::string fill(std::string text) const {
    for (const auto& [place, value] : {std::pair<std::string, std::string>{"KEY", key().string()},
                                       {"IMAGE", (dir.path() / "image.bin").string()},
                                       {"DIR/", dir.path().string() + "/"}}) {
      // The search resumes behind the inserted value; resuming at its start would loop forever if
      // the value contained the place it replaces.
      for (size_t at = 0; (at = text.find(place, at)) != std::string::npos; at += value.size())
        text.replace(at, place.size(), value);
    }
    return text;
  }
  fs::path key() const { return dir.path() / "ota.pem"; }
};

TEST_P(OtaSignRefusal, SaysWhatIsWrongAndWritesNothing) {
  // The key pair must exist before any case runs: the signing cases that name `KEY` need a key to
  // read, and the `existing_key` case needs one to be refused over.
  ASSERT_EQ(e2e::run({OTA_SIGN_PATH, "keygen", key().string(), (dir.path() / "ota.pub").string()})
                .exitCode,
            0);
  e2e::writeFile(dir.path() / "image.bin", "an image\n");
  // Read after the key is made and before the program under test runs, so that the comparison at
  // the end shows any change that run made.
  std::string keyBefore = e2e::readFile(key());
  std::vector<std::string> argv{OTA_SIGN_PATH};
  for (const std::string& a : GetParam().args) argv.push_back(fill(a));
  e2e::RunResult r = e2e::run(argv, 30);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(fill(GetParam().words)), std::string::npos) << r.err;
  // These are the output names used in the table, one by the signing cases and one by
  // `existing_key`; checking both lets one body serve all the cases.
  EXPECT_FALSE(fs::exists(dir.path() / "out.sig"));
  EXPECT_FALSE(fs::exists(dir.path() / "other.pub"));
  EXPECT_EQ(e2e::readFile(key()), keyBefore) << "the signing key was replaced";
}

INSTANTIATE_TEST_SUITE_P(Cases, OtaSignRefusal, ::testing::ValuesIn(kSignRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --force is how a key pair is made anew on purpose.
TEST(OtaSign, KeygenReplacesAnExistingKeyOnlyWhenForced) {
  vmtest::TempDir dir;
  std::string priv = (dir.path() / "ota.pem").string(), pub = (dir.path() / "ota.pub").string();
  ASSERT_EQ(e2e::run({OTA_SIGN_PATH, "keygen", priv, pub}).exitCode, 0);
  std::string first = e2e::readFile(priv);
  e2e::RunResult r = e2e::run({OTA_SIGN_PATH, "keygen", "--force", priv, pub});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A forced run that succeeded but kept the old key would be caught here, since the exit status
  // alone doesn't show a replacement.
  EXPECT_NE(e2e::readFile(priv), first);
  // The mask keeps the nine read, write and execute bits, and the result must be 0400 | 0200 =
  // 0600: a replaced private key still gives group and others no access.
  EXPECT_EQ(fs::status(priv).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
