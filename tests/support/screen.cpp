/*
 * Replays terminal output onto a grid of cells so that the resulting text and cursor can be read
 * back. feed() decodes byte by byte, handing finished characters to put() and finished CSI
 * sequences to control(). Decoding state is kept in members, so a sequence or character may be
 * split between two feed() calls.
 */
#include "support/screen.h"

#include <algorithm>
#include <cstdlib>

#include "util/utf8.h"

namespace tandril::test {

VirtualScreen::VirtualScreen(int cols, int rows, WidthFn width)
    : cols_(cols),
      rows_(rows),
      width_(std::move(width)),
      cells_(static_cast<std::size_t>(rows), std::vector<std::string>(cols, " ")) {}

void VirtualScreen::feed(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (!esc_.empty()) {
      esc_ += static_cast<char>(b);
      // '[' itself lies in the final-byte range 0x40 to 0x7e, so the second byte must be handled
      // before that test.
      if (esc_.size() == 2) {
        if (b != '[') esc_.clear();  // a two-byte escape: nothing to do here
        continue;
      }
      if (b >= 0x40 && b <= 0x7e) {
        // Drops the two leading bytes and the final one: ESC [ 2 K has size 4, which leaves "2".
        control(static_cast<char>(b), std::string_view(esc_).substr(2, esc_.size() - 3));
        esc_.clear();
      }
      continue;
    }
    if (need_ > 0) {
      // Each continuation byte adds six bits: 0xc3 0xa9 starts as 3 and becomes 3 * 64 + 0x29 =
      // 0xe9.
      code_ = (code_ << 6) | (b & 0x3f);
      if (--need_ == 0) put(code_);
      continue;
    }
    if (b >= 0xf0) {
      code_ = b & 0x07;
      need_ = 3;
    } else if (b >= 0xe0) {
      code_ = b & 0x0f;
      need_ = 2;
    } else if (b >= 0xc0) {
      code_ = b & 0x1f;
      need_ = 1;
    } else if (b == 0x1b) {
      esc_ = "\x1b";
    } else if (b == '\r') {
      col_ = 0;
      pending_ = false;
    } else if (b == '\n') {
      line_feed();
      pending_ = false;
    } else if (b == '\b') {
      pending_ = false;
      if (col_ > 0) --col_;
    } else if (b >= 0x20 && b != 0x7f) {
      put(b);
    }
  }
}

void VirtualScreen::line_feed() {
  if (row_ + 1 < rows_) {
    ++row_;
    return;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<std::size_t>(cols_), " ");
}

void VirtualScreen::put(char32_t c) {
  const int w = width_(c);
  if (w <= 0) return;  // zero-width characters do not move the cursor
  if (pending_ || (w == 2 && col_ == cols_ - 1)) {
    pending_ = false;
    col_ = 0;
    line_feed();
  }
  std::string text;
  utf8::append(text, c);
  cells_[row_][col_] = text;
  if (w == 2 && col_ + 1 < cols_) cells_[row_][col_ + 1] = "";
  col_ += w;
  // With 80 columns, a character put at column 79 leaves the cursor there; the wrap waits for the
  // next put(), so a CR in between returns to the start of the same row.
  if (col_ >= cols_) {
    col_ = cols_ - 1;
    pending_ = true;
  }
}

void VirtualScreen::clear_cells(int row, int from, int to) {
  for (int c = from; c < to; ++c) cells_[row][c] = " ";
}

void VirtualScreen::control(char final_byte, std::string_view params) {
  const int n = params.empty() ? 0 : std::atoi(std::string(params).c_str());
  pending_ = false;
  switch (final_byte) {
    case 'A':
      row_ = std::max(0, row_ - std::max(n, 1));
      break;
    case 'C':
      col_ = std::min(cols_ - 1, col_ + std::max(n, 1));
      break;
    case 'H':
      row_ = col_ = 0;
      break;
    case 'J':  // only "erase below", the form the editor uses
      clear_cells(row_, col_, cols_);
      for (int r = row_ + 1; r < rows_; ++r) clear_cells(r, 0, cols_);
      break;
    case 'K':
      if (n == 2) {
        clear_cells(row_, 0, cols_);
      } else if (n == 1) {
        clear_cells(row_, 0, col_ + 1);
      } else {
        clear_cells(row_, col_, cols_);
      }
      break;
    default:
      break;
  }
}

std::vector<std::string> VirtualScreen::lines() const {
  std::vector<std::string> out;
  for (const std::vector<std::string>& row : cells_) {
    std::string s;
    for (const std::string& cell : row) s += cell;
    // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    s.erase(s.find_last_not_of(' ') + 1);
    out.push_back(std::move(s));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace tandril::test
