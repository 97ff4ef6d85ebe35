"""The other side of scripts/demo: a throwaway Synapse on 127.0.0.1 and a
scripted user, alice, on the encrypting peer of the integration tests.

Run by scripts/demo with the Python of the integration tests' venv, in a
session of its own, with one argument: the demo's temporary folder. It

  1. starts Synapse with its data and logs in <folder>/synapse,
  2. registers the bot and alice with random passwords,
  3. logs alice in on the peer, creates an encrypted room and invites the bot,
  4. writes one line to standard output, tab-separated: the homeserver URL,
     the bot's username, the bot's password, the bot's and alice's user IDs
     and the room ID (scripts/demo starts tandril with them),
  5. once the bot has joined, sends a greeting, and answers every message of
     the bot's with a short reply,

until its standard input ends; then it stops the peer and Synapse and exits,
0 when everything went as planned. What went wrong is written to standard
error, and the peer's transcript to <folder>/peer.log; passwords never appear
in either.
"""

from __future__ import annotations

import os
import secrets
import signal
import sys
import threading
import traceback
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "integration"))

from peer import Peer  # noqa: E402
from synapse_server import SynapseServer  # noqa: E402

BOT = "bot"
DEMO_USER = "alice"
ROOM_NAME = "tandril demo"
GREETING = ("Hi, I am alice, writing from my own client. This room is end-to-end encrypted: "
            "type a line and press Enter, and I will answer it.")
DAY_MS = 24 * 3600 * 1000   # how long alice waits for the bot's join and its messages


def reply_to(body: str) -> str:
    return f"Got it, you said: {body}"


class Demo:
    def __init__(self, folder: Path):
        self.folder = folder
        self.server = SynapseServer(folder / "synapse")
        self.peer: Peer | None = None
        self.secrets: list[str] = []
        self.stopping = threading.Event()
        self.failed = False

    def scrub(self, text: str) -> str:
        for s in self.secrets:
            text = text.replace(s, "<password>")
        return text

    def fail(self, what: str) -> None:
        self.failed = True
        sys.stderr.write(self.scrub(f"demo: {what}\n{traceback.format_exc()}"))
        sys.stderr.flush()

    def start(self) -> None:
        self.server.start()
        bot_password, demo_password = secrets.token_hex(16), secrets.token_hex(16)
        self.secrets += [bot_password, demo_password]
        bot = self.server.register_user(BOT, bot_password)
        demo = self.server.register_user(DEMO_USER, demo_password)
        self.peer = Peer(DEMO_USER)
        self.peer.start()
        self.peer.login(self.server.base_url,
                        SimpleNamespace(user_id=demo["user_id"], password=demo_password))
        room = self.peer.create_room(name=ROOM_NAME, invite=[bot["user_id"]])
        print("\t".join([self.server.base_url, BOT, bot_password, bot["user_id"],
                         demo["user_id"], room]), flush=True)
        threading.Thread(target=self.converse, args=(room, bot["user_id"]), daemon=True,
                         name="converse").start()

    def converse(self, room: str, bot_id: str) -> None:
        peer = self.peer
        try:
            peer.call("wait_member", room_id=room, user_id=bot_id, timeout_ms=DAY_MS)
            peer.send_text(room, GREETING)
            answered: set[str] = set()
            start = 0

            def from_bot(e: dict) -> bool:
                return (e.get("event") == "message" and e.get("room_id") == room
                        and e.get("sender") == bot_id and e.get("body") is not None
                        and e.get("event_id") not in answered)

            while True:
                message = peer.wait_event(from_bot, timeout=DAY_MS / 1000, start=start)
                answered.add(message["event_id"])
                start = next(i for i in range(start, len(peer.events))
                             if peer.events[i] is message) + 1
                peer.send_text(room, reply_to(message["body"]))
        except Exception:
            if not self.stopping.is_set():
                self.fail("alice stopped answering")

    def stop(self) -> None:
        self.stopping.set()
        if self.peer is not None:
            try:
                self.peer.quit(timeout=10)
            except Exception:
                self.peer.kill()
            (self.folder / "peer.log").write_text(self.scrub(self.peer.transcript()))
        self.server.stop()


class Ended(Exception):
    """Standard input has ended: time to stop."""


def main() -> int:
    demo = Demo(Path(sys.argv[1]))

    def on_signal(signum, frame):
        if signum == signal.SIGUSR1:
            raise Ended()
        raise SystemExit(128 + signum)

    def read_input() -> None:
        sys.stdin.buffer.read()
        # A real signal, so that whatever the main thread waits for is cut short.
        os.kill(os.getpid(), signal.SIGUSR1)

    for sig in (signal.SIGUSR1, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        threading.Thread(target=read_input, daemon=True, name="input").start()
        demo.start()
        while True:
            signal.pause()
    except Ended:
        pass
    except SystemExit:
        demo.failed = True
    except Exception:
        demo.fail("could not start")
    finally:
        for sig in (signal.SIGUSR1, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        try:
            demo.stop()
        except Exception:
            demo.fail("could not stop")
    return 1 if demo.failed else 0


if __name__ == "__main__":
    sys.exit(main())
