"""Workers lent to peers, runs for peers, the peers' workers and their storage.

Most cases put a stand-in peer on the link protocol in front of one agent, so that the test
decides what the other side says and sees what the agent sends; one scenario links two real
agents in two network namespaces joined by a veth pair.
"""

from __future__ import annotations

import base64
import json
import os
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import agent as agent_mod
from test_share import SHARE_LIMITS, connect, start, two_hosts  # noqa: F401 (a fixture)
from workflows import Console as Socket
from workflows import (accept_events, add_workflow, log_rows, register, seal, seen, task,
                       wait_until, worker, workers)

HERE = Path(__file__).resolve().parent
LOG_DATA_FIELDS = ["log_id", "worker_id", "workflow_id", "session_id", "started_at",
                   "finished_at", "status", "duration_ms", "saved", "contents", "output"]


class StandIn:
    """A peer speaking the link protocol to one agent: it asks the agent (ask), and it takes
    the agent's requests (next_request) and answers them (answer)."""

    def __init__(self, agent, name: str = "stand-in"):
        self.name = name
        self.socket = Socket(agent, timeout=30, path="/ws/share")
        self.socket.send({"type": "identification",
                          "data": {"is_running": True, "service_name": name,
                                   "address": "127.0.0.1", "port": 1,
                                   "properties": {"version": "1.1.1"}}})
        mine = self.socket.receive()
        assert mine["type"] == "identification", mine
        self.waiting: list[dict] = []  # requests of the agent read while waiting for answers
        self.answers: dict[str, object] = {}
        self.count = 0

    def send_ask(self, path: str, body=None, method: str = "POST") -> str:
        self.count += 1
        rid = f"ask-{self.count}"
        self.socket.send({"type": "request", "request_id": rid, "path": path, "method": method,
                          "body": {} if body is None else body})
        return rid

    def answer_of(self, rid: str, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while rid not in self.answers:
            m = self.socket.receive(max(0.1, deadline - time.monotonic()))
            if m.get("type") == "request":
                self.waiting.append(m)
            elif m.get("type") == "response":
                self.answers[m["request_id"]] = m.get("data")
        return self.answers.pop(rid)

    def ask(self, path: str, body=None, method: str = "POST", timeout: float = 60):
        return self.answer_of(self.send_ask(path, body, method), timeout)

    def next_request(self, timeout: float = 30) -> dict:
        while not self.waiting:
            m = self.socket.receive(timeout)
            if m.get("type") == "request":
                self.waiting.append(m)
        return self.waiting.pop(0)

    def answer(self, request: dict, data) -> None:
        self.socket.send({"type": "response", "request_id": request["request_id"], "data": data})

    def close(self) -> None:
        self.socket.close()


@pytest.fixture
def sharing(make_agent):
    """One agent with sharing on ("host-<pid>") and a stand-in peer linked to it."""
    a = make_agent(env=SHARE_LIMITS)
    assert a.get("/share/start", params={"service_name": f"host-{os.getpid()}"}).json()["status"]
    peer = StandIn(a)
    assert wait_until(lambda: [p["name"] for p in a.get("/share/peer").json()["peers"]]
                      == ["stand-in"], 10)
    yield a, peer
    peer.close()


def info(worker_id="lender-w1", session_id="0f0e7c1c-3a55-4a0e-9c53-8f3a3e6b2a11", **over):
    item = {"worker_id": worker_id, "name": "PC 1", "type": "local", "is_locked": 0,
            "lock_session": None, "time_used": None, "session_id": session_id,
            "owner_peer": "lender-pc"}
    item.update(over)
    return item


# ---------------------------------------------------------------------------------------------
# The executor

def test_runs_a_peer_workflow_under_the_lent_worker(sharing):
    a, peer = sharing
    seal(a, "first", "def run(**kw):\n    return {'type': 'message', 'text': '하나', 'a': kw['a']}\n")
    task(a, "second", "return {'type': 'done', 'n': 2}")
    add_workflow(a, "wf", "first,second", params=[{"key": "a", "value": "값"}], name="흐름 <b>")
    session = info()["session_id"]
    answer = peer.ask("/share/receive-execute", {"workflow_id": "wf", "worker_info": info()})

    assert answer["status"] is True
    assert answer["message"] == "워크플로우 '흐름 <b>'를 lender-pc의 워커로 실행했습니다."
    assert answer["session_id"] == session
    log = answer["log_data"]
    assert list(log) == LOG_DATA_FIELDS
    assert (log["worker_id"], log["workflow_id"], log["session_id"], log["status"],
            log["saved"]) == ("lender-w1", "wf", session, "success", 0)
    assert answer["duration_ms"] == log["duration_ms"] and log["duration_ms"] % 1000 == 0
    assert (answer["started_at"], answer["finished_at"]) == (log["started_at"],
                                                             log["finished_at"])
    entries = json.loads(log["contents"])
    assert [(e["script"], e["status"]) for e in entries] == [("first", "success"),
                                                            ("second", "success")]
    assert entries[0]["output"] == "{'type': 'message', 'text': '하나', 'a': '값'}"
    assert all(isinstance(e["duration_ms"], int) for e in entries)
    assert json.loads(log["output"]) == {"type": "done", "n": 2}
    assert "\\u" not in log["contents"] and "\\u" not in log["output"]

    # The second script got the parameters and the session; the run note sits beside it.
    kw = seen(a, session, "second")
    assert kw == {"a": "값", "session_id": session}
    note_path = a.folder / "storage" / "cache" / session / "save.json"
    note = json.loads(note_path.read_text("utf-8"))
    assert note == {"workflow_id": "wf", "workflow_name": "흐름 <b>", "session_id": session,
                    "worker_id": "lender-w1", "owner_peer": "lender-pc",
                    "started_at": log["started_at"], "params": {"a": "값"}}
    assert '\n  "workflow_id"' in note_path.read_text("utf-8")
    assert note_path.stat().st_mode & 0o077 == 0

    # Nothing decrypted was written to the working folder; the executor's own workers are
    # untouched (it has none) and the row is the one answered.
    assert not list(a.folder.glob("temp_run_*"))
    assert workers(a) == {}
    row = log_rows(a, "wf")[0]
    assert row["status"] == "success" and row["worker_id"] == "lender-w1"
    lines = agent_mod.log_messages(a.read_log())
    assert "[SHARE] Received execute request from stand-in" in lines
    assert "[SHARE-EXEC] Params: [a]" in lines  # parameter values stay out of the log
    assert "[SHARE] Execute completed: True" in lines


OUTCOMES = [
    # (scripts, sources, run status, entries' statuses, output, a text every failure holds)
    ("t", {"t": "return 'just text'"}, "error", ["success"], "just text", None),
    ("t", {"t": "return [1, 2]"}, "error", ["success"], [1, 2], None),
    ("t", {"t": "return {'type': 'message'}"}, "success", ["success"], {"type": "message"}, None),
    ("t", {"t": "return None"}, "success", ["success"], {}, None),
    ("t,u", {"t": "raise ValueError('첫 단계 실패')", "u": "return 1"}, "error", ["error"],
     {"type": "error", "message": "첫 단계 실패"}, "첫 단계 실패"),
    ("gone", {}, "error", ["error"], None, "스크립트를 찾을 수 없습니다: gone"),
    ("norun", {"norun": None}, "error", ["error"], None, "norun에 run 함수가 없습니다."),
    ("slow", {"slow": "import time; time.sleep(60)"}, "error", ["error"], None,
     "스크립트 'slow' 실행이 1초를 초과하여 중단되었습니다."),
]


@pytest.mark.parametrize("scripts, sources, status, statuses, output, failure", OUTCOMES,
                         ids=["text", "list", "message", "nothing", "first-fails", "missing",
                              "no-run", "time-limit"])
def test_run_outcomes(sharing, scripts, sources, status, statuses, output, failure):
    a, peer = sharing
    for name, body in sources.items():
        if body is None:
            seal(a, name, "VALUE = 1\n")
        else:
            task(a, name, body)
    # `timeout` limits each script as for console runs and is not passed to the script.
    add_workflow(a, "wf", scripts, params=[{"key": "timeout", "value": 1}])
    started = time.monotonic()
    answer = peer.ask("/share/receive-execute", {"workflow_id": "wf", "worker_info": info()})
    assert time.monotonic() - started < 30
    log = answer["log_data"]
    assert log["status"] == status and answer["status"] is (status == "success")
    entries = json.loads(log["contents"])
    assert [e["status"] for e in entries] == statuses
    if output is not None:
        assert json.loads(log["output"]) == output
    if failure is not None:
        assert answer["message"] == "워크플로우 실행 중 오류 발생"
        assert entries[-1]["error"] == failure
        assert json.loads(log["output"]) == {"type": "error", "message": failure}
    if statuses == ["success"]:
        assert entries[0]["output"] == ("" if output == {} else str(output))
    if scripts == "t,u":
        assert seen(a, info()["session_id"], "u") is None  # the second never started


BAD_EXECUTIONS = [
    ({"worker_info": info()}, "400: workflow_id and worker_info are required"),
    ({"workflow_id": "wf"}, "400: workflow_id and worker_info are required"),
    ({"workflow_id": "wf", "worker_info": {}}, "400: workflow_id and worker_info are required"),
    ({"workflow_id": "wf", "worker_info": [1]}, "400: workflow_id and worker_info are required"),
    ({"workflow_id": "wf", "worker_info": "w"}, "400: workflow_id and worker_info are required"),
    ({"workflow_id": 5, "worker_info": info()}, "400: workflow_id and worker_info are required"),
    ({"workflow_id": "wf", "worker_info": info(session_id="../../../escape")},
     "400: worker_info.session_id must be a text of up to 128 letters, digits, '-' and '_'"),
    ({"workflow_id": "wf", "worker_info": info(session_id=None)},
     "400: worker_info.session_id must be a text of up to 128 letters, digits, '-' and '_'"),
    ({"workflow_id": "wf", "worker_info": info(worker_id={"x": 1})},
     "400: worker_info.worker_id must be a text or an integer"),
    ({"workflow_id": "nowhere", "worker_info": info()},
     "워크플로우 정보를 찾을 수 없습니다: 404: Workflow not found"),
]


def test_bad_execution_requests(sharing):
    a, peer = sharing
    task(a, "t", "return 1")
    add_workflow(a, "wf", "t")
    for body, message in BAD_EXECUTIONS:
        answer = peer.ask("/share/receive-execute", body)
        assert answer["status"] is False and answer["message"] == message, body
        assert answer.get("log_data") is None
    assert log_rows(a) == []
    assert not (a.folder.parent / "escape").exists()
    assert peer.ask("/dashboard", method="GET")["status"] is True  # the link still serves

    # The console's own endpoint answers the same refusals as HTTP errors.
    r = a.post("/share/receive-execute", json={"workflow_id": "wf"})
    assert (r.status_code, r.json()) == (400, {"detail": "workflow_id and worker_info are required"})
    r = a.post("/share/receive-execute", json={"workflow_id": "wf", "worker_info": info()})
    assert r.status_code == 200 and r.json()["log_data"]["worker_id"] == "lender-w1"


# ---------------------------------------------------------------------------------------------
# The lender

def lend(a, body, timeout=120):
    """POST /share/execute in a thread: a future of (status, body)."""
    pool = ThreadPoolExecutor(1)
    future = pool.submit(lambda: a.post("/share/execute", json=body, timeout=timeout))
    pool.shutdown(wait=False)
    return future


def peer_log(worker_id, session_id, duration=0, **over):
    row = {"log_id": 7, "worker_id": worker_id, "workflow_id": "pwf", "session_id": session_id,
           "started_at": "2026-12-21 10:00:00", "finished_at": "2026-12-21 10:00:11",
           "status": "success", "duration_ms": duration, "saved": 0,
           "contents": "[]", "output": "{}"}
    row.update(over)
    return row


@pytest.fixture
def lender(sharing, central):
    """The agent signed in with three worker slots: the first one taken."""
    a, peer = sharing
    accept_events(central)
    register(a, [worker("w-1", is_locked=1, lock_session="other"),
                 worker("w-2", type="cloud", time_used=500), worker("w-3")])
    return a, peer, central


def test_lent_worker_is_charged_by_a_run_longer_than_ten_seconds(lender):
    a, peer, central = lender
    future = lend(a, {"peer_name": "stand-in", "workflow_id": "pwf"})
    detail = peer.next_request()
    assert (detail["path"], detail["method"], detail["body"]) == (
        "/workflow/detail", "GET", {"workflow_id": "pwf"})
    peer.answer(detail, {"status": True, "data": {"name": "피어 흐름"}})
    request = peer.next_request()
    assert (request["path"], request["method"]) == ("/share/receive-execute", "POST")
    lent = request["body"]["worker_info"]
    session = lent["session_id"]
    assert request["body"]["workflow_id"] == "pwf"
    # Any type; the row as it was selected, before the lock.
    assert lent == {"worker_id": "w-2", "name": "PC w-2", "type": "cloud", "is_locked": 0,
                    "lock_session": None, "time_used": 500, "session_id": session,
                    "owner_peer": f"host-{os.getpid()}"}
    assert workers(a)["w-2"] == (1, session, 500)

    time.sleep(11)  # longer than an ordinary request may wait
    record = peer_log("w-2", session, 11000)
    peer.answer(request, {"status": True, "message": "done", "log_data": record,
                          "duration_ms": 11000, "session_id": session})
    r = future.result(60)
    assert r.status_code == 200
    answer = r.json()
    assert answer == {"status": True, "message": "피어 'stand-in'에서 내 워커(#w-2)로 실행 완료.",
                      "worker_id": "w-2", "session_id": session, "duration_ms": 11000,
                      "peer_log": record,
                      "peer_response": {"status": True, "message": "done", "log_data": record,
                                        "duration_ms": 11000, "session_id": session}}
    assert workers(a) == {"w-1": (1, "other", None), "w-2": (0, None, 11500),
                          "w-3": (0, None, None)}
    event = central.wait_for("/worker/local/event")[0]
    assert event.json == record
    assert log_rows(a) == []  # the record belongs to the executor's log
    lines = agent_mod.log_messages(a.read_log())
    assert "[SHARE] Sending execution request for workflow: 피어 흐름" in lines
    assert "[SHARE] Log data received: True, duration: 11000ms" in lines
    assert "[SHARE] Worker unlocked, time_used updated: 11500ms" in lines


def test_lender_answers_that_are_not_what_they_should_be(lender):
    """Whatever the peer answers, the worker is freed and charged at most what the wait
    lasted; a record naming another worker or session never reaches the central server."""
    a, peer, central = lender
    cases = [
        # (answer to the execution request, charged, forwarded)
        (lambda s: {"status": True, "duration_ms": "3000"}, 0, False),
        (lambda s: {"status": True, "duration_ms": -5}, 0, False),
        (lambda s: {"status": True, "duration_ms": 10 ** 12}, None, False),
        (lambda s: [1, 2], 0, False),
        (lambda s: {"status": True, "log_data": "text", "duration_ms": 1000}, 1000, False),
        (lambda s: {"status": True, "log_data": peer_log("w-9", s), "duration_ms": 0}, 0, False),
        (lambda s: {"status": True, "log_data": peer_log("w-2", "other"), "duration_ms": 0}, 0,
         False),
        (lambda s: {"status": False, "log_data": peer_log("w-2", s), "duration_ms": 0}, 0, True),
    ]
    used = 500
    for make, charged, forwarded in cases:
        central.clear()
        accept_events(central)
        started = time.monotonic()
        future = lend(a, {"peer_name": "stand-in", "workflow_id": "pwf"})
        detail = peer.next_request()
        peer.answer(detail, {"status": False})  # the name is then "Unknown"
        request = peer.next_request()
        session = request["body"]["worker_info"]["session_id"]
        peer.answer(request, make(session))
        answer = future.result(60).json()
        waited = time.monotonic() - started
        assert answer["status"] is True and answer["worker_id"] == "w-2"
        if charged is None:  # held to the wait, rounded up to the second, plus one second
            assert 0 < answer["duration_ms"] <= (int(waited) + 2) * 1000
        else:
            assert answer["duration_ms"] == charged
        used += answer["duration_ms"]
        assert workers(a)["w-2"] == (0, None, used)
        time.sleep(0.3)
        assert bool(central.requests("/worker/local/event")) is forwarded, make(session)
    assert "[SHARE] Sending execution request for workflow: Unknown" in \
        agent_mod.log_messages(a.read_log())


def test_link_dropping_mid_run_frees_the_worker_at_once(lender):
    a, peer, central = lender
    future = lend(a, {"peer_name": "stand-in", "workflow_id": "pwf"})
    peer.answer(peer.next_request(), {"status": True, "data": {"name": "n"}})
    request = peer.next_request()
    assert workers(a)["w-2"][0] == 1
    dropped = time.monotonic()
    peer.close()
    answer = future.result(60).json()
    assert time.monotonic() - dropped < 5  # not the ten seconds, nor the hour
    assert answer["peer_response"] == {"status": False, "error": "Peer connection closed"}
    assert answer["duration_ms"] == 0 and answer["peer_log"] is None
    assert workers(a)["w-2"] == (0, None, 500)
    assert central.requests("/worker/local/event") == []
    assert request["body"]["worker_info"]["worker_id"] == "w-2"


def test_execution_wait_has_its_own_limit(make_agent, central):
    a = make_agent(env={**SHARE_LIMITS, "PEMROX_PEER_EXECUTE_TIMEOUT": "2"})
    start_console = a.get("/share/start", params={"service_name": "short"}).json()
    assert start_console["status"] is True
    peer = StandIn(a)
    try:
        register(a, [worker("w-1")])
        future = lend(a, {"peer_name": "stand-in", "workflow_id": "pwf"})
        peer.answer(peer.next_request(), {"status": True, "data": {}})
        peer.next_request()  # never answered
        answer = future.result(60).json()
        assert answer["peer_response"] == {"status": False, "error": "Request timed out"}
        assert workers(a)["w-1"] == (0, None, 0)
    finally:
        peer.close()


def test_lending_refusals(lender):
    a, peer, central = lender
    assert a.post("/share/execute", json={"peer_name": "stand-in"}).json() == {
        "detail": "peer_name and workflow_id are required"}
    assert a.post("/share/execute", json={"peer_name": "", "workflow_id": "x"}).status_code == 400

    # A peer without a link: 404, and the claimed worker is free again.
    r = a.post("/share/execute", json={"peer_name": "nobody", "workflow_id": "pwf"})
    assert (r.status_code, r.json()) == (404, {"detail": "Peer not connected"})
    assert workers(a) == {"w-1": (1, "other", None), "w-2": (0, None, 500),
                          "w-3": (0, None, None)}

    # No free worker: nothing is sent and the table stays as it was.
    a.query("UPDATE worker SET is_locked = 1, lock_session = 'x' WHERE worker_id != 'w-1'")
    a.query("UPDATE worker SET is_locked = NULL WHERE worker_id = 'w-3'")  # null is not free
    before = workers(a)
    assert a.post("/share/execute", json={"peer_name": "stand-in", "workflow_id": "pwf"}).json() \
        == {"status": False, "message": "사용 가능한 워커가 없습니다.",
            "error_code": "NO_WORKER_AVAILABLE"}
    assert workers(a) == before
    with pytest.raises(TimeoutError):
        peer.next_request(timeout=1)


def test_shared_workers_and_a_peer_run_with_its_own_workers(sharing):
    a, peer = sharing
    pool = ThreadPoolExecutor(2)
    listing = pool.submit(lambda: a.get("/share/workers", timeout=30).json())
    request = peer.next_request()
    assert (request["path"], request["method"]) == ("/dashboard", "GET")
    peer.answer(request, {"status": True, "data": {"workers": [{"worker_id": "p-1"}, "odd",
                                                               {"worker_id": "p-2"}]}})
    assert listing.result(30) == {"status": True, "count": 2, "workers": [
        {"worker_id": "p-1", "peer_name": "stand-in", "peer_ip": "127.0.0.1"},
        {"worker_id": "p-2", "peer_name": "stand-in", "peer_ip": "127.0.0.1"}]}

    run = pool.submit(lambda: a.post("/share/peer/stand-in/workflow/action",
                                     json={"workflow_id": "pwf"}, timeout=30))
    request = peer.next_request()
    assert (request["path"], request["method"], request["body"]) == (
        "/workflow/action", "POST", {"workflow_id": "pwf", "force": False})
    peer.answer(request, {"status": True, "message": "그대로"})
    assert run.result(30).json() == {"status": True, "message": "그대로"}
    assert a.post("/share/peer/stand-in/workflow/action", json={}).json() == {
        "detail": "workflow_id is required"}
    assert a.post("/share/peer/nobody/workflow/action",
                  json={"workflow_id": "x"}).status_code == 404
    pool.shutdown()


def test_no_links_no_workers(make_agent):
    a = make_agent()
    assert a.get("/share/workers").json() == {"status": True, "workers": [], "count": 0}


# ---------------------------------------------------------------------------------------------
# Storage transfer

def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def test_storage_browse_download_upload(sharing):
    a, peer = sharing
    root = peer.ask("/storage/browse", {})
    assert root["status"] is True and root["path"] == ""
    items = {i["name"]: i for i in root["data"]}
    for folder in ("cache", "downloads", "token"):
        assert items[folder] == {"name": folder, "type": "directory", "size": 0}

    blob = bytes(range(256)) * 1000 + b"\x00\xff"
    up = peer.ask("/storage/upload", {"path": "deep/er/blob.bin", "data": b64(blob)})
    assert up == {"status": True, "message": "File uploaded successfully",
                  "path": "deep/er/blob.bin", "size": len(blob)}
    assert (a.folder / "storage" / "deep" / "er" / "blob.bin").read_bytes() == blob
    down = peer.ask("/storage/download", {"path": "deep/er/blob.bin"})
    assert down["status"] is True and down["filename"] == "blob.bin"
    assert base64.b64decode(down["data"]) == blob and down["size"] == len(blob)
    listing = peer.ask("/storage/browse", {"path": "deep/er"})["data"]
    assert listing == [{"name": "blob.bin", "type": "file", "size": len(blob)}]

    assert peer.ask("/storage/upload", {"path": "empty.txt"})["size"] == 0
    assert (a.folder / "storage" / "empty.txt").read_bytes() == b""
    # Junk outside the alphabet is skipped; a padding that does not fit fails and keeps the
    # old file whole.
    assert peer.ask("/storage/upload", {"path": "j.txt", "data": "QU!J\nD"})["size"] == 3
    assert (a.folder / "storage" / "j.txt").read_bytes() == b"ABC"
    bad = peer.ask("/storage/upload", {"path": "j.txt", "data": "QUJDRA"})
    assert bad == {"status": False, "message": "Incorrect padding"}
    assert (a.folder / "storage" / "j.txt").read_bytes() == b"ABC"

    for body, message in [
        ({"path": "deep"}, "File not found"),
        ({"path": "missing.bin"}, "File not found"),
    ]:
        assert peer.ask("/storage/download", body) == {"status": False, "message": message}
    assert peer.ask("/storage/browse", {"path": "nothing/here"}) == {
        "status": False, "message": "Path not found"}
    not_folder = peer.ask("/storage/browse", {"path": "j.txt"})
    assert not_folder["status"] is False and "Not a directory" in not_folder["message"]
    assert peer.ask("/storage/upload", {"path": "deep", "data": "QUJD"})["status"] is False
    assert (a.folder / "storage" / "deep").is_dir()
    assert peer.ask("/storage/browse", {"path": 5})["status"] is False
    assert peer.ask("/storage/browse", {"path": None})["status"] is True
    assert not list((a.folder / "storage").rglob(".*.tmp.*"))


def test_storage_never_leaves_the_served_area(sharing, tmp_path):
    a, peer = sharing
    storage = a.folder / "storage"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("outside")
    sibling = a.folder / "storage-sibling"
    sibling.mkdir()
    (sibling / "s.txt").write_text("sibling")
    (storage / "token" / "gmail" / "t.json").write_text('{"refresh_token": "r"}')
    (storage / "cache" / "out").symlink_to(outside)
    (storage / "cache" / "tok").symlink_to(storage / "token")
    (storage / "cache" / "secret-link").symlink_to(outside / "secret.txt")
    (storage / "cache" / "inside").symlink_to(storage / "downloads")
    relative_up = os.path.relpath(sibling, storage)

    escapes = ["..", "../storage-sibling/s.txt", relative_up + "/s.txt", str(outside),
               str(outside / "secret.txt"), "token", "token/gmail/t.json", "cache/../token",
               "cache/out", "cache/out/secret.txt", "cache/tok", "cache/tok/gmail/t.json",
               "cache/secret-link", "cache/../../storage-sibling", "a\u0000b"]
    for path in escapes:
        for request in ("/storage/browse", "/storage/download"):
            assert peer.ask(request, {"path": path}) == {
                "status": False, "message": "403: Access denied"}, (request, path)
        assert peer.ask("/storage/upload", {"path": path + "/new" if "\0" not in path else path,
                                            "data": b64(b"x")}) == {
            "status": False, "message": "403: Access denied"}, path
        assert peer.ask("/storage/upload", {"path": path, "data": b64(b"x")})["message"] == \
            "403: Access denied", path
    assert (outside / "secret.txt").read_text() == "outside"
    assert sorted(p.name for p in outside.iterdir()) == ["secret.txt"]
    assert sorted(p.name for p in sibling.iterdir()) == ["s.txt"]
    assert sorted(p.name for p in (storage / "token").iterdir()) == ["gmail"]

    # A link that stays inside the area is followed; one that leads out shows as an empty file.
    assert peer.ask("/storage/upload", {"path": "cache/inside/via-link.txt", "data": b64(b"in")}
                    )["status"] is True
    assert (storage / "downloads" / "via-link.txt").read_bytes() == b"in"
    listing = {i["name"]: i for i in peer.ask("/storage/browse", {"path": "cache"})["data"]}
    assert listing["inside"]["type"] == "directory"
    assert listing["out"] == {"name": "out", "type": "file", "size": 0}
    assert listing["secret-link"] == {"name": "secret-link", "type": "file", "size": 0}
    assert "[STORAGE] Access denied: path outside storage" in agent_mod.log_messages(a.read_log())


def test_concurrent_uploads_to_one_path_leave_one_whole_file(sharing):
    a, peer = sharing
    contents = [bytes([n]) * (300 * 1024) for n in (0x41, 0x42, 0x43, 0x44)]
    for _ in range(3):
        rids = [peer.send_ask("/storage/upload", {"path": "same/file.bin", "data": b64(c)})
                for c in contents]
        for rid in rids:
            assert peer.answer_of(rid)["status"] is True
        assert (a.folder / "storage" / "same" / "file.bin").read_bytes() in contents
    assert [p.name for p in (a.folder / "storage" / "same").iterdir()] == ["file.bin"]


def test_download_larger_than_a_link_message(sharing):
    a, peer = sharing
    (a.folder / "storage" / "big.bin").write_bytes(os.urandom(1 << 20))  # the limit is 1 MiB
    answer = peer.ask("/storage/download", {"path": "big.bin"})
    assert answer["status"] is False and "at most" in answer["message"]
    assert peer.ask("/storage/browse", {})["status"] is True  # the link is still up


def test_console_storage_endpoints_pass_requests_on(sharing):
    a, peer = sharing
    pool = ThreadPoolExecutor(1)
    for kind in ("browse", "download", "upload"):
        body = {"path": "x/y", "data": "QUJD"} if kind == "upload" else {"path": "x/y"}
        future = pool.submit(lambda: a.post(f"/share/peer/stand-in/storage/{kind}", json=body,
                                            timeout=30))
        request = peer.next_request()
        assert (request["path"], request["method"], request["body"]) == (
            f"/storage/{kind}", "POST", body)
        peer.answer(request, {"status": True, "echo": kind})
        r = future.result(30)
        assert (r.status_code, r.json()) == (200, {"status": True, "echo": kind})
        r = a.post(f"/share/peer/nobody/storage/{kind}", json=body)
        assert (r.status_code, r.json()) == (404, {"detail": "Peer not connected"})
    pool.shutdown()
    # A request larger than a link message may be is refused here; the link stays.
    r = a.post("/share/peer/stand-in/storage/upload",
               json={"path": "huge", "data": "A" * (2 << 20)})
    assert r.status_code == 413
    assert peer.ask("/storage/browse", {})["status"] is True
    lines = agent_mod.log_messages(a.read_log())
    assert "[STORAGE-API] Browse request to stand-in, path: x/y" in lines
    assert '[STORAGE-API] Browse response: {"status":true,"echo":"browse"}' in lines


# ---------------------------------------------------------------------------------------------
# Two agents on two hosts

@pytest.fixture
def central_in(tmp_path, central):
    """relay(ns): the stand-in central server reachable at its own address from inside the
    network namespace `ns` as well."""
    port = central.base.rsplit(":", 1)[1]
    made = []

    def relay(ns):
        path = str(tmp_path / f"central-{ns}.sock")
        for cmd in (["/usr/bin/python3", str(HERE / "nsrelay.py"), "unix-to-tcp", path, port],
                    ["ip", "netns", "exec", ns, "/usr/bin/python3", str(HERE / "nsrelay.py"),
                     "tcp-to-unix", port, path]):
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
            made.append(p)
            assert p.stdout.readline().strip() == "ready"

    yield relay
    for p in made:
        p.kill()
        p.wait(10)


def test_worker_lent_across_hosts(two_hosts, central_in, central):
    a, b, agents = two_hosts
    central_in(agents[0].ns)
    accept_events(central)
    lender, executor = agents
    token = {"Authorization": "Bearer tok-a"}
    assert a.call("POST", "/setting/init/worker", body={"worker_data": [worker("a-1")]},
                  headers=token) == (200, {"status": True})
    assert b.call("POST", "/setting/init/worker", body={"worker_data": [worker("b-1")]},
                  headers={"Authorization": "Bearer tok-b"}) == (200, {"status": True})
    task(executor, "pstep", "import time; time.sleep(1.5)\n    return {'type': 'message'}")
    add_workflow(executor, "pwf", "pstep", name="피어 작업")

    ca, cb = f"xa{os.getpid()}", f"xb{os.getpid()}"
    start(a, ca)
    start(b, cb)
    assert wait_until(lambda: cb in [p["name"] for p in a.get("/share/find")["peers"]], 20)
    assert connect(a, cb)["status"] is True
    assert wait_until(lambda: [p["name"] for p in b.get("/share/peer")["peers"]] == [ca], 10)

    shared = a.get("/share/workers")
    assert shared["count"] == 1
    assert shared["workers"][0]["worker_id"] == "b-1"
    assert shared["workers"][0]["peer_name"] == cb

    code, answer = a.call("POST", "/share/execute", body={"peer_name": cb, "workflow_id": "pwf"},
                          timeout=120)
    assert code == 200, answer
    record = answer["peer_log"]
    assert answer["peer_response"]["status"] is True
    assert answer["peer_response"]["message"] == f"워크플로우 '피어 작업'를 {ca}의 워커로 실행했습니다."
    assert record["worker_id"] == "a-1" and record["status"] == "success"
    assert answer["duration_ms"] == record["duration_ms"] >= 1000
    # Charged by the executor's duration and freed; the record reached the central server.
    assert workers(lender)["a-1"] == (0, None, record["duration_ms"])
    assert central.wait_for("/worker/local/event")[0].json == record
    # The executor's log holds the run under the lender's worker; its own worker was not used.
    row = log_rows(executor, "pwf")[0]
    assert (row["worker_id"], row["session_id"], row["saved"]) == ("a-1", answer["session_id"], 0)
    assert workers(executor)["b-1"] == (0, None, None)

    # Storage both ways through the console's endpoints.
    blob = os.urandom(200_000)
    code, up = a.call("POST", f"/share/peer/{cb}/storage/upload",
                      body={"path": "from-a/blob.bin", "data": b64(blob)})
    assert (code, up["status"], up["size"]) == (200, True, len(blob))
    assert (executor.folder / "storage" / "from-a" / "blob.bin").read_bytes() == blob
    code, down = a.call("POST", f"/share/peer/{cb}/storage/download",
                        body={"path": "from-a/blob.bin"})
    assert base64.b64decode(down["data"]) == blob
    code, listing = a.call("POST", f"/share/peer/{cb}/storage/browse", body={"path": ""})
    assert {"cache", "downloads", "token", "from-a"} <= {i["name"] for i in listing["data"]}
    code, denied = a.call("POST", f"/share/peer/{cb}/storage/download",
                          body={"path": "token/gmail"})
    assert denied == {"status": False, "message": "403: Access denied"}


def test_peer_names_holding_url_characters_are_addressed(sharing):
    a, _ = sharing
    odd = StandIn(a, name="팀/PC #1?")
    try:
        pool = ThreadPoolExecutor(1)
        quoted = "%ED%8C%80%2FPC%20%231%3F"
        future = pool.submit(lambda: a.post(f"/share/peer/{quoted}/storage/browse",
                                            json={"path": ""}, timeout=30))
        request = odd.next_request()
        assert request["path"] == "/storage/browse"
        odd.answer(request, {"status": True, "path": "", "data": []})
        assert future.result(30).json() == {"status": True, "path": "", "data": []}
        pool.shutdown()
    finally:
        odd.close()


def test_huge_peer_requests_write_little_to_the_log(make_agent):
    """Outside text is cut in log lines: a linked peer's 32 MiB requests add a few KiB each."""
    a = make_agent()  # the default message limit (64 MiB)
    assert a.get("/share/start", params={"service_name": f"host-{os.getpid()}"}).json()["status"]
    peer = StandIn(a)
    try:
        big = 32 << 20
        log = a.folder / "app.log"
        asks = [
            ("/storage/browse", {"path": "p" * big}),
            ("/storage/upload", {"path": "u" * (big // 2), "data": "QUJD" * (big // 8)}),
            ("/" + "x" * big, {}),
            ("/share/receive-execute", {"workflow_id": "w" * big, "worker_info": info()}),
            ("/workflow/detail", {"workflow_id": "d" * big}),
        ]
        for path, body in asks:
            before = log.stat().st_size
            peer.ask(path, body, timeout=60)
            time.sleep(0.3)  # lines written after the answer
            grown = log.stat().st_size - before
            assert grown <= 16 * 1024, f"{path[:30]}: {grown} bytes"
        before = log.stat().st_size
        peer.socket.send("n" * big)  # not JSON at all
        assert peer.ask("/dashboard", {}) is not None  # the link is still there
        assert log.stat().st_size - before <= 16 * 1024
    finally:
        peer.close()
