"""Sending into encrypted rooms against the real homeserver and encrypting
peers (matrix-js-sdk with its Rust cryptography): who receives a room key
and how often it is shared, when a room's session is replaced, devices left
out of a share, and start-ups after a kill or after a lost reply to the
first key upload."""

from __future__ import annotations

import base64
import json
import random
import sqlite3
import time
import urllib.request

import pytest
from nacl.signing import SigningKey

from console import expect
from scenario import invite_bot, login_exchanges, sends, started, wait_idle

MEGOLM = "m.megolm.v1.aes-sha2"
OLM = "m.olm.v1.curve25519-aes-sha2"
KEYS_UPLOAD = "/_matrix/client/v3/keys/upload"
KEYS_QUERY = "/_matrix/client/v3/keys/query"
KEYS_CLAIM = "/_matrix/client/v3/keys/claim"
WITHHELD_TYPES = ("m.room_key.withheld", "org.matrix.room_key.withheld")
MEMBER_EVENT = "INF Event TYPE=m.room.member"
WEEK_MS = 7 * 24 * 3600 * 1000
MENDED = "Found this device's keys on the server, marked the account as shared"


# -- helpers ------------------------------------------------------------------

def first_upload(e) -> bool:
    return e.method == "POST" and e.path == KEYS_UPLOAD and "device_keys" in (e.json or {})


def bot_device_id(proxy) -> str:
    return login_exchanges(proxy)[-1].response_json["device_id"]


def say(t, text: str) -> str:
    """Types a line and returns the event ID of its send."""
    mark = t.mark()
    t.send_line(text)
    done = t.wait_line(lambda l: l.message in ("Event sent", "Failed to send event"), start=mark)
    assert done.message == "Event sent", t.transcript()
    return done.fields["event_id"]


def read(peer, room: str, event_id: str) -> dict:
    """The peer's view of the event, once it is decrypted."""
    got = peer.wait_message(room_id=room, event_id=event_id)
    assert (got["wire_type"], got["decrypted"]) == ("m.room.encrypted", True)
    return got


def room_key_puts(proxy, start: int = 0):
    return proxy.to_device_requests("m.room.encrypted", start)


def recipients(put) -> dict[str, list[str]]:
    """user -> sorted device IDs that a PUT /sendToDevice addresses."""
    return {user: sorted(devices) for user, devices in put.json["messages"].items()}


def posts(proxy, path: str, start: int = 0):
    return [e for e in proxy.snapshot()[start:] if e.method == "POST" and e.path == path]


def changed_membership(t, proxy, change) -> None:
    """Runs the change and waits until tandril has handled its member event."""
    mark = t.mark()
    change()
    t.wait_line(MEMBER_EVENT, start=mark)
    wait_idle(t, proxy)


def new_device_seen(t, proxy, user, make_peer):
    """Logs a new peer device in for the user and waits until tandril's key
    query for the user has listed it and the sync loop is idle again."""
    pmark = proxy.mark()
    peer = make_peer(user)
    proxy.wait_for(lambda e: e.method == "POST" and e.path == KEYS_QUERY and peer.device_id in
                   ((e.response_json or {}).get("device_keys", {}).get(user.user_id, {})),
                   start=pmark, done=True)
    wait_idle(t, proxy)
    return peer


def db_rows(path, sql: str, args=()) -> list:
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def bot_in_room(t, proxy, peer, user, bot, **room) -> str:
    """A room the peer creates (encrypted, with the settings given), the bot
    invited and joined, and the peer knowing the bot's device."""
    room_id = invite_bot(t, proxy, user, bot, peer.create_room(**room))
    peer.call("wait_device", user_id=bot.user_id, device_id=bot_device_id(proxy))
    return room_id


# -- who gets the room key ----------------------------------------------------

