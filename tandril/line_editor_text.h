// Text helpers of the line editor: UTF-8 encoding, the column width of a
// character on the terminal, and the decoder that turns the bytes read from
// the terminal into keys (characters, control keys, escape sequences).
//
// Private to tandril/line_editor.cpp and its tests; nothing else uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandril::app::text {

// Appends the UTF-8 form of `c` to `out`.
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view s);

// Columns the character takes on the terminal: 2 for wide and full-width
// characters, 0 for combining marks and other zero-width characters, 4 for a
// tab (drawn as four spaces), 1 otherwise.
int column_width(char32_t c);

enum class KeyKind {
  kChar,     // a printable character in `ch`
  kControl,  // a control byte in `ch` (1..31, except those named below)
  kEnter,
  kTab,
  kBackspace,  // DEL (127) or Ctrl-H
  kDelete,     // the Delete key (ESC [ 3 ~)
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kWordLeft,       // Alt-B, Ctrl-Left, Alt-Left
  kWordRight,      // Alt-F, Ctrl-Right, Alt-Right
  kKillWordRight,  // Alt-D
  kKillWordLeft,   // Alt-Backspace
  kUnknown,        // an escape sequence this editor does not bind
};

struct Key {
  KeyKind kind;
  char32_t ch = 0;
  bool operator==(const Key&) const = default;
};

// Turns terminal bytes into keys. Bytes may arrive in any chunking: a
// sequence split across reads is completed by the next feed. A lone ESC
// prefixes the next key (Alt-key), as the Emacs binding does. Malformed UTF-8
// yields U+FFFD. While `merge_crlf` is on (the default), a line feed that
// directly follows a carriage return is dropped, so "\r\n" from a pipe is one
// Enter.
class KeyDecoder {
 public:
  void feed(unsigned char byte, std::vector<Key>& out);
  // A terminal sends a carriage return for Enter and a line feed for Ctrl-J,
  // and in its normal mode (keys typed between two reads) turns Enter into a
  // line feed: there every line feed is a key of its own, so the editor turns
  // merging off when it reads from a terminal.
  void merge_crlf(bool on) {
    merge_crlf_ = on;
    if (!on) after_cr_ = false;
  }

 private:
  void ground(unsigned char byte, std::vector<Key>& out);
  void finish_csi(unsigned char final_byte, std::vector<Key>& out);

  enum class State { kGround, kEsc, kCsi, kSs3, kUtf8 };
  State state_ = State::kGround;
  std::string params_;                   // parameter bytes of the CSI sequence being read
  char32_t code_ = 0;                    // code point being assembled
  int need_ = 0;                         // continuation bytes still expected
  unsigned char lo_ = 0x80, hi_ = 0xbf;  // allowed range of the next continuation byte
  bool after_cr_ = false;
  bool merge_crlf_ = true;
};

}  // namespace tandril::app::text
