"""The HTTP layer: error answers, request validation, limits, connections, CORS and the gate."""

from __future__ import annotations

import http.client
import json
import os
import re
import socket
import subprocess
import time

import pytest
import requests

from agent import non_loopback_address

CONSOLE_ORIGINS = ["http://127.0.0.1:3000", "https://www.pemrox.com", "https://pemrox.com"]
GATED = "/setting/init/login"  # a harmless GET behind the gate


def raw_exchange(port: int, data: bytes, wait: float = 5.0) -> bytes:
    """Sends bytes on a fresh connection and reads until the agent closes it or `wait` passes."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        chunks = []
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def statuses_of(reply: bytes) -> list[int]:
    """The status codes of the HTTP/1.x answers found in a byte stream, in order."""
    return [int(m.group(1)) for m in re.finditer(rb"HTTP/1\.[01] (\d{3}) ", reply)]


def assert_serving(agent):
    r = agent.get("/")
    assert r.status_code == 200 and r.json()["status"] is True


class TestErrorAnswers:
    @pytest.mark.parametrize("method, path, status, detail", [
        ("GET", "/no/such/path", 404, "Not Found"),
        ("GET", "/setting/init/nothing", 404, "Not Found"),
        ("POST", "/", 405, "Method Not Allowed"),
        ("GET", "/setting/init/worker", 405, "Method Not Allowed"),
        ("DELETE", "/setting/init/login", 405, "Method Not Allowed"),
    ])
    def test_json_error(self, agent, method, path, status, detail):
        r = agent.request(method, path)
        assert r.status_code == status
        assert r.headers["Content-Type"].startswith("application/json")
        assert r.json() == {"detail": detail}

    def test_a_trailing_slash_names_the_same_route(self, agent):
        assert agent.get("/setting/init/login/").json() == agent.get("/setting/init/login").json()


class TestBodyValidation:
    @pytest.mark.parametrize("body, type_, loc", [
        pytest.param(b'{"worker_data": [', "json_invalid", None, id="malformed-json"),
        pytest.param(b"{'worker_data': []}", "json_invalid", None, id="single-quotes"),
        pytest.param(b"[1, 2]", "dict_type", ["body"], id="a-list"),
        pytest.param(b'"text"', "dict_type", ["body"], id="a-string"),
        pytest.param(b"null", "dict_type", ["body"], id="null"),
        pytest.param(b"", "missing", ["body"], id="no-body"),
        pytest.param(b"  \r\n ", "missing", ["body"], id="blank-body"),
    ])
    def test_422_before_the_handler_runs(self, agent, body, type_, loc):
        r = agent.post("/setting/init/worker", data=body,
                       headers={"Content-Type": "application/json", "Authorization": "Bearer x"})
        assert r.status_code == 422
        detail = r.json()["detail"]
        assert isinstance(detail, list) and len(detail) == 1
        item = detail[0]
        assert {"type", "loc", "msg", "input"} <= set(item)
        assert item["type"] == type_
        if loc is None:  # a decode error names the position: ["body", <offset>]
            assert item["loc"][0] == "body" and isinstance(item["loc"][1], int)
            assert len(item["loc"]) == 2
        else:
            assert item["loc"] == loc
        # Refused before anything was written.
        assert not (agent.folder / "keys" / "login.json").exists()

    def test_a_post_without_any_body_is_422(self, agent):
        conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=10)
        conn.request("POST", "/setting/init/worker")  # no Content-Length, no body
        r = conn.getresponse()
        assert r.status == 422
        assert json.loads(r.read())["detail"][0]["loc"] == ["body"]
        conn.close()


class TestBodyLimit:
    """PEMROX_BODY_LIMIT bounds request bodies: up to it accepted, above it 413, never a crash."""

    MIB = 1 << 20

    @staticmethod
    def padded(size: int) -> bytes:
        """A valid registration body of exactly `size` bytes."""
        body = b'{"worker_data": []}'
        return body + b" " * (size - len(body))

    @pytest.mark.parametrize("limit, size", [
        pytest.param(2048, 2048, id="small-limit-exactly"),
        pytest.param(None, 2 * MIB, id="default-limit-2MiB-body"),
        pytest.param(4 * MIB, 4 * MIB, id="4MiB-limit-exactly"),
    ])
    def test_a_body_up_to_the_limit_is_accepted(self, make_agent, limit, size):
        a = make_agent(env={"PEMROX_BODY_LIMIT": str(limit) if limit else None})
        r = a.post("/setting/init/worker", data=self.padded(size),
                   headers={"Content-Type": "application/json"})
        assert r.status_code == 200 and r.json() == {"status": True}
        assert (a.folder / "keys" / "login.json").exists()

    @pytest.mark.parametrize("limit, size", [
        pytest.param(2048, 2049, id="small-limit-plus-one"),
        pytest.param(2048, 8192, id="small-limit-8KiB-body"),
        pytest.param(4 * MIB, 4 * MIB + 1, id="4MiB-limit-plus-one"),
    ])
    def test_an_announced_length_over_the_limit_gets_413(self, make_agent, limit, size):
        # Only the head is sent: the agent can refuse from Content-Length alone.
        a = make_agent(env={"PEMROX_BODY_LIMIT": str(limit)})
        head = (f"POST /setting/init/worker HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n").encode()
        reply = raw_exchange(a.port, head)
        assert statuses_of(reply) == [413], reply[:300]
        assert json.loads(reply.partition(b"\r\n\r\n")[2]) == {"detail": "Request body too large"}
        assert not (a.folder / "keys" / "login.json").exists()
        assert_serving(a)

    def test_a_whole_body_over_the_limit_gets_413_and_the_agent_keeps_serving(self, make_agent):
        a = make_agent(env={"PEMROX_BODY_LIMIT": "2048"})
        r = a.post("/setting/init/worker", data=self.padded(4096),
                   headers={"Content-Type": "application/json"})
        assert r.status_code == 413
        assert r.json() == {"detail": "Request body too large"}
        assert not (a.folder / "keys" / "login.json").exists()
        assert_serving(a)

    def test_a_chunked_body_over_the_limit_gets_413(self, make_agent):
        a = make_agent(env={"PEMROX_BODY_LIMIT": "2048"})

        def chunks():
            yield b'{"worker_data": [], "pad": "'
            for _ in range(8):
                yield b"y" * 512
            yield b'"}'

        try:
            r = a.post("/setting/init/worker", data=chunks(),
                       headers={"Content-Type": "application/json"})
            assert r.status_code == 413
        except requests.ConnectionError:
            pass  # the agent may close before the client has sent every chunk
        assert not (a.folder / "keys" / "login.json").exists()
        assert_serving(a)


class TestConnections:
    def test_keep_alive_on_one_session(self, agent):
        with requests.Session() as s:
            for path, status in [("/", 200), (GATED, 200), ("/nope", 404), ("/", 200),
                                 ("/setting/init/logout", 200)]:
                assert s.get(agent.url(path), timeout=10).status_code == status
            pool = s.get_adapter(agent.url("/")).poolmanager.connection_from_url(agent.url("/"))
            assert pool.num_connections == 1

    def test_one_socket_carries_several_requests(self, agent):
        conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=10)
        conn.request("GET", "/")
        r = conn.getresponse()
        r.read()
        sock = conn.sock
        assert sock is not None
        for method, path, body, status in [
            ("POST", "/setting/init/worker", b"[]", 422),
            ("POST", "/setting/init/worker", b'{"worker_data": []}', 200),
            ("GET", GATED, None, 200),
            ("GET", "/missing", None, 404),
        ]:
            conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            assert r.status == status
            assert conn.sock is sock, "the agent closed a keep-alive connection"
        conn.close()

    def test_http_1_0_without_keep_alive_is_closed_after_the_answer(self, agent):
        reply = raw_exchange(agent.port, b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200") or head.startswith(b"HTTP/1.1 200")
        assert json.loads(body)["status"] is True

    def test_pipelined_requests_are_answered_in_order(self, agent):
        data = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                b"GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = raw_exchange(agent.port, data)
        assert statuses_of(reply) == [200, 404, 200]

    @pytest.mark.parametrize("data", [
        pytest.param(b"GARBAGE\r\n\r\n", id="no-version"),
        pytest.param(b"\x00\x01\x02\x03\xff\xfe\r\n\r\n", id="binary"),
        pytest.param(os.urandom(4096), id="random-bytes"),
        pytest.param(b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", id="bad-version"),
        pytest.param(b"GET /\r\n\r\n", id="http-0.9"),
        pytest.param(b"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", id="header-without-colon"),
        pytest.param(b"POST /setting/init/worker HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Length: abc\r\n\r\n{}", id="bad-content-length"),
        pytest.param(b"POST /setting/init/worker HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", id="bad-chunk"),
        pytest.param(b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n", id="huge-target"),
        pytest.param(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"b" * 100000 + b"\r\n\r\n",
                     id="huge-header"),
        pytest.param(b"GET http://evil.example/ HTTP/1.1\r\nHost: evil.example\r\n\r\n",
                     id="absolute-form-target"),
        pytest.param(b"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", id="bad-percent-escape"),
    ])
    def test_malformed_requests_do_not_take_the_agent_down(self, agent, data):
        reply = raw_exchange(agent.port, data)
        # Either a 4xx answer or a closed connection; never a 2xx for garbage, never a hang.
        if reply:
            status = reply.split(b" ", 2)[1]
            assert status.startswith(b"4"), reply[:200]
        assert_serving(agent)
        assert agent.running

    def test_a_silent_or_half_sent_connection_does_not_block_others(self, agent):
        silent = socket.create_connection(("127.0.0.1", agent.port))
        half = socket.create_connection(("127.0.0.1", agent.port))
        half.sendall(b"POST /setting/init/worker HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Length: 100\r\n\r\n{\"worker")
        try:
            assert_serving(agent)
            assert agent.get(GATED).status_code == 200
        finally:
            silent.close()
            half.close()
        assert_serving(agent)


class TestCors:
    @pytest.mark.parametrize("origin", CONSOLE_ORIGINS)
    def test_preflight_from_a_console_origin(self, agent, origin):
        r = requests.options(agent.url("/setting/init/worker"), timeout=10, headers={
            "Origin": origin,
            "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization, content-type, x-custom",
        })
        assert r.status_code == 200
        assert r.headers["Access-Control-Allow-Origin"] == origin
        assert r.headers["Access-Control-Allow-Credentials"] == "true"
        methods = {m.strip() for m in r.headers["Access-Control-Allow-Methods"].split(",")}
        assert {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"} <= methods
        allowed = {h.strip().lower() for h in r.headers["Access-Control-Allow-Headers"].split(",")}
        assert {"authorization", "content-type", "x-custom"} <= allowed

    @pytest.mark.parametrize("origin", CONSOLE_ORIGINS)
    def test_a_plain_call_from_a_console_origin_carries_the_cors_headers(self, agent, origin):
        for path in ("/", GATED):
            r = agent.get(path, headers={"Origin": origin})
            assert r.status_code == 200
            assert r.headers["Access-Control-Allow-Origin"] == origin
            assert r.headers["Access-Control-Allow-Credentials"] == "true"

    def test_error_answers_carry_the_cors_headers_too(self, agent):
        origin = CONSOLE_ORIGINS[0]
        for r in (agent.get("/nope", headers={"Origin": origin}),
                  agent.post("/setting/init/worker", data=b"[]", headers={"Origin": origin})):
            assert r.status_code in (404, 422)
            assert r.headers["Access-Control-Allow-Origin"] == origin

    def test_no_cors_headers_without_an_origin(self, agent):
        r = agent.get(GATED)
        assert "Access-Control-Allow-Origin" not in r.headers

    def test_preflight_from_a_foreign_origin_is_refused(self, agent):
        r = requests.options(agent.url("/setting/init/worker"), timeout=10, headers={
            "Origin": "http://evil.example", "Access-Control-Request-Method": "POST"})
        assert r.status_code == 403
        assert "Access-Control-Allow-Origin" not in r.headers

    def test_configured_origins_replace_the_production_ones(self, make_agent):
        a = make_agent(env={"PEMROX_CONSOLE_ORIGINS": "https://console.example, https://b.example"})
        for origin, status in [("https://console.example", 200), ("https://b.example", 200),
                               ("http://127.0.0.1:3000", 200), ("https://www.pemrox.com", 403),
                               ("https://pemrox.com", 403)]:
            r = a.get(GATED, headers={"Origin": origin})
            assert r.status_code == status, origin
            assert (r.headers.get("Access-Control-Allow-Origin") == origin) == (status == 200)


class TestAccessGate:
    @pytest.mark.parametrize("headers, status", [
        ({}, 200),
        ({"Origin": "http://evil.example"}, 403),
        ({"Origin": "null"}, 403),
        ({"Origin": "http://127.0.0.1:3000.evil.example"}, 403),
        ({"Origin": "http://localhost:3000"}, 403),
        ({"Origin": "https://pemrox.com.evil.example"}, 403),
        ({"Host": "evil.example:8008"}, 403),
        ({"Host": "evil.example"}, 403),
        ({"Host": "localhost.evil.example"}, 403),
        ({"Host": "127.0.0.1.evil.example"}, 403),
        ({"Host": "0.0.0.0:{port}"}, 403),
        ({"Host": "192.0.2.7:{port}"}, 403),
        ({"Host": "localhost:{port}"}, 200),
        ({"Host": "LOCALHOST"}, 200),
        ({"Host": "127.0.0.1:{port}"}, 200),
        ({"Host": "127.8.9.10"}, 200),
        ({"Host": "[::1]:{port}"}, 200),
        ({"Host": "localhost:{port}", "Origin": "http://127.0.0.1:3000"}, 200),
        ({"Host": "evil.example", "Origin": "http://127.0.0.1:3000"}, 403),
    ], ids=lambda v: (",".join(f"{k}={x}" for k, x in v.items()) or "no-headers")
        if isinstance(v, dict) else str(v))
    def test_gated_path(self, agent, headers, status):
        headers = {k: v.format(port=agent.port) for k, v in headers.items()}
        r = agent.get(GATED, headers=headers)
        assert r.status_code == status
        if status == 403:
            assert isinstance(r.json()["detail"], str)
        if headers.get("Origin") not in CONSOLE_ORIGINS:
            assert "Access-Control-Allow-Origin" not in r.headers

    def test_a_refused_post_changes_nothing(self, agent):
        r = agent.post("/setting/init/worker", json={"worker_data": []},
                       headers={"Origin": "http://evil.example", "Authorization": "Bearer stolen"})
        assert r.status_code == 403
        assert not (agent.folder / "keys" / "login.json").exists()

    def test_a_foreign_origin_is_refused_even_for_unknown_paths(self, agent):
        assert agent.get("/nope", headers={"Origin": "http://evil.example"}).status_code == 403

    @pytest.mark.parametrize("headers", [
        {"Origin": "http://evil.example"},
        {"Host": "evil.example:8008"},
        {"Origin": "http://evil.example", "Host": "evil.example"},
    ])
    def test_the_health_check_stays_open(self, agent, headers):
        r = agent.get("/", headers=headers)
        assert r.status_code == 200
        assert r.json()["status"] is True
        assert "Access-Control-Allow-Origin" not in r.headers


def _request_from(source: str, target: str, port: int, method: str, path: str,
                  body: bytes | None = None) -> int:
    conn = http.client.HTTPConnection(target, port, timeout=10, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers={
            "Host": f"localhost:{port}", "Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


class TestOtherHosts:
    """Callers that are not this computer's loopback reach only the open paths."""

    # Access is judged on the route matched: "/ws%2Fshare" is no route at all, so it is not the
    # open peer link either.
    CASES = [("GET", "/", 200), ("GET", "//", 200), ("GET", GATED, 403), ("GET", "/nope", 403),
             ("GET", "/ws%2Fshare", 403), ("GET", "/ws/share", 403), ("POST", "/", 403),
             ("POST", "/setting/init/worker", 403), ("GET", "/setting/init/logout", 403)]

    def test_from_a_non_loopback_address_of_this_machine(self, agent):
        addr = non_loopback_address()
        if addr is None:
            pytest.skip("this machine has no non-loopback IPv4 address")
        for method, path, status in self.CASES:
            body = b'{"worker_data": []}' if method == "POST" else None
            assert _request_from(addr, addr, agent.port, method, path, body) == status, path
        assert not (agent.folder / "keys" / "login.json").exists()

    def test_from_another_network_namespace(self, agent, netns):
        ns, host_addr, _ = netns
        program = (
            "import http.client, json, sys\n"
            "out = []\n"
            "for method, path in json.loads(sys.argv[1]):\n"
            f"    c = http.client.HTTPConnection('{host_addr}', {agent.port}, timeout=10)\n"
            "    c.request(method, path, body=b'{}' if method == 'POST' else None,\n"
            f"              headers={{'Host': 'localhost:{agent.port}'}})\n"
            "    r = c.getresponse(); r.read(); out.append(r.status); c.close()\n"
            "print(json.dumps(out))\n")
        cases = [[m, p] for m, p, _ in self.CASES]
        done = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", program,
                               json.dumps(cases)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == [s for _, _, s in self.CASES]
        assert not (agent.folder / "keys" / "login.json").exists()
