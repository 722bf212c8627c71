// The shared text helpers: the copy's bound and cut, the search in bytes with NUL bytes, and the
// two printable rules side by side.
#include "text_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One call of text_copy and its expected result. The test reads out[size] in a 16-byte buffer, so
// size must stay at 15 or below.
struct CopyCase {
  const char* name;
  const char* src;
  size_t size;
  const char* out;
};

class TextCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(TextCopy, CutsToTheSizeAndNeverWritesPastIt) {
  const CopyCase& c = GetParam();
  char out[16];
  // The filler makes a stray write visible. No src may hold a 'z', or such a write could pass
  // unnoticed.
  std::memset(out, 'z', sizeof out);
  text_copy(out, c.size, c.src);
  // With size 0 the buffer keeps its filler and has no terminator, so a string comparison would
  // read past its end.
  if (c.size > 0) {
    EXPECT_STREQ(out, c.out);
  }
  // The first byte after the bound must still be filler. For size 8 that is out[8], for size 0 it
  // is out[0], which shows that not even a terminator was written.
  EXPECT_EQ(out[c.size], 'z');
}

INSTANTIATE_TEST_SUITE_P(Sizes, TextCopy,
                         ::testing::Values(CopyCase{"fits", "abc", 8, "abc"},
                                           CopyCase{"exactly_fits", "abcdefg", 8, "abcdefg"},
                                           CopyCase{"cut", "abcdefgh", 8, "abcdefg"},
                                           CopyCase{"one_byte", "abc", 1, ""},
                                           CopyCase{"size_zero_writes_nothing", "abc", 0, ""}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           return info.param.name;
                         });

struct FindCase {
  const char* name;
  // A std::string built with an explicit length can carry a NUL byte inside, as "a\0+CMGR" with
  // length 7 does.
  std::string bytes;
  int len;  // -1: the whole of bytes
  const char* needle;
  int at;
};

class TextFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(TextFind, FindsTheFirstOccurrenceWithinTheLength) {
  const FindCase& c = GetParam();
  // Only -1 stands for the whole text. Lower values go through unchanged, so the case with -5
  // really hands text_find a negative length.
  int len = c.len < -1 ? c.len : c.len == -1 ? static_cast<int>(c.bytes.size()) : c.len;
  EXPECT_EQ(text_find(c.bytes.data(), len, c.needle), c.at);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, TextFind,
    ::testing::Values(FindCase{"at_start", "OK\r\n", -1, "OK", 0},
                      FindCase{"first_of_two", "xOKxOK", -1, "OK", 1},
                      FindCase{"after_a_nul_byte", std::string("a\0+CMGR", 7), -1, "+CMGR", 2},
                      FindCase{"absent", "ERRO", -1, "ERROR", -1},
                      FindCase{"past_the_length", "abcOK", 4, "OK", -1},
                      FindCase{"ends_at_the_length", "abcOK", 5, "OK", 3},
                      FindCase{"negative_length", "OK", -5, "OK", -1},
                      FindCase{"empty_needle", "abc", -1, "", 0}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return info.param.name; });

// The log rule refuses every byte the log would show escaped; the command rule refuses only
// what could end a command early, so a path or password with bytes of 0x80 and above passes.
struct PrintableCase {
  const char* name;
  const char* text;
  int forLog;
  int forCommand;
};

class TextPrintable : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(TextPrintable, LogAndCommandRules) {
  const PrintableCase& c = GetParam();
  // The two rules are checked on the same text, so a byte where they part shows in one case:
  // "a\x80" gives 0 for the log and 1 for a command, while DEL (0x7F) gives 0 for both.
  EXPECT_EQ(text_log_printable(c.text), c.forLog);
  EXPECT_EQ(text_command_printable(c.text), c.forCommand);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextPrintable,
                         ::testing::Values(PrintableCase{"plain", "/fw/r2uvor_e2.bin", 1, 1},
                                           PrintableCase{"empty", "", 1, 1},
                                           PrintableCase{"space_and_tilde", " ~", 1, 1},
                                           PrintableCase{"carriage_return", "a\rb", 0, 0},
                                           PrintableCase{"line_feed", "a\nQUIT", 0, 0},
                                           PrintableCase{"tab", "a\tb", 0, 0},
                                           PrintableCase{"del", "a\x7f", 0, 0},
                                           PrintableCase{"byte_0x80", "a\x80", 0, 1},
                                           PrintableCase{"utf8_letter", "caf\xc3\xa9", 0, 1},
                                           PrintableCase{"byte_0xff", "\xff", 0, 1}),
                         [](const ::testing::TestParamInfo<PrintableCase>& info) {
                           // The name becomes part of the test's name, so it must be unique in its
                           // table and hold only letters, digits and underscores.
                           return info.param.name;
                         });

}  // namespace
