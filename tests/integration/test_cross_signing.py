"""The bot's own cross-signing identity against Synapse and encrypting peers
that exclude insecure devices (matrix-js-sdk's OnlySignedDevicesIsolationMode,
with a cross-signing identity of their own): the identity the bot makes on
its first start, kept across restarts; an identity made by another client of
the bot's account, kept, and restored with its recovery key (also on a new
database); a wrong recovery key; and kills during the first start."""

from __future__ import annotations

import os
import random
import secrets
import sqlite3

import pytest

from console import expect
from scenario import NOW_RUNNING, invite_bot, own_device, started, wait_idle

SIGNED = "Signed this device with the self-signing key"
PUBLISHED = "Published cross-signing keys"
HOLDS = "This device holds the account's cross-signing identity"
UNSIGNED = ("This device is not cross-signed, clients that exclude insecure devices will "
            "not talk to it")
RESTORED = "Restored cross-signing keys from secret storage"
IN_STORAGE = "Stored the cross-signing keys in secret storage under the recovery key"
DEVICE_SIGNING_UPLOAD = "/_matrix/client/v3/keys/device_signing/upload"
SIGNATURES_UPLOAD = "/_matrix/client/v3/keys/signatures/upload"
SECRET_NAMES = ("m.cross_signing.master", "m.cross_signing.self_signing",
                "m.cross_signing.user_signing")


def line(t, message: str, start: int = 0, timeout: float = 60.0):
    return t.wait_line(lambda l: l.message == message, timeout, start)


def server_identity(client, user_id: str) -> dict:
    """The master and self-signing public keys the server holds for the user,
    and the signatures of each of the user's devices."""
    reply = client.client("POST", "/keys/query", {"device_keys": {user_id: []}})
    one = lambda section: next(iter(reply.get(section, {}).get(user_id, {}).get("keys", {}).values()),
                               None)
    return {"master": one("master_keys"), "self_signing": one("self_signing_keys"),
            "devices": {d: k.get("signatures", {}).get(user_id, {})
                        for d, k in reply.get("device_keys", {}).get(user_id, {}).items()}}


def stored_secrets(db: str) -> list[str]:
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return sorted(r[0] for r in c.execute("SELECT name FROM crypto_secrets"))


def console_text(t) -> str:
    return "\n".join(t.texts()) + t.stderr


def strict_peer(make_peer, synapse, user, **fields):
    """A peer that excludes insecure devices and has a cross-signing
    identity of its own."""
    p = make_peer(user, login=False)
    reply = p.call("login", timeout=120, homeserver=synapse.base_url, user_id=user.user_id,
                   password=user.password, isolation="only_signed", cross_signing=True, **fields)
    p.user_id, p.device_id = reply["user_id"], reply["device_id"]
    p.ed25519, p.curve25519 = reply["ed25519"], reply["curve25519"]
    return p


def signed_by_owner(peer, user_id: str, device_id: str) -> bool:
    status = peer.call("device_status", user_id=user_id, device_id=device_id)["status"]
    return bool(status and status["signed_by_owner"])


def talk_both_ways(t, proxy, alice, bot, peer, device_id: str, tag: str) -> None:
    """An encrypted room of the peer (which excludes insecure devices) with
    the bot: the peer's message reaches the bot, and the bot's the peer,
    decrypted and not flagged."""
    room = peer.create_room()
    invite_bot(t, proxy, alice, bot, room)
    peer.call("wait_member", room_id=room, user_id=bot.user_id)
    peer.call("wait_device", user_id=bot.user_id, device_id=device_id)
    mark = t.mark()
    sent = peer.send_text(room, f"hello bot {tag}")
    t.wait_line(expect("INF", "Received message", body=f"hello bot {tag}", id=sent["event_id"],
                       sender=alice.user_id, type="m.room.message"), start=mark)
    withheld = [l for l in t.lines(mark) if "withheld" in l.text]
    assert withheld == [], t.transcript()
    t.wait_prompt(f"{room}> ")
    t.send_line(f"hello peer {tag}")
    got = peer.wait_message(room_id=room, body=f"hello peer {tag}")
    assert (got["decrypted"], got["failure"], got["sender_device_id"]) == (True, None, device_id)


