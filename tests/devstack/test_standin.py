"""The stand-in central server and console server of tools/devstack, over real HTTP on loopback."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
import requests

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tools" / "devstack"))

import central  # noqa: E402
import examples  # noqa: E402

for _var in ("NO_PROXY", "no_proxy"):
    os.environ[_var] = ",".join(filter(None, [os.environ.get(_var), "127.0.0.1", "localhost"]))


def pack_binary() -> str:
    path = os.environ.get("PEMROX_PACK_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.exit("PEMROX_PACK_BIN must name the built pemrox-pack binary", returncode=4)
    return path


class Running:
    """Both sides of one StandIn, serving on free loopback ports."""

    def __init__(self, standin: central.StandIn):
        self.standin = standin
        self.servers = [central.make_server(standin, "central", "127.0.0.1", 0),
                        central.make_server(standin, "console", "127.0.0.1", 0)]
        for s in self.servers:
            central.serve_in_background(s)
        self.central = standin.central_url
        self.console = f"http://127.0.0.1:{self.servers[1].server_address[1]}"

    def close(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()

    def sign_in(self) -> str:
        r = requests.post(self.console + "/central/login", json={"username": "demo"}, timeout=10)
        assert r.status_code == 200 and r.json()["status"] is True, r.text
        return r.json()["token"]


@pytest.fixture(scope="module")
def sealed(tmp_path_factory):
    """The samples of examples/ sealed with fresh keys, and the wheels they declare."""
    work = tmp_path_factory.mktemp("sealed")
    subprocess.run([pack_binary(), "keygen", str(work / "agent")], check=True,
                   capture_output=True, timeout=60)
    samples = examples.seal_samples(Path(pack_binary()), work / "agent" / "keys",
                                    TOP / "examples", work / "packages")
    wheels = examples.build_wheels(TOP / "examples", work / "wheels")
    return work, samples, wheels


@pytest.fixture
def stack(sealed, tmp_path):
    work, samples, wheels = sealed
    s = Running(central.StandIn(central.local_workers(2), samples=samples,
                                wheels=work / "wheels",
                                console_dir=TOP / "tools" / "devstack" / "console",
                                agent_url="http://127.0.0.1:8008",
                                state_file=tmp_path / "state.json"))
    yield s
    s.close()


CALLS = [("POST", "/worker/local/event", {"log_id": 1}),
         ("POST", "/worker/local/authorize", {"workers": []}),
         ("GET", "/auth/user/worker", None)]


@pytest.mark.parametrize("method,path,body", CALLS, ids=[c[1] for c in CALLS])
@pytest.mark.parametrize("header", [None, "", "Bearer ", "Basic abc", "tok-without-scheme"])
def test_calls_without_login_headers_are_refused(stack, method, path, body, header):
    headers = {} if header is None else {"Authorization": header}
    r = requests.request(method, stack.central + path, json=body, headers=headers, timeout=10)
    assert r.status_code == 401, r.text
    assert r.json() == {"detail": "Not authenticated"}
    assert stack.standin.received_events() == []


def test_unknown_token(stack):
    bad = {"Authorization": "Bearer never-issued"}
    r = requests.post(stack.central + "/worker/local/event", json={"log_id": 1}, headers=bad,
                      timeout=10)
    assert r.status_code == 401
    r = requests.get(stack.central + "/auth/user/worker", headers=bad, timeout=10)
    assert r.status_code == 401
    # The agent turns this refusal into its "sign in again" answer.
    r = requests.post(stack.central + "/worker/local/authorize", json={"workers": []},
                      headers=bad, timeout=10)
    assert (r.status_code, r.json()) == (200, {"status": False, "message": "NEED_LOGIN"})
    assert stack.standin.received_events() == []


def test_sign_in_grants_the_workers_and_authorises_them(stack):
    r = requests.post(stack.console + "/central/login", json={"username": "demo"}, timeout=10)
    answer = r.json()
    assert answer["status"] is True and answer["user"] == "demo"
    workers = answer["workers"]
    assert [w["worker_id"] for w in workers] == ["devstack-1", "devstack-2"]
    assert all(list(w) == central.WORKER_FIELDS and w["type"] == "local" and w["is_locked"] == 0
               for w in workers)
    auth = {"Authorization": "Bearer " + answer["token"]}

    def authorise(sent):
        return requests.post(stack.central + "/worker/local/authorize",
                             json={"workers": sent}, headers=auth, timeout=10).json()

    assert authorise(workers) == {"status": True}
    assert authorise(list(reversed(workers))) == {"status": True}
    for other in (workers[:1], workers + [dict(workers[0], worker_id="x")], []):
        assert authorise(other) == {"status": False, "message": central.MISMATCH}
    r = requests.get(stack.central + "/auth/user/worker", headers=auth, timeout=10)
    assert r.json() == {"status": True, "workers": workers}


@pytest.mark.parametrize("body", [{}, {"username": ""}, {"username": "  "}, {"username": 3}, None])
def test_sign_in_needs_a_user_name(stack, body):
    r = requests.post(stack.console + "/central/login", json=body, timeout=10)
    assert r.json() == {"status": False, "message": "Enter a user name."}
    assert stack.standin.tokens == {}


def test_run_events_are_kept_and_listed_escaped(stack):
    token = stack.sign_in()
    row = {"log_id": 7, "workflow_id": "<script>alert(1)</script>", "status": "success",
           "contents": "[]", "output": '{"a": "<b>x</b>"}'}
    r = requests.post(stack.central + "/worker/local/event", json=row,
                      headers={"Authorization": f"Bearer {token}"}, timeout=10)
    assert (r.status_code, r.json()) == (200, {"status": True})
    events = requests.get(stack.central + "/events.json", timeout=10).json()["events"]
    assert [e["row"] for e in events] == [row]
    page = requests.get(stack.central + "/events", timeout=10).text
    assert "<script>alert(1)</script>" not in page and "<b>x</b>" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page


def test_tokens_and_events_survive_a_restart(sealed, tmp_path):
    state = tmp_path / "state.json"
    first = Running(central.StandIn(central.local_workers(1), state_file=state))
    try:
        token = first.sign_in()
        requests.post(first.central + "/worker/local/event", json={"log_id": 1},
                      headers={"Authorization": f"Bearer {token}"}, timeout=10)
    finally:
        first.close()
    second = Running(central.StandIn(central.local_workers(1), state_file=state))
    try:
        r = requests.get(second.central + "/auth/user/worker",
                         headers={"Authorization": f"Bearer {token}"}, timeout=10)
        assert r.status_code == 200 and r.json()["status"] is True
        assert [e["row"] for e in second.standin.received_events()] == [{"log_id": 1}]
    finally:
        second.close()
    state.write_text("{not json", "utf-8")  # a damaged state starts afresh
    assert central.StandIn([], state_file=state).tokens == {}


def test_catalogue_serves_sealed_archives(stack, sealed):
    work = sealed[0]
    packages = requests.get(stack.console + "/central/packages", timeout=10).json()["packages"]
    assert requests.get(stack.central + "/packages", timeout=10).json()["packages"] == packages
    ids = [p["workflow"]["workflow_id"] for p in packages]
    assert {"demo-hello", "demo-handoff", "demo-greet", "demo-approval", "demo-fail",
            "demo-package", "demo-library"} <= set(ids)
    by_id = {p["workflow"]["workflow_id"]: p for p in packages}
    assert by_id["demo-handoff"]["workflow"]["scripts"] == \
        "demo_handoff_first,demo_handoff_second"
    points = json.loads(by_id["demo-approval"]["workflow"]["approval_points"])
    assert points[0]["after_step"] == 0
    assert all(isinstance(v, str) for p in packages for v in p["workflow"].values())

    r = requests.get(by_id["demo-hello"]["downloadUrl"], timeout=10)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/zip"
    archive = work / "hello.zip"
    archive.write_bytes(r.content)
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        sealed_script = z.read("demo_hello/run.py.enc")
    assert "demo_hello/run.py" not in names and "demo_hello/info.py" in names
    (work / "run.py.enc").write_bytes(sealed_script)
    opened = subprocess.run([pack_binary(), "open", str(work / "agent" / "keys"),
                             str(work / "run.py.enc")], capture_output=True, check=True,
                            timeout=60).stdout.decode()
    assert opened == (TOP / "examples" / "hello" / "demo_hello" / "run.py").read_text("utf-8")
    for path in ("/packages/nothing.zip", "/packages/../central.py", "/packages/"):
        assert requests.get(stack.central + path, timeout=10).status_code == 404


def test_declared_package_installs_from_the_wheel_index(stack, sealed, tmp_path):
    index = requests.get(stack.central + "/wheels/", timeout=10).text
    assert "pemrox_demo_greeting-1.0-py3-none-any.whl" in index
    target = tmp_path / "target"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "PIP_NO_INDEX": "1",
           "PIP_FIND_LINKS": stack.central + "/wheels/", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "NO_PROXY": "127.0.0.1,localhost"}
    subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "--target", str(target),
                    "pemrox-demo-greeting==1.0"], env=env, check=True, capture_output=True,
                   timeout=120)
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import pemrox_demo_greeting as g; print(g.greet('x'))"],
                         env={"PYTHONPATH": str(target)}, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert out.strip() == "Hello, x, from an installed package"


def test_console_files_and_config(stack):
    r = requests.get(stack.console + "/", timeout=10)
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/html")
    csp = r.headers["Content-Security-Policy"]
    assert "script-src 'self'" in csp and "connect-src 'self' http://127.0.0.1:8008 " \
        "ws://127.0.0.1:8008" in csp
    assert requests.get(stack.console + "/app.js", timeout=10).status_code == 200
    assert requests.get(stack.console + "/config.json", timeout=10).json() == \
        {"agent": "http://127.0.0.1:8008", "central": stack.central}
    for path in ("/../central.py", "/%2e%2e/central.py", "/missing.js", "/standin.py"):
        assert requests.get(stack.console + path, timeout=10).status_code == 404, path


def test_swagger_ui_files_from_the_installed_copy_only(stack, tmp_path):
    for name, kind in (("swagger-ui-bundle.js", "text/javascript"), ("swagger-ui.css", "text/css")):
        r = requests.get(f"{stack.console}/vendor/swagger-ui/{name}", timeout=10)
        assert r.status_code == 200 and r.headers["Content-Type"].startswith(kind), name
        assert r.content == (central.SWAGGER_UI_DIR / name).read_bytes()
        assert "Content-Security-Policy" in r.headers
    # Only the two files the reference view loads, by their exact names.
    for path in ("index.html", "package.json", "swagger-initializer.js", "../swagger-ui-dist/"
                 "swagger-ui.css", "%2e%2e/package.json", ""):
        r = requests.get(f"{stack.console}/vendor/swagger-ui/{path}", timeout=10)
        assert r.status_code == 404, path
    # Without the installed copy the view's files are missing, with the reason.
    bare = Running(central.StandIn(central.local_workers(1), swagger_ui_dir=tmp_path / "none"))
    try:
        r = requests.get(f"{bare.console}/vendor/swagger-ui/swagger-ui.css", timeout=10)
        assert r.status_code == 404 and "install-node-tools" in r.text
    finally:
        bare.close()


def test_bodies_have_a_limit(stack):
    token = stack.sign_in()
    r = requests.post(stack.central + "/worker/local/event", data=b"x" * (central.BODY_LIMIT + 1),
                      headers={"Authorization": f"Bearer {token}"}, timeout=30)
    assert r.status_code == 413
    r = requests.post(stack.central + "/worker/local/event", data=b"{not json",
                      headers={"Authorization": f"Bearer {token}"}, timeout=10)
    assert r.status_code == 400 and stack.standin.received_events() == []


def test_every_sample_names_its_scripts(tmp_path):
    bad = tmp_path / "examples" / "broken"
    bad.mkdir(parents=True)
    (bad / "workflow.json").write_text(json.dumps(
        {"workflow_id": "b", "name": "b", "scripts": ["missing_step"]}), "utf-8")
    with pytest.raises(ValueError, match="missing_step"):
        examples.seal_samples(Path(pack_binary()), tmp_path / "keys", tmp_path / "examples",
                              tmp_path / "out")
