"""Peer sharing: discovery by mDNS, peer links and the share protocol.

Two agents run either side by side on this host (fast, no root needed) or in two network
namespaces joined by a veth pair (each with its own data folder and in-process mDNS responder).
A stand-in peer speaks the link protocol directly for the cases a real agent never produces.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import subprocess
import sys
import time

import pytest
import websockets

import agent as agent_mod

SHARE_LIMITS = {"PEMROX_WS_MESSAGE_LIMIT": str(1 << 20), "PEMROX_WRITE_TIMEOUT": "2"}


def wait_until(check, timeout=8.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def established_from(agent_pid: int, peer_port: int) -> int:
    """TCP connections of the process whose remote end is `peer_port` (its /ws/share links)."""
    out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True, text=True)
    return sum(1 for line in out.stdout.splitlines()
               if f"pid={agent_pid}," in line and line.split()[-2].endswith(f":{peer_port}"))


class Console:
    """The console of one agent: its HTTP API on loopback, from wherever the agent runs."""

    def __init__(self, agent):
        self.agent = agent

    def get(self, path, **params):
        return self.agent.get(path, params=params, timeout=30).json()

    def post(self, path, body):
        r = self.agent.post(path, json=body, timeout=30)
        return r.status_code, r.json()


NS_CLIENT = r"""
import json, sys, requests
base = sys.argv[1]
for line in sys.stdin:
    cmd = json.loads(line)
    try:
        r = requests.request(cmd["method"], base + cmd["path"], params=cmd.get("params"),
                             json=cmd.get("json"), headers=cmd.get("headers"),
                             timeout=cmd.get("timeout", 30))
        out = {"status": r.status_code, "body": r.json()}
    except Exception as e:
        out = {"status": 0, "body": str(e)}
    print(json.dumps(out), flush=True)
"""


class NsConsole(Console):
    """The console of an agent inside a network namespace, through a helper living there."""

    def __init__(self, agent, ns):
        super().__init__(agent)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", NS_CLIENT, agent.base],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, method, path, params=None, body=None, headers=None, timeout=30):
        self.proc.stdin.write(json.dumps({"method": method, "path": path, "params": params,
                                          "json": body, "headers": headers,
                                          "timeout": timeout}) + "\n")
        self.proc.stdin.flush()
        out = json.loads(self.proc.stdout.readline())
        return out["status"], out["body"]

    def get(self, path, **params):
        return self.call("GET", path, params)[1]

    def post(self, path, body):
        return self.call("POST", path, None, body)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class NsAgent(agent_mod.Agent):
    def __init__(self, ns, *a, **kw):
        super().__init__(*a, **kw)
        self.ns = ns
        self.console = None

    def launch(self):
        with open(self.output_dir / "stdout.txt", "ab") as out, \
                open(self.output_dir / "stderr.txt", "ab") as err:
            self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, agent_mod.binary("agent"),
                                          *self.args], cwd=self.folder, env=self.environment(),
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True)
        return self

    def wait_ready(self, timeout=agent_mod.START_TIMEOUT):
        self.console = self.console or NsConsole(self, self.ns)
        deadline = time.monotonic() + timeout
        while self.console.call("GET", "/")[0] != 200:
            assert self.proc.poll() is None, self.stderr_text()
            assert time.monotonic() < deadline, "agent in namespace did not answer"
            time.sleep(0.1)


@pytest.fixture
def two_hosts(tmp_path, central):
    """Two agents in two network namespaces joined by a veth pair: (console_a, console_b)."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if not shutil.which("ip"):
        pytest.skip("the ip command is missing")
    pid = os.getpid()
    ns = [f"pxa{pid}", f"pxb{pid}"]
    ifs = [f"pva{pid % 100000}", f"pvb{pid % 100000}"]
    net = f"10.{150 + pid % 50}.{(pid // 50) % 250}"
    addrs = [f"{net}.1", f"{net}.2"]

    def ip(*args, check=True):
        return subprocess.run(["ip", *args], capture_output=True, text=True, check=check,
                              timeout=20)

    made = []
    try:
        for n in ns:
            ip("netns", "add", n)
            made.append(n)
        ip("link", "add", ifs[0], "type", "veth", "peer", "name", ifs[1])
        for n, i, a, other in zip(ns, ifs, addrs, reversed(addrs)):
            ip("link", "set", i, "netns", n)
            ip("netns", "exec", n, "ip", "addr", "add", f"{a}/30", "dev", i)
            ip("netns", "exec", n, "ip", "link", "set", i, "up", "multicast", "on")
            ip("netns", "exec", n, "ip", "link", "set", "lo", "up")
            # A default route: the agent's host address is the veth's, not loopback.
            ip("netns", "exec", n, "ip", "route", "add", "default", "via", other)
    except subprocess.CalledProcessError as e:
        for n in made:
            ip("netns", "del", n, check=False)
        pytest.skip(f"cannot make network namespaces: {e.stderr.strip()}")
    agents = []
    try:
        for n, name in zip(ns, ["a", "b"]):
            a = NsAgent(n, agent_mod.make_data_folder(tmp_path / name), central)
            a.start()
            agents.append(a)
        yield agents[0].console, agents[1].console, agents
    finally:
        for a in agents:
            a.stop()
            if a.console:
                a.console.close()
        for n in made:
            ip("netns", "del", n, check=False)


