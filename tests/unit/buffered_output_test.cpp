// The module's output written in blocks: nothing waits past a flush, nothing is lost in a crash.
#include "buffered_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "module_fixture.h"

namespace {

// The tests write through the one BufferedOutput instance of the process and read the file back by
// its path, which shows only what has really been written. Since that instance is shared, a test
// that turns buffering on turns it off again before it ends. The crash cases do their buffering in
// a forked child, and the parent reads the file once the child is dead.
std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns -1 on failure. O_APPEND puts each write at the end of the file.
int openAppend(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

TEST(BufferedOutput, WritesWaitForAFlushOnlyWhenBuffered) {
  vmtest::TempDir dir;
  auto& output = vm::module().output();
  int fd = openAppend(dir.path() / "a.log");
  ASSERT_GE(fd, 0);
  output.write(fd, "straight through\n");
  EXPECT_EQ(readAll(dir.path() / "a.log"), "straight through\n");

  output.setBuffered(true);
  output.write(fd, "one\n");
  output.write(fd, "two\n");
  EXPECT_EQ(readAll(dir.path() / "a.log"), "straight through\n");
  output.flushFd(fd);
  EXPECT_EQ(readAll(dir.path() / "a.log"), "straight through\none\ntwo\n");
  output.write(fd, "three\n");
  output.setBuffered(false);  // turning it off writes out what waits
  EXPECT_EQ(readAll(dir.path() / "a.log"), "straight through\none\ntwo\nthree\n");
  ::close(fd);
}

TEST(BufferedOutput, AFullBlockIsWrittenAtOnce) {
  vmtest::TempDir dir;
  auto& output = vm::module().output();
  int fd = openAppend(dir.path() / "a.log");
  output.setBuffered(true);
  std::string line(1000, 'x');
  line += '\n';
  size_t written = 0;
  while (written < vm::BufferedOutput::kBlock) {
    output.write(fd, line);
    written += line.size();
  }
  EXPECT_EQ(readAll(dir.path() / "a.log").size(), written);
  output.setBuffered(false);
  ::close(fd);
}

struct CrashCase {
  const char* name;
  void (*crash)();
};

class BufferedOutputCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(BufferedOutputCrash, ACrashWritesOutWhatWaits) {
  vmtest::TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto& output = vm::module().output();
    output.setBuffered(true);
    vm::flushOutputOnCrash(output);
    int fd = openAppend(dir.path() / "usb0.log");
    for (int i = 0; i < 100; ++i) output.write(fd, "line " + std::to_string(i) + "\r\n");
    GetParam().crash();
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not crash";
  std::string log = readAll(dir.path() / "usb0.log");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(log, expected);
}

// A write to a read-only page: a fault of the hardware, which no sanitizer sees coming.
void writeToReadOnlyPage() {
  // The page can be read but not written, so the store raises a segmentation fault; volatile keeps
  // the compiler from dropping that store.
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

void abortNow() { std::abort(); }
// The signal is sent, with no faulting instruction behind it. A handler that merely returned would
// let the child run on to its exit with status 0.
void sendBusError() { ::raise(SIGBUS); }

INSTANTIATE_TEST_SUITE_P(Crashes, BufferedOutputCrash,
                         ::testing::Values(CrashCase{"Abort", abortNow},
                                           CrashCase{"SegmentationFault", writeToReadOnlyPage},
                                           CrashCase{"BusErrorSent", sendBusError}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           return info.param.name;
                         });

}  // namespace