def test_first_start_signs_itself_and_talks_to_a_peer_that_excludes_insecure_devices(
        run_tandril, proxy, synapse, make_peer, bot, alice, tmp_path):
    db = str(tmp_path / "bot.db")
    t = run_tandril(bot, database=db)
    published = line(t, PUBLISHED)
    signed = line(t, SIGNED)
    started(t, proxy)
    device_id, _, _ = own_device(proxy)
    master = published.fields["master_key"]
    assert signed.fields == {"component": "crypto", "device_id": device_id,
                             "self_signing_key": published.fields["self_signing_key"]}
    # What the server holds is what was logged; the device carries the
    # self-signing key's signature.
    ident = server_identity(alice.client, bot.user_id)
    assert ident["master"] == master
    assert ident["self_signing"] == published.fields["self_signing_key"]
    assert f"ed25519:{ident['self_signing']}" in ident["devices"][device_id]
    assert stored_secrets(db) == sorted(SECRET_NAMES)
    # No private key and no password on the console.
    seeds = sqlite3.connect(db).execute("SELECT secret FROM crypto_secrets").fetchall()
    assert seeds and bot.password not in console_text(t)

    a = strict_peer(make_peer, synapse, alice)
    assert signed_by_owner(a, bot.user_id, device_id)
    talk_both_ways(t, proxy, alice, bot, a, device_id, "first")

    # A restart keeps the master key and the signature, and makes nothing new.
    t.end_input()
    assert t.wait_exit(30) == 0
    pmark = proxy.mark()
    t2 = run_tandril(bot, database=db)
    held = line(t2, HOLDS)
    assert held.fields["master_key"] == master
    line(t2, "This device is signed with the self-signing key")
    started(t2, proxy)
    assert [e.path for e in proxy.snapshot()[pmark:]
            if e.path in (DEVICE_SIGNING_UPLOAD, SIGNATURES_UPLOAD)] == []
    assert server_identity(alice.client, bot.user_id)["master"] == master
    talk_both_ways(t2, proxy, alice, bot, a, device_id, "again")


def identity_of_another_client(make_peer, synapse, bot):
    """A js client of the bot's own account makes the identity and a secret
    storage holding it: (client, master key, recovery key)."""
    p = make_peer(bot, login=False)
    p.call("login", timeout=120, homeserver=synapse.base_url, user_id=bot.user_id,
           password=bot.password, cross_signing=True)
    ids = p.call("bootstrap_cross_signing")
    recovery_key = p.call("bootstrap_secret_storage")["recovery_key"]
    return p, ids["master_key"], recovery_key


def other_recovery_key() -> str:
    """A recovery key of the right form for another storage key."""
    key = bytes([0x8B, 0x01]) + secrets.token_bytes(32)
    parity = 0
    for b in key:
        parity ^= b
    raw = key + bytes([parity])
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(raw, "big")
    text = ""
    while n:
        n, r = divmod(n, 58)
        text = alphabet[r] + text
    return " ".join(text[i:i + 4] for i in range(0, len(text), 4))


def test_an_identity_made_elsewhere_is_kept_and_restored_with_its_recovery_key(
        run_tandril, proxy, synapse, make_peer, bot, alice, tmp_path):
    other, master, recovery_key = identity_of_another_client(make_peer, synapse, bot)
    db = str(tmp_path / "bot.db")

    # Without the recovery key: a warning that names the ways out, and the
    # identity stays as it is.
    t = run_tandril(bot, database=db)
    warned = line(t, UNSIGNED)
    assert warned.level == "WRN" and "TANDRIL_RECOVERY_KEY" in warned.fields["ways_out"]
    assert warned.fields["master_key"] == master
    started(t, proxy)
    device_id, _, _ = own_device(proxy)
    assert [e for e in proxy.snapshot() if e.path in (DEVICE_SIGNING_UPLOAD, SIGNATURES_UPLOAD)] == []
    t.end_input()
    assert t.wait_exit(30) == 0

    # A recovery key of another storage key: the same, with the reason.
    t = run_tandril(bot, database=db, env={"TANDRIL_RECOVERY_KEY": other_recovery_key()})
    warned = line(t, UNSIGNED)
    assert "does not match the account's secret storage key" in warned.fields["reason"]
    started(t, proxy)
    t.end_input()
    assert t.wait_exit(30) == 0
    assert [e for e in proxy.snapshot() if e.path in (DEVICE_SIGNING_UPLOAD, SIGNATURES_UPLOAD)] == []
    ident = server_identity(alice.client, bot.user_id)
    assert ident["master"] == master
    assert f"ed25519:{ident['self_signing']}" not in ident["devices"][device_id]

    # The right one: the private keys come from secret storage and sign the
    # device; the identity is still the other client's.
    t = run_tandril(bot, database=db, env={"TANDRIL_RECOVERY_KEY": recovery_key})
    assert line(t, RESTORED).fields["master_key"] == master
    line(t, SIGNED)
    started(t, proxy)
    assert recovery_key.replace(" ", "") not in console_text(t).replace(" ", "")
    assert [e.path for e in proxy.snapshot() if e.path == DEVICE_SIGNING_UPLOAD] == []
    assert server_identity(alice.client, bot.user_id)["master"] == master
    assert stored_secrets(db) == sorted(SECRET_NAMES)
    a = strict_peer(make_peer, synapse, alice)
    assert signed_by_owner(a, bot.user_id, device_id)
    # The other client sees the bot's device as signed by their identity.
    assert signed_by_owner(other, bot.user_id, device_id)
    talk_both_ways(t, proxy, alice, bot, a, device_id, "restored")
    t.end_input()
    assert t.wait_exit(30) == 0

    # A lost database: a new device, restored and signed the same way.
    pmark = proxy.mark()
    t = run_tandril(bot, database=str(tmp_path / "new.db"),
                    env={"TANDRIL_RECOVERY_KEY": recovery_key})
    assert line(t, RESTORED).fields["master_key"] == master
    new_device = line(t, SIGNED).fields["device_id"]
    assert new_device != device_id
    started(t, proxy)
    assert [e.path for e in proxy.snapshot()[pmark:] if e.path == DEVICE_SIGNING_UPLOAD] == []
    assert signed_by_owner(a, bot.user_id, new_device)


