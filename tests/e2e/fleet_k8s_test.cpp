// The Kubernetes Indexed Job of a sharded fleet (deploy/fleet-job.yaml), without a cluster: the
// manifest rendered and read as YAML, and the shard command it names run here for two indexes
// against one report server on loopback, as two pods would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "fleet_shards.h"
#include "module_fixture.h"
#include "peers.h"
#include "pki.h"

namespace fs = std::filesystem;

namespace {

// The few keys of the Job a test needs, from YAML read by python3's yaml module, one per line:
// "mode VALUE", "completions N", "parallelism N", "command ARG" and "arg ARG" of the fleet
// container, "env NAME=VALUE" (or NAME=field:PATH for a value from the pod).
constexpr const char* kReader = R"(
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
spec = job["spec"]
print("kind", job["kind"])
print("mode", spec["completionMode"])
print("completions", spec["completions"])
print("parallelism", spec["parallelism"])
fleet = [c for c in spec["template"]["spec"]["containers"] if c["name"] == "fleet"][0]
for a in fleet["command"]: print("command", a)
for a in fleet["args"]: print("arg", a)
for e in fleet["env"]:
    if "value" in e: print("env %s=%s" % (e["name"], e["value"]))
    else: print("env %s=field:%s" % (e["name"], e["valueFrom"]["fieldRef"]["fieldPath"]))
)";

struct Job {
  std::map<std::string, std::string> keys;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
};

Job readJob(const std::string& text) {
  Job job;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "command" || key == "arg") {
      job.command.push_back(value);
    } else if (key == "env") {
      job.env[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else {
      job.keys[key] = value;
    }
  }
  return job;
}

// $(NAME) replaced by the container's variable, as the kubelet expands a container's arguments.
std::string expand(std::string arg, const std::map<std::string, std::string>& env) {
  static const std::regex reference(R"(\$\(([A-Z_][A-Z0-9_]*)\))");
  std::smatch m;
  std::string out;
  while (std::regex_search(arg, m, reference)) {
    auto it = env.find(m[1]);
    out += m.prefix().str() + (it == env.end() ? m[0].str() : it->second);
    arg = m.suffix();
  }
  return out + arg;
}

