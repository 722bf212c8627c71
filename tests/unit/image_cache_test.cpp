// Module flashes linked to one cached copy of their image: shared until an update swaps a file in.
#include "image_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ImageCache, NameIsTheSha256OfTheContent) {
  vmtest::TempDir dir;
  // As `printf abc | sha256sum` gives it.
  write(dir.path() / "image", "abc");
  EXPECT_EQ(runner::cacheName(dir.path() / "image"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.img");
  EXPECT_EQ(runner::cacheName(dir.path() / "missing"), "");
}

TEST(ImageCache, UpdateOnOneModuleLeavesTheOthersAndTheCacheCopyAsTheyWere) {
  vmtest::TempDir dir;
  fs::path image = dir.path() / "tracker";
  write(image, "image version 1");
  fs::path cache = dir.path() / "cache";
  fs::path a = dir.path() / "a/data/azc/mod/r2odid.bin";
  fs::path b = dir.path() / "b/data/azc/mod/r2odid.bin";
  for (const fs::path& flashed : {a, b}) {
    fs::create_directories(flashed.parent_path());
    std::string why;
    ASSERT_TRUE(runner::installFromCache(image, cache, flashed, why)) << why;
    EXPECT_EQ(why, "");
  }
  fs::path copy = cache / runner::cacheName(image);
  ASSERT_NE(inodeOf(copy), 0u);
  EXPECT_EQ(inodeOf(a), inodeOf(copy));
  EXPECT_EQ(inodeOf(b), inodeOf(copy));
  EXPECT_EQ(fs::hard_link_count(copy), 3u);

  // The update's swap: the new image written beside the old one and renamed over it.
  write(a.parent_path() / "r2odid.new", "image version 2");
  ASSERT_EQ(::rename((a.parent_path() / "r2odid.new").c_str(), a.c_str()), 0);
  EXPECT_EQ(read(a), "image version 2");
  EXPECT_EQ(read(b), "image version 1");
  EXPECT_EQ(read(copy), "image version 1");
  EXPECT_EQ(inodeOf(b), inodeOf(copy));
  EXPECT_EQ(fs::hard_link_count(copy), 2u);
  // Nothing but the copies is left in the cache.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{copy.filename()});
}

// Many modules started at once with an image the cache does not have yet: all end up linked to
// one whole copy.
TEST(ImageCache, ModulesInstallingAtOnceShareOneWholeCopy) {
  vmtest::TempDir dir;
  fs::path image = dir.path() / "tracker";
  write(image, std::string(3 << 20, 'x') + "end");
  fs::path cache = dir.path() / "cache";
  constexpr int kModules = 12;
  std::vector<pid_t> pids;
  for (int i = 0; i < kModules; ++i) {
    fs::path flashed = dir.path() / std::to_string(i) / "r2odid.bin";
    fs::create_directories(flashed.parent_path());
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string why;
      ::_exit(runner::installFromCache(image, cache, flashed, why) && why.empty() ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  fs::path copy = cache / runner::cacheName(image);
  EXPECT_EQ(read(copy), read(image));
  for (int i = 0; i < kModules; ++i) {
    EXPECT_EQ(inodeOf(dir.path() / std::to_string(i) / "r2odid.bin"), inodeOf(copy)) << i;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
}

}  // namespace
