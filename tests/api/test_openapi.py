"""The API document at /openapi.json against the agent that serves it.

- the document passes the kept OpenAPI linter (tools/node, scripts/install-node-tools.sh);
- every documented path answers 405 to every method it does not document, so no route of the
  table hides behind a documented path; the WebSocket paths are described and accept an upgrade;
- a valid call of every operation, built from the document's own examples, answers a documented
  status with a body that its documented schema accepts, never 500; the peer routes go through
  a linked stand-in peer and the approval routes find paused runs, so that their linked and
  successful answers are the ones checked;
- a malformed call of every operation that documents 422 (a required parameter left out, a
  number or boolean that does not parse, a broken JSON body, an empty form) answers 422 in the
  documented form, naming the parameter;
- the document is answered from one kept text, behind the same access gate as the API.
"""

from __future__ import annotations

import copy
import json
import os
import subprocess
import threading
from pathlib import Path
from typing import Any, Iterator, Optional

import jsonschema
import pytest
import requests

import workflows as wf
from test_share import SHARE_LIMITS
from test_share_execute import StandIn

ROOT = Path(__file__).resolve().parents[2]
LINTER = ROOT / "tools" / "node" / "node_modules" / ".bin" / "redocly"
METHODS = ("get", "post", "put", "delete")
WEBSOCKET_PATHS = ("/ws/core", "/ws/log", "/ws/metrics", "/ws/share")
# Calls that end what later calls use (the login, the stored rows, the storage, the share
# service and the peer link) go last.
LAST = ("/setting/init/logout", "/setting/admin/clean", "/workflow/delete",
        "/library/file/delete", "/library/folder/delete", "/share/stop", "/share/disconnect")
# The calls that ask for a run, answered before the run starts (on this agent either way: the
# stand-in peer asks it back).
RUN_REQUESTS = ("GET /workflow/action", "POST /share/peer/{peer_name}/workflow/action")
PEER = "agent-demo"  # the document's example of a link's key
# The operations that answer their linked or successful form only with the peer linked and
# the runs paused.
LINKED = ("POST /share/peer/{peer_name}/request", "GET /share/workers", "POST /share/execute",
          "POST /share/peer/{peer_name}/workflow/action",
          "POST /share/peer/{peer_name}/storage/browse",
          "POST /share/peer/{peer_name}/storage/download",
          "POST /share/peer/{peer_name}/storage/upload",
          "POST /workflow/approval/{approval_id}/approve",
          "POST /workflow/approval/{approval_id}/reject")
# The worker entry the stand-in reports among its dashboard's data, as a peer that lends its
# workers does.
LENT_WORKER = {"worker_id": "peer-w1", "name": "PC 1", "type": "local", "is_locked": 0}


class MirrorPeer:
    """The stand-in peer of the peer suites, linked to the agent under `name`, answering every
    request of the agent with the agent's own answer to the same request, asked back over the
    link: the linked routes pass on what a peer agent like this one answers. Its "/dashboard"
    answer also carries the workers it lends (LENT_WORKER)."""

    def __init__(self, agent, name: str):
        self.peer = StandIn(agent, name)
        self.served: list[str] = []
        self.failure: Optional[BaseException] = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                request = self.peer.next_request(timeout=0.5)
            except TimeoutError:
                continue
            except BaseException as e:  # the link ended: shown when a linked call failed
                self.failure = e
                return
            path = request.get("path")
            self.served.append(path)
            data = self.peer.ask(path, request.get("body"), request.get("method", "GET"))
            if path == "/dashboard" and isinstance(data, dict):
                data = dict(data, data={"workers": [LENT_WORKER]})
            self.peer.answer(request, data)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(10)
        self.peer.close()


