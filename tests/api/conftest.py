"""Fixtures shared by the black-box suites (helpers in agent.py).

- `central`: a fresh stand-in central server for the test.
- `data_dir`: a fresh data folder with keys from `pemrox-pack keygen`.
- `make_agent(...)`: builds (and by default starts) an agent; every agent it made is stopped at
  the end of the test.
- `agent`: one agent started with --dev on `data_dir`.
- `netns`: another host: a network namespace joined by a veth pair (needs root, else skipped).
- `fake_browser`: (bin folder, record file) of a fake xdg-open that records its arguments; put the
  folder first on the agent's PATH and read the calls with agent.browser_calls.
"""

from __future__ import annotations

import itertools
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import agent as agent_mod


@pytest.fixture(scope="session", autouse=True)
def _binaries():
    try:
        agent_mod.binary("agent")
        agent_mod.binary("pack")
    except RuntimeError as e:
        pytest.exit(str(e), returncode=4)


@pytest.fixture
def central():
    c = agent_mod.Central()
    yield c
    c.close()


@pytest.fixture
def data_dir(tmp_path) -> Path:
    return agent_mod.make_data_folder(tmp_path / "data")


@pytest.fixture
def make_agent(tmp_path, central):
    """make_agent(folder=None, *, pkcs1=False, start=True, args=("--dev",), env=None, port=None).

    Without `folder` the first agent of a test gets `tmp_path/"data"` (the `data_dir` fixture's
    folder, made if missing) and each further one a folder of its own.
    """
    made: list[agent_mod.Agent] = []
    counter = itertools.count()

    def factory(folder=None, *, pkcs1=False, start=True, **kw) -> agent_mod.Agent:
        if folder is None:
            n = next(counter)
            folder = tmp_path / ("data" if n == 0 else f"data{n}")
            if not (folder / "keys").exists():
                agent_mod.make_data_folder(folder, pkcs1=pkcs1)
        a = agent_mod.Agent(folder, central, **kw)
        made.append(a)
        if start:
            a.start()
        return a

    yield factory
    for a in made:
        a.stop()


@pytest.fixture
def agent(data_dir, make_agent) -> agent_mod.Agent:
    return make_agent(data_dir)


@pytest.fixture
def netns():
    """A network namespace joined to this one by a veth pair: (name, host addr, ns addr)."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if not shutil.which("ip"):
        pytest.skip("the ip command is missing")
    pid = os.getpid()
    ns, host_if, ns_if = f"pxt{pid}", f"pxh{pid % 100000}", f"pxn{pid % 100000}"
    net = f"10.{200 + pid % 50}.{(pid // 50) % 250}"
    host_addr, ns_addr = f"{net}.1", f"{net}.2"

    def ip(*args, check=True):
        return subprocess.run(["ip", *args], capture_output=True, text=True, check=check,
                              timeout=20)

    try:
        ip("netns", "add", ns)
    except subprocess.CalledProcessError as e:
        pytest.skip(f"cannot make a network namespace: {e.stderr.strip()}")
    try:
        ip("link", "add", host_if, "type", "veth", "peer", "name", ns_if)
        ip("link", "set", ns_if, "netns", ns)
        ip("addr", "add", f"{host_addr}/30", "dev", host_if)
        ip("link", "set", host_if, "up")
        ip("netns", "exec", ns, "ip", "addr", "add", f"{ns_addr}/30", "dev", ns_if)
        ip("netns", "exec", ns, "ip", "link", "set", ns_if, "up")
        ip("netns", "exec", ns, "ip", "link", "set", "lo", "up")
    except subprocess.CalledProcessError as e:
        ip("link", "del", host_if, check=False)
        ip("netns", "del", ns, check=False)
        pytest.skip(f"cannot join a network namespace: {e.stderr.strip()}")
    yield ns, host_addr, ns_addr
    ip("link", "del", host_if, check=False)
    ip("netns", "del", ns, check=False)


@pytest.fixture
def fake_browser(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "xdg-open.calls"
    script = bin_dir / "xdg-open"
    script.write_text("#!/bin/sh\n"
                      f"for a in \"$@\"; do printf '%s\\t' \"$a\"; done >> '{record}'\n"
                      f"printf '\\n' >> '{record}'\n")
    script.chmod(0o755)
    return bin_dir, record
