#!/usr/bin/python3
"""Execution log queries and the dashboard on a large log table.

Fills the `log` table of a fresh data folder with --rows runs (default 1,000,000) of 20 workflows,
started at random times spread evenly over the last 400 days (Korean time), log_id growing with
the start time as the agent writes them; about 2,500 runs fall on each day, today included. The
rows are written with sqlite3 while the agent is stopped (the agent made the tables first).

Then, with the agent started (--dev, free port), it times on fresh connections:
  - GET /log (first page of 20), and GET /log with a keyword that occurs in no row;
  - GET /log/summary for "hourly", "daily", "weekly" and "monthly";
  - GET /dashboard computed: the agent is restarted before each sample and the first call is
    timed (the first call after a start always computes); and, for scale, a cached call.
Each figure is the median (with min and max) of --runs samples after one warm-up call (the warm-up
puts the file in the page cache; each request opens its own database connection, so SQLite's own
cache is cold for every sample either way).

Two rounds are measured: the schema as the agent made it, then the same file with the statements
of --index added (default: the candidate indexes below), so their effect shows side by side.

    /usr/bin/python3 bench/logs_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--rows 1000000] [--runs 15] [--keep DIR]
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import requests

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402

CANDIDATE_INDEXES = [
    "CREATE INDEX IF NOT EXISTS log_started_at ON log (started_at, workflow_id)",
    "CREATE INDEX IF NOT EXISTS log_status_duration ON log (status, duration_ms)",
]

STATUSES = ["success"] * 80 + ["error"] * 15 + ["rejected"] * 3 + ["waiting_approval"] + ["run"]


def fill(db: Path, rows: int, seed: int = 7) -> None:
    rnd = random.Random(seed)
    now = helper.kst_now().replace(microsecond=0)
    start = dt.datetime.combine(now.date() - dt.timedelta(days=399), dt.time())
    span = int((now - start).total_seconds())
    offsets = sorted(rnd.randrange(span) for _ in range(rows))
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=WAL")
    con.executemany(
        'INSERT INTO workflow (workflow_id, type, name, "desc", scripts, params, last_runtime) '
        "VALUES (?, 'basic', ?, '', ?, '[]', ?)",
        [(f"wf-{i:02}", f"Workflow {i:02} 보고서", f'["cmd_{i}", "cmd_{i + 1}"]',
          (now - dt.timedelta(hours=i)).strftime("%Y-%m-%d %H:%M:%S")) for i in range(20)])
    con.executemany("INSERT INTO worker (worker_id, type, is_locked) VALUES (?, 'local', 0)",
                    [(f"w{i}",) for i in range(4)])

    def gen():
        for i, off in enumerate(offsets):
            started = start + dt.timedelta(seconds=off)
            status = rnd.choice(STATUSES)
            duration = None if status in ("run", "waiting_approval") else rnd.randrange(100, 600000)
            finished = None if duration is None else \
                (started + dt.timedelta(milliseconds=duration)).strftime("%Y-%m-%d %H:%M:%S")
            wf = rnd.randrange(20)
            yield (f"w{i % 4}", f"wf-{wf:02}", f"{i:08x}-0000-4000-8000-{rnd.getrandbits(48):012x}",
                   started.strftime("%Y-%m-%d %H:%M:%S"), finished, duration, status,
                   f'[{{"step": 0, "command": "cmd_{wf}", "status": "{status}", '
                   f'"result": "row {i}"}}]',
                   f'{{"type": "result", "result": "finished {i} with {status}"}}', 1)

    con.executemany(
        "INSERT INTO log (worker_id, workflow_id, session_id, started_at, finished_at, "
        "duration_ms, status, contents, output, saved) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        gen())
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def timed(url: str, params: dict, runs: int) -> tuple[list[float], requests.Response]:
    r = requests.get(url, params=params, timeout=600)  # warm-up
    r.raise_for_status()
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        r = requests.get(url, params=params, timeout=600)
        times.append((time.perf_counter() - t0) * 1000)
        r.raise_for_status()
    return times, r


def line(what: str, times: list[float]) -> str:
    return (f"  {what:<34} median {statistics.median(times):8.1f} ms"
            f"   (min {min(times):.1f}, max {max(times):.1f})")


def measure(agent: helper.Agent, runs: int) -> dict[str, float]:
    medians = {}
    cases = [("/log", "/log", {}),
             ("/log keyword (no match)", "/log", {"keyword": "no such text"})]
    cases += [(f"/log/summary {t}", "/log/summary", {"type": t})
              for t in ("hourly", "daily", "weekly", "monthly")]
    for what, path, params in cases:
        times, _ = timed(agent.url(path), params, runs)
        medians[what] = statistics.median(times)
        print(line(what, times), flush=True)

    computed = []
    for _ in range(runs + 1):
        agent.restart()
        t0 = time.perf_counter()
        r = requests.get(agent.url("/dashboard"), timeout=600)
        computed.append((time.perf_counter() - t0) * 1000)
        assert r.json()["is_cached"] is False
    computed = computed[1:]  # the first start after filling is the warm-up
    medians["/dashboard computed"] = statistics.median(computed)
    print(line("/dashboard computed (first call)", computed), flush=True)
    times, r = timed(agent.url("/dashboard"), {}, runs)
    assert r.json()["is_cached"] is True
    medians["/dashboard cached"] = statistics.median(times)
    print(line("/dashboard cached", times), flush=True)
    return medians


def answers(agent: helper.Agent) -> list:
    """Every answer measured, to compare the rounds (the cached flag aside)."""
    out = [requests.get(agent.url("/log"), timeout=600).json()]
    for t in ("hourly", "daily", "weekly", "monthly"):
        out.append(requests.get(agent.url("/log/summary"), params={"type": t}, timeout=600).json())
    agent.restart()
    out.append(requests.get(agent.url("/dashboard"), timeout=600).json())
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--pack", required=True)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--index", action="append",
                    help="statement run before the second round (repeatable); default: "
                         + "; ".join(CANDIDATE_INDEXES))
    ap.add_argument("--keep", help="keep the filled data folder here (reused when it exists)")
    args = ap.parse_args()
    os.environ["PEMROX_AGENT_BIN"] = str(Path(args.agent).resolve())
    os.environ["PEMROX_PACK_BIN"] = str(Path(args.pack).resolve())
    indexes = args.index or CANDIDATE_INDEXES

    scratch = Path(tempfile.mkdtemp(prefix="pemrox-bench-logs-"))
    central = helper.Central()
    try:
        folder = scratch / "data"
        kept = Path(args.keep) if args.keep else None
        if kept and (kept / "data.db").exists():
            shutil.copytree(kept, folder)
            print(f"reusing {kept}")
        else:
            helper.make_data_folder(folder)
            agent = helper.Agent(folder, central).start()  # makes the tables
            agent.stop()
            t0 = time.monotonic()
            fill(folder / "data.db", args.rows)
            print(f"{args.rows} runs written in {time.monotonic() - t0:.1f} s")
            if kept:
                shutil.copytree(folder, kept, ignore=shutil.ignore_patterns("app.log"))
        con = sqlite3.connect(folder / "data.db")
        (n,), = con.execute("SELECT COUNT(*) FROM log").fetchall()
        extra = con.execute("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                            "NULL AND tbl_name = 'log'").fetchall()
        con.close()
        print(f"log rows: {n}; indexes on log as the agent made them: "
              f"{[s for s, in extra] or 'none'}")

        agent = helper.Agent(folder, central).start()
        print("round 1: schema as the agent made it")
        before = measure(agent, args.runs)
        first_answers = answers(agent)
        agent.stop()

        con = sqlite3.connect(folder / "data.db")
        t0 = time.monotonic()
        for sql in indexes:
            con.execute(sql)
        con.commit()
        con.close()
        print(f"round 2: with {indexes} (built in {time.monotonic() - t0:.1f} s)")
        agent.start()
        after = measure(agent, args.runs)
        second_answers = answers(agent)
        agent.stop()
        same = first_answers == second_answers
        print(f"answers of both rounds identical: {same}")

        print("\n| what | before | after |\n|---|---|---|")
        for what in before:
            print(f"| {what} | {before[what]:.1f} ms | {after[what]:.1f} ms |")
        if not same:
            sys.exit(1)
    finally:
        central.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
