"""One agent per data folder: app.lock, the probe of the running instance, the stale lock."""

from __future__ import annotations

import time

import pytest

from agent import Agent, browser_calls, free_port, log_messages

ALREADY_RUNNING = "이미 실행 중입니다."
STALE = "이전 프로세스가 비정상 종료되어 잠금 파일을 삭제합니다."


def lock_text(agent: Agent) -> str:
    return (agent.folder / "app.lock").read_text()


def add_live_run(agent: Agent) -> None:
    """A run the first agent is in the middle of, as its log row shows it."""
    agent.query("INSERT INTO log (workflow_id, session_id, started_at, status) "
                "VALUES ('wf', 'live-session', '2024-01-01 00:00:00', 'run')")


def test_first_start_makes_the_lock_with_the_process_id(agent):
    assert lock_text(agent) == str(agent.pid)
    assert agent.stop() == 0
    assert not (agent.folder / "app.lock").exists()


@pytest.mark.parametrize("port", ["same", "other"])
def test_second_start_is_refused_and_leaves_the_first_alone(make_agent, fake_browser, port):
    bin_dir, record = fake_browser
    first = make_agent()
    add_live_run(first)
    second = make_agent(first.folder, start=False, port=first.port if port == "same" else None,
                        env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    log_before = len(first.read_log())

    assert second.start_expect_failure(timeout=15) == 1

    assert ALREADY_RUNNING in second.stdout_text().splitlines()
    assert browser_calls(record, wait=5) == [["http://127.0.0.1:3000"]]
    assert lock_text(first) == str(first.pid)
    assert first.query("SELECT status FROM log WHERE session_id = 'live-session'") == [("run",)]
    # The second process never reached the tables or the repair of interrupted runs.
    assert log_messages(first.read_log()[log_before:]) == ["RPA서버 시작", "RPA서버 완전종료"]
    assert first.get("/").status_code == 200


def test_a_stale_lock_is_replaced(data_dir, make_agent):
    (data_dir / "app.lock").write_text("999999")
    a = make_agent(data_dir)
    assert STALE in a.stdout_text().splitlines()
    assert lock_text(a) == str(a.pid)


def test_a_lock_left_behind_with_something_answering_on_the_port_is_taken_as_running(
        data_dir, make_agent, central):
    """The probe asks the agent's own port (not a fixed 8008): here a stand-in answers 200."""
    (data_dir / "app.lock").write_text("999999")
    central.reply("/", 200, {"status": True})
    a = make_agent(data_dir, start=False, port=central.port)
    assert a.start_expect_failure(timeout=15) == 1
    assert ALREADY_RUNNING in a.stdout_text().splitlines()
    assert lock_text(a) == "999999"
    assert central.requests("/", method="GET")


@pytest.mark.parametrize("port", ["same", "other"])
def test_two_simultaneous_starts_leave_exactly_one(make_agent, port):
    for round_ in range(4):
        folder_agent = make_agent(start=False)
        first_port = folder_agent.port
        pair = [folder_agent,
                make_agent(folder_agent.folder, start=False,
                           port=first_port if port == "same" else free_port())]
        for a in pair:
            a.launch()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and all(a.running for a in pair):
            time.sleep(0.05)
        time.sleep(1.0)  # a loser ends well within this; a second survivor would still be serving
        alive = [a for a in pair if a.running]
        assert len(alive) == 1, f"round {round_}: {len(alive)} agents running"
        loser = next(a for a in pair if not a.running)
        assert loser.proc.returncode == 1
        winner = alive[0]
        winner.wait_ready()
        assert lock_text(winner) == str(winner.pid)
        assert winner.stop() == 0
        assert not (winner.folder / "app.lock").exists()
