"""Receiving in encrypted rooms, against Synapse and encrypting peers
(matrix-js-sdk with its Rust cryptography): Megolm messages decrypted with
keys that came over Olm, at once or after the waits and a key request;
replays of Megolm and Olm ciphertexts; the answers to other devices' key
requests; the repair of a broken Olm session; forwarded keys nobody asked
for.

What the peer does with key requests, as found here: it answers a request
from another user's device with an "m.forwarded_room_key" for any session
of its own that it shared with that device (by the device ID in the
request), so the bot's own key requests get answered by the session's
creator."""

from __future__ import annotations

import base64
import hashlib
import sqlite3
import threading

import pytest

from console import expect
from fault_proxy import FaultProxy
from scenario import (NOW_RUNNING, invite_bot, own_device, started, synced_event,
                      synced_to_device, wait_idle)

MEGOLM = "m.megolm.v1.aes-sha2"
OLM = "m.olm.v1.curve25519-aes-sha2"
SYNC_PATH = "/_matrix/client/v3/sync"
NOT_RECIPIENT = ("You were not in the original recipient list for that session, or that "
                 "session didn't originate from this device")


def crypto(level: str, message: str, **fields) -> str:
    return expect(level, message, component="crypto", **fields)


def received(sender: str, event_id: str, body: str) -> str:
    return expect("INF", "Received message", sender=sender, type="m.room.message",
                  id=event_id, body=body)


def short_wait(event_id: str, session_id: str) -> str:
    return crypto("DBG", "Couldn't find session, waiting for keys to arrive...",
                  event_id=event_id, session_id=session_id, wait_seconds=3)


def long_wait(event_id: str, session_id: str) -> str:
    return crypto("DBG", "Couldn't find session, requesting keys and waiting longer...",
                  event_id=event_id, session_id=session_id, wait_seconds=22)


def messages(t, message: str, start: int = 0, **fields) -> list:
    """The log lines with that message whose fields include those given."""
    return [l for l in t.lines(start) if l.message == message
            and all(l.fields.get(k) == str(v) for k, v in fields.items())]


def unpadded_b64(data: bytes) -> str:
    return base64.b64encode(data).decode().rstrip("=")


def b64decode(text: str) -> bytes:
    return base64.b64decode(text + "=" * (-len(text) % 4))


def inbound_session(db: str, session_id: str):
    """(sender_key, forwarding chain) of a stored inbound Megolm session."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        row = c.execute("SELECT sender_key, forwarding_chains FROM crypto_megolm_inbound_session "
                        "WHERE session_id = ?", (session_id,)).fetchone()
    if row is None:
        return None
    chain = row[1].decode() if isinstance(row[1], bytes) else (row[1] or "")
    return row[0], [k for k in chain.split(",") if k]


@pytest.fixture
def peer_proxy(synapse):
    """A proxy of the peer's own, in front of Synapse."""
    p = FaultProxy("127.0.0.1", synapse.port).start()
    yield p
    p.stop()


class Chat:
    """tandril (with debug lines) and a peer of alice's in an encrypted room
    of the peer's, each knowing the other's device."""

    def __init__(self, t, proxy, peer, room, bot, alice, db):
        self.t, self.proxy, self.peer, self.room = t, proxy, peer, room
        self.bot, self.alice, self.db = bot, alice, db
        self.device_id, self.curve25519, self.ed25519 = own_device(proxy)


def encrypted_room(t, proxy, peer, owner, bot) -> str:
    room = peer.create_room()
    invite_bot(t, proxy, owner, bot, room)
    peer.call("wait_member", room_id=room, user_id=bot.user_id)
    peer.call("wait_device", user_id=bot.user_id, device_id=own_device(proxy)[0])
    return room


@pytest.fixture
def chat(run_tandril, proxy, peer_proxy, make_peer, bot, alice, tmp_path) -> Chat:
    db = str(tmp_path / "bot.db")
    t = started(run_tandril(bot, database=db, debug=True), proxy)
    a = make_peer(alice, homeserver=peer_proxy.url)
    room = encrypted_room(t, proxy, a, alice, bot)
    return Chat(t, proxy, a, room, bot, alice, db)


