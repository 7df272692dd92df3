"""The command line: --help kept in step with the README's settings tables, --version against the
health check, --data-dir and what a malformed one does, and a stop signal during start-up."""

from __future__ import annotations

import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from agent import binary, free_port, log_messages, make_data_folder

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_settings() -> list[tuple[str, str | None]]:
    """(name, default) of every row of the README's switch and variable tables; the default is
    the backticked value or "empty" where the README gives one, else None."""
    rows = []
    for line in README.read_text("utf-8").splitlines():
        m = re.match(r"^\| `(--[a-z-]+|PEMROX_[A-Z_]+)[^`]*` \|([^|]*)\|", line)
        if not m:
            continue
        name, cell = m.group(1), m.group(2).strip()
        default = None
        if name.startswith("PEMROX_"):
            value = re.fullmatch(r"`([^`]*)`", cell)
            default = value.group(1) if value else ("empty" if cell == "empty" else None)
        rows.append((name, default))
    return rows


def run(args, cwd, timeout=10, **kw):
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PEMROX_PORT": str(free_port())}
    return subprocess.run([binary("agent"), *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout, **kw)


def test_help_names_every_readme_setting_with_its_default(tmp_path):
    rows = readme_settings()
    names = [name for name, _ in rows]
    # The tables were found: the three switches of old and the three new ones, and the variables.
    assert {"--dev", "--reload", "--data-dir", "--help", "--version", "PEMROX_PORT"} <= set(names)
    assert len([n for n in names if n.startswith("PEMROX_")]) >= 15

    out = run(["--help"], tmp_path)
    assert out.returncode == 0 and out.stderr == ""
    lines = out.stdout.splitlines()
    missing = [name for name in names if not re.search(rf"(?<![\w-]){name}(?![\w-])", out.stdout)]
    assert missing == [], f"--help does not name {missing}"
    wrong = []
    for name, default in rows:
        if default is None:
            continue
        line = next(line for line in lines if line.strip().startswith(name + " "))
        if f"[{default}]" not in line:
            wrong.append((name, default, line.strip()))
    assert wrong == [], f"--help gives other defaults than the README: {wrong}"
    assert "keys/private.pem" in out.stdout and "app.log" in out.stdout  # the data folder


def test_help_and_version_touch_no_data_folder(tmp_path):
    for switch in ("--help", "--version"):
        out = run(["--dev", switch, "--data-dir", str(tmp_path / "nowhere")], tmp_path)
        assert out.returncode == 0, out.stderr
    assert list(tmp_path.iterdir()) == []


def test_version_is_the_one_the_health_check_reports(agent, tmp_path):
    out = run(["--version"], tmp_path)
    assert out.returncode == 0
    assert out.stdout == f"pemrox-agent {agent.get('/').json()['version']}\n"
    assert agent.get("/").json()["version"] == "1.1.1"


@pytest.mark.parametrize("form", [["--data-dir", "../data"], ["--data-dir=../data"], "absolute"])
def test_data_dir_is_the_folder_the_agent_works_in(make_agent, tmp_path, form):
    data = make_data_folder(tmp_path / "data")
    start = tmp_path / "start"
    start.mkdir()
    args = ["--data-dir", str(data)] if form == "absolute" else form
    a = make_agent(start, args=("--dev", *args))
    assert a.get("/").json()["status"] is True
    assert (data / "app.lock").read_text() == str(a.pid)
    assert "RPA서버 시작" in log_messages((data / "app.log").read_text("utf-8").splitlines())
    assert (data / "storage" / "cache").is_dir() and (data / "data.db").exists()
    assert list(start.iterdir()) == []


# Each is refused before anything happens; the working directory is a complete data folder, so an
# agent that went on regardless would start serving in it.
MALFORMED = {
    "no value": ["--dev", "--data-dir"],
    "empty value": ["--dev", "--data-dir", ""],
    "empty value, = form": ["--dev", "--data-dir="],
    "a switch in its place": ["--data-dir", "--dev"],
    "given twice": ["--dev", "--data-dir", "{data}", "--data-dir", "{data}"],
    "missing folder": ["--dev", "--data-dir", "{tmp}/missing"],
    "a file": ["--dev", "--data-dir", "{data}/keys/private.pem"],
}


@pytest.mark.parametrize("case", MALFORMED)
def test_malformed_data_dir_ends_at_once_with_status_2(tmp_path, case):
    data = make_data_folder(tmp_path / "data")
    args = [a.format(data=data, tmp=tmp_path) for a in MALFORMED[case]]
    out = run(args, data)
    assert out.returncode == 2, (out.returncode, out.stderr)
    assert out.stderr.startswith("pemrox-agent: ") and (
        "--data-dir" in out.stderr or "data folder" in out.stderr), out.stderr
    assert out.stdout == ""
    assert sorted(p.name for p in data.iterdir()) == ["keys"]
    assert not (tmp_path / "missing").exists()


def test_stop_signal_during_start_up_runs_the_normal_stop(make_agent):
    # Without --dev the start-up probes the console (the stand-in answers 404) ten times, half a
    # second apart: a SIGTERM in that time must still end the agent through its normal stop.
    a = make_agent(start=False, args=())
    a.launch()
    deadline = time.monotonic() + 10
    while "RPA서버 시작" not in log_messages(a.read_log()):
        assert time.monotonic() < deadline and a.proc.poll() is None, a.stderr_text()
        time.sleep(0.05)
    a.proc.send_signal(signal.SIGTERM)
    assert a.proc.wait(20) == 0
    messages = log_messages(a.read_log())
    assert messages[-2:] == ["SHUTDOWN >> RPA 서버 종료", "RPA서버 완전종료"]
    assert "READY >> 스케줄러 종료 완료" in messages
    assert not (a.folder / "app.lock").exists()