@pytest.fixture
def pair(make_agent):
    """Two agents side by side on this host, each with its console."""
    a, b = make_agent(env=SHARE_LIMITS), make_agent(env=SHARE_LIMITS)
    return Console(a), Console(b), [a, b]


def start(console, name):
    answer = console.get("/share/start", service_name=name)
    assert answer == {"status": True, "message": f"Zeroconf service '{name}' started."}


def connect(console, name):
    """GET /share/connect, again while the find's one-second window misses the peer (a busy
    network: its resolution lands after the window)."""
    answer = None
    for _ in range(5):
        answer = console.get("/share/connect", service_name=name)
        if answer != {"status": False, "message": "Peer not found"}:
            break
    return answer


def found_names(console):
    return [p["name"] for p in console.get("/share/find")["peers"]]


def peer_names(console):
    return [p["name"] for p in console.get("/share/peer")["peers"]]


def linked_pair_scenario(a, b, agents):
    """Discovery both ways, one link used both ways, a refused second link, the disconnect."""
    ca, cb = [f"ca{os.getpid()}", f"cb{os.getpid()}"]
    assert a.get("/")["mode"] == "normal"
    start(a, ca)
    start(b, cb)
    assert a.get("/")["mode"] == "bot"
    assert a.get("/share/start", service_name=ca) == {"status": False,
                                                      "message": "Service is already running."}
    status = a.get("/share/status")["data"]
    assert status["is_running"] is True and status["service_name"] == ca
    assert status["port"] == agents[0].port
    assert status["properties"]["version"] == "1.1.1"

    assert wait_until(lambda: ca in found_names(b))
    # One find listens for a second; on a busy host the peer may answer after it.
    peers_of_a = wait_until(lambda: (lambda peers: peers if cb in [p["name"] for p in peers]
                                     else None)(a.get("/share/find")["peers"]))
    assert peers_of_a, "the peer was never found"
    assert ca not in [p["name"] for p in peers_of_a]
    record = next(p for p in peers_of_a if p["name"] == cb)
    assert record["port"] == agents[1].port and record["is_connected"] is False

    assert connect(a, cb) == {"status": True,
                                                        "message": f"Connected to {cb}"}
    assert wait_until(lambda: peer_names(b) == [ca])
    assert peer_names(a) == [cb]
    entry = b.get("/share/peer")["peers"][0]
    assert entry["ip"] == status["address"] and entry["port"] == agents[0].port
    assert next(p for p in a.get("/share/find")["peers"] if p["name"] == cb)["is_connected"]

    # Requests go both ways over the one socket.
    assert a.post(f"/share/peer/{cb}/request", {"path": "/dashboard"})[1]["status"] is True
    code, listing = b.post(f"/share/peer/{ca}/request", {"path": "/workflow"})
    assert code == 200 and listing["count"] == 0 and listing["status"] is True

    # A second connect from either side opens no second socket.
    assert connect(a, cb) == {"status": False,
                                                        "message": "Already connected"}
    if not isinstance(a, NsConsole):
        assert established_from(agents[0].pid, agents[1].port) == 1
    assert peer_names(a) == [cb] and peer_names(b) == [ca]

    assert a.get("/share/disconnect", service_name=cb) == {
        "status": True, "message": f"Disconnected from peer: {cb}"}
    assert peer_names(a) == []
    assert wait_until(lambda: peer_names(b) == [])
    assert a.post(f"/share/peer/{cb}/request", {"path": "/dashboard"}) == (
        404, {"detail": "Peer not connected"})
    return ca, cb