def test_first_message_reaches_every_device_of_every_member_and_nothing_in_the_clear(
        run_tandril, proxy, make_peer, make_user, bot):
    alice, carol = make_user("alice"), make_user("carol")
    t = started(run_tandril(bot), proxy)
    device = bot_device_id(proxy)
    own_keys = next(e for e in proxy.snapshot() if first_upload(e)).json["device_keys"]["keys"]
    a1, a2, c = make_peer(alice), make_peer(alice), make_peer(carol)
    room = a1.create_room(invite=[carol.user_id])
    c.call("join", room_id=room)
    room = invite_bot(t, proxy, alice, bot, room)
    for p in (a1, a2, c):
        p.call("wait_device", user_id=bot.user_id, device_id=device)

    pmark, mark = proxy.mark(), t.mark()
    text = "the first words into an encrypted room"
    event_id = say(t, text)
    seen = [read(p, room, event_id) for p in (a1, a2, c)]
    session_id = seen[0]["session_id"]
    for got in seen:
        assert (got["body"], got["sender"], got["session_id"]) == (text, bot.user_id, session_id)
        assert (got["sender_device_id"], got["sender_key"], got["claimed_ed25519"]) == (
            device, own_keys[f"curve25519:{device}"], own_keys[f"ed25519:{device}"])

    # One claim for the three devices (never for the own one), one to-device
    # request carrying an Olm pre-key message to each, no withheld notice.
    [claim] = posts(proxy, KEYS_CLAIM, pmark)
    assert claim.json == {"one_time_keys": {
        alice.user_id: {a1.device_id: "signed_curve25519", a2.device_id: "signed_curve25519"},
        carol.user_id: {c.device_id: "signed_curve25519"}}, "timeout": 10000}
    [put] = room_key_puts(proxy, pmark)
    assert put.status == 200
    assert recipients(put) == {alice.user_id: sorted([a1.device_id, a2.device_id]),
                               carol.user_id: [c.device_id]}
    for p in (a1, a2, c):
        content = put.json["messages"][p.user_id][p.device_id]
        assert (content["algorithm"], content["sender_key"]) == (
            OLM, own_keys[f"curve25519:{device}"])
        assert list(content["ciphertext"]) == [p.curve25519]
        assert content["ciphertext"][p.curve25519]["type"] == 0
        key = p.call("wait_to_device", type="m.room_key", sender=bot.user_id,
                     processed=True)["event"]["content"]
        assert {k: v for k, v in key.items() if k != "session_key"} == {
            "algorithm": MEGOLM, "room_id": room, "session_id": session_id,
            "com.strelm.max_age_ms": 0, "com.strelm.max_messages": 0,
            "com.strelm.is_scheduled": False}
    assert [e for e in proxy.to_device_requests() if e.to_device[0] in WITHHELD_TYPES] == []
    [send] = sends(proxy, pmark)
    assert send.path.split("/")[-2] == "m.room.encrypted"
    assert list(send.json) == ["algorithm", "sender_key", "device_id", "session_id", "ciphertext"]
    assert (send.json["algorithm"], send.json["device_id"], send.json["session_id"]) == (
        MEGOLM, device, session_id)

    # The own message comes back through the sync and is read with the own
    # copy of the session.
    t.wait_line(expect("INF", "Received message", sender=bot.user_id, type="m.room.message",
                       id=event_id, body=text), start=mark)

    # The next message goes out in the same session without a new share.
    pmark = proxy.mark()
    again = say(t, "and a second line")
    assert [read(p, room, again)["session_id"] for p in (a1, a2, c)] == [session_id] * 3
    assert room_key_puts(proxy, pmark) == [] and posts(proxy, KEYS_CLAIM, pmark) == []

    for e in proxy.snapshot():
        for secret in (text, "and a second line"):
            assert secret.encode() not in e.body and secret not in e.target, (e.method, e.target)


def test_alone_in_the_room_the_share_is_one_empty_request(run_tandril, proxy, make_peer,
                                                          alice, bot):
    t = started(run_tandril(bot), proxy)
    a = make_peer(alice)
    room = bot_in_room(t, proxy, a, alice, bot)
    changed_membership(t, proxy, lambda: a.call("leave", room_id=room))

    pmark, mark = proxy.mark(), t.mark()
    event_id = say(t, "nobody here")
    [put] = room_key_puts(proxy, pmark)
    assert (put.status, put.json) == (200, {"messages": {}})
    assert posts(proxy, KEYS_CLAIM, pmark) == []
    [send] = sends(proxy, pmark)
    assert send.path.split("/")[-2] == "m.room.encrypted" and send.status == 200
    assert send.json["algorithm"] == MEGOLM and b"nobody here" not in send.body
    t.wait_line(expect("INF", "Received message", sender=bot.user_id, type="m.room.message",
                       id=event_id, body="nobody here"), start=mark)


