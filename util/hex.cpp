/*
 * Turns numbers and bytes into hex text; append produces the digits for the other functions too.
 */
#include "util/hex.h"

namespace tandril::hex {

namespace {
constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";
}  // namespace

void append(std::string& out, std::uint32_t value, int digits, Case letters) {
  const char* set = letters == Case::lower ? kLower : kUpper;
  // For 0x1234 in 2 digits the shifts 4 and 0 pick 3 and 4. More than 8 digits would shift by 32
  // or more, which is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += set[(value >> shift) & 0xF];
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) append(out, c, 2);
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  out += '%';
  append(out, byte, 2, Case::upper);
}

}  // namespace tandril::hex