def stop(chat: Chat) -> int:
    """Ends tandril at the prompt (status 0); returns the proxy index from
    which the requests of the next run count."""
    chat.t.end_input()
    assert chat.t.wait_exit(30) == 0, chat.t.transcript()
    return chat.proxy.mark()


def run_again(run_tandril, chat: Chat, pmark: int):
    """Starts tandril again on the same database and waits until it is
    idle, everything that waited for it dispatched."""
    chat.t = run_tandril(chat.bot, database=chat.db, debug=True)
    chat.t.wait_line(NOW_RUNNING, 60)
    wait_idle(chat.t, chat.proxy, pmark, 60)
    return chat.t


# -- decrypting ---------------------------------------------------------------


def test_peer_messages_and_own_messages_are_decrypted(chat, run_tandril):
    c, t, a = chat, chat.t, chat.peer
    mark = t.mark()
    sent = a.send_text(c.room, "hello, bot")
    t.wait_line(received(c.alice.user_id, sent["event_id"], "hello, bot"), start=mark)
    t.wait_line(crypto("DBG", "Event decrypted successfully", action="decrypt megolm event",
                       decrypted_event_type="m.room.message", event_id=sent["event_id"],
                       message_index=0, sender=c.alice.user_id, sender_key=a.curve25519,
                       session_id=sent["session_id"]), start=mark)
    # The room key came over Olm before the event: nothing was waited for.
    assert messages(t, "Couldn't find session, waiting for keys to arrive...", mark) == []
    assert messages(t, "Received inbound group session", mark, session_id=sent["session_id"])
    assert inbound_session(c.db, sent["session_id"]) == (a.curve25519, [])

    # The room key and the event in one sync response: the key is stored by
    # the to-device handling before the room's events are dispatched.
    pmark = stop(c)
    a.call("discard_session", room_id=c.room)
    away = a.send_text(c.room, "sent while you were away")
    assert away["session_id"] != sent["session_id"]
    t = run_again(run_tandril, c, pmark)
    exchange, _ = synced_event(c.proxy, c.room, away["event_id"], pmark)
    assert exchange.params.get("timeout") == "0"
    assert [e["sender"] for e in synced_to_device(
        exchange, lambda e: e["type"] == "m.room.encrypted"
        and e["content"].get("sender_key") == a.curve25519)] == [c.alice.user_id]
    t.wait_line(received(c.alice.user_id, away["event_id"], "sent while you were away"))
    texts = t.texts()
    stored = crypto("DBG", "Received inbound group session", room_id=c.room,
                    sender_key=a.curve25519, session_id=away["session_id"])
    decrypting = crypto("DBG", "Decrypting received event", event_id=away["event_id"],
                        session_id=away["session_id"])
    assert texts.index(stored) < texts.index(decrypting)
    assert messages(t, "Couldn't find session, waiting for keys to arrive...") == []

    # The bot's own message comes back through the sync, decrypted with its
    # own inbound copy of the session, and reaches the message handler.
    t.wait_prompt(f"{c.room}> ")
    mark, pmark = t.mark(), c.proxy.mark()
    t.send_line("hello, alice")
    own = t.wait_line(lambda l: l.message == "Event sent", start=mark).fields["event_id"]
    t.wait_line(received(c.bot.user_id, own, "hello, alice"), start=mark)
    [done] = messages(t, "Event decrypted successfully", mark, event_id=own)
    assert (done.fields["sender_key"], done.fields["message_index"]) == (c.curve25519, "0")
    # Trust "verified" comes from the own keys alone: no device look-up, no
    # unknown-device verdict, no key request.
    assert [l.text for l in t.lines(mark) if "trust level" in l.message
            or l.message == "Failed to get device to verify session"] == []
    assert c.proxy.to_device_requests("m.room_key_request", pmark) == []
    got = a.wait_message(room_id=c.room, event_id=own)
    assert (got["body"], got["sender_key"], got["claimed_ed25519"]) == (
        "hello, alice", c.curve25519, c.ed25519)


