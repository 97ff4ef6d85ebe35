/*
 * Writes a byte sequence as one double-quoted text, escaping what cannot be shown as it is. The
 * loop picks one form for the code point at the front of the view, appends it, then drops the
 * bytes it took, so the output keeps the input's order.
 */
#include "logging/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "util/utf8.h"

namespace tandril::logging {
namespace {

bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  constexpr std::uint32_t kMask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kMask) != 0;
}

// Emits exactly `digits` digits, highest first: 0x1B with 2 digits is shifted by 4, then by 0,
// giving 1b. Higher bits are dropped.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decode(text);
    const char32_t cp = d.cp;
    if (cp == utf8::kInvalid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(text.substr(0, d.len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            append_hex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
          } else {
            out += "\\U";
            append_hex(out, cp, 8);
          }
      }
    }
    // Each round has to remove at least one byte, or the loop would not end.
    text.remove_prefix(d.len);
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace tandril::logging
