"""A small Matrix client-server API client for the second user of the tests.

It speaks plain HTTP with the standard library: login, rooms (create,
invite, join, leave, kick), sending, sync, messages, key queries and a few
admin calls. Every call blocks and raises MatrixError on a non-2xx reply.
"""

from __future__ import annotations

import itertools
import json
import time
import urllib.error
import urllib.parse
import urllib.request

_txn_counter = itertools.count(1)


class MatrixError(Exception):
    def __init__(self, status: int, errcode: str | None, error: str | None, body: bytes):
        super().__init__(f"{errcode} (HTTP {status}): {error}")
        self.status = status
        self.errcode = errcode
        self.error = error
        self.body = body


def q(segment: str) -> str:
    """One percent-encoded path segment."""
    return urllib.parse.quote(segment, safe="")


class MatrixClient:
    def __init__(self, base_url: str, access_token: str | None = None,
                 user_id: str | None = None, device_id: str | None = None):
        self.base_url = base_url.rstrip("/")
        self.access_token = access_token
        self.user_id = user_id
        self.device_id = device_id
        self.next_batch: str | None = None

    # -- plumbing ---------------------------------------------------------

    def request(self, method: str, path: str, body=None, query: dict | None = None,
                timeout: float = 60.0, auth: bool = True):
        url = self.base_url + path
        if query:
            url += "?" + urllib.parse.urlencode(query)
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if auth and self.access_token:
            headers["Authorization"] = f"Bearer {self.access_token}"
        req = urllib.request.Request(url, data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                raw = r.read()
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                err = json.loads(raw)
            except ValueError:
                err = {}
            raise MatrixError(e.code, err.get("errcode"), err.get("error"), raw) from None
        return json.loads(raw) if raw else {}

    def client(self, method: str, path: str, body=None, **kw):
        return self.request(method, "/_matrix/client/v3" + path, body, **kw)

    # -- session ----------------------------------------------------------

    def login(self, user: str, password: str, device_id: str | None = None) -> dict:
        body = {
            "type": "m.login.password",
            "identifier": {"type": "m.id.user", "user": user},
            "password": password,
        }
        if device_id:
            body["device_id"] = device_id
        reply = self.client("POST", "/login", body, auth=False)
        self.access_token = reply["access_token"]
        self.user_id = reply["user_id"]
        self.device_id = reply["device_id"]
        return reply

    def logout(self) -> None:
        self.client("POST", "/logout", {})
        self.access_token = None

    # -- rooms ------------------------------------------------------------

    def create_room(self, invite: list[str] | None = None, encrypted: bool = False,
                    name: str | None = None, preset: str = "private_chat") -> str:
        body: dict = {"preset": preset}
        if invite:
            body["invite"] = invite
        if name:
            body["name"] = name
        if encrypted:
            body["initial_state"] = [{
                "type": "m.room.encryption",
                "state_key": "",
                "content": {"algorithm": "m.megolm.v1.aes-sha2"},
            }]
        return self.client("POST", "/createRoom", body)["room_id"]

    def invite(self, room_id: str, user_id: str) -> None:
        self.client("POST", f"/rooms/{q(room_id)}/invite", {"user_id": user_id})

    def join(self, room_id: str) -> str:
        return self.client("POST", f"/rooms/{q(room_id)}/join", {})["room_id"]

    def leave(self, room_id: str) -> None:
        self.client("POST", f"/rooms/{q(room_id)}/leave", {})

    def kick(self, room_id: str, user_id: str, reason: str | None = None) -> None:
        body = {"user_id": user_id}
        if reason:
            body["reason"] = reason
        self.client("POST", f"/rooms/{q(room_id)}/kick", body)

    def send(self, room_id: str, event_type: str, content: dict) -> str:
        txn = f"t{time.time_ns()}_{next(_txn_counter)}"
        path = f"/rooms/{q(room_id)}/send/{q(event_type)}/{q(txn)}"
        return self.client("PUT", path, content)["event_id"]

    def send_text(self, room_id: str, body: str) -> str:
        return self.send(room_id, "m.room.message", {"msgtype": "m.text", "body": body})

    def send_state(self, room_id: str, event_type: str, content: dict, state_key: str = "") -> str:
        path = f"/rooms/{q(room_id)}/state/{q(event_type)}/{q(state_key)}"
        return self.client("PUT", path, content)["event_id"]

    def joined_members(self, room_id: str) -> list[str]:
        return sorted(self.client("GET", f"/rooms/{q(room_id)}/joined_members")["joined"])

    def membership(self, room_id: str, user_id: str) -> str | None:
        try:
            ev = self.client("GET", f"/rooms/{q(room_id)}/state/m.room.member/{q(user_id)}")
        except MatrixError as e:
            if e.status == 404:
                return None
            raise
        return ev.get("membership")

    def messages(self, room_id: str, limit: int = 50, direction: str = "b") -> list[dict]:
        reply = self.client("GET", f"/rooms/{q(room_id)}/messages",
                            query={"dir": direction, "limit": str(limit)})
        return reply["chunk"]

    # -- sync -------------------------------------------------------------

    def sync(self, timeout_ms: int = 0, since: str | None = None) -> dict:
        query = {"timeout": str(timeout_ms)}
        since = since if since is not None else self.next_batch
        if since:
            query["since"] = since
        reply = self.client("GET", "/sync", query=query, timeout=timeout_ms / 1000 + 30)
        self.next_batch = reply["next_batch"]
        return reply

    def wait_for_event(self, room_id: str, predicate, timeout: float = 30.0) -> dict:
        """Syncs until a timeline event of the room satisfies the predicate and
        returns it. Starts from this client's last sync position."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no matching event in {room_id} within {timeout} s")
            reply = self.sync(timeout_ms=int(min(left, 5) * 1000))
            for section in ("join", "leave"):
                room = reply.get("rooms", {}).get(section, {}).get(room_id)
                if not room:
                    continue
                for ev in room.get("timeline", {}).get("events", []):
                    if predicate(ev):
                        return ev

    # -- keys -------------------------------------------------------------

    def query_keys(self, user_ids: list[str]) -> dict:
        return self.client("POST", "/keys/query",
                           {"device_keys": {u: [] for u in user_ids}})["device_keys"]

    # -- admin (the caller must be a server admin) -------------------------

    def admin(self, method: str, path: str, body=None, **kw):
        return self.request(method, "/_synapse/admin" + path, body, **kw)

    def admin_devices(self, user_id: str) -> list[dict]:
        return self.admin("GET", f"/v2/users/{q(user_id)}/devices")["devices"]

    def admin_delete_device(self, user_id: str, device_id: str) -> None:
        self.admin("DELETE", f"/v2/users/{q(user_id)}/devices/{q(device_id)}")
