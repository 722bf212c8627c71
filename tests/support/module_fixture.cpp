// A fresh virtual module per test.
#include "module_fixture.h"

#include <fstream>
#include <random>
#include <sstream>

#include "m2mb_os_api.h"
#include "modem.h"
#include "os.h"
#include "trace.h"

namespace vmtest {

// Gives each test its own folder, a module started on it and, for AT tests, an open AT handle.
// Setup goes from the folder to the module, then to the thread's role as main task, then to the
// handle; teardown undoes the handle first, and the folder goes last, with the fixture object. The
// loop here draws a new name whenever create_directory reports that the folder already exists.
TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("vmtest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  // Takes the error instead of letting remove_all throw, which in a destructor would end the test
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::string scenarioEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// For AT+CREG?, 2 and an answer of OK plus CR LF, the line reads: fault at "AT+CREG?" nth 2 text
// "OK\r\n", with the line end as four visible characters.
std::string atFaultLine(const std::string& command, int nth, const std::string& answer) {
  return "fault at \"" + scenarioEscaped(command) + "\" nth " + std::to_string(nth) + " text \"" +
         scenarioEscaped(answer) + "\"\n";
}

void ModuleTest::SetUp() {
  vm::ModuleConfig config;
  config.root = dir_.path();
  config.captureUsb0 = true;
  config.scenarioText = scenarioText();
  std::string error;
  ASSERT_TRUE(vm::module().start(config, error)) << error;
  vm::adoptCurrentThread(vm::kMainTaskName);
  started_ = vm::module().clock().now();
}

void ModuleTest::TearDown() {
  vm::releaseCurrentTask();
  vm::module().trace().close();
}

std::string ModuleTest::usb0() const { return vm::module().usb0Captured(); }

vm::DeviceTime ModuleTest::now() const { return vm::module().clock().now(); }

// Device time counts microseconds, so a difference of 2500 gives 2.5.
double ModuleTest::elapsedMs() const { return static_cast<double>(now() - started_) / 1000.0; }

std::string ModuleTest::readFile(const std::filesystem::path& p) const {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ModuleTest::trace(const std::string& name) const {
  return readFile(dir_.path() / "trace" / name);
}

std::vector<std::string> ModuleTest::traceLines(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(trace(name));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void AtModuleTest::SetUp() {
  ModuleTest::SetUp();
  ASSERT_EQ(m2mb_ati_init(&at_, 0, nullptr, nullptr), M2MB_RESULT_SUCCESS);
  // Sent through ask so that its answer is read here and not mixed into the test's first one.
  ask("ATE0\r");
}

void AtModuleTest::TearDown() {
  m2mb_ati_deinit(at_);
  ModuleTest::TearDown();
}

std::string AtModuleTest::ask(std::string_view command, int ms) {
  m2mb_ati_send_cmd(at_, const_cast<char*>(command.data()), command.size());
  // An explicit 0 skips the sleep and reads at once; only a negative value selects askWaitMs.
  unsigned wait = ms < 0 ? askWaitMs : static_cast<unsigned>(ms);
  if (wait > 0) m2mb_os_taskSleep(M2MB_OS_MS2TICKS(wait));
  return received();
}

std::string AtModuleTest::received() {
  char buf[4096];
  SSIZE_T n = m2mb_ati_rcv_resp(at_, buf, sizeof buf - 1);
  // A negative or zero count becomes an empty string.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void AtModuleTest::sleepUntilSeconds(double s) {
  auto target = static_cast<vm::DeviceTime>(s * 1e6);
  ASSERT_GE(target, now());
  if (target > now()) m2mb_os_taskSleep(M2MB_OS_MS2TICKS((target - now()) / 1000));
}

void AtModuleTest::rebootModem() {
  vm::module().modem().boot(vm::module().scenario(), root() / "modem", now());
  ask("ATE0\r");
}

}  // namespace vmtest
