#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tandril {
namespace {

// The full set of escapes is pinned byte for byte by the flag parser's tests
// (tests/tandril/flags_test.cpp) and the console writer's; this table sets the
// two sets side by side on the same inputs.
TEST(Quote, BothEscapeSets) {
  struct Case {
    std::string text;
    std::string all;
    std::string quotes_only;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"a\tb\n", R"("a\tb\n")", "\"a\tb\n\""},
      {std::string("\0\x7f", 2), R"("\x00\x7f")", std::string("\"\0\x7f\"", 4)},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")", "\"\xC2\xA0\""},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")", "\"\xF3\xA0\x80\x81\""},
      {"\xFF\"", R"("\xff\"")", "\"\xFF\\\"\""},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")", "\"\xED\xA0\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.all);
    EXPECT_EQ(quote(c.text), c.all);
    EXPECT_EQ(quote(c.text, QuoteEscapes::quotes_only), c.quotes_only);
    std::string out = "x=";
    append_quoted(out, c.text, QuoteEscapes::quotes_only);
    EXPECT_EQ(out, "x=" + c.quotes_only);
  }
}

}  // namespace
}  // namespace tandril
