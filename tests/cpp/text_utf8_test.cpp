// The one UTF-8 validator: what it accepts and refuses, at each boundary of the encoding, and the
// lossy reading that replaces what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/utf8.h"

namespace {

// Each row carries a label that names the case when it fails, the raw bytes, and whether
// is_valid_utf8 must accept them.
struct Utf8Case {
  const char* what;
  std::string bytes;
  bool valid;
};

// gtest prints a parameter through this overload, so a failing row shows its label instead of
// bytes that may not print.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

// The validator must return exactly the row's verdict, so one check covers refusing as well as
// accepting.
TEST_P(Utf8Validity, AcceptsExactlyWellFormedText) {
  EXPECT_EQ(text::is_valid_utf8(GetParam().bytes), GetParam().valid);
}

// The valid rows sit on the edges of the encoding and the invalid rows just past them. The NUL row
// is built with an explicit length because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Utf8Validity,
    ::testing::Values(
        Utf8Case{"empty", "", true},
        Utf8Case{"ASCII", "clip 01.mp4", true},
        Utf8Case{"NUL inside", std::string("a\0b", 3), true},
        Utf8Case{"two bytes, lowest (U+0080)", "\xC2\x80", true},
        Utf8Case{"three bytes, lowest (U+0800)", "\xE0\xA0\x80", true},
        Utf8Case{"four bytes, lowest (U+10000)", "\xF0\x90\x80\x80", true},
        Utf8Case{"highest (U+10FFFF)", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"last before the surrogates (U+D7FF)", "\xED\x9F\xBF", true},
        Utf8Case{"first after the surrogates (U+E000)", "\xEE\x80\x80", true},
        Utf8Case{"mixed text", "caf\xC3\xA9 \xF0\x9F\x8E\xAC", true},
        Utf8Case{"overlong two bytes (C0 AF)", "\xC0\xAF", false},
        Utf8Case{"overlong two bytes (C1 BF)", "\xC1\xBF", false},
        Utf8Case{"overlong three bytes (E0 80 AF)", "\xE0\x80\xAF", false},
        Utf8Case{"overlong three bytes (E0 9F BF)", "\xE0\x9F\xBF", false},
        Utf8Case{"overlong four bytes (F0 80 80 AF)", "\xF0\x80\x80\xAF", false},
        Utf8Case{"overlong four bytes (F0 8F BF BF)", "\xF0\x8F\xBF\xBF", false},
        Utf8Case{"first surrogate (U+D800)", "\xED\xA0\x80", false},
        Utf8Case{"last surrogate (U+DFFF)", "\xED\xBF\xBF", false},
        Utf8Case{"above U+10FFFF (F4 90)", "\xF4\x90\x80\x80", false},
        Utf8Case{"lead byte F5", "\xF5\x80\x80\x80", false},
        Utf8Case{"lead byte FF", "\xFF", false},
        Utf8Case{"a lone continuation byte", "a\x80", false},
        Utf8Case{"cut short at the end", "ok\xE2\x82", false},
        Utf8Case{"cut short by ASCII", "\xE2\x82" "a", false},
        Utf8Case{"five-byte form", "\xF8\x88\x80\x80\x80", false},
        Utf8Case{"Latin-1 name", "caf\xE9.mp4", false}));

// A broken sequence whose bytes could still begin valid text is replaced once as a whole. Bytes
// that cannot begin any valid sequence are replaced one by one, so two such bytes give two
// replacements.
TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},                                    // valid text is kept
      {"a\xFF" "b\xE2\x82" "c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},   // a cut sequence is one
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // no valid prefix: per byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // a surrogate is no prefix
      {"\xF4\x8F\xBF", "\xEF\xBF\xBD"},                                  // a valid prefix cut short
  };
  // Passing each output back through is_valid_utf8 ties the two functions together: lossy reading
  // must never return text the validator refuses.
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out);
    EXPECT_TRUE(text::is_valid_utf8(text::lossy_utf8(c.in)));
  }
}

}  // namespace
