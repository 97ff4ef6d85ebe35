/*
 * Pins the digits, width and letter case of the hex helpers.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace tandril::hex {
namespace {

TEST(Hex, FixedWidthDigits) {
  struct Row {
    std::uint32_t value;
    int digits;
    Case letters;
    std::string want;
  };
  const Row cases[] = {
      {0x0, 2, Case::lower, "00"},           {0x7f, 2, Case::lower, "7f"},
      {0x7f, 4, Case::lower, "007f"},        {0xabcdef, 6, Case::upper, "ABCDEF"},
      {0x1f600, 8, Case::lower, "0001f600"}, {0xffffffff, 8, Case::lower, "ffffffff"},
      {0x1234, 2, Case::lower, "34"},  // only the low digits
  };
  for (const Row& c : cases) {
    // Starting from "x" shows that append adds to the string and keeps what it already holds.
    std::string out = "x";
    append(out, c.value, c.digits, c.letters);
    EXPECT_EQ(out, "x" + c.want) << c.value << " in " << c.digits << " digits";
  }
}

TEST(Hex, EncodeAndPercentEscape) {
  EXPECT_EQ(encode(""), "");
  // The explicit length keeps the leading NUL byte, at which a string built from the bare literal
  // would end, leaving it empty.
  EXPECT_EQ(encode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");

  std::string out;
  for (unsigned char b : {0x00, 0x20, 0x2f, 0xe9, 0xff}) append_percent_escape(out, b);
  EXPECT_EQ(out, "%00%20%2F%E9%FF");
}

}  // namespace
}  // namespace tandril::hex
