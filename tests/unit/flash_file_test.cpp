// The shared flash-file helpers: the bound of the whole-file read, and the write through the
// temporary name that leaves the old file whole when it fails.
#include "flash_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "module_fixture.h"

namespace {

class FlashFile : public vmtest::ModuleTest {
 protected:
  std::filesystem::path app(const char* name) const { return root() / "data/azc/mod" / name; }
  void put(const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen(app(name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

struct ReadCase {
  const char* name;
  size_t fileBytes;  // SIZE_MAX: no file
  int result;
};

class FlashReadWhole : public FlashFile, public ::testing::WithParamInterface<ReadCase> {};

// A file that fills the buffer could be cut: it is refused rather than read in part.
TEST_P(FlashReadWhole, ReadsWhatFitsWithItsTerminatorAndRefusesTheRest) {
  const ReadCase& c = GetParam();
  if (c.fileBytes != SIZE_MAX) put("small.txt", std::string(c.fileBytes, 'a'));
  char text[9];
  text[8] = 'z';
  EXPECT_EQ(flash_read_whole(APP_DATA_DIR "small.txt", text, 8), c.result);
  if (c.result >= 0) {
    EXPECT_EQ(std::string(text), std::string(c.fileBytes, 'a'));
  }
  EXPECT_EQ(text[8], 'z');
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlashReadWhole,
                         ::testing::Values(ReadCase{"missing", SIZE_MAX, -1},
                                           ReadCase{"empty", 0, 0}, ReadCase{"fits", 7, 7},
                                           ReadCase{"fills_the_buffer", 8, -1},
                                           ReadCase{"longer", 20, -1}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return info.param.name;
                         });

TEST_F(FlashFile, WholeWriteReplacesTheFileAndLeavesNoTemporary) {
  put("record.txt", "old\n");
  put("record.txt.tmp", "left by a cut");
  ASSERT_EQ(flash_write_whole(APP_DATA_DIR "record.txt", "new\n", 4), 0);
  EXPECT_EQ(readFile(app("record.txt")), "new\n");
  EXPECT_FALSE(std::filesystem::exists(app("record.txt.tmp")));
}

TEST_F(FlashFile, CopyIsWholeAndAMissingSourceLeavesNoCopy) {
  std::string image(10000, 'i');
  put("from.bin", image);
  ASSERT_EQ(flash_copy(APP_DATA_DIR "from.bin", APP_DATA_DIR "to.bin"), 0);
  EXPECT_EQ(readFile(app("to.bin")), image);
  EXPECT_EQ(flash_copy(APP_DATA_DIR "none.bin", APP_DATA_DIR "to2.bin"), -1);
  EXPECT_FALSE(std::filesystem::exists(app("to2.bin")));
}

}  // namespace
