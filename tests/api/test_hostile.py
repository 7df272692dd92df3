"""Hostile callers: LAN hosts, pages of other sites, central replies and task scripts that try to
crash, stall or steer the agent. After each, the agent is alive and answers."""

from __future__ import annotations

import fcntl
import json
import os
import resource
import socket
import struct
import subprocess
import termios
import time
import urllib.parse

import pytest
import requests

from test_approvals import pause, reject
from test_http import raw_exchange, statuses_of
from workflows import (accept_events, add_workflow, authorize, log_lines, log_rows,
                       notifications, register, request_run, task, wait_run, wait_until, worker,
                       Console)

CONSOLE_ORIGIN = "http://127.0.0.1:3000"
FOREIGN_ORIGIN = "https://evil.example"
DEPTHS = [10_000, 100_000]


def fd_count(agent) -> int:
    return len(os.listdir(f"/proc/{agent.pid}/fd"))


def socket_count(agent) -> int:
    """The agent's open sockets (its database connections come and go with the pool)."""
    count = 0
    for fd in os.listdir(f"/proc/{agent.pid}/fd"):
        try:
            count += os.readlink(f"/proc/{agent.pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed while listed
    return count


def cpu_seconds(agent) -> float:
    """User plus system time the agent process has used so far."""
    with open(f"/proc/{agent.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_over(agent, seconds: float) -> float:
    before = cpu_seconds(agent)
    time.sleep(seconds)
    return cpu_seconds(agent) - before


def wait_fds(agent, at_most: int, timeout: float = 10.0, count=fd_count) -> int:
    return wait_until(lambda: (n := count(agent)) <= at_most and n or None, timeout,
                      f"descriptor count back to {at_most}")


def nested(depth: int) -> bytes:
    return b"[" * depth + b"]" * depth


def upgrade(path: str, host: str, origin: str | None = None) -> bytes:
    head = (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n")
    if origin:
        head += f"Origin: {origin}\r\n"
    return (head + "\r\n").encode()


def stalled_client(port: int, data: bytes) -> socket.socket:
    """A connection with a tiny receive buffer that sends `data`, reads the answer's head and
    then reads nothing more."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(data)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, "closed before the answer's head"
        head += chunk
    return s


def unread_stops_growing(s: socket.socket, pause: float = 0.1) -> bool:
    """Whether the bytes waiting in the socket's receive buffer stay the same over `pause`."""
    def unread() -> int:
        return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0" * 4))[0]
    before = unread()
    time.sleep(pause)
    return before > 0 and unread() == before


def in_netns(ns: str, program: str, *args: str, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", program, *args],
                          capture_output=True, text=True, timeout=120, **kw)


# ---------------------------------------------------------------------------------------------
# Connections end, whatever answers them


# Sends the upgrade N times, one connection after another, and prints the statuses seen.
UPGRADES = """
import json, socket, sys
host, port, n, data = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
out = []
for _ in range(n):
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        out.append(int(reply.split(b" ", 2)[1]) if reply else 0)
print(json.dumps(out))
"""


class TestRefusedUpgrades:
    # path, Origin, expected status
    CASES = [("/ws/core", FOREIGN_ORIGIN, 403), ("/ws/nowhere", None, 404)]

    @pytest.mark.parametrize("path, origin, status", CASES)
    def test_from_this_computer(self, agent, path, origin, status):
        start = fd_count(agent)
        data = upgrade(path, f"127.0.0.1:{agent.port}", origin).decode()
        done = subprocess.run(["/usr/bin/python3", "-c", UPGRADES, "127.0.0.1", str(agent.port),
                               "300", data], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == [status] * 300
        wait_fds(agent, start)
        assert agent.get("/").status_code == 200

    def test_from_another_host(self, agent, netns):
        ns, host_addr, _ = netns
        start = fd_count(agent)
        for path, status in [("/ws/core", 403), ("/ws/nowhere", 404)]:
            data = upgrade(path, f"localhost:{agent.port}").decode()
            done = in_netns(ns, UPGRADES, host_addr, str(agent.port), "300", data)
            assert done.returncode == 0, done.stderr
            assert json.loads(done.stdout) == [status] * 300, path
        wait_fds(agent, start)
        assert agent.get("/").status_code == 200


# Opens N connections and holds them until its standard input closes.
HOLDER = """
import socket, sys
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = []
for _ in range(n):
    held.append(socket.create_connection((host, port), timeout=10))
print("held", flush=True)
sys.stdin.read()
"""


class TestDescriptorExhaustion:
    """Another host opens more connections than the agent has descriptors (a low limit is set on
    the running agent). With the caps the console on loopback still gets through; without them the
    accept loop waits instead of spinning. Either way the agent is idle once the clients leave."""

    @pytest.mark.parametrize("caps, console_gets_through", [
        pytest.param({}, True, id="default-caps"),
        pytest.param({"PEMROX_MAX_CONNECTIONS": "100000",
                      "PEMROX_MAX_REMOTE_CONNECTIONS": "100000"}, False, id="caps-above-limit"),
    ])
    def test_many_connections_from_another_host(self, make_agent, netns, caps,
                                                console_gets_through):
        ns, host_addr, _ = netns
        agent = make_agent(env=caps)
        start = fd_count(agent)
        limit = start + 100
        resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (limit, limit))
        holder = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", HOLDER,
                                   host_addr, str(agent.port), "300"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline().strip() == "held"
            time.sleep(0.5)
            if console_gets_through:
                assert requests.get(agent.url("/"), timeout=5).status_code == 200
                assert fd_count(agent) < limit
            else:
                assert fd_count(agent) >= limit - 1
            # Waiting for a free descriptor costs next to nothing (a spin took a whole core).
            assert cpu_over(agent, 2.0) < 0.3
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
        wait_fds(agent, start + 2, timeout=15)
        assert requests.get(agent.url("/"), timeout=5).status_code == 200
        assert cpu_over(agent, 2.0) < 0.1
        assert agent.running


# ---------------------------------------------------------------------------------------------
# Nesting and numbers


JSON_ROUTES = ["/setting/init/worker", "/workflow/requirements", "/download"]
OTHER_POSTS = ["/workflow/approval/1/approve", "/workflow/approval/1/reject",
               "/notification/1/read", "/notification/read-all", "/workflow/notification/read-all",
               "/library/folder/create", "/library/folder/rename", "/library/file/rename",
               "/library/file/upload"]


class TestNestedJson:
    @pytest.mark.parametrize("depth", DEPTHS)
    def test_request_bodies(self, agent, depth):
        body = nested(depth)
        for path in JSON_ROUTES:
            r = agent.post(path, data=body, headers={"Content-Type": "application/json"})
            assert r.status_code == 422, path
            item, = r.json()["detail"]
            assert item["type"] == "json_invalid", path
            assert item["ctx"]["error"] == "Arrays and objects nested deeper than 256 levels"
        for path in OTHER_POSTS:
            r = agent.post(path, data=body, headers={"Content-Type": "application/json"})
            assert r.status_code < 500, (path, r.status_code, r.text)
        assert agent.get("/").status_code == 200

    def test_nesting_within_the_setting_is_read(self, make_agent):
        agent = make_agent(env={"PEMROX_JSON_DEPTH": "4"})
        ok = agent.post("/setting/init/worker", json={"worker_data": [[[]]]})
        assert ok.status_code != 422 or ok.json()["detail"][0]["type"] != "json_invalid"
        deep = agent.post("/setting/init/worker", json={"worker_data": [[[[]]]]})
        assert deep.status_code == 422
        assert deep.json()["detail"][0]["ctx"]["error"] == \
            "Arrays and objects nested deeper than 4 levels"

    @pytest.mark.parametrize("depth", DEPTHS)
    def test_websocket_message(self, agent, depth):
        with Console(agent) as console:
            console.send(nested(depth).decode())
            assert console.receive() == {"status": False, "message": "Unknown action"}
            console.send({"type": "ping"})
            console.send({"type": "x"})
            assert console.receive() == {"status": False, "message": "Unknown action"}
        assert agent.get("/").status_code == 200

    @pytest.mark.parametrize("depth", DEPTHS)
    def test_central_reply(self, agent, central, depth):
        register(agent, [worker("w-1")])
        add_workflow(agent, "wf", "")
        central.reply("/worker/local/authorize", 200, body=b'{"status": ' + nested(depth) + b"}")
        assert request_run(agent, "wf").status_code == 500
        assert log_rows(agent) == []
        assert agent.get("/").status_code == 200

    @pytest.mark.parametrize("depth", DEPTHS)
    def test_record_channel(self, agent, central, depth):
        authorize(central)
        accept_events(central)
        register(agent, [worker("w-1")])
        # The record channel is descriptor 4; the script writes its own "record" there and ends.
        task(agent, "deep", "os.write(4, b'{\"record\": ' + b'[' * %d + b']' * %d + b'}\\n')\n"
                            "    os._exit(0)" % (depth, depth))
        add_workflow(agent, "wf", "deep")
        assert request_run(agent, "wf").json()["status"] is True
        row = wait_run(agent, "wf")
        assert row["status"] == "error"
        lines = log_lines(agent)
        assert any(m.startswith("Unreadable message from a script process") for m in lines)
        assert "[SCRIPT ERROR] The process of script 'deep' ended without a result (exit " \
               "status 0)" in lines
        assert agent.get("/").status_code == 200

    @pytest.mark.parametrize("body, error", [
        (b'{"a": 1e999999}', "Number out of range"),
        (b'{"worker_data": [-1E400]}', "Number out of range"),
        (b'{"worker_data": [1, }', "Invalid JSON"),
    ])
    def test_unrepresentable_numbers(self, agent, body, error):
        r = agent.post("/setting/init/worker", data=body,
                       headers={"Content-Type": "application/json"})
        assert r.status_code == 422
        assert r.json()["detail"][0]["ctx"]["error"] == error


# ---------------------------------------------------------------------------------------------
# Pages of other sites


IMG = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"}
NAVIGATE = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
            "Sec-Fetch-Dest": "document"}


class TestCrossSite:
    @pytest.mark.parametrize("headers, served", [
        pytest.param(IMG, False, id="img-cross-site"),
        pytest.param(NAVIGATE, False, id="navigation-cross-site"),
        pytest.param({"Sec-Fetch-Site": "same-site", "Sec-Fetch-Mode": "no-cors"}, False,
                     id="same-site"),
        pytest.param({**IMG, "Origin": FOREIGN_ORIGIN}, False, id="foreign-origin"),
        pytest.param({"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors",
                      "Origin": CONSOLE_ORIGIN}, True, id="console-origin"),
        pytest.param({"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"}, True,
                     id="same-origin"),
        pytest.param({"Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate"}, True,
                     id="typed-address"),
        pytest.param({}, True, id="curl"),
    ])
    def test_delete_by_get(self, agent, headers, served):
        add_workflow(agent, "victim", "")
        r = agent.get("/workflow/delete", params={"workflow_id": "victim"}, headers=headers)
        assert r.status_code == (200 if served else 403)
        assert agent.query("SELECT COUNT(*) FROM workflow") == [(0 if served else 1,)]

    def test_runs_and_sign_out_refused(self, agent, central):
        authorize(central)
        register(agent, [worker("w-1")])
        add_workflow(agent, "wf", "")
        for path, params in [("/workflow/action", {"workflow_id": "wf", "force": "true"}),
                             ("/setting/init/logout", {})]:
            r = agent.get(path, params=params, headers=IMG)
            assert r.status_code == 403, path
        assert log_rows(agent) == []
        assert (agent.folder / "keys" / "login.json").exists()
        assert central.requests("/worker/local/authorize") == []
        # A POST from another site is refused as well, and a WebSocket.
        r = agent.post("/notification/read-all", headers=IMG)
        assert r.status_code == 403
        reply = raw_exchange(agent.port, upgrade("/ws/core", f"127.0.0.1:{agent.port}")
                             .replace(b"\r\n\r\n", b"\r\nSec-Fetch-Site: cross-site\r\n\r\n"))
        assert statuses_of(reply) == [403]

    def test_reads_a_page_may_link_to(self, agent):
        box = agent.folder / "storage" / "box"
        box.mkdir(parents=True, exist_ok=True)
        (box / "report.txt").write_text("내용")
        r = agent.get("/library/file/download", params={"path": str(box / "report.txt")},
                      headers=NAVIGATE)
        assert (r.status_code, r.content) == (200, "내용".encode())
        assert agent.get("/", headers=IMG).status_code == 200
        # The same path by another method is no plain read.
        r = agent.request("DELETE", "/library/file/delete",
                          params={"path": str(box / "report.txt")}, headers=NAVIGATE)
        assert r.status_code == 403
        assert (box / "report.txt").exists()

    @pytest.mark.parametrize("origin, asked, status, granted", [
        (CONSOLE_ORIGIN, "true", 200, "true"),
        (CONSOLE_ORIGIN, None, 200, None),
        (FOREIGN_ORIGIN, "true", 403, None),
    ])
    def test_private_network_preflight(self, agent, origin, asked, status, granted):
        headers = {"Origin": origin, "Access-Control-Request-Method": "GET"}
        if asked:
            headers["Access-Control-Request-Private-Network"] = asked
        r = agent.request("OPTIONS", "/workflow", headers=headers)
        assert r.status_code == status
        assert r.headers.get("Access-Control-Allow-Private-Network") == granted


# ---------------------------------------------------------------------------------------------
# Malformed heads


class TestMalformedHeads:
    @pytest.mark.parametrize("head, status", [
        (b"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400),
        (b"Host: evil.example\r\nHost: 127.0.0.1\r\n", 400),
        (b"Host: 127.0.0.1:evil.example\r\n", 400),
        (b"Host: localhost:80:80\r\n", 400),
        (b"Host: localhost:99999\r\n", 400),
        (b"Host: local host\r\n", 400),
        (b"Host: [::1\r\n", 400),
        (b"Host: 127.0.0.1\r\nX-Note: a\x01b\r\n", 400),
        (b"Host: 127.0.0.1:8008\r\n", 200),
        (b"Host: [::1]:8008\r\n", 200),
    ])
    def test_host_and_header_values(self, agent, head, status):
        reply = raw_exchange(agent.port, b"GET /setting/init/login HTTP/1.1\r\n" + head +
                             b"Connection: close\r\n\r\n")
        assert statuses_of(reply) == [status], reply[:200]
        assert agent.get("/").status_code == 200


# ---------------------------------------------------------------------------------------------
# Readers that stop reading


WRITE_TIMEOUT = "0.5"


class TestStalledReaders:
    @pytest.fixture
    def ready(self, make_agent, central):
        agent = make_agent(env={"PEMROX_WRITE_TIMEOUT": WRITE_TIMEOUT})
        authorize(central)
        accept_events(central)
        register(agent, [worker("w-1")])
        task(agent, "one", "return 1")
        return agent

    def test_core_console_that_reads_nothing(self, ready):
        record = pause(ready, "wf", "one", [{"after_step": -1, "title": "확인"}])
        # Enough stored notifications to fill every buffer between the agent and the console.
        db = ready.db()
        with db:
            db.executemany("INSERT INTO notification (type, message, created_at, is_read) "
                           "VALUES ('info', ?, '2020-01-01 00:00:00', 0)",
                           [(f"{i} " + "가" * 3000,) for i in range(2000)])
        db.close()
        before = socket_count(ready)
        stalled = stalled_client(ready.port, upgrade("/ws/core", f"127.0.0.1:{ready.port}"))
        try:
            wait_until(lambda: unread_stops_growing(stalled), what="a full receive buffer")
            started = time.monotonic()
            r = reject(ready, record["approval_id"])
            took = time.monotonic() - started
            assert r.json()["status"] is True
            assert took < 1.0
            wait_until(lambda: any(m.startswith("Core WebSocket dropped") or
                                   m.startswith("알림 WebSocket 전송 실패")
                                   for m in log_lines(ready)), 5, "the drop's ERROR line")
            assert [n for n in notifications(ready) if n["action_type"] == "workflow_rejected"]
            wait_fds(ready, before, count=socket_count)  # the stalled connection is gone
        finally:
            stalled.close()
        # The rejection stayed stored, and the slot takes the next console.
        ready.query("DELETE FROM notification WHERE created_at = '2020-01-01 00:00:00'")
        with Console(ready) as console:
            messages = [console.receive_notification()["message"] for _ in range(3)]
            assert "❌ 워크플로우 '흐름 wf'이(가) 거절되었습니다." in messages

    def test_download_client_that_reads_nothing(self, ready):
        big = ready.folder / "storage" / "big.bin"
        big.write_bytes(os.urandom(32 << 20))
        before = fd_count(ready)
        target = "/library/file/download?" + urllib.parse.urlencode({"path": str(big)})
        stalled = stalled_client(ready.port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                 .encode())
        try:
            assert fd_count(ready) > before  # held while it still takes bytes
            wait_fds(ready, before, timeout=10)
        finally:
            stalled.close()
        assert ready.get("/").status_code == 200
