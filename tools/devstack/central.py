"""The stand-in central server and the console's own server, for running the agent on one machine.

Two HTTP servers share one `StandIn` state:

- the central server (default 127.0.0.1:8000) answers what the agent calls: the run event,
  worker authorisation and refresh, each checked against the tokens it issued; it serves the
  sealed sample archives, the wheels they declare, and a page of the run events received;
- the console server (default 127.0.0.1:3000) serves the static console and the two calls the
  console makes to the central side itself: sign-in (which issues a token and the granted
  workers) and the package catalogue; under /vendor/swagger-ui/ it serves the two files of
  Swagger UI's static distribution that the reference view draws the agent's API document with,
  from the copy scripts/install-node-tools.sh installed (nothing is fetched from elsewhere).

Standard library only.
"""

from __future__ import annotations

import html
import http.server
import json
import os
import secrets
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

BODY_LIMIT = 16 << 20  # bytes of one request body
SOCKET_TIMEOUT = 30  # seconds a client may stall one read or write
EVENTS_KEPT = 1000  # run events kept (oldest dropped first)
STATIC_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml"}

# The installed copy of Swagger UI's static distribution, and the files of it the console uses.
SWAGGER_UI_DIR = Path(__file__).resolve().parents[1] / "node" / "node_modules" / "swagger-ui-dist"
SWAGGER_UI_FILES = ("swagger-ui-bundle.js", "swagger-ui.css")

WORKER_FIELDS = ["worker_id", "type", "name", "user_id", "team_id", "is_locked", "lock_session",
                 "lock_datetime", "is_allocate", "allocate_user_id", "is_active", "time_used",
                 "time_limit", "last_run_datetime"]
NEED_LOGIN = "NEED_LOGIN"
MISMATCH = "Permission Denied: Worker info mismatch."


def local_workers(count: int, user_id: int = 1) -> list[dict]:
    """`count` free local worker slots granted to the demo user, with all fourteen fields."""
    return [{"worker_id": f"devstack-{i}", "type": "local", "name": f"This computer #{i}",
             "user_id": user_id, "team_id": 1, "is_locked": 0, "lock_session": None,
             "lock_datetime": None, "is_allocate": 1, "allocate_user_id": user_id,
             "is_active": 1, "time_used": 0, "time_limit": 36000000, "last_run_datetime": None}
            for i in range(1, count + 1)]


class Refused(Exception):
    """An HTTP error answer: status and the JSON body's `detail`."""

    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status = status
        self.detail = detail


@dataclass
class Answer:
    status: int
    body: bytes
    content_type: str = "application/json"
    headers: dict[str, str] = field(default_factory=dict)


def json_answer(value: Any, status: int = 200) -> Answer:
    return Answer(status, json.dumps(value, ensure_ascii=False).encode())


