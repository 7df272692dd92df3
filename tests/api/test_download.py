"""POST /download against the real agent: the package archive is served on loopback by the
stand-in central server, built with pemrox-pack (or with zipfile for archives no tool would
make), and the progress events are read from the core socket."""

from __future__ import annotations

import asyncio
import base64
import datetime as dt
import hashlib
import io
import json
import queue
import re
import stat
import subprocess
import threading
import time
import zipfile
from pathlib import Path

import pytest
import websockets

import agent as agent_mod

STEPS = {"started": "다운로드 시작", "extracting": "압축 해제 중", "installing": "의존성 설치 중",
         "completed": "다운로드 완료"}
NOT_A_ZIP = "다운로드된 파일이 올바른 ZIP 형식이 아닙니다."
FORBIDDEN = ("다운로드 중 오류 발생: 다운로드 권한이 없습니다 (403 Forbidden). URL이 만료되었거나 "
             "접근 권한이 없습니다.")
NOT_FOUND = ("다운로드 중 오류 발생: 파일을 찾을 수 없습니다 (404 Not Found). 중앙 서버에 파일이 "
             "존재하지 않습니다.")
SENT_COMPLETED = "[DOWNLOAD] 알림 전송 성공: workflow_id=wf-1, status=completed"
ALREADY = "이미 설치된 워크플로우입니다.\n(재설치시 기존 워크플로우 삭제 후 다시 시도하세요.)"

RUN_PY = "def run(**kwargs):\n    return {'ok': True}\n"


# ---------------------------------------------------------------------------------------------
# Helpers


class CoreSocket:
    """A console on "/ws/core": every message it receives, in order, from a background thread."""

    def __init__(self, agent):
        self.url = f"ws://127.0.0.1:{agent.port}/ws/core"
        self.messages: "queue.Queue[dict]" = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._error: list[BaseException] = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._ready.wait(15), f"no core socket: {self._error}"
        assert not self._error, self._error

    def _run(self):
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._main())
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            self._error.append(e)
            self._ready.set()

    async def _main(self):
        async with websockets.connect(self.url) as ws:
            self._ws = ws
            # The answer to an unknown message proves the handler holds the socket slot.
            await ws.send(json.dumps({"type": "hello"}))
            assert json.loads(await ws.recv()) == {"status": False, "message": "Unknown action"}
            self._ready.set()
            async for text in ws:
                self.messages.put(json.loads(text))

    def downloads(self, count: int = 1, timeout: float = 120.0) -> list[dict]:
        """The "workflow_download" events up to the end (completed or failed) of `count`
        downloads."""
        events, ended = [], 0
        deadline = time.monotonic() + timeout
        while ended < count:
            left = deadline - time.monotonic()
            assert left > 0, f"downloads did not end within {timeout} s: {events}"
            try:
                message = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if message.get("type") != "workflow_download":
                continue
            events.append(message)
            if message["status"] in ("completed", "failed"):
                ended += 1
        return events

    def wait_for(self, predicate, timeout: float = 60.0, seen: list | None = None) -> dict:
        """The first event matching `predicate`; every event taken meanwhile goes to `seen`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no matching event within {timeout} s: {seen}"
            try:
                message = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if message.get("type") != "workflow_download":
                continue
            if seen is not None:
                seen.append(message)
            if predicate(message):
                return message

    def close(self):
        if hasattr(self, "_ws"):
            asyncio.run_coroutine_threadsafe(self._ws.close(), self._loop).result(10)
        self._thread.join(10)


class Packer:
    """Archives built by pemrox-pack with the agent's keys."""

    def __init__(self, agent, tmp_path: Path):
        self.keys = agent.folder / "keys"
        self.tmp = tmp_path / "packages"
        self.n = 0

    def __call__(self, packages: dict[str, dict[str, str]] | None = None,
                 raw: dict[str, bytes] | None = None) -> bytes:
        self.n += 1
        work = self.tmp / str(self.n)
        args = [agent_mod.binary("pack"), "package", str(self.keys)]
        for name, files in (packages or {}).items():
            for rel, text in {"run.py": RUN_PY, **files}.items():
                path = work / "src" / name / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, "utf-8")
            args.append(str(work / "src" / name))
        for i, (member, data) in enumerate((raw or {}).items()):
            path = work / f"raw{i}"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            args += ["--raw", f"{member}={path}"]
        out = work / "package.zip"
        subprocess.run(args + ["-o", str(out)], check=True, capture_output=True, timeout=60)
        return out.read_bytes()


