"""Drive the real agent binary in throw-away data folders, next to a stand-in central server.

The suites get these through the fixtures of conftest.py; the benchmarks import the module
directly. Nothing here talks to the outside world: the stand-in answers every central call and the
console probe, and the agent runs with a clean environment.

    central = Central()                       # stand-in on 127.0.0.1, records every request
    central.reply("/worker/local/event", 200, {"status": True})
    agent = Agent(make_data_folder(tmp / "data"), central).start()
    agent.get("/").json()
    agent.stop()                              # SIGTERM, wait, kill after a time-out; exit status
"""

from __future__ import annotations

import datetime as _dt
import http.server
import json
import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

import requests

# Calls to loopback never go through a proxy that the caller's environment may name.
for _var in ("NO_PROXY", "no_proxy"):
    os.environ[_var] = ",".join(filter(None, [os.environ.get(_var), "127.0.0.1", "localhost"]))

START_TIMEOUT = 30.0  # seconds from exec until GET / must answer (the console probe takes ~5 s)
STOP_TIMEOUT = 10.0  # seconds after SIGTERM before the process is killed
REQUEST_TIMEOUT = 10.0  # default time limit of the helper's HTTP calls

# One app.log record: timestamp, level name, colon, message.
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (DEBUG|INFO|WARNING|ERROR|CRITICAL): (.*)$")

# The lines of one orderly start-up, in order, up to the interrupted-run repair.
TABLE_LINES = [
    "READY >> 워크플로우 DB 준비 완료",
    "READY >> 휴먼인더루프 DB 준비 완료",
    "READY >> 로그 DB 준비 완료",
    "READY >> 스케줄 DB 준비 완료",
    "READY >> 워커 DB 준비 완료",
    "READY >> 알림 DB 준비 완료",
    "READY >> 알림 규칙 DB 준비 완료",
    "READY >> 리마인더 DB 준비 완료",
    "READY >> DB 적용 완료",
]
START_LINES = [
    "RPA서버 시작",
    "READY >> 클라이언트 오픈 완료",
    *TABLE_LINES,
    "READY >> DB 준비 완료",
    "READY >> DB > Log 점검 완료",
]



def as_older_build(db: Path) -> None:
    """Leaves data.db as a build before the keyword index, the log figures and the log indexes
    had it: only the tables (no trigger, no index of the log, none of the kept tables)."""
    con = sqlite3.connect(db)
    try:
        for (name,) in con.execute("SELECT name FROM sqlite_master "
                                   "WHERE type = 'trigger'").fetchall():
            con.execute(f"DROP TRIGGER {name}")
        for name in ("log_search", "log_search_state", "log_mark", "log_totals", "log_days"):
            con.execute(f"DROP TABLE IF EXISTS {name}")
        for (name,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'index' "
                                   "AND tbl_name = 'log' AND name LIKE 'log_%'").fetchall():
            con.execute(f"DROP INDEX {name}")
        con.commit()
    finally:
        con.close()

def add_binary_arguments(parser) -> None:
    """--agent and --pack for a benchmark, defaulting to PEMROX_AGENT_BIN / PEMROX_PACK_BIN."""
    parser.add_argument("--agent", default=os.environ.get("PEMROX_AGENT_BIN", "build/pemrox-agent"))
    parser.add_argument("--pack", default=os.environ.get("PEMROX_PACK_BIN", "build/pemrox-pack"))


def use_binaries(args) -> None:
    """Points binary() at the --agent and --pack a benchmark was given."""
    os.environ["PEMROX_AGENT_BIN"] = str(Path(args.agent).resolve())
    os.environ["PEMROX_PACK_BIN"] = str(Path(args.pack).resolve())


def binary(name: str) -> str:
    """The path of a built binary from PEMROX_AGENT_BIN / PEMROX_PACK_BIN."""
    var = {"agent": "PEMROX_AGENT_BIN", "pack": "PEMROX_PACK_BIN"}[name]
    path = os.environ.get(var)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"{var} must name the built pemrox-{name} binary (got {path!r})")
    return path