class StandIn:
    """What the central server knows: issued tokens, granted workers, received run events, the
    sample catalogue. Kept in `state_file` (when given) so a restart keeps the demo signed in."""

    def __init__(self, workers: list[dict], *, samples: Optional[list] = None,
                 wheels: Optional[Path] = None, console_dir: Optional[Path] = None,
                 agent_url: str = "http://127.0.0.1:8008",
                 state_file: Optional[Path] = None, swagger_ui_dir: Path = SWAGGER_UI_DIR):
        self.workers = workers
        self.swagger_ui_dir = swagger_ui_dir
        self.samples = samples or []
        self.wheels = wheels
        self.console_dir = console_dir
        self.agent_url = agent_url.rstrip("/")
        self.central_url = ""  # set when the central server is bound
        self.state_file = state_file
        self._lock = threading.Lock()
        self.tokens: dict[str, str] = {}  # token -> user name
        self.events: list[dict] = []
        if state_file and state_file.is_file():
            try:
                state = json.loads(state_file.read_text("utf-8"))
                self.tokens = {str(k): str(v) for k, v in state.get("tokens", {}).items()}
                self.events = list(state.get("events", []))[-EVENTS_KEPT:]
            except (OSError, ValueError, AttributeError):
                pass  # a damaged state file starts afresh

    # -- state ---------------------------------------------------------------------------------

    def _save(self) -> None:
        if not self.state_file:
            return
        self.state_file.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=self.state_file.parent, prefix=".state.")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"tokens": self.tokens, "events": self.events}, f, ensure_ascii=False)
        os.replace(tmp, self.state_file)

    def sign_in(self, user: str) -> dict:
        token = secrets.token_urlsafe(24)
        with self._lock:
            self.tokens[token] = user
            self._save()
        return {"status": True, "token": token, "user": user, "workers": self.workers}

    def user_of(self, headers) -> Optional[str]:
        """The user whose token the Authorization header carries; Refused(401) without one."""
        value = headers.get("Authorization") or ""
        if not value.startswith("Bearer ") or not value[7:].strip():
            raise Refused(401, "Not authenticated")
        with self._lock:
            return self.tokens.get(value[7:].strip())

    def record_event(self, row: Any) -> None:
        with self._lock:
            self.events.append({"received_at": time.strftime("%Y-%m-%d %H:%M:%S"), "row": row})
            del self.events[:-EVENTS_KEPT]
            self._save()

    def received_events(self) -> list[dict]:
        with self._lock:
            return list(self.events)

    def catalogue(self) -> dict:
        items = [{"workflow": s.entry,
                  "downloadUrl": f"{self.central_url}/packages/{s.archive.name}"}
                 for s in self.samples]
        return {"status": True, "packages": items}

    # -- central endpoints ---------------------------------------------------------------------

    def central(self, method: str, path: str, headers, body: bytes) -> Answer:
        if method == "POST" and path == "/worker/local/event":
            if self.user_of(headers) is None:
                raise Refused(401, "Unknown token")
            self.record_event(parse_json(body))
            return json_answer({"status": True})
        if method == "POST" and path == "/worker/local/authorize":
            if self.user_of(headers) is None:
                return json_answer({"status": False, "message": NEED_LOGIN})
            sent = parse_json(body)
            ids = sorted(str(w.get("worker_id")) for w in (sent or {}).get("workers", [])
                         if isinstance(w, dict)) if isinstance(sent, dict) else None
            if ids != sorted(w["worker_id"] for w in self.workers):
                return json_answer({"status": False, "message": MISMATCH})
            return json_answer({"status": True})
        if method == "GET" and path == "/auth/user/worker":
            if self.user_of(headers) is None:
                raise Refused(401, "Unknown token")
            return json_answer({"status": True, "workers": self.workers})
        if method == "GET" and path == "/packages":
            return json_answer(self.catalogue())
        if method == "GET" and path.startswith("/packages/"):
            return self._file([s.archive for s in self.samples], path[len("/packages/"):],
                              "application/zip")
        if method == "GET" and path == "/wheels/":
            return Answer(200, self._wheel_index(), "text/html; charset=utf-8")
        if method == "GET" and path.startswith("/wheels/"):
            found = sorted(self.wheels.glob("*.whl")) if self.wheels else []
            return self._file(found, path[len("/wheels/"):], "application/octet-stream")
        if method == "GET" and path == "/events.json":
            return json_answer({"status": True, "events": self.received_events()})
        if method == "GET" and path in ("/", "/events"):
            return Answer(200, self._events_page(), "text/html; charset=utf-8")
        raise Refused(404, "Not Found")

    @staticmethod
    def _file(candidates: list[Path], name: str, content_type: str) -> Answer:
        # Only files the stand-in made itself are served, looked up by their exact name.
        for p in candidates:
            if p.name == name and p.is_file():
                return Answer(200, p.read_bytes(), content_type)
        raise Refused(404, "Not Found")

    def _wheel_index(self) -> bytes:
        names = sorted(p.name for p in self.wheels.glob("*.whl")) if self.wheels else []
        links = "".join(f'<a href="{html.escape(n)}">{html.escape(n)}</a><br>\n' for n in names)
        return f"<!doctype html><title>wheels</title>\n{links}".encode()

    def _events_page(self) -> bytes:
        rows = []
        for e in reversed(self.received_events()):
            row = e["row"] if isinstance(e["row"], dict) else {"row": e["row"]}
            cells = [e["received_at"], row.get("log_id"), row.get("workflow_id"),
                     row.get("status"), row.get("started_at"), row.get("duration_ms"),
                     row.get("output")]
            rows.append("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in cells)
                        + "</tr>")
        head = "".join(f"<th>{h}</th>" for h in ("received", "log", "workflow", "status",
                                                 "started", "ms", "output"))
        return ("<!doctype html><meta charset=utf-8><title>Stand-in central server</title>"
                "<style>body{font:14px sans-serif;margin:2em}td,th{border:1px solid #ccc;"
                "padding:4px 8px;text-align:left}table{border-collapse:collapse}</style>"
                "<h1>Stand-in central server</h1>"
                f"<p>{len(rows)} run event(s) received. "
                "<a href=/events.json>JSON</a> · <a href=/packages>packages</a> · "
                "<a href=/wheels/>wheels</a></p>"
                f"<table><tr>{head}</tr>{''.join(rows)}</table>").encode()

    # -- console endpoints ---------------------------------------------------------------------

    def console(self, method: str, path: str, headers, body: bytes) -> Answer:
        if method == "POST" and path == "/central/login":
            sent = parse_json(body)
            user = sent.get("username") if isinstance(sent, dict) else None
            if not isinstance(user, str) or not user.strip():
                return json_answer({"status": False, "message": "Enter a user name."})
            return json_answer(self.sign_in(user.strip()))
        if method == "GET" and path == "/central/packages":
            return json_answer(self.catalogue())
        if method == "GET" and path == "/config.json":
            return json_answer({"agent": self.agent_url, "central": self.central_url})
        if method == "GET" and path.startswith("/vendor/swagger-ui/"):
            name = path[len("/vendor/swagger-ui/"):]
            if name not in SWAGGER_UI_FILES:
                raise Refused(404, "Not Found")
            p = self.swagger_ui_dir / name
            if not p.is_file():
                raise Refused(404, "Swagger UI is not installed: run scripts/install-node-tools.sh")
            return Answer(200, p.read_bytes(), STATIC_TYPES[p.suffix], {"Cache-Control": "no-cache"})
        if method == "GET" and self.console_dir:
            name = "index.html" if path == "/" else path.lstrip("/")
            files = {p.name: p for p in self.console_dir.iterdir() if p.is_file()}
            p = files.get(name)
            if p is not None and p.suffix in STATIC_TYPES:
                return Answer(200, p.read_bytes(), STATIC_TYPES[p.suffix],
                              {"Cache-Control": "no-cache"})
        raise Refused(404, "Not Found")

    def content_security_policy(self) -> str:
        agent = urllib.parse.urlsplit(self.agent_url)
        ws = f"ws://{agent.netloc}"
        return (f"default-src 'self'; script-src 'self'; style-src 'self'; "
                f"img-src 'self' data:; connect-src 'self' {self.agent_url} {ws}; "
                f"frame-ancestors 'none'; base-uri 'none'; form-action 'none'")


