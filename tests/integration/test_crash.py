"""Crash safety against Synapse and encrypting peers: tandril killed with
SIGKILL at random moments (in its start-up, right after a sync reply with
room keys or with messages, in a key upload, at any time) while the peers
share room keys and send encrypted messages, and started again on the same
database each time; and the end of input while a long wait for a room key
and its key request are in flight.

The sync loop stores its position after the to-device events of a reply
and before the reply's room events: a kill in the middle of dispatching
room events loses the rest of that reply's events by design (they are not
delivered twice), while a room key is never lost. The kill moments are
random; TANDRIL_CRASH_SEED repeats a run's choices."""

from __future__ import annotations

import os
import random
import secrets
import sqlite3
import threading
import time

import pytest

from console import expect
from fault_proxy import FaultProxy
from scenario import NOW_RUNNING, invite_bot, own_device, started, wait_idle

KILLS = 24


def database_state(db: str) -> tuple[list, list]:
    """(integrity check rows, device IDs of the stored accounts)."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return (c.execute("PRAGMA integrity_check").fetchall(),
                c.execute("SELECT device_id FROM crypto_account").fetchall())


def stored_sessions(db: str) -> dict:
    """session ID -> (sender key, forwarding chain text) of the inbound
    Megolm sessions."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        rows = c.execute("SELECT session_id, sender_key, forwarding_chains "
                         "FROM crypto_megolm_inbound_session").fetchall()
    return {s: (k, (f.decode() if isinstance(f, bytes) else f) or "") for s, k, f in rows}


def timeline_ids(exchange, room: str) -> list[str]:
    room_data = (exchange.response_json or {}).get("rooms", {}).get("join", {}).get(room) or {}
    return [e.get("event_id") for e in room_data.get("timeline", {}).get("events", [])]


def sigkill(t) -> None:
    """SIGKILL, and the output read to its end: Tandril.kill() closes the
    terminal as soon as the process is gone, which can drop the lines still
    buffered in it (and leaves its reader thread failing on the closed
    descriptor)."""
    t._proc.kill()
    t.wait_exit(10)
    for reader in t._threads:
        reader.join(10)


class Run:
    def __init__(self, t, start: int, kind: str):
        self.t, self.start, self.kind = t, start, kind
        self.end: int | None = None   # proxy index after its kill


def kill_moment(kind: str, run: Run, proxy: FaultProxy, room: str, rng: random.Random) -> str:
    """Waits for the chosen moment of the run (at most a few seconds) and
    says what the moment was. The short random pauses pick a moment inside
    what follows the event waited for; they synchronise nothing."""
    start = run.start

    def after_sync(has) -> None:
        proxy.wait_for(lambda e: e.is_sync() and e.status == 200 and has(e), timeout=8,
                       start=start, done=True)
    try:
        if kind == "start-up":
            n = rng.randint(1, 6)
            proxy.wait_until(lambda ex: len(ex) - start >= n, 8, f"request {n} of the run")
        elif kind == "room keys":
            after_sync(lambda e: (e.response_json or {}).get("to_device", {}).get("events"))
            time.sleep(rng.uniform(0, 0.05))   # somewhere in their handling
        elif kind == "messages":
            after_sync(lambda e: timeline_ids(e, room))
            time.sleep(rng.uniform(0, 0.05))
        elif kind == "key upload":
            proxy.wait_for(lambda e: e.path == "/_matrix/client/v3/keys/upload", timeout=8,
                           start=start)
            time.sleep(rng.uniform(0, 0.02))
        else:   # any time once running
            run.t.wait_line(NOW_RUNNING, 30)
            time.sleep(rng.uniform(0, 1.5))
        return kind
    except TimeoutError:
        return kind + " (not reached)"