def test_late_key_arrives_through_the_key_request(chat, peer_proxy):
    """The room key never reaches the bot directly; the key request after
    the short wait gets it, forwarded by the session's creator, and the
    events waiting for it are decrypted from the background wait."""
    c, t, a, proxy = chat, chat.t, chat.peer, chat.proxy
    pmark, ppmark, mark = proxy.mark(), peer_proxy.mark(), t.mark()
    peer_proxy.swallow_to_device("m.room.encrypted", times=1)
    # The bot's request is held back until a second event has joined the wait.
    proxy.swallow_to_device("m.room_key_request", times=1)
    first = a.send_text(c.room, "first, without its key")
    session = first["session_id"]
    [swallowed] = peer_proxy.to_device_requests("m.room.encrypted", ppmark)
    assert list(swallowed.json["messages"][c.bot.user_id]) == [c.device_id]

    t.wait_line(short_wait(first["event_id"], session), start=mark)
    t.wait_line(long_wait(first["event_id"], session), start=mark, timeout=15)
    request = proxy.wait_for(lambda e: e.to_device and e.to_device[0] == "m.room_key_request",
                             start=pmark, done=True)
    carrying, _ = synced_event(proxy, c.room, first["event_id"])
    # Three seconds on the sync task before the request went out.
    assert request.t_request - carrying.t_done >= 3.0
    content = request.json["messages"][c.alice.user_id][a.device_id]
    assert request.json["messages"] == {c.alice.user_id: {a.device_id: content},
                                        c.bot.user_id: {"*": content}}
    assert content == {"action": "request",
                       "body": {"algorithm": MEGOLM, "room_id": c.room,
                                "sender_key": a.curve25519, "session_id": session},
                       "request_id": content["request_id"], "requesting_device_id": c.device_id}
    assert content["request_id"]
    t.wait_line(crypto("DBG", "Sent key request", device_id=a.device_id, room_id=c.room,
                       session_id=session, user_id=c.alice.user_id), start=mark)

    # The sync goes on beside the long wait; a second event of the session
    # joins it without holding up the sync task again.
    second = a.send_text(c.room, "second, same session")
    assert second["session_id"] == session
    t.wait_line(long_wait(second["event_id"], session), start=mark)
    assert messages(t, "Couldn't find session, waiting for keys to arrive...", mark,
                    event_id=second["event_id"]) == []
    assert messages(t, "Received message", mark) == []

    status, _ = proxy.replay(request)
    assert status == 200
    t.wait_line(received(c.alice.user_id, first["event_id"], "first, without its key"),
                start=mark)
    t.wait_line(received(c.alice.user_id, second["event_id"], "second, same session"),
                start=mark)
    t.wait_line(crypto("DBG", "Received forwarded inbound group session", room_id=c.room,
                       session_id=session), start=mark)
    # Both from the background wait, which the stored key woke.
    for e in (first, second):
        assert messages(t, "Got keys after waiting longer, trying to decrypt event again", mark,
                        event_id=e["event_id"])
    # One request for the whole wait; the forwarded key is the creator's.
    assert len(proxy.to_device_requests("m.room_key_request", pmark)) == 1
    assert inbound_session(c.db, session) == (a.curve25519, [a.curve25519])
    assert messages(t, "Didn't get session, giving up", mark) == []


