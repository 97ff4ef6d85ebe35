"""The harness itself, against the real Synapse and without tandril: the
server, the admin registration, the second user's client and the proxy's
faults. The scenarios rely on each of these behaving as shown here."""

from __future__ import annotations

import json
import re
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest

from console import Screen, expect, parse_log_line, quote
from matrix_client import MatrixClient, MatrixError


def raw_get(url: str, token: str | None = None, timeout: float = 10):
    req = urllib.request.Request(url)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_server_listens_on_loopback_and_registers_users(synapse, bot):
    status, body = raw_get(f"{synapse.base_url}/_matrix/client/versions")
    assert status == 200
    assert "v1.11" in json.loads(body)["versions"]
    assert synapse.base_url.startswith("http://127.0.0.1:")
    assert bot.user_id == f"@{bot.localpart}:localhost"
    assert bot.client.client("GET", "/account/whoami")["user_id"] == bot.user_id


def test_password_login_and_refusal(synapse, bot):
    c = MatrixClient(synapse.base_url)
    reply = c.login(bot.localpart, bot.password)
    assert reply["user_id"] == bot.user_id
    # Logging in again with the same device ID keeps the device.
    again = MatrixClient(synapse.base_url).login(bot.localpart, bot.password, reply["device_id"])
    assert again["device_id"] == reply["device_id"]
    with pytest.raises(MatrixError) as e:
        MatrixClient(synapse.base_url).login(bot.localpart, "wrong")
    assert (e.value.status, e.value.errcode, e.value.error) == (
        403, "M_FORBIDDEN", "Invalid username or password")


def test_second_user_client_rooms_messages_and_sync(alice, bot):
    room = alice.client.create_room(name="harness")
    alice.client.invite(room, bot.user_id)
    assert alice.client.membership(room, bot.user_id) == "invite"
    bot.client.sync()
    assert bot.client.join(room) == room
    assert alice.client.joined_members(room) == sorted([alice.user_id, bot.user_id])

    event_id = bot.client.send_text(room, "hello alice")
    ev = alice.client.wait_for_event(room, lambda e: e.get("event_id") == event_id)
    assert ev["sender"] == bot.user_id
    assert ev["content"] == {"msgtype": "m.text", "body": "hello alice"}
    assert [m["event_id"] for m in alice.client.messages(room, limit=1)] == [event_id]

    alice.client.kick(room, bot.user_id)
    with pytest.raises(MatrixError) as e:
        bot.client.send_text(room, "after the kick")
    assert (e.value.status, e.value.errcode) == (403, "M_FORBIDDEN")


def test_encrypted_room_has_the_encryption_state(alice):
    room = alice.client.create_room(encrypted=True)
    state = alice.client.client("GET", f"/rooms/{room}/state/m.room.encryption/")
    assert state == {"algorithm": "m.megolm.v1.aes-sha2"}


def test_revoked_device_token_is_refused_with_unknown_token(admin, synapse, bot):
    c = MatrixClient(synapse.base_url)
    c.login(bot.localpart, bot.password)
    assert c.device_id in [d["device_id"] for d in admin.client.admin_devices(bot.user_id)]
    admin.client.admin_delete_device(bot.user_id, c.device_id)
    with pytest.raises(MatrixError) as e:
        c.sync()
    assert (e.value.status, e.value.errcode, e.value.error) == (
        401, "M_UNKNOWN_TOKEN", "Invalid access token passed.")


def test_proxy_forwards_and_records(proxy, bot):
    c = MatrixClient(proxy.url, bot.client.access_token)
    first = c.sync()
    c.sync(timeout_ms=0)
    syncs = proxy.syncs()
    assert [s.params.get("since") for s in syncs] == [None, first["next_batch"]]
    assert syncs[1].query == [("timeout", "0"), ("since", first["next_batch"])]
    assert syncs[0].status == 200
    assert syncs[0].response_json["next_batch"] == first["next_batch"]
    assert syncs[0].headers["authorization"] == f"Bearer {bot.client.access_token}"

    room = c.create_room()
    create = proxy.wait_for(lambda e: e.path.endswith("/createRoom"), done=True)
    assert create.json == {"preset": "private_chat"}
    assert create.response_json == {"room_id": room}


