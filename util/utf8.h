// UTF-8 decoding, checking and encoding: the one reading of UTF-8 that the
// quoting of texts, the database's statement log and the line editor share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandril::utf8 {

// One decoded character: its code point and its length in bytes. A byte that
// does not start a valid, shortest-form sequence of a Unicode scalar value
// decodes as {kInvalid, 1}, so callers can escape it and resume after it.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character at the start of `s` (which must not be empty).
inline Decoded decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < len) return {kInvalid, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

// Whether all of `s` is valid UTF-8 by the rule of decode(): only
// shortest-form sequences of Unicode scalar values, so no overlong forms, no
// UTF-16 surrogates (U+D800 to U+DFFF) and nothing above U+10FFFF. The empty
// text is valid.
inline bool valid(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (d.cp == kInvalid) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

// Appends the UTF-8 form of the scalar value `c`.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace tandril::utf8