def test_key_after_the_long_wait_comes_too_late(chat, peer_proxy):
    c, t, a, proxy = chat, chat.t, chat.peer, chat.proxy
    pmark, mark = proxy.mark(), t.mark()
    peer_proxy.swallow_to_device("m.room.encrypted", times=1)
    proxy.swallow_to_device("m.room_key_request", times=1)
    late = a.send_text(c.room, "nobody will read this")
    session = late["session_id"]
    t.wait_line(long_wait(late["event_id"], session), start=mark, timeout=15)
    gave_up = t.wait_line(crypto("DBG", "Didn't get session, giving up",
                                 event_id=late["event_id"], session_id=session),
                          start=mark, timeout=45)
    carrying, _ = synced_event(proxy, c.room, late["event_id"])
    assert gave_up.at - carrying.t_done >= 25.0

    # Now the request goes out and the creator's answer is stored, but the
    # event that waited for it stays dropped.
    [request] = proxy.to_device_requests("m.room_key_request", pmark)
    assert proxy.replay(request)[0] == 200
    t.wait_line(crypto("DBG", "Received forwarded inbound group session", room_id=c.room,
                       session_id=session), start=mark)
    after = a.send_text(c.room, "after the key")
    assert after["session_id"] == session
    t.wait_line(received(c.alice.user_id, after["event_id"], "after the key"), start=mark)
    wait_idle(t, proxy)
    assert messages(t, "Received message", mark, id=late["event_id"]) == []
    assert messages(t, "Got keys after waiting longer, trying to decrypt event again", mark) == []


# -- replays ------------------------------------------------------------------


def test_megolm_replays_under_another_event_id_or_time_are_refused(chat):
    c, t, a, proxy = chat, chat.t, chat.peer, chat.proxy
    mark = t.mark()
    sent = a.send_text(c.room, "only once")
    t.wait_line(received(c.alice.user_id, sent["event_id"], "only once"), start=mark)
    _, original = synced_event(proxy, c.room, sent["event_id"])
    assert original["type"] == "m.room.encrypted"

    # The same event once more (a sync that repeats it) passes; the same
    # event ID with another time stamp does not; both ride on the next sync
    # response, the one that carries the copy sent below.
    retimed = {**original, "origin_server_ts": original["origin_server_ts"] + 1}

    def repeat(reply):
        room = reply.setdefault("rooms", {}).setdefault("join", {}).setdefault(c.room, {})
        timeline = room.setdefault("timeline", {"events": []}).setdefault("events", [])
        timeline[:0] = [original, retimed]
    proxy.rewrite_json(SYNC_PATH, repeat, method="GET", times=1)
    # The same ciphertext as a new event, sent by the peer's user.
    copy = c.alice.client.send(c.room, "m.room.encrypted", original["content"])
    duplicate = "duplicate megolm message index 0"
    t.wait_line(crypto("WRN", "Failed to decrypt event", error=duplicate,
                       event_id=copy, session_id=sent["session_id"]), start=mark)
    refusals = messages(t, "Failed to decrypt event", mark)
    assert [(l.fields["event_id"], l.fields["error"]) for l in refusals] == [
        (sent["event_id"], duplicate), (copy, duplicate)]
    assert [l.text for l in messages(t, "Received message", mark)] == [
        received(c.alice.user_id, sent["event_id"], "only once")] * 2
    rejected = messages(t, "Rejecting different event with duplicate message index", mark)
    assert [(l.fields["expected_event_id"], l.fields["actual_timestamp"]) for l in rejected] == [
        (sent["event_id"], str(retimed["origin_server_ts"])),
        (sent["event_id"], str(synced_event(proxy, c.room, copy)[1]["origin_server_ts"]))]


def test_olm_replay_is_ignored(chat):
    c, t, a, proxy = chat, chat.t, chat.peer, chat.proxy
    # The room key of the peer's first message, as it reached the bot.
    mark = t.mark()
    sent = a.send_text(c.room, "with a room key")
    t.wait_line(received(c.alice.user_id, sent["event_id"], "with a room key"), start=mark)
    [olm] = [e for x in proxy.syncs() for e in synced_to_device(
        x, lambda e: e["type"] == "m.room.encrypted"
        and e["content"].get("sender_key") == a.curve25519)]
    body = olm["content"]["ciphertext"][c.curve25519]["body"]

    # The same Olm message sent once more, by the peer's user.
    mark = t.mark()
    c.alice.client.client("PUT", f"/sendToDevice/m.room.encrypted/replay{mark}",
                          {"messages": {c.bot.user_id: {c.device_id: olm["content"]}}})
    ignored = t.wait_line(lambda l: l.message == "Ignoring duplicate olm message", start=mark)
    assert ignored.level == "WRN"
    assert ignored.fields["ciphertext_hash"] == hashlib.sha256(b64decode(body)).hexdigest()
    failed = t.wait_line(lambda l: l.message == "Failed to decrypt to-device event", start=mark)
    assert (failed.level, failed.fields["error"], failed.fields["sender"],
            failed.fields["type"]) == ("ERR", "duplicate olm message", c.alice.user_id,
                                       "m.room.encrypted")
    wait_idle(t, proxy)
    assert messages(t, "Received inbound group session", mark) == []
    assert messages(t, "Decrypted olm message", mark) == []


