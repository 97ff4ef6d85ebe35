"""The encrypting peer itself (matrix-js-sdk with its Rust cryptography),
against the real Synapse: two users and one user with two devices exchange
encrypted messages, to-device events arrive raw and processed, device keys
are checked; and the first scenario against tandril, whose device keys the
peer reads and checks."""

from __future__ import annotations

import base64

import pytest
from nacl.signing import SigningKey

from fault_proxy import FaultProxy
from peer import PeerError
from scenario import login_exchanges, started

MEGOLM = "m.megolm.v1.aes-sha2"
OLM = "m.olm.v1.curve25519-aes-sha2"


def test_two_users_exchange_encrypted_messages(make_peer, alice, bot):
    a = make_peer(alice)
    b = make_peer(bot)
    room = a.create_room(invite=[bot.user_id])
    b.call("join", room_id=room)
    a.call("wait_member", room_id=room, user_id=bot.user_id)

    sent = a.send_text(room, "hello from alice")
    assert sent["encrypted"] is True and sent["session_id"]
    got = b.wait_message(room_id=room, body="hello from alice")
    assert (got["event_id"], got["sender"], got["encrypted"], got["decrypted"]) == (
        sent["event_id"], alice.user_id, True, True)
    assert got["wire_type"] == "m.room.encrypted" and got["type"] == "m.room.message"
    assert got["session_id"] == sent["session_id"]
    assert (got["sender_key"], got["sender_device_id"], got["claimed_ed25519"]) == (
        a.curve25519, a.device_id, a.ed25519)
    assert got["failure"] is None

    back = b.send_text(room, "hello from bot")
    reply = a.wait_message(room_id=room, sender=bot.user_id)
    assert (reply["event_id"], reply["body"], reply["session_id"]) == (
        back["event_id"], "hello from bot", back["session_id"])
    assert reply["sender_device_id"] == b.device_id

    # The room key reached the other side as a decrypted m.room_key from an
    # Olm message, and the inbound session is held from index 0.
    key = b.call("wait_to_device", type="m.room_key", processed=True)["event"]
    assert key["sender"] == alice.user_id
    assert key["content"]["session_id"] == sent["session_id"]
    assert key["content"]["room_id"] == room
    raw = b.call("to_device", type="m.room.encrypted")["received"]
    assert any(e["sender_key"] == a.curve25519 and e["algorithm"] == OLM for e in raw)
    inbound = b.call("sessions", room_id=room)["inbound"]
    assert {"session_id": sent["session_id"], "sender_key": a.curve25519,
            "first_known_index": 0} in [
        {k: s[k] for k in ("session_id", "sender_key", "first_known_index")} for s in inbound]


def test_one_user_with_two_devices(make_peer, alice, bot):
    first = make_peer(alice, device_id="ALICEONE")
    second = make_peer(alice, device_id="ALICETWO")
    other = make_peer(bot)
    assert (first.device_id, second.device_id) == ("ALICEONE", "ALICETWO")
    # Each device sees the other with a valid self-signature.
    seen = first.devices(alice.user_id)
    assert {d["device_id"]: d["signature_valid"] for d in seen["server"]} == {
        "ALICEONE": True, "ALICETWO": True}
    assert all(d["accepted"] for d in seen["server"])

    room = first.create_room(invite=[bot.user_id])
    other.call("join", room_id=room)
    first.call("wait_member", room_id=room, user_id=bot.user_id)
    second.call("wait_member", room_id=room, user_id=bot.user_id)
    first.call("wait_device", user_id=alice.user_id, device_id="ALICETWO")

    sent = first.send_text(room, "to bot and to my other device")
    for p in (second, other):
        got = p.wait_message(room_id=room, body="to bot and to my other device")
        assert (got["event_id"], got["sender_device_id"], got["sender_key"]) == (
            sent["event_id"], "ALICEONE", first.curve25519)

    second.call("wait_device", user_id=bot.user_id, device_id=other.device_id)
    second.call("wait_device", user_id=alice.user_id, device_id="ALICEONE")
    reply = second.send_text(room, "from the second device")
    assert reply["session_id"] != sent["session_id"]
    for p in (first, other):
        got = p.wait_message(room_id=room, body="from the second device")
        assert (got["sender"], got["sender_device_id"], got["session_id"]) == (
            alice.user_id, "ALICETWO", reply["session_id"])


def test_room_settings_and_session_rotation(make_peer, alice):
    a = make_peer(alice)
    room = a.create_room(rotation_period_msgs=2, rotation_period_ms=3600000, name="rotating")
    state = alice.client.client("GET", f"/rooms/{room}/state/m.room.encryption/")
    assert state == {"algorithm": MEGOLM, "rotation_period_ms": 3600000, "rotation_period_msgs": 2}
    sessions = [a.send_text(room, f"message {n}")["session_id"] for n in range(3)]
    assert sessions[0] == sessions[1] != sessions[2]
    a.call("discard_session", room_id=room)
    assert a.send_text(room, "after the discard")["session_id"] not in sessions
    plain = a.create_room(encrypted=False)
    clear = a.send_text(plain, "in the clear")
    assert (clear["encrypted"], clear["session_id"]) == (False, None)


@pytest.fixture
def peer_proxy(synapse):
    """A proxy of the peer's own, apart from tandril's."""
    p = FaultProxy("127.0.0.1", synapse.port).start()
    yield p
    p.stop()