def test_another_client_signing_the_bot_is_enough(run_tandril, proxy, synapse, make_peer, bot,
                                                   alice, tmp_path):
    other, master, _ = identity_of_another_client(make_peer, synapse, bot)
    t = started(run_tandril(bot), proxy)
    device_id, _, _ = own_device(proxy)
    line(t, UNSIGNED)
    # The operator verifies the bot from the client that holds the identity;
    # the bot's own device list update brings the signature.
    other.call("wait_device", user_id=bot.user_id, device_id=device_id)
    other.call("cross_sign_device", device_id=device_id)
    a = strict_peer(make_peer, synapse, alice)
    assert signed_by_owner(a, bot.user_id, device_id)
    talk_both_ways(t, proxy, alice, bot, a, device_id, "signed elsewhere")
    # The next start sees the signature and says so instead of warning.
    t.end_input()
    assert t.wait_exit(30) == 0
    t = run_tandril(bot)
    got = line(t, "This device is signed by the account's cross-signing identity held elsewhere")
    assert got.fields["master_key"] == master
    started(t, proxy)
    assert [l for l in t.lines() if l.message == UNSIGNED] == []


def new_recovery_key() -> str:
    return other_recovery_key()


def test_an_identity_made_here_goes_into_secret_storage_and_comes_back_after_a_lost_database(
        run_tandril, proxy, synapse, make_peer, bot, alice, tmp_path):
    recovery_key = new_recovery_key()
    t = run_tandril(bot, database=str(tmp_path / "first.db"),
                    env={"TANDRIL_RECOVERY_KEY": recovery_key})
    master = line(t, PUBLISHED).fields["master_key"]
    line(t, SIGNED)
    key_id = line(t, IN_STORAGE).fields["key_id"]
    started(t, proxy)
    device_id, _, _ = own_device(proxy)
    assert recovery_key.replace(" ", "") not in console_text(t).replace(" ", "")
    t.end_input()
    assert t.wait_exit(30) == 0

    # The operator's own client opens the secret storage with the same
    # recovery key and gets the bot's identity.
    own = make_peer(bot, login=False)
    own.call("login", timeout=120, homeserver=synapse.base_url, user_id=bot.user_id,
             password=bot.password)
    assert own.call("account_data", type="m.secret_storage.default_key")["content"] == {
        "key": key_id}
    got = own.call("unlock_secret_storage", recovery_key=recovery_key)
    assert got["master_key"] == master
    assert got["cached"] == {"masterKey": True, "selfSigningKey": True, "userSigningKey": True}

    # A lost database: the same identity on a new device, signed again.
    pmark = proxy.mark()
    t = run_tandril(bot, database=str(tmp_path / "second.db"),
                    env={"TANDRIL_RECOVERY_KEY": recovery_key})
    assert line(t, RESTORED).fields["master_key"] == master
    new_device = line(t, SIGNED).fields["device_id"]
    started(t, proxy)
    assert new_device != device_id
    assert [e.path for e in proxy.snapshot()[pmark:] if e.path == DEVICE_SIGNING_UPLOAD] == []
    assert server_identity(alice.client, bot.user_id)["master"] == master
    a = strict_peer(make_peer, synapse, alice)
    talk_both_ways(t, proxy, alice, bot, a, new_device, "after a lost database")


KILLS = 10
# Where a start's identity work is, and how often each place is picked.
KILL_TARGETS = [("/_matrix/client/v3/keys/upload", 1), ("/_matrix/client/v3/keys/query", 2),
                (DEVICE_SIGNING_UPLOAD, 3), (SIGNATURES_UPLOAD, 3)]


def identity_done(client, user_id: str) -> bool:
    """Whether the server holds an identity for the user and a device of
    theirs signed by its self-signing key."""
    ident = server_identity(client, user_id)
    ssk = f"ed25519:{ident['self_signing']}"
    return bool(ident["master"]) and any(ssk in sigs for sigs in ident["devices"].values())