def make_wheel(folder: Path, name: str, version: str, value: int) -> None:
    """A pure-Python wheel whose module sets VALUE."""
    info = f"{name}-{version}.dist-info"
    files = {
        f"{name}/__init__.py": f"VALUE = {value}\n".encode(),
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode(),
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                         b"Tag: py3-none-any\n",
    }
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    folder.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(folder / f"{name}-{version}-py3-none-any.whl", "w") as z:
        for path, data in files.items():
            z.writestr(path, data)


def zip_bytes(members: list[tuple[zipfile.ZipInfo | str, bytes]]) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for info, data in members:
            z.writestr(info, data)
    return buf.getvalue()


def require(pip=None, system=None) -> str:
    declaration = {}
    if pip is not None:
        declaration["__pip_packages__"] = pip
    if system is not None:
        declaration["__system_dependencies__"] = system
    return f"def run():\n    return {declaration!r}\n"


def entry(workflow_id="wf-1", **over):
    item = {"workflow_id": workflow_id, "type": "rpa", "name": "보고서 자동화", "scripts": "hello",
            "desc": "설명", "tag": "a, b", "approval_points": "[]"}
    item.update(over)
    return item


def download_messages(agent, until: str | None = None, timeout: float = 10.0) -> list[str]:
    """The download and rollback lines of app.log; with `until`, once that line is there (the
    agent logs a send after it, so a console may hold the event before the line is written)."""
    deadline = time.monotonic() + timeout
    while True:
        messages = [m for m in agent_mod.log_messages(agent.read_log())
                    if m.startswith(("[DOWNLOAD]", "[ROLLBACK]"))]
        if until is None or until in messages or time.monotonic() > deadline:
            return messages
        time.sleep(0.05)


def rolled_back(agent, count: int = 1, timeout: float = 30.0) -> None:
    """Waits until `count` rollbacks have ended: the "failed" event comes before the rollback."""
    deadline = time.monotonic() + timeout
    while sum(m.startswith(("[ROLLBACK] 롤백 완료", "[ROLLBACK] 롤백 중 오류"))
              for m in download_messages(agent)) < count:
        assert time.monotonic() < deadline, download_messages(agent)
        time.sleep(0.05)


def workflow_rows(agent):
    return agent.query("SELECT workflow_id FROM workflow ORDER BY rowid")


def scripts_tree(agent) -> list[str]:
    root = agent.folder / "scripts"
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))


def assert_event(event, workflow_id, name, status, message=None):
    assert list(event) == ["type", "workflow_id", "workflow_name", "status", "message",
                           "timestamp"]
    assert event["type"] == "workflow_download"
    assert (event["workflow_id"], event["workflow_name"], event["status"]) == \
        (workflow_id, name, status)
    assert event["message"] == (message if message is not None else STEPS[status])
    stamp = dt.datetime.strptime(event["timestamp"], "%Y-%m-%d %H:%M:%S")
    assert abs((stamp - agent_mod.kst_now()).total_seconds()) < 300


# ---------------------------------------------------------------------------------------------
# Fixtures


@pytest.fixture
def wheels(tmp_path) -> Path:
    folder = tmp_path / "wheels"
    make_wheel(folder, "demo_pkg", "1.0", 42)
    make_wheel(folder, "other_pkg", "2.0", 7)
    return folder


