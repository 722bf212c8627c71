// `make run`, `make update` as a person uses them: scripts/run.sh and scripts/update.sh with the
// build's programs and real peers, each case in a network namespace of its own, so that the
// run's fixed ports are free and nothing reaches the machine's own services.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/run-script-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The broker drops its rights to a user of its own, who reads the run's PKI from here.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  // The variables of a run whose files all stay under the test's folder.
  std::string runVars(const std::string& extra) const {
    return "BUILD=" + quoted(BUILD_DIR) + " ROOT=" + quoted((dir_ / "root").string()) +
           " RUNS=" + quoted((dir_ / "runs").string()) +
           " RUN_LINK=" + quoted((dir_ / "run-peers").string()) +
           " PKI=" + quoted((dir_ / "pki").string()) + " " + extra;
  }
  std::string script(const std::string& name) const {
    return quoted(std::string(SOURCE_DIR) + "/scripts/" + name);
  }
  // Runs `command` with bash, standard input not a terminal; its exit status.
  int sh(const std::string& command) const {
    std::string line = "bash -c " + quoted(command) + " </dev/null";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string file(const std::string& name) const { return readFile(dir_ / name); }

  fs::path dir_;
};

// A value the run cannot take is refused before any PKI is made or any peer starts.
TEST_F(RunScript, BadValuesAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::string vars;
    std::string said;
  };
  const Case cases[] = {
      {"FOR=bogus", "--for"},
      {"SPEED=0", "SPEED=0"},
      {"SPEED=fast", "SPEED=fast"},
      {"CLOCK=fast", "CLOCK=fast"},
      {"PORT_BASE=80", "PORT_BASE=80"},
      {"STAY=maybe", "STAY=maybe"},
      {"SCENARIO=/nonexistent.scn", "/nonexistent.scn"},
  };
  for (const Case& c : cases) {
    int rc = sh(runVars(c.vars) + " " + script("run.sh") + " >" + quoted((dir_ / "out").string()) +
                " 2>" + quoted((dir_ / "err").string()));
    std::string err = file("err");
    EXPECT_EQ(rc, 2) << c.vars << ": " << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << c.vars << ": " << err;
    EXPECT_FALSE(fs::exists(dir_ / "runs")) << c.vars;
    EXPECT_FALSE(fs::exists(dir_ / "pki")) << c.vars;
  }
}

// A port held by another program is named with the way to move the run's ports, and the module
// never starts against the foreign server.
TEST_F(RunScript, BusyPortIsAnErrorThatNamesIt) {
  netfaults::NetNamespace ns;
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  struct Case {
    std::string vars;
    int port;
    std::string what;
  };
  const Case cases[] = {
      {"", 8080, "the version file's HTTP server"},
      {"PORT_BASE=21000", 21002, "the MQTT broker"},
  };
  for (const Case& c : cases) {
    std::string foreign =
        "/usr/bin/python3 -c 'import socket,time; s=socket.socket(); "
        "s.bind((\"127.0.0.1\", " +
        std::to_string(c.port) + ")); s.listen(); print(\"up\", flush=True); time.sleep(60)' >" +
        quoted((dir_ / "foreign").string()) + " & f=$!; ";
    std::string wait = "for i in $(seq 100); do grep -q up " + quoted((dir_ / "foreign").string()) +
                       " && break; sleep 0.05; done; ";
    int rc = sh(foreign + wait + runVars(c.vars + " FOR=10m STAY=0") + " " + script("run.sh") +
                " >" + quoted((dir_ / "out").string()) + " 2>" + quoted((dir_ / "err").string()) +
                "; rc=$?; kill $f; exit $rc");
    std::string err = file("err");
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("port " + std::to_string(c.port) + " (" + c.what +
                       ") is taken by another program"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("PORT_BASE=N"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir_ / "root" / "trace")) << "the module booted: " << err;
  }
}

