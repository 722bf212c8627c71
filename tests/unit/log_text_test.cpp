// Escaping of outside text for the log: what is copied, what is escaped, and the bounds.
#include "log_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row of the table: outSize is the room given to the function, terminator included, and out is
// the text expected within it.
struct EscapeCase {
  const char* name;
  std::string in;
  int outSize;
  const char* out;
};

class EscapeForLog : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLog, EscapesControlBytesAndNeverSplitsAnEscape) {
  const EscapeCase& c = GetParam();
  char out[64];
  // A known fill makes a byte written beyond the given size visible, since the real array is
  // larger than the size most rows pass.
  std::memset(out, 'z', sizeof out);
  int n = escapeForLog(c.in.data(), static_cast<int>(c.in.size()), out, c.outSize);
  EXPECT_STREQ(out, c.out);
  EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
  // Nothing is written past the size given.
  if (c.outSize < static_cast<int>(sizeof out)) {
    EXPECT_EQ(out[c.outSize], 'z');
  }
}

// An escape takes four characters and is written whole or not at all. "ab\x01" needs 2 + 4 + 1 = 7
// bytes with the terminator: at 7 it fits, at 6 only "ab" is left. The row with the NUL gives its
// length explicitly, as the literal would otherwise end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeForLog,
    ::testing::Values(EscapeCase{"printable", "GET SLTM ~!", 64, "GET SLTM ~!"},
                      EscapeCase{"nul_and_line_ends", std::string("a\0b\r\n", 5), 64,
                                 "a\\x00b\\x0D\\x0A"},
                      EscapeCase{"escape_sequence_and_ff", "\x1b[2J\xff", 64, "\\x1B[2J\\xFF"},
                      EscapeCase{"backslash", "a\\b", 64, "a\\x5Cb"},
                      EscapeCase{"del", "\x7f", 64, "\\x7F"},
                      EscapeCase{"cut_before_escape", "ab\x01", 6, "ab"},
                      EscapeCase{"escape_fits_exactly", "ab\x01", 7, "ab\\x01"},
                      EscapeCase{"cut_plain", "abcdef", 4, "abc"},
                      EscapeCase{"size_one", "abc", 1, ""}, EscapeCase{"empty", "", 8, ""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// With size 0 not even the terminator may be written, so the caller gets 0 and an untouched
// buffer.
TEST(EscapeForLog, NoRoomWritesNothing) {
  char out[2] = {'z', 'z'};
  EXPECT_EQ(escapeForLog("abc", 3, out, 0), 0);
  EXPECT_EQ(out[0], 'z');
}

}  // namespace

namespace {

TEST(EscapeLinesForLog, KeepsLineEndsAndEscapesTheRest) {
  const char text[] = "\r\n+CMGR: \"REC UNREAD\"\r\nhi \x1b[2J\xff\0!\r\n\r\nOK\r\n";
  // The explicit length keeps the NUL inside the text and drops only the terminator that closes
  // the literal.
  const std::string answer(text, sizeof text - 1);
  char out[128];
  int n = escapeLinesForLog(answer.data(), static_cast<int>(answer.size()), out, sizeof out);
  EXPECT_STREQ(out, "\r\n+CMGR: \"REC UNREAD\"\r\nhi \\x1B[2J\\xFF\\x00!\r\n\r\nOK\r\n");
  EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
  char small[6];
  // CR LF, the four characters of the escape and the terminator need 7 bytes, one more than there
  // are.
  escapeLinesForLog("\r\n\x01", 3, small, sizeof small);
  EXPECT_STREQ(small, "\r\n");  // the escape would not fit whole
}

}  // namespace
