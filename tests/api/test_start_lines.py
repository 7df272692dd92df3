"""Why a start ended, told on standard error: one line naming what failed and what to do, with or
without --dev, and the documented exit status. Once serving, --dev tells the address."""

from __future__ import annotations

import os
import socket
import sqlite3
import time

import pytest

from agent import Agent

ALREADY_RUNNING = "이미 실행 중입니다."
MODES = [pytest.param(("--dev",), id="dev"), pytest.param((), id="no-dev")]


def errors_so_far(agent: Agent) -> int:
    """The length of what the folder's agents wrote on standard error up to now."""
    return len(agent.stderr_text()) if (agent.output_dir / "stderr.txt").exists() else 0


def told(agent: Agent, before: int) -> list[str]:
    """The lines the agent wrote on standard error since `before` (errors_so_far)."""
    return agent.stderr_text()[before:].splitlines()


def one_line(agent: Agent, before: int) -> str:
    lines = told(agent, before)
    assert len(lines) == 1, lines
    assert lines[0].startswith("pemrox-agent: "), lines
    return lines[0]


def failing_agent(make_agent, central, fake_browser, folder, args, **kw) -> Agent:
    """An agent that is expected to end at start; without --dev the console answers and the
    browser is a stand-in, so that nothing opens on this machine."""
    bin_dir, _ = fake_browser
    central.reply("/console", 200, {"status": True})
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin"}
    return make_agent(folder, start=False, args=args, env=env, **kw)


def a_database_with_runs(folder, make_agent) -> bytes:
    """data.db as a stopped agent left it, with a few thousand runs in its log."""
    a = make_agent(folder)
    con = a.db()
    con.executemany("INSERT INTO log (workflow_id, session_id, started_at, status, output) "
                    "VALUES ('wf', 's', '2024-01-01 00:00:00', 'success', ?)",
                    [("x" * 300,)] * 3000)
    con.commit()
    con.close()
    assert a.stop() == 0
    # Everything in the file itself, as a copy of data.db alone would have it.
    con = sqlite3.connect(folder / "data.db")
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    for leftover in ("data.db-wal", "data.db-shm"):
        assert not (folder / leftover).exists()
    return (folder / "data.db").read_bytes()


def random_bytes(folder, make_agent) -> None:
    (folder / "data.db").write_bytes(os.urandom(8192))


