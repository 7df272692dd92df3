"""Stopping one run (POST /workflow/stop) against the real binary.

A running run (started from the console, resumed after an approval, fired by a schedule, or run
for a peer) starts no further step, its running step ends with every process it started (here a
child and a grandchild that ignores the terminate), and it is finished as a failed run is, with
the stopped output. A paused run is closed as a rejection. A stop and the run's own end settle on
exactly one outcome, with one run event.
"""

from __future__ import annotations

import json
import os
import threading
import time

import pytest

import agent as agent_mod
from test_schedules import minute_ahead
from test_share_execute import StandIn, info, sharing  # noqa: F401 (a fixture)
from workflows import (accept_events, add_workflow, log_rows, notifications, ready_to_run,
                       register, request_run, seal, seen, task, wait_notifications, wait_until,
                       worker, workers)

STOP_TEXT = "사용자가 실행을 중지했습니다."
STOPPED = {"type": "message", "message": STOP_TEXT}
STOPPED_ANSWER = {"status": True, "message": "Run stopped"}
NOT_RUNNING = {"status": False, "message": "Run is not running"}

# A step that starts a child, which starts a grandchild that ignores SIGTERM; each writes its
# process id into the run's session folder; then all three loop for ever.
FAMILY = r'''
import os, subprocess, sys, time
GRAND = """import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(os.path.join(sys.argv[1], 'grand.pid'), 'w').write(str(os.getpid()))
while True:
    time.sleep(0.05)
"""
CHILD = ("import subprocess, sys, time\n"
         "subprocess.Popen([sys.executable, '-c', " + repr(GRAND) + ", sys.argv[1]])\n"
         "while True:\n    time.sleep(0.05)\n")

def run(**kw):
    folder = os.path.join(os.getcwd(), 'storage', 'cache', kw['session_id'])
    p = subprocess.Popen([sys.executable, '-c', CHILD, folder])
    open(os.path.join(folder, 'child.pid'), 'w').write(str(p.pid))
    open(os.path.join(folder, 'leader.pid'), 'w').write(str(os.getpid()))
    while True:
        time.sleep(0.05)
'''
PID_FILES = ("leader.pid", "child.pid", "grand.pid")


def stop(agent, log_id, **kw):
    return agent.post("/workflow/stop", params={"log_id": log_id}, **kw)


def session_folder(agent, session_id):
    return agent.folder / "storage" / "cache" / session_id


def running_row(agent, workflow_id: str, timeout: float = 30.0) -> dict:
    return wait_until(lambda: next((r for r in log_rows(agent, workflow_id)
                                    if r["status"] == "run"), None),
                      timeout, f"a running run of {workflow_id}")


def family_pids(agent, session_id: str, timeout: float = 30.0) -> list[int]:
    folder = session_folder(agent, session_id)

    def read():
        texts = [(folder / n).read_text() if (folder / n).exists() else "" for n in PID_FILES]
        return [int(t) for t in texts] if all(texts) else None
    return wait_until(read, timeout, "the step's three processes")


def gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except (FileNotFoundError, ProcessLookupError):
        return True