// A run a person watches: the USB0 log in its file, not on the terminal; status lines and a
// summary; the page answers while the run goes; reports acknowledged.
TEST_F(RunScript, RunShowsStatusNotTheLog) {
  netfaults::NetNamespace ns;
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  int rc = sh(runVars("SPEED=20 FOR=6m STAY=0") + " " + script("run.sh") + " >" +
              quoted((dir_ / "out").string()) + " 2>" + quoted((dir_ / "err").string()) +
              " & run=$!; for i in $(seq 600); do grep -q 'recv data ACK' " +
              quoted((dir_ / "root/usb0.log").string()) +
              " 2>/dev/null && break; kill -0 $run 2>/dev/null || break; sleep 0.05; done; "
              "/usr/bin/python3 -c 'import urllib.request as u; "
              "print(u.urlopen(\"http://127.0.0.1:8090/\", timeout=5).status, end=\"\")' >" +
              quoted((dir_ / "page.code").string()) + "; wait $run");
  std::string err = file("err");
  EXPECT_EQ(rc, 0) << err;
  EXPECT_LT(fs::file_size(dir_ / "out"), 200u * 1024) << "the run's standard output";
  EXPECT_EQ(file("out").find("GPRMC"), std::string::npos) << "USB0 lines on standard output";
  EXPECT_NE(file("root/usb0.log").find("[+]Data Send:"), std::string::npos);
  EXPECT_EQ(file("page.code"), "200");
  EXPECT_NE(err.find("status: "), std::string::npos) << err;
  EXPECT_NE(err.find(" | mqtt "), std::string::npos) << err;
  // The summary: reports sent and acknowledged, as many of each.
  std::size_t at = err.find("run: reports ");
  ASSERT_NE(at, std::string::npos) << err;
  unsigned sent = 0, acked = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + at, "run: reports %u sent, %u acknowledged", &sent, &acked),
            2)
      << err;
  EXPECT_GT(sent, 5u);
  EXPECT_EQ(acked, sent);
  // SPEED reached the clock: device time over wall time, within 10 %.
  std::size_t pace = err.find(" of wall time (x");
  ASSERT_NE(pace, std::string::npos) << err;
  double x = std::strtod(err.c_str() + pace + 16, nullptr);
  EXPECT_NEAR(x, 20, 2) << err;
  // The run keeps its database and the link names the last run.
  EXPECT_TRUE(fs::exists(dir_ / "run-peers" / "reports.db"));
  EXPECT_EQ(err.find("--insecure"), std::string::npos) << err;
}

// `make update` against a running world: built image published and signed with the tree's key,
// the device told over the broker; the trial ends confirmed.
TEST_F(RunScript, UpdateInOneCommandEndsConfirmed) {
  netfaults::NetNamespace ns;
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  std::string log = quoted((dir_ / "root/usb0.log").string());
  std::string waitFor = [&] {
    return std::string("for i in $(seq 1200); do grep -q \"$1\" ") + log +
           " 2>/dev/null && return 0; kill -0 $run 2>/dev/null || return 1; sleep 0.05; done; "
           "return 1";
  }();
  int rc = sh("waitfor() { " + waitFor + "; }; " + runVars("SPEED=30 FOR=40m STAY=0") + " " +
              script("run.sh") + " >" + quoted((dir_ / "out").string()) + " 2>" +
              quoted((dir_ / "err").string()) +
              " & run=$!; waitfor 'Subscription successfull' || echo 'never subscribed' >" +
              quoted((dir_ / "update").string()) +
              "; RUN_LINK=" + quoted((dir_ / "run-peers").string()) + " " + script("update.sh") +
              " " + quoted(BUILD_DIR) + " 1.0.7 " + quoted(NEXT_IMAGE_PATH) + " >>" +
              quoted((dir_ / "update").string()) + " 2>&1; echo \"update $?\" >>" +
              quoted((dir_ / "update").string()) +
              "; waitfor 'Update 1.0.7 confirmed' || echo 'never confirmed' >>" +
              quoted((dir_ / "update").string()) + "; pkill -INT -P $run -x vmodule; wait $run");
  std::string err = file("err");
  std::string update = file("update");
  EXPECT_EQ(rc, 0) << err;
  EXPECT_NE(update.find("sent SW UPDATE"), std::string::npos) << update;
  EXPECT_NE(update.find("update 0"), std::string::npos) << update;
  EXPECT_EQ(update.find("never"), std::string::npos) << update << err;
  EXPECT_NE(err.find("run: update 1.0.7 confirmed"), std::string::npos) << err;
}

}  // namespace