# -- key requests from other devices --------------------------------------------


def key_request(requester, session_id: str, sender_key: str, room: str, action="request"):
    content = {"action": action, "requesting_device_id": requester,
               "request_id": f"req-{requester}-{session_id[:8]}-{action}"}
    if action == "request":
        content["body"] = {"algorithm": MEGOLM, "room_id": room, "sender_key": sender_key,
                           "session_id": session_id}
    return content


def test_key_requests_are_answered_refused_or_ignored(chat, make_peer):
    c, t, a, proxy = chat, chat.t, chat.peer, chat.proxy
    # A session of the bot's, shared with the peer's device.
    t.wait_prompt(f"{c.room}> ")
    mark = t.mark()
    t.send_line("a secret of the bot's")
    session = a.wait_message(room_id=c.room, body="a secret of the bot's")["session_id"]

    # The device it was shared with gets it forwarded.
    ask = key_request(a.device_id, session, c.curve25519, c.room)
    since = len(a.call("to_device")["processed"])
    a.call("send_to_device", event_type="m.room_key_request", user_id=c.bot.user_id,
           device_id=c.device_id, content=ask)
    forwarded = a.call("wait_to_device", type="m.forwarded_room_key", processed=True,
                       since=since)["event"]
    assert forwarded["sender"] == c.bot.user_id
    fc = forwarded["content"]
    assert (fc["algorithm"], fc["room_id"], fc["session_id"], fc["sender_key"],
            fc["sender_claimed_ed25519_key"], fc["forwarding_curve25519_key_chain"]) == (
        MEGOLM, c.room, session, c.curve25519, c.ed25519, [])
    fields = {"device_id": a.device_id, "request_id": ask["request_id"], "room_id": c.room,
              "session_id": session}
    for line in ("Received key request", "Accepting key request for shared session",
                 "Successfully sent forwarded group session"):
        t.wait_line(crypto("DBG", line, **fields), start=mark)

    # The bot's own device (its user's other client can claim to be it) is
    # ignored, and so is a cancellation: neither gets an answer. The
    # refusals that follow show that nothing went out for them.
    pmark, mark = proxy.mark(), t.mark()
    c.bot.client.client("PUT", f"/sendToDevice/m.room_key_request/own{mark}", {
        "messages": {c.bot.user_id: {c.device_id: key_request(c.device_id, session,
                                                              c.curve25519, c.room)}}})
    t.wait_line(crypto("DBG", "Ignoring key request from ourselves"), start=mark)
    a.call("send_to_device", event_type="m.room_key_request", user_id=c.bot.user_id,
           device_id=c.device_id,
           content=key_request(a.device_id, session, c.curve25519, c.room, "request_cancellation"))

    # Devices the session never went to: another device of the peer's user,
    # and another device of the bot's own user, which nobody verified.
    refusals = [
        (c.alice, "m.unauthorised", NOT_RECIPIENT, "Rejecting key request for unshared session"),
        (c.bot, "m.unverified", "This device does not share keys to unverified devices",
         "Rejecting key request from untrusted device"),
    ]
    expected_puts = []
    for user, code, reason, line in refusals:
        other = make_peer(user)
        request = key_request(other.device_id, session, c.curve25519, c.room)
        other.call("send_to_device", event_type="m.room_key_request", user_id=c.bot.user_id,
                   device_id=c.device_id, content=request)
        notice = {"room_id": c.room, "algorithm": MEGOLM, "session_id": session,
                  "sender_key": c.curve25519, "code": code, "reason": reason}
        for kind in ("m.room_key.withheld", "org.matrix.room_key.withheld"):
            seen = other.call("wait_to_device", type=kind, processed=False)["event"]
            assert (seen["sender"], seen["content"]) == (c.bot.user_id, notice), code
            expected_puts.append((kind, {user.user_id: {other.device_id: notice}}))
        t.wait_line(lambda l: l.message == line and l.fields.get("device_id") == other.device_id
                    and l.fields.get("request_id") == request["request_id"], start=mark)
        assert [e for e in other.call("to_device")["processed"]
                if e["type"] == "m.forwarded_room_key"] == [], code
    # What went out: the two notices for each refusal, nothing else.
    sent = [(e.to_device[0], e.json["messages"]) for e in proxy.to_device_requests(start=pmark)]
    assert sent == expected_puts


