"""Steps that many scenarios share: starting tandril until it long-polls,
getting it into a room, and reading what it did from the proxy's records."""

from __future__ import annotations

import json
import re
import time

from console import expect
from fault_proxy import FaultProxy
from tandril_process import Tandril

NOW_RUNNING = "INF Now running"
NO_ROOM_YET = "ERR Wait for an incoming message before sending messages"
NO_ROOM_PROMPT = "[no room]> "
LOGIN_PATH = "/_matrix/client/v3/login"


def started(t: Tandril, proxy: FaultProxy, timeout: float = 60.0) -> Tandril:
    """Waits until tandril has logged "Now running", has had its first sync
    answered and dispatched, and holds a long poll at the homeserver."""
    t.wait_line(NOW_RUNNING, timeout)
    wait_idle(t, proxy, 0, timeout)
    return t


def wait_idle(t: Tandril, proxy: FaultProxy, start: int | None = None,
              timeout: float = 30.0):
    """The first long poll (timeout 30000) from proxy index `start` on (by
    default from the latest sync request on) that the homeserver holds while
    no other request of tandril's is open. The sync loop is sequential, so
    then every earlier response has been dispatched completely and nothing
    is on its way.

    That the homeserver holds the poll is asked of the homeserver itself:
    the same request with timeout 0, sent straight to it, comes back with
    nothing new (no rooms, events, to-device events or device list
    changes). Synapse answers a long poll as soon as that is no longer so."""
    if start is None:
        syncs = proxy.syncs()
        start = syncs[-1].index if syncs else 0
    deadline = time.monotonic() + timeout

    def left() -> float:
        return max(0.1, deadline - time.monotonic())

    try:
        while True:
            poll = proxy.wait_for_sync(left(), start, poll_timeout="30000")
            others_done = proxy.wait_until(
                lambda exchanges: poll.t_done is not None or all(
                    e.t_done is not None for e in exchanges
                    if e is not poll and e.token == poll.token),
                left(), "tandril's other requests finished")
            if others_done and poll.t_done is None:
                status, body = proxy.replay(poll, {"timeout": "0"}, left())
                if status == 200 and not _sync_has_news(json.loads(body)):
                    if poll.t_done is None and not _open_besides(proxy, poll):
                        return poll
                    # Something began meanwhile: look again.
                    continue
                proxy.wait_for(lambda e: e is poll, left(), poll.index, done=True)
            start = poll.index + 1
    except TimeoutError as e:
        raise TimeoutError(f"{e}\n{t.transcript()}") from None


def _open_besides(proxy: FaultProxy, poll) -> bool:
    return any(e.t_done is None for e in proxy.snapshot()
               if e is not poll and e.token == poll.token)


def _sync_has_news(reply: dict) -> bool:
    """Whether a sync reply has anything that ends a long poll at once."""
    rooms = reply.get("rooms", {})
    lists = reply.get("device_lists", {})
    return bool(any(rooms.get(k) for k in ("join", "invite", "knock", "leave"))
                or reply.get("account_data", {}).get("events")
                or reply.get("presence", {}).get("events")
                or reply.get("to_device", {}).get("events")
                or lists.get("changed") or lists.get("left")
                or reply.get("org.matrix.msc4429.users"))


def joined(event) -> str:
    return expect("INF", "Joined room after invite", **event)


def invite_bot(t: Tandril, proxy: FaultProxy, inviter, bot, room: str | None = None) -> str:
    """The inviter invites the bot (into a new room unless one is given);
    waits for tandril's join and for the sync loop to be idle again."""
    mark, pmark = t.mark(), proxy.mark()
    if room is None:
        room = inviter.client.create_room(invite=[bot.user_id])
    else:
        inviter.client.invite(room, bot.user_id)
    t.wait_line(expect("INF", "Joined room after invite", inviter=inviter.user_id,
                       room_id=room), start=mark)
    # Idle after the response that carries the join itself.
    join = proxy.wait_for(lambda e: e.method == "POST" and e.path.endswith("/join"),
                          start=pmark, done=True)
    wait_idle(t, proxy, join.index + 1)
    if t.tty:
        t.wait_prompt(f"{room}> ")
    return room


def login_exchanges(proxy: FaultProxy):
    return [e for e in proxy.snapshot() if e.method == "POST" and e.path == LOGIN_PATH]


def sends(proxy: FaultProxy, start: int = 0):
    return [e for e in proxy.snapshot()[start:]
            if e.method == "PUT" and re.fullmatch(r"/_matrix/client/v3/rooms/[^/]+/send/.+", e.path)]


def fatal_line(t: Tandril) -> str:
    """The last line of standard error: the fatal-stop report."""
    lines = [l for l in t.stderr.splitlines() if l.strip()]
    assert lines, f"nothing on standard error\n{t.transcript()}"
    return lines[-1]


def assert_fatal(t: Tandril, error_text: str) -> None:
    """Status 2 and a report whose last line is the whole error text, after
    at most a short prefix of the report's own ("Fatal error: "), never
    inside a longer chain of wrapped errors."""
    assert t.wait_exit(30) == 2, t.transcript()
    line = fatal_line(t)
    assert line.endswith(error_text), t.transcript()
    prefix = line[: len(line) - len(error_text)]
    assert re.fullmatch(r"(?:[^:]*: )?", prefix), t.transcript()


def own_device(proxy: FaultProxy) -> tuple[str, str, str]:
    """(device ID, Curve25519 key, Ed25519 key) of tandril's device, from
    the first upload of its device keys that the homeserver accepted."""
    upload = proxy.wait_for(lambda e: e.path == "/_matrix/client/v3/keys/upload"
                            and (e.json or {}).get("device_keys") and e.status == 200, done=True)
    keys = upload.json["device_keys"]
    device_id = keys["device_id"]
    return (device_id, keys["keys"][f"curve25519:{device_id}"],
            keys["keys"][f"ed25519:{device_id}"])


def synced_event(proxy: FaultProxy, room_id: str, event_id: str, start: int = 0):
    """(sync exchange, event) of the first sync reply from index `start` on
    whose timeline of the joined room holds the event; (None, None) if none."""
    for e in proxy.syncs(start):
        room = ((e.response_json or {}).get("rooms", {}).get("join", {}).get(room_id) or {})
        for ev in room.get("timeline", {}).get("events", []):
            if ev.get("event_id") == event_id:
                return e, ev
    return None, None


def synced_to_device(exchange, predicate=lambda e: True) -> list[dict]:
    """The to-device events of a sync reply that satisfy the predicate."""
    reply = exchange.response_json or {}
    return [e for e in reply.get("to_device", {}).get("events", []) if predicate(e)]
