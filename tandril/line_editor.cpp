// The terminal line editor. Keys are read on the thread that calls
// read_line(), by poll() on standard input and on a self-pipe through which
// close() wakes it; the window-size watch is one process-wide thread woken by
// the SIGWINCH handler that updates every live editor.
//
// Screen model: the input area is the prompt followed by the edit buffer,
// starting at the left margin of a row and wrapping at the screen width. The
// editor remembers on which row of that area it left the cursor, so that it
// can erase the area before a log line and draw it again below.
#include "tandril/line_editor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tandril/line_editor_text.h"
#include "util/fd_io.h"

namespace tandril::app {
namespace {

using text::Key;
using text::KeyKind;

constexpr std::size_t kHistoryLimit = 500;
constexpr std::string_view kBell = "\a";

// Writes all of `data` to the editor's output, `fd`; fails with
// "write to standard output: <system error text>".
Result<void> write_output(int fd, std::string_view data) {
  if (Result<void> r = write_all(fd, data); !r)
    return Error::wrap("write to standard output", std::move(r).error());
  return {};
}

int query_width(int out_fd, int err_fd) {
  winsize ws{};
  if (::ioctl(out_fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  if (::ioctl(err_fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

termios make_raw(termios t) {
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

bool is_word_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
         c == U'_' || c > 0x7f;
}
bool is_space(char32_t c) { return c == U' ' || c == U'\t'; }

std::string csi(int n, char final_byte) { return "\x1b[" + std::to_string(n) + final_byte; }

// Where each character lands on a screen `width` columns wide (0: no
// wrapping). A character that does not fit in the rest of a row starts the
// next row; a row filled exactly leaves the cursor waiting to wrap.
class Layout {
 public:
  explicit Layout(int width) : width_(width) {}
  // Places a character; returns the cell where it starts. A tab is drawn as
  // four spaces, which wrap one by one.
  std::pair<int, int> place(char32_t c) {
    if (c == U'\t') {
      const std::pair<int, int> start = place_cells(1);
      for (int i = 1; i < 4; ++i) place_cells(1);
      return start;
    }
    return place_cells(text::column_width(c));
  }
  int width() const { return width_; }
  int row() const { return row_; }
  int col() const { return col_; }
  // True when the last visible character ended exactly at a row end.
  bool pending_wrap() const { return pending_wrap_; }

 private:
  std::pair<int, int> place_cells(int w) {
    if (width_ > 0 && w > 0 && col_ + w > width_ && col_ > 0) {
      ++row_;
      col_ = 0;
    }
    const std::pair<int, int> start{row_, col_};
    col_ += w;
    if (w > 0) pending_wrap_ = false;
    if (width_ > 0 && col_ >= width_) {
      ++row_;
      col_ = 0;
      pending_wrap_ = true;
    }
    return start;
  }

  int width_;
  int row_ = 0;
  int col_ = 0;
  bool pending_wrap_ = false;
};

std::u32string decode(std::string_view s) {
  text::KeyDecoder d;
  std::vector<Key> keys;
  std::u32string out;
  for (unsigned char b : s) {
    // Decode a prompt byte by byte; control bytes are kept as they are.
    if (b < 0x20 || b == 0x7f) {
      out += static_cast<char32_t>(b);
      continue;
    }
    d.feed(b, keys);
    for (const Key& k : keys) out += k.ch;
    keys.clear();
  }
  return out;
}

void append_drawn(std::string& o, char32_t c) {
  if (c == U'\t') {
    o += "    ";
  } else {
    text::append_utf8(o, c);
  }
}

struct Core;

// Every live editor, for the window-size watch. The SIGWINCH handler writes a
// byte to g_winch_pipe; the watch thread then updates each editor's width.
std::mutex g_watch_mu;  // guards g_watched and the one-time start of the watch
std::vector<std::weak_ptr<Core>> g_watched;
int g_winch_pipe[2] = {-1, -1};
bool g_watch_started = false;

void on_winch(int) {
  const int saved = errno;
  const char b = 'w';
  [[maybe_unused]] ssize_t n = ::write(g_winch_pipe[1], &b, 1);
  errno = saved;
}

void watch_window_size();

// The editor's state. Shared by the editor and its output wrapper, so that a
// logger that outlives the editor still writes to a valid object (straight
// through, as no read can be in progress any more).
struct Core {
  LineEditor::Options fds;
  bool interactive = false;
  int wake[2] = {-1, -1};  // self-pipe: close() makes a pending poll return

  // The buffer lock: guards every field below and all drawing on the screen.
  mutable std::mutex mu;
  std::condition_variable read_done;  // signalled when a read ends
  std::string prompt;
  std::u32string buf;
  std::size_t pos = 0;
  int width = 0;
  bool reading = false;  // a read is waiting for keys
  bool in_read = false;  // read_line() is running (for close() to wait on)
  std::thread::id reader;
  bool closed = false;
  bool eof_pending = false;  // input ended after pending text was returned
  std::string interrupted;

  // Terminal mode; changed only under `mu`.
  bool raw = false;
  termios saved{};

  // What is on the screen: the prompt drawn last, the row of the input area
  // the cursor is on, the number of characters drawn, and whether the area
  // has been erased since.
  std::string drawn_prompt;
  int drawn_row = 0;
  std::size_t drawn_chars = 0;
  bool erased = true;
  Layout drawn_end{0};  // where the drawn text ends, for appending at the end

  std::deque<std::u32string> history;
  std::size_t hist_index = 0;  // history.size() means the line being typed
  std::u32string draft;        // the line being typed while browsing history
  std::u32string yank;         // the text deleted last

  struct Search {
    bool backward = true;
    bool failing = false;
    std::u32string query;
    std::size_t index = 0;  // history entry shown; history.size() for none
    std::u32string saved_buf;
    std::size_t saved_pos = 0;
  };
  std::optional<Search> search;

  // Bytes read from the terminal that a finished read left unconsumed.
  std::string pending_in;
  text::KeyDecoder decoder;

  ~Core() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // --- terminal mode (callers hold mu) ---

  void enter_raw() {
    termios t{};
    if (::tcgetattr(fds.in_fd, &t) != 0) return;  // not a terminal: go on without
    enter_raw_from(t);
  }
  void enter_raw_from(const termios& normal) {
    saved = normal;
    const termios r = make_raw(normal);
    if (::tcsetattr(fds.in_fd, TCSANOW, &r) == 0) {
      raw = true;
    } else {
      ::tcsetattr(fds.in_fd, TCSANOW, &saved);  // undo take_typed_ahead()'s change
    }
  }

  // Keys typed while no read was in progress reached the terminal in its
  // normal (canonical) mode. Its line discipline keeps them as lines, and a
  // Ctrl-D becomes an end of input that raw mode would hand over as a NUL
  // byte (or not at all), so the operator's Ctrl-D during start-up or during
  // a send would be lost. Before raw mode is entered, this reads every
  // complete line still in canonical mode, with a Ctrl-D typed meanwhile
  // kept as a byte (the end-of-file character disabled), and turns each end
  // of input into the Ctrl-D key, in the order typed. What is typed after it
  // is read raw as before.
  void take_typed_ahead(const termios& normal) {
    if ((normal.c_lflag & ICANON) == 0) return;
    termios hold = normal;
    hold.c_cc[VEOF] = _POSIX_VDISABLE;
    (void)::tcsetattr(fds.in_fd, TCSANOW, &hold);
    // A canonical read returns at most one line; lines are shorter than the
    // line discipline's buffer of 4096 bytes.
    char data[4096];
    for (;;) {
      pollfd p{fds.in_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
      ssize_t got;
      do {
        got = ::read(fds.in_fd, data, sizeof data);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return;  // the raw read meets the failure again
      if (got == 0) {
        pending_in += '\x04';
        // A terminal that went away reads as the end at once, without end.
        if ((p.revents & POLLHUP) != 0) return;
        continue;
      }
      pending_in.append(data, static_cast<std::size_t>(got));
    }
  }
  void leave_raw() {
    if (!raw) return;
    ::tcsetattr(fds.in_fd, TCSANOW, &saved);
    raw = false;
  }

  // --- drawing (callers hold mu) ---

  void emit(std::string_view bytes) const {
    if (interactive) (void)write_output(fds.out_fd, bytes);
  }

  void erase(std::string& o) {
    if (erased) return;
    if (width == 0) {
      o += '\r';
      o.append(drawn_chars, '\b');
      o += "\x1b[J";
    } else {
      o += "\x1b[J";
      for (int i = 0; i < drawn_row; ++i) o += "\x1b[2K\r\x1b[A";
      o += "\x1b[2K\r";
    }
    erased = true;
  }

  std::string search_line() const {
    std::string s = "(";
    if (search->failing) s += "failing ";
    s += search->backward ? "reverse-i-search" : "i-search";
    s += ")`" + text::to_utf8(search->query) + "': ";
    return s;
  }

  void draw(std::string& o) {
    Layout lay(width);
    const std::u32string p = decode(prompt);
    for (char32_t c : p) {
      lay.place(c);
      append_drawn(o, c);
    }
    std::pair<int, int> cursor{lay.row(), lay.col()};
    for (std::size_t i = 0; i < buf.size(); ++i) {
      const std::pair<int, int> at = lay.place(buf[i]);
      if (i == pos) cursor = at;
      append_drawn(o, buf[i]);
    }
    if (pos >= buf.size()) cursor = {lay.row(), lay.col()};
    drawn_end = lay;
    if (lay.pending_wrap()) o += " \b";
    int row = lay.row(), col = lay.col();
    if (search) {
      if (!lay.pending_wrap()) {
        o += '\n';
        ++row;
      }
      col = 0;
      Layout s(width);
      const std::u32string line = decode(search_line());
      for (char32_t c : line) s.place(c);
      o += search_line();
      if (s.pending_wrap()) o += " \b";
      row += s.row();
      for (; row > cursor.first; --row) o += "\x1b[A";
      o += '\r';
      if (cursor.second > 0) o += csi(cursor.second, 'C');
    } else {
      long steps = width > 0 ? (static_cast<long>(row - cursor.first) * width + col - cursor.second)
                             : col - cursor.second;
      for (; steps > 0; --steps) {
        if (col == 0) {
          o += "\x1b[A\r" + csi(width, 'C');
          --row;
          col = width - 1;
        } else {
          o += '\b';
          --col;
        }
      }
    }
    drawn_prompt = prompt;
    drawn_row = cursor.first;
    drawn_chars = p.size() + buf.size();
    erased = false;
  }

  void refresh() {
    if (!interactive) return;
    std::string o;
    erase(o);
    draw(o);
    emit(o);
  }

  // Inserts at the cursor. Appending at the end is drawn by writing the new
  // characters alone (the terminal wraps them as the layout does).
  void insert(std::u32string_view s) {
    const bool at_end = pos == buf.size();
    buf.insert(pos, s);
    pos += s.size();
    if (!interactive) return;
    if (at_end && !search && !erased && drawn_prompt == prompt && drawn_end.width() == width) {
      std::string o;
      for (char32_t c : s) {
        drawn_end.place(c);
        append_drawn(o, c);
      }
      if (drawn_end.pending_wrap()) o += " \b";
      drawn_chars += s.size();
      drawn_row = drawn_end.row();
      emit(o);
      return;
    }
    refresh();
  }

  void bell() const { emit(kBell); }

  // Writes the rest of the buffer so that the cursor stands at its end.
  void cursor_to_end(std::string& o) {
    if (erased || drawn_prompt != prompt) {
      pos = buf.size();
      erase(o);
      draw(o);
      return;
    }
    for (std::size_t i = pos; i < buf.size(); ++i) append_drawn(o, buf[i]);
    pos = buf.size();
  }

  // --- history and search ---

  void add_history(const std::u32string& line) {
    if (line.empty() || (!history.empty() && history.back() == line)) return;
    history.push_back(line);
    if (history.size() > kHistoryLimit) history.pop_front();
  }

  void show_history(std::size_t index) {
    if (hist_index == history.size()) draft = buf;
    hist_index = index;
    buf = index == history.size() ? draft : history[index];
    pos = buf.size();
    refresh();
  }

  // Looks for the query from entry `from` (inclusive) in the search direction.
  void run_search(std::size_t from) {
    Search& s = *search;
    const std::size_t n = history.size();
    std::optional<std::size_t> found;
    std::size_t at = 0;
    if (s.backward) {
      for (std::size_t i = std::min(from, n); i-- > 0;) {
        const std::size_t p = history[i].find(s.query);
        if (p != std::u32string::npos) {
          found = i;
          at = p;
          break;
        }
      }
    } else {
      for (std::size_t i = from; i < n; ++i) {
        const std::size_t p = history[i].find(s.query);
        if (p != std::u32string::npos) {
          found = i;
          at = p;
          break;
        }
      }
    }
    if (found) {
      s.failing = false;
      s.index = *found;
      buf = history[*found];
      pos = at;
    } else {
      s.failing = true;
    }
    refresh();
    if (!found) bell();
  }

  void leave_search(bool restore) {
    if (restore) {
      buf = search->saved_buf;
      pos = search->saved_pos;
    }
    search.reset();
    hist_index = history.size();
    refresh();
  }

  // Handles a key while searching. Returns false when the key ends the search
  // and must be handled as an ordinary key afterwards.
  bool search_key(const Key& k) {
    Search& s = *search;
    const std::size_t n = history.size();
    // run_search(from) looks at the entries before `from` when searching
    // backward and at those from `from` on when searching forward.
    if (k.kind == KeyKind::kControl && (k.ch == 0x12 || k.ch == 0x13)) {
      s.backward = k.ch == 0x12;
      if (s.query.empty()) {
        refresh();
        bell();
        return true;
      }
      run_search(s.backward ? s.index : s.index + 1);
      return true;
    }
    if (k.kind == KeyKind::kControl && (k.ch == 0x07 || k.ch == 0x03)) {
      leave_search(true);
      return true;
    }
    if (k.kind == KeyKind::kChar || k.kind == KeyKind::kTab) {
      s.query += k.ch;
      // The entry shown stays when it still matches.
      run_search(s.backward ? std::min(s.index + 1, n) : s.index);
      return true;
    }
    if (k.kind == KeyKind::kBackspace) {
      if (s.query.empty()) {
        bell();
        return true;
      }
      s.query.pop_back();
      if (s.query.empty()) {
        s.failing = false;
        s.index = n;
        buf = s.saved_buf;
        pos = s.saved_pos;
        refresh();
        return true;
      }
      run_search(s.backward ? n : std::min(s.index, n));
      return true;
    }
    leave_search(false);
    return false;
  }

  // --- editing ---

  std::size_t word_left() const {
    std::size_t i = pos;
    while (i > 0 && !is_word_char(buf[i - 1])) --i;
    while (i > 0 && is_word_char(buf[i - 1])) --i;
    return i;
  }
  std::size_t word_right() const {
    std::size_t i = pos;
    while (i < buf.size() && !is_word_char(buf[i])) ++i;
    while (i < buf.size() && is_word_char(buf[i])) ++i;
    return i;
  }
  std::size_t space_word_left() const {
    std::size_t i = pos;
    while (i > 0 && is_space(buf[i - 1])) --i;
    while (i > 0 && !is_space(buf[i - 1])) --i;
    return i;
  }

  void move_to(std::size_t p) {
    if (p == pos) {
      bell();
      return;
    }
    pos = p;
    refresh();
  }
  void kill(std::size_t from, std::size_t to) {
    if (from == to) {
      bell();
      return;
    }
    yank = buf.substr(from, to - from);
    buf.erase(from, to - from);
    pos = from;
    refresh();
  }
  void delete_at(std::size_t at) {
    buf.erase(at, 1);
    pos = at;
    refresh();
  }
};

void watch_window_size() {
  for (;;) {
    pollfd p{g_winch_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    char drain[64];
    while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
    }
    std::vector<std::shared_ptr<Core>> live;
    {
      std::lock_guard<std::mutex> lock(g_watch_mu);
      std::erase_if(g_watched, [](const std::weak_ptr<Core>& w) { return w.expired(); });
      for (const std::weak_ptr<Core>& w : g_watched)
        if (std::shared_ptr<Core> c = w.lock()) live.push_back(std::move(c));
    }
    for (const std::shared_ptr<Core>& c : live) {
      std::lock_guard<std::mutex> lock(c->mu);
      c->width = query_width(c->fds.out_fd, c->fds.err_fd);
    }
  }
}

Result<void> start_watch(const std::shared_ptr<Core>& core) {
  std::lock_guard<std::mutex> lock(g_watch_mu);
  if (!g_watch_started) {
    if (::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      return Error(std::string("window-size watch: ") + std::strerror(errno));
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &sa, nullptr) != 0)
      return Error(std::string("window-size watch: ") + std::strerror(errno));
    // Lives as long as the process; it only waits for the signal's byte.
    std::thread(watch_window_size).detach();
    g_watch_started = true;
  }
  std::erase_if(g_watched, [](const std::weak_ptr<Core>& w) { return w.expired(); });
  g_watched.push_back(core);
  return {};
}

class OutputWrapper : public logging::Output {
 public:
  explicit OutputWrapper(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Always under the buffer lock, so a line never lands between a read's
  // start and its prompt.
  Result<std::size_t> write(std::string_view line) override {
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.reading || !c.interactive) {
      TANDRIL_TRY(write_output(c.fds.out_fd, line));
      return line.size();
    }
    std::string o;
    c.erase(o);
    o += line;
    c.draw(o);
    TANDRIL_TRY(write_output(c.fds.out_fd, o));
    return line.size();
  }

 private:
  std::shared_ptr<Core> core_;
};

class Editor : public LineEditor {
 public:
  explicit Editor(std::shared_ptr<Core> core)
      : core_(std::move(core)), output_(std::make_shared<OutputWrapper>(core_)) {}
  ~Editor() override { close(); }

  Result<std::string> read_line() override;
  std::string interrupted_text() const override {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->interrupted;
  }
  void set_prompt(std::string prompt) override {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->prompt = std::move(prompt);
  }
  std::shared_ptr<logging::Output> output() override { return output_; }
  void close() override;
  bool interactive() const override { return core_->interactive; }

 private:
  // Outcome of one key: nothing yet, a line, or an error.
  struct Done {
    std::optional<Result<std::string>> result;
  };
  Done handle(const Key& k, std::unique_lock<std::mutex>& lock);
  Result<std::string> finish(std::unique_lock<std::mutex>& lock, Result<std::string> r);

  std::shared_ptr<Core> core_;
  std::shared_ptr<OutputWrapper> output_;
};

Error eof_error() { return Error(kEndOfFile, "EOF"); }

Result<std::string> Editor::finish(std::unique_lock<std::mutex>& lock, Result<std::string> r) {
  Core& c = *core_;
  c.reading = false;
  c.search.reset();
  c.leave_raw();
  c.in_read = false;
  c.read_done.notify_all();
  lock.unlock();
  return r;
}

Result<std::string> Editor::read_line() {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.closed || c.eof_pending) return eof_error();
  c.in_read = true;
  c.reader = std::this_thread::get_id();
  c.buf.clear();
  c.pos = 0;
  c.hist_index = c.history.size();
  c.draft.clear();
  if (termios normal{}; ::tcgetattr(c.fds.in_fd, &normal) == 0) {
    c.take_typed_ahead(normal);
    c.enter_raw_from(normal);
  }
  c.decoder.merge_crlf(!c.raw);
  if (c.interactive) {
    std::string o;
    c.erased = true;
    c.draw(o);
    c.emit(o);
  }
  c.reading = true;

  std::vector<Key> keys;
  for (;;) {
    // Bytes left over from the previous read come first.
    std::string chunk = std::move(c.pending_in);
    c.pending_in.clear();
    if (chunk.empty()) {
      // Wait and read without the buffer lock, so that log lines and prompt
      // changes go on meanwhile; close() ends the wait through the pipe.
      lock.unlock();
      pollfd p[2] = {{c.fds.in_fd, POLLIN, 0}, {c.wake[0], POLLIN, 0}};
      const int n = ::poll(p, 2, -1);
      const bool input = n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 &&
                         (p[1].revents & POLLIN) == 0;
      char data[256];
      ssize_t got = -1;
      int read_errno = 0;
      if (input) {
        do {
          got = ::read(c.fds.in_fd, data, sizeof data);
        } while (got < 0 && errno == EINTR);
        read_errno = errno;
      }
      lock.lock();
      if (c.closed) return finish(lock, eof_error());
      if (!input || (got < 0 && read_errno == EAGAIN)) continue;
      if (got <= 0) {
        // End of input (or a failing input): pending text is one last line.
        if (c.buf.empty()) return finish(lock, eof_error());
        c.eof_pending = true;
        std::u32string line = c.buf;
        c.add_history(line);
        c.buf.clear();
        c.pos = 0;
        return finish(lock, text::to_utf8(line));
      }
      chunk.assign(data, static_cast<std::size_t>(got));
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      c.decoder.feed(static_cast<unsigned char>(chunk[i]), keys);
      for (std::size_t k = 0; k < keys.size(); ++k) {
        Done d = handle(keys[k], lock);
        if (c.closed) return finish(lock, eof_error());
        if (d.result) {
          // Keys typed ahead belong to the next read. A line never ends on
          // the first of two keys that one byte yields (that one is always
          // an unbound sequence or U+FFFD), so no decoded key is lost.
          c.pending_in = chunk.substr(i + 1);
          return finish(lock, std::move(*d.result));
        }
      }
      keys.clear();
    }
  }
}

Editor::Done Editor::handle(const Key& k, std::unique_lock<std::mutex>& lock) {
  Core& c = *core_;
  if (c.search && c.search_key(k)) return {};

  switch (k.kind) {
    case KeyKind::kChar:
    case KeyKind::kTab: {
      const char32_t ch = k.ch;
      c.insert(std::u32string_view(&ch, 1));
      return {};
    }
    case KeyKind::kEnter: {
      std::string o;
      c.cursor_to_end(o);
      o += '\n';
      c.emit(o);
      c.erased = true;
      std::u32string line = std::move(c.buf);
      c.buf.clear();
      c.pos = 0;
      c.add_history(line);
      return {text::to_utf8(line)};
    }
    case KeyKind::kBackspace:
      if (c.pos == 0) {
        c.bell();
      } else {
        c.delete_at(c.pos - 1);
      }
      return {};
    case KeyKind::kDelete:
      break;  // as Ctrl-D below
    case KeyKind::kLeft:
      c.move_to(c.pos > 0 ? c.pos - 1 : 0);
      return {};
    case KeyKind::kRight:
      c.move_to(std::min(c.pos + 1, c.buf.size()));
      return {};
    case KeyKind::kHome:
      c.move_to(0);
      return {};
    case KeyKind::kEnd:
      c.move_to(c.buf.size());
      return {};
    case KeyKind::kWordLeft:
      c.move_to(c.word_left());
      return {};
    case KeyKind::kWordRight:
      c.move_to(c.word_right());
      return {};
    case KeyKind::kKillWordLeft:
      c.kill(c.word_left(), c.pos);
      return {};
    case KeyKind::kKillWordRight:
      c.kill(c.pos, c.word_right());
      return {};
    case KeyKind::kUp:
      if (c.hist_index == 0) {
        c.bell();
      } else {
        c.show_history(c.hist_index - 1);
      }
      return {};
    case KeyKind::kDown:
      if (c.hist_index >= c.history.size()) {
        c.bell();
      } else {
        c.show_history(c.hist_index + 1);
      }
      return {};
    case KeyKind::kUnknown:
      return {};
    case KeyKind::kControl:
      break;
  }

  const char32_t ctl = k.kind == KeyKind::kDelete ? 0x04 : k.ch;
  switch (ctl) {
    // The Emacs keys that have a named key of their own act as that key.
    case 0x01:  // Ctrl-A
      return handle(Key{KeyKind::kHome}, lock);
    case 0x02:  // Ctrl-B
      return handle(Key{KeyKind::kLeft}, lock);
    case 0x03: {  // Ctrl-C
      std::string o;
      c.cursor_to_end(o);
      o += "^C\n";
      c.emit(o);
      c.erased = true;
      c.interrupted = text::to_utf8(c.buf);
      c.buf.clear();
      c.pos = 0;
      return {Result<std::string>(Error(kInterrupt, "Interrupt"))};
    }
    case 0x04:  // Ctrl-D
      if (c.buf.empty()) {
        c.emit("^D\n");
        c.erased = true;
        return {Result<std::string>(eof_error())};
      }
      if (c.pos >= c.buf.size()) {
        c.bell();
      } else {
        c.delete_at(c.pos);
      }
      return {};
    case 0x05:  // Ctrl-E
      return handle(Key{KeyKind::kEnd}, lock);
    case 0x06:  // Ctrl-F
      return handle(Key{KeyKind::kRight}, lock);
    case 0x0b:  // Ctrl-K
      c.kill(c.pos, c.buf.size());
      return {};
    case 0x0c: {  // Ctrl-L
      // Home first, so that erasing clears the whole screen.
      std::string o = "\x1b[H";
      c.drawn_row = 0;
      c.erase(o);
      c.draw(o);
      c.emit(o);
      return {};
    }
    case 0x0e:  // Ctrl-N
      return handle(Key{KeyKind::kDown}, lock);
    case 0x10:  // Ctrl-P
      return handle(Key{KeyKind::kUp}, lock);
    case 0x12:    // Ctrl-R
    case 0x13: {  // Ctrl-S
      c.search = Core::Search{};
      c.search->backward = ctl == 0x12;
      c.search->index = c.history.size();
      c.search->saved_buf = c.buf;
      c.search->saved_pos = c.pos;
      c.refresh();
      return {};
    }
    case 0x14:  // Ctrl-T
      if (c.buf.size() < 2 || c.pos == 0) {
        c.bell();
      } else {
        const std::size_t at = c.pos == c.buf.size() ? c.pos - 1 : c.pos;
        std::swap(c.buf[at - 1], c.buf[at]);
        c.pos = at + 1;
        c.refresh();
      }
      return {};
    case 0x15:  // Ctrl-U
      c.kill(0, c.pos);
      return {};
    case 0x17:  // Ctrl-W
      c.kill(c.space_word_left(), c.pos);
      return {};
    case 0x19:  // Ctrl-Y
      if (c.yank.empty()) {
        c.bell();
      } else {
        const std::u32string y = c.yank;
        c.insert(y);
      }
      return {};
    case 0x1a: {  // Ctrl-Z
      // Stop with the terminal in its normal mode; raw mode resumes after
      // SIGCONT and the input area is drawn again on the fresh line.
      c.leave_raw();
      c.reading = false;
      lock.unlock();
      ::kill(::getpid(), SIGTSTP);
      lock.lock();
      if (c.closed) return {};
      c.enter_raw();
      c.reading = true;
      c.refresh();
      return {};
    }
    default:
      return {};
  }
}

void Editor::close() {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.closed) {
    c.closed = true;
    if (c.reading && c.interactive && !c.erased) {
      // What comes after (a fatal-stop report, the shutdown's log lines)
      // starts on a line of its own below the input line, which stays as
      // typed.
      if (c.search) {
        c.search.reset();
        c.refresh();
      }
      std::string o;
      c.cursor_to_end(o);
      o += '\n';
      c.emit(o);
      c.erased = true;
    }
    c.reading = false;
    c.leave_raw();
    const char b = 'c';
    [[maybe_unused]] ssize_t n = ::write(c.wake[1], &b, 1);
  }
  // A read on another thread ends at once; wait for it so that the caller may
  // exit the process knowing the terminal is back in its normal mode.
  if (c.in_read && c.reader != std::this_thread::get_id())
    c.read_done.wait_for(lock, std::chrono::seconds(2), [&] { return !c.in_read; });
}

}  // namespace

Result<std::unique_ptr<LineEditor>> LineEditor::create(std::string prompt, Options options) {
  auto core = std::make_shared<Core>();
  core->fds = options;
  core->prompt = std::move(prompt);
  core->interactive = ::isatty(options.in_fd) == 1 &&
                      (::isatty(options.out_fd) == 1 || ::isatty(options.err_fd) == 1);
  if (::pipe2(core->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error(std::string("line editor: ") + std::strerror(errno));
  core->width = query_width(options.out_fd, options.err_fd);
  TANDRIL_TRY(start_watch(core));
  return std::unique_ptr<LineEditor>(std::make_unique<Editor>(std::move(core)));
}

}  // namespace tandril::app