# -- Olm session repair ---------------------------------------------------------


def corrupt_olm_from(sender_key: str, own_key: str, corrupted: list, on: threading.Event):
    """A sync-reply change that, while `on` is set, breaks the MAC of every
    Olm message from that key (its last byte), noting each body it changed.
    (A long poll that arrived while the rule was there keeps it for its
    reply, so the rule stays and the switch turns it off.)"""
    def change(reply):
        if not on.is_set():
            return
        for ev in reply.get("to_device", {}).get("events", []):
            content = ev.get("content", {})
            mine = content.get("ciphertext", {}).get(own_key)
            if ev.get("type") == "m.room.encrypted" and content.get("sender_key") == sender_key \
                    and mine:
                raw = bytearray(b64decode(mine["body"]))
                raw[-1] ^= 0x01
                mine["body"] = unpadded_b64(bytes(raw))
                corrupted.append(mine["type"])
    return change


def test_broken_olm_message_starts_one_repair_an_hour(run_tandril, proxy, make_peer, bot, alice,
                                                     tmp_path):
    db = str(tmp_path / "bot.db")
    t = started(run_tandril(bot, database=db, debug=True), proxy)
    device_id, curve25519, _ = own_device(proxy)
    # A peer that has never exchanged an Olm message with the bot.
    a = make_peer(alice)
    a.call("wait_device", user_id=bot.user_id, device_id=device_id)
    corrupted: list = []
    breaking = threading.Event()
    breaking.set()
    proxy.rewrite_json(SYNC_PATH, corrupt_olm_from(a.curve25519, curve25519, corrupted, breaking),
                       method="GET")

    def ping(n: int):
        a.call("send_to_device", event_type="org.example.ping", user_id=bot.user_id,
               device_id=device_id, content={"n": n}, encrypt=True)

    def failed(start: int):
        line = t.wait_line(lambda l: l.message == "Failed to decrypt to-device event",
                           start=start)
        assert (line.level, line.fields["sender"]) == ("ERR", alice.user_id), t.transcript()
        return line

    mark, pmark, since = t.mark(), proxy.mark(), len(a.call("to_device")["received"])
    ping(1)
    failed(mark)
    t.wait_line(crypto("DBG", "Creating new Olm session", device_id=a.device_id,
                       sender_key=a.curve25519, user_id=alice.user_id), start=mark)
    # A new session with a freshly claimed one-time key of the peer's, and
    # an "m.dummy" over it that the peer receives.
    claim = proxy.wait_for(lambda e: e.path == "/_matrix/client/v3/keys/claim", start=pmark,
                           done=True)
    assert claim.json["one_time_keys"] == {alice.user_id: {a.device_id: "signed_curve25519"}}
    dummy = a.call("wait_to_device", type="m.room.encrypted", processed=False,
                   sender=bot.user_id, since=since)["event"]
    assert (dummy["sender_key"], dummy["algorithm"]) == (curve25519, OLM)
    assert dummy["content"]["ciphertext"][a.curve25519]["type"] == 0
    a.call("wait_to_device", type="m.dummy", processed=True, sender=bot.user_id)
    [put] = proxy.to_device_requests("m.room.encrypted", pmark)
    assert list(put.json["messages"]) == [alice.user_id]
    assert list(put.json["messages"][alice.user_id]) == [a.device_id]

    # Broken again within the hour: no second repair.
    mark, pmark = t.mark(), proxy.mark()
    ping(2)
    failed(mark)
    t.wait_line(lambda l: l.message == "Not creating new Olm session as it was already "
                "recreated recently" and "previous_recreation" in l.fields, start=mark)
    assert proxy.to_device_requests(start=pmark) == []
    assert [e for e in proxy.snapshot()[pmark:] if e.path.endswith("/keys/claim")] == []

    # Nor after a restart, which forgets the time of the last repair: the
    # session the repair made is less than an hour old.
    t.end_input()
    assert t.wait_exit(30) == 0, t.transcript()
    pmark = proxy.mark()
    t = run_tandril(bot, database=db, debug=True)
    t.wait_line(NOW_RUNNING, 60)
    wait_idle(t, proxy, pmark, 60)
    ping(3)
    failed(0)
    t.wait_line(lambda l: l.message == "Not creating new Olm session as it was already "
                "recreated recently" and "last_created_at" in l.fields)
    assert proxy.to_device_requests(start=pmark) == []
    assert len(corrupted) == 3

    # Unbroken, the peer's messages are decrypted again.
    breaking.clear()
    mark = t.mark()
    ping(4)
    t.wait_line(lambda l: l.message == "Unhandled encrypted to-device event"
                and l.fields.get("decrypted_type") == "org.example.ping", start=mark)
    assert messages(t, "Failed to decrypt to-device event", mark) == []
    assert len(corrupted) == 3


