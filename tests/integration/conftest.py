"""Fixtures of the integration tests: one Synapse per session, users
registered through the admin API, a fault-injecting proxy per test, and
tandril processes and encrypting peers that are killed and shown when a
test ends."""

from __future__ import annotations

import itertools
import os
import secrets
from dataclasses import dataclass
from pathlib import Path

import pytest

from fault_proxy import FaultProxy
from matrix_client import MatrixClient
from peer import Peer
from synapse_server import SynapseServer
from tandril_process import Tandril

REPO = Path(__file__).resolve().parents[2]
_user_numbers = itertools.count(1)
# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print,
# for runs against a sanitizer build of tandril.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: ")


@dataclass
class User:
    localpart: str
    user_id: str
    password: str
    client: MatrixClient     # logged in with the registration's access token


@pytest.fixture(scope="session")
def synapse(tmp_path_factory):
    with SynapseServer(tmp_path_factory.mktemp("synapse")) as server:
        yield server


@pytest.fixture(scope="session")
def admin(synapse) -> User:
    return _register(synapse, "admin", admin=True)


def _register(synapse: SynapseServer, prefix: str, admin: bool = False) -> User:
    localpart = f"{prefix}{next(_user_numbers)}_{secrets.token_hex(3)}"
    password = "pw " + secrets.token_hex(8)
    reply = synapse.register_user(localpart, password, admin=admin)
    client = MatrixClient(synapse.base_url, reply["access_token"], reply["user_id"],
                          reply.get("device_id"))
    return User(localpart, reply["user_id"], password, client)


@pytest.fixture
def make_user(synapse):
    """make_user(prefix) registers a new user with a random password."""
    return lambda prefix="user": _register(synapse, prefix)


@pytest.fixture
def bot(make_user) -> User:
    return make_user("bot")


@pytest.fixture
def alice(make_user) -> User:
    return make_user("alice")


@pytest.fixture
def proxy(synapse):
    p = FaultProxy("127.0.0.1", synapse.port).start()
    yield p
    p.stop()


@pytest.fixture(scope="session")
def tandril_binary() -> str:
    path = os.environ.get("TANDRIL_BINARY") or str(REPO / "build" / "test" / "tandril")
    if not os.access(path, os.X_OK):
        pytest.fail(f"tandril binary not found at {path} (set TANDRIL_BINARY)")
    return path


@pytest.fixture
def run_tandril(tandril_binary, proxy, tmp_path):
    """run_tandril(user, ...) starts tandril for the user against the proxy
    with a database in the test's folder (the same one for every start in
    the test unless `database` is given). Every process is killed at the end
    of the test and its transcript printed, which pytest shows on failure."""
    started: list[Tandril] = []

    def run(user: User, *, homeserver: str | None = None, database: str | None = None,
            password: str | None = None, tty: bool = True, debug: bool = False,
            extra_args: list[str] | None = None, env: dict | None = None) -> Tandril:
        t = Tandril(tandril_binary, homeserver or proxy.url, user.localpart,
                    password if password is not None else user.password,
                    database or str(tmp_path / "tandril.db"),
                    tty=tty, debug=debug, extra_args=extra_args, env=env)
        started.append(t.start())
        return t

    yield run
    sanitizer_reports = []
    for t in started:
        t.kill()
        print(t.transcript())
        if any(mark in t.stderr for mark in SANITIZER_MARKS):
            sanitizer_reports.append(t.stderr)
    if sanitizer_reports:
        pytest.fail("sanitizer report on standard error:\n" + "\n".join(sanitizer_reports))


@pytest.fixture
def make_peer(synapse):
    """make_peer(user, device_id=None, homeserver=None, login=True) starts an
    encrypting peer (its own device) and logs it in as the user, against
    Synapse itself unless another homeserver URL (the proxy's) is given.
    Every peer is killed at the end of the test and its transcript printed,
    which pytest shows on failure."""
    started: list[Peer] = []

    def make(user: User, device_id: str | None = None, homeserver: str | None = None,
             login: bool = True) -> Peer:
        p = Peer(f"{user.localpart}/{device_id or len(started) + 1}")
        started.append(p)
        p.start()
        if login:
            p.login(homeserver or synapse.base_url, user, device_id)
        return p

    yield make
    for p in started:
        p.kill()
        print(p.transcript())
