/*
 * Measures characters in terminal columns, encodes code points as UTF-8 and decodes terminal bytes
 * into keys. The decoder is a state machine: feed() takes one byte and acts on the current state,
 * ground() handles a byte that starts a new key, and finish_csi() maps a completed CSI sequence to
 * its key. A half-read sequence lives entirely in the decoder's members, so one call may push no
 * key, one key or two.
 */
#include "tandril/line_editor_text.h"

#include <unicode/uchar.h>

#include "util/utf8.h"

namespace tandril::app::text {

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

std::string to_utf8(std::u32string_view s) {
  std::string out;
  // One byte per character is exact for ASCII; other text makes the string grow.
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

int column_width(char32_t c) {
  if (c == U'\t') return 4;
  // Control characters take no column. Tab lies in this range too, so it has to be tested first.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  // Must precede the category test, where U+00AD counts as a format character and would get width
  // 0.
  if (c == 0xad) return 1;  // the soft hyphen is shown by terminals
  const auto ch = static_cast<UChar32>(c);
  const int8_t type = u_charType(ch);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  // Hangul medial vowels and final consonants join the preceding syllable.
  if (c >= 0x1160 && c <= 0x11ff) return 0;
  // East Asian ambiguous characters are not in the wide classes, so they count as one column.
  const int ea = u_getIntPropertyValue(ch, UCHAR_EAST_ASIAN_WIDTH);
  if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
  return 1;
}

void KeyDecoder::feed(unsigned char byte, std::vector<Key>& out) {
  const bool was_cr = after_cr_;
  // Cleared on every byte, so only a line feed directly after the carriage return is dropped.
  after_cr_ = false;
  switch (state_) {
    case State::kGround:
      if (byte == '\n' && was_cr) return;
      ground(byte, out);
      return;
    case State::kEsc:
      // Ground is the default next state; only the bytes that continue a sequence override it
      // below.
      state_ = State::kGround;
      switch (byte) {
        case '[':
          state_ = State::kCsi;
          params_.clear();
          return;
        case 'O':
          state_ = State::kSs3;
          return;
        // A repeated ESC restarts the prefix without a key: ESC ESC b gives a single kWordLeft.
        case 0x1b:
          state_ = State::kEsc;
          return;
        case 'b':
        case 'B':
          out.push_back({KeyKind::kWordLeft});
          return;
        case 'f':
        case 'F':
          out.push_back({KeyKind::kWordRight});
          return;
        case 'd':
        case 'D':
          out.push_back({KeyKind::kKillWordRight});
          return;
        case 0x7f:
        case 0x08:
          out.push_back({KeyKind::kKillWordLeft});
          return;
        default:
          out.push_back({KeyKind::kUnknown});
          return;
      }
    case State::kCsi:
      if (byte >= 0x20 && byte <= 0x3f) {
        params_ += static_cast<char>(byte);
        return;
      }
      // Set before ground() runs, because that call may itself enter kEsc or kUtf8.
      state_ = State::kGround;
      if (byte >= 0x40 && byte <= 0x7e) {
        finish_csi(byte, out);
      } else {
        // Not part of a sequence: the sequence was cut short; the byte is a key.
        out.push_back({KeyKind::kUnknown});
        ground(byte, out);
      }
      return;
    case State::kSs3:
      state_ = State::kGround;
      switch (byte) {
        case 'A':
          out.push_back({KeyKind::kUp});
          return;
        case 'B':
          out.push_back({KeyKind::kDown});
          return;
        case 'C':
          out.push_back({KeyKind::kRight});
          return;
        case 'D':
          out.push_back({KeyKind::kLeft});
          return;
        case 'H':
          out.push_back({KeyKind::kHome});
          return;
        case 'F':
          out.push_back({KeyKind::kEnd});
          return;
        default:
          out.push_back({KeyKind::kUnknown});
          return;
      }
    case State::kUtf8:
      if (byte >= lo_ && byte <= hi_) {
        // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
        code_ = (code_ << 6) | (byte & 0x3f);
        // A narrowed range applies to the second byte only; later ones take the full 80..BF.
        lo_ = 0x80;
        hi_ = 0xbf;
        if (--need_ == 0) {
          state_ = State::kGround;
          out.push_back({KeyKind::kChar, code_});
        }
        return;
      }
      state_ = State::kGround;
      // The broken sequence becomes one U+FFFD and the byte is decoded again: C3 41 gives U+FFFD,
      // then "A".
      out.push_back({KeyKind::kChar, 0xfffd});
      ground(byte, out);
      return;
  }
}

void KeyDecoder::ground(unsigned char byte, std::vector<Key>& out) {
  if (byte < 0x80) {
    if (byte == '\r' || byte == '\n') {
      after_cr_ = merge_crlf_ && byte == '\r';
      out.push_back({KeyKind::kEnter});
    } else if (byte == '\t') {
      out.push_back({KeyKind::kTab, U'\t'});
    } else if (byte == 0x7f || byte == 0x08) {
      out.push_back({KeyKind::kBackspace});
    } else if (byte == 0x1b) {
      state_ = State::kEsc;
    } else if (byte < 0x20) {
      out.push_back({KeyKind::kControl, byte});
    } else {
      out.push_back({KeyKind::kChar, byte});
    }
    return;
  }
  lo_ = 0x80;
  hi_ = 0xbf;
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
  // continuation bytes and F5..FF.
  if (byte >= 0xc2 && byte <= 0xdf) {
    state_ = State::kUtf8;
    need_ = 1;
    code_ = byte & 0x1f;
  } else if (byte >= 0xe0 && byte <= 0xef) {
    state_ = State::kUtf8;
    need_ = 2;
    code_ = byte & 0x0f;
    // Reject overlong forms and UTF-16 surrogates at the second byte.
    if (byte == 0xe0) lo_ = 0xa0;
    if (byte == 0xed) hi_ = 0x9f;
  } else if (byte >= 0xf0 && byte <= 0xf4) {
    state_ = State::kUtf8;
    need_ = 3;
    code_ = byte & 0x07;
    if (byte == 0xf0) lo_ = 0x90;
    // Keeps the result at or below U+10FFFF: F4 8F BF BF is the last code point accepted.
    if (byte == 0xf4) hi_ = 0x8f;
  } else {
    out.push_back({KeyKind::kChar, 0xfffd});
  }
}

// Parameters are compared as whole strings, so "1;5" with C gives kWordRight while "1;2" with C
// gives kUnknown.
void KeyDecoder::finish_csi(unsigned char final_byte, std::vector<Key>& out) {
  // Modified arrows come as "1;<mod>C"; Alt (3) and Ctrl (5) move by words.
  const bool modified = params_ == "1;3" || params_ == "1;5";
  switch (final_byte) {
    case 'A':
      out.push_back({params_.empty() ? KeyKind::kUp : KeyKind::kUnknown});
      return;
    case 'B':
      out.push_back({params_.empty() ? KeyKind::kDown : KeyKind::kUnknown});
      return;
    case 'C':
      out.push_back({params_.empty() ? KeyKind::kRight
                     : modified      ? KeyKind::kWordRight
                                     : KeyKind::kUnknown});
      return;
    case 'D':
      out.push_back({params_.empty() ? KeyKind::kLeft
                     : modified      ? KeyKind::kWordLeft
                                     : KeyKind::kUnknown});
      return;
    case 'H':
      out.push_back({params_.empty() ? KeyKind::kHome : KeyKind::kUnknown});
      return;
    case 'F':
      out.push_back({params_.empty() ? KeyKind::kEnd : KeyKind::kUnknown});
      return;
    case '~':
      if (params_ == "1" || params_ == "7") {
        out.push_back({KeyKind::kHome});
      } else if (params_ == "4" || params_ == "8") {
        out.push_back({KeyKind::kEnd});
      } else if (params_ == "3") {
        out.push_back({KeyKind::kDelete});
      } else {
        out.push_back({KeyKind::kUnknown});
      }
      return;
    default:
      out.push_back({KeyKind::kUnknown});
      return;
  }
}

}  // namespace tandril::app::text
