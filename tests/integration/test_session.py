"""Start-up against the real homeserver: the first start on a new database,
the restart that keeps the device and resumes the sync, and the start-ups
that end in a fatal stop."""

from __future__ import annotations

import json
import re

import pytest

from console import expect
from scenario import (LOGIN_PATH, NO_ROOM_PROMPT, NOW_RUNNING, assert_fatal, invite_bot,
                      login_exchanges, started, wait_idle)

SYNC_PATH = "/_matrix/client/v3/sync"


def own_device_keys(alice, bot, device_id: str) -> dict:
    return alice.client.query_keys([bot.user_id]).get(bot.user_id, {}).get(device_id, {})


def test_first_start_and_restart_keep_the_device_and_resume_the_sync(
        run_tandril, proxy, bot, alice, admin, tmp_path):
    db = tmp_path / "bot.db"
    assert not db.exists()

    # First start: a new database, a new device, no since token.
    t = started(run_tandril(bot, database=str(db)), proxy)
    # Only the database's own upgrade lines come before "Now running".
    texts = t.texts()
    assert all("Upgrading database" in x or "Preparing to update database schema" in x
               for x in texts[: texts.index(NOW_RUNNING)])
    t.wait_prompt(NO_ROOM_PROMPT, timeout=5)
    assert db.exists()
    [login] = login_exchanges(proxy)
    assert login.json == {
        "type": "m.login.password",
        "identifier": {"type": "m.id.user", "user": bot.localpart},
        "password": bot.password,
    }
    device_id = login.response_json["device_id"]
    filt = proxy.wait_for(lambda e: e.method == "POST" and
                          e.path == f"/_matrix/client/v3/user/{bot.user_id}/filter", done=True)
    assert filt.json == {"room": {"timeline": {"limit": 50}}}
    filter_id = filt.response_json["filter_id"]
    first = proxy.syncs()[0]
    assert first.query == [("filter", filter_id), ("timeout", "0")]
    poll = proxy.syncs()[1]
    assert poll.query == [("filter", filter_id),
                          ("since", first.response_json["next_batch"]), ("timeout", "30000")]

    # The first sync response is followed by the upload of the device keys.
    upload = proxy.wait_for(lambda e: e.path == "/_matrix/client/v3/keys/upload"
                            and (e.json or {}).get("device_keys"), done=True)
    assert upload.status == 200
    assert upload.index > first.index
    keys = own_device_keys(alice, bot, device_id)
    ed25519 = keys["keys"][f"ed25519:{device_id}"]
    curve25519 = keys["keys"][f"curve25519:{device_id}"]
    assert re.fullmatch(r"[A-Za-z0-9+/]{43}", ed25519)
    assert re.fullmatch(r"[A-Za-z0-9+/]{43}", curve25519)

    room = invite_bot(t, proxy, alice, bot)
    before = alice.client.send_text(room, "before the restart")
    t.wait_line(expect("INF", "Received message", sender=alice.user_id, type="m.room.message",
                       id=before, body="before the restart"))
    last = wait_idle(t, proxy)
    t.end_input()
    assert t.wait_exit(10) == 0
    devices = {d["device_id"] for d in admin.client.admin_devices(bot.user_id)}
    # The since token of run 1: the next_batch of the last answered sync.
    stored_since = [s for s in proxy.syncs() if s.status == 200][-1].response_json["next_batch"]
    assert last.params["since"] == stored_since

    during = alice.client.send_text(room, "while it was down")

    # Restart: the stored device ID, the same keys, the sync resumed.
    mark = proxy.mark()
    t2 = run_tandril(bot, database=str(db))
    t2.wait_line(NOW_RUNNING)
    login2 = login_exchanges(proxy)[-1]
    assert login2.json == {
        "type": "m.login.password",
        "identifier": {"type": "m.id.user", "user": bot.localpart},
        "password": bot.password,
        "device_id": device_id,
    }
    assert login2.response_json["device_id"] == device_id
    assert login2.response_json["access_token"] != login.response_json["access_token"]
    resumed = proxy.wait_for_sync(start=mark)
    assert resumed.query[1:] == [("since", stored_since), ("timeout", "0")]
    assert resumed.query[0][0] == "filter"
    t2.wait_line(expect("INF", "Received message", sender=alice.user_id, type="m.room.message",
                        id=during, body="while it was down"))
    wait_idle(t2, proxy, resumed.index + 1)
    received = [l for l in t2.lines() if l.message == "Received message"]
    assert [l.fields["id"] for l in received] == [during]
    t2.wait_prompt(f"{room}> ", timeout=5)

    assert {d["device_id"] for d in admin.client.admin_devices(bot.user_id)} == devices
    keys2 = own_device_keys(alice, bot, device_id)["keys"]
    assert (keys2[f"ed25519:{device_id}"], keys2[f"curve25519:{device_id}"]) == (ed25519, curve25519)
    t2.end_input()
    assert t2.wait_exit(10) == 0


