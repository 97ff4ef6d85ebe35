#include "util/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "util/hex.h"
#include "util/utf8.h"

namespace tandril {
namespace {

bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  constexpr std::uint32_t kMask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kMask) != 0;
}

// Appends the escape of a character that is not printable (other than '"'
// and '\', which only get a backslash before them).
void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (cp < ' ' || cp == 0x7F) {
        out += "\\x";
        hex::append(out, cp, 2);
      } else if (cp < 0x10000) {
        out += "\\u";
        hex::append(out, cp, 4);
      } else {
        out += "\\U";
        hex::append(out, cp, 8);
      }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteEscapes escapes) {
  out += '"';
  while (!text.empty()) {
    // quotes_only reads byte by byte: every byte but '"' and '\' goes out as
    // it is, so there is nothing to decode.
    const utf8::Decoded d = escapes == QuoteEscapes::all
                                ? utf8::decode(text)
                                : utf8::Decoded{static_cast<unsigned char>(text[0]), 1};
    const char32_t cp = d.cp;
    if (cp == utf8::kInvalid) {
      out += "\\x";
      hex::append(out, static_cast<unsigned char>(text[0]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (escapes == QuoteEscapes::quotes_only || printable(cp)) {
      out.append(text.substr(0, d.len));
    } else {
      append_escape(out, cp);
    }
    text.remove_prefix(d.len);
  }
  out += '"';
}

std::string quote(std::string_view text, QuoteEscapes escapes) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, escapes);
  return out;
}

}  // namespace tandril