def test_killed_at_random_moments_loses_no_keys_and_no_identity(
        run_tandril, proxy, make_peer, make_user, bot, alice, tmp_path):
    seed = int(os.environ.get("TANDRIL_CRASH_SEED") or secrets.randbits(32))
    rng = random.Random(seed)
    print(f"TANDRIL_CRASH_SEED={seed}")
    bob = make_user("bob")
    db = str(tmp_path / "bot.db")

    first = started(run_tandril(bot, database=db, debug=True), proxy)
    device_id, curve25519, ed25519 = own_device(proxy)
    a, b = make_peer(alice), make_peer(bob)
    # A new room key every few messages of each sender, besides the
    # discarded sessions below.
    room = a.create_room(rotation_period_msgs=3, invite=[bob.user_id])
    b.call("join", room_id=room)
    invite_bot(first, proxy, alice, bot, room)
    for p in (a, b):
        p.call("wait_member", room_id=room, user_id=bot.user_id)
        p.call("wait_device", user_id=bot.user_id, device_id=device_id)
    senders = [a, b]
    sent: list[dict] = []      # {event_id, session_id, body, sender, curve25519}
    runs = [Run(first, 0, "any time")]

    errors: list[BaseException] = []

    def send_round(peers, count: int, new_key: bool):
        try:
            send_messages(peers, count, new_key)
        except BaseException as e:   # the main thread reports it
            errors.append(e)
            raise

    def send_messages(peers, count: int, new_key: bool):
        for i in range(count):
            p = peers[i % len(peers)]
            if new_key and i == 0:
                p.call("discard_session", room_id=room)
            body = f"message {len(sent)} from {p.user_id}"
            reply = p.send_text(room, body)
            sent.append({**reply, "body": body, "sender": p.user_id, "curve25519": p.curve25519})

    kinds = ["start-up", "room keys", "messages", "any time"]
    for k in range(KILLS):
        run = runs[-1]
        kind = run.kind
        peers = rng.sample(senders, len(senders))
        count = rng.randint(1, 3)
        sender = threading.Thread(target=send_round, args=(peers, count,
                                                           kind == "room keys" or rng.random() < 0.3))
        sender.start()
        got = kill_moment(kind, run, proxy, room, rng)
        sigkill(run.t)
        run.kind = got
        run.end = proxy.mark()
        sender.join(120)
        assert not sender.is_alive() and errors == [], (seed, errors)
        # A run may end only by the kill.
        assert run.t.returncode == -9, run.t.transcript()
        integrity, devices = database_state(db)
        assert integrity == [("ok",)], (seed, k, got)
        assert devices == [(device_id,)], (seed, k, got)

        # Now and then a new device joins in while tandril is down: its
        # first room key comes over a new Olm session with a claimed
        # one-time key, and the bot uploads a replacement.
        next_kind = rng.choice(kinds)
        if k in (5, 13):
            fresh = make_peer(alice if k == 5 else bob)
            fresh.call("wait_device", user_id=bot.user_id, device_id=device_id)
            fresh.call("wait_member", room_id=room, user_id=bot.user_id)
            senders.append(fresh)
            send_round([fresh], 1, False)
            next_kind = "key upload"
        start = proxy.mark()
        runs.append(Run(run_tandril(bot, database=db, debug=True), start, next_kind))

    # The last run is not killed: it catches up with everything.
    last = runs[-1]
    last.kind = "final"
    last.t.wait_line(NOW_RUNNING, 60)
    wait_idle(last.t, proxy, last.start, 60)

    # What a kill may have cost: the room events of the reply whose dispatch
    # it interrupted, when its position had already been stored.
    lost: set[str] = set()
    for r in runs[:-1]:
        syncs = [e for e in proxy.syncs(r.start) if e.index < r.end]
        if not syncs or syncs[-1].status != 200:
            continue
        # The first sync after the kill (of whichever run made one) starts
        # from the position stored last.
        following = proxy.syncs(r.end)
        if following and following[0].params.get("since") == syncs[-1].response_json["next_batch"]:
            lost.update(timeline_ids(syncs[-1], room))

    def received(m) -> str:
        return expect("INF", "Received message", sender=m["sender"], type="m.room.message",
                      id=m["event_id"], body=m["body"])

    seen = {l.text for r in runs for l in r.t.lines() if l.message == "Received message"}
    missing = [m for m in sent if received(m) not in seen and m["event_id"] not in lost]
    for m in missing:
        # Still on its way to the last run (sent just before it started).
        last.t.wait_line(received(m), 30)
    excused = [m["body"] for m in sent if received(m) not in seen and m["event_id"] in lost]
    print(f"{len(sent)} messages, {len(excused)} lost with an interrupted dispatch: {excused}")
    print("kill moments:", [r.kind for r in runs])

    # No room key was ever missing: no run waited for one, and every session
    # is stored as it came from its creator, not forwarded.
    waits = [l.text for r in runs for l in r.t.lines()
             if l.message.startswith("Couldn't find session")]
    assert waits == [], (seed, waits)
    sessions = stored_sessions(db)
    for m in sent:
        assert sessions.get(m["session_id"]) == (m["curve25519"], ""), (seed, m)

    # The identity never changed: every run started with the keys the
    # server holds since the first upload, which the peers still see, and
    # the bot's messages still come from them.
    for r in runs:
        ok = [l for l in r.t.lines() if l.message ==
              "Olm account marked as shared and keys on server match, device is fine"]
        assert ok or r.t is first or NOW_RUNNING not in r.t.texts(), (seed, r.kind)
    [server] = a.devices(bot.user_id)["server"]
    assert (server["device_id"], server["keys"]) == (device_id, {
        f"curve25519:{device_id}": curve25519, f"ed25519:{device_id}": ed25519})
    # A message in the last run makes the room the one in use.
    send_round([a], 1, False)
    last.t.wait_line(received(sent[-1]))
    last.t.wait_prompt(f"{room}> ")
    last.t.send_line("still the same device")
    for p in senders:
        got = p.wait_message(room_id=room, body="still the same device")
        assert (got["sender_key"], got["claimed_ed25519"], got["sender_device_id"]) == (
            curve25519, ed25519, device_id)
    last.t.end_input()
    assert last.t.wait_exit(30) == 0, last.t.transcript()
    integrity, devices = database_state(db)
    assert (integrity, devices) == ([("ok",)], [(device_id,)])