def test_wrong_password_ends_with_the_servers_refusal(run_tandril, proxy, bot):
    t = run_tandril(bot, password="not the password", tty=False, debug=True)
    assert_fatal(t, "M_FORBIDDEN (HTTP 403): Invalid username or password")
    assert NOW_RUNNING not in t.texts()
    [line] = [l for l in t.lines()
              if l.message == "Request completed" and l.fields.get("url", "").endswith("/login")]
    assert line.level == "DBG"
    assert line.fields["req_body"] == "<sensitive content omitted>"
    assert 'req_body="<sensitive content omitted>"' in line.raw
    assert (line.fields["method"], line.fields["status_code"], line.fields["url"]) == (
        "POST", "403", proxy.url + "/_matrix/client/v3/login")
    assert line.field_order == sorted(line.field_order)
    # The password itself never reaches the console.
    assert "not the password" not in "\n".join(t.screen.lines) + t.stderr


def test_unreachable_homeserver_at_start_is_a_fatal_stop(run_tandril, proxy, bot):
    proxy.set_reachable(False)
    t = run_tandril(bot, tty=False)
    assert t.wait_exit(30) == 2
    assert re.fullmatch(r"(?:[^:]*: )?request error: .+", t.stderr.splitlines()[-1]), t.transcript()
    assert NOW_RUNNING not in t.texts()


@pytest.mark.parametrize("case", ["empty pickle key", "missing directory"])
def test_set_up_failures_are_fatal_stops(run_tandril, proxy, bot, tmp_path, case):
    if case == "empty pickle key":
        t = run_tandril(bot, tty=False, env={"TANDRIL_PICKLE_KEY": ""})
        assert_fatal(t, "pickle key must be provided")
        assert login_exchanges(proxy) == []
    else:
        t = run_tandril(bot, tty=False, database=str(tmp_path / "no such dir" / "x.db"))
        assert t.wait_exit(30) == 2
        assert "failed to upgrade client state store: " in t.stderr, t.transcript()
        assert login_exchanges(proxy) == []
    assert NOW_RUNNING not in t.texts()


def test_other_pickle_key_cannot_open_the_account(run_tandril, proxy, bot, tmp_path):
    db = str(tmp_path / "bot.db")
    t = started(run_tandril(bot, database=db), proxy)
    proxy.wait_for(lambda e: e.path == "/_matrix/client/v3/keys/upload", done=True)
    wait_idle(t, proxy)
    t.end_input()
    assert t.wait_exit(10) == 0
    t2 = run_tandril(bot, database=db, tty=False, env={"TANDRIL_PICKLE_KEY": "another key"})
    assert_fatal(t2, "failed to load olm account: decrypt pickle: bad mac")


def test_homeserver_url_with_a_trailing_slash(run_tandril, proxy, bot):
    t = started(run_tandril(bot, homeserver=proxy.url + "/"), proxy)
    assert [e.path for e in login_exchanges(proxy)] == ["/_matrix/client/v3/login"]
    t.end_input()
    assert t.wait_exit(10) == 0


def _other_device(body: bytes) -> bytes:
    reply = json.loads(body)
    reply["device_id"] = "OTHERDEVICE"
    return json.dumps(reply).encode()


def _other_ed25519(fake: str):
    def change(body: bytes) -> bytes:
        reply = json.loads(body)
        for devices in reply.get("device_keys", {}).values():
            for device_id, device in devices.items():
                device["keys"][f"ed25519:{device_id}"] = fake
        return json.dumps(reply).encode()
    return change


@pytest.mark.parametrize("case", ["other device", "other identity key"])
def test_restart_refuses_a_device_whose_keys_do_not_match(
        run_tandril, proxy, bot, alice, tmp_path, case):
    db = str(tmp_path / "bot.db")
    t = started(run_tandril(bot, database=db), proxy)
    proxy.wait_for(lambda e: e.path == "/_matrix/client/v3/keys/upload"
                   and (e.json or {}).get("device_keys"), done=True)
    wait_idle(t, proxy)
    device_id = login_exchanges(proxy)[-1].response_json["device_id"]
    t.end_input()
    assert t.wait_exit(10) == 0
    real = own_device_keys(alice, bot, device_id)["keys"][f"ed25519:{device_id}"]

    fake = "A" * 43
    if case == "other device":
        # The homeserver hands out another device, which has no keys.
        proxy.rewrite(LOGIN_PATH, _other_device, method="POST")
        expected = "olm account is marked as shared, keys seem to have disappeared from the server"
    else:
        proxy.rewrite("/_matrix/client/v3/keys/query", _other_ed25519(fake), method="POST")
        expected = f'mismatching identity key on server ("{real}" != "{fake}")'
    t2 = run_tandril(bot, database=db, tty=False)
    assert_fatal(t2, expected)
    assert NOW_RUNNING not in t2.texts()
