// LineEditor: the terminal line editor that owns the console.
//
// It shows a prompt, reads one line at a time from standard input with
// Emacs-style editing keys and an in-memory history, lets any thread change
// the prompt, and offers an output wrapper through which log lines are
// written above the prompt without disturbing the half-typed line.
//
// The terminal is in raw mode only while read_line() runs; keys typed between
// reads are taken by the next read as typed, a Ctrl-D among them too (which
// the terminal's normal mode would turn into an end of input). When standard input
// is not a terminal (or neither standard output nor standard error is), the
// editor is not interactive: nothing is drawn or echoed and lines are read as
// they come.
//
// Thread safety: read_line() is called from one thread at a time (the main
// thread). set_prompt(), output() writes and close() may be called from any
// thread. The buffer lock guards the prompt, the edit buffer and every erase
// and redraw; callers that hold their own lock while calling set_prompt()
// must always take it before the buffer lock.
#pragma once

#include <memory>
#include <string>

#include "logging/output.h"
#include "util/error.h"

namespace tandril::app {

// Tags of the two read outcomes other than a line.
inline constexpr ErrorTag kInterrupt{"interrupt"};
inline constexpr ErrorTag kEndOfFile{"eof"};

class LineEditor {
 public:
  struct Options {
    int in_fd = 0;
    int out_fd = 1;
    int err_fd = 2;
  };

  // Creates the editor: decides whether it is interactive and starts the
  // window-size watch (SIGWINCH). Draws nothing yet. Keys are read by
  // read_line() on its own thread, waiting on the input and on a wake-up
  // pipe that close() writes. Fails only when that pipe or the watch cannot
  // be set up.
  static Result<std::unique_ptr<LineEditor>> create(std::string prompt, Options options);
  static Result<std::unique_ptr<LineEditor>> create(std::string prompt) {
    return create(std::move(prompt), Options{});
  }

  virtual ~LineEditor() = default;

  // Reads one line. Returns the text without the line end; or an error tagged
  // kInterrupt (text "Interrupt") after Ctrl-C, carrying the text typed so far
  // in interrupted_text(); or an error tagged kEndOfFile (text "EOF") after
  // Ctrl-D on an empty line, at the end of input, or after close().
  virtual Result<std::string> read_line() = 0;

  // The text typed before the last interrupt.
  virtual std::string interrupted_text() const = 0;

  // Replaces the prompt under the buffer lock; draws nothing.
  virtual void set_prompt(std::string prompt) = 0;

  // The output wrapper: each write is one log line, written above the input
  // area (erase, write, redraw) while a read is in progress, straight through
  // otherwise. Every write takes the buffer lock, so a line never lands
  // between the start of a read and its prompt. The wrapper may outlive the
  // editor (loggers keep it); it then writes straight through.
  virtual std::shared_ptr<logging::Output> output() = 0;

  // Stops the key reader, ends a pending read with end of file and restores
  // the terminal mode. A pending read's input line is left on the screen as
  // typed, with the cursor on the next line. When a read is pending on
  // another thread, waits (at most two seconds) until it has returned, so
  // that a caller about to exit leaves the terminal in its normal mode.
  // Idempotent; later reads end at once with end of file.
  virtual void close() = 0;

  virtual bool interactive() const = 0;
};

}  // namespace tandril::app
