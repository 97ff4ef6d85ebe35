// Hexadecimal digits: fixed-width numbers in escapes, byte strings as hex
// text, and the percent escape of a byte in a URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tandril::hex {

enum class Case { lower, upper };

// Appends the low `digits` hexadecimal digits of `value` (1 to 8), most
// significant first, with leading zeros: (0x7f, 4) gives "007f".
void append(std::string& out, std::uint32_t value, int digits, Case letters = Case::lower);

// `bytes` as text, two lower-case digits per byte: "\x01\xab" gives "01ab".
std::string encode(std::string_view bytes);

// Appends the percent escape of `byte`: '%' and two upper-case digits, so a
// space gives "%20" and 0xE9 gives "%E9".
void append_percent_escape(std::string& out, unsigned char byte);

}  // namespace tandril::hex
