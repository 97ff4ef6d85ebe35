"""A throwaway Synapse homeserver for the integration tests.

One server per test session: SQLite storage in a temporary folder, plain HTTP
on 127.0.0.1 with a free port, a registration shared secret for creating users
through the admin API, rate limits raised far above what the tests do, and no
traffic to anything but loopback (no federation, no key servers, no identity
server, no URL previews, no stats reporting, outbound requests denied).
"""

from __future__ import annotations

import hashlib
import hmac
import json
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

SERVER_NAME = "localhost"

# Every rate limit the tests could run into, raised to a level no test reaches.
_GENEROUS = {"per_second": 1000, "burst_count": 10000}
_RATE_LIMITS = {
    "rc_message": _GENEROUS,
    "rc_registration": _GENEROUS,
    "rc_login": {
        "address": _GENEROUS,
        "account": _GENEROUS,
        "failed_attempts": _GENEROUS,
    },
    "rc_joins": {"local": _GENEROUS, "remote": _GENEROUS},
    "rc_joins_per_room": _GENEROUS,
    "rc_invites": {
        "per_room": _GENEROUS,
        "per_user": _GENEROUS,
        "per_issuer": _GENEROUS,
    },
    "rc_key_requests": _GENEROUS,
    "rc_room_creation": _GENEROUS,
    "rc_admin_redaction": _GENEROUS,
    "rc_3pid_validation": _GENEROUS,
    "rc_presence": {"per_user": _GENEROUS},
    "rc_delayed_event_mgmt": _GENEROUS,
    "rc_reports": _GENEROUS,
    "rc_profile": _GENEROUS,
    "rc_user_directory": _GENEROUS,
    "rc_media_create": _GENEROUS,
}


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _write_signing_key(path: Path) -> None:
    # Written here rather than by a second Synapse start with --generate-keys,
    # which would cost another interpreter start-up.
    from signedjson.key import generate_signing_key, write_signing_keys

    with open(path, "w") as f:
        write_signing_keys(f, [generate_signing_key("a_test")])


def homeserver_config(data_dir: Path, port: int, shared_secret: str) -> dict:
    return {
        "server_name": SERVER_NAME,
        "public_baseurl": f"http://127.0.0.1:{port}/",
        "pid_file": str(data_dir / "homeserver.pid"),
        "listeners": [
            {
                "port": port,
                "bind_addresses": ["127.0.0.1"],
                "type": "http",
                "tls": False,
                "x_forwarded": False,
                "resources": [{"names": ["client"], "compress": False}],
            }
        ],
        "database": {
            "name": "sqlite3",
            "args": {"database": str(data_dir / "homeserver.db")},
        },
        "log_config": str(data_dir / "log.yaml"),
        "media_store_path": str(data_dir / "media_store"),
        "signing_key_path": str(data_dir / "signing.key"),
        "registration_shared_secret": shared_secret,
        "enable_registration": False,
        "bcrypt_rounds": 4,  # bcrypt's lowest cost: every registration and login hashes
        "macaroon_secret_key": secrets.token_hex(32),
        "form_secret": secrets.token_hex(32),
        # Loopback only: nothing of the server may reach out.
        "report_stats": False,
        "enable_metrics": False,
        "trusted_key_servers": [],
        "suppress_key_server_warning": True,
        "federation_domain_whitelist": [],
        "send_federation": False,
        "url_preview_enabled": False,
        "ip_range_blacklist": ["0.0.0.0/0", "::/0"],
        "allow_public_rooms_over_federation": False,
        "user_directory": {"enabled": False},
        # Presence updates would arrive at unpredictable moments and add
        # lines to tandril's console; no scenario relies on them.
        "presence": {"enabled": False},
        **_RATE_LIMITS,
    }


def _log_config(log_file: Path) -> dict:
    return {
        "version": 1,
        "formatters": {
            "precise": {
                "format": "%(asctime)s - %(name)s - %(lineno)d - %(levelname)s - %(message)s"
            }
        },
        "handlers": {
            "file": {
                "class": "logging.FileHandler",
                "formatter": "precise",
                "filename": str(log_file),
            }
        },
        "loggers": {"synapse.storage.SQL": {"level": "WARNING"}},
        "root": {"level": "INFO", "handlers": ["file"]},
        "disable_existing_loggers": False,
    }


class SynapseServer:
    """A running Synapse process. Use start() and stop(), or a with-block."""

    def __init__(self, data_dir: Path):
        self.data_dir = Path(data_dir)
        self.port = free_port()
        self.shared_secret = secrets.token_hex(24)
        self.base_url = f"http://127.0.0.1:{self.port}"
        self.log_file = self.data_dir / "homeserver.log"
        self._process: subprocess.Popen | None = None
        self._stdout = None

    def start(self, timeout: float = 90.0) -> None:
        self.data_dir.mkdir(parents=True, exist_ok=True)
        config = homeserver_config(self.data_dir, self.port, self.shared_secret)
        # JSON is valid YAML, so no YAML writer is needed.
        config_path = self.data_dir / "homeserver.yaml"
        config_path.write_text(json.dumps(config, indent=1))
        (self.data_dir / "log.yaml").write_text(json.dumps(_log_config(self.log_file)))
        _write_signing_key(self.data_dir / "signing.key")

        self._stdout = open(self.data_dir / "stdout.log", "wb")
        self._process = subprocess.Popen(
            [sys.executable, "-m", "synapse.app.homeserver", "-c", str(config_path)],
            cwd=self.data_dir,
            stdin=subprocess.DEVNULL,
            stdout=self._stdout,
            stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + timeout
        while True:
            if self._process.poll() is not None:
                raise RuntimeError(
                    f"Synapse exited with status {self._process.returncode}:\n{self.log_tail()}"
                )
            try:
                with urllib.request.urlopen(
                    f"{self.base_url}/_matrix/client/versions", timeout=2
                ) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"Synapse did not come up in {timeout} s:\n{self.log_tail()}")
            time.sleep(0.1)

    def stop(self) -> None:
        if self._process is not None and self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process = None
        if self._stdout is not None:
            self._stdout.close()
            self._stdout = None

    def log_tail(self, lines: int = 40) -> str:
        out = []
        for p in (self.data_dir / "stdout.log", self.log_file):
            if p.exists():
                out += p.read_text(errors="replace").splitlines()[-lines:]
        return "\n".join(out)

    def __enter__(self) -> "SynapseServer":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- users ------------------------------------------------------------

    def register_user(self, localpart: str, password: str, admin: bool = False) -> dict:
        """Registers a user through the shared-secret admin registration
        endpoint and returns the server's reply (user_id, access_token,
        device_id)."""
        url = f"{self.base_url}/_synapse/admin/v1/register"
        with urllib.request.urlopen(url, timeout=10) as r:
            nonce = json.load(r)["nonce"]
        mac = hmac.new(self.shared_secret.encode(), digestmod=hashlib.sha1)
        mac.update(nonce.encode())
        mac.update(b"\x00")
        mac.update(localpart.encode())
        mac.update(b"\x00")
        mac.update(password.encode())
        mac.update(b"\x00")
        mac.update(b"admin" if admin else b"notadmin")
        body = {
            "nonce": nonce,
            "username": localpart,
            "password": password,
            "admin": admin,
            "mac": mac.hexdigest(),
        }
        req = urllib.request.Request(
            url,
            data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json"},
            method="POST",
        )
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)
