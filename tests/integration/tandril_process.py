"""Running tandril for a test: under a pseudo-terminal or through pipes.

Under a pseudo-terminal the program is interactive: it draws the prompt and
redraws it around every log line; the terminal is the process's controlling
terminal and standard error goes to a pipe of its own, so that the fatal-stop
report can be read apart. Through pipes nothing is drawn and each line
written to standard input is one operator line.

The environment always has NO_COLOR=1, a pickle key and TZ=UTC; every run
names its own database file.
"""

from __future__ import annotations

import codecs
import fcntl
import os
import re
import struct
import subprocess
import termios
import threading
import time

from console import LogLine, Screen, parse_log_line

PICKLE_KEY = "integration-test-pickle-key"


class Tandril:
    def __init__(self, binary: str, homeserver: str, username: str, password: str,
                 database: str, *, debug: bool = False, tty: bool = True,
                 extra_args: list[str] | None = None, env: dict | None = None,
                 columns: int = 250):
        self.args = [binary, "-homeserver", homeserver, "-username", username,
                     "-password", password, "-database", database]
        if debug:
            self.args.append("-debug")
        self.args += extra_args or []
        self.tty = tty
        self.columns = columns
        self.env = {**os.environ, "NO_COLOR": "1", "TANDRIL_PICKLE_KEY": PICKLE_KEY,
                    "TZ": "UTC", "TERM": "xterm", "LC_ALL": "C.UTF-8"}
        self.env.update(env or {})
        self.screen = Screen()
        self.log: list[LogLine] = []
        self.other: list[str] = []          # completed lines that are no log lines
        self.stderr = ""
        self.returncode: int | None = None
        self.t_exit: float | None = None
        self._raw = []
        self._cond = threading.Condition()  # guards everything above
        self._proc: subprocess.Popen | None = None
        self._master: int | None = None
        self._threads: list[threading.Thread] = []

    # -- life cycle -------------------------------------------------------

    def start(self) -> "Tandril":
        if self.tty:
            master, slave = os.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, self.columns, 0, 0))

            def controlling_terminal():
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            self._proc = subprocess.Popen(
                self.args, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                env=self.env, preexec_fn=controlling_terminal, close_fds=True)
            os.close(slave)
            self._master = master
            self._spawn(self._read_master)
        else:
            self._proc = subprocess.Popen(
                self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=self.env, start_new_session=True)
            self._spawn(self._read_pipe)
        self._spawn(self._read_stderr)
        self._spawn(self._reap)
        return self

    def _spawn(self, target) -> None:
        t = threading.Thread(target=target, daemon=True)
        t.start()
        self._threads.append(t)

    def _consume(self, text: str) -> None:
        now = time.monotonic()
        with self._cond:
            self._raw.append(text)
            for line in self.screen.feed(text):
                parsed = parse_log_line(line, now)
                if parsed is not None:
                    self.log.append(parsed)
                else:
                    self.other.append(line)
            self._cond.notify_all()

    def _read_master(self) -> None:
        dec = codecs.getincrementaldecoder("utf-8")("replace")
        fd = self._master      # kill() may clear the attribute while this reads
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:     # EIO once the last slave descriptor closed
                data = b""
            if not data:
                break
            self._consume(dec.decode(data))

    def _read_pipe(self) -> None:
        dec = codecs.getincrementaldecoder("utf-8")("replace")
        out = self._proc.stdout
        while data := os.read(out.fileno(), 65536):
            self._consume(dec.decode(data))

    def _read_stderr(self) -> None:
        dec = codecs.getincrementaldecoder("utf-8")("replace")
        err = self._proc.stderr
        while data := os.read(err.fileno(), 65536):
            with self._cond:
                self.stderr += dec.decode(data)
                self._cond.notify_all()

    def _reap(self) -> None:
        code = self._proc.wait()
        with self._cond:
            self.returncode = code
            self.t_exit = time.monotonic()
            self._cond.notify_all()

    def kill(self) -> None:
        if self._proc is not None and self._proc.poll() is None:
            self._proc.kill()
        self.wait_exit(10)
        # The readers end once the process's side of the terminal or its pipes
        # close; joined first, they have consumed the last output.
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(5)
        if self._master is not None:
            try:
                os.close(self._master)
            except OSError:
                pass
            self._master = None

    # -- input ------------------------------------------------------------

    def write(self, text: str) -> None:
        data = text.encode()
        if self.tty:
            os.write(self._master, data)
        else:
            self._proc.stdin.write(data)
            self._proc.stdin.flush()

    def send_line(self, line: str) -> None:
        self.write(line + ("\r" if self.tty else "\n"))

    def end_input(self) -> None:
        """Ctrl-D at the prompt, or the end of the piped input."""
        if self.tty:
            self.write("\x04")
        else:
            self._proc.stdin.close()

    def interrupt(self) -> None:
        self.write("\x03")

    def send_signal(self, sig: int) -> None:
        self._proc.send_signal(sig)

    # -- observing --------------------------------------------------------

    def mark(self) -> int:
        with self._cond:
            return len(self.log)

    def lines(self, start: int = 0) -> list[LogLine]:
        with self._cond:
            return list(self.log[start:])

    def texts(self, start: int = 0) -> list[str]:
        return [line.text for line in self.lines(start)]

    @property
    def prompt(self) -> str:
        with self._cond:
            return self.screen.row

    def _wait(self, check, timeout: float, what: str):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = check()
                if got is not None:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{what} within {timeout} s\n{self.transcript()}")
                self._cond.wait(min(left, 0.5))

    def wait_line(self, expected, timeout: float = 30.0, start: int = 0) -> LogLine:
        """The first log line from index `start` on whose text (level,
        message and fields) equals `expected`, or matches it when it is a
        compiled pattern, or satisfies it when it is a function."""
        def check():
            for line in self.log[start:]:
                if _matches(expected, line):
                    return line
            return None
        return self._wait(check, timeout, f"no log line {_show(expected)}")

    def wait_prompt(self, expected: str, timeout: float = 30.0) -> None:
        self._wait(lambda: True if self.screen.row == expected else None, timeout,
                   f"prompt not {expected!r}")

    def wait_exit(self, timeout: float = 30.0) -> int:
        return self._wait(lambda: self.returncode, timeout, "tandril did not exit")

    def transcript(self) -> str:
        return ("--- tandril " + " ".join(self.args[:1] + self.args[1:]) +
                "\n--- console:\n" + "\n".join(self.screen.lines + [self.screen.row]) +
                "\n--- stderr:\n" + self.stderr + f"\n--- status: {self.returncode}\n")


def _matches(expected, line: LogLine) -> bool:
    if isinstance(expected, str):
        return line.text == expected
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(line.text) is not None
    return bool(expected(line))


def _show(expected) -> str:
    if isinstance(expected, re.Pattern):
        return f"matching {expected.pattern!r}"
    if isinstance(expected, str):
        return repr(expected)
    return "satisfying the condition"
