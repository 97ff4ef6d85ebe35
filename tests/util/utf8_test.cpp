/*
 * Runs valid and decode over one table of well-formed and malformed byte sequences, then sends
 * code points through append and back. valid judges the whole text while decode reads only its
 * start, so a row has separate expectations for the two.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tandril::utf8 {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool valid;
  // What decode() reads at the start: by default an invalid first byte,
  // which decodes alone.
  char32_t first = kInvalid;
  // A length of 1 lets a caller step over a bad byte and carry on with the next.
  std::size_t first_len = 1;
};

// Rows sit on both sides of the limits: F4 8F BF BF is U+10FFFF and F4 90 80 80 is one past it. An
// overlong row spells a value that fits a shorter form: E0 9F BF carries 0x7FF, which needs only
// two bytes. One literal is split because "a" would otherwise be read as another digit of the hex
// escape.
const Case kCases[] = {
    {"empty", "", true},
    {"ascii", "a", true, U'a', 1},
    {"nul", std::string("\0", 1), true, 0, 1},
    {"two bytes", "\xC3\xA9", true, U'é', 2},
    {"three bytes", "\xE2\x82\xAC", true, U'€', 3},
    {"four bytes", "\xF0\x9F\x98\x80", true, 0x1F600, 4},
    {"last scalar value", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
    {"before surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
    {"after surrogates", "\xEE\x80\x80", true, 0xE000, 3},
    {"lone continuation byte", "\x80", false},
    {"invalid byte", "\xFF", false},
    {"overlong slash, two bytes", "\xC0\xAF", false},
    {"overlong 0x7f, two bytes", "\xC1\xBF", false},
    {"overlong 0x7ff, three bytes", "\xE0\x9F\xBF", false},
    {"overlong 0xffff, four bytes", "\xF0\x8F\xBF\xBF", false},
    {"first surrogate", "\xED\xA0\x80", false},
    {"last surrogate", "\xED\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    {"truncated", "\xE2\x82", false},
    {"continuation missing",
     "\xC3"
     "a",
     false},
    {"invalid after valid", "o\xC3\xA9\xFF", false, U'o', 1},
};

TEST(Utf8, ValidAndDecode) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.text), c.valid);
    if (c.text.empty()) continue;
    const Decoded d = decode(c.text);
    EXPECT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(c.first));
    EXPECT_EQ(d.len, c.first_len);
  }
}

TEST(Utf8, AppendIsTheInverseOfDecode) {
  // The encoded length grows between 0x7F and 0x80, 0x7FF and 0x800, and 0xFFFF and 0x10000.
  // Surrogates are left out, since valid rejects them.
  for (char32_t cp : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                      char32_t{0x10FFFF}}) {
    std::string s;
    append(s, cp);
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    ASSERT_TRUE(valid(s));
    const Decoded d = decode(s);
    EXPECT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(cp));
    EXPECT_EQ(d.len, s.size());
  }
}

}  // namespace
}  // namespace tandril::utf8
