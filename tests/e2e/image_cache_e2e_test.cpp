// Two modules flashed from one image cache boot and run from the one shared file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e_support.h"
#include "module_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs two modules in turn against one image cache and shows by inode number that both flash files
// are one file on disk. The helper turns a failed stat into 0, so the test has to rule out 0
// before it compares inodes, or two missing files would look shared.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ImageCacheE2E, TwoModulesLinkedToTheCacheRun) {
  vmtest::TempDir dir;
  fs::path cache = dir.path() / "images";
  for (const char* module : {"a", "b"}) {
    e2e::RunResult r = e2e::vmodule({"--root", (dir.path() / module).string(), "--image-cache",
                                     cache.string(), "--for", "30s"});
    ASSERT_EQ(r.exitCode, 0) << module << ": " << r.err;
    EXPECT_NE(r.err.find("from " + cache.string()), std::string::npos) << r.err;
    std::string boots = e2e::readFile(dir.path() / module / "trace/boots.log");
    EXPECT_NE(boots.find("boot 1 start image "), std::string::npos) << boots;
  }
  ino_t a = inodeOf(dir.path() / "a/data/azc/mod/r2odid.bin");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(inodeOf(dir.path() / "b/data/azc/mod/r2odid.bin"), a);
  int copies = 0;
  // The shared file must also be an entry of the cache itself, and under one name only.
  for (const auto& e : fs::directory_iterator(cache)) copies += inodeOf(e.path()) == a ? 1 : 0;
  EXPECT_EQ(copies, 1);
}

}  // namespace
