"""Catch-up after downtime: the messages sent while tandril was stopped are
more than one sync response carries, and all of them are logged, in order,
once it runs again."""

from __future__ import annotations

from console import expect
from scenario import invite_bot, started, wait_idle
from test_e2e_receive import encrypted_room, peer_proxy  # noqa: F401 (a fixture)

BACKLOG = 500


def received(sender: str, event_id: str, body: str) -> str:
    return expect("INF", "Received message", sender=sender, type="m.room.message",
                  id=event_id, body=body)


def test_a_backlog_sent_while_stopped_is_logged_in_full_and_in_order(
        run_tandril, proxy, bot, alice):
    t = started(run_tandril(bot), proxy)
    room = invite_bot(t, proxy, alice, bot)
    t.end_input()
    assert t.wait_exit(10) == 0
    since = [s for s in proxy.syncs() if s.status == 200][-1].response_json["next_batch"]

    sent = [(alice.client.send_text(room, f"missed {n}"), f"missed {n}")
            for n in range(1, BACKLOG + 1)]

    mark = proxy.mark()
    t2 = run_tandril(bot)
    last_id, last_body = sent[-1]
    t2.wait_line(received(alice.user_id, last_id, last_body), timeout=120)
    wait_idle(t2, proxy)

    got = [(l.fields["id"], l.fields["body"]) for l in t2.lines()
           if l.message == "Received message"]
    assert got == sent
    assert not [l.text for l in t2.lines() if l.level in ("WRN", "ERR")]

    # The first sync after the restart had a limited timeline; what it left
    # out came from /messages, backwards from its prev_batch to the since
    # token of the previous run.
    resumed = proxy.syncs(mark)[0]
    assert resumed.params["since"] == since
    timeline = resumed.response_json["rooms"]["join"][room]["timeline"]
    assert timeline["limited"] is True
    assert len(timeline["events"]) < BACKLOG
    pages = [e for e in proxy.snapshot()[mark:]
             if e.method == "GET" and e.path == f"/_matrix/client/v3/rooms/{room}/messages"]
    assert pages and all(p.status == 200 for p in pages)
    assert pages[0].params == {"dir": "b", "from": timeline["prev_batch"], "limit": "100",
                               "to": since}
    assert [p.params["from"] for p in pages[1:]] == [p.response_json["end"] for p in pages[:-1]]
    # Several pages, all fetched while that response was dispatched.
    assert len(pages) >= (BACKLOG - len(timeline["events"])) // 100
    assert all(p.index > resumed.index for p in pages)
    assert all(s.index > pages[-1].index for s in proxy.syncs(resumed.index + 1))


def test_an_encrypted_backlog_is_decrypted_in_order(run_tandril, proxy, peer_proxy, make_peer,
                                                     bot, alice, tmp_path):
    # The room key of the backlog's session arrives over Olm in the same
    # response as the limited timeline; the missed events fetched for it
    # decrypt with it as the timeline's own do.
    db = str(tmp_path / "bot.db")
    t = started(run_tandril(bot, database=db), proxy)
    peer = make_peer(alice, homeserver=peer_proxy.url)
    room = encrypted_room(t, proxy, peer, alice, bot)
    t.end_input()
    assert t.wait_exit(30) == 0

    peer.call("discard_session", room_id=room)
    backlog = 150
    sent = []
    for n in range(1, backlog + 1):
        reply = peer.send_text(room, f"secret {n}")
        sent.append((reply["event_id"], f"secret {n}"))

    mark = proxy.mark()
    t2 = run_tandril(bot, database=db)
    t2.wait_line(received(alice.user_id, *sent[-1]), timeout=120)
    wait_idle(t2, proxy)
    got = [(l.fields["id"], l.fields["body"]) for l in t2.lines()
           if l.message == "Received message"]
    assert got == sent
    resumed = proxy.syncs(mark)[0]
    assert resumed.response_json["rooms"]["join"][room]["timeline"]["limited"] is True
    assert [e for e in proxy.snapshot()[mark:] if e.path.endswith(f"/rooms/{room}/messages")]