def truncated(folder, make_agent) -> None:
    whole = a_database_with_runs(folder, make_agent)
    (folder / "data.db").write_bytes(whole[: len(whole) // 10])


def random_bytes_beside_a_wal_of_another_database(folder, make_agent) -> None:
    """A WAL left over from a database that was then replaced: SQLite would read that WAL's pages
    as the database and write them over the file at its next checkpoint."""
    a = make_agent(folder)
    a.query("INSERT INTO notification (type, message) VALUES ('t', 'm')")
    a.kill()  # the WAL and its index stay
    (folder / "app.lock").unlink()
    assert (folder / "data.db-wal").stat().st_size > 0
    (folder / "data.db").write_bytes(os.urandom(8192))


@pytest.mark.parametrize("args", MODES)
class TestStartFailures:
    def test_a_port_in_use(self, data_dir, make_agent, central, fake_browser, args):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            a = failing_agent(make_agent, central, fake_browser, data_dir, args, port=port)
            assert a.start_expect_failure(timeout=20) == 1
        line = one_line(a, 0)
        assert f"port {port} " in line and "PEMROX_PORT" in line, line
        # What a test helper looks for to draw another port.
        assert "Address already in use" in line, line

    @pytest.mark.parametrize("spoil", [random_bytes, truncated,
                                       random_bytes_beside_a_wal_of_another_database])
    def test_a_data_db_that_is_not_a_database(self, data_dir, make_agent, central, fake_browser,
                                              args, spoil):
        spoil(data_dir, make_agent)
        before = {p.name: p.read_bytes() for p in data_dir.iterdir() if p.name.startswith("data.db")}
        a = failing_agent(make_agent, central, fake_browser, data_dir, args)
        errors_before = errors_so_far(a)
        assert a.start_expect_failure(timeout=20) == 1
        line = one_line(a, errors_before)
        assert f"{data_dir.resolve()}/data.db is not a usable database" in line, line
        assert "leaves it as it is" in line and "move it out of the folder" in line, line
        assert "data.db-wal" in line and "data.db-shm" in line, line
        # Never overwritten, moved or repaired, and nothing new beside it.
        after = {p.name: p.read_bytes() for p in data_dir.iterdir() if p.name.startswith("data.db")}
        assert after == before

    def test_a_second_agent_on_the_folder(self, make_agent, central, fake_browser, args):
        first = make_agent()
        second = failing_agent(make_agent, central, fake_browser, first.folder, args)
        before = errors_so_far(second)
        assert second.start_expect_failure(timeout=20) == 1
        line = one_line(second, before)
        assert f"(process {first.pid})" in line, line
        assert f"serves the data folder {first.folder.resolve()}:" in line, line
        # The system's own words stay where they always were.
        out = second.stdout_text() if args else (first.folder / "console_output.txt").read_text()
        assert ALREADY_RUNNING in out.splitlines()
        assert first.get("/").status_code == 200

    @pytest.mark.parametrize("key", ["private.pem", "aes_key.enc"])
    def test_missing_keys(self, data_dir, make_agent, central, fake_browser, args, key):
        (data_dir / "keys" / key).unlink()
        a = failing_agent(make_agent, central, fake_browser, data_dir, args)
        assert a.start_expect_failure(timeout=20) == 1
        line = one_line(a, 0)
        assert f"keys/{key}" in line, line
        assert f"go into {data_dir.resolve()}/keys/" in line, line
        assert f"`pemrox-pack keygen {data_dir.resolve()}`" in line, line
        assert not (data_dir / "app.log").exists()


@pytest.mark.parametrize("args", MODES)
def test_any_other_failure_of_the_start_up_is_told_with_where_to_read_more(
        data_dir, make_agent, central, fake_browser, args):
    """A database made by another program, whose log table lacks a column the agent needs."""
    con = sqlite3.connect(data_dir / "data.db")
    con.execute("CREATE TABLE log (log_id INTEGER PRIMARY KEY, status TEXT)")
    con.commit()
    con.close()
    a = failing_agent(make_agent, central, fake_browser, data_dir, args)
    assert a.start_expect_failure(timeout=20) == 1
    line = one_line(a, 0)
    assert "no such column: output" in line, line
    assert f"app.log in {data_dir.resolve()}" in line, line


def test_a_key_that_does_not_unwrap_names_the_file(data_dir, make_agent):
    (data_dir / "keys" / "aes_key.enc").write_bytes(os.urandom(256))
    a = make_agent(data_dir, start=False)
    assert a.start_expect_failure(timeout=10) == 1
    line = one_line(a, 0)
    assert "keys/aes_key.enc" in line and "pemrox-pack keygen" in line, line


def test_a_lock_left_over_while_something_answers_on_the_port(data_dir, make_agent, central):
    (data_dir / "app.lock").write_text("999999")
    central.reply("/", 200, {"status": True})
    a = make_agent(data_dir, start=False, port=central.port)
    assert a.start_expect_failure(timeout=15) == 1
    line = one_line(a, 0)
    assert f"answers on port {central.port}" in line and "process 999999" in line, line
    assert "PEMROX_PORT" in line, line


def test_a_lock_file_naming_no_process_is_not_echoed(make_agent, central, fake_browser):
    """What the lock file holds is read as a process id or not at all."""
    first = make_agent()
    second = failing_agent(make_agent, central, fake_browser, first.folder, ("--dev",))
    # The running agent holds the lock; its content is what another program wrote there.
    with open(first.folder / "app.lock", "r+b") as f:
        f.write(b"12\x1b[2J\nrm -rf /")
        f.truncate()
    before = errors_so_far(second)
    assert second.start_expect_failure(timeout=20) == 1
    line = one_line(second, before)
    assert "app.lock names no process" in line and "\x1b" not in line and "rm -rf" not in line


@pytest.mark.parametrize("args", MODES)
def test_the_line_goes_to_standard_error_only(data_dir, make_agent, central, fake_browser, args):
    (data_dir / "keys" / "private.pem").unlink()
    a = failing_agent(make_agent, central, fake_browser, data_dir, args)
    assert a.start_expect_failure(timeout=10) == 1
    assert a.stdout_text() == ""
    one_line(a, 0)


def test_dev_tells_the_address_once_serving(agent):
    expected = f"pemrox-agent: serving http://127.0.0.1:{agent.port}/ (on all interfaces), " \
               f"data folder {agent.folder.resolve()}"
    deadline = time.monotonic() + 5
    while expected not in agent.stdout_text().splitlines() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert agent.stdout_text().splitlines().count(expected) == 1, agent.stdout_text()
    assert agent.stderr_text() == ""


def test_without_dev_the_address_is_not_printed(data_dir, make_agent, central, fake_browser):
    bin_dir, _ = fake_browser
    central.reply("/console", 200, {"status": True})
    a = make_agent(data_dir, args=(), env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    assert a.get("/").status_code == 200
    assert "serving" not in (data_dir / "console_output.txt").read_text()


def test_a_port_taken_while_the_test_agent_draws_its_own_is_drawn_again(data_dir, central):
    """The helper's retry on a lost port reads the failure from standard error too."""
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        lost = taken.getsockname()[1]
        a = Agent(data_dir, central)
        a.port = lost  # as if another process took the drawn port first
        a.start()
    try:
        assert a.port != lost and a.get("/").status_code == 200
    finally:
        a.stop()