def test_to_device_events_arrive_raw_and_processed(make_peer, alice, bot):
    a = make_peer(alice)
    b = make_peer(bot)
    a.call("wait_device", user_id=bot.user_id, device_id=b.device_id)
    # An Olm message is accepted only from a device whose keys are known.
    b.call("wait_device", user_id=alice.user_id, device_id=a.device_id)
    withheld = {"algorithm": MEGOLM, "room_id": "!r:localhost", "session_id": "S", "sender_key": a.curve25519,
                "code": "m.unverified", "reason": "not verified"}
    # (type sent, content, encrypted, type received raw, type processed)
    cases = [
        ("org.example.plain", {"n": 1}, False, "org.example.plain", "org.example.plain"),
        ("m.room_key.withheld", withheld, False, "m.room_key.withheld", "m.room_key.withheld"),
        ("org.matrix.room_key.withheld", withheld, False, "org.matrix.room_key.withheld",
         "org.matrix.room_key.withheld"),
        ("m.room_key_request", {"action": "request", "requesting_device_id": a.device_id,
                                "request_id": "req1", "body": {
                                    "algorithm": MEGOLM, "room_id": "!r:localhost",
                                    "session_id": "S", "sender_key": a.curve25519}},
         False, "m.room_key_request", "m.room_key_request"),
        ("org.example.secret", {"n": 2}, True, "m.room.encrypted", "org.example.secret"),
    ]
    for event_type, content, encrypt, raw_type, processed_type in cases:
        mark = len(b.call("to_device")["received"])
        sent = a.call("send_to_device", event_type=event_type, user_id=bot.user_id,
                      device_id=b.device_id, content=content, encrypt=encrypt)
        assert sent["event_type"] == raw_type
        raw = b.call("wait_to_device", type=raw_type, processed=False, since=mark)["event"]
        assert raw["sender"] == alice.user_id
        done = b.call("wait_to_device", type=processed_type, processed=True)["event"]
        assert done["sender"] == alice.user_id, event_type
        if encrypt:
            assert (raw["algorithm"], raw["sender_key"]) == (OLM, a.curve25519)
            assert done["content"] == content
        else:
            assert raw["content"] == content
    keys = b.call("room_keys")["events"]
    assert {e["type"] for e in keys} == {"m.room_key.withheld", "org.matrix.room_key.withheld"}
    # What the sender put on the wire for each, in order.
    assert [r["event_type"] for r in a.call("sessions")["sent_to_device"]][-5:] == [
        c[3] for c in cases]


def test_undelivered_room_key_is_a_reported_decryption_failure(
        make_peer, peer_proxy, alice, bot):
    a = make_peer(alice, homeserver=peer_proxy.url)
    b = make_peer(bot)
    room = a.create_room(invite=[bot.user_id])
    b.call("join", room_id=room)
    a.call("wait_member", room_id=room, user_id=bot.user_id)
    a.call("wait_device", user_id=bot.user_id, device_id=b.device_id)
    mark = peer_proxy.mark()
    peer_proxy.swallow_to_device("m.room.encrypted")
    sent = a.send_text(room, "you will not read this")
    got = b.wait_message(room_id=room, event_id=sent["event_id"], failed=True)
    assert (got["decrypted"], got["body"], got["session_id"]) == (False, None, sent["session_id"])
    assert got["failure"]["code"] == "MEGOLM_UNKNOWN_INBOUND_SESSION_ID"
    [put] = peer_proxy.to_device_requests("m.room.encrypted", mark)
    assert put.outcome == "injected" and put.status == 200
    assert list(put.json["messages"]) == [bot.user_id]
    assert list(put.json["messages"][bot.user_id]) == [b.device_id]
    assert b.call("sessions", room_id=room)["inbound"] == []
    with pytest.raises(PeerError) as e:
        b.wait_message(timeout_ms=200, event_id=sent["event_id"])
    assert "timed out after 200 ms" in str(e.value)


def _change_bot_device(bot_user_id: str, case: str):
    def change(reply: dict) -> None:
        for device_id, keys in reply.get("device_keys", {}).get(bot_user_id, {}).items():
            if case == "other ed25519 key":
                keys["keys"][f"ed25519:{device_id}"] = base64.b64encode(
                    SigningKey.generate().verify_key.encode()).decode().rstrip("=")
            elif case == "algorithms reordered":
                keys["algorithms"].reverse()
    return change


@pytest.mark.parametrize("case", ["as served", "other ed25519 key", "algorithms reordered"])
def test_peer_checks_the_bots_device_keys(run_tandril, proxy, make_peer, peer_proxy, bot, alice,
                                          case):
    t = started(run_tandril(bot), proxy)
    upload = proxy.wait_for(lambda e: e.path == "/_matrix/client/v3/keys/upload"
                            and (e.json or {}).get("device_keys"), done=True)
    assert upload.status == 200, t.transcript()
    device_id = login_exchanges(proxy)[-1].response_json["device_id"]
    uploaded = upload.json["device_keys"]
    if case != "as served":
        peer_proxy.rewrite_json("/_matrix/client/v3/keys/query", _change_bot_device(bot.user_id, case),
                                method="POST")
    p = make_peer(alice, homeserver=peer_proxy.url)
    seen = p.devices(bot.user_id)

    [server] = seen["server"]
    assert server["device_id"] == device_id
    assert server["user_id"] == bot.user_id
    assert set(server["keys"]) == {f"curve25519:{device_id}", f"ed25519:{device_id}"}
    if case == "as served":
        assert server["algorithms"] == [MEGOLM, OLM]
        assert server["keys"] == uploaded["keys"]
        assert (server["signature_valid"], server["signature_error"], server["accepted"]) == (
            True, None, True)
        [device] = seen["devices"]
        assert (device["device_id"], device["keys"], device["algorithms"]) == (
            device_id, uploaded["keys"], [MEGOLM, OLM])
    else:
        # Our own check and the SDK's agree: the keys were not signed so.
        assert (server["signature_valid"], server["signature_error"], server["accepted"]) == (
            False, "signature does not verify", False)
        assert seen["devices"] == []
    assert t.returncode is None
