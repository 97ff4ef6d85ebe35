// VirtualScreen: a small terminal emulator for the console tests.
//
// It replays the bytes a program writes to a terminal onto a grid of cells,
// the way an xterm-compatible terminal does for the subset the line editor
// uses: printable UTF-8 (with a caller-given column width, wide characters
// taking two cells and wrapping whole), automatic wrap with the pending-wrap
// state at the right margin, CR, LF (with scrolling), BS, BEL, and the CSI
// sequences A (up), C (forward), H (home), J (erase below) and K (erase in
// line). Tests compare the resulting rows and cursor with what a person at
// the terminal should see.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tandril::test {

class VirtualScreen {
 public:
  using WidthFn = std::function<int(char32_t)>;
  VirtualScreen(int cols, int rows, WidthFn width);

  void feed(std::string_view bytes);

  // The rows as text, trailing spaces removed, trailing empty rows dropped.
  std::vector<std::string> lines() const;
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  // True when the cursor waits at the right margin for the next character.
  bool wrap_pending() const { return pending_; }

 private:
  void put(char32_t c);
  void line_feed();
  void control(char final_byte, std::string_view params);
  void clear_cells(int row, int from, int to);

  int cols_, rows_;
  WidthFn width_;
  // Each cell holds the UTF-8 text drawn there; the right half of a wide
  // character holds nothing.
  std::vector<std::vector<std::string>> cells_;
  int row_ = 0, col_ = 0;
  bool pending_ = false;
  // Decoding state: an unfinished escape sequence or UTF-8 character.
  std::string esc_;
  char32_t code_ = 0;
  int need_ = 0;
};

}  // namespace tandril::test