@pytest.fixture
def prepared(make_agent, central, fake_browser, tmp_path):
    """An agent signed in with one slot, with a workflow "wf-1" that has run once (log row 1,
    its notifications), two runs of "wf-2" paused before their start (approvals 1 and 2), the
    files of its storage that the document's examples name, an administrator's encryption
    component that does nothing, and its share service on with the stand-in peer PEER linked."""
    bin_dir, _ = fake_browser
    a = make_agent(env={"PATH": f"{bin_dir}:/usr/bin:/bin", **SHARE_LIMITS})
    wf.ready_to_run(a, central)
    wf.task(a, "hello", "return {'n': 1}")
    wf.add_workflow(a, "wf-1", "hello")
    assert wf.request_run(a, "wf-1").json()["status"] is True
    wf.wait_run(a, "wf-1")
    wf.add_workflow(a, "wf-2", "hello", approval_points=[
        {"after_step": -1, "title": "check", "description": "before the start"}])
    for count in (1, 2):
        assert wf.request_run(a, "wf-2").json()["status"] is True
        wf.wait_until(lambda: a.query("SELECT COUNT(*) FROM approval WHERE status = 'pending'")
                      == [(count,)] and settled(a), what="a paused run")
    # Rows for the lists that the calls read before they write any: an active weekly schedule
    # of wf-1, a reminder rule and a reminder it sent.
    schedule = {"workflow_id": "wf-1", "is_active": True, "frequency": "weekly", "run_hour": 3,
                "run_minute": 33, "day_of_week": "1,3"}
    assert a.post("/workflow/schedule", json=schedule).json()["status"] is True
    rule = {"name": "after each run", "app": "gmail", "delay_minutes": 5}
    assert a.post("/setting/reminder", json=rule).json()["status"] is True
    a.query("INSERT INTO reminder (rule_id, workflow_id, log_id, app, message, scheduled_at, "
            "sent_at, status) VALUES (1, 'wf-1', 1, 'gmail', 'done', '2024-01-01 09:00:00', "
            "'2024-01-01 09:00:01', 'sent')")
    storage = a.folder / "storage"
    (storage / "upload.txt").write_text("hello", "utf-8")
    (storage / "draft.txt").write_text("draft", "utf-8")
    (a.folder / "encrypted.py").write_text("def run():\n    pass\n", "utf-8")
    r = a.get("/share/start", params={"service_name": f"contract-{os.getpid()}"})
    assert r.json()["status"] is True, r.text
    a.mirror = MirrorPeer(a, PEER)
    wf.wait_until(lambda: [p["name"] for p in a.get("/share/peer").json()["peers"]] == [PEER],
                  10, what="the stand-in's link")
    # Each approval route answers its own paused run.
    a.path_values = {"POST /workflow/approval/{approval_id}/reject": {"approval_id": 2}}
    yield a
    a.mirror.close()


def settled(agent) -> bool:
    """No run going on and no worker held: what one call started has ended."""
    return agent.query("SELECT (SELECT COUNT(*) FROM log WHERE status = 'run') + "
                       "(SELECT COUNT(*) FROM worker WHERE is_locked = 1)") == [(0,)]


def document(agent) -> dict:
    r = agent.get("/openapi.json")
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"].startswith("application/json")
    return r.json()


def resolved(node: Any, doc: dict) -> Any:
    """The node with every local $ref replaced by what it names."""
    if isinstance(node, dict):
        if "$ref" in node:
            target: Any = doc
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            return resolved(target, doc)
        return {k: resolved(v, doc) for k, v in node.items()}
    if isinstance(node, list):
        return [resolved(v, doc) for v in node]
    return node


def operations(doc: dict) -> Iterator[tuple[str, str, dict]]:
    ops = [(path, method, resolved(op, doc))
           for path, item in doc["paths"].items() for method, op in item.items()]
    ops.sort(key=lambda o: (o[0] in LAST or o[1] == "delete", o[0] == "/setting/init/logout"))
    return iter(ops)


def call(agent, path: str, method: str, op: dict, *, params: Optional[dict] = None,
         path_params: Optional[dict] = None, body: Any = "example", raw: Optional[bytes] = None,
         files: Optional[dict] = None) -> requests.Response:
    """The operation called with the document's example values, or the values given."""
    values = {p["name"]: p["example"] for p in op.get("parameters", []) if p["in"] == "query"}
    if params is not None:
        values = params
    in_path = {p["name"]: p["example"] for p in op.get("parameters", []) if p["in"] == "path"}
    in_path.update(path_params or {})
    url = path
    for name, value in in_path.items():
        url = url.replace("{" + name + "}", requests.utils.quote(str(value), safe=""))
    query = {k: (json.dumps(v) if isinstance(v, bool) else str(v)) for k, v in values.items()}
    kw: dict[str, Any] = {"params": query, "timeout": 60}
    content = op.get("requestBody", {}).get("content", {})
    if raw is not None:
        kw["data"] = raw
        kw["headers"] = {"Content-Type": "application/json"}
    elif files is not None:
        kw["files"] = files
    elif "application/json" in content and body is not None:
        kw["json"] = content["application/json"].get("example", {}) if body == "example" else body
    elif "multipart/form-data" in content:
        kw["files"] = {"file": ("upload.txt", b"uploaded by the contract test")}
    return agent.request(method.upper(), url, **kw)