class TestOneHost:
    def test_linked_pair(self, pair):
        linked_pair_scenario(*pair)

    def test_find_without_service_and_stop(self, pair):
        a, b, _ = pair
        start(b, "stopper")
        assert wait_until(lambda: "stopper" in found_names(a))  # on a temporary responder
        assert b.get("/share/stop") == {
            "status": True, "message": "Zeroconf service stopped and all peers disconnected."}
        data = b.get("/share/status")["data"]
        assert data["is_running"] is False and data["service_name"] == "stopper"
        assert b.get("/")["mode"] == "normal"
        assert b.get("/share/stop") == {"status": False, "message": "Service is not running."}

    def test_name_collision_fails_cleanly(self, pair):
        a, b, _ = pair
        start(a, "samename")
        answer = b.get("/share/start", service_name="samename")
        assert answer["status"] is False and "could not be registered" in answer["message"]
        assert b.get("/share/status")["data"] == {"is_running": False}
        assert b.get("/")["mode"] == "normal"
        start(b, "othername")  # nothing half-started stays behind

    def test_shutdown_closes_links(self, pair):
        a, b, agents = pair
        start(a, "down-a")
        start(b, "down-b")
        assert wait_until(lambda: "down-b" in found_names(a))
        assert connect(a, "down-b")["status"] is True
        assert wait_until(lambda: peer_names(b) == ["down-a"])
        agents[0].stop()
        assert wait_until(lambda: peer_names(b) == [])
        log = agent_mod.log_messages(agents[0].read_log())
        assert "Unregistering zeroconf service 'down-a._pemrox-sync._tcp.local.'..." in log


class TestTwoHosts:
    def test_linked_pair_across_namespaces(self, two_hosts):
        a, b, agents = two_hosts
        ca, cb = linked_pair_scenario(a, b, agents)
        # Links from the other side, then a shutdown that the first side sees.
        assert connect(b, ca)["status"] is True
        assert wait_until(lambda: peer_names(a) == [cb])
        assert a.post(f"/share/peer/{cb}/request", {"path": "/log/summary"})[1]["status"] is True
        agents[1].stop()
        assert wait_until(lambda: peer_names(a) == [])


# ---------------------------------------------------------------------------------------------
# A stand-in peer on the link protocol


def ws_url(agent):
    return f"ws://127.0.0.1:{agent.port}/ws/share"


def ident(name, **extra):
    data = {"is_running": True, "service_name": name, "address": "127.0.0.1", "port": 1,
            "properties": {"version": "1.1.1", "host": "stand-in"}}
    data.update(extra)
    return json.dumps({"type": "identification", "data": data})


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def close_code(agent, first=None, **kw):
    async with websockets.connect(ws_url(agent), max_size=None, **kw) as ws:
        try:
            if first is not None:
                await ws.send(first)
            while True:
                await ws.recv()
        except websockets.ConnectionClosed as e:
            return e.code, e.reason


@pytest.fixture
def sharing(make_agent):
    a = make_agent(env=SHARE_LIMITS)
    start(Console(a), f"host{os.getpid()}")
    return a