def free_port() -> int:
    """A TCP port that is free on every interface right now (the agent listens on 0.0.0.0).

    It is drawn below the system's range of ephemeral ports: a port from that range, free when
    it is drawn, can be taken by any outgoing connection of a test running beside this one
    before the agent binds it."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = max(low, 11000)
    for _ in range(200):
        port = random.randrange(10000, top)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free TCP port below the ephemeral range")


def listens_on(pid: int, port: int) -> Optional[bool]:
    """Whether process `pid` or one of its descendants holds a TCP socket listening on `port`;
    None where /proc cannot tell (not Linux)."""
    try:
        parents: dict[int, int] = {}
        for entry in os.scandir("/proc"):
            if entry.name.isdigit():
                try:
                    stat = Path(entry.path, "stat").read_text()
                except OSError:
                    continue
                parents[int(entry.name)] = int(stat.rpartition(")")[2].split()[1])
        tree, grown = {pid}, True
        while grown:
            grown = False
            for child, parent in parents.items():
                if parent in tree and child not in tree:
                    tree.add(child)
                    grown = True
        owned: set[str] = set()
        for p in tree:
            try:
                for fd in os.scandir(f"/proc/{p}/fd"):
                    target = os.readlink(fd.path)
                    if target.startswith("socket:["):
                        owned.add(target[8:-1])
            except OSError:
                continue
        listening: set[str] = set()
        for table in ("tcp", "tcp6"):
            try:
                lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                cols = line.split()
                if len(cols) > 9 and cols[3] == "0A" and int(cols[1].rpartition(":")[2], 16) == port:
                    listening.add(cols[9])
    except OSError:
        return None
    return bool(owned & listening)


def make_data_folder(path: Path, pkcs1: bool = False) -> Path:
    """A fresh data folder holding keys/{private.pem,public.pem,aes_key.enc} from pemrox-pack."""
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    args = [binary("pack"), "keygen"] + (["--pkcs1"] if pkcs1 else []) + [str(path)]
    subprocess.run(args, check=True, capture_output=True, timeout=60)
    return path


def kst_now() -> _dt.datetime:
    """The current Korean time (UTC+9) as a naive datetime, like the agent's stamps."""
    return _dt.datetime.utcnow() + _dt.timedelta(hours=9)


def parse_log_line(line: str) -> tuple[_dt.datetime, str, str]:
    """(timestamp, level, message) of one app.log record; AssertionError when malformed."""
    m = LOG_LINE.match(line)
    assert m, f"not an app.log record: {line!r}"
    return _dt.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"), m.group(2), m.group(3)


def log_messages(lines: list[str]) -> list[str]:
    """The message part of every record."""
    return [parse_log_line(line)[2] for line in lines]


def browser_calls(record: Path, wait: float) -> list[list[str]]:
    """The argument lists the fake browser of the `fake_browser` fixture was started with, waiting
    up to `wait` seconds for the first one."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and not record.exists():
        time.sleep(0.05)
    if not record.exists():
        return []
    return [line.rstrip("\t").split("\t") for line in record.read_text().splitlines()]


def non_loopback_address() -> Optional[str]:
    """An IPv4 address of this machine that is not loopback (e.g. eth0's), or None."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True,
                             timeout=10).stdout
        for m in re.finditer(r"\binet (\d+\.\d+\.\d+\.\d+)/", out):
            if not m.group(1).startswith("127."):
                return m.group(1)
    except (OSError, subprocess.SubprocessError):
        pass
    try:  # no packet is sent: connect() on UDP only picks the outgoing address
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            addr = s.getsockname()[0]
            return None if addr.startswith("127.") or addr == "0.0.0.0" else addr
    except OSError:
        return None


# ---------------------------------------------------------------------------------------------
# Stand-in central server


