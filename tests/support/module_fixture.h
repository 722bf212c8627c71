// A fresh virtual module per test, with the test body running as the platform's main task.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "m2mb_ati.h"
#include "module.h"

namespace vmtest {

// Makes an empty folder under the system's temporary folder, removed again by its destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A scenario line that answers the nth command line starting with `command` with `answer`
// (any bytes; quotes, backslashes and line ends are escaped for the scenario file).
std::string atFaultLine(const std::string& command, int nth, const std::string& answer);

// Each test gets a new module root, the scenario of scenarioText() (empty: the embedded default),
// virtual time from device time 0 and USB0 captured into a string. The test body itself is the
// main task, so that the application's sleeps and waits run on the clock.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual std::string scenarioText() { return ""; }

  std::string usb0() const;
  vm::DeviceTime now() const;
  // Milliseconds of device time since the test began.
  double elapsedMs() const;
  std::string readFile(const std::filesystem::path& p) const;
  std::string trace(const std::string& name) const;
  std::vector<std::string> traceLines(const std::string& name) const;
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  vm::DeviceTime started_ = 0;
};

// A module test that talks to the virtual modem over AT instance 0, with echo off.
class AtModuleTest : public ModuleTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Sends a command, lets `ms` of device time pass (askWaitMs when not given) and returns the
  // answer that has arrived by then.
  std::string ask(std::string_view command, int ms = -1);
  std::string received();
  // Sleeps until device time `s` seconds (not before now).
  void sleepUntilSeconds(double s);
  // A new boot of the modem on the same memory, starting now; echo off again.
  void rebootModem();

  unsigned askWaitMs = 50;
  M2MB_ATI_HANDLE at_ = nullptr;
};

}  // namespace vmtest
