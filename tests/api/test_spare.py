"""A spare task interpreter waits beside the agent for the next console step: the step runs in
it and a new one takes its place; none is there with PEMROX_SPARE_INTERPRETERS=0, one killed
from outside is not used, and none outlives the agent."""

from __future__ import annotations

import json
import os
import signal
import time

import pytest

from workflows import (accept_events, add_workflow, authorize, register, request_run, task,
                       wait_run, wait_until, worker)

PID_STEP = "return os.getpid()"


def state(pid: int) -> str:
    """The process's state letter ("Z" for a zombie), "" when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return ""


def waiting(agent) -> list[int]:
    """Children of the agent that run the task bootstrap and have not ended."""
    found = []
    base = f"/proc/{agent.proc.pid}/task"
    for thread in os.listdir(base):
        try:
            with open(f"{base}/{thread}/children") as f:
                children = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            continue
        for pid in children:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except FileNotFoundError:
                continue
            if b"_main(3, 4)" in cmdline and state(pid) not in ("", "Z"):
                found.append(pid)
    return found


def age(pid: int) -> float:
    """Seconds since the process started; 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
        with open("/proc/uptime") as f:
            return float(f.read().split()[0]) - started
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return 0.0


def one_waiting(agent) -> int:
    """The one spare beside the agent, once it has had the time to load: a step that takes a
    spare still starting grows the pool by one (a loaded machine can take that long)."""
    found = []

    def there():
        found[:] = waiting(agent)
        return len(found) == 1 and age(found[0]) >= 0.5

    wait_until(there, 20, "one spare interpreter")
    return found[0]


def prepared(agent, central):
    authorize(central)
    accept_events(central)
    register(agent, [worker("w-1")])
    task(agent, "pid", PID_STEP)
    add_workflow(agent, "wf", "pid")
    return agent


def run_pid(agent, count: int) -> int:
    r = request_run(agent, "wf")
    assert r.status_code == 200 and r.json()["status"] is True, r.text
    row = wait_run(agent, "wf", count)
    assert row["status"] == "success", row
    return int(json.loads(row["output"]))


def test_console_steps_run_in_the_spare_each_once(agent, central):
    prepared(agent, central)
    seen = []
    for n in (1, 2, 3):
        spare = one_waiting(agent)
        ran = run_pid(agent, n)
        assert ran == spare
        seen.append(ran)
    assert len(set(seen)) == 3
    # Another one waits again; the steps' processes are gone.
    assert one_waiting(agent) not in seen
    wait_until(lambda: not any(state(p) for p in seen), 10, "the steps' processes reaped")


def test_spare_killed_from_outside_is_not_used(agent, central):
    prepared(agent, central)
    spare = one_waiting(agent)
    os.kill(spare, signal.SIGKILL)
    wait_until(lambda: state(spare) == "", 10, "the killed spare reaped by the agent")
    assert run_pid(agent, 1) != spare
    assert one_waiting(agent) != spare


def test_no_spare_with_the_setting_at_zero(make_agent, central):
    agent = prepared(make_agent(env={"PEMROX_SPARE_INTERPRETERS": "0"}), central)
    assert run_pid(agent, 1) > 0
    time.sleep(0.5)
    assert waiting(agent) == []


@pytest.mark.parametrize("sig, within", [(signal.SIGTERM, 1.0), (signal.SIGKILL, 2.0)],
                         ids=["sigterm", "sigkill"])
def test_no_spare_outlives_the_agent(agent, sig, within):
    spare = one_waiting(agent)
    agent.proc.send_signal(sig)
    agent.proc.wait(10)
    deadline = time.monotonic() + within
    while state(spare) not in ("", "Z") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert state(spare) in ("", "Z"), spare