TEST(FleetKubernetes, IndexedJobRunsItsShardsAgainstOneReportServerAndMerges) {
  if (e2e::run({"/usr/bin/python3", "-c", "import yaml"}, 30).exitCode != 0) {
    std::printf(
        "skipped: no python3 with its yaml module (Debian's python3-yaml) to read the manifest\n");
    GTEST_SKIP() << "no python3-yaml";
  }
  vmtest::TempDir dir;
  e2e::ReportServer reports(REPORT_SERVER_PATH, {"--db", (dir.path() / "reports.db").string()},
                            dir.path() / "report_server.log");
  const int shards = 2, modules = 3;
  const std::map<std::string, std::string> values{
      {"SHARDS", std::to_string(shards)},
      {"PARALLELISM", std::to_string(shards)},
      {"MODULES_PER_SHARD", std::to_string(modules)},
      {"IMAGE", "fleet:test"},
      {"FOR", "4m"},
      {"RAMP", "0s"},
      {"CLOCK", "virtual"},
      {"CPU", "1"},
      {"MEMORY", "1Gi"},
      {"REPORT_SERVER", "127.0.0.1:" + std::to_string(reports.udpPort())},
      {"REPORT_API", "http://127.0.0.1:" + std::to_string(reports.httpPort())},
      // No broker or version file here: the modules' reports do not need them.
      {"BROKER", "127.0.0.1:9"},
      {"VERSION_SERVER", "127.0.0.1:9"},
      {"REPORT_SERVER_PORT", std::to_string(reports.udpPort())},
      {"REPORT_SERVICE", "report-server:4411"},
      {"REPORT_API_PORT", std::to_string(reports.httpPort())},
      {"REPORT_API_SERVICE", "report-server:8090"},
      {"BROKER_PORT", "8883"},
      {"BROKER_SERVICE", "broker:8883"},
      {"VERSION_SERVER_PORT", "80"},
      {"VERSION_SERVICE", "version:80"}};
  std::string manifest = e2e::readFile(fs::path(SOURCE_DIR) / "deploy" / "fleet-job.yaml");
  for (const auto& [name, value] : values) {
    const std::string placeholder = "${" + name + "}";
    for (size_t at = manifest.find(placeholder); at != std::string::npos;
         at = manifest.find(placeholder, at + value.size())) {
      manifest.replace(at, placeholder.size(), value);
    }
  }
  ASSERT_EQ(manifest.find("${"), std::string::npos) << "a placeholder left:\n" << manifest;
  e2e::writeFile(dir.path() / "job.yaml", manifest);
  e2e::RunResult read =
      e2e::run({"/usr/bin/python3", "-c", kReader, (dir.path() / "job.yaml").string()}, 30);
  ASSERT_EQ(read.exitCode, 0) << read.err;
  Job job = readJob(read.out);
  EXPECT_EQ(job.keys["kind"], "Job");
  EXPECT_EQ(job.keys["mode"], "Indexed");
  EXPECT_EQ(job.keys["completions"], std::to_string(shards));
  EXPECT_EQ(job.keys["parallelism"], std::to_string(shards));
  EXPECT_EQ(job.env["JOB_COMPLETION_INDEX"],
            "field:metadata.annotations['batch.kubernetes.io/job-completion-index']");
  ASSERT_FALSE(job.command.empty());
  EXPECT_EQ(job.command[0], "/opt/tracker/fleet");
  auto shardArg = std::find(job.command.begin(), job.command.end(), "--shard");
  ASSERT_NE(shardArg, job.command.end());
  ASSERT_NE(shardArg + 1, job.command.end());
  EXPECT_NE((shardArg + 1)->find("$(JOB_COMPLETION_INDEX)"), std::string::npos);

  // The pod's folders under the test's, the image's programs those of this build, the CA the
  // init container copies there the test PKI's.
  const vmtest::Pki& pki = vmtest::Pki::shared();
  std::vector<fs::path> summaries;
  for (int index = 0; index < shards; ++index) {
    fs::path pod = dir.path() / ("pod-" + std::to_string(index));
    fs::create_directories(pod / "var/fleet/pki");
    fs::copy_file(pki.dir() / "ca.crt", pod / "var/fleet/pki/ca.crt");
    fs::copy_file(pki.dir() / "ca.key", pod / "var/fleet/pki/ca.key");
    std::map<std::string, std::string> env = job.env;
    env["JOB_COMPLETION_INDEX"] = std::to_string(index);
    std::vector<std::string> argv;
    for (const std::string& arg : job.command) {
      std::string a = expand(arg, env);
      if (a == "/opt/tracker/fleet") a = FLEET_PATH;
      if (a.rfind("/var/fleet/", 0) == 0) a = (pod / a.substr(1)).string();
      argv.push_back(a);
    }
    e2e::RunResult shard = e2e::run(argv, 120);
    ASSERT_EQ(shard.exitCode, 0) << index << "\n" << shard.out << shard.err;
    EXPECT_NE(shard.out.find("shard " + std::to_string(index) + "/" + std::to_string(shards)),
              std::string::npos)
        << shard.out;
    summaries.push_back(pod / "var/fleet/root/fleet-summary.json");
  }

  std::map<std::string, long> stored = e2e::storedByImei(dir.path() / "reports.db");
  EXPECT_EQ(stored.size(), static_cast<size_t>(shards * modules));
  long total = 0;
  for (const auto& [imei, n] : stored) total += n;
  EXPECT_GT(total, 0);
  e2e::RunResult merged =
      e2e::run({FLEET_PATH, "--merge", summaries[0].string(), summaries[1].string(), "--out",
                (dir.path() / "merged.json").string()},
               30);
  EXPECT_EQ(merged.exitCode, 0) << merged.out;
  std::string json = e2e::readFile(dir.path() / "merged.json");
  EXPECT_EQ(e2e::summaryNumber(json, "modules"), shards * modules) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "received"), total) << json;
  EXPECT_EQ(e2e::summaryNumber(json, "lost"), 0) << json;

  // A shard missing from the merge is a failed fleet.
  e2e::RunResult partial = e2e::run({FLEET_PATH, "--merge", summaries[1].string()}, 30);
  EXPECT_EQ(partial.exitCode, 1) << partial.out;
  EXPECT_NE(partial.out.find("no summary of shard 0"), std::string::npos) << partial.out;
}

}  // namespace