@pytest.fixture
def agent(make_agent, wheels):
    """An agent whose pip installs only from the test's wheel folder. It must outlive every
    download of the test, whatever the download met."""
    a = make_agent(env={"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheels),
                        "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    yield a
    time.sleep(0.5)  # what a finished task still does (its job list, its destructors)
    assert a.running, f"the agent ended during the test; stderr:\n{a.stderr_text()}"
    assert a.get("/").status_code == 200


@pytest.fixture
def core(agent):
    sock = CoreSocket(agent)
    yield sock
    sock.close()


@pytest.fixture
def pack(agent, tmp_path):
    return Packer(agent, tmp_path)


@pytest.fixture
def serve(central):
    """serve(body, status=200, path=...) -> the URL the stand-in answers with those bytes."""
    n = iter(range(1000))

    def factory(body: bytes = b"", status: int = 200, path: str | None = None) -> str:
        path = path or f"/files/package-{next(n)}.zip"
        central.reply(path, status, body=body, headers={"Content-Type": "application/zip"})
        return central.url(path)

    return factory


def start(agent, url, workflow):
    r = agent.post("/download", json={"downloadUrl": url, "workflow": workflow})
    assert r.status_code == 200, r.text
    return r.json()


# ---------------------------------------------------------------------------------------------
# The endpoint


class TestEndpoint:
    @pytest.mark.parametrize("workflow", [{}, {"workflow_id": ""}, {"uuid": None},
                                          {"workflow_id": "", "uuid": ""}, {"name": "x"}])
    def test_no_identity(self, agent, central, workflow):
        r = agent.post("/download", json={"downloadUrl": central.url("/x.zip"),
                                          "workflow": workflow})
        assert (r.status_code, r.json()) == (200, {"status": False,
                                                   "message": "workflow_id is required"})

    def test_workflow_defaults_to_empty(self, agent, central):
        r = agent.post("/download", json={"downloadUrl": central.url("/x.zip")})
        assert r.json() == {"status": False, "message": "workflow_id is required"}

    @pytest.mark.parametrize("body, loc", [
        ({"workflow": {"workflow_id": "w"}}, ["body", "downloadUrl"]),
        ({"downloadUrl": 5, "workflow": {"workflow_id": "w"}}, ["body", "downloadUrl"]),
        ({"downloadUrl": "http://127.0.0.1:9/x", "workflow": ["w"]}, ["body", "workflow"]),
        ({"downloadUrl": "http://127.0.0.1:9/x", "workflow": None}, ["body", "workflow"]),
    ])
    def test_malformed_bodies(self, agent, body, loc):
        r = agent.post("/download", json=body)
        assert r.status_code == 422
        assert [e["loc"] for e in r.json()["detail"]] == [loc]
        assert agent.post("/download", data="not json",
                          headers={"Content-Type": "application/json"}).status_code == 422

    def test_second_request_is_refused_at_once(self, agent, core, central, pack, serve):
        url = serve(pack({"hello": {}}))
        assert start(agent, url, entry())["status"] is True
        assert core.downloads()[-1]["status"] == "completed"
        fetches = len(central.requests())

        r = agent.post("/download", json={"downloadUrl": url, "workflow": entry(name="다른 이름")})
        assert r.json() == {"status": False, "message": ALREADY}
        # The uuid of an installed workflow is refused the same way.
        r = agent.post("/download", json={"downloadUrl": url,
                                          "workflow": {"uuid": "wf-1", "name": "x"}})
        assert r.json() == {"status": False, "message": ALREADY}
        # A later download runs; nothing of the refused ones came before it.
        assert start(agent, serve(pack({"second": {}})), entry("wf-2"))["status"] is True
        events = core.downloads()
        assert {e["workflow_id"] for e in events} == {"wf-2"}
        assert len(central.requests()) == fetches + 1
        assert workflow_rows(agent) == [("wf-1",), ("wf-2",)]


# ---------------------------------------------------------------------------------------------
# Installing


class TestInstall:
    def test_end_to_end(self, agent, core, central, pack, serve):
        run_py = ("import demo_pkg\n\ndef run(**kwargs):\n"
                  "    return {'value': demo_pkg.VALUE, 'session': bool(kwargs.get('session_id'))}\n")
        archive = pack({"hello": {"run.py": run_py, "require.py": require(pip=["demo_pkg==1.0"]),
                                  "info.py": "def run():\n    return '인사'\n"}})
        url = serve(archive)
        answer = start(agent, url, entry())
        assert answer == {"status": True, "message": "워크플로우 '보고서 자동화' 다운로드를 시작합니다.",
                          "workflow_id": "wf-1"}
        assert list(answer) == ["status", "message", "workflow_id"]

        events = core.downloads()
        assert [e["status"] for e in events] == ["started", "extracting", "installing",
                                                 "completed"]
        for e in events:
            assert_event(e, "wf-1", "보고서 자동화", e["status"])
        # Fetched once, unchanged, with no credentials.
        (fetch,) = central.requests(path=url[len(central.base):])
        assert fetch.method == "GET" and "Authorization" not in fetch.headers

        # Extracted exactly as archived, the task library filled from the local wheel.
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            for name in z.namelist():
                if not name.endswith("/"):
                    assert (agent.folder / "scripts" / name).read_bytes() == z.read(name)
        assert (agent.folder / "task_libs" / "hello" / "demo_pkg" / "__init__.py").is_file()

        assert agent.query(
            'SELECT workflow_id, type, name, "desc", scripts, tag, approval_points, params, '
            "schedule_id, avg_runtime, success_rate, total_runs, last_runtime FROM workflow") == \
            [("wf-1", "rpa", "보고서 자동화", "설명", "hello", "a, b", "[]", None, None, 0.0, 0.0,
              0, None)]

        assert download_messages(agent, until=SENT_COMPLETED) == [
            "[DOWNLOAD] 알림 전송 성공: workflow_id=wf-1, status=started",
            f"[DOWNLOAD] 워크플로우 다운로드 시작: {url}",
            "[DOWNLOAD] 알림 전송 성공: workflow_id=wf-1, status=extracting",
            "[DOWNLOAD] ZIP 파일 압축 해제 중...",
            "[DOWNLOAD] 압축 해제 완료: ['hello']",
            "[DOWNLOAD] 알림 전송 성공: workflow_id=wf-1, status=installing",
            "[DOWNLOAD] 스크립트 'hello'의 패키지 의존성 확인 중...",
            "[DOWNLOAD] 패키지 설치 중: ['demo_pkg==1.0']",
            "[DOWNLOAD] 패키지 설치 완료: hello",
            "[DOWNLOAD] 워크플로우 '보고서 자동화' 다운로드 완료",
            "[DOWNLOAD] 알림 전송 성공: workflow_id=wf-1, status=completed",
        ]
        out = agent.stdout_text()
        assert "'hello' 태스크 패키지 설치: demo_pkg==1.0\n" in out
        assert "'hello' 패키지 설치 완료\n" in out
        assert "PyTorch" not in out

        # The workflow then runs, importing the installed package.
        central.reply("/worker/local/authorize", 200, {"status": True})
        central.reply("/worker/local/event", 200, {"status": True})
        worker = {"worker_id": "w-1", "type": "local", "name": "PC", "user_id": 1, "team_id": 1,
                  "is_locked": 0, "lock_session": None, "lock_datetime": None, "is_allocate": 1,
                  "allocate_user_id": 1, "is_active": 1, "time_used": 0, "time_limit": 36000,
                  "last_run_datetime": None}
        r = agent.post("/setting/init/worker", json={"worker_data": [worker]},
                       headers={"Authorization": "Bearer t"})
        assert r.json() == {"status": True}
        r = agent.get("/workflow/action", params={"workflow_id": "wf-1", "force": "true"})
        assert r.status_code == 200 and r.json()["status"] is True, r.text
        deadline = time.monotonic() + 60
        while True:
            rows = agent.query("SELECT status, output FROM log WHERE workflow_id = 'wf-1'")
            if rows and rows[0][0] not in ("run", None):
                break
            assert time.monotonic() < deadline, rows
            time.sleep(0.2)
        assert rows[0][0] == "success", rows
        assert json.loads(rows[0][1]) == {"value": 42, "session": True}

    def test_uuid_instead_of_workflow_id(self, agent, core, pack, serve):
        workflow = {"uuid": "u-7", "workflow_id": "", "name": "U", "type": "t", "scripts": "hello"}
        answer = start(agent, serve(pack({"hello": {}})), workflow)
        assert answer == {"status": True, "message": "워크플로우 'U' 다운로드를 시작합니다.",
                          "workflow_id": "u-7"}
        events = core.downloads()
        assert [(e["workflow_id"], e["status"]) for e in events][-1] == ("u-7", "completed")
        # Fields that were not given: empty texts, and the JSON of an empty list.
        assert agent.query('SELECT workflow_id, type, name, scripts, "desc", tag, approval_points '
                           "FROM workflow") == [("u-7", "t", "U", "hello", "", "", "[]")]

    def test_archive_with_top_level_files_only_and_no_console(self, agent, pack, serve):
        url = serve(pack(raw={"readme.txt": b"read me", "notes.md": b"# notes"}))
        answer = start(agent, url, {"workflow_id": "flat"})
        assert answer["message"] == "워크플로우 'Unknown' 다운로드를 시작합니다."
        done = "[DOWNLOAD] WebSocket 연결 없음: workflow_id=flat, status=completed"
        deadline = time.monotonic() + 60
        while done not in download_messages(agent):
            assert time.monotonic() < deadline, download_messages(agent)
            time.sleep(0.1)
        assert scripts_tree(agent) == ["notes.md", "readme.txt"]
        assert download_messages(agent) == [
            "[DOWNLOAD] WebSocket 연결 없음: workflow_id=flat, status=started",
            f"[DOWNLOAD] 워크플로우 다운로드 시작: {url}",
            "[DOWNLOAD] WebSocket 연결 없음: workflow_id=flat, status=extracting",
            "[DOWNLOAD] ZIP 파일 압축 해제 중...",
            "[DOWNLOAD] 압축 해제 완료: []",
            "[DOWNLOAD] WebSocket 연결 없음: workflow_id=flat, status=installing",
            "[DOWNLOAD] 워크플로우 'Unknown' 다운로드 완료",
            done,
        ]
        levels = {agent_mod.parse_log_line(line)[2]: agent_mod.parse_log_line(line)[1]
                  for line in agent.read_log()}
        assert levels[done] == "WARNING"
        assert agent.query("SELECT workflow_id, type, name, scripts FROM workflow") == \
            [("flat", "", "", "")]
        assert not (agent.folder / "task_libs").exists() or \
            not any((agent.folder / "task_libs").iterdir())

    def test_failing_pip_install_still_completes(self, agent, core, pack, serve):
        archive = pack({
            "broken": {"require.py": require(pip=["missing_pkg==9.9"])},
            "works": {"require.py": require(pip=["other_pkg==2.0"])},
        })
        start(agent, serve(archive), entry(scripts="broken,works"))
        events = core.downloads()
        assert [e["status"] for e in events] == ["started", "extracting", "installing",
                                                 "completed"]
        assert workflow_rows(agent) == [("wf-1",)]
        messages = download_messages(agent)
        failure = [m for m in messages if m.startswith("[DOWNLOAD] 'broken' 의존성 설치 실패")]
        assert len(failure) == 1, messages
        assert failure[0].startswith("[DOWNLOAD] 'broken' 의존성 설치 실패 (스크립트는 사용 가능): "
                                     "pip exited with status 1")
        assert "missing_pkg" in failure[0]
        # The next folder is installed all the same.
        assert "[DOWNLOAD] 패키지 설치 완료: works" in messages
        assert (agent.folder / "task_libs" / "works" / "other_pkg" / "__init__.py").is_file()
        assert "⚠️ 'broken' 의존성 설치 실패 (첫 실행 시 재시도됩니다)\n" in agent.stdout_text()

    def test_torch_requirement_gets_the_large_package_treatment(self, agent, core, pack, serve):
        # No such wheel here: only the announcement and the failure matter.
        start(agent, serve(pack({"ml": {"require.py": require(pip=["PyTorch-Nothing==0"])}})),
              entry(scripts="ml"))
        assert core.downloads()[-1]["status"] == "completed"
        assert "'ml' PyTorch 감지 - 설치에 최대 30분 소요될 수 있습니다...\n" in agent.stdout_text()

    def test_system_dependencies(self, agent, core, pack, serve, tmp_path):
        marker = tmp_path / "installed-by-command"
        never = tmp_path / "never"
        touch = ["/usr/bin/python3", "-c", f"open({str(marker)!r}, 'w')"]
        forbidden = ["/usr/bin/python3", "-c", f"open({str(never)!r}, 'w')"]
        system = {
            "pemrox_windows_only": {"description": "d",
                                    "install_commands": {"Windows": forbidden,
                                                         "Darwin": forbidden}},
            "sh": {"description": "on the search path", "install_commands": {"Linux": forbidden}},
            "pemrox_tool": {"description": "d", "install_commands": {"Linux": touch}},
            "pemrox_object": {"install_commands": {"Linux": {"type": "download",
                                                             "url": "https://127.0.0.1:9/x"}}},
        }
        start(agent, serve(pack({"tools": {"require.py": require(system=system)}})),
              entry(scripts="tools"))
        assert core.downloads()[-1]["status"] == "completed"
        assert marker.exists() and not never.exists()
        messages = download_messages(agent, until=SENT_COMPLETED)
        first = messages.index("[DOWNLOAD] 'tools'는 추가 패키지가 필요하지 않습니다.")
        assert messages[first + 1:first + 8] == [
            "[DOWNLOAD] 시스템 의존성 확인: ['pemrox_windows_only', 'sh', 'pemrox_tool', "
            "'pemrox_object'] (플랫폼: Linux)",
            "[DOWNLOAD] 'pemrox_windows_only' 자동 설치가 Linux에서 지원되지 않습니다. 수동 설치 필요.",
            messages[first + 3],
            f"[DOWNLOAD] 'pemrox_tool' 설치 시작: {' '.join(touch)}",
            "[DOWNLOAD] 'pemrox_tool' 설치 완료",
            "[DOWNLOAD] 워크플로우 '보고서 자동화' 다운로드 완료",
            "[DOWNLOAD] 알림 전송 성공: workflow_id=wf-1, status=completed",
        ]
        assert re.fullmatch(r"\[DOWNLOAD\] 'sh' 이미 설치됨: /.*/sh", messages[first + 3])
        out = agent.stdout_text()
        for line in ["'pemrox_windows_only' 수동 설치 필요 (Linux)", "'sh' 이미 설치됨",
                     "'pemrox_tool' 설치 중... (수 분 소요될 수 있습니다)", "'pemrox_tool' 설치 완료"]:
            assert line + "\n" in out


# ---------------------------------------------------------------------------------------------
# Failures and rollback


class TestFailures:
    @pytest.mark.parametrize("status, message", [
        (403, FORBIDDEN),
        (404, NOT_FOUND),
        (500, "다운로드 중 네트워크 오류: 500 Server Error for url: {url}"),
        (410, "다운로드 중 네트워크 오류: 410 Client Error for url: {url}"),
    ])
    def test_http_errors(self, agent, core, pack, serve, status, message):
        url = serve(pack({"hello": {}}), status=status)
        start(agent, url, entry())
        events = core.downloads()
        rolled_back(agent)
        assert [e["status"] for e in events] == ["started", "failed"]
        assert_event(events[1], "wf-1", "보고서 자동화", "failed", message.format(url=url))
        assert scripts_tree(agent) == []
        assert workflow_rows(agent) == []
        messages = download_messages(agent)
        assert f"[DOWNLOAD] {message.format(url=url)}" in messages
        assert messages[-1] == "[ROLLBACK] 롤백 완료"
        errors = [agent_mod.parse_log_line(line) for line in agent.read_log()
                  if line.endswith(f"[DOWNLOAD] {message.format(url=url)}")]
        assert [level for _, level, _ in errors] == ["ERROR"]

    @pytest.mark.parametrize("url", ["http://127.0.0.1:{free}/x.zip", "not a url at all",
                                     "file:///etc/passwd"])
    def test_transport_failures(self, agent, core, url):
        url = url.format(free=agent_mod.free_port())
        start(agent, url, entry())
        events = core.downloads()
        rolled_back(agent)
        assert [e["status"] for e in events] == ["started", "failed"]
        assert events[1]["message"].startswith("다운로드 중 네트워크 오류: ")
        assert scripts_tree(agent) == [] and workflow_rows(agent) == []

    @pytest.mark.parametrize("body", [b"this is not a zip archive", b"",
                                      b"PK\x03\x04 truncated local header"])
    def test_body_that_is_not_a_zip(self, agent, core, serve, body):
        start(agent, serve(body), entry())
        events = core.downloads()
        rolled_back(agent)
        assert [e["status"] for e in events] == ["started", "extracting", "failed"]
        assert events[-1]["message"] == NOT_A_ZIP
        assert scripts_tree(agent) == [] and workflow_rows(agent) == []
        assert f"[DOWNLOAD] {NOT_A_ZIP}" in download_messages(agent)

    @pytest.mark.parametrize("column", ["name", "type", "scripts"])
    def test_null_column_rolls_back_only_what_this_download_made(self, agent, core, pack, serve,
                                                                 column):
        shared = agent.folder / "scripts" / "shared"
        shared.mkdir(parents=True)
        (shared / "run.py.enc").write_bytes(b"old envelope")
        (shared / "keep.txt").write_text("the older workflow's")
        archive = pack({"shared": {}, "fresh": {}})
        start(agent, serve(archive), entry(**{column: None}))
        events = core.downloads()
        rolled_back(agent)
        assert [e["status"] for e in events] == ["started", "extracting", "installing", "failed"]
        name = None if column == "name" else "보고서 자동화"
        message = events[-1]["message"]
        assert message.startswith("다운로드 중 오류 발생: ")
        assert message.endswith(f"NOT NULL constraint failed: workflow.{column}")
        assert_event(events[-1], "wf-1", name, "failed", message)
        assert workflow_rows(agent) == []
        # The folder this download made is gone; the one that was there stays, overwritten.
        assert not (agent.folder / "scripts" / "fresh").exists()
        assert (shared / "keep.txt").read_text() == "the older workflow's"
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            assert (shared / "run.py.enc").read_bytes() == z.read("shared/run.py.enc")
        assert download_messages(agent)[-2:] == ["[ROLLBACK] 폴더 삭제 완료: scripts/fresh",
                                                 "[ROLLBACK] 롤백 완료"]

    def test_a_field_that_is_a_list_fails_at_the_insert(self, agent, core, pack, serve):
        start(agent, serve(pack({"hello": {}})), entry(scripts=["hello"]))
        events = core.downloads()
        rolled_back(agent)
        assert events[-1]["status"] == "failed"
        assert events[-1]["message"].startswith("다운로드 중 오류 발생: ")
        assert workflow_rows(agent) == [] and scripts_tree(agent) == []


# ---------------------------------------------------------------------------------------------
# Hostile archives


class TestHostileArchives:
    def outside(self, agent) -> list[str]:
        """Everything in the test's folder that is not the agent's own tree or the fixtures."""
        top = agent.folder.parent
        return sorted(p.name for p in top.iterdir()
                      if p.name not in {"data", "data.out", "wheels", "packages"})

    def test_member_paths_stay_below_scripts(self, agent, core, pack, serve):
        before = self.outside(agent)
        archive = pack({"pkg": {}}, raw={
            "../evil.txt": b"1",
            "../../../../../../tmp/pemrox-zip-slip.txt": b"2",
            "/abs/evil.txt": b"3",
            "pkg/../../deep.txt": b"4",
            "C:/drive.txt": b"5",
            "./pkg/./extra.txt": b"6",
        })
        start(agent, serve(archive), entry(scripts="pkg"))
        assert core.downloads()[-1]["status"] == "completed"
        tree = scripts_tree(agent)
        for path in ["evil.txt", "tmp/pemrox-zip-slip.txt", "abs/evil.txt", "pkg/deep.txt",
                     "drive.txt", "pkg/extra.txt", "pkg/run.py.enc"]:
            assert path in tree, tree
        assert self.outside(agent) == before
        assert not (agent.folder / "evil.txt").exists()
        assert not Path("/tmp/pemrox-zip-slip.txt").exists()
        assert not (agent.folder / "deep.txt").exists()

    def test_link_members_are_written_as_plain_files(self, agent, core, serve):
        link = zipfile.ZipInfo("pkg/passwd")
        link.create_system = 3
        link.external_attr = (stat.S_IFLNK | 0o777) << 16
        start(agent, serve(zip_bytes([(link, b"/etc/passwd"), ("pkg/run.py.enc", b"x")])),
              entry(scripts="pkg"))
        assert core.downloads()[-1]["status"] == "completed"
        written = agent.folder / "scripts" / "pkg" / "passwd"
        assert not written.is_symlink() and written.read_bytes() == b"/etc/passwd"

    def test_never_writes_through_a_link_inside_scripts(self, agent, core, serve, tmp_path):
        target = tmp_path / "outside-target"
        target.mkdir()
        (agent.folder / "scripts" / "linked").symlink_to(target)
        start(agent, serve(zip_bytes([("linked/pwn.txt", b"x")])), entry(scripts="linked"))
        events = core.downloads()
        rolled_back(agent)
        assert events[-1]["status"] == "failed"
        assert events[-1]["message"] == ("다운로드 중 오류 발생: cannot extract linked/pwn.txt: "
                                         "refusing to write through the symbolic link linked")
        assert list(target.iterdir()) == []
        # It existed before, so the rollback leaves it.
        assert (agent.folder / "scripts" / "linked").is_symlink()

    def test_huge_member_count(self, agent, core, serve):
        members = [(f"many/f{i}.txt", b"") for i in range(10001)]
        start(agent, serve(zip_bytes(members)), entry(scripts="many"))
        events = core.downloads()
        rolled_back(agent)
        assert [e["status"] for e in events] == ["started", "extracting", "failed"]
        assert events[-1]["message"] == ("다운로드 중 오류 발생: the archive holds 10001 members, "
                                         "more than the 10000 accepted")
        assert scripts_tree(agent) == [] and workflow_rows(agent) == []
        assert agent.get("/").status_code == 200

    def test_conflicting_members_fail_and_roll_back(self, agent, core, serve):
        start(agent, serve(zip_bytes([("pkg/a", b"file"), ("pkg/a/b", b"x")])),
              entry(scripts="pkg"))
        events = core.downloads()
        rolled_back(agent)
        assert events[-1]["status"] == "failed"
        assert "pkg/a exists and is not a folder" in events[-1]["message"]
        assert scripts_tree(agent) == [] and workflow_rows(agent) == []
        assert agent.get("/").status_code == 200


# ---------------------------------------------------------------------------------------------
# Overlapping downloads


def test_overlapping_downloads_keep_each_others_folders(agent, core, pack, serve, tmp_path):
    """A fails after B has its folders: A's rollback must not take B's install with it."""
    gate = tmp_path / "gate"
    wait = ["/usr/bin/python3", "-c",
            "import os, time\n"
            f"for _ in range(1200):\n    if os.path.exists({str(gate)!r}): break\n"
            "    time.sleep(0.05)\n"]
    archive = pack({"pkg": {"require.py": require(system={
        "pemrox_gate": {"install_commands": {"Linux": wait}}})}})
    url = serve(archive)

    seen: list[dict] = []
    start(agent, url, entry(name=None))  # A: fails at the insert
    core.wait_for(lambda e: e["workflow_name"] is None and e["status"] == "installing", seen=seen)
    start(agent, url, entry(name="ok"))  # B: the same workflow, passes the endpoint's check
    core.wait_for(lambda e: e["workflow_name"] == "ok" and e["status"] == "extracting", seen=seen)
    time.sleep(1.0)  # room for B to reach its extraction while A still holds its folders
    gate.write_text("open")
    remaining = 2 - sum(e["status"] in ("completed", "failed") for e in seen)
    seen += core.downloads(remaining)

    a = [e["status"] for e in seen if e["workflow_name"] is None]
    b = [e["status"] for e in seen if e["workflow_name"] == "ok"]
    assert a == ["started", "extracting", "installing", "failed"]
    assert b == ["started", "extracting", "installing", "completed"]
    # B went on only once A had rolled back.
    a_failed = next(i for i, e in enumerate(seen) if e["workflow_name"] is None
                    and e["status"] == "failed")
    b_installing = next(i for i, e in enumerate(seen) if e["workflow_name"] == "ok"
                        and e["status"] == "installing")
    assert a_failed < b_installing
    assert agent.query("SELECT workflow_id, name FROM workflow") == [("wf-1", "ok")]
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        for name in z.namelist():
            if not name.endswith("/"):
                assert (agent.folder / "scripts" / name).read_bytes() == z.read(name)
