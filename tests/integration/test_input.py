"""The input loop against the real homeserver: typed and piped lines as
messages, lines without a room in use, sends that the homeserver refuses or
never answers, encrypted rooms, and the ways the program ends (end of input,
Ctrl-C at the prompt, the interrupt signal during a send) while a long poll
or a join is held."""

from __future__ import annotations

import re
import signal
import time

import pytest

from console import expect
from scenario import (NO_ROOM_PROMPT, NO_ROOM_YET, invite_bot, sends, started,
                      wait_idle)

EVENT_SENT = re.compile(r"INF Event sent event_id=(\$[A-Za-z0-9_\-+/=.:]+)")
LINES = ["hello world", "  leading and trailing  ", "", "tab\there", "quotes \"and\" é"]


@pytest.mark.parametrize("tty", [True, False], ids=["terminal", "pipe"])
def test_lines_arrive_as_text_messages(run_tandril, proxy, bot, alice, tty):
    t = started(run_tandril(bot, tty=tty), proxy)
    room = invite_bot(t, proxy, alice, bot)
    pmark = proxy.mark()
    sent = []
    for line in LINES:
        mark = t.mark()
        t.send_line(line)
        ok = t.wait_line(EVENT_SENT, start=mark)
        sent.append(EVENT_SENT.fullmatch(ok.text).group(1))
        if tty:
            assert f"{room}> {line.replace(chr(9), '    ')}".rstrip(" ") in t.other

    # What reached the other user: exactly the text message of each line.
    by_id = {e["event_id"]: e for e in alice.client.messages(room, limit=20)}
    for event_id, line in zip(sent, LINES):
        assert by_id[event_id]["sender"] == bot.user_id
        assert by_id[event_id]["type"] == "m.room.message"
        assert by_id[event_id]["content"] == {"msgtype": "m.text", "body": line}

    # What went over the wire: two members in this order, one PUT per line.
    puts = sends(proxy, pmark)
    assert len(puts) == len(LINES)
    counters = []
    for put, line in zip(puts, LINES):
        assert list(put.json.items()) == [("msgtype", "m.text"), ("body", line)]
        room_seg, event_type, txn = re.fullmatch(
            r"/_matrix/client/v3/rooms/([^/]+)/send/([^/]+)/([^/]+)", put.path).groups()
        assert (room_seg, event_type) == (room, "m.room.message")
        m = re.fullmatch(r"(.+)_(\d+)_(\d+)", txn)
        assert m, txn
        assert abs(int(m.group(2)) - time.time_ns()) < 300 * 10**9
        counters.append(int(m.group(3)))
    assert counters == sorted(set(counters))
    assert len({re.fullmatch(r"(.+)_\d+_\d+", p.path.rsplit("/", 1)[1]).group(1) for p in puts}) == 1

    # The bot's own messages come back in the sync like any other.
    t.wait_line(expect("INF", "Received message", sender=bot.user_id, type="m.room.message",
                       id=sent[0], body=LINES[0]))
    t.end_input()
    assert t.wait_exit(10) == 0


def test_piped_lines_before_any_room_are_refused(run_tandril, proxy, bot):
    t = run_tandril(bot, tty=False)
    t.write("first\nsecond\n")
    t.end_input()
    assert t.wait_exit(30) == 0, t.transcript()
    texts = t.texts()
    assert "INF Now running" in texts
    assert [x for x in texts if x.startswith("ERR")] == [NO_ROOM_YET, NO_ROOM_YET]
    assert sends(proxy) == []