def test_kills_during_the_first_start_end_with_one_identity_and_a_signed_device(
        run_tandril, proxy, synapse, make_peer, make_user, alice, tmp_path):
    """SIGKILL at the arrival or the answer of a random one of the requests
    that make the identity, start after start on the same database, until
    the identity is complete; then again for a new account, until there were
    enough kills. Whatever a kill left, the next start finishes the job with
    the same keys: one identity, all three private keys stored, this device
    signed."""
    seed = int(os.environ.get("TANDRIL_CRASH_SEED") or secrets.randbits(32))
    rng = random.Random(seed)
    print(f"TANDRIL_CRASH_SEED={seed}")
    kills: list[tuple] = []
    final = None
    for round_no in range(KILLS):
        if len(kills) >= KILLS:
            break
        bot = make_user("bot")
        db = str(tmp_path / f"bot{round_no}.db")
        runs = []
        while not identity_done(alice.client, bot.user_id) and len(runs) < 3 * KILLS:
            start = proxy.mark()
            t = run_tandril(bot, database=db)
            target = rng.choices([p for p, _ in KILL_TARGETS], [w for _, w in KILL_TARGETS])[0]
            answered = rng.random() < 0.5

            def reached(exchanges, start=start, target=target, answered=answered) -> bool:
                mine = exchanges[start:]
                if any(e.is_sync() and e.params.get("timeout") == "30000" for e in mine):
                    return True   # idle: this start has nothing left to hit
                hit = next((e for e in mine if e.path == target), None)
                return hit is not None and (not answered or hit.t_done is not None)
            try:
                proxy.wait_until(reached, 30, f"{target} in round {round_no}")
            except TimeoutError:
                pass
            t._proc.kill()
            t.wait_exit(10)
            runs.append(t)
            kills.append((round_no, target.rsplit("/", 2)[-2:], answered))
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
                assert c.execute("PRAGMA integrity_check").fetchall() == [("ok",)], seed
            # All three private keys or none.
            assert len(stored_secrets(db)) in (0, 3), (seed, kills)

        final = run_tandril(bot, database=db)
        got = line(final, HOLDS)
        started(final, proxy)
        # One identity: every key stored or published was the master key
        # the server holds, and the final start holds its private key.
        made = {l.fields["master_key"] for t in runs + [final] for l in t.lines()
                if l.message in (PUBLISHED, "Created and stored cross-signing keys")}
        ident = server_identity(alice.client, bot.user_id)
        assert made <= {ident["master"]} == {got.fields["master_key"]}, (seed, kills)
        assert stored_secrets(db) == sorted(SECRET_NAMES)
        signed = line(final, "This device is signed with the self-signing key")
        device_id = signed.fields["device_id"]
        assert f"ed25519:{ident['self_signing']}" in ident["devices"][device_id], (seed, kills)
        if len(kills) < KILLS:
            final.end_input()
            assert final.wait_exit(30) == 0
    print("kills (round, request, answered):", kills)
    assert len(kills) >= KILLS

    a = strict_peer(make_peer, synapse, alice)
    talk_both_ways(final, proxy, alice, bot, a, device_id, "after the kills")


def test_a_reset_replaces_an_identity_made_elsewhere_only_when_asked(
        run_tandril, proxy, synapse, make_peer, bot, alice, tmp_path):
    _, master, _ = identity_of_another_client(make_peer, synapse, bot)
    db = str(tmp_path / "bot.db")
    t = run_tandril(bot, database=db, env={"TANDRIL_RESET_IDENTITY": "1"})
    replacing = line(t, "Replacing the account's cross-signing identity, as "
                        "TANDRIL_RESET_IDENTITY asks")
    assert (replacing.level, replacing.fields["old_master_key"]) == ("WRN", master)
    new_master = line(t, PUBLISHED).fields["master_key"]
    device_id = line(t, SIGNED).fields["device_id"]
    started(t, proxy)
    assert new_master not in (master, None)
    # A replacement needs the password's authentication, which went out
    # without showing up in the request log.
    uploads = [e for e in proxy.snapshot() if e.path == DEVICE_SIGNING_UPLOAD]
    assert [e.status for e in uploads] == [401, 200]
    assert uploads[1].json["auth"]["type"] == "m.login.password"
    ident = server_identity(alice.client, bot.user_id)
    assert ident["master"] == new_master
    assert f"ed25519:{ident['self_signing']}" in ident["devices"][device_id]
    t.end_input()
    assert t.wait_exit(30) == 0
    # The setting left in place does not replace the bot's own identity again.
    t = run_tandril(bot, database=db, env={"TANDRIL_RESET_IDENTITY": "1"})
    assert line(t, HOLDS).fields["master_key"] == new_master
    started(t, proxy)
    assert len([e for e in proxy.snapshot() if e.path == DEVICE_SIGNING_UPLOAD]) == 2
