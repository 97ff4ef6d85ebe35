"""A fault-injecting HTTP reverse proxy between tandril and Synapse.

It runs an asyncio loop on a thread of the test process, listens on a free
port of 127.0.0.1 and forwards every request to the homeserver. Every request
is recorded (method, path, query parameters in their order, headers, body,
times, and the reply), so that tests can see what tandril sent. The outcome
of an exchange is recorded before its reply is written, so that whatever the
client did after the reply, the record is already there. Rules chosen per
test answer matching requests with a status of their choice (an error, or a
200 that is never forwarded), delay them, drop the connection without a
reply, hand out 401 M_UNKNOWN_TOKEN, or rewrite the homeserver's reply (a
key query whose keys are changed). The proxy can also stop listening
altogether (an unreachable homeserver) and come back on the same port.

Towards tandril it speaks HTTP/1.1 with keep-alive; towards Synapse it opens
one HTTP/1.0 connection per request, so replies are never chunked.
"""

from __future__ import annotations

import asyncio
import json
import re
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass

_TO_DEVICE = re.compile(r"/_matrix/client/v3/sendToDevice/([^/]+)/([^/]+)")
_HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "proxy-connection",
                "content-length", "te", "trailer", "upgrade", "expect"}


@dataclass
class Exchange:
    """One request that reached the proxy, and what became of it."""
    index: int
    method: str
    target: str
    path: str            # percent-decoded
    raw_path: str        # as sent
    query: list          # [(name, value)] in the order sent
    headers: dict        # lower-case names
    body: bytes
    t_request: float     # time.monotonic() when the whole request had arrived
    t_done: float | None = None   # when the outcome was recorded, before the reply went out
    outcome: str = "pending"   # forwarded, injected, dropped, client-gone, upstream-error
    status: int | None = None
    response_body: bytes = b""
    rule: "Rule | None" = None

    @property
    def json(self):
        try:
            return json.loads(self.body) if self.body else None
        except ValueError:
            return None

    @property
    def response_json(self):
        try:
            return json.loads(self.response_body) if self.response_body else None
        except ValueError:
            return None

    @property
    def params(self) -> dict:
        return dict(self.query)

    def is_sync(self) -> bool:
        return self.method == "GET" and self.path == "/_matrix/client/v3/sync"

    @property
    def to_device(self) -> tuple[str, str] | None:
        """(event type, transaction ID) of a PUT /sendToDevice request."""
        if self.method != "PUT":
            return None
        m = _TO_DEVICE.fullmatch(self.path)
        return (m.group(1), m.group(2)) if m else None

    @property
    def token(self) -> str | None:
        """The access token the request carried."""
        auth = self.headers.get("authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


@dataclass
class Rule:
    """What to do with matching requests. `action` is "status" (answer with
    `status` and `body`), "drop" (close the connection without a reply),
    "delay" (wait `delay` seconds, then forward) or "rewrite" (forward, then
    change the reply body with `transform`). `times` limits how often the
    rule fires (None: always)."""
    action: str
    method: str | None = None
    path: str | None = None          # regular expression matched against the decoded path
    when: object = None              # optional predicate on the Exchange
    status: int = 500
    body: bytes = b""
    content_type: str = "application/json"
    delay: float = 0.0
    transform: object = None         # for "rewrite": reply body -> new reply body
    times: int | None = 1
    hits: int = 0

    def matches(self, ex: Exchange) -> bool:
        if self.times is not None and self.hits >= self.times:
            return False
        if self.method and ex.method != self.method:
            return False
        if self.path and not re.fullmatch(self.path, ex.path):
            return False
        if self.when is not None and not self.when(ex):
            return False
        return True


class _Conn:
    """Buffered reading from one client connection."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader = reader
        self.writer = writer
        self.buf = bytearray()

    async def fill(self) -> None:
        data = await self.reader.read(65536)
        if not data:
            raise EOFError
        self.buf += data

    async def read_until(self, sep: bytes) -> bytes:
        while (i := self.buf.find(sep)) < 0:
            await self.fill()
        out = bytes(self.buf[: i + len(sep)])
        del self.buf[: i + len(sep)]
        return out

    async def read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            await self.fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


SYNC_PATH = "/_matrix/client/v3/sync"


class FaultProxy:
    def __init__(self, upstream_host: str, upstream_port: int):
        self.upstream = (upstream_host, upstream_port)
        self.port = 0
        self.exchanges: list[Exchange] = []
        self._rules: list[Rule] = []
        # Guards exchanges and _rules, which the loop thread writes and the
        # test thread reads; the condition wakes waiters on every change.
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True,
                                        name="fault-proxy")
        self._server: asyncio.base_events.Server | None = None
        self._writers: set[asyncio.StreamWriter] = set()

    # -- life cycle -------------------------------------------------------

    def start(self) -> "FaultProxy":
        self._thread.start()
        self._call(self._listen())
        return self

    def stop(self) -> None:
        if self._thread.is_alive():
            self._call(self._shutdown())
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=10)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def set_reachable(self, reachable: bool) -> None:
        """False: stop listening and cut every open connection, so that new
        connections are refused. True: listen again on the same port."""
        if reachable:
            self._call(self._listen())
        else:
            self._call(self._close_all())

    def _call(self, coro, timeout: float = 30):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    async def _listen(self) -> None:
        if self._server is not None:
            return
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        self.port = sock.getsockname()[1]
        self._server = await asyncio.start_server(self._handle, sock=sock)

    async def _shutdown(self) -> None:
        await self._close_all()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def _close_all(self) -> None:
        if self._server is not None:
            self._server.close()
            self._server = None
        for w in list(self._writers):
            w.transport.abort()
        self._writers.clear()

    # -- rules ------------------------------------------------------------

    def add_rule(self, rule: Rule) -> Rule:
        with self._cond:
            self._rules.append(rule)
        return rule

    def remove_rule(self, rule: Rule) -> None:
        with self._cond:
            if rule in self._rules:
                self._rules.remove(rule)

    def clear_rules(self) -> None:
        with self._cond:
            self._rules.clear()

    def fail(self, path: str, status: int = 500, body=None, method: str | None = None,
             times: int | None = 1, when=None) -> Rule:
        """Answer matching requests with `status` and `body` (a dict is sent
        as JSON, bytes as they are)."""
        raw = json.dumps(body).encode() if isinstance(body, dict) else (body or b"")
        return self.add_rule(Rule("status", method=method, path=path, status=status,
                                  body=raw, times=times, when=when))

    def unknown_token(self, path: str = SYNC_PATH, times: int | None = None) -> Rule:
        return self.fail(path, 401, {"errcode": "M_UNKNOWN_TOKEN",
                                     "error": "Invalid access token passed.",
                                     "soft_logout": False}, times=times)

    def drop(self, path: str, method: str | None = None, times: int | None = 1,
             when=None) -> Rule:
        return self.add_rule(Rule("drop", method=method, path=path, times=times, when=when))

    def delay(self, path: str, seconds: float, method: str | None = None,
              times: int | None = 1, when=None) -> Rule:
        return self.add_rule(Rule("delay", method=method, path=path, delay=seconds,
                                  times=times, when=when))

    def rewrite(self, path: str, transform, method: str | None = None,
                times: int | None = None, when=None) -> Rule:
        """Forward matching requests and pass each reply body through
        transform(bytes) -> bytes before it goes back."""
        return self.add_rule(Rule("rewrite", method=method, path=path, transform=transform,
                                  times=times, when=when))

    def rewrite_json(self, path: str, change, method: str | None = None,
                     times: int | None = None, when=None) -> Rule:
        """Like rewrite(), for JSON replies: change(reply) may edit the
        decoded reply in place or return a new one."""
        def transform(body: bytes) -> bytes:
            reply = json.loads(body)
            changed = change(reply)
            return json.dumps(reply if changed is None else changed).encode()
        return self.rewrite(path, transform, method, times, when)

    def swallow_to_device(self, event_type: str, times: int | None = None, when=None) -> Rule:
        """Answer PUT /sendToDevice/<event_type>/<txn> with 200 {} without
        forwarding it: the sender believes it delivered, nobody receives it.
        The request body is recorded as for every request."""
        return self.fail(rf"/_matrix/client/v3/sendToDevice/{re.escape(event_type)}/[^/]+", 200, {},
                         method="PUT", times=times, when=when)

    def _take_rule(self, ex: Exchange, actions=None) -> Rule | None:
        with self._cond:
            for rule in self._rules:
                if (actions is None or rule.action in actions) and rule.matches(ex):
                    rule.hits += 1
                    return rule
        return None

    # -- observing --------------------------------------------------------

    def snapshot(self) -> list[Exchange]:
        with self._cond:
            return list(self.exchanges)

    def mark(self) -> int:
        """An index to pass as `start` to the wait functions: only exchanges
        that arrive after this call count."""
        with self._cond:
            return len(self.exchanges)

    def wait_for(self, predicate, timeout: float = 30.0, start: int = 0,
                 done: bool = False) -> Exchange:
        """The first exchange from index `start` on that satisfies the
        predicate (and has finished, when `done`), waiting for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for ex in self.exchanges[start:]:
                    if predicate(ex) and (not done or ex.t_done is not None):
                        return ex
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n".join(f"  {e.method} {e.target} -> {e.outcome} {e.status}"
                                     for e in self.exchanges[start:])
                    raise TimeoutError(f"no matching request within {timeout} s; seen:\n{seen}")
                self._cond.wait(left)

    def wait_until(self, condition, timeout: float = 30.0, what: str = "the condition"):
        """Waits until condition(exchanges) returns something other than None
        or False, re-evaluated on every change of the records; returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = condition(self.exchanges)
                if got is not None and got is not False:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n".join(f"  {e.method} {e.target} -> {e.outcome} {e.status}"
                                     for e in self.exchanges[-30:])
                    raise TimeoutError(f"{what} not reached within {timeout} s; last seen:\n{seen}")
                self._cond.wait(left)

    def to_device_requests(self, event_type: str | None = None, start: int = 0) -> list[Exchange]:
        """The PUT /sendToDevice requests (of one event type), in order; the
        body of each is in its .json ("messages": user -> device -> content)."""
        return [e for e in self.snapshot()[start:]
                if e.to_device and (event_type is None or e.to_device[0] == event_type)]

    def replay(self, ex: Exchange, query: dict | None = None,
               timeout: float = 30.0) -> tuple[int, bytes]:
        """Sends the request of `ex` once more, straight to the homeserver
        (not recorded, no rules), with the query parameters in `query`
        replaced or added; returns the status and the reply body."""
        query = dict(query or {})
        params = [(k, query.pop(k) if k in query else v) for k, v in ex.query] + list(query.items())
        target = ex.raw_path + ("?" + urllib.parse.urlencode(params) if params else "")
        copy = Exchange(index=-1, method=ex.method, target=target, path=ex.path,
                        raw_path=ex.raw_path, query=params, headers=ex.headers, body=ex.body,
                        t_request=time.monotonic())
        status, _, body = self._call(self._forward(copy), timeout)
        return status, body

    def syncs(self, start: int = 0) -> list[Exchange]:
        return [e for e in self.snapshot()[start:] if e.is_sync()]

    def wait_for_sync(self, timeout: float = 30.0, start: int = 0, done: bool = False,
                      poll_timeout: str | None = None) -> Exchange:
        def pred(e: Exchange) -> bool:
            return e.is_sync() and (poll_timeout is None or e.params.get("timeout") == poll_timeout)
        return self.wait_for(pred, timeout, start, done)

    def _record(self, ex: Exchange) -> None:
        with self._cond:
            ex.index = len(self.exchanges)
            self.exchanges.append(ex)
            self._cond.notify_all()

    def _finish(self, ex: Exchange, outcome: str, status: int | None = None,
                body: bytes = b"") -> None:
        with self._cond:
            ex.outcome = outcome
            ex.status = status
            ex.response_body = body
            ex.t_done = time.monotonic()
            self._cond.notify_all()

    # -- serving ----------------------------------------------------------

    async def _handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._writers.add(writer)
        conn = _Conn(reader, writer)
        try:
            while True:
                try:
                    ex, close_after = await self._read_request(conn)
                except (EOFError, ConnectionError, asyncio.IncompleteReadError):
                    return
                self._record(ex)
                keep = await self._serve(conn, writer, ex)
                if not keep or close_after:
                    return
        finally:
            self._writers.discard(writer)
            writer.transport.abort()

    async def _read_request(self, conn: _Conn) -> tuple[Exchange, bool]:
        head = (await conn.read_until(b"\r\n\r\n")).decode("latin-1")
        lines = head.split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers: dict[str, str] = {}
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        if headers.get("expect", "").lower() == "100-continue":
            # libcurl asks before sending a larger body; say yes at once.
            conn.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            await conn.writer.drain()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int((await conn.read_until(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    await conn.read_until(b"\r\n")
                    break
                body += await conn.read_exact(size)
                await conn.read_exact(2)
            body = bytes(body)
        else:
            body = await conn.read_exact(int(headers.get("content-length", "0")))
        split = urllib.parse.urlsplit(target)
        ex = Exchange(
            index=-1, method=method, target=target,
            path=urllib.parse.unquote(split.path), raw_path=split.path,
            query=urllib.parse.parse_qsl(split.query, keep_blank_values=True),
            headers=headers, body=body, t_request=time.monotonic(),
        )
        close_after = (headers.get("connection", "").lower() == "close"
                       or version == "HTTP/1.0")
        return ex, close_after

    async def _serve(self, conn: _Conn, writer: asyncio.StreamWriter, ex: Exchange) -> bool:
        """Answers one request. Returns whether the connection stays open."""
        rule = self._take_rule(ex)
        ex.rule = rule
        if rule is not None and rule.action == "drop":
            self._finish(ex, "dropped")
            return False
        if rule is not None and rule.action == "status":
            self._finish(ex, "injected", rule.status, rule.body)
            await self._respond(writer, rule.status,
                                [("Content-Type", rule.content_type)], rule.body)
            return True

        async def forward():
            if rule is not None and rule.action == "delay":
                await asyncio.sleep(rule.delay)
            return await self._forward(ex)

        task = asyncio.ensure_future(forward())
        # Watch the client while the upstream works: when it hangs up (a
        # cancelled request), the upstream request is abandoned too.
        watch = asyncio.ensure_future(conn.fill())
        done, _ = await asyncio.wait({task, watch}, return_when=asyncio.FIRST_COMPLETED)
        if task not in done:
            exc = watch.exception() if watch.done() else None
            if watch.done() and isinstance(exc, (EOFError, ConnectionError)):
                task.cancel()
                self._finish(ex, "client-gone")
                return False
            await task
        if not watch.done():
            watch.cancel()
            # Wait until the read has really stopped before the next one.
            await asyncio.gather(watch, return_exceptions=True)
        try:
            status, headers, body = task.result()
        except Exception as e:  # upstream unreachable or broken
            self._finish(ex, "upstream-error", None, str(e).encode())
            return False
        if rule is None:
            # A rewrite added while the request was held (a long poll)
            # still applies to its reply.
            rule = ex.rule = self._take_rule(ex, {"rewrite"})
        if rule is not None and rule.action == "rewrite":
            body = rule.transform(body)
        self._finish(ex, "forwarded", status, body)
        await self._respond(writer, status, headers, body)
        return True

    async def _forward(self, ex: Exchange):
        reader, writer = await asyncio.open_connection(*self.upstream)
        try:
            lines = [f"{ex.method} {ex.target} HTTP/1.0"]
            for name, value in ex.headers.items():
                if name not in _HOP_HEADERS:
                    lines.append(f"{name}: {value}")
            if ex.body or ex.method in ("POST", "PUT"):
                lines.append(f"content-length: {len(ex.body)}")
            lines.append("connection: close")
            writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + ex.body)
            await writer.drain()
            raw = await reader.read()
        finally:
            writer.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        head_lines = head.decode("latin-1").split("\r\n")
        status = int(head_lines[0].split(" ")[1])
        headers = []
        chunked = False
        for line in head_lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "transfer-encoding" and "chunked" in value.lower():
                chunked = True
            if name.strip().lower() not in _HOP_HEADERS:
                headers.append((name.strip(), value.strip()))
        if chunked:
            body = _dechunk(body)
        return status, headers, body

    async def _respond(self, writer: asyncio.StreamWriter, status: int, headers, body: bytes):
        reason = {200: "OK", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
                  429: "Too Many Requests", 500: "Internal Server Error",
                  502: "Bad Gateway", 503: "Service Unavailable"}.get(status, "Status")
        lines = [f"HTTP/1.1 {status} {reason}"]
        lines += [f"{n}: {v}" for n, v in headers]
        lines.append(f"Content-Length: {len(body)}")
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        try:
            await writer.drain()
        except ConnectionError:
            pass


def _dechunk(data: bytes) -> bytes:
    out = bytearray()
    while data:
        line, _, rest = data.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        data = rest[size + 2:]
    return bytes(out)