def check_against_document(r: requests.Response, op: dict, what: str) -> None:
    status = str(r.status_code)
    assert status in op["responses"], f"{what}: undocumented status {status}: {r.text[:300]}"
    content = op["responses"][status].get("content", {})
    if "application/json" in content:
        assert r.headers["Content-Type"].startswith("application/json"), what
        jsonschema.Draft202012Validator(content["application/json"]["schema"]).validate(r.json())
    else:
        assert content, what
        assert r.content, what


def matches(template: str, url: str) -> bool:
    t, u = template.strip("/").split("/"), url.strip("/").split("/")
    return len(t) == len(u) and all(a == b or a.startswith("{") for a, b in zip(t, u))


def test_the_document_passes_the_linter(agent, tmp_path):
    assert LINTER.exists(), "scripts/install-node-tools.sh installs the linter"
    path = tmp_path / "openapi.json"
    path.write_text(json.dumps(document(agent)), "utf-8")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "REDOCLY_TELEMETRY": "off", "REDOCLY_SUPPRESS_UPDATE_NOTICE": "true"}
    run = subprocess.run([str(LINTER), "lint", str(path), "--format=json"], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    report = json.loads(run.stdout[run.stdout.index("{"):])
    errors = [p for p in report["problems"] if p["severity"] == "error"]
    assert errors == [] and report["totals"]["errors"] == 0


def test_the_document_covers_the_api_and_its_sockets(agent):
    doc = document(agent)
    assert doc["openapi"] == "3.1.0"
    assert doc["servers"] == [{"url": agent.base, "description": "this agent"}]
    for path, item in doc["paths"].items():
        for method in METHODS:
            if method in item:
                op = item[method]
                assert op["summary"] and op["description"], (method, path)
                assert {"403", "500"} <= op["responses"].keys(), (method, path)
                continue
            # Without a route of that method the router answers 405, unless a documented
            # template of another path takes the call: no route is left undocumented.
            url = path.replace("{", "x").replace("}", "")
            if agent.request(method.upper(), url).status_code != 405:
                assert any(method in doc["paths"][other] and matches(other, url)
                           for other in doc["paths"]), (method, path)
    intro = doc["info"]["description"]
    for path in WEBSOCKET_PATHS:
        assert f"### {path}\n" in intro, path
    for message in ("identification", "request", "response", "disconnect", "/storage/browse"):
        assert f"`{message}`" in intro, message


def free_rows(schema: Any, where: str) -> Iterator[str]:
    """Where a list in the schema holds objects whose members it leaves undeclared."""
    if isinstance(schema, dict):
        items = schema.get("items")
        if isinstance(items, dict) and items.get("type") == "object" and not items.get(
                "properties"):
            yield where
        for key, value in schema.items():
            yield from free_rows(value, f"{where}/{key}")
    elif isinstance(schema, list):
        for i, value in enumerate(schema):
            yield from free_rows(value, f"{where}/{i}")


def test_listed_rows_declare_their_members(agent):
    doc = document(agent)
    loose = [where for path, method, op in operations(doc)
             for where in free_rows(op["responses"]["200"]["content"], f"{method} {path}")]
    assert loose == []


def test_every_websocket_path_accepts_an_upgrade(agent):
    import asyncio

    import websockets

    async def opens(path: str) -> None:
        try:
            async with websockets.connect(agent.base.replace("http", "ws") + path,
                                          open_timeout=10):
                pass
        except websockets.exceptions.InvalidStatusCode as e:
            # The peer link may refuse while the share service is off, but the route is there.
            assert path == "/ws/share" and e.status_code not in (404, 405), (path, e)

    for path in WEBSOCKET_PATHS:
        asyncio.run(opens(path))


def test_a_valid_call_of_every_operation_answers_as_documented(prepared):
    doc = document(prepared)
    answered: dict[str, list[str]] = {}
    answers: dict[str, Any] = {}
    for path, method, op in operations(doc):
        what = f"{method.upper()} {path}"
        last_log = prepared.query("SELECT COALESCE(MAX(log_id), 0) FROM log")[0][0]
        r = call(prepared, path, method, op, path_params=prepared.path_values.get(what))
        assert r.status_code not in (422, 500), f"{what}: {r.text[:300]}"
        check_against_document(r, op, what)
        answered.setdefault(str(r.status_code), []).append(what)
        if what in LINKED:
            answers[what] = r.json()
        # A run that the call started ends before the next call needs the worker. A run request
        # is answered before its run takes the worker: its row is waited for first.
        if what in RUN_REQUESTS and r.status_code == 200 and r.json().get("status") is True:
            wf.wait_until(lambda: prepared.query(
                "SELECT COUNT(*) FROM log WHERE log_id > ?", last_log)[0][0] > 0,
                what=f"the run {what} asked for")
        wf.wait_until(lambda: settled(prepared), what=f"the end of what {what} started")
    # The examples reach the routes' work, not only their refusals.
    assert len(answered["200"]) >= 0.8 * sum(len(v) for v in answered.values()), answered
    # The linked routes went through the peer and answered its work, not a refusal (the link
    # ends at the share service's stop, among the last calls).
    assert set(LINKED) <= set(answered["200"]), (answered, prepared.mirror.failure)
    assert {"/dashboard", "/workflow/detail", "/share/receive-execute", "/workflow/action",
            "/storage/browse", "/storage/download", "/storage/upload"} <= set(
        prepared.mirror.served), prepared.mirror.served
    assert all(answers[what]["status"] is True for what in LINKED), answers
    assert answers["POST /share/execute"]["peer_response"]["status"] is True, answers
    assert answers["GET /share/workers"]["workers"] == [
        dict(LENT_WORKER, peer_name=PEER, peer_ip="127.0.0.1")]


def malformed_calls(op: dict) -> Iterator[tuple[str, dict]]:
    """(what, call arguments) of each malformed call of the operation."""
    params = op.get("parameters", [])
    query = {p["name"]: p["example"] for p in params if p["in"] == "query"}
    for p in params:
        kind = p["schema"]["type"]
        if p["in"] == "query" and p["required"]:
            rest = {k: v for k, v in query.items() if k != p["name"]}
            yield f"without {p['name']}", {"params": rest, "loc": ["query", p["name"]]}
        if kind in ("integer", "boolean"):
            if p["in"] == "query":
                bad = dict(query, **{p["name"]: "not-a-" + kind})
                yield f"{p['name']} not a {kind}", {"params": bad, "loc": ["query", p["name"]]}
            else:
                yield f"{p['name']} not a {kind}", {"path_params": {p["name"]: "x"},
                                                    "loc": ["path", p["name"]]}
    content = op.get("requestBody", {}).get("content", {})
    if "application/json" in content:
        yield "a broken JSON body", {"raw": b'{"a": ', "loc": ["body"]}
        yield "a JSON body that is not an object", {"body": [1], "loc": ["body"]}
    if "multipart/form-data" in content:
        yield "a form without its file", {"files": {"other": ("x.txt", b"x")},
                                          "loc": ["body", "file"]}


def test_a_malformed_call_of_every_operation_answers_the_documented_422(prepared):
    doc = document(prepared)
    checked = 0
    for path, method, op in operations(doc):
        cases = list(malformed_calls(op))
        assert ("422" in op["responses"]) == bool(cases), f"{method} {path}"
        schema = op["responses"].get("422", {}).get("content", {}).get("application/json", {})
        for what, case in cases:
            loc = case.pop("loc")
            r = call(prepared, path, method, op, **case)
            label = f"{method.upper()} {path} {what}"
            assert r.status_code == 422, f"{label}: {r.status_code} {r.text[:300]}"
            jsonschema.Draft202012Validator(schema["schema"]).validate(r.json())
            first = r.json()["detail"][0]["loc"]
            assert first[:len(loc)] == loc, f"{label}: {first}"
            checked += 1
    assert checked > 50


def test_the_document_is_one_kept_text_behind_the_access_gate(agent):
    first = agent.get("/openapi.json")
    assert agent.get("/openapi.json").content == first.content
    # The console's pages may read it; a page of another site or a rebinding host may not.
    refused = [agent.get("/openapi.json", headers={"Origin": "http://evil.example"}),
               agent.get("/openapi.json", headers={"Host": "evil.example"})]
    assert [r.status_code for r in refused] == [403, 403]


def test_declared_examples_are_of_their_declared_types(agent):
    doc = document(agent)
    for path, method, op in operations(doc):
        for p in op.get("parameters", []):
            jsonschema.Draft202012Validator(p["schema"]).validate(p["example"])
        body = op.get("requestBody", {}).get("content", {}).get("application/json")
        if body and "example" in body:
            jsonschema.Draft202012Validator(copy.deepcopy(body["schema"])).validate(
                body["example"])
