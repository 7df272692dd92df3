#!/usr/bin/python3
"""Execution log queries and the dashboard on a large log table.

Fills the `log` table of a fresh data folder with --rows runs (default 1,000,000) of 20 workflows,
started at random times spread evenly over the last 400 days (Korean time), log_id growing with
the start time as the agent writes them; about 2,500 runs fall on each day, today included. The
rows are written with sqlite3 while the agent is stopped (the agent made the tables first), into
a file left as a build before the keyword index, the figures and the log indexes had it: only the
tables. The agent is then started and timed from exec to its first answer of GET / (and to its
first keyword answer); the answers of every query below are taken while the building goes on and
again once everything is complete (after a restart, so that the dashboard is computed), and must
be identical. Then, at --restarts restarts over the complete indexes, exec to the first answer,
and the first /dashboard and each /log/summary type right after it, are timed.

Then, with the agent started (--dev, free port), it times over fresh HTTP connections (the
benchmark holds no database connection while it times):
  - GET /log (first page of 20), and GET /log with keywords: one that occurs in no row, one that
    occurs in one row's output, one in every row's output, a workflow name, a two-character one;
  - GET /log/summary for "hourly", "daily", "weekly" and "monthly", each answer first checked
    against a plain range count per bucket over the table (sqlite3, same buckets);
  - GET /dashboard computed: the agent is restarted before each sample and the first call is
    timed (the first call after a start always computes); and, for scale, a cached call.
Alternating with every sample, two floors are timed the same way in the same run: a bare
`python3 -c pass`, and a plain SQLite query (open the file, the first page of the log joined with
its workflows, close). Each figure is the median (with min and max) of --runs samples after one
warm-up call; the table gives each as a ratio to both floors.

    /usr/bin/python3 bench/logs_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--rows 1000000] [--runs 15] [--restarts 5] [--keep DIR] [--skip-steady]
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402

PYTHON = "/usr/bin/python3"
PLAIN_QUERY = ("SELECT l.log_id, l.workflow_id, w.name, l.session_id, l.started_at, l.finished_at, "
               "l.duration_ms, l.status FROM log l JOIN workflow w ON l.workflow_id = w.workflow_id "
               "ORDER BY l.log_id DESC LIMIT 20")
INDEX_COMPLETE = -2**63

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


def as_older_build(db: Path) -> None:
    helper.as_older_build(db)
    con = sqlite3.connect(db)
    con.execute("VACUUM")
    con.close()


LOG_INDEXES = {"log_started_at", "log_workflow_started", "log_status_duration", "log_workflow"}


def building_done(db: Path) -> bool:
    con = sqlite3.connect(db)
    try:
        names = {n for (n,) in con.execute("SELECT name FROM sqlite_master")}
        if not LOG_INDEXES <= names:
            return False
        if con.execute("SELECT indexed_from FROM log_search_state").fetchone() != (INDEX_COMPLETE,):
            return False
        if "log_mark" in names and \
                con.execute("SELECT counted_from FROM log_mark").fetchone() != (INDEX_COMPLETE,):
            return False
        return True
    except sqlite3.Error:
        return False
    finally:
        con.close()


def answers(agent: helper.Agent) -> dict:
    out = {}
    for _, k in KEYWORDS:
        out[("log", k)] = requests.get(agent.url("/log"), params={"keyword": k},
                                       timeout=600).json()
    for t in ("hourly", "daily", "weekly", "monthly"):
        out[("summary", t)] = requests.get(agent.url("/log/summary"), params={"type": t},
                                           timeout=600).json()
    body = requests.get(agent.url("/dashboard"), timeout=600).json()
    assert body.pop("is_cached") is False
    out["dashboard"] = body
    return out


def first_answer(agent: helper.Agent) -> float:
    """Starts the agent and answers the milliseconds from exec to its first answer of GET /."""
    t0 = time.perf_counter()
    agent.launch()
    while True:
        try:
            if requests.get(agent.url("/"), timeout=5).status_code == 200:
                return (time.perf_counter() - t0) * 1000
        except requests.RequestException:
            pass
        if agent.proc.poll() is not None:
            raise RuntimeError("the agent ended: " + agent.stderr_text())
        time.sleep(0.001)


def restarts(agent: helper.Agent, n: int, floors: Floors) -> dict[str, list[float]]:
    """Exec to the first answer, then the first /dashboard and each /log/summary type at once."""
    out: dict[str, list[float]] = {}
    for _ in range(n):
        agent.stop()
        out.setdefault("restart: exec to first answer", []).append(first_answer(agent))
        t_start = time.perf_counter()
        cases = [("/dashboard", {})] + [("/log/summary", {"type": t})
                                        for t in ("hourly", "daily", "weekly", "monthly")]
        for path, params in cases:
            t0 = time.perf_counter()
            r = requests.get(agent.url(path), params=params, timeout=600)
            out.setdefault(f"restart: first {path} {params.get('type', '')}".rstrip(),
                           []).append((time.perf_counter() - t0) * 1000)
            r.raise_for_status()
        out.setdefault("restart: all of them within", []).append(
            (time.perf_counter() - t_start) * 1000)
        floors.sample()
    for what, times in out.items():
        print(line(what, times), flush=True)
    return out


class Floors:
    """The two floors, each timed once next to every sample."""

    def __init__(self, db: Path):
        self.db = db
        self.python: list[float] = []
        self.query: list[float] = []

    def sample(self) -> None:
        t0 = time.perf_counter()
        subprocess.run([PYTHON, "-c", "pass"], check=True)
        self.python.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        con = sqlite3.connect(self.db)
        con.execute(PLAIN_QUERY).fetchall()
        con.close()
        self.query.append((time.perf_counter() - t0) * 1000)


def timed(url: str, params: dict, runs: int, floors: Floors) -> list[float]:
    requests.get(url, params=params, timeout=600).raise_for_status()  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        r = requests.get(url, params=params, timeout=600)
        times.append((time.perf_counter() - t0) * 1000)
        r.raise_for_status()
        floors.sample()
    return times


def line(what: str, times: list[float]) -> str:
    return (f"  {what:<36} median {statistics.median(times):8.1f} ms"
            f"   (min {min(times):.1f}, max {max(times):.1f})")




def expected_series(db: Path, type_: str) -> list[tuple[str, int]]:
    """The series as one range count per bucket over the log, the buckets made here."""
    today = helper.kst_now().date()
    if type_ == "hourly":
        d = f"{today:%Y-%m-%d}"
        nxt = f"{today + dt.timedelta(days=1):%Y-%m-%d}"
        buckets = [(f"{h:02}:00", f"{d} {h:02}:00:00", f"{d} {h + 1:02}:00:00" if h < 23 else nxt)
                   for h in range(24)]
    elif type_ == "daily":
        days = [today - dt.timedelta(days=n) for n in range(6, -1, -1)]
        buckets = [(f"{d:%m-%d}", f"{d:%Y-%m-%d}", f"{d + dt.timedelta(days=1):%Y-%m-%d}")
                   for d in days]
    elif type_ == "weekly":
        monday = today - dt.timedelta(days=today.weekday())
        buckets = []
        for n in range(3, -1, -1):
            m = monday - dt.timedelta(weeks=n)
            end = min(m + dt.timedelta(days=7), dt.date(m.year + 1, 1, 1))
            buckets.append((f"{m:%m}월 {m:%W}주", f"{m:%Y-%m-%d}", f"{end:%Y-%m-%d}"))
    else:
        months = []
        y, mo = today.year, today.month
        for _ in range(6):
            months.insert(0, (y, mo))
            y, mo = (y, mo - 1) if mo > 1 else (y - 1, 12)
        buckets = [(f"{y:04}-{mo:02}", f"{y:04}-{mo:02}-01",
                    f"{y + mo // 12:04}-{mo % 12 + 1:02}-01") for y, mo in months]
    con = sqlite3.connect(db)
    try:
        return [(name, con.execute(
            "SELECT COUNT(*) FROM log l JOIN workflow w ON l.workflow_id = w.workflow_id "
            "WHERE l.started_at >= ? AND l.started_at < ?", (lo, hi)).fetchone()[0])
            for name, lo, hi in buckets]
    finally:
        con.close()



KEYWORDS = [("/log keyword, in no row", "no such text"),
            ("/log keyword, in one row's output", "finished 123456 with"),
            ("/log keyword, in every row's output", "with success"),
            ("/log keyword, a workflow name", "Workflow 07"),
            ("/log keyword, two characters", "7 "),
            ]


def measure(agent: helper.Agent, runs: int, floors: Floors) -> dict[str, list[float]]:
    out = {}
    cases = [("/log", "/log", {})]
    cases += [(what, "/log", {"keyword": k}) for what, k in KEYWORDS]
    cases += [(f"/log/summary {t}", "/log/summary", {"type": t})
              for t in ("hourly", "daily", "weekly", "monthly")]
    for what, path, params in cases:
        if path == "/log/summary":
            got = requests.get(agent.url(path), params=params, timeout=600).json()
            got = [(b["name"], b["count"]) for b in got["summary_data"]]
            assert got == expected_series(floors.db, params["type"]), (what, got)
        out[what] = timed(agent.url(path), params, runs, floors)
        print(line(what, out[what]), flush=True)

    computed, starts = [], []
    for _ in range(runs + 1):
        agent.stop()
        t0 = time.perf_counter()
        agent.start()
        starts.append((time.perf_counter() - t0) * 1000)
        t0 = time.perf_counter()
        r = requests.get(agent.url("/dashboard"), timeout=600)
        computed.append((time.perf_counter() - t0) * 1000)
        assert r.json()["is_cached"] is False
        floors.sample()
    out["/dashboard computed"] = computed[1:]  # the first start after filling is the warm-up
    print(line("/dashboard computed (first call)", out["/dashboard computed"]), flush=True)
    out["/dashboard cached"] = timed(agent.url("/dashboard"), {}, runs, floors)
    print(line("/dashboard cached", out["/dashboard cached"]), flush=True)
    out["start to first answer"] = starts[1:]
    print(line("start to first answer of GET /", out["start to first answer"]), flush=True)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--pack", required=True)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--restarts", type=int, default=5)
    ap.add_argument("--skip-steady", action="store_true",
                    help="only the start figures, not the query timings over the indexed log")
    ap.add_argument("--keep", help="keep the filled data folder here (reused when it exists)")
    args = ap.parse_args()
    os.environ["PEMROX_AGENT_BIN"] = str(Path(args.agent).resolve())
    os.environ["PEMROX_PACK_BIN"] = str(Path(args.pack).resolve())

    scratch = Path(tempfile.mkdtemp(prefix="pemrox-bench-logs-"))
    central = helper.Central()
    try:
        folder = scratch / "data"
        db = folder / "data.db"
        kept = Path(args.keep) if args.keep else None
        if kept and (kept / "data.db").exists():
            shutil.copytree(kept, folder)
            print(f"reusing {kept}")
        else:
            helper.make_data_folder(folder)
            agent = helper.Agent(folder, central).start()  # makes the tables
            agent.stop()
            as_older_build(db)
            t0 = time.monotonic()
            fill(db, args.rows)
            print(f"{args.rows} runs written in {time.monotonic() - t0:.1f} s")
            if kept:
                shutil.copytree(folder, kept, ignore=shutil.ignore_patterns("app.log"))
        con = sqlite3.connect(db)
        (n,), = con.execute("SELECT COUNT(*) FROM log").fetchall()
        con.close()
        print(f"log rows: {n}; file {db.stat().st_size / 2**20:.0f} MiB, as an older build left it")

        floors = Floors(db)
        agent = helper.Agent(folder, central)
        t0 = time.perf_counter()
        first = first_answer(agent)
        r = requests.get(agent.url("/log"), params={"keyword": "no such text"}, timeout=600)
        keyword = (time.perf_counter() - t0) * 1000
        r.raise_for_status()
        print(f"exec to the first answer of GET / (nothing indexed yet): {first:.0f} ms; "
              f"to the first keyword answer: {keyword:.0f} ms")
        figures = {"unindexed: exec to first answer": [first]}
        during = answers(agent)
        print(f"answers during the building taken {time.perf_counter() - t0:.1f} s after exec; "
              f"complete then: {building_done(db)}")
        while not building_done(db):
            time.sleep(0.2)
        print(f"everything built {time.perf_counter() - t0:.1f} s after exec; "
              f"file {db.stat().st_size / 2**20:.0f} MiB")
        agent.stop()
        agent.start()
        after = answers(agent)
        differing = [k for k in during if during[k] != after[k]]
        print("answers before and after the building: " +
              ("identical" if not differing else f"DIFFERENT: {differing}"))
        figures.update(restarts(agent, args.restarts, floors))
        if not args.skip_steady:
            figures.update(measure(agent, args.runs, floors))
        agent.stop()

        py = statistics.median(floors.python)
        q = statistics.median(floors.query)
        print(f"\nfloors: python3 -c pass {py:.1f} ms (min {min(floors.python):.1f}); "
              f"plain SQLite query {q:.2f} ms (min {min(floors.query):.2f})")
        print("\n| what | median | × python3 -c pass | × plain query |\n|---|---|---|---|")
        for what, times in figures.items():
            m = statistics.median(times)
            print(f"| {what} | {m:.1f} ms | {m / py:.2f} | {m / q:.1f} |")
    finally:
        central.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
