"""The sync task against the real homeserver: invitations, received
messages and the prompt, and the failures the loop retries or ends on."""

from __future__ import annotations

import json
import re

import pytest

from console import expect
from scenario import invite_bot, login_exchanges, started, wait_idle

SYNC_URL = re.compile(r"/_matrix/client/v3/sync\?.*")


def break_body(reply: bytes, text: str) -> bytes:
    """A sync reply in which the message bodies equal to `text` are a number."""
    data = json.loads(reply)
    for room in data.get("rooms", {}).get("join", {}).values():
        for ev in room.get("timeline", {}).get("events", []):
            if ev.get("content", {}).get("body") == text:
                ev["content"]["body"] = 5
    return json.dumps(data).encode()


def received(sender: str, event_id: str, body: str) -> str:
    return expect("INF", "Received message", sender=sender, type="m.room.message",
                  id=event_id, body=body)


def test_invitation_is_accepted_and_names_the_room_in_the_prompt(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    mark, pmark = t.mark(), proxy.mark()
    room = alice.client.create_room(invite=[bot.user_id])
    line = t.wait_line(expect("INF", "Joined room after invite", inviter=alice.user_id,
                              room_id=room), start=mark)
    t.wait_prompt(f"{room}> ")
    # The invitation's member event is announced before the join.
    texts = t.texts(mark)
    assert texts.index("INF Event TYPE=m.room.member") < texts.index(line.text)
    [join] = [e for e in proxy.snapshot()[pmark:] if e.method == "POST" and e.path.endswith("/join")]
    assert join.path == f"/_matrix/client/v3/rooms/{room}/join"
    assert join.body == b"{}"
    assert join.headers["content-type"] == "application/json"
    assert alice.client.joined_members(room) == sorted([alice.user_id, bot.user_id])
    # The response that carries the join lists the room as joined, with the
    # invitation in its timeline: that is history and joins nothing.
    wait_idle(t, proxy, join.index + 1)
    assert [e.path for e in proxy.snapshot()[pmark:] if e.path.endswith("/join")] == [join.path]
    assert [l.text for l in t.lines() if l.message == "Joined room after invite"] == [line.text]


def test_invitations_for_others_and_own_joins_are_not_accepted(
        run_tandril, proxy, bot, alice, make_user):
    carol = make_user("carol")
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    other = alice.client.create_room()

    mark, pmark = t.mark(), proxy.mark()
    alice.client.invite(room, carol.user_id)
    note = alice.client.send_text(room, "carol is invited")
    t.wait_line(received(alice.user_id, note, "carol is invited"), start=mark)
    wait_idle(t, proxy)
    # The invitation of another user shows as an event only.
    assert t.texts(mark) == ["INF Event TYPE=m.room.member", "INF Event TYPE=m.room.message",
                             received(alice.user_id, note, "carol is invited")]
    assert alice.client.membership(room, carol.user_id) == "invite"
    assert [e for e in proxy.snapshot()[pmark:] if e.path.endswith("/join")] == []
    assert alice.client.membership(other, bot.user_id) is None


def test_received_messages_are_logged_and_move_the_room_in_use(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    first = invite_bot(t, proxy, alice, bot)
    second = invite_bot(t, proxy, alice, bot)
    t.wait_prompt(f"{second}> ", timeout=5)

    for room, body in [(first, "hello there"), (second, "two\nlines, é and \"quotes\""),
                       (first, "plain")]:
        mark = t.mark()
        event_id = alice.client.send_text(room, body)
        t.wait_line(received(alice.user_id, event_id, body), start=mark)
        t.wait_prompt(f"{room}> ")
        assert t.texts(mark)[:2] == ["INF Event TYPE=m.room.message",
                                     received(alice.user_id, event_id, body)]
    assert t.texts(mark)[1] == (f"INF Received message body=plain id={event_id} "
                                f"sender={alice.user_id} type=m.room.message")


def test_sync_500_is_retried_after_ten_seconds_quietly(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    held = wait_idle(t, proxy)
    proxy.fail("/_matrix/client/v3/sync", 500, {"errcode": "M_UNKNOWN", "error": "Internal error"},
               when=lambda e: e.index > held.index)
    wake = alice.client.send_text(room, "wake up")
    t.wait_line(received(alice.user_id, wake, "wake up"))
    failed = proxy.wait_for(lambda e: e.is_sync() and e.outcome == "injected", done=True)
    after_failure = t.mark()
    retry = proxy.wait_for_sync(start=failed.index + 1, timeout=20)
    gap = retry.t_request - failed.t_done
    assert 9.9 <= gap <= 14, gap
    # The retry asks for an immediate answer from the same position.
    assert retry.params["timeout"] == "0"
    assert retry.params["since"] == failed.params["since"]
    assert t.texts(after_failure) == []      # nothing at info level about the failure
    # Syncing goes on.
    after = alice.client.send_text(room, "after the failure")
    t.wait_line(received(alice.user_id, after, "after the failure"))
    assert not any(l.message.startswith("Request") for l in t.lines())


def test_unreachable_homeserver_while_running_and_recovery(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    wait_idle(t, proxy)
    mark = t.mark()
    proxy.set_reachable(False)
    failures = []
    for n in (1, 2):
        failures.append(t.wait_line(lambda l: l.message == "Request failed"
                                    and l not in failures, start=mark, timeout=20))
    for line in failures:
        assert line.level == "ERR"
        assert line.field_order[0] == "error" and line.field_order[1:] == sorted(line.field_order[1:])
        assert line.fields["error"].startswith("request error: ")
        assert line.fields["method"] == "GET"
        assert SYNC_URL.fullmatch(line.fields["url"][len(proxy.url):])
        assert "status_code" not in line.fields
    assert 9.9 <= failures[1].at - failures[0].at <= 14
    assert [l.message for l in t.lines(mark)] == ["Request failed", "Request failed"]

    pmark = proxy.mark()
    proxy.set_reachable(True)
    back = proxy.wait_for_sync(start=pmark, timeout=20)
    assert back.params["timeout"] == "0"
    event_id = alice.client.send_text(room, "you are back")
    t.wait_line(received(alice.user_id, event_id, "you are back"), start=mark)
    assert t.returncode is None


def test_revoked_token_ends_the_program_with_status_2(run_tandril, proxy, bot, alice, admin):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    held = wait_idle(t, proxy)
    device_id = login_exchanges(proxy)[-1].response_json["device_id"]
    admin.client.admin_delete_device(bot.user_id, device_id)
    alice.client.send_text(room, "wake the long poll")
    refused = proxy.wait_for(lambda e: e.is_sync() and e.status == 401, start=held.index + 1,
                             done=True, timeout=40)
    assert refused.response_json["errcode"] == "M_UNKNOWN_TOKEN"
    assert t.wait_exit(10) == 2
    report = [l for l in t.stderr.splitlines() if l.strip()][-1]
    assert "M_UNKNOWN_TOKEN (HTTP 401): Invalid access token passed." in report, t.transcript()
    assert report.endswith("M_UNKNOWN_TOKEN (HTTP 401): Invalid access token passed.")
    # It ends at once, without the 10-second retry wait.
    assert t.t_exit - refused.t_done < 5
    assert [e for e in proxy.snapshot()[refused.index + 1:] if e.is_sync()] == []


def test_refused_join_is_logged_and_not_retried(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    proxy.fail(r"/_matrix/client/v3/rooms/[^/]+/join", 403,
               {"errcode": "M_FORBIDDEN", "error": "You are not invited to this room."},
               method="POST")
    mark = t.mark()
    room = alice.client.create_room(invite=[bot.user_id])
    t.wait_line(expect("ERR", "Failed to join room after invite",
                       error="M_FORBIDDEN (HTTP 403): You are not invited to this room.",
                       room_id=room, inviter=alice.user_id), start=mark)
    wait_idle(t, proxy)
    t.wait_prompt("[no room]> ", timeout=5)
    assert len([e for e in proxy.snapshot() if e.path.endswith("/join")]) == 1
    assert alice.client.membership(room, bot.user_id) == "invite"


def test_first_start_in_rooms_dispatches_their_history(run_tandril, proxy, bot, alice):
    # The account is in two rooms with history before tandril first starts.
    rooms = []
    for n in (1, 2):
        room = alice.client.create_room(invite=[bot.user_id])
        bot.client.join(room)
        rooms.append((room, alice.client.send_text(room, f"history {n}")))
    t = started(run_tandril(bot), proxy)
    first = proxy.syncs()[0]
    assert "since" not in first.params and first.params["timeout"] == "0"
    got = [l for l in t.lines() if l.message == "Received message"]
    assert sorted((l.fields["id"], l.fields["body"]) for l in got) == sorted(
        (event_id, f"history {n}") for n, (_, event_id) in enumerate(rooms, 1))
    room_of = {event_id: room for room, event_id in rooms}
    t.wait_prompt(f"{room_of[got[-1].fields['id']]}> ", timeout=5)


@pytest.mark.parametrize("case", ["unknown type", "message with a state key", "number as body"])
def test_events_that_are_no_received_messages(run_tandril, proxy, bot, alice, case):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    mark = t.mark()
    if case == "unknown type":
        alice.client.send(room, "org.example.custom", {"anything": 1})
        shown = ["INF Event TYPE=org.example.custom"]
    elif case == "message with a state key":
        alice.client.send_state(room, "m.room.message", {"msgtype": "m.text", "body": "state"})
        shown = ["INF Event TYPE=m.room.message"]
    else:
        # Content that does not parse as message content is dropped silently.
        # The homeserver refuses such content, so the proxy changes it on
        # the way to tandril.
        proxy.rewrite("/_matrix/client/v3/sync", lambda body: break_body(body, "to be broken"))
        alice.client.send_text(room, "to be broken")
        shown = []
    # A plain message after it shows that the event before it was dispatched.
    marker = alice.client.send_text(room, "marker")
    t.wait_line(received(alice.user_id, marker, "marker"), start=mark)
    assert t.texts(mark) == shown + ["INF Event TYPE=m.room.message",
                                     received(alice.user_id, marker, "marker")]


def test_slow_sync_reply_is_warned_about(run_tandril, proxy, bot, tmp_path):
    db = str(tmp_path / "slow.db")
    t = started(run_tandril(bot, database=db), proxy)
    t.end_input()
    assert t.wait_exit(10) == 0
    # On the restart the first sync has a since token and timeout 0: a reply
    # after more than 10 s is unusually long.
    mark = proxy.mark()
    proxy.delay("/_matrix/client/v3/sync", 10.5, when=lambda e: e.index >= mark)
    t2 = run_tandril(bot, database=db)
    warn = t2.wait_line(lambda l: l.message == "Sync request took unusually long", timeout=30)
    slow = proxy.syncs(mark)[0]
    assert warn.level == "WRN"
    assert sorted(warn.fields) == ["duration", "since", "timeout"]
    assert warn.fields["since"] == slow.params["since"]
    assert warn.fields["timeout"] == "0"
    assert 10500 <= float(warn.fields["duration"]) < 20000
    wait_idle(t2, proxy)
    assert t2.returncode is None


def test_two_invitations_in_one_response_are_both_accepted(run_tandril, proxy, bot, alice):
    # Invited before the first start: the initial sync carries both.
    rooms = {alice.client.create_room(invite=[bot.user_id]) for _ in range(2)}
    t = started(run_tandril(bot), proxy)
    first = proxy.syncs()[0]
    assert set(first.response_json["rooms"]["invite"]) == rooms
    joins = [e for e in proxy.snapshot() if e.path.endswith("/join")]
    assert {j.path.split("/")[-2] for j in joins} >= rooms
    lines = [l for l in t.lines() if l.message == "Joined room after invite"]
    assert {l.fields["room_id"] for l in lines} == rooms
    assert all(l.text == expect("INF", "Joined room after invite", inviter=alice.user_id,
                                room_id=l.fields["room_id"]) for l in lines)
    t.wait_prompt(f"{lines[-1].fields['room_id']}> ", timeout=5)
    for room in rooms:
        assert alice.client.membership(room, bot.user_id) == "join"


def test_shutdown_during_the_wait_after_a_failed_sync(run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot, debug=True), proxy)
    held = wait_idle(t, proxy)
    proxy.fail("/_matrix/client/v3/sync", 500, times=1, when=lambda e: e.index > held.index)
    alice.client.create_room(invite=[bot.user_id])   # wakes the long poll
    failed = proxy.wait_for(lambda e: e.is_sync() and e.outcome == "injected", done=True)
    # The reply has been read once its request line is there.
    t.wait_line(lambda l: l.message == "Request completed" and l.fields["status_code"] == "500")
    mark, pmark = t.mark(), proxy.mark()
    t.end_input()
    assert t.wait_exit(10) == 0
    assert t.t_exit - failed.t_done < 5
    # No request was in flight, so there is no request line at all (at
    # debug level, which shows every request).
    assert [l for l in t.lines(mark) if l.message.startswith("Request")] == []
    assert proxy.syncs(pmark) == []


def test_since_token_is_stored_before_the_response_is_dispatched(
        run_tandril, proxy, bot, alice, tmp_path):
    db = str(tmp_path / "bot.db")
    t = started(run_tandril(bot, database=db), proxy)
    held = wait_idle(t, proxy)
    slow_join = proxy.delay(r"/_matrix/client/v3/rooms/[^/]+/join", 20, method="POST")
    room = alice.client.create_room(invite=[bot.user_id])
    proxy.wait_for(lambda e: e.path.endswith("/join"), start=held.index)
    carrying = proxy.wait_for(lambda e: e is held, done=True)
    assert room in carrying.response_json["rooms"]["invite"]
    # Killed in the middle of dispatching the response with the invitation.
    t.kill()
    proxy.remove_rule(slow_join)

    mark = proxy.mark()
    t2 = run_tandril(bot, database=db)
    first = proxy.wait_for_sync(start=mark)
    assert first.params["since"] == carrying.response_json["next_batch"]
    assert first.params["timeout"] == "0"
    # The rest of that response is lost rather than delivered twice.
    wait_idle(t2, proxy, first.index)
    assert [l for l in t2.lines() if l.message == "Joined room after invite"] == []
    t2.wait_prompt("[no room]> ", timeout=5)