class TestLinkProtocol:
    @pytest.mark.parametrize("first, code, reason", [
        ("not json", 1011, "Internal Server Error"),
        (json.dumps({"type": "request"}), 1002, "Identification message required"),
        (json.dumps([1, 2]), 1002, "Identification message required"),
        (json.dumps({"type": "identification", "data": {}}), 1008,
         "Service name not provided in identification"),
        (ident("odd", port="80"), 1008, "Malformed identification"),
        (ident("odd", properties=["a"]), 1008, "Malformed identification"),
        ("x" * (2 << 20), 1009, ""),
    ], ids=["not-json", "not-identification", "array", "no-name", "port-text", "props-list",
            "over-limit"])
    def test_refused_first_frames(self, sharing, first, code, reason):
        assert run(close_code(sharing, first)) == (code, reason)
        assert Console(sharing).get("/share/peer")["peers"] == []
        assert sharing.get("/").status_code == 200

    def test_refused_while_not_sharing_and_from_pages(self, make_agent, sharing):
        quiet = make_agent()
        assert run(close_code(quiet)) == (1008, "Sharing is not on")
        assert run(close_code(sharing, extra_headers={"Origin": "http://evil.example"})) == (
            1008, "Origin not allowed")

    def test_stand_in_peer(self, sharing):
        console = Console(sharing)
        sharing.query("INSERT INTO workflow (workflow_id, type, name, scripts) "
                      "VALUES ('wf1', 'manual', 'one', '[]')")

        async def scenario():
            async with websockets.connect(ws_url(sharing), max_size=None) as ws:
                await ws.send(ident("stand-in"))
                mine = json.loads(await ws.recv())
                assert mine["type"] == "identification"
                assert mine["data"]["service_name"] == f"host{os.getpid()}"

                async def ask(path, method="GET", body=None):
                    rid = f"r-{path}-{method}"
                    await ws.send(json.dumps({"type": "request", "request_id": rid, "path": path,
                                              "method": method, "body": body or {}}))
                    while True:
                        m = json.loads(await ws.recv())
                        if m["type"] == "response" and m["request_id"] == rid:
                            return m["data"]

                assert await ask("/nowhere") == {"status": False, "error": "Not Found",
                                                 "message": "Path '/nowhere' not found."}
                assert await ask("/workflow/requirements", "DELETE") == {}
                detail = await ask("/workflow/detail", body={"workflow_id": "missing"})
                assert detail == {"status": False, "error": "Internal Server Error",
                                  "message": "404: Workflow not found"}
                bad = await ask("/log/detail", body={"log_id": "1"})
                assert bad["error"] == "Internal Server Error"
                saved = await ask("/workflow/requirements", "POST",
                                  {"workflow_id": "wf1",
                                   "requirements": [{"key": "k", "value": "값"}]})
                assert saved == {"status": True, "message": "Requirements saved successfully"}
                refused = await ask("/workflow/requirements", "POST",
                                    {"workflow_id": "wf1", "requirements": "text"})
                assert refused["status"] is False

                # Thousands of requests on one link: every one answered, the agent serving.
                n = 3000
                for i in range(n):
                    await ws.send(json.dumps({"type": "request", "request_id": str(i),
                                              "path": "/workflow/requirements",
                                              "method": "DELETE"}))
                seen = set()
                while len(seen) < n:
                    m = json.loads(await ws.recv())
                    seen.add(m["request_id"])
                assert console.get("/")["status"] is True

                # A request from the console that the peer leaves unanswered: the time-out
                # object after 10 s; the late answer is dropped and the link still serves.
                loop = asyncio.get_running_loop()
                asked = loop.run_in_executor(None, lambda: console.post(
                    "/share/peer/stand-in/request", {"path": "/dashboard"}))
                request = json.loads(await ws.recv())
                assert request["type"] == "request" and request["path"] == "/dashboard"
                assert request["method"] == "GET" and request["body"] == {}
                assert len(request["request_id"]) == 36
                assert await asked == (200, {"status": False, "error": "Request timed out"})
                await ws.send(json.dumps({"type": "response",
                                          "request_id": request["request_id"], "data": 1}))

                # A new identification renames the entry; requests still go by the old key.
                await ws.send(ident("renamed"))
                assert wait_until(lambda: peer_names(console) == ["renamed"], 5)
                asked = loop.run_in_executor(None, lambda: console.post(
                    "/share/peer/stand-in/request", {"path": "/log"}))
                request = json.loads(await ws.recv())
                await ws.send(json.dumps({"type": "response",
                                          "request_id": request["request_id"],
                                          "data": {"echo": True}}))
                assert await asked == (200, {"echo": True})

                # A JSON array ends the link.
                await ws.send("[1]")
                with pytest.raises(websockets.ConnectionClosed):
                    while True:
                        await ws.recv()
            assert wait_until(lambda: peer_names(console) == [], 5)

        run(scenario())
        log = agent_mod.log_messages(sharing.read_log())
        assert any(line.startswith("Request to stand-in (") and "timed out" in line
                   for line in log)
        params = sharing.query("SELECT params FROM workflow WHERE workflow_id = 'wf1'")
        assert params == [('[{"key": "k", "value": "\\uac12"}]',)]

    def test_peer_that_never_reads_is_dropped(self, sharing):
        """Requests whose answers the peer never takes: the agent stops reading at a bound of
        requests in flight and drops the link when a write stalls, instead of queueing answers."""
        import socket as _socket

        async def scenario():
            ws = await websockets.connect(ws_url(sharing), max_size=None, max_queue=1,
                                          read_limit=1024)
            sock = ws.transport.get_extra_info("socket")
            sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_RCVBUF, 4096)
            ws.transport.pause_reading()
            await ws.send(ident("deaf"))
            # Each answer echoes the 64 KiB path: the socket's buffers fill within a few dozen.
            payload = {"type": "request", "path": "/" + "x" * 65536, "method": "GET", "body": {}}
            sent = 0
            try:
                for i in range(20000):
                    await asyncio.wait_for(ws.send(json.dumps({**payload, "request_id": str(i)})),
                                           0.5)
                    sent += 1
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                pass
            return ws, sent

        ws, sent = asyncio.run(scenario())
        console = Console(sharing)
        assert sent < 20000  # the agent stopped taking requests
        assert wait_until(lambda: peer_names(console) == [], 15)
        assert console.get("/")["status"] is True
        ws.transport.abort()
