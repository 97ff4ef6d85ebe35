// Pseudo-terminal driver for the console tests.
//
// Pty opens a master/slave pair in this process: the code under test uses the
// slave as its terminal (standard input and output), the test types keys into
// the master and reads back, with timeouts, the exact bytes written to the
// screen. PtyChild runs a function in a child process whose controlling
// terminal is a fresh pseudo-terminal (forkpty), for behaviour that involves
// signals or the process's own standard streams. Helpers compare and show
// terminal attributes and make control bytes readable in failure messages.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tandril::test {

using std::chrono::milliseconds;

// Reads what the other side writes, keeping bytes read beyond what a call
// asked for for the next call.
class TerminalReader {
 public:
  explicit TerminalReader(int fd) : fd_(fd) {}
  // Reads until `n` bytes are there or `timeout` passes; returns what it got
  // (at most n bytes).
  std::string take(std::size_t n, milliseconds timeout = milliseconds(5000));
  // Reads until `marker` has been seen; returns everything up to and
  // including it, or everything read so far when `timeout` passes first.
  std::string take_until(std::string_view marker, milliseconds timeout = milliseconds(5000));
  // Reads until nothing arrives for `quiet`; returns all of it.
  std::string drain(milliseconds quiet = milliseconds(200));
  // Reads once into the buffer, waiting at most `timeout`; false on timeout
  // or end.
  bool fill(milliseconds timeout);

 private:
  int fd_;
  std::string buffered_;
};

// The master side of a pseudo-terminal: typing keys and reading the screen.
class PtyMaster {
 public:
  int master() const { return master_; }
  // Writes keys to the master, as if typed.
  void type(std::string_view keys);
  std::string take(std::size_t n, milliseconds timeout = milliseconds(5000)) {
    return reader_.take(n, timeout);
  }
  std::string take_until(std::string_view marker, milliseconds timeout = milliseconds(5000)) {
    return reader_.take_until(marker, timeout);
  }
  std::string drain(milliseconds quiet = milliseconds(200)) { return reader_.drain(quiet); }

 protected:
  PtyMaster() = default;
  ~PtyMaster() = default;
  // Starts reading the screen from `master`, which the subclass owns.
  void attach(int master) {
    master_ = master;
    reader_ = TerminalReader(master);
  }

  int master_ = -1;
  TerminalReader reader_{-1};
};

class Pty : public PtyMaster {
 public:
  // Opens a pair with the given window size and the kernel's default
  // terminal attributes (canonical mode, echo, ONLCR). Aborts on failure.
  explicit Pty(unsigned short cols = 80, unsigned short rows = 24);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }

  // The slave's current terminal attributes.
  termios attributes() const;
  void resize(unsigned short cols, unsigned short rows);
  // Closes the master: the slave side then reads end of input.
  void close_master();

 private:
  int slave_ = -1;
};

// A function run in a child on its own pseudo-terminal; the function's
// return value is the child's exit status.
class PtyChild : public PtyMaster {
 public:
  PtyChild(std::function<int()> body, unsigned short cols = 80, unsigned short rows = 24);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to exit; its exit status, or nothing when it did not
  // exit normally within `timeout` (it is then killed).
  std::optional<int> wait(milliseconds timeout = milliseconds(10000));
  // After wait(): the signal that ended the child by itself, 0 when it
  // exited or had to be killed.
  int term_signal() const { return term_signal_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int term_signal_ = 0;
};

// Empty when the attributes that matter (flags, control characters, speeds)
// are equal; otherwise a description of each difference.
std::string termios_difference(const termios& a, const termios& b);

// `bytes` with control bytes and non-ASCII shown as escapes (\r, \x1b, ...).
std::string visible(std::string_view bytes);

}  // namespace tandril::test
