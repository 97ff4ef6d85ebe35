// The line editor driven through a pseudo-terminal: the editor's standard
// streams are the slave side, the test types into the master and compares the
// exact bytes that reach the screen. The pty keeps its default output
// processing (ONLCR), so each "\n" the editor writes arrives as "\r\n".
#include "tandril/line_editor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"
#include "support/screen.h"
#include "tandril/line_editor_text.h"

namespace tandril::app {
namespace {

using namespace std::chrono_literals;
using test::Pty;
using test::visible;

// Erasing a one-row input area whose cursor is on its first row.
constexpr std::string_view kErase = "\x1b[J\x1b[2K\r";

std::unique_ptr<LineEditor> make_editor(const Pty& pty, std::string prompt = "> ") {
  Result<std::unique_ptr<LineEditor>> made =
      LineEditor::create(std::move(prompt), {pty.slave(), pty.slave(), pty.slave()});
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// A read running on its own thread, as the input loop runs it on the main
// thread while the test plays the operator.
class PendingRead {
 public:
  explicit PendingRead(LineEditor& rl)
      : future_(std::async(std::launch::async, [&rl] { return rl.read_line(); })) {}
  // The read's outcome; fails the test when it does not end in time.
  Result<std::string> get() {
    if (future_.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "read did not end";
      std::abort();  // the thread would otherwise block the test forever
    }
    return future_.get();
  }
  bool ended_within(std::chrono::milliseconds d) {
    return future_.wait_for(d) == std::future_status::ready;
  }

 private:
  std::future<Result<std::string>> future_;
};

#define EXPECT_SCREEN(pty, want)                       \
  do {                                                 \
    const std::string want_ = (want);                  \
    const std::string got_ = (pty).take(want_.size()); \
    EXPECT_EQ(visible(got_), visible(want_));          \
  } while (0)

std::string line_of(Result<std::string> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string("<error: ") + r.error().text() + ">";
}

// Reads one line, typing `keys` once the prompt is on screen; the screen
// bytes after the prompt go to `screen`.
Result<std::string> read_typed(Pty& pty, LineEditor& rl, std::string_view keys,
                               std::string* screen = nullptr, std::string_view prompt = "> ") {
  PendingRead read(rl);
  EXPECT_EQ(visible(pty.take(prompt.size())), visible(prompt));
  pty.type(keys);
  Result<std::string> r = read.get();
  const std::string rest = pty.drain(50ms);
  if (screen != nullptr) *screen = rest;
  return r;
}

TEST(LineEditorTest, TypedTextIsEchoedAndReturned) {
  Pty pty;
  auto rl = make_editor(pty);
  EXPECT_TRUE(rl->interactive());
  EXPECT_EQ(visible(pty.drain(50ms)), "");  // creating draws nothing
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("hello");
  EXPECT_SCREEN(pty, "hello");
  pty.type("\r");
  EXPECT_EQ(line_of(read.get()), "hello");
  EXPECT_EQ(visible(pty.drain(50ms)), visible("\r\n"));
}

TEST(LineEditorTest, LogLineMidLineIsWrittenAboveAndCursorRestored) {
  Pty pty;
  auto rl = make_editor(pty);
  auto out = rl->output();
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("hello\x02\x02");  // two steps left: cursor before "lo"
  EXPECT_SCREEN(pty, "hello");
  EXPECT_SCREEN(pty, std::string(kErase) + "> hello\b");
  EXPECT_SCREEN(pty, std::string(kErase) + "> hello\b\b");

  Result<std::size_t> n = out->write("log line\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 9u);
  EXPECT_SCREEN(pty, std::string(kErase) + "log line\r\n> hello\b\b");

  // The cursor is where it was: a typed character lands before "lo".
  pty.type("X");
  EXPECT_SCREEN(pty, std::string(kErase) + "> helXlo\b\b");
  pty.type("\r");
  EXPECT_EQ(line_of(read.get()), "helXlo");
  EXPECT_EQ(visible(pty.drain(50ms)), visible("lo\r\n"));
}

TEST(LineEditorTest, OutputWritesStraightThroughWhenNotReading) {
  Pty pty;
  auto rl = make_editor(pty);
  Result<std::size_t> n = rl->output()->write("before\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(visible(pty.drain(50ms)), visible("before\r\n"));
  std::string screen;
  EXPECT_EQ(line_of(read_typed(pty, *rl, "a\r", &screen)), "a");
  // Between reads (after Enter) the line goes straight through again.
  ASSERT_TRUE(rl->output()->write("after\n").ok());
  EXPECT_EQ(visible(pty.drain(50ms)), visible("after\r\n"));
}

TEST(LineEditorTest, PromptChangeFromAnotherThreadShowsWithNextLogLine) {
  Pty pty;
  auto rl = make_editor(pty, "[no room]> ");
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "[no room]> ");
  pty.type("abc");
  EXPECT_SCREEN(pty, "abc");
  std::thread([&] { rl->set_prompt("!room:example.org> "); }).join();
  EXPECT_EQ(visible(pty.drain(100ms)), "");  // no redraw of its own
  ASSERT_TRUE(rl->output()->write("Received message\n").ok());
  EXPECT_SCREEN(pty, std::string(kErase) + "Received message\r\n!room:example.org> abc");
  pty.type("d\r");
  EXPECT_EQ(line_of(read.get()), "abcd");
  EXPECT_EQ(visible(pty.drain(50ms)), visible("d\r\n"));
  // The next read starts with the new prompt.
  PendingRead next(*rl);
  EXPECT_SCREEN(pty, "!room:example.org> ");
  rl->close();
  EXPECT_TRUE(next.get().error().is(kEndOfFile));
}

TEST(LineEditorTest, PromptChangeShowsWithNextKey) {
  Pty pty;
  auto rl = make_editor(pty);
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  rl->set_prompt("#> ");
  pty.type("x");
  EXPECT_SCREEN(pty, std::string(kErase) + "#> x");
  pty.type("\r");
  EXPECT_EQ(line_of(read.get()), "x");
}

TEST(LineEditorTest, CtrlCInterruptsWithTextTypedSoFar) {
  Pty pty;
  auto rl = make_editor(pty);
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("abc\x02");
  EXPECT_SCREEN(pty, "abc" + std::string(kErase) + "> abc\b");
  pty.type("\x03");
  Result<std::string> r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Interrupt");
  EXPECT_TRUE(r.error().is(kInterrupt));
  EXPECT_EQ(rl->interrupted_text(), "abc");
  EXPECT_EQ(visible(pty.drain(50ms)), visible("c^C\r\n"));
  // The interrupted text is not in the history and the buffer starts empty.
  std::string screen;
  EXPECT_EQ(line_of(read_typed(pty, *rl, "\x1b[Ax\r", &screen)), "x");
  EXPECT_EQ(visible(screen), visible("\ax\r\n"));
}

TEST(LineEditorTest, CtrlDOnEmptyLineEndsInput) {
  for (const std::string_view key : {std::string_view("\x04"), std::string_view("\x1b[3~")}) {
    SCOPED_TRACE(visible(key));
    Pty pty;
    auto rl = make_editor(pty);
    std::string screen;
    Result<std::string> r = read_typed(pty, *rl, key, &screen);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "EOF");
    EXPECT_TRUE(r.error().is(kEndOfFile));
    EXPECT_EQ(visible(screen), visible("^D\r\n"));
  }
}

TEST(LineEditorTest, CtrlDOnNonEmptyLineDeletesUnderCursorAndRingsAtEnd) {
  Pty pty;
  auto rl = make_editor(pty);
  std::string screen;
  EXPECT_EQ(line_of(read_typed(pty, *rl, "ab\x01\x04\x05\x04\r", &screen)), "b");
  EXPECT_EQ(visible(screen), visible("ab" + std::string(kErase) + "> ab\b\b" +  // Ctrl-A
                                     std::string(kErase) + "> b\b" +            // Ctrl-D
                                     std::string(kErase) + "> b" +              // Ctrl-E
                                     "\a" +                                     // Ctrl-D at end
                                     "\r\n"));
}

TEST(LineEditorTest, HistoryBrowsing) {
  Pty pty;
  auto rl = make_editor(pty);
  for (const char* keys : {"first\r", "second\r", "second\r", "\r"}) {
    Result<std::string> r = read_typed(pty, *rl, keys);
    EXPECT_TRUE(r.ok());
  }
  // Only "first" and "second" are entries: the repeat and the empty line add
  // none.
  const std::string e(kErase);
  std::string screen;
  EXPECT_EQ(line_of(read_typed(pty, *rl, "dr\x1b[A\x1b[A\x1b[A\x1b[B\x1b[B\x1b[B\x10\x0e\x10\r",
                               &screen)),
            "second");
  EXPECT_EQ(visible(screen),
            visible("dr" + e + "> second" + e + "> first" + "\a" + e + "> second" + e + "> dr" +
                    "\a" + e + "> second" + e + "> dr" + e + "> second" + "\r\n"));
}

TEST(LineEditorTest, HistoryKeepsTheNewest500) {
  Pty pty;
  auto rl = make_editor(pty);
  for (int i = 0; i <= 500; ++i) {
    const std::string line = "l" + std::to_string(i);
    PendingRead read(*rl);
    EXPECT_SCREEN(pty, "> ");
    pty.type(line + "\r");
    ASSERT_EQ(line_of(read.get()), line);
    EXPECT_SCREEN(pty, line + "\r\n");
  }
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  std::string up;
  for (int i = 0; i < 500; ++i) up += "\x10";
  pty.type(up);
  // The newest entry comes first, the oldest kept one ("l0" was dropped) last.
  const std::string screen =
      pty.take_until(std::string(kErase) + "> l2" + std::string(kErase) + "> l1");
  ASSERT_TRUE(screen.starts_with(std::string(kErase) + "> l500" + std::string(kErase) + "> l499"));
  EXPECT_EQ(visible(pty.drain(50ms)), "");
  pty.type("\x10");
  EXPECT_SCREEN(pty, "\a");
  pty.type("\r");
  EXPECT_EQ(line_of(read.get()), "l1");
}

TEST(LineEditorTest, IncrementalSearch) {
  Pty pty;
  auto rl = make_editor(pty);
  for (const char* keys : {"alpha\r", "beta\r", "alphabet\r"})
    ASSERT_TRUE(read_typed(pty, *rl, keys).ok());
  const std::string e(kErase);
  // The search line stands below the input line; the cursor goes back up to
  // the match in the input line.
  auto searching = [&](const std::string& line, const std::string& status, int col) {
    return e + "> " + line + "\r\n" + status + "\x1b[A\r\x1b[" + std::to_string(col) + "C";
  };
  {
    PendingRead read(*rl);
    EXPECT_SCREEN(pty, "> ");
    pty.type("\x12");
    EXPECT_SCREEN(pty, searching("", "(reverse-i-search)`': ", 2));
    pty.type("al");
    EXPECT_SCREEN(pty, searching("alphabet", "(reverse-i-search)`a': ", 2));
    EXPECT_SCREEN(pty, searching("alphabet", "(reverse-i-search)`al': ", 2));
    pty.type("\x12");
    EXPECT_SCREEN(pty, searching("alpha", "(reverse-i-search)`al': ", 2));
    pty.type("\x12");
    EXPECT_SCREEN(pty, searching("alpha", "(failing reverse-i-search)`al': ", 2) + "\a");
    pty.type("\x13");  // forward again: the newer match
    EXPECT_SCREEN(pty, searching("alphabet", "(i-search)`al': ", 2));
    pty.type("\r");  // leaves the search with the match and accepts it
    EXPECT_EQ(line_of(read.get()), "alphabet");
    // Drawn without the search line, cursor at the match; Enter then moves
    // it to the end.
    EXPECT_EQ(visible(pty.drain(50ms)),
              visible(e + "> alphabet" + std::string(8, '\b') + "alphabet\r\n"));
  }
  struct Case {
    const char* keys;
    const char* line;
  };
  for (const Case& c : {
           Case{"xy\x12"
                "bet\x07\r",
                "xy"},  // Ctrl-G restores the line
           Case{"xy\x12"
                "bet\x03z\r",
                "xyz"},  // Ctrl-C leaves the search, no interrupt
           Case{"\x12"
                "ta\x1b[D\x7f\r",
                "eta"},  // another key leaves it and acts
           Case{"\x12"
                "pha\x7f\x7f\x7f\r",
                ""},  // query erased: the original line
           Case{"\x12"
                "zz\x7f\x7f"
                "b\r",
                "alphabet"},
       }) {
    SCOPED_TRACE(visible(c.keys));
    EXPECT_EQ(line_of(read_typed(pty, *rl, c.keys)), c.line);
  }
}

TEST(LineEditorTest, EditingKeys) {
  struct Case {
    const char* keys;
    const char* line;
  };
  const Case cases[] = {
      {"hello world\x17\r", "hello "},         // Ctrl-W
      {"hello world\x1b\x7f\r", "hello "},     // Alt-Backspace
      {"hello, world\x1b\x7f\x1b\x7f\r", ""},  // Alt-Backspace twice
      {"hello world\x01\x1b"
       "d\r",
       " world"},  // Alt-D
      {"hello world\x01\x1b"
       "f\x1b"
       "fX\r",
       "hello worldX"},  // Alt-F
      {"hello world\x1b"
       "bX\r",
       "hello Xworld"},                                        // Alt-B
      {"hello world\x1b[1;5DX\x1b[1;5CY\r", "hello XworldY"},  // Ctrl-Left/Right
      {"hello world\x02\x02\x0b\r", "hello wor"},              // Ctrl-K
      {"hello world\x02\x02\x15\r", "ld"},                     // Ctrl-U
      {"hello\x15"
       "abc\x19\r",
       "abchello"},                                  // Ctrl-Y yanks the text deleted last
      {"ab\x14\r", "ba"},                            // Ctrl-T at the end
      {"abc\x01\x06\x14\r", "bac"},                  // Ctrl-T inside
      {"abc\x1b[D\x1b[DX\x1b[C\x1b[CY\r", "aXbcY"},  // arrows
      {"abc\x1b[HX\x1b[FY\r", "XabcY"},              // Home, End
      {"abc\x1bOHX\x1bOFY\r", "XabcY"},
      {"abc\x1b[1~X\x1b[4~Y\r", "XabcY"},
      {"abc\x08\x7f\r", "a"},                      // Ctrl-H and DEL
      {"abc\x01\x1b[3~\r", "bc"},                  // Delete inside
      {"a\tb\r", "a\tb"},                          // Tab inserts a tab
      {"\xc3\xbc\xe6\x97\xa5\x7f\r", "\xc3\xbc"},  // UTF-8: Backspace removes a character
      {"a\xff"
       "b\r",
       "a\xef\xbf\xbd"
       "b"},                  // malformed UTF-8
      {"x\x0c\r", "x"},       // Ctrl-L
      {"one\ntwo\r", "one"},  // line feed accepts too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.keys));
    Pty pty;
    auto rl = make_editor(pty);
    EXPECT_EQ(visible(line_of(read_typed(pty, *rl, c.keys))), visible(c.line));
  }
}

TEST(LineEditorTest, KeysWithNothingToActOnRing) {
  for (const char* key : {"\x7f", "\x1b[A", "\x1b[B", "\x10", "\x0e", "\x02", "\x06", "\x01",
                          "\x05", "\x17", "\x15", "\x0b", "\x19", "\x14",
                          "\x1b"
                          "b",
                          "\x1b"
                          "d"}) {
    SCOPED_TRACE(visible(key));
    Pty pty;
    auto rl = make_editor(pty);
    PendingRead read(*rl);
    EXPECT_SCREEN(pty, "> ");
    pty.type(key);
    EXPECT_SCREEN(pty, "\a");
    pty.type("\r");
    EXPECT_EQ(line_of(read.get()), "");
    EXPECT_EQ(visible(pty.drain(50ms)), visible("\r\n"));
  }
}

TEST(LineEditorTest, CtrlLClearsScreenAndTabsDrawAsFourSpaces) {
  Pty pty;
  auto rl = make_editor(pty);
  std::string screen;
  EXPECT_EQ(line_of(read_typed(pty, *rl, "a\tb\x0c\r", &screen)), "a\tb");
  EXPECT_EQ(visible(screen), visible("a    b\x1b[H" + std::string(kErase) + "> a    b\r\n"));
}

TEST(LineEditorTest, KeysTypedAheadGoToTheNextRead) {
  Pty pty;
  auto rl = make_editor(pty);
  PendingRead first(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("one\rtwo\r");
  EXPECT_EQ(line_of(first.get()), "one");
  EXPECT_EQ(line_of(PendingRead(*rl).get()), "two");
  EXPECT_EQ(visible(pty.drain(50ms)), visible("one\r\n> two\r\n"));
}

// Keys typed while no read is in progress (the line before is being sent)
// reach the terminal in its normal mode, which turns Enter's carriage return
// into a line feed; the next read must take them as typed, also right after a
// line that ended with a carriage return.
TEST(LineEditorTest, KeysTypedBetweenReadsAreReadAsTyped) {
  struct Case {
    const char* during_read;  // typed while the first read is in progress
    const char* typed;        // typed after it
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"first\r", "\r", {""}},
      {"first\r", "tab\there\r", {"tab\there"}},
      {"first\r", "caf\xc3\xa9\r", {"caf\xc3\xa9"}},
      {"first\r", "\r\r", {"", ""}},
      // A character split between the two: its first byte was read raw.
      {"first\rtab\tcaf\xc3", "\xa9\r", {"tab\tcaf\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(std::string(c.during_read) + "|" + c.typed));
    Pty pty;
    auto rl = make_editor(pty);
    EXPECT_EQ(line_of(read_typed(pty, *rl, c.during_read)), "first");
    pty.type(c.typed);
    (void)pty.take_until("\n");  // the terminal's own echo
    for (const std::string& want : c.lines) {
      PendingRead read(*rl);
      if (!read.ended_within(2s)) {
        ADD_FAILURE() << "the typed Enter was lost";
        pty.type("\r");
      }
      EXPECT_EQ(line_of(read.get()), want);
    }
  }
}

// Ctrl-D typed while no read is in progress (during start-up, or while a line
// is being sent) reaches a terminal in its normal mode, whose line discipline
// turns it into an end of input rather than a byte. The next read takes it as
// the key it was: on an empty line it ends the input, after text it is the
// Ctrl-D of a non-empty line. A trailing "z" is typed after the keys and its
// echo awaited, so the terminal has taken every key in its normal mode before
// the read starts.
TEST(LineEditorTest, CtrlDTypedWhileNoReadIsInProgressIsKept) {
  struct Case {
    bool after_a_read;               // typed after a first read has returned "first"
    const char* typed;               // typed in normal mode, before the read below
    const char* echoed;              // what the terminal echoes of it (with the "z")
    std::vector<std::string> lines;  // lines the reads return before the end
    const char* screen;              // what the read after them draws
  };
  const std::vector<Case> cases = {
      {false, "\x04", "z", {}, "> ^D\r\n"},
      {false, "one\r\x04", "one\r\nz", {"one"}, "> ^D\r\n"},
      {true, "\x04", "z", {}, "> ^D\r\n"},
      {true, "\x04\x04", "z", {}, "> ^D\r\n"},
      // After text it ends no input: the text stays and the line goes on.
      {false, "ab\x04", "abz", {}, "> abz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.typed) + (c.after_a_read ? " after a read" : " before any read"));
    Pty pty;
    auto rl = make_editor(pty);
    std::string screen;
    if (c.after_a_read) {
      EXPECT_EQ(line_of(read_typed(pty, *rl, "first\r", &screen)), "first");
    }
    pty.type(std::string(c.typed) + "z");
    EXPECT_EQ(visible(pty.take_until("z")), visible(c.echoed));
    for (const std::string& want : c.lines) {
      EXPECT_EQ(line_of(PendingRead(*rl).get()), want);
      (void)pty.take_until("\n");
    }
    PendingRead read(*rl);
    const std::string want_screen = c.screen;
    EXPECT_EQ(visible(pty.take(want_screen.size())), visible(want_screen));
    if (want_screen.ends_with("^D\r\n")) {
      Result<std::string> r = read.get();
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_TRUE(r.error().is(kEndOfFile));
    } else {
      pty.type("\r");
      EXPECT_EQ(line_of(read.get()), "abz");
    }
  }
}

// Enter followed by Ctrl-J typed ahead are two keys on a terminal: two lines.
TEST(LineEditorTest, LineFeedAfterEnterIsItsOwnKeyOnATerminal) {
  Pty pty;
  auto rl = make_editor(pty);
  PendingRead first(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("one\r\ntwo\r");
  EXPECT_EQ(line_of(first.get()), "one");
  EXPECT_EQ(line_of(PendingRead(*rl).get()), "");
  EXPECT_EQ(line_of(PendingRead(*rl).get()), "two");
}

TEST(LineEditorTest, WideCharactersAreMeasuredByColumns) {
  Pty pty(10, 5);
  auto rl = make_editor(pty);
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("\xe6\x97\xa5\xe6\x9c\xac\x02");  // two wide characters, one step left
  EXPECT_SCREEN(
      pty, "\xe6\x97\xa5\xe6\x9c\xac" + std::string(kErase) + "> \xe6\x97\xa5\xe6\x9c\xac\b\b");
  ASSERT_TRUE(rl->output()->write("log\n").ok());
  EXPECT_SCREEN(pty, std::string(kErase) + "log\r\n> \xe6\x97\xa5\xe6\x9c\xac\b\b");
  pty.type("\r");
  EXPECT_EQ(line_of(read.get()), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(visible(pty.drain(50ms)), visible("\xe6\x9c\xac\r\n"));
}

TEST(LineEditorTest, InputWrappingOverRows) {
  Pty pty(10, 5);
  auto rl = make_editor(pty);
  const std::string e(kErase);
  {
    // Ten columns exactly: the cursor is moved to the next row by a space
    // and a backspace; erasing then clears both rows.
    PendingRead read(*rl);
    EXPECT_SCREEN(pty, "> ");
    pty.type("abcdefgh");
    EXPECT_SCREEN(pty, "abcdefgh \b");
    ASSERT_TRUE(rl->output()->write("log\n").ok());
    EXPECT_SCREEN(pty, "\x1b[J\x1b[2K\r\x1b[A\x1b[2K\rlog\r\n> abcdefgh \b");
    pty.type("\r");
    EXPECT_EQ(line_of(read.get()), "abcdefgh");
    EXPECT_EQ(visible(pty.drain(50ms)), visible("\r\n"));
  }
  {
    // A wide character that does not fit in the last column starts the next
    // row; going back to the start crosses the empty cell it leaves.
    PendingRead read(*rl);
    EXPECT_SCREEN(pty, "> ");
    pty.type("abcdefg\xe6\x97\xa5");
    EXPECT_SCREEN(pty, "abcdefg\xe6\x97\xa5");
    pty.type("\x01");
    EXPECT_SCREEN(pty, "\x1b[J\x1b[2K\r\x1b[A\x1b[2K\r> abcdefg\xe6\x97\xa5\b\b\x1b[A\r\x1b[10C" +
                           std::string(7, '\b'));
    ASSERT_TRUE(rl->output()->write("log\n").ok());
    EXPECT_SCREEN(pty,
                  e + "log\r\n> abcdefg\xe6\x97\xa5\b\b\x1b[A\r\x1b[10C" + std::string(7, '\b'));
    pty.type("\r");
    EXPECT_EQ(line_of(read.get()), "abcdefg\xe6\x97\xa5");
  }
}

TEST(LineEditorTest, WidthZeroErasesByBackspaces) {
  Pty pty(0, 0);
  auto rl = make_editor(pty);
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("ab");
  EXPECT_SCREEN(pty, "ab");
  ASSERT_TRUE(rl->output()->write("log\n").ok());
  EXPECT_SCREEN(pty, "\r\b\b\b\b\x1b[Jlog\r\n> ab");
  pty.type("\r");
  EXPECT_EQ(line_of(read.get()), "ab");
}

TEST(LineEditorTest, WindowSizeChangeIsWatched) {
  Pty pty(80, 24);
  auto rl = make_editor(pty);
  pty.resize(10, 24);
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  // The watch runs on its own thread: read until a line is drawn at the new
  // width, which ends exactly at the row end.
  const std::string narrow = "abcdefgh \b\r\n";
  std::string screen;
  for (int i = 0; i < 50 && screen != narrow; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line_of(read_typed(pty, *rl, "abcdefgh\r", &screen)), "abcdefgh");
  }
  EXPECT_EQ(visible(screen), visible(narrow));
}

// What the screen should show: the log lines, then the prompt and the text,
// with the cursor before text[pos]. Drawn on a fresh screen by the emulator
// alone, so that it does not share the editor's layout code.
struct Expected {
  std::vector<std::string> lines;
  int row, col;
};
Expected expected_screen(int cols, const std::vector<std::string>& logs, const std::string& prompt,
                         const std::u32string& text, std::size_t pos) {
  test::VirtualScreen s(cols, 400, text::column_width);
  for (const std::string& l : logs) s.feed(l + "\r\n");
  s.feed(prompt);
  auto draw = [&](std::u32string_view part) {
    std::string o;
    for (char32_t c : part)
      o += c == U'\t' ? std::string("    ") : text::to_utf8(std::u32string(1, c));
    s.feed(o);
  };
  draw(std::u32string_view(text).substr(0, pos));
  // A cursor waiting at the right margin stands at the start of the next row.
  const int row = s.cursor_row() + (s.wrap_pending() ? 1 : 0);
  const int col = s.wrap_pending() ? 0 : s.cursor_col();
  draw(std::u32string_view(text).substr(pos));
  return {s.lines(), row, col};
}

// Random edits and log lines, on screens narrow enough that the input wraps
// (prompts included): whatever the interleaving, every log line ends up above
// an intact input area and the cursor at its place in the text.
TEST(LineEditorScreen, LogLinesLeaveAnIntactInputAreaBelow) {
  struct Setup {
    unsigned short cols;
    const char* prompt;
    unsigned seed;
  };
  for (const Setup& setup :
       {Setup{10, "> ", 1}, Setup{10, "> ", 2}, Setup{10, "> ", 3}, Setup{7, "> ", 4},
        Setup{7, "> ", 5}, Setup{9, "[no room]> ", 6}, Setup{11, "[no room]> ", 7},
        Setup{11, "[no room]> ", 8}, Setup{5, "> ", 9}, Setup{80, "> ", 10}}) {
    SCOPED_TRACE("cols " + std::to_string(setup.cols) + " seed " + std::to_string(setup.seed));
    Pty pty(setup.cols, 400);
    auto rl = make_editor(pty, setup.prompt);
    auto out = rl->output();
    PendingRead read(*rl);
    std::string bytes = pty.take(std::strlen(setup.prompt));
    std::u32string text;
    std::size_t pos = 0;
    std::vector<std::string> logs;
    std::mt19937 rng(setup.seed);
    auto type_char = [&](char32_t c, std::string_view key) {
      pty.type(key);
      text.insert(pos++, 1, c);
    };
    for (int step = 0; step < 120; ++step) {
      switch (rng() % 12) {
        case 0:
        case 1:
        case 2: {
          const char c = static_cast<char>('a' + rng() % 26);
          type_char(static_cast<char32_t>(c), std::string(1, c));
          break;
        }
        case 3:
          type_char(0x65e5, "\xe6\x97\xa5");
          break;
        case 4:
          type_char(U'\t', "\t");
          break;
        case 5:
          pty.type("\x02");
          if (pos > 0) --pos;
          break;
        case 6:
          pty.type("\x06");
          if (pos < text.size()) ++pos;
          break;
        case 7:
          pty.type("\x7f");
          if (pos > 0) text.erase(--pos, 1);
          break;
        case 8:
          if (rng() % 2 == 0) {
            pty.type("\x01");
            pos = 0;
          } else {
            pty.type("\x05");
            pos = text.size();
          }
          break;
        case 9:
          if (rng() % 4 == 0) {
            pty.type("\x0b");
            text.erase(pos);
          } else if (!text.empty()) {  // Delete on an empty line would end the read
            pty.type("\x1b[3~");
            if (pos < text.size()) text.erase(pos, 1);
          }
          break;
        default: {
          const std::string line = "log " + std::to_string(logs.size());
          ASSERT_TRUE(out->write(line + "\n").ok());
          logs.push_back(line);
        }
      }
      // Let keys and log lines interleave in different ways.
      if (rng() % 8 == 0) bytes += pty.drain(std::chrono::milliseconds(rng() % 3));
    }
    // Keys are handled on the reading thread: replay until the screen has
    // settled on the expected picture or nothing more arrives.
    const Expected want = expected_screen(setup.cols, logs, setup.prompt, text, pos);
    test::VirtualScreen screen(setup.cols, 400, text::column_width);
    screen.feed(bytes);
    for (int i = 0; i < 50 && (screen.lines() != want.lines || screen.cursor_row() != want.row ||
                               screen.cursor_col() != want.col);
         ++i)
      screen.feed(pty.drain(100ms));
    screen.feed(pty.drain(50ms));  // nothing may spoil it afterwards
    EXPECT_EQ(screen.lines(), want.lines);
    EXPECT_EQ(screen.cursor_row(), want.row);
    EXPECT_EQ(screen.cursor_col(), want.col);
    EXPECT_FALSE(screen.wrap_pending());
    pty.type("\r");
    EXPECT_EQ(line_of(read.get()), text::to_utf8(text));
  }
}

TEST(LineEditorScreen, SearchLineIsRedrawnBelowAWrappedInputArea) {
  Pty pty(12, 50);
  auto rl = make_editor(pty);
  ASSERT_TRUE(read_typed(pty, *rl, "an entry that wraps around\r").ok());
  PendingRead read(*rl);
  std::string bytes = pty.take(2);
  pty.type("\x12wraps");
  bytes += pty.take_until("`wraps': ");
  bytes += pty.drain(50ms);
  ASSERT_TRUE(rl->output()->write("log line\n").ok());
  bytes += pty.drain(100ms);
  test::VirtualScreen screen(12, 50, text::column_width);
  screen.feed("> an entry that wraps around\r\n");  // the earlier read
  screen.feed(bytes);
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{
                                "> an entry t", "hat wraps ar", "ound", "log line", "> an entry t",
                                "hat wraps ar", "ound", "(reverse-i-s", "earch)`wraps", "':"}));
  // The cursor stands at the match, in the input area.
  EXPECT_EQ(screen.cursor_row(), 5);
  EXPECT_EQ(screen.cursor_col(), 4);
  pty.type("\x07\r");
  EXPECT_EQ(line_of(read.get()), "");
}

termios raw_from(termios t) {
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

TEST(LineEditorTest, RawModeOnlyDuringReadAndRestoredAfterClose) {
  Pty pty;
  // Start from attributes with every flag the raw mode clears set, so that
  // clearing each shows; output flags stay as they are.
  termios start = pty.attributes();
  start.c_iflag |= IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
  start.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  start.c_cflag |= PARENB;
  start.c_iflag &= ~static_cast<tcflag_t>(IGNCR);  // keep Enter readable in canonical mode
  ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &start), 0);
  const termios before = pty.attributes();
  auto rl = make_editor(pty);
  EXPECT_EQ(test::termios_difference(pty.attributes(), before), "");

  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  EXPECT_EQ(test::termios_difference(pty.attributes(), raw_from(before)), "");
  EXPECT_NE(pty.attributes().c_oflag & OPOST, 0u);
  pty.type("x\r");
  EXPECT_EQ(line_of(read.get()), "x");
  EXPECT_EQ(test::termios_difference(pty.attributes(), before), "");

  PendingRead second(*rl);
  EXPECT_SCREEN(pty, "x\r\n> ");
  rl->close();
  EXPECT_TRUE(second.get().error().is(kEndOfFile));
  EXPECT_EQ(test::termios_difference(pty.attributes(), before), "");
  rl->close();  // idempotent
  EXPECT_EQ(test::termios_difference(pty.attributes(), before), "");
}

TEST(LineEditorTest, CloseFromAnotherThreadEndsPendingRead) {
  Pty pty;
  const termios before = pty.attributes();
  auto rl = make_editor(pty);
  auto out = rl->output();
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("half");
  EXPECT_SCREEN(pty, "half");
  pty.type("\x02\x02");  // the cursor two characters back: the line is drawn again
  const std::string moved = pty.take_until("> half\b\b");
  EXPECT_TRUE(moved.ends_with("> half\b\b")) << visible(moved);
  std::thread([&] { rl->close(); }).join();
  // The input line stays as typed; what follows starts on the next line.
  EXPECT_SCREEN(pty, "lf\r\n");
  // The terminal is back in its normal mode as soon as close() returns.
  EXPECT_EQ(test::termios_difference(pty.attributes(), before), "");
  ASSERT_TRUE(read.ended_within(5s));
  Result<std::string> r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "EOF");
  EXPECT_TRUE(r.error().is(kEndOfFile));
  EXPECT_EQ(test::termios_difference(pty.attributes(), before), "");
  // Later reads end at once; log lines go straight through.
  EXPECT_TRUE(rl->read_line().error().is(kEndOfFile));
  ASSERT_TRUE(out->write("fatal\n").ok());
  EXPECT_EQ(visible(pty.drain(50ms)), visible("fatal\r\n"));
  // The output wrapper outlives the editor.
  rl.reset();
  ASSERT_TRUE(out->write("late\n").ok());
  EXPECT_EQ(visible(pty.drain(50ms)), visible("late\r\n"));
}

TEST(LineEditorTest, EndOfInputReturnsPendingTextThenEof) {
  Pty pty;
  auto rl = make_editor(pty);
  PendingRead read(*rl);
  EXPECT_SCREEN(pty, "> ");
  pty.type("unfinished");
  EXPECT_SCREEN(pty, "unfinished");
  pty.close_master();  // the terminal goes away: reads fail from now on
  EXPECT_EQ(line_of(read.get()), "unfinished");
  Result<std::string> next = rl->read_line();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().is(kEndOfFile));
}

// Ctrl-Z stops the process with the terminal in its normal mode; after
// SIGCONT raw mode is back and the input line is drawn again. The editor runs
// in a grandchild with its own foreground process group, so that the stop
// signal is not discarded as it would be in an orphaned group; its parent
// plays the shell.
TEST(LineEditorSuspend, CtrlZRestoresTerminalWhileStopped) {
  test::PtyChild shell([] {
    termios normal{};
    if (::tcgetattr(0, &normal) != 0) return 10;
    const pid_t job = ::fork();
    if (job < 0) return 11;
    if (job == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(0, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
      auto made = LineEditor::create("> ");
      if (!made.ok()) ::_exit(12);
      Result<std::string> line = (*made)->read_line();
      (*made)->close();
      const std::string report = "got " + (line.ok() ? *line : line.error().text()) + "\n";
      if (::write(1, report.data(), report.size()) < 0) ::_exit(13);
      ::_exit(0);
    }
    ::setpgid(job, job);
    int status = 0;
    if (::waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) return 14;
    termios stopped{};
    ::tcgetattr(0, &stopped);
    const std::string report = test::termios_difference(stopped, normal).empty()
                                   ? "[stopped: terminal normal]\n"
                                   : "[stopped: terminal raw]\n";
    if (::write(1, report.data(), report.size()) < 0) return 15;
    ::kill(job, SIGCONT);
    if (::waitpid(job, &status, 0) != job || !WIFEXITED(status)) return 16;
    return WEXITSTATUS(status);
  });
  EXPECT_EQ(visible(shell.take(2)), "> ");
  shell.type("ab\x1a");
  EXPECT_EQ(visible(shell.take_until("]\r\n")), visible("ab[stopped: terminal normal]\r\n"));
  // Resumed: drawn again, keys are read raw (no echo by the terminal).
  EXPECT_EQ(visible(shell.take(std::string(kErase).size() + 4)),
            visible(std::string(kErase) + "> ab"));
  shell.type("c\r");
  EXPECT_EQ(visible(shell.take_until("got abc\r\n")), visible("c\r\ngot abc\r\n"));
  EXPECT_EQ(shell.wait(), std::optional<int>(0));
}

class PipeInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  void feed(std::string_view s) {
    ASSERT_EQ(::write(in_[1], s.data(), s.size()), ssize_t(s.size()));
  }
  void end_input() {
    ::close(in_[1]);
    in_[1] = -1;
  }
  std::string written() {
    char b[256];
    const ssize_t n = ::read(out_[0], b, sizeof b);
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string();
  }
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

TEST_F(PipeInput, LinesAreReadOneAfterAnotherWithoutPromptOrEcho) {
  auto made = LineEditor::create("> ", {in_[0], out_[1], out_[1]});
  ASSERT_TRUE(made.ok());
  auto rl = std::move(made).value();
  EXPECT_FALSE(rl->interactive());
  feed("one\ntwo words\r\n\nlast without newline");
  end_input();
  std::vector<std::string> lines;
  for (;;) {
    Result<std::string> r = rl->read_line();
    if (!r) {
      EXPECT_TRUE(r.error().is(kEndOfFile));
      EXPECT_EQ(r.error().text(), "EOF");
      break;
    }
    lines.push_back(*r);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two words", "", "last without newline"}));
  EXPECT_TRUE(rl->read_line().error().is(kEndOfFile));
  EXPECT_EQ(visible(written()), "");
  // Log lines still come out as they are.
  ASSERT_TRUE(rl->output()->write("log\n").ok());
  EXPECT_EQ(visible(written()), visible("log\n"));
}

TEST_F(PipeInput, TerminalInputWithoutTerminalOutputIsNotInteractive) {
  Pty pty;
  auto made = LineEditor::create("> ", {pty.slave(), out_[1], out_[1]});
  ASSERT_TRUE(made.ok());
  auto rl = std::move(made).value();
  EXPECT_FALSE(rl->interactive());
  PendingRead read(*rl);
  // Nothing is drawn, so wait until raw mode is on before typing.
  for (int i = 0; i < 500 && (pty.attributes().c_lflag & ICANON) != 0; ++i)
    std::this_thread::sleep_for(2ms);
  pty.type("abc\r");
  EXPECT_EQ(line_of(read.get()), "abc");
  EXPECT_EQ(visible(written()), "");
  EXPECT_EQ(visible(pty.drain(50ms)), "");
}

TEST(LineEditorText, ColumnWidths) {
  struct Case {
    char32_t c;
    int width;
  };
  for (const Case& c : {Case{U'a', 1}, Case{U'\t', 4}, Case{0xfc, 1}, Case{0x65e5, 2},
                        Case{0xff21, 2}, Case{0x1f600, 2}, Case{0x301, 0}, Case{0x200b, 0}}) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(text::column_width(c.c), c.width);
  }
}

TEST(LineEditorText, DecoderCompletesSequencesSplitAcrossFeeds) {
  text::KeyDecoder d;
  std::vector<text::Key> keys;
  for (unsigned char b : std::string("\x1b[1;5C\xe6\x97\xa5\xed\xa0\x80z\x1bx")) d.feed(b, keys);
  using K = text::KeyKind;
  const std::vector<text::Key> want = {{K::kWordRight},
                                       {K::kChar, 0x65e5},
                                       {K::kChar, 0xfffd},  // a UTF-16 surrogate is not UTF-8: one
                                                            // U+FFFD, then the rest as keys
                                       {K::kChar, 0xfffd},
                                       {K::kChar, 0xfffd},
                                       {K::kChar, U'z'},
                                       {K::kUnknown}};
  EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace tandril::app
