/*
 * Drives code under test through a pseudo-terminal, either with both ends held in this process or
 * with a forked child on the slave side. Output from the master collects in one buffer, from which
 * the reader hands out pieces by length, by marker or by silence; what a call doesn't return stays
 * for the next. Failed system calls in setup and writing abort the process, while reads that time
 * out return what has arrived. Two helpers turn terminal settings and raw bytes into readable text
 * for failure messages.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tandril::test {
namespace {

// Reports errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pty driver: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// One write may accept only part of the data; the rest is sent in further rounds.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". At 0 it still picks up
// data that is ready.
milliseconds left(Clock::time_point deadline) {
  const auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return d.count() > 0 ? d : milliseconds(0);
}

}  // namespace

// Does at most one read and appends it to the buffer. False covers timeout, error and end alike,
// so callers just stop and use what they have.
bool TerminalReader::fill(milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char data[4096];
  ssize_t n;
  do {
    n = ::read(fd_, data, sizeof data);
  } while (n < 0 && errno == EINTR);
  // A master whose slave side is closed reads EIO: the same as the end.
  if (n <= 0) return false;
  buffered_.append(data, static_cast<std::size_t>(n));
  return true;
}

// Returns fewer than n bytes when time or input runs out; bytes beyond n stay buffered.
std::string TerminalReader::take(std::size_t n, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buffered_.size() < n && fill(left(deadline))) {
  }
  const std::string out = buffered_.substr(0, n);
  buffered_.erase(0, out.size());
  return out;
}

// The marker is part of the result: with "ab> cd" buffered and "> " wanted, it returns "ab> " and
// keeps "cd". Each round searches the whole buffer, so a marker split across two reads is found.
// Without a match, everything buffered is returned.
std::string TerminalReader::take_until(std::string_view marker, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t at;
  while ((at = buffered_.find(marker)) == std::string::npos && fill(left(deadline))) {
  }
  const std::size_t end = at == std::string::npos ? buffered_.size() : at + marker.size();
  const std::string out = buffered_.substr(0, end);
  buffered_.erase(0, end);
  return out;
}

// The time limits each gap between pieces of output, not the whole call.
std::string TerminalReader::drain(milliseconds quiet) {
  while (fill(quiet)) {
  }
  std::string out = std::move(buffered_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffered_.clear();
  return out;
}

Pty::Pty(unsigned short cols, unsigned short rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  if (::openpty(&master, &slave_, nullptr, nullptr, &ws) != 0) die("openpty");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  attach(master);
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void PtyMaster::type(std::string_view keys) { write_all(master_, keys); }

// Asks the slave end, so it sees the settings that code using the terminal has made.
termios Pty::attributes() const {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) die("tcgetattr");
  return t;
}

// When the size changes, the kernel also sends SIGWINCH to the terminal's foreground process
// group.
void Pty::resize(unsigned short cols, unsigned short rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) die("TIOCSWINSZ");
}

void Pty::close_master() {
  if (master_ >= 0) ::close(master_);
  // Keeps the destructor from closing a descriptor number that may belong to something else by
  // then.
  master_ = -1;
}

PtyChild::PtyChild(std::function<int()> body, unsigned short cols, unsigned short rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  pid_ = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid_ < 0) die("forkpty");
  if (pid_ == 0) {
    // The child must not return into the test runner. _exit skips the exit handlers and static
    // destructors inherited from the parent, and stdio flushing with them, hence the fflush.
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  attach(master);
}

PtyChild::~PtyChild() {
  // Once reaped, the pid may be reused, so it must not be signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(master_);
}

// Gives the exit code only for a normal exit. Death by signal and timeout both give nullopt; only
// the first sets term_signal_. The child is checked before the deadline, so a zero timeout still
// notices one that has ended.
std::optional<int> PtyChild::wait(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return std::nullopt;
    }
    // Keep the master drained so that the child never blocks on output.
    reader_.fill(milliseconds(10));
  }
}

// Empty when nothing differs. Flags print in octal: local flags 012 and 02 give "c_lflag: 012 !=
// 02".
std::string termios_difference(const termios& a, const termios& b) {
  std::string out;
  auto flag = [&](const char* name, tcflag_t x, tcflag_t y) {
    if (x != y) {
      char line[96];
      std::snprintf(line, sizeof line, "%s: %#o != %#o\n", name, static_cast<unsigned>(x),
                    static_cast<unsigned>(y));
      out += line;
    }
  };
  flag("c_iflag", a.c_iflag, b.c_iflag);
  flag("c_oflag", a.c_oflag, b.c_oflag);
  flag("c_cflag", a.c_cflag, b.c_cflag);
  flag("c_lflag", a.c_lflag, b.c_lflag);
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) {
      char line[64];
      std::snprintf(line, sizeof line, "c_cc[%d]: %d != %d\n", i, a.c_cc[i], b.c_cc[i]);
      out += line;
    }
  }
  if (cfgetispeed(&a) != cfgetispeed(&b) || cfgetospeed(&a) != cfgetospeed(&b))
    out += "speed differs\n";
  return out;
}

// Escape, "[0m" and a newline come out as \x1b[0m\n. Backslashes are doubled so that a literal
// backslash followed by n can't pass for a newline.
std::string visible(std::string_view bytes) {
  std::string out;
  // Unsigned matters: as a negative char, 0xe9 would print as ffffffe9.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace tandril::test