def parse_json(body: bytes) -> Any:
    if not body:
        return None
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Refused(400, "Body is not JSON")


def make_server(standin: StandIn, side: str, host: str, port: int
                ) -> http.server.ThreadingHTTPServer:
    """A server for one side ("central" or "console") of the stand-in, bound but not serving."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Kept-alive connections answer at once: the head and the body are two writes, and with
        # Nagle's rule the body would wait for the caller's delayed acknowledgement (40 ms).
        disable_nagle_algorithm = True
        timeout = SOCKET_TIMEOUT
        server_version = "devstack"
        sys_version = ""

        def log_message(self, fmt, *args):
            if os.environ.get("DEVSTACK_VERBOSE"):
                super().log_message(fmt, *args)

        def _body(self) -> bytes:
            if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                data = b""
                while True:
                    size = int(self.rfile.readline(64).split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                            pass
                        return data
                    if len(data) + size > BODY_LIMIT:
                        raise Refused(413, "Body too large")
                    data += self.rfile.read(size)
                    self.rfile.readline(64)
            length = int(self.headers.get("Content-Length") or 0)
            if length < 0 or length > BODY_LIMIT:
                raise Refused(413, "Body too large")
            return self.rfile.read(length) if length else b""

        def _handle(self):
            path = urllib.parse.urlsplit(self.path).path
            try:
                if (self.headers.get("Expect") or "").lower() == "100-continue":
                    self.send_response_only(100)
                    self.end_headers()
                body = self._body()
                serve = standin.central if side == "central" else standin.console
                answer = serve(self.command, path, self.headers, body)
            except Refused as e:
                answer = json_answer({"detail": e.detail}, e.status)
                self.close_connection = True
            except ValueError:
                answer = json_answer({"detail": "Bad request"}, 400)
                self.close_connection = True
            headers = {"Content-Type": answer.content_type, "X-Content-Type-Options": "nosniff",
                       **answer.headers}
            if side == "console":
                headers["Content-Security-Policy"] = standin.content_security_policy()
            try:
                self.send_response(answer.status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(answer.body)
            except OSError:
                pass  # the caller went away

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = 64

    server = Server((host, port), Handler)
    if side == "central":
        standin.central_url = f"http://{host}:{server.server_address[1]}"
    return server


def serve_in_background(server: http.server.ThreadingHTTPServer) -> threading.Thread:
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread
