"""The encrypting peer from the test side: one Node.js process running
peer/peer.mjs (matrix-js-sdk with its Rust cryptography) per device.

Peer.call() sends one command line and waits for the reply with the same id;
the reports the peer makes on its own ("message", "to_device", ...) are kept
in `events` and can be waited for with wait_event(). Every wait has a
timeout and is woken by the peer's output, never by polling. The last lines
of the peer's standard error are kept for the transcript that conftest
prints when a test fails. See the top of peer/peer.mjs for the commands.

tests/integration/run names the Node.js binary and the installed packages in
TANDRIL_PEER_NODE and TANDRIL_PEER_MODULES.
"""

from __future__ import annotations

import collections
import itertools
import json
import os
import subprocess
import threading
import time
from pathlib import Path

PEER_SCRIPT = Path(__file__).resolve().parent / "peer" / "peer.mjs"
STDERR_LINES = 3000     # how much of the peer's log the transcript keeps


class PeerError(Exception):
    """The peer answered a command with ok=false."""

    def __init__(self, command: str, reply: dict):
        super().__init__(f"{command}: {reply.get('error')} "
                         f"(errcode {reply.get('errcode')}, status {reply.get('status')})")
        self.reply = reply
        self.errcode = reply.get("errcode")
        self.status = reply.get("status")


class Peer:
    def __init__(self, name: str, node: str | None = None, modules: str | None = None):
        self.name = name
        self.node = node or os.environ.get("TANDRIL_PEER_NODE") or "node"
        self.modules = modules or os.environ.get("TANDRIL_PEER_MODULES")
        self.user_id: str | None = None
        self.device_id: str | None = None
        self.ed25519: str | None = None
        self.curve25519: str | None = None
        self.events: list[dict] = []          # unsolicited reports, in order
        self.commands: list[str] = []         # what was sent, for the transcript
        self.stderr = collections.deque(maxlen=STDERR_LINES)
        self.returncode: int | None = None
        self._replies: dict[int, dict] = {}
        self._ids = itertools.count(1)
        self._cond = threading.Condition()    # guards everything above
        self._proc: subprocess.Popen | None = None
        self._stdin_lock = threading.Lock()

    # -- life cycle -------------------------------------------------------

    def start(self, timeout: float = 60.0) -> "Peer":
        env = {**os.environ}
        if self.modules:
            env["TANDRIL_PEER_MODULES"] = self.modules
        self._proc = subprocess.Popen(
            [self.node, str(PEER_SCRIPT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, start_new_session=True)
        for target in (self._read_stdout, self._read_stderr):
            threading.Thread(target=target, daemon=True, name=f"peer-{self.name}").start()
        self.wait_event(lambda e: e["event"] == "ready", timeout)
        return self

    def kill(self) -> None:
        if self._proc is not None and self._proc.poll() is None:
            self._proc.kill()
        if self._proc is not None:
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                pass

    def quit(self, timeout: float = 10.0) -> int:
        self.call("quit", timeout=timeout)
        return self._wait(lambda: self.returncode, timeout, "the peer did not exit")

    def _read_stdout(self) -> None:
        for raw in self._proc.stdout:
            try:
                obj = json.loads(raw)
            except ValueError:
                obj = {"event": "garbage", "line": raw.decode(errors="replace").rstrip("\n")}
            with self._cond:
                if "id" in obj and obj["id"] is not None:
                    self._replies[obj["id"]] = obj
                else:
                    self.events.append(obj)
                self._cond.notify_all()
        # All output is in once the status is known.
        code = self._proc.wait()
        with self._cond:
            self.returncode = code
            self._cond.notify_all()

    def _read_stderr(self) -> None:
        for raw in self._proc.stderr:
            with self._cond:
                self.stderr.append(raw.decode(errors="replace").rstrip("\n"))

    # -- commands ---------------------------------------------------------

    def send(self, command: str, **fields) -> int:
        """Sends a command without waiting; returns its id for reply()."""
        number = next(self._ids)
        line = json.dumps({"id": number, "cmd": command, **fields})
        with self._cond:
            self.commands.append(line)
        with self._stdin_lock:
            try:
                self._proc.stdin.write(line.encode() + b"\n")
                self._proc.stdin.flush()
            except (BrokenPipeError, OSError):
                raise RuntimeError(f"peer {self.name} is gone\n{self.transcript()}") from None
        return number

    def reply(self, number: int, timeout: float, what: str = "reply") -> dict:
        reply = self._wait(lambda: self._replies.pop(number, None), timeout,
                           f"no {what} to command {number}")
        if not reply.get("ok"):
            raise PeerError(what, reply)
        return reply

    def call(self, command: str, timeout: float | None = None, **fields) -> dict:
        """Sends a command and returns its reply; PeerError when the peer
        says it failed. Commands with a timeout_ms get that much time and a
        margin; others 60 s."""
        if timeout is None:
            timeout = fields.get("timeout_ms", 30000) / 1000 + 30
        return self.reply(self.send(command, **fields), timeout, command)

    # -- the commands the tests use most ------------------------------------

    def login(self, homeserver: str, user, device_id: str | None = None) -> dict:
        fields = {"homeserver": homeserver, "user_id": user.user_id, "password": user.password}
        if device_id:
            fields["device_id"] = device_id
        reply = self.call("login", timeout=120, **fields)
        self.user_id, self.device_id = reply["user_id"], reply["device_id"]
        self.ed25519, self.curve25519 = reply["ed25519"], reply["curve25519"]
        return reply

    def create_room(self, **fields) -> str:
        return self.call("create_room", **fields)["room_id"]

    def send_text(self, room_id: str, body: str, **fields) -> dict:
        return self.call("send", room_id=room_id, body=body, **fields)

    def wait_message(self, timeout_ms: int = 30000, **fields) -> dict:
        return self.call("wait_message", timeout_ms=timeout_ms, **fields)["message"]

    def devices(self, user_id: str) -> dict:
        return self.call("devices", user_id=user_id)

    # -- observing --------------------------------------------------------

    def _wait(self, check, timeout: float, what: str):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = check()
                if got is not None:
                    return got
                if self.returncode is not None:
                    raise RuntimeError(f"peer {self.name} exited: {what}\n{self.transcript()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{what} within {timeout} s\n{self.transcript()}")
                self._cond.wait(left)

    def wait_event(self, predicate, timeout: float = 30.0, start: int = 0) -> dict:
        """The first unsolicited report from index `start` on that satisfies
        the predicate."""
        def check():
            for e in self.events[start:]:
                if predicate(e):
                    return e
            return None
        return self._wait(check, timeout, "no such report")

    def mark(self) -> int:
        with self._cond:
            return len(self.events)

    def transcript(self) -> str:
        with self._cond:
            commands = "\n".join(self.commands)
            events = "\n".join(json.dumps(e) for e in self.events[-100:])
            stderr = "\n".join(self.stderr)
            code = self.returncode
        return (f"--- peer {self.name} ({self.user_id} {self.device_id})\n--- commands:\n{commands}"
                f"\n--- reports (last 100):\n{events}\n--- stderr (last {STDERR_LINES} lines):\n"
                f"{stderr}\n--- status: {code}\n")