def assert_gone_by(pids: list[int], deadline: float) -> None:
    """Every process ended by `deadline` (time.monotonic())."""
    while not all(gone(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [p for p in pids if not gone(p)] == [], "processes outlived the stop"


def stop_running(agent, log_id: int, pids: list[int]) -> None:
    """Stops the run: answered "Run stopped" within 3 s, every process of its step gone by then."""
    asked = time.monotonic()
    r = stop(agent, log_id)
    assert r.status_code == 200 and r.json() == STOPPED_ANSWER, r.text
    assert time.monotonic() - asked < 3.0
    assert_gone_by(pids, asked + 3.0)


def stopped_family_row(agent, workflow_id: str) -> dict:
    """The run's row, stopped in its first step "family", which never let "after" start."""
    row = log_rows(agent, workflow_id)[-1]
    assert_stopped_row(row)
    records = json.loads(row["contents"])
    assert [(x["script"], x["status"], x["error"]) for x in records] == [
        ("family", "error", STOP_TEXT)]
    assert seen(agent, row["session_id"], "after") is None
    # Released and charged, as any finished run.
    assert workers(agent)["w-1"] == (0, None, row["duration_ms"])
    return row


def events_of(central, log_id: int) -> list[dict]:
    return [r.json for r in central.requests("/worker/local/event")
            if isinstance(r.json, dict) and r.json.get("log_id") == log_id]


def one_event(central, log_id: int) -> dict:
    wait_until(lambda: events_of(central, log_id), 15, f"the run event of {log_id}")
    time.sleep(0.5)  # a second one would have come by now
    found = events_of(central, log_id)
    assert len(found) == 1, found
    return found[0]


def completions(agent, workflow_id: str) -> list[dict]:
    return [n for n in notifications(agent)
            if n["action_type"] == "workflow_complete" and n["action_target"] == workflow_id]


def reminders_of(agent, log_id: int) -> list[tuple]:
    return agent.query("SELECT workflow_id, app FROM reminder WHERE log_id = ?", log_id)


def assert_stopped_row(row: dict) -> None:
    assert row["status"] == "error"
    assert json.loads(row["output"]) == STOPPED
    assert "\\u" not in row["output"]
    assert row["finished_at"] and isinstance(row["duration_ms"], int)


@pytest.fixture
def ready(agent, central):
    ready_to_run(agent, central)
    seal(agent, "family", FAMILY)
    task(agent, "one", "return {'값': 1}")
    task(agent, "after")  # must never start after a stop
    r = agent.post("/setting/reminder", json={"name": "실패", "app": "slack",
                                              "delay_minutes": 600, "trigger_on": "error"})
    assert r.json()["status"] is True
    return agent


# ---------------------------------------------------------------------------------------------
# A console run, and one resumed after its approval


def test_a_console_run_stops_with_its_whole_process_family(ready, central):
    add_workflow(ready, "loop", "family,after")
    assert request_run(ready, "loop").json()["status"] is True
    row = running_row(ready, "loop")
    pids = family_pids(ready, row["session_id"])

    stop_running(ready, row["log_id"], pids)
    row = stopped_family_row(ready, "loop")
    assert row["duration_ms"] == json.loads(row["contents"])[0]["duration_ms"]
    event = one_event(central, row["log_id"])
    assert (event["status"], json.loads(event["output"])) == ("error", STOPPED)
    done, = wait_notifications(ready, "workflow_complete", target="loop")
    assert (done["type"], done["message"]) == ("error",
                                               "❌ 워크플로우 '흐름 loop' 실행 중 오류가 발생했습니다.")
    assert ready.query("SELECT total_runs, success_rate FROM workflow WHERE workflow_id = 'loop'") \
        == [(1, 0.0)]
    assert reminders_of(ready, row["log_id"]) == [("loop", "slack")]
    # Finished once: a second stop finds nothing running, and nothing more is sent.
    assert stop(ready, row["log_id"]).json() == NOT_RUNNING
    time.sleep(0.3)
    assert len(events_of(central, row["log_id"])) == 1
    assert len(completions(ready, "loop")) == 1


def test_a_resumed_run_stops_and_keeps_the_steps_before_its_pause(ready, central):
    add_workflow(ready, "resumed", "one,family,after", approval_points=[{"after_step": 0}])
    assert request_run(ready, "resumed").json()["status"] is True
    wait_notifications(ready, "workflow_waiting_approval")
    approval_id, = ready.query("SELECT approval_id FROM approval")[0]
    r = ready.post(f"/workflow/approval/{approval_id}/approve")
    assert r.status_code == 200 and r.json()["status"] is True, r.text
    row = running_row(ready, "resumed")
    pids = family_pids(ready, row["session_id"])
    # An answer to the spent approval changes nothing about the run it resumed.
    again = ready.post(f"/workflow/approval/{approval_id}/approve")
    assert (again.status_code, again.json()["detail"]) == (400, "Approval already approved")

    stop_running(ready, row["log_id"], pids)
    row = log_rows(ready, "resumed")[-1]
    assert_stopped_row(row)
    assert [(x["script"], x["status"]) for x in json.loads(row["contents"])] == [
        ("one", "success"), ("family", "error")]
    assert workers(ready)["w-1"][:2] == (0, None)
    one_event(central, row["log_id"])
    assert len(wait_notifications(ready, "workflow_complete", target="resumed")) == 1


# ---------------------------------------------------------------------------------------------
# A paused run: closed as a rejection


def test_a_paused_run_is_closed_as_a_rejection(ready, central):
    add_workflow(ready, "paused", "one,after", approval_points=[{"after_step": -1}])
    assert request_run(ready, "paused").json()["status"] is True
    wait_notifications(ready, "workflow_waiting_approval")
    row = wait_until(lambda: next((r for r in log_rows(ready, "paused")
                                   if r["status"] == "waiting_approval"), None))

    assert stop(ready, row["log_id"]).json() == STOPPED_ANSWER
    row = log_rows(ready, "paused")[-1]
    assert row["status"] == "rejected"
    assert json.loads(row["output"]) == {"type": "rejected", "message": STOP_TEXT}
    assert (row["finished_at"], row["duration_ms"]) == (None, None)
    approval = ready.query("SELECT approval_id, status, description, responded_at FROM approval")
    (approval_id, status, description, responded), = approval
    assert (status, description) == ("rejected", STOP_TEXT) and responded
    rejected, = wait_notifications(ready, "workflow_rejected", target="paused")
    assert rejected["message"] == "❌ 워크플로우 '흐름 paused'이(가) 거절되었습니다."
    # A rejection: no finish, no event, and the approval can no longer be answered.
    r = ready.post(f"/workflow/approval/{approval_id}/approve")
    assert (r.status_code, r.json()["detail"]) == (400, "Approval already rejected")
    assert stop(ready, row["log_id"]).json() == NOT_RUNNING
    time.sleep(0.3)
    assert events_of(central, row["log_id"]) == []
    assert completions(ready, "paused") == []


def test_a_paused_run_whose_resumption_found_no_worker_can_be_stopped(ready):
    # Approved while no slot was free: the approval is spent and the run still waits.
    add_workflow(ready, "stuck", "one", approval_points=[{"after_step": -1}])
    assert request_run(ready, "stuck").json()["status"] is True
    wait_notifications(ready, "workflow_waiting_approval")
    approval_id, log_id = ready.query("SELECT approval_id, log_id FROM approval")[0]
    ready.query("UPDATE worker SET is_locked = 1, lock_session = 'someone'")
    r = ready.post(f"/workflow/approval/{approval_id}/approve")
    assert r.status_code == 503
    assert stop(ready, log_id).json() == STOPPED_ANSWER
    assert ready.query("SELECT status, output FROM log WHERE log_id = ?", log_id) == [
        ("rejected", json.dumps({"type": "rejected", "message": STOP_TEXT}, ensure_ascii=False))]
    assert ready.query("SELECT status FROM approval") == [("approved",)]
    assert workers(ready)["w-1"][:2] == (1, "someone")


# ---------------------------------------------------------------------------------------------
# Bad input, and two consoles at once


@pytest.mark.parametrize("query, status", [
    ({"log_id": "999"}, 404),
    ({"log_id": "abc"}, 422),
    ({"log_id": "1.5"}, 422),
    ({"log_id": ""}, 422),
    ({"log_id": "99999999999999999999999"}, 422),
    ({}, 422),
])
def test_unknown_and_malformed_log_ids(agent, query, status):
    r = agent.post("/workflow/stop", params=query)
    assert r.status_code == status, r.text
    if status == 404:
        assert r.json() == {"detail": "Log not found"}


def test_a_finished_run_is_not_running(ready, central):
    add_workflow(ready, "quick", "one")
    assert request_run(ready, "quick").json()["status"] is True
    row = wait_until(lambda: next((r for r in log_rows(ready, "quick")
                                   if r["status"] == "success"), None))
    assert stop(ready, row["log_id"]).json() == NOT_RUNNING
    assert log_rows(ready, "quick")[-1]["status"] == "success"


def test_two_consoles_stopping_at_once(ready, central):
    add_workflow(ready, "twice", "family")
    assert request_run(ready, "twice").json()["status"] is True
    row = running_row(ready, "twice")
    pids = family_pids(ready, row["session_id"])
    barrier = threading.Barrier(2)
    answers = []

    def console():
        barrier.wait()
        answers.append(stop(ready, row["log_id"]).json())
    threads = [threading.Thread(target=console) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(a["message"] for a in answers) == ["Run is not running", "Run stopped"]
    assert_gone_by(pids, time.monotonic() + 3.0)
    assert_stopped_row(log_rows(ready, "twice")[-1])
    one_event(central, row["log_id"])
    assert len(wait_notifications(ready, "workflow_complete", target="twice")) == 1


def test_a_row_in_run_that_no_run_holds_is_closed(ready, central):
    """A row left in "run" with no run of this agent behind it (the start's repair has not
    reached it, or its finish could not be written) is closed at once, not waited for; its slot
    is freed only while it still carries the run's session."""
    add_workflow(ready, "left", "one")
    register(ready, [worker("w-1"), worker("w-2")])
    ready.query("UPDATE worker SET is_locked = 1, lock_session = 'sess-left' WHERE worker_id = 'w-1'")
    ready.query("UPDATE worker SET is_locked = 1, lock_session = 'another' WHERE worker_id = 'w-2'")
    started = (agent_mod.kst_now() - agent_mod._dt.timedelta(seconds=5)).strftime("%Y-%m-%d %H:%M:%S")
    for worker_id, session in (("w-1", "sess-left"), ("w-2", "sess-other")):
        ready.query("INSERT INTO log (worker_id, workflow_id, session_id, started_at, status, saved) "
                    "VALUES (?, 'left', ?, ?, 'run', 0)", worker_id, session, started)
    rows = log_rows(ready, "left")
    for row in rows:
        asked = time.monotonic()
        assert stop(ready, row["log_id"]).json() == STOPPED_ANSWER
        assert time.monotonic() - asked < 3.0
        row = next(r for r in log_rows(ready, "left") if r["log_id"] == row["log_id"])
        assert_stopped_row(row)
        assert 4000 <= row["duration_ms"] <= 60000
        one_event(central, row["log_id"])
        assert stop(ready, row["log_id"]).json() == NOT_RUNNING
    state = workers(ready)
    closed = log_rows(ready, "left")
    assert state["w-1"] == (0, None, closed[0]["duration_ms"])
    assert state["w-2"][:2] == (1, "another")  # another run's slot is left alone
    assert len(wait_notifications(ready, "workflow_complete", count=2, target="left")) == 2


# ---------------------------------------------------------------------------------------------
# The race with a natural finish


NAP = 0.6  # seconds the step sleeps once it has begun


@pytest.mark.parametrize("offset", [-0.3, -0.08, -0.05, -0.04, -0.03, -0.02, -0.01, 0.0, 0.02,
                                    0.05, 0.1, 1.5])
def test_a_stop_racing_the_runs_own_end(ready, central, offset):
    """The stop is sent `offset` seconds after the step's sleep should end; whatever the moment,
    the run is finished once, with one event and one completion, as the answer says."""
    task(ready, "nap", f"import time\n    time.sleep({NAP})\n    return {{'type': 'message', 'n': 1}}")
    add_workflow(ready, "race", "nap")
    assert request_run(ready, "race").json()["status"] is True
    row = running_row(ready, "race")
    began = wait_until(lambda: seen(ready, row["session_id"], "nap") is not None and time.monotonic())
    time.sleep(max(0.0, NAP + offset - (time.monotonic() - began)))
    answer = stop(ready, row["log_id"]).json()

    done, = wait_notifications(ready, "workflow_complete", target="race")
    row = log_rows(ready, "race")[-1]
    if answer == STOPPED_ANSWER:
        assert_stopped_row(row)
        assert done["type"] == "error"
    else:
        assert answer == NOT_RUNNING
        assert (row["status"], json.loads(row["output"])) == ("success", {"type": "message", "n": 1})
        assert done["type"] == "success"
    if offset <= -0.3:
        assert answer == STOPPED_ANSWER
    if offset >= 1.5:
        assert answer == NOT_RUNNING
    event = one_event(central, row["log_id"])
    assert event["status"] == row["status"]
    time.sleep(0.2)
    assert len(completions(ready, "race")) == 1
    assert workers(ready)["w-1"] == (0, None, row["duration_ms"])


# ---------------------------------------------------------------------------------------------
# A step whose interpreter is still starting, and the next step's


@pytest.fixture
def slow_start(make_agent, central, tmp_path):
    """An agent whose task interpreter takes 3 s to start (no spare ones): its process id is
    written to a file first."""
    pids = tmp_path / "wrapper.pids"
    wrapper = tmp_path / "slow-python"
    wrapper.write_text(f"#!/bin/sh\necho $$ >> {pids}\nsleep 3\nexec /usr/bin/python3 \"$@\"\n")
    wrapper.chmod(0o755)
    a = make_agent(env={"PEMROX_PYTHON": str(wrapper), "PEMROX_SPARE_INTERPRETERS": "0"})
    ready_to_run(a, central)
    task(a, "one", "return 1")
    task(a, "after")
    return a, pids


def wrapper_pids(pids_file, count: int) -> list[int]:
    def read():
        lines = pids_file.read_text().split() if pids_file.exists() else []
        return [int(x) for x in lines] if len(lines) >= count else None
    return wait_until(read, 20, f"{count} interpreter start(s)")


def test_a_stop_while_the_interpreter_is_still_starting(slow_start, central):
    a, pids_file = slow_start
    add_workflow(a, "slow", "one,after")
    assert request_run(a, "slow").json()["status"] is True
    row = running_row(a, "slow")
    starting = wrapper_pids(pids_file, 1)
    asked = time.monotonic()
    assert stop(a, row["log_id"]).json() == STOPPED_ANSWER
    assert time.monotonic() - asked < 3.0
    assert_gone_by(starting, asked + 3.0)
    row = log_rows(a, "slow")[-1]
    assert_stopped_row(row)
    assert [(x["script"], x["error"]) for x in json.loads(row["contents"])] == [("one", STOP_TEXT)]
    assert seen(a, row["session_id"], "one") is None
    time.sleep(0.5)
    assert len(wrapper_pids(pids_file, 1)) == 1  # no further step's interpreter was started
    one_event(central, row["log_id"])


def test_a_stop_after_a_step_while_the_next_one_starts(slow_start, central):
    a, pids_file = slow_start
    add_workflow(a, "next", "one,after")
    assert request_run(a, "next").json()["status"] is True
    row = running_row(a, "next")
    wait_until(lambda: seen(a, row["session_id"], "one"), 20, "the first step")
    second = wrapper_pids(pids_file, 2)[1:]
    asked = time.monotonic()
    assert stop(a, row["log_id"]).json() == STOPPED_ANSWER
    assert_gone_by(second, asked + 3.0)
    row = log_rows(a, "next")[-1]
    assert_stopped_row(row)
    assert [(x["script"], x["status"]) for x in json.loads(row["contents"])] == [
        ("one", "success"), ("after", "error")]
    assert seen(a, row["session_id"], "after") is None


# ---------------------------------------------------------------------------------------------
# A scheduled run


def test_a_scheduled_run_stops_with_its_whole_process_family(make_agent, central):
    a = make_agent()
    accept_events(central)
    register(a, [worker("w-1")])
    seal(a, "family", FAMILY)
    task(a, "after")
    add_workflow(a, "cron", "family,after")
    assert a.post("/setting/reminder", json={"name": "실패", "app": "slack", "delay_minutes": 600,
                                             "trigger_on": "error"}).json()["status"] is True
    expr, at = minute_ahead()
    r = a.post("/workflow/schedule", json={"workflow_id": "cron", "frequency": "cron",
                                           "cron_expr": expr, "is_active": True})
    assert r.json()["status"] is True, r.text
    row = running_row(a, "cron", timeout=at - time.time() + 30)
    pids = family_pids(a, row["session_id"])

    stop_running(a, row["log_id"], pids)
    row = stopped_family_row(a, "cron")
    one_event(central, row["log_id"])
    assert reminders_of(a, row["log_id"]) == [("cron", "slack")]
    # Scheduled runs send no notifications, stopped or not.
    assert completions(a, "cron") == []


# ---------------------------------------------------------------------------------------------
# A run for a peer on this agent


def test_a_run_for_a_peer_stops_and_answers_the_lender(sharing, central):
    a, peer = sharing
    seal(a, "family", FAMILY)
    task(a, "after")
    add_workflow(a, "wf", "family,after")
    rid = peer.send_ask("/share/receive-execute", {"workflow_id": "wf", "worker_info": info()})
    row = running_row(a, "wf")
    pids = family_pids(a, row["session_id"])

    stop_running(a, row["log_id"], pids)
    answer = peer.answer_of(rid, timeout=15)
    assert (answer["status"], answer["message"]) == (False, "워크플로우 실행 중 오류 발생")
    log = answer["log_data"]
    assert (log["log_id"], log["worker_id"], log["status"]) == (row["log_id"], "lender-w1", "error")
    assert json.loads(log["output"]) == STOPPED
    assert [(x["script"], x["status"], x["error"]) for x in json.loads(log["contents"])] == [
        ("family", "error", STOP_TEXT)]
    assert_stopped_row(log_rows(a, "wf")[-1])
    # The lender reports a run for a peer; this agent sends no event of its own.
    time.sleep(0.5)
    assert events_of(central, row["log_id"]) == []
    assert stop(a, row["log_id"]).json() == NOT_RUNNING