# -- when a session is replaced -----------------------------------------------

def test_membership_and_device_changes_replace_the_session_a_join_after_invite_does_not(
        run_tandril, proxy, make_peer, make_user, bot):
    alice, carol, dave = make_user("alice"), make_user("carol"), make_user("dave")
    t = started(run_tandril(bot), proxy)
    a, c, d = make_peer(alice), make_peer(carol), make_peer(dave)
    room = a.create_room(invite=[carol.user_id])
    c.call("join", room_id=room)
    room = invite_bot(t, proxy, alice, bot, room)
    for p in (a, c, d):
        p.call("wait_device", user_id=bot.user_id, device_id=bot_device_id(proxy))

    def message(text: str, readers) -> tuple[str, list]:
        """Says the text; the session all readers saw, and who got a key."""
        pmark = proxy.mark()
        event_id = say(t, text)
        [session_id] = {read(p, room, event_id)["session_id"] for p in readers}
        return session_id, [recipients(put) for put in room_key_puts(proxy, pmark)]

    s1, shared = message("to alice and carol", [a, c])
    assert shared == [{alice.user_id: [a.device_id], carol.user_id: [c.device_id]}]

    # A member leaves: a new session, without her.
    changed_membership(t, proxy, lambda: c.call("leave", room_id=room))
    s2, shared = message("carol has left", [a])
    assert s2 != s1 and shared == [{alice.user_id: [a.device_id]}]

    # A new device of a member: a new session, which it can read too.
    a2 = new_device_seen(t, proxy, alice, make_peer)
    pmark = proxy.mark()
    s3, shared = message("alice has a second device", [a, a2])
    assert s3 not in (s1, s2)
    assert shared == [{alice.user_id: sorted([a.device_id, a2.device_id])}]
    [claim] = posts(proxy, KEYS_CLAIM, pmark)     # the old device keeps its Olm session
    assert claim.json["one_time_keys"] == {alice.user_id: {a2.device_id: "signed_curve25519"}}

    # An invitation is a change; the invited user's device gets the key.
    changed_membership(t, proxy, lambda: alice.client.invite(room, dave.user_id))
    s4, shared = message("dave is invited", [a, a2])
    assert s4 not in (s1, s2, s3)
    assert shared == [{alice.user_id: sorted([a.device_id, a2.device_id]),
                       dave.user_id: [d.device_id]}]
    # Joining after the invitation is not: the same session goes on.
    changed_membership(t, proxy, lambda: d.call("join", room_id=room))
    s5, shared = message("dave has joined", [a, a2, d])
    assert (s5, shared) == (s4, [])

    # A kick is a change again: a new session, without him.
    changed_membership(t, proxy, lambda: alice.client.kick(room, dave.user_id))
    s6, shared = message("dave was kicked", [a, a2])
    assert s6 not in (s1, s2, s3, s4)
    assert shared == [{alice.user_id: sorted([a.device_id, a2.device_id])}]


# (room settings, messages, the session of each message by first appearance,
#  the stored maximum age and message count)
ROTATION_CASES = [
    ({"rotation_period_msgs": 2}, 5, [0, 0, 1, 1, 2], WEEK_MS, 2),
    # A minute is raised to an hour: the session outlives the messages.
    ({"rotation_period_ms": 60000}, 4, [0, 0, 0, 0], 3600000, 100),
    # A count of 0 is no count: 100 messages.
    ({"rotation_period_msgs": 0}, 3, [0, 0, 0], WEEK_MS, 100),
]


# How many messages one write of a room's outbound row covers: while the bot
# runs, the row holds the session this many messages past the one that wrote
# it, and a clean stop writes it back exactly.
WRITE_AHEAD = 32


