"""Fixtures for the run suites: worker slots, sealed task scripts, stored workflows, and waits
for runs and notifications. Plain helpers on top of agent.py; the suites import them directly.

    register(agent, [worker("w-1")])                    # sign in with one free local slot
    task(agent, "hello", "return {'n': 1}")             # scripts/hello/run.py.enc
    add_workflow(agent, "wf", "hello", params=[{"key": "a", "value": 1}])
    authorize(central)                                  # the stand-in lets every run go
    assert request_run(agent, "wf").json()["status"] is True
    row = wait_run(agent, "wf")                         # the finished log row as a dict
"""

from __future__ import annotations

import json
import subprocess
import time
from typing import Any, Iterable, Optional

import agent as agent_mod

WORKER_COLUMNS = ["worker_id", "type", "name", "user_id", "team_id", "is_locked", "lock_session",
                  "lock_datetime", "is_allocate", "allocate_user_id", "is_active", "time_used",
                  "time_limit", "last_run_datetime"]
LOG_COLUMNS = ["log_id", "worker_id", "workflow_id", "session_id", "started_at", "finished_at",
               "duration_ms", "status", "contents", "output", "saved"]
FINISHED = ("success", "error")

# A task script that leaves what it received in its session folder, as JSON, under its own name.
RECORDING = """
import json, os
def run(**kw):
    folder = os.path.join('storage', 'cache', kw['session_id'])
    target = os.path.join(folder, 'seen_{name}.json')
    # Written whole under its name: a test that looks while the step runs never reads half of it.
    with open(target + '.part', 'w', encoding='utf-8') as f:
        json.dump(kw, f, ensure_ascii=False)
    os.replace(target + '.part', target)
    {body}
"""


def worker(worker_id: str, **over) -> dict:
    """A console worker item with all fourteen fields: a free local slot unless overridden."""
    item = {"worker_id": worker_id, "type": "local", "name": f"PC {worker_id}", "user_id": 7,
            "team_id": 3, "is_locked": 0, "lock_session": None, "lock_datetime": None,
            "is_allocate": 1, "allocate_user_id": 7, "is_active": 1, "time_used": None,
            "time_limit": 36000, "last_run_datetime": None}
    item.update(over)
    return item


def register(agent, workers: Iterable[dict], token: str = "Bearer tok-1") -> None:
    """Signs the agent in (keys/login.json) with these worker slots."""
    r = agent.post("/setting/init/worker", json={"worker_data": list(workers)},
                   headers={"Authorization": token})
    assert r.status_code == 200 and r.json() == {"status": True}, r.text


def seal(agent, command: str, source: str, name: str = "run.py") -> None:
    """scripts/<command>/<name>.enc, sealed with the agent's content key by pemrox-pack."""
    package = agent.folder / "scripts" / command
    package.mkdir(parents=True, exist_ok=True)
    plain = agent.folder.parent / f"plain-{command}-{name}"
    plain.write_text(source, "utf-8")
    subprocess.run([agent_mod.binary("pack"), "seal", str(agent.folder / "keys"), str(plain),
                    str(package / f"{name}.enc")], check=True, capture_output=True, timeout=60)
    plain.unlink()


def task(agent, command: str, body: str = "return None") -> None:
    """A task script whose run(**kw) records its arguments (seen(...)) and then runs `body`
    (one line, or several indented by four blanks)."""
    seal(agent, command, RECORDING.format(name=command, body=body))


def seen(agent, session_id: str, command: str) -> Optional[dict]:
    """The keyword arguments a recording task received in that run, or None when it never ran."""
    p = agent.folder / "storage" / "cache" / session_id / f"seen_{command}.json"
    return json.loads(p.read_text("utf-8")) if p.exists() else None


def add_workflow(agent, workflow_id: str, scripts: str, *, params: Any = None,
                 approval_points: Any = None, name: Optional[str] = None) -> None:
    """Stores a workflow row; list/dict params and approval points are stored as JSON text."""
    def text(v):
        return v if v is None or isinstance(v, str) else json.dumps(v, ensure_ascii=False)
    agent.query("INSERT INTO workflow (workflow_id, type, name, scripts, params, approval_points) "
                "VALUES (?, 'local', ?, ?, ?, ?)", workflow_id,
                name if name is not None else f"흐름 {workflow_id}", scripts, text(params),
                text(approval_points))


def authorize(central, status: bool = True, message: Optional[str] = None, **kw) -> None:
    """Scripts the stand-in's answer to the worker authorisation."""
    body = {"status": status} if message is None else {"status": status, "message": message}
    central.reply("/worker/local/authorize", 200, body, **kw)


def accept_events(central, status: bool = True) -> None:
    central.reply("/worker/local/event", 200, {"status": status})


def ready_to_run(agent, central) -> None:
    """Signed in with one free local slot ("w-1"); the stand-in authorises runs and accepts their
    events."""
    authorize(central)
    accept_events(central)
    register(agent, [worker("w-1")])


