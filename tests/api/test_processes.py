"""What the agent starts ends with its owner: a step's processes with an aborted step and with the
agent itself, openers without any descriptor of the agent, a record channel with a cap, steps
that hold no thread, and a restart after a kill that leaves nothing locked or behind."""

from __future__ import annotations

import base64
import json
import os
import signal
import threading
import time

import pytest
import requests

from agent import Agent
from workflows import (accept_events, add_workflow, authorize, log_rows, ready_to_run, register,
                       request_run, runs_on_many_slots, task, wait_run, wait_until, worker,
                       workers)

INTERRUPTED = '{"type": "message", "message": "로컬 서버가 중단되었습니다."}'

# A step that starts a grandchild, notes both process ids in its session folder and sleeps.
SPAWNING = """import subprocess, time
    sleeper = subprocess.Popen(['sleep', '120'])
    folder = os.path.join('storage', 'cache', kw['session_id'])
    with open(os.path.join(folder, 'pids.tmp'), 'w') as f:
        f.write('%d %d' % (os.getpid(), sleeper.pid))
    os.rename(os.path.join(folder, 'pids.tmp'), os.path.join(folder, 'pids'))
    time.sleep(60)"""


@pytest.fixture
def ready(agent, central):
    ready_to_run(agent, central)
    return agent


def alive(pid: int) -> bool:
    """The process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def step_pids(agent) -> list[int]:
    """The ids a SPAWNING step noted, once it noted them."""
    found = []

    def noted():
        for folder in (agent.folder / "storage" / "cache").iterdir():
            if (folder / "pids").exists():
                found[:] = [int(p) for p in (folder / "pids").read_text().split()]
                return True
        return False

    wait_until(noted, 20, "the step's process ids")
    return found


def start(agent, workflow_id):
    r = request_run(agent, workflow_id)
    assert r.status_code == 200 and r.json()["status"] is True, r.text


def test_timed_out_step_takes_its_grandchild(ready):
    task(ready, "spawner", SPAWNING)
    add_workflow(ready, "wf", "spawner", params=[{"key": "timeout", "value": "2"}])
    start(ready, "wf")
    pids = step_pids(ready)
    row = wait_run(ready, "wf")
    assert row["status"] == "error"
    assert "2초를 초과하여 중단되었습니다" in row["output"]
    deadline = time.monotonic() + 2
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(p) for p in pids), pids


def test_returned_step_keeps_what_it_started(ready):
    task(ready, "opener", SPAWNING.replace("time.sleep(60)", "return sleeper.pid"))
    add_workflow(ready, "wf", "opener")
    start(ready, "wf")
    row = wait_run(ready, "wf")
    assert row["status"] == "success", row
    kept = int(json.loads(row["output"]))
    try:
        time.sleep(0.5)
        assert alive(kept)
    finally:
        os.kill(kept, signal.SIGKILL)


def test_what_a_returned_step_left_is_reaped_when_it_ends(ready):
    # The step returns at once; the process it started outlives it and ends a moment later, by
    # then a child of the agent (its reaper), which must not leave it a zombie.
    task(ready, "leaver", "import subprocess\n    return subprocess.Popen(['sleep', '0.5']).pid")
    add_workflow(ready, "wf", "leaver")
    start(ready, "wf")
    row = wait_run(ready, "wf")
    assert row["status"] == "success", row
    left = int(json.loads(row["output"]))
    wait_until(lambda: not os.path.exists(f"/proc/{left}"), 10, "the left process reaped")


@pytest.mark.parametrize("sig, within", [(signal.SIGTERM, 1.0), (signal.SIGKILL, 2.0)],
                         ids=["sigterm", "sigkill"])
def test_no_script_process_outlives_the_agent(ready, sig, within):
    task(ready, "spawner", SPAWNING)
    add_workflow(ready, "wf", "spawner", params=[{"key": "timeout", "value": "30"}])
    start(ready, "wf")
    pids = step_pids(ready)
    ready.proc.send_signal(sig)
    ready.proc.wait(10)
    deadline = time.monotonic() + within
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(p) for p in pids), pids
    if sig == signal.SIGTERM:
        # An orderly stop records the run as the next start would, and frees its slot.
        row = log_rows(ready, "wf")[0]
        assert (row["status"], row["output"]) == ("error", INTERRUPTED)
        assert workers(ready)["w-1"][:2] == (0, None)


FAKE_OPENER = """#!/usr/bin/python3
import os, sys, time
with open(os.environ['OPENER_NOTE'] + '.tmp', 'w') as f:
    f.write(str(os.getpid()))