# -- forwarded keys -------------------------------------------------------------


def test_forwarded_key_nobody_asked_for_is_dropped(chat, peer_proxy, run_tandril):
    """The peer forwards a key to the bot's device because the bot's user
    asked for it from another client: the bot itself never asked, so the
    key is dropped, and the event it would open waits for the bot's own
    request, whose answer is taken."""
    c, a, proxy = chat, chat.peer, chat.proxy
    pmark = stop(c)
    ppmark = peer_proxy.mark()
    peer_proxy.swallow_to_device("m.room.encrypted", times=1)
    sent = a.send_text(c.room, "opened by the second forward")
    session = sent["session_id"]
    c.bot.client.client("PUT", f"/sendToDevice/m.room_key_request/other{pmark}", {
        "messages": {c.alice.user_id: {a.device_id: key_request(c.device_id, session,
                                                                 a.curve25519, c.room)}}})
    # The peer's answer (the swallowed room key came first).
    puts = peer_proxy.wait_until(lambda _: (
        lambda p: p if len(p) == 2 and p[1].t_done is not None else None)(
            peer_proxy.to_device_requests("m.room.encrypted", ppmark)),
        what="the peer's answer to the request")
    assert [(e.outcome, e.status) for e in puts] == [("injected", 200), ("forwarded", 200)]
    assert list(puts[1].json["messages"][c.bot.user_id]) == [c.device_id]

    t = run_again(run_tandril, c, pmark)
    dropped = t.wait_line(
        lambda l: l.message == "Dropping forwarded room key that was not requested or not "
        "from a trusted device")
    assert dropped.level == "WRN"
    assert {k: dropped.fields.get(k) for k in ("sender", "forwarder_key", "sender_key",
                                               "session_id", "room_id")} == {
        "sender": c.alice.user_id, "forwarder_key": a.curve25519, "sender_key": a.curve25519,
        "session_id": session, "room_id": c.room}
    texts = t.texts()
    assert texts.index(dropped.text) < texts.index(short_wait(sent["event_id"], session))
    t.wait_line(received(c.alice.user_id, sent["event_id"], "opened by the second forward"),
                timeout=20)
    assert messages(t, "Received forwarded inbound group session", session_id=session)
    assert texts.index(dropped.text) < t.texts().index(long_wait(sent["event_id"], session))