@pytest.fixture
def peer_proxy(synapse):
    """A proxy of the peer's own, in front of Synapse."""
    p = FaultProxy("127.0.0.1", synapse.port).start()
    yield p
    p.stop()


def test_end_of_input_during_a_long_wait_and_its_key_request(
        run_tandril, proxy, peer_proxy, make_peer, bot, alice):
    t = started(run_tandril(bot, debug=True), proxy)
    device_id, _, _ = own_device(proxy)
    a = make_peer(alice, homeserver=peer_proxy.url)
    room = a.create_room()
    invite_bot(t, proxy, alice, bot, room)
    a.call("wait_member", room_id=room, user_id=bot.user_id)
    a.call("wait_device", user_id=bot.user_id, device_id=device_id)
    # The room key never arrives; the key request hangs at the proxy.
    peer_proxy.swallow_to_device("m.room.encrypted", times=1)
    proxy.delay(r"/_matrix/client/v3/sendToDevice/m\.room_key_request/[^/]+", 120,
                method="PUT")
    pmark, mark = proxy.mark(), t.mark()
    sent = a.send_text(room, "waiting for its key")
    t.wait_line(expect("DBG", "Couldn't find session, requesting keys and waiting longer...",
                       component="crypto", event_id=sent["event_id"],
                       session_id=sent["session_id"], wait_seconds=22), start=mark,
                timeout=15)
    request = proxy.wait_for(lambda e: e.to_device and e.to_device[0] == "m.room_key_request",
                             start=pmark)
    assert request.t_done is None
    t.wait_prompt(f"{room}> ")
    ended = time.monotonic()
    t.end_input()
    assert t.wait_exit(10) == 0, t.transcript()
    assert t.t_exit - ended < 5.0, t.transcript()
    # The request was given up, not finished.
    proxy.wait_for(lambda e: e is request, timeout=5, start=request.index, done=True)
    assert request.outcome == "client-gone"
    assert [l for l in t.lines(mark) if l.message == "Received message"] == []