def test_rotation_settings_of_the_room(run_tandril, proxy, make_peer, alice, bot, tmp_path):
    t = started(run_tandril(bot), proxy)
    a = make_peer(alice)
    exact = {}
    for settings, count, pattern, max_age, max_messages in ROTATION_CASES:
        room = bot_in_room(t, proxy, a, alice, bot, **settings)
        pmark = proxy.mark()
        sessions = []
        for n in range(count):
            sessions.append(read(a, room, say(t, f"{settings} message {n}"))["session_id"])
        assert [list(dict.fromkeys(sessions)).index(s) for s in sessions] == pattern, settings
        # Each new session was shared once, before its first message.
        assert len(room_key_puts(proxy, pmark)) == max(pattern) + 1, settings
        [(stored_id, stored_age, stored_max, stored_count)] = db_rows(
            tmp_path / "tandril.db", "SELECT session_id, max_age, max_messages, message_count "
            "FROM crypto_megolm_outbound_session WHERE room_id = ?", (room,))
        assert (stored_id, stored_age, stored_max) == (sessions[-1], max_age, max_messages), (
            settings)
        # The session's first message wrote the row, WRITE_AHEAD - 1 messages on.
        assert stored_count == WRITE_AHEAD, settings
        exact[room] = pattern.count(pattern[-1])
    t.end_input()
    assert t.wait_exit(30) == 0
    for room, count in exact.items():
        assert db_rows(tmp_path / "tandril.db", "SELECT message_count FROM "
                       "crypto_megolm_outbound_session WHERE room_id = ?", (room,)) == [(count,)]


# -- devices left out of a share ------------------------------------------------

def test_device_whose_signing_key_changes_gets_no_further_room_keys(
        run_tandril, proxy, make_peer, alice, bot, tmp_path):
    t = started(run_tandril(bot), proxy)
    a1 = make_peer(alice)
    room = bot_in_room(t, proxy, a1, alice, bot)
    first = read(a1, room, say(t, "before the key change"))
    old_key = a1.ed25519

    # From now on every key query says a1 has another signing key.
    forged = base64.b64encode(SigningKey.generate().verify_key.encode()).decode().rstrip("=")

    def forge(reply: dict) -> None:
        device = reply.get("device_keys", {}).get(alice.user_id, {}).get(a1.device_id)
        if device is not None:
            device["keys"][f"ed25519:{a1.device_id}"] = forged
    proxy.rewrite_json(KEYS_QUERY, forge, method="POST")
    mark, pmark = t.mark(), proxy.mark()
    a2 = new_device_seen(t, proxy, alice, make_peer)
    t.wait_line(expect(
        "ERR", "Failed to validate device", component="crypto", device_id=a1.device_id,
        user_id=alice.user_id,
        error=f"received update for device with different signing key (expected {old_key}, "
              f"got {forged})"), start=mark)
    # The stored device keeps its key and is left out of the user's list.
    assert db_rows(tmp_path / "tandril.db", "SELECT signing_key, deleted FROM crypto_device "
                   "WHERE user_id = ? AND device_id = ?", (alice.user_id, a1.device_id)) == [
        (old_key, 1)]

    second = say(t, "after the key change")
    assert read(a2, room, second)["session_id"] != first["session_id"]
    assert [recipients(p) for p in room_key_puts(proxy, pmark)] == [
        {alice.user_id: [a2.device_id]}]
    assert all(a1.device_id not in json.dumps(e.json) for e in proxy.to_device_requests(
        start=pmark))
    failed = a1.wait_message(room_id=room, event_id=second, failed=True)
    assert failed["decrypted"] is False


def test_device_without_a_claimed_key_gets_neither_key_nor_notice(
        run_tandril, proxy, make_peer, alice, bot):
    t = started(run_tandril(bot), proxy)
    a1, a2 = make_peer(alice), make_peer(alice)
    room = bot_in_room(t, proxy, a1, alice, bot)
    a2.call("wait_device", user_id=bot.user_id, device_id=bot_device_id(proxy))

    def drop_a2(reply: dict) -> None:
        reply.get("one_time_keys", {}).get(alice.user_id, {}).pop(a2.device_id, None)
    proxy.rewrite_json(KEYS_CLAIM, drop_a2, method="POST")
    pmark = proxy.mark()
    event_id = say(t, "only for the first device")
    read(a1, room, event_id)
    [claim] = posts(proxy, KEYS_CLAIM, pmark)
    assert set(claim.json["one_time_keys"][alice.user_id]) == {a1.device_id, a2.device_id}
    assert [recipients(p) for p in proxy.to_device_requests(start=pmark)] == [
        {alice.user_id: [a1.device_id]}]
    a2.wait_message(room_id=room, event_id=event_id, failed=True)
    # The next message needs no new share, so the device still gets nothing.
    read(a1, room, say(t, "still only the first"))
    assert len(proxy.to_device_requests(start=pmark)) == 1
    assert [e for e in a2.call("to_device")["received"] if e["sender"] == bot.user_id] == []