def test_proxy_keeps_connections_alive(proxy, bot):
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        for _ in range(2):
            s.sendall(b"GET /_matrix/client/versions HTTP/1.1\r\nHost: x\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            header, _, body = head.partition(b"\r\n\r\n")
            length = int([l for l in header.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
            while len(body) < length:
                body += s.recv(4096)
            assert header.startswith(b"HTTP/1.1 200")
            assert "versions" in json.loads(body)
    assert len(proxy.snapshot()) == 2


def test_proxy_injects_statuses_then_forwards(proxy, bot):
    c = MatrixClient(proxy.url, bot.client.access_token)
    proxy.fail("/_matrix/client/v3/sync", 500, times=1)
    with pytest.raises(MatrixError) as e:
        c.sync()
    assert (e.value.status, e.value.body) == (500, b"")
    c.sync()  # the rule fired once
    proxy.fail("/_matrix/client/v3/sync", 502, {"errcode": "M_UNKNOWN", "error": "bad"})
    with pytest.raises(MatrixError) as e:
        c.sync()
    assert (e.value.status, e.value.errcode, e.value.error) == (502, "M_UNKNOWN", "bad")

    rule = proxy.unknown_token()
    for _ in range(2):
        with pytest.raises(MatrixError) as e:
            c.sync()
        assert (e.value.status, e.value.errcode) == (401, "M_UNKNOWN_TOKEN")
    proxy.remove_rule(rule)
    c.sync()
    # The outcome is recorded before the reply is written.
    assert [s.outcome for s in proxy.syncs()] == [
        "injected", "forwarded", "injected", "injected", "injected", "forwarded"]


def _exchange(s: socket.socket, request: bytes) -> bytes:
    """One request on a kept-alive connection; the reply's status line."""
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(body) < length:
        body += s.recv(4096)
    return head.split(b"\r\n")[0]


def test_proxy_records_the_outcome_before_the_client_sees_the_reply(proxy, bot):
    # As soon as a client has read a reply, the record of its exchange is
    # complete, without waiting: for injected and for forwarded replies.
    proxy.fail("/_matrix/client/v3/rooms/[^/]+/send/.*", 429,
               {"errcode": "M_LIMIT_EXCEEDED", "error": "Too Many Requests"}, times=None)
    injected = (b"PUT /_matrix/client/v3/rooms/!r:localhost/send/m.room.message/t HTTP/1.1\r\n"
                b"Host: x\r\nContent-Length: 2\r\n\r\n{}")
    forwarded = b"GET /_matrix/client/versions HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        for n in range(40):
            request, status = (injected, 429) if n % 2 else (forwarded, 200)
            assert _exchange(s, request).split(b" ")[1] == str(status).encode()
            last = proxy.snapshot()[-1]
            assert (last.index, last.status, last.t_done is not None) == (n, status, True)
            assert last.outcome == ("injected" if n % 2 else "forwarded")


def _other_ed25519(reply: dict, user_id: str) -> None:
    for device_id, keys in reply["device_keys"][user_id].items():
        keys["keys"][f"ed25519:{device_id}"] = "B" * 43


def test_proxy_rewrites_a_key_query_reply(proxy, bot, alice):
    c = MatrixClient(proxy.url, alice.client.access_token)
    rule = proxy.rewrite_json("/_matrix/client/v3/keys/query",
                              lambda reply: _other_ed25519(reply, bot.user_id), method="POST",
                              when=lambda e: bot.user_id in e.json["device_keys"])
    bot.client.client("POST", "/keys/upload", {"device_keys": {
        "user_id": bot.user_id, "device_id": bot.client.device_id,
        "algorithms": ["m.olm.v1.curve25519-aes-sha2"],
        "keys": {f"ed25519:{bot.client.device_id}": "A" * 43,
                 f"curve25519:{bot.client.device_id}": "C" * 43},
        "signatures": {bot.user_id: {f"ed25519:{bot.client.device_id}": "S" * 86}}}})
    seen = c.query_keys([bot.user_id])[bot.user_id][bot.client.device_id]
    assert seen["keys"] == {f"ed25519:{bot.client.device_id}": "B" * 43,
                            f"curve25519:{bot.client.device_id}": "C" * 43}
    assert seen["signatures"] == {bot.user_id: {f"ed25519:{bot.client.device_id}": "S" * 86}}
    # Only the matching queries are changed.
    assert c.query_keys([alice.user_id]) == alice.client.query_keys([alice.user_id])
    assert rule.hits == 1


def test_proxy_swallows_to_device_events_of_one_type_and_records_them(proxy, bot, alice):
    c = MatrixClient(proxy.url, alice.client.access_token)
    bot.client.sync()
    proxy.swallow_to_device("m.room.encrypted")
    messages = {bot.user_id: {bot.client.device_id: {"n": 1}}}
    for event_type, txn in [("m.room.encrypted", "t1"), ("org.example.kept", "t2"),
                            ("m.room.encrypted", "t3")]:
        assert c.client("PUT", f"/sendToDevice/{event_type}/{txn}", {"messages": messages}) == {}
    reqs = proxy.to_device_requests()
    assert [(r.to_device, r.outcome, r.status) for r in reqs] == [
        (("m.room.encrypted", "t1"), "injected", 200), (("org.example.kept", "t2"), "forwarded", 200),
        (("m.room.encrypted", "t3"), "injected", 200)]
    assert all(r.json == {"messages": messages} for r in reqs)
    assert [r.to_device[1] for r in proxy.to_device_requests("m.room.encrypted")] == ["t1", "t3"]
    # Only the forwarded one reaches the recipient.
    got = bot.client.sync()["to_device"]["events"]
    assert [(e["type"], e["content"]) for e in got] == [("org.example.kept", {"n": 1})]


def test_proxy_replays_a_request_straight_to_the_homeserver(proxy, bot):
    c = MatrixClient(proxy.url, bot.client.access_token)
    since = c.sync()["next_batch"]
    result = {}
    poller = threading.Thread(target=lambda: result.update(c.sync(timeout_ms=20000)))
    poller.start()
    held = proxy.wait_for_sync(poll_timeout="20000")
    # The same request with timeout 0 comes back at once, unrecorded,
    # while the long poll is still held.
    status, body = proxy.replay(held, {"timeout": "0"}, timeout=10)
    assert status == 200 and "next_batch" in json.loads(body)
    assert held.t_done is None and len(proxy.snapshot()) == 2
    assert held.params["since"] == since
    bot.client.create_room()   # ends the long poll
    poller.join(30)
    assert "rooms" in result
    assert proxy.wait_until(lambda exchanges: all(e.t_done for e in exchanges), timeout=5)


def test_proxy_delays_and_drops(proxy, bot):
    c = MatrixClient(proxy.url, bot.client.access_token)
    proxy.delay("/_matrix/client/v3/sync", 1.0)
    t0 = time.monotonic()
    c.sync()
    assert time.monotonic() - t0 >= 1.0

    proxy.drop("/_matrix/client/v3/sync")
    with pytest.raises((urllib.error.URLError, ConnectionError)):
        c.sync()
    assert proxy.syncs()[-1].outcome == "dropped"


def test_proxy_rewrites_replies_also_of_held_requests(proxy, bot):
    c = MatrixClient(proxy.url, bot.client.access_token)
    c.sync()
    result = {}

    def poll():
        result["reply"] = c.sync(timeout_ms=10000)

    poller = threading.Thread(target=poll)
    poller.start()
    proxy.wait_for_sync(poll_timeout="10000")
    proxy.rewrite("/_matrix/client/v3/sync",
                  lambda body: json.dumps({**json.loads(body), "rewritten": True}).encode())
    bot.client.create_room()   # wakes the long poll
    poller.join(20)
    assert result["reply"]["rewritten"] is True


def test_proxy_becomes_unreachable_and_comes_back(proxy, bot):
    c = MatrixClient(proxy.url, bot.client.access_token)
    port = proxy.port
    proxy.set_reachable(False)
    with pytest.raises(urllib.error.URLError) as e:
        c.sync()
    assert isinstance(e.value.reason, ConnectionRefusedError)
    proxy.set_reachable(True)
    assert proxy.port == port
    c.sync()


def test_proxy_notices_a_client_that_hangs_up(proxy, bot):
    c = MatrixClient(proxy.url, bot.client.access_token)
    since = c.sync()["next_batch"]
    s = socket.create_connection(("127.0.0.1", proxy.port))
    s.sendall(f"GET /_matrix/client/v3/sync?since={since}&timeout=30000 HTTP/1.1\r\n"
              f"Host: x\r\nAuthorization: Bearer {bot.client.access_token}\r\n\r\n".encode())
    held = proxy.wait_for_sync(poll_timeout="30000")
    s.close()
    ex = proxy.wait_for(lambda e: e is held, done=True, timeout=5)
    assert ex.outcome == "client-gone"


def test_console_screen_and_log_lines():
    s = Screen()
    # A prompt, then a log line written above it by erase, write, redraw.
    done = s.feed("[no room]> hi\x1b[J\x1b[2K\rDec  5 14:03:27 INF Event sent event_id=$e1\r\n"
                  "[no room]> hi\b")
    assert done == ["Dec  5 14:03:27 INF Event sent event_id=$e1"]
    assert s.row == "[no room]> hi"
    line = parse_log_line(done[0])
    assert (line.time, line.level, line.message, line.fields) == (
        "Dec  5 14:03:27", "INF", "Event sent", {"event_id": "$e1"})
    assert line.text == expect("INF", "Event sent", event_id="$e1")

    text = expect("INF", "Received message", sender="@a:b", type="m.room.message",
                  id="$x", body='say "hi"\n\\ é')
    assert text == ('INF Received message body="say \\"hi\\"\\n\\\\ é" id=$x '
                    'sender=@a:b type=m.room.message')
    assert parse_log_line("Dec  5 14:03:27 " + text).fields["body"] == 'say "hi"\n\\ é'
    assert expect("ERR", "Failed", room_id="!r", error="a b", TYPE="t") == \
        'ERR Failed error="a b" TYPE=t room_id=!r'
    assert quote("") == "" and quote("a=b") == "a=b" and quote("tab\t") == '"tab\\t"'
