"""Reading tandril's console output, and writing the lines the tests expect.

Under a pseudo-terminal tandril erases and redraws the prompt around every
log line, so the byte stream holds carriage returns, backspaces and a few
control sequences. Screen replays that stream into committed lines (those
ended by a line feed) and the current bottom row (the prompt with the text
typed so far), which is what a person at the terminal would see.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

LOG_LINE = re.compile(
    r"^(?P<time>(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ \d]\d \d\d:\d\d:\d\d)"
    r" (?P<level>TRC|DBG|INF|WRN|ERR) (?P<rest>.*)$"
)
_FIELD = re.compile(r' ([A-Za-z_][A-Za-z0-9_]*)=("(?:[^"\\]|\\.)*"|\S*)')


@dataclass
class LogLine:
    """One log line: `text` is everything after the time stamp (level,
    message and fields), the part that the tests compare exactly."""
    raw: str
    time: str
    level: str
    message: str
    fields: dict = field(default_factory=dict)   # name -> value, unquoted
    field_order: list = field(default_factory=list)
    at: float = 0.0                              # time.monotonic() when it arrived

    @property
    def text(self) -> str:
        return f"{self.level} {self.rest}"

    @property
    def rest(self) -> str:
        return self.raw[len(self.time) + 5:]

    def __str__(self) -> str:
        return self.raw


def parse_log_line(raw: str, at: float = 0.0) -> LogLine | None:
    m = LOG_LINE.match(raw)
    if not m:
        return None
    rest = " " + m.group("rest")
    first = _FIELD.search(rest)
    message = rest[1: first.start()] if first else rest[1:]
    fields, order = {}, []
    if first:
        for fm in _FIELD.finditer(rest, first.start()):
            name, value = fm.group(1), fm.group(2)
            if value.startswith('"'):
                value = unquote(value)
            fields[name] = value
            order.append(name)
    return LogLine(raw, m.group("time"), m.group("level"), message, fields, order, at)


def unquote(value: str) -> str:
    """Undoes the console writer's quoting of a field value."""
    out, i, s = [], 0, value[1:-1]
    simple = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t",
              "v": "\v", '"': '"', "\\": "\\"}
    while i < len(s):
        c = s[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = s[i + 1]
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e == "x":
            out.append(chr(int(s[i + 2: i + 4], 16)))
            i += 4
        elif e == "u":
            out.append(chr(int(s[i + 2: i + 6], 16)))
            i += 6
        elif e == "U":
            out.append(chr(int(s[i + 2: i + 10], 16)))
            i += 10
        else:
            out.append(e)
            i += 2
    return "".join(out)


def quote(value: str) -> str:
    """A field value as the console writer shows it: unchanged unless it
    holds a space, a quote, a backslash, a control character or a non-ASCII
    byte; then in double quotes with backslash escapes."""
    if value and not any(c in ' "\\' or ord(c) < 32 or ord(c) >= 127 for c in value):
        return value
    if not value:
        return value
    escapes = {"\a": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
               "\t": "\\t", "\v": "\\v", '"': '\\"', "\\": "\\\\"}
    out = []
    for c in value:
        if c in escapes:
            out.append(escapes[c])
        elif ord(c) < 32 or ord(c) == 127:
            out.append(f"\\x{ord(c):02x}")
        elif not c.isprintable():
            out.append(f"\\u{ord(c):04x}" if ord(c) <= 0xFFFF else f"\\U{ord(c):08x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def expect(level: str, message: str, **fields) -> str:
    """The text (after the time stamp) of a log line: level label, message,
    then the fields sorted by name in byte order with "error" first."""
    names = sorted(fields)
    if "error" in names:
        names.remove("error")
        names.insert(0, "error")
    parts = [level, message] + [f"{n}={quote(str(fields[n]))}" for n in names]
    return " ".join(parts)


class Screen:
    """Replays terminal output: committed lines and the current row."""

    def __init__(self):
        self.lines: list[str] = []
        self._row: list[str] = []
        self._col = 0
        self._esc = ""      # an unfinished escape sequence

    @property
    def row(self) -> str:
        return "".join(self._row)

    def feed(self, text: str) -> list[str]:
        """Consumes output and returns the lines it completed."""
        done = []
        for ch in text:
            if self._esc:
                self._esc += ch
                if self._esc == "\x1b[" or (len(self._esc) > 2 and not ch.isalpha()):
                    continue
                if len(self._esc) == 2 and ch != "[":
                    self._esc = ""      # a two-byte escape: nothing to do
                    continue
                self._control(self._esc)
                self._esc = ""
                continue
            if ch == "\x1b":
                self._esc = ch
            elif ch == "\n":
                line = "".join(self._row).rstrip(" ")
                self.lines.append(line)
                done.append(line)
                self._row, self._col = [], 0
            elif ch == "\r":
                self._col = 0
            elif ch == "\b":
                self._col = max(0, self._col - 1)
            elif ch == "\x07":
                pass
            elif ch == "\t":
                self._put(" " * (4 - self._col % 4))
            elif ord(ch) >= 32:
                self._put(ch)
        return done

    def _put(self, s: str) -> None:
        for c in s:
            if self._col < len(self._row):
                self._row[self._col] = c
            else:
                self._row.extend(" " * (self._col - len(self._row)))
                self._row.append(c)
            self._col += 1

    def _control(self, seq: str) -> None:
        final, params = seq[-1], seq[2:-1]
        n = int(params) if params.isdigit() else None
        if final == "K":
            if n == 2:
                self._row = []
            elif n == 1:
                self._row[: self._col] = [" "] * min(self._col, len(self._row))
            else:
                del self._row[self._col:]
        elif final == "J":
            del self._row[self._col:]
        elif final == "C":
            self._col += n or 1
        elif final == "D":
            self._col = max(0, self._col - (n or 1))
        elif final == "H":
            self._col = 0
        # "m" (colours) and "A" (cursor up: only for inputs wider than the
        # screen, which the tests do not type) change nothing here.