def request_run(agent, workflow_id: str, force: bool = True, **kw):
    params = {"workflow_id": workflow_id}
    if force:
        params["force"] = "true"
    return agent.get("/workflow/action", params=params, **kw)


def runs_on_many_slots(agent, central, slots: int, body: str, workflow_id: str = "wf") -> None:
    """Signs `slots` local worker slots in, makes `workflow_id` one step running `body` (a
    recording task), and requests as many runs of it at once."""
    authorize(central)
    accept_events(central)
    register(agent, [worker(f"w-{i}") for i in range(slots)])
    task(agent, "step", body)
    add_workflow(agent, workflow_id, "step")
    for _ in range(slots):
        r = request_run(agent, workflow_id)
        assert r.status_code == 200 and r.json()["status"] is True, r.text


def log_rows(agent, workflow_id: Optional[str] = None) -> list[dict]:
    sql = f"SELECT {', '.join(LOG_COLUMNS)} FROM log"
    rows = agent.query(sql + " WHERE workflow_id = ? ORDER BY log_id", workflow_id) \
        if workflow_id is not None else agent.query(sql + " ORDER BY log_id")
    return [dict(zip(LOG_COLUMNS, r)) for r in rows]


def workers(agent) -> dict[str, tuple]:
    """worker_id -> (is_locked, lock_session, time_used), in table order."""
    return {r[0]: tuple(r[1:]) for r in agent.query(
        "SELECT worker_id, is_locked, lock_session, time_used FROM worker ORDER BY rowid")}


def notifications(agent) -> list[dict]:
    """Every stored notification, oldest first."""
    cols = ["notification_id", "type", "message", "action_type", "action_target", "created_at",
            "is_read", "read_at"]
    return [dict(zip(cols, r)) for r in agent.query(
        f"SELECT {', '.join(cols)} FROM notification ORDER BY notification_id")]


def wait_until(predicate, timeout: float = 30.0, what: str = "condition", interval: float = 0.02):
    """Polls until predicate() gives a true value and answers it; AssertionError on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(interval)


def wait_notifications(agent, action_type: str, count: int = 1, timeout: float = 30.0,
                       target: Optional[str] = None) -> list[dict]:
    """Waits until `count` stored notifications of that action (and target) exist."""
    def found():
        hits = [n for n in notifications(agent) if n["action_type"] == action_type
                and (target is None or n["action_target"] == target)]
        return hits if len(hits) >= count else None
    return wait_until(found, timeout, f"{count} notification(s) {action_type}")


def wait_run(agent, workflow_id: str, count: int = 1, timeout: float = 30.0) -> dict:
    """Waits until the workflow's `count`-th completion notification is stored (the run is then
    wholly finished: log row, worker, statistics and run event) and answers its newest log row."""
    wait_notifications(agent, "workflow_complete", count, timeout, target=workflow_id)
    return log_rows(agent, workflow_id)[-1]


def log_lines(agent) -> list[str]:
    """The messages of app.log's records (continuation lines of a multi-line record, such as a
    script's traceback, are left out)."""
    return agent_mod.log_messages([line for line in agent.read_log()
                                   if agent_mod.LOG_LINE.match(line)])


class Console:
    """One "/ws/core" connection (or another WebSocket route of the agent: `path`), driven from
    plain test code: the client runs on an event loop of its own in a background thread.

        with Console(agent) as console:
            console.send({"type": "ping"})
            message = console.receive()      # the next text message, parsed when it is JSON
    """

    def __init__(self, agent, timeout: float = 10.0, path: str = "/ws/core"):
        import asyncio
        import threading

        import websockets

        self._asyncio = asyncio
        self._websockets = websockets
        self.timeout = timeout
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        async def connect():
            return await websockets.connect(f"ws://127.0.0.1:{agent.port}{path}",
                                            open_timeout=timeout, max_size=None)
        self._ws = self._call(connect())

    def _call(self, coro, timeout: Optional[float] = None):
        future = self._asyncio.run_coroutine_threadsafe(coro, self._loop)
        return future.result(timeout if timeout is not None else self.timeout + 5)

    def send(self, message: Any) -> None:
        """Sends a text message: a str as it is, anything else as JSON."""
        self._call(self._ws.send(message if isinstance(message, str) else json.dumps(message)))

    def receive(self, timeout: Optional[float] = None) -> Any:
        """The next message (JSON parsed, else the raw text); TimeoutError when none comes."""
        t = timeout if timeout is not None else self.timeout
        text = self._call(self._asyncio.wait_for(self._ws.recv(), t), t + 5)
        try:
            return json.loads(text)
        except ValueError:
            return text

    def receive_notification(self, timeout: Optional[float] = None) -> dict:
        message = self.receive(timeout)
        assert isinstance(message, dict) and message.get("type") == "notification", message
        return message

    @property
    def open(self) -> bool:
        return self._ws.open

    def close(self) -> None:
        if self._loop.is_closed():
            return
        try:
            self._call(self._ws.close())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._loop.close()

    def __enter__(self) -> "Console":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