def test_typed_line_before_any_room_is_dropped_for_good(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    mark = t.mark()
    t.send_line("too early")
    t.wait_line(NO_ROOM_YET, start=mark)
    t.wait_prompt(NO_ROOM_PROMPT, timeout=5)
    assert f"{NO_ROOM_PROMPT}too early" in t.other
    room = invite_bot(t, proxy, alice, bot)
    wait_idle(t, proxy)
    assert sends(proxy) == []
    assert [e for e in alice.client.messages(room) if e["type"] == "m.room.message"] == []


def test_room_the_bot_has_left_refuses_each_line(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    mark = t.mark()
    alice.client.kick(room, bot.user_id)
    t.wait_line("INF Event TYPE=m.room.member", start=mark)
    wait_idle(t, proxy)
    t.wait_prompt(f"{room}> ", timeout=5)
    refusal = expect("ERR", "Failed to send event",
                     error=f"M_FORBIDDEN (HTTP 403): User {bot.user_id} not in room {room}")
    pmark = proxy.mark()
    for attempt in ("still here?", "hello?"):
        mark = t.mark()
        t.send_line(attempt)
        t.wait_line(refusal, start=mark)
        t.wait_prompt(f"{room}> ", timeout=5)
    assert [p.status for p in sends(proxy, pmark)] == [403, 403]
    assert "Event sent" not in [l.message for l in t.lines()]


@pytest.mark.parametrize("how", ["ctrl-d", "ctrl-c", "pipe", "sigterm", "sighup", "sigint"])
def test_shutdown_during_a_long_poll(run_tandril, proxy, bot, how):
    t = started(run_tandril(bot, tty=how != "pipe"), proxy)
    held = wait_idle(t, proxy, 0)
    mark, pmark = t.mark(), proxy.mark()
    t0 = time.monotonic()
    if how == "ctrl-d":
        t.end_input()
    elif how == "ctrl-c":
        t.write("not sent")
        t.wait_prompt(f"{NO_ROOM_PROMPT}not sent")
        t.interrupt()
    elif how.startswith("sig"):
        # A termination signal is the same orderly end, also at the prompt.
        t.send_signal(getattr(signal, how.upper()))
    else:
        t.end_input()
    assert t.wait_exit(10) == 0
    elapsed = t.t_exit - t0
    assert elapsed < 3, elapsed

    [canceled] = t.lines(mark)
    assert canceled.level == "WRN" and canceled.message == "Request canceled"
    assert canceled.fields["method"] == "GET"
    assert canceled.fields["url"] == proxy.url + held.target
    assert re.fullmatch(r"\d+", canceled.fields["req_id"])
    assert "status_code" not in canceled.fields
    assert canceled.field_order == sorted(canceled.field_order)
    assert proxy.wait_for(lambda e: e is held, done=True, timeout=5).outcome == "client-gone"
    assert proxy.snapshot()[pmark:] == []
    if how == "ctrl-d":
        assert f"{NO_ROOM_PROMPT}^D" in t.other
    elif how == "ctrl-c":
        assert f"{NO_ROOM_PROMPT}not sent^C" in t.other


@pytest.mark.parametrize("status, body, error", [
    (429, {"errcode": "M_LIMIT_EXCEEDED", "error": "Too Many Requests", "retry_after_ms": 500},
     "M_LIMIT_EXCEEDED (HTTP 429): Too Many Requests"),
    (502, b"", "HTTP 502"),
    (503, b"upstream down", "HTTP 503: upstream down"),
], ids=["rate-limited", "bad-gateway", "unavailable"])
def test_refused_send_is_reported_and_not_retried(run_tandril, proxy, bot, alice,
                                                  status, body, error):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    proxy.fail(r"/_matrix/client/v3/rooms/[^/]+/send/.*", status, body, method="PUT")
    pmark, mark = proxy.mark(), t.mark()
    t.send_line("try once")
    t.wait_line(expect("ERR", "Failed to send event", error=error), start=mark)
    t.send_line("and again")
    t.wait_line(EVENT_SENT, start=mark)
    assert [p.status for p in sends(proxy, pmark)] == [status, 200]
    bodies = [e["content"].get("body") for e in alice.client.messages(room)
              if e["type"] == "m.room.message"]
    assert bodies == ["and again"]


def test_send_without_a_reply_is_reported(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    invite_bot(t, proxy, alice, bot)
    proxy.drop(r"/_matrix/client/v3/rooms/[^/]+/send/.*", method="PUT")
    mark = t.mark()
    t.send_line("lost")
    failed = t.wait_line(lambda l: l.message == "Failed to send event", start=mark)
    assert failed.level == "ERR"
    assert failed.fields["error"].startswith("request error: ")
    request_failed = [l for l in t.lines(mark) if l.message == "Request failed"]
    assert [l.fields["method"] for l in request_failed] == ["PUT"]
    assert request_failed[0].fields["error"] == failed.fields["error"]


def test_shutdown_while_a_join_is_in_flight(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    proxy.delay(r"/_matrix/client/v3/rooms/[^/]+/join", 20, method="POST")
    mark = t.mark()
    room = alice.client.create_room(invite=[bot.user_id])
    proxy.wait_for(lambda e: e.path.endswith("/join"))
    t.end_input()
    assert t.wait_exit(10) == 0
    texts = t.texts(mark)
    canceled = [l for l in t.lines(mark) if l.message == "Request canceled"]
    assert canceled[0].fields["method"] == "POST"
    assert canceled[0].fields["url"].endswith("/join")
    failed = expect("ERR", "Failed to join room after invite",
                    error="request error: context canceled", room_id=room, inviter=alice.user_id)
    assert texts[texts.index(canceled[0].text) + 1] == failed
    # The sync loop may still try one more request, which the cancellation
    # ends at once.
    assert all(l.fields["url"].startswith(proxy.url + "/_matrix/client/v3/sync?")
               for l in canceled[1:])


@pytest.mark.parametrize("algorithm", ["m.megolm.v1.aes-sha2", "org.example.other"])
def test_line_in_a_room_with_encryption_settings(run_tandril, proxy, bot, alice, algorithm):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    alice.client.send_state(room, "m.room.encryption", {"algorithm": algorithm})
    t.wait_line("INF Event TYPE=m.room.encryption")
    wait_idle(t, proxy)
    pmark, mark = proxy.mark(), t.mark()
    t.send_line("secret words")
    done = t.wait_line(lambda l: l.message in ("Event sent", "Failed to send event"), start=mark)
    plain = [e for e in alice.client.messages(room)
             if e["type"] == "m.room.message" and e["sender"] == bot.user_id]
    types = [p.path.split("/")[-2] for p in sends(proxy, pmark)]
    if algorithm == "m.megolm.v1.aes-sha2":
        # Never in the clear: encrypted, or not sent at all.
        assert plain == []
        assert "m.room.message" not in types
        assert all("secret words" not in p.body.decode() for p in sends(proxy, pmark))
        if done.message == "Event sent":
            assert types == ["m.room.encrypted"]
    else:
        assert done.text.startswith("INF Event sent event_id=")
        assert types == ["m.room.message"]
        assert [e["content"] for e in plain] == [{"msgtype": "m.text", "body": "secret words"}]


def test_interrupt_key_while_a_line_is_being_sent_shuts_down(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    invite_bot(t, proxy, alice, bot)
    proxy.delay(r"/_matrix/client/v3/rooms/[^/]+/send/.*", 20, method="PUT")
    mark, pmark = t.mark(), proxy.mark()
    t.send_line("slow")
    proxy.wait_for(lambda e: e.method == "PUT", start=pmark)
    # No read is in progress, so the terminal is in its normal mode and the
    # interrupt key is the terminal's interrupt signal: the send is cancelled
    # and the program shuts down as at the end of input.
    t.interrupt()
    assert t.wait_exit(10) == 0, t.transcript()
    lines = t.lines(mark)
    assert "Event sent" not in [l.message for l in lines]
    [failed] = [l for l in lines if l.message == "Failed to send event"]
    assert failed.fields["error"] == "request error: context canceled"
    # The terminal echoes the key as "^C" before the first line after it: the
    # cancelled send's request line.
    assert any(o.startswith("^C") and " WRN Request canceled " in o and " method=PUT " in o
               for o in t.other), t.transcript()
    assert [l.fields["method"] for l in lines if l.message == "Request canceled"] == ["GET"]