class Headers:
    """Request headers as received, looked up without regard to case."""

    def __init__(self, items: list[tuple[str, str]]):
        self.items = items

    def get(self, name: str, default: Optional[str] = None) -> Optional[str]:
        for k, v in self.items:
            if k.lower() == name.lower():
                return v
        return default

    def __getitem__(self, name: str) -> str:
        v = self.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def __contains__(self, name: str) -> bool:
        return self.get(name) is not None

    def names(self) -> list[str]:
        return [k for k, _ in self.items]


@dataclass
class Recorded:
    """One request that reached the stand-in."""

    method: str
    path: str  # without the query
    query: dict[str, list[str]]
    headers: Headers
    body: bytes
    json: Any  # the body parsed as JSON, or None when it is empty or not JSON
    time: float  # time.monotonic() at arrival
    client: tuple = ()  # the caller's (address, port): one connection, one port


@dataclass
class Reply:
    """A scripted answer: status, a JSON value (or raw bytes), extra headers, a delay before it."""

    status: int = 200
    json: Any = None
    body: Optional[bytes] = None
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    times: Optional[int] = None  # answer this many requests, then drop out; None: for ever
    handler: Optional[Callable[[Recorded], "Reply"]] = None  # computes the reply instead


class Central:
    """A threaded HTTP server on 127.0.0.1 standing in for the central server (and the console).

    Every request is recorded. Answers come from replies scripted per path (optionally per
    method); the newest matching script wins, a script with `times` is used up after that many
    requests. An unscripted path answers 404 {"detail": "no reply scripted"}.
    """

    def __init__(self):
        self._lock = threading.Condition()
        self._records: list[Recorded] = []
        self._scripts: list[tuple[Optional[str], str, Reply]] = []
        self._closing = threading.Event()
        central = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Kept-alive connections answer at once: the head and the body are two writes, and with
            # Nagle's rule the body would wait for the caller's delayed acknowledgement (40 ms).
            disable_nagle_algorithm = True

            def log_message(self, *args):  # keep the test output clean
                pass

            def _read_body(self) -> bytes:
                if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _handle(self):
                arrived = time.monotonic()
                if (self.headers.get("Expect") or "").lower() == "100-continue":
                    self.send_response_only(100)
                    self.end_headers()
                body = self._read_body()
                split = urllib.parse.urlsplit(self.path)
                try:
                    parsed = json.loads(body) if body else None
                except ValueError:
                    parsed = None
                rec = Recorded(self.command, split.path, urllib.parse.parse_qs(split.query),
                               Headers(list(self.headers.items())), body, parsed, arrived,
                               tuple(self.client_address))
                reply = central._record_and_pick(rec)
                if reply.handler:
                    reply = reply.handler(rec)
                if reply.delay and central._closing.wait(reply.delay):
                    return
                payload = reply.body if reply.body is not None else json.dumps(reply.json).encode()
                try:
                    self.send_response(reply.status)
                    headers = {"Content-Type": "application/json", **reply.headers}
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    pass  # the caller gave up (its time limit)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            block_on_close = False
            # Many calls at once (one per run) must not overflow the listen queue.
            request_queue_size = 128

        self._server = Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base(self) -> str:
        """"http://127.0.0.1:PORT" with no trailing slash."""
        return f"http://127.0.0.1:{self.port}"

    def url(self, path: str) -> str:
        return self.base + path

    def reply(self, path: str, status: int = 200, json: Any = None, *, body: Optional[bytes] = None,
              headers: Optional[dict[str, str]] = None, delay: float = 0.0,
              method: Optional[str] = None, times: Optional[int] = None,
              handler: Optional[Callable[[Recorded], Reply]] = None) -> None:
        """Script the answer for `path` (and `method`, when given)."""
        r = Reply(status, json, body, dict(headers or {}), delay, times, handler)
        with self._lock:
            self._scripts.append((method.upper() if method else None, path, r))

    def _record_and_pick(self, rec: Recorded) -> Reply:
        with self._lock:
            self._records.append(rec)
            self._lock.notify_all()
            for i in range(len(self._scripts) - 1, -1, -1):
                method, path, r = self._scripts[i]
                if path == rec.path and method in (None, rec.method):
                    if r.times is not None:
                        r.times -= 1
                        if r.times <= 0:
                            del self._scripts[i]
                    return r
        return Reply(404, {"detail": "no reply scripted"})

    def requests(self, path: Optional[str] = None, method: Optional[str] = None) -> list[Recorded]:
        """The recorded requests, oldest first, optionally of one path and method."""
        with self._lock:
            return [r for r in self._records
                    if (path is None or r.path == path)
                    and (method is None or r.method == method.upper())]

    def wait_for(self, path: Optional[str] = None, count: int = 1, timeout: float = 10.0,
                 method: Optional[str] = None) -> list[Recorded]:
        """Waits until at least `count` matching requests arrived; AssertionError on time-out."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [r for r in self._records
                         if (path is None or r.path == path)
                         and (method is None or r.method == method.upper())]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    break
                self._lock.wait(left)
        assert len(found) >= count, f"{len(found)} of {count} requests to {path} within {timeout} s"
        return found

    def clear(self) -> None:
        """Forgets the recorded requests (the scripts stay)."""
        with self._lock:
            self._records.clear()

    def close(self) -> None:
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()


# ---------------------------------------------------------------------------------------------
# The agent process


class AgentExited(RuntimeError):
    """The agent ended while it was expected to start serving."""

    def __init__(self, code: int, stderr: str):
        super().__init__(f"agent exited with status {code} before serving; stderr:\n{stderr}")
        self.code = code


class Agent:
    """One agent process on one data folder; restartable on the same folder and port.

    The environment is clean: PATH, LANG, HOME, PEMROX_PORT, PEMROX_PYTHON=/usr/bin/python3,
    PEMROX_DEV_CENTRAL_URL and PEMROX_CENTRAL_URL at the stand-in, and, without --dev,
    PEMROX_CONSOLE_URL at the stand-in's "/console" so that nothing leaves this machine. `env`
    adds or overrides variables (None removes one). Standard output and error go to files beside
    the data folder ("<folder>.out/"), appended over restarts.
    """

    def __init__(self, folder: Path, central: Optional[Central] = None, *,
                 args: tuple[str, ...] = ("--dev",), env: Optional[dict[str, Optional[str]]] = None,
                 port: Optional[int] = None):
        self.folder = Path(folder)
        self.central = central
        self.args = tuple(args)
        self.extra_env = dict(env or {})
        self.port = port or free_port()
        self.port_chosen = port is None  # start() may draw another when another process took it
        self.proc: Optional[subprocess.Popen] = None
        self.output_dir = self.folder.parent / (self.folder.name + ".out")
        self.output_dir.mkdir(parents=True, exist_ok=True)

    # -- process control ----------------------------------------------------------------------

    def environment(self) -> dict[str, str]:
        env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": str(self.output_dir),
            "PEMROX_PORT": str(self.port),
            "PEMROX_PYTHON": "/usr/bin/python3",
        }
        # A sanitizer build's settings (make sanitize) reach the agent.
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                env[var] = os.environ[var]
        if self.central:
            env["PEMROX_DEV_CENTRAL_URL"] = self.central.base
            env["PEMROX_CENTRAL_URL"] = self.central.base
            if "--dev" not in self.args:
                env["PEMROX_CONSOLE_URL"] = self.central.url("/console")
        for k, v in self.extra_env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def command(self) -> list[str]:
        """The program and its arguments."""
        return [binary("agent"), *self.args]

    def launch(self) -> "Agent":
        """Starts the process and returns at once (see start() to wait until it serves)."""
        assert not self.running, "the agent is already running"
        with open(self.output_dir / "stdout.txt", "ab") as out, \
                open(self.output_dir / "stderr.txt", "ab") as err:
            self.proc = subprocess.Popen(self.command(), cwd=self.folder,
                                         env=self.environment(), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True)
        self.started_at = time.monotonic()
        return self

    def owns_listening_socket(self) -> Optional[bool]:
        """Whether the socket listening on this agent's port is its own process's (or one its
        process started); None where that cannot be told."""
        return listens_on(self.proc.pid, self.port)

    def start(self, timeout: float = START_TIMEOUT) -> "Agent":
        """Starts the process and waits until GET / answers; AgentExited if it ends first.

        A port this object drew itself, taken by another process between the draw and the
        agent's bind, is drawn again (a test that names its port gets the failure)."""
        for attempt in range(3):
            log_size = self._log_size()
            self.launch()
            try:
                self.wait_ready(timeout)
                return self
            except AgentExited:
                if not self.port_chosen or attempt == 2 or not self._lost_port(log_size):
                    raise
                self.port = free_port()
        raise AssertionError("unreachable")

    def _log_size(self) -> int:
        try:
            return (self.folder / "app.log").stat().st_size
        except OSError:
            return 0

    def _lost_port(self, log_size: int) -> bool:
        """Whether the start that just ended failed to bind its port."""
        try:
            with open(self.folder / "app.log", "rb") as f:
                f.seek(log_size)
                written = f.read(1 << 20)
        except OSError:
            written = b""
        return b"Address already in use" in written + self.stderr_text().encode()[-4096:]

    def wait_ready(self, timeout: float = START_TIMEOUT) -> None:
        deadline = time.monotonic() + timeout
        while True:
            code = self.proc.poll()
            if code is not None:
                raise AgentExited(code, self.stderr_text())
            try:
                # Another test's agent may hold this port while ours is still failing to bind it:
                # an answer counts only when the listening socket is this process's own.
                if (requests.get(self.url("/"), timeout=1).status_code == 200
                        and self.owns_listening_socket() is not False):
                    return
            except requests.RequestException:
                pass
            if time.monotonic() > deadline:
                self.kill()
                raise TimeoutError(f"agent did not answer GET / within {timeout} s; stderr:\n"
                                   + self.stderr_text())
            time.sleep(0.05)

    def stop(self, timeout: float = STOP_TIMEOUT) -> Optional[int]:
        """SIGTERM, then waits; kills after `timeout`. Answers the exit status (negative: signal);
        None when the agent was not started."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.proc.returncode

    def kill(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def restart(self, timeout: float = START_TIMEOUT) -> "Agent":
        """Stops (when running) and starts again on the same folder and port."""
        self.stop()
        return self.start(timeout)

    def start_expect_failure(self, timeout: float = STOP_TIMEOUT) -> int:
        """Starts the process expecting it to end by itself within `timeout`; answers its exit
        status. AssertionError (after killing it) when it is still running then."""
        self.launch()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the agent was still running {timeout} s after its start")

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    @property
    def pid(self) -> int:
        return self.proc.pid

    # -- HTTP ---------------------------------------------------------------------------------

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.base + path

    def request(self, method: str, path: str, **kw) -> requests.Response:
        """One call on a fresh connection (default time limit REQUEST_TIMEOUT)."""
        kw.setdefault("timeout", REQUEST_TIMEOUT)
        return requests.request(method, self.url(path), **kw)

    def get(self, path: str, **kw) -> requests.Response:
        return self.request("GET", path, **kw)

    def post(self, path: str, **kw) -> requests.Response:
        return self.request("POST", path, **kw)

    # -- files --------------------------------------------------------------------------------

    def read_log(self) -> list[str]:
        """The lines of app.log ([] when there is none)."""
        p = self.folder / "app.log"
        return p.read_text("utf-8").splitlines() if p.exists() else []

    def db(self) -> sqlite3.Connection:
        """A new connection to the folder's data.db (the caller closes it)."""
        return sqlite3.connect(self.folder / "data.db", timeout=10)

    def query(self, sql: str, *params) -> list[tuple]:
        """All rows of one statement on a short-lived connection (committed when it writes)."""
        con = self.db()
        try:
            rows = con.execute(sql, params).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def stdout_text(self) -> str:
        return (self.output_dir / "stdout.txt").read_text("utf-8", "replace")

    def stderr_text(self) -> str:
        return (self.output_dir / "stderr.txt").read_text("utf-8", "replace")