os.rename(os.environ['OPENER_NOTE'] + '.tmp', os.environ['OPENER_NOTE'])
time.sleep(60)
"""


def test_opener_holds_nothing_of_the_agent_and_the_port_comes_back(make_agent, tmp_path):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    opener = bin_dir / "xdg-open"
    opener.write_text(FAKE_OPENER)
    opener.chmod(0o755)
    note = tmp_path / "opener.pid"
    agent = make_agent(env={"PATH": f"{bin_dir}:/usr/bin:/bin", "OPENER_NOTE": str(note)})
    path = base64.b64encode(str(agent.folder / "storage").encode()).decode()
    r = agent.get("/library/open/folder", params={"path": path})
    assert r.status_code == 200, r.text
    wait_until(note.exists, 10, "the opener to start")
    pid = int(note.read_text())
    try:
        fds = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        assert fds == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}, fds
        assert os.getsid(pid) == pid  # a session of its own
        agent.stop()
        assert alive(pid)
        agent.start()  # the same port, while the opener still runs
        assert agent.get("/").status_code == 200
    finally:
        os.kill(pid, signal.SIGKILL)


def peak_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


CAP_MIB = 4
# What one run allocates besides the channel (a fresh child's bookkeeping, log lines, the row).
RUN_SLACK_KIB = 512


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                    reason="a sanitizer build's memory holds its own bookkeeping")
def test_record_channel_flood_fails_the_step_within_the_cap(ready):
    task(ready, "plain", "return 'ok'")
    task(ready, "flood", "block = b'x' * (1 << 20)\n"
                         "    for _ in range(300):\n        os.write(4, block)\n    return 'done'")
    add_workflow(ready, "warm", "plain")
    add_workflow(ready, "wf", "flood", params=[{"key": "timeout", "value": "60"}])
    start(ready, "warm")
    wait_run(ready, "warm")
    before = peak_kib(ready.pid)
    began = time.monotonic()
    start(ready, "wf")
    row = wait_run(ready, "wf")
    assert time.monotonic() - began < 30
    assert row["status"] == "error"
    assert f"more than {CAP_MIB} MiB on its record channel" in json.loads(row["output"])["message"]
    growth = peak_kib(ready.pid) - before
    assert growth <= CAP_MIB * 1024 + RUN_SLACK_KIB, f"peak grew by {growth} KiB"


def test_wide_integer_result_is_stored_exactly(ready):
    task(ready, "wide", "return 2**100 + 1")
    add_workflow(ready, "wf", "wide")
    start(ready, "wf")
    row = wait_run(ready, "wf")
    assert row["output"] == str(2**100 + 1)
    assert json.loads(row["contents"])[0]["output"] == str(2**100 + 1)


def test_authorization_bytes_round_trip(agent, central):
    token = b"Bearer \xe9t\xe9-\xff"
    r = agent.post("/setting/init/worker", json={"worker_data": [worker("w-1")]},
                   headers={"Authorization": token})
    assert r.status_code == 200, r.text
    assert agent.get("/setting/init/login").json()["x_token"] == token.decode("latin-1")
    authorize(central)
    accept_events(central)
    add_workflow(agent, "wf", "none")
    start(agent, "wf")
    sent = central.wait_for("/worker/local/authorize")[0]
    assert sent.headers["Authorization"].encode("latin-1") == token


def open_descriptors(pid: int) -> dict[str, tuple[str, int]]:
    """fd -> (what it names, its open flags) for every descriptor of the process."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
        except (FileNotFoundError, StopIteration):
            continue  # closed while listed
        out[fd] = (target, flags)
    return out


def test_every_descriptor_of_the_agent_is_close_on_exec(agent, central):
    """The listening socket, accepted connections, central calls, the log and the database:
    nothing the agent holds would pass to a program it starts, whatever that program's plan."""
    authorize(central)
    accept_events(central)
    register(agent, [worker("w-1")])
    add_workflow(agent, "wf", "none")
    held = requests.Session()
    assert held.get(agent.url("/")).status_code == 200  # a connection kept open
    start(agent, "wf")
    wait_run(agent, "wf")
    seen = open_descriptors(agent.pid)
    kinds = {target.split(":")[0] for target, _ in seen.values()}
    assert "socket" in kinds and any(t.endswith("app.log") for t, _ in seen.values())
    inherited = {fd: target for fd, (target, flags) in seen.items()
                 if int(fd) > 2 and not flags & os.O_CLOEXEC}
    assert inherited == {}
    held.close()


def test_restart_after_kill_frees_the_slot_and_the_temporaries(ready):
    task(ready, "spawner", SPAWNING)
    add_workflow(ready, "wf", "spawner")
    start(ready, "wf")
    step_pids(ready)
    leftover = ready.folder / "keys" / ".login.json.tmp.0123456789ab"
    leftover.write_text('{"Authorization": "Bearer secret"}')
    ready.kill()
    ready.start()
    assert not leftover.exists()
    assert (ready.folder / "keys" / "login.json").exists()
    task(ready, "quick", "return 'again'")
    add_workflow(ready, "again", "quick")
    start(ready, "again")
    row = wait_run(ready, "again")
    assert (row["status"], row["worker_id"]) == ("success", "w-1")


def test_api_answers_while_a_hundred_steps_run(agent, central):
    runs_on_many_slots(agent, central, 100, "import time\n    time.sleep(5)\n    return 'rested'")
    wait_until(lambda: agent.query("SELECT COUNT(*) FROM log WHERE status = 'run'")[0][0] == 100,
               20, "100 runs at once")
    times = []
    session = requests.Session()
    for path in ["/", "/workflow"] * 50:
        began = time.monotonic()
        assert session.get(agent.url(path), timeout=10).status_code == 200
        times.append(time.monotonic() - began)
    running = agent.query("SELECT COUNT(*) FROM log WHERE status = 'run'")[0][0]
    times.sort()
    p99 = times[int(len(times) * 0.99) - 1]
    assert running > 0, "the runs ended before the calls were measured"
    assert p99 < 0.05, f"p99 {p99 * 1000:.1f} ms"
    wait_run(agent, "wf", count=100, timeout=60)
    rows = log_rows(agent, "wf")
    assert all(r["status"] == "success" for r in rows)