# -- start-ups after a kill or a lost reply -------------------------------------

def forwarded_first(synapse, forwarded: list):
    """A rule predicate that sends the request to the homeserver itself
    before the rule answers it in its own way: the homeserver has acted on
    it, tandril never sees its reply."""
    def when(e) -> bool:
        if not first_upload(e):
            return False
        request = urllib.request.Request(synapse.base_url + e.target, data=e.body, method=e.method,
                                         headers={"Authorization": e.headers["authorization"],
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            forwarded.append(json.loads(reply.read()))
        return True
    return when


def account_row(db) -> tuple | None:
    try:
        rows = db_rows(db, "SELECT device_id, shared FROM crypto_account")
    except sqlite3.OperationalError:    # no database or no tables yet
        return None
    return rows[0] if rows else None


def peer_reads_the_bot(t, proxy, make_peer, user, bot) -> None:
    """A peer in a new room with the bot reads what the bot types, and the bot
    reads what the peer sends (over an Olm session from a claimed one-time key
    of the bot's)."""
    p = make_peer(user)
    room = bot_in_room(t, proxy, p, user, bot)
    event_id = say(t, "typed after the restart")
    assert read(p, room, event_id)["body"] == "typed after the restart"
    mark = t.mark()
    sent = p.send_text(room, "and an answer")
    t.wait_line(expect("INF", "Received message", sender=user.user_id, type="m.room.message",
                       id=sent["event_id"], body="and an answer"), start=mark)


@pytest.mark.parametrize("loss", ["status 500", "connection dropped", "killed"])
def test_lost_reply_to_the_first_key_upload_is_mended_at_the_next_start(
        run_tandril, proxy, synapse, make_peer, alice, bot, tmp_path, loss):
    db = tmp_path / "bot.db"
    forwarded: list = []
    if loss == "status 500":
        proxy.fail(KEYS_UPLOAD, 500, {"errcode": "M_UNKNOWN", "error": "Internal error"},
                   method="POST", when=forwarded_first(synapse, forwarded))
    elif loss == "connection dropped":
        # A dropped reply on a reused connection is sent once more on a new
        # one by the HTTP library; that one is lost as well.
        proxy.drop(KEYS_UPLOAD, method="POST", times=None, when=forwarded_first(synapse, forwarded))
    else:
        runs = []

        def kill_on_reply(body: bytes) -> bytes:
            forwarded.append(json.loads(body))
            runs[0].kill()
            return body
        proxy.rewrite(KEYS_UPLOAD, kill_on_reply, method="POST", times=1, when=first_upload)
    t = run_tandril(bot, database=str(db))
    if loss == "killed":
        runs.append(t)
        t.wait_exit(60)
    else:
        t.wait_line(lambda l: l.message == "Failed to share keys", timeout=60)
        t.kill()
    uploads = [e for e in proxy.snapshot() if first_upload(e)]
    assert len(forwarded) == len(uploads) == (2 if loss == "connection dropped" else 1)
    assert [r["one_time_key_counts"]["signed_curve25519"] for r in forwarded] == [50] * len(
        uploads), t.transcript()
    upload = uploads[0]
    assert all(e.body == upload.body for e in uploads)
    device = bot_device_id(proxy)
    assert account_row(db) == (device, 0)
    proxy.clear_rules()

    pmark = proxy.mark()
    t2 = started(run_tandril(bot, database=str(db)), proxy)
    assert [l.text for l in t2.lines() if l.message == MENDED] == [
        expect("INF", MENDED, component="crypto")]
    assert login_exchanges(proxy)[-1].json["device_id"] == device
    assert bot_device_id(proxy) == device
    assert account_row(db) == (device, 1)
    # Nothing is uploaded again: the server holds the keys of the first try.
    assert [e for e in proxy.snapshot()[pmark:] if first_upload(e)] == []
    server = alice.client.query_keys([bot.user_id])[bot.user_id]
    assert server[device]["keys"] == upload.json["device_keys"]["keys"]
    peer_reads_the_bot(t2, proxy, make_peer, alice, bot)


KILL_TRIES = 24
LOGIN = "/_matrix/client/v3/login"
# Where a kill may land: (name, the request it follows, whether that request
# must have been answered, the random delay after it in seconds). "process":
# counted from the start of the process.
KILL_MOMENTS = [
    ("process", None, False, (0.0, 0.15)),
    ("login sent", lambda e: e.path == LOGIN, False, (0.0, 0.4)),
    ("login answered", lambda e: e.path == LOGIN, True, (0.0, 0.03)),
    ("own keys checked", lambda e: e.path == KEYS_QUERY, True, (0.0, 0.03)),
    ("first sync answered", lambda e: e.is_sync(), True, (0.0, 0.05)),
    # While the account is not marked shared; a start that mends it uploads
    # no device keys and goes on to long-poll.
    ("first upload", lambda e: first_upload(e) or e.params.get("timeout") == "30000", False,
     None),
    ("running", None, True, (0.0, 0.05)),           # once it long-polls
]


def test_kills_at_random_moments_of_the_start_up_leave_a_usable_database(
        run_tandril, proxy, make_peer, alice, bot, tmp_path):
    """tandril is killed again and again while it starts on the same
    database, at random moments after the steps of its start-up; the first
    key upload is held for a while after the homeserver answered it, so that
    kills land before and after the homeserver stored the keys. No start
    fails by itself, the device ID stays the one first stored, and at the
    end the database is sound and the bot reads and writes in an encrypted
    room."""
    db = tmp_path / "bot.db"
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    print(f"kill test seed {seed}")
    hold = {"seconds": 0.0}

    def held(body: bytes) -> bytes:
        time.sleep(hold["seconds"])     # the injected fault: the reply, not a wait for anything
        return body
    proxy.rewrite(KEYS_UPLOAD, held, method="POST", times=None, when=first_upload)

    stored_device = None
    tries = []
    for n in range(KILL_TRIES):
        before = account_row(db)
        unshared = before is None or before[1] == 0
        upload_killed = any(x[0] == "first upload" for x in tries)
        if unshared and not upload_killed and n >= 3:
            moment = KILL_MOMENTS[5]
        elif unshared and not upload_killed:
            moment = rng.choice(KILL_MOMENTS[:6])     # nothing that lets it finish
        else:
            choices = [m for m in KILL_MOMENTS if m[0] != "first upload"]
            moment = rng.choice(choices + [KILL_MOMENTS[5]] * (2 if unshared else 0))
        name, anchor, answered, delays = moment
        hold["seconds"] = rng.uniform(0.0, 0.3)
        pmark, logins = proxy.mark(), len(login_exchanges(proxy))
        t = run_tandril(bot, database=str(db))
        t0 = time.monotonic()
        if name == "running":
            started(t, proxy)
        elif anchor is not None:
            seen = proxy.wait_for(anchor, 30, pmark, done=answered)
            if name == "first upload":
                delays = (0.0, hold["seconds"] + 0.05)
                if not first_upload(seen):
                    name = "long poll instead of a first upload"
        time.sleep(rng.uniform(*delays))
        assert t.returncode is None, f"try {n} ({name}) ended by itself\n{t.transcript()}"
        t.kill()
        up = any(l.text == "INF Now running" for l in t.lines())
        mended = any(l.message == MENDED for l in t.lines())
        assert not [l.text for l in t.lines() if l.level == "ERR"], t.transcript()
        after = account_row(db)
        tries.append((name, round(time.monotonic() - t0, 3), up, mended, after))
        if stored_device is not None:
            assert after is not None and after[0] == stored_device, (tries, t.transcript())
            for login in login_exchanges(proxy)[logins:]:
                assert login.json["device_id"] == stored_device, tries
        elif after is not None:
            stored_device = after[0]
    print("kill tries (moment, seconds after start, came up, mended, account row):", tries)

    t = started(run_tandril(bot, database=str(db)), proxy)
    assert bot_device_id(proxy) == stored_device and account_row(db) == (stored_device, 1)
    # Only the stored device ever put keys on the server.
    assert list(alice.client.query_keys([bot.user_id])[bot.user_id]) == [stored_device]
    peer_reads_the_bot(t, proxy, make_peer, alice, bot)
    t.end_input()
    assert t.wait_exit(10) == 0
    assert db_rows(db, "PRAGMA integrity_check") == [("ok",)]
