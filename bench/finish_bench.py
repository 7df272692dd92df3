#!/usr/bin/python3
"""Cost of a run's finish over a large log: the finishing transaction writes the workflow's
statistics (runs, mean duration, success rate), which once counted every run of the workflow.

The agent makes the tables of a fresh data folder (one local slot, a one-step workflow "big" and
an identical workflow "fresh") and is stopped; the script then writes --rows finished runs of "big"
(80 % "success", integer durations) with sqlite3, through the triggers the agent made, and starts
the agent again. It then times, alternating, --runs runs of "big" and of "fresh" (which has no
earlier run) from GET /workflow/action to the run event at the stand-in central server, which is
sent once the finishing transaction has committed; the difference of the medians is what the
statistics of a large workflow cost a finish. Each run's "[STATS]" line is checked against the
statistics a query over the log gives.

    /usr/bin/python3 bench/finish_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--rows 500000] [--runs 15]
"""

from __future__ import annotations

import argparse
import http.server
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402
import workflows  # noqa: E402

NOOP = "def run(**kw):\n    return None\n"
EVENT = "/worker/local/event"


def fill(db: Path, rows: int, seed: int = 5) -> None:
    rnd = random.Random(seed)
    con = sqlite3.connect(db)
    try:
        con.executemany(
            "INSERT INTO log (worker_id, workflow_id, started_at, finished_at, duration_ms, status, "
            "contents, output) VALUES ('w-1', 'big', '2026-01-01 00:00:00', "
            "'2026-01-01 00:00:01', ?, ?, '[]', '{}')",
            ((rnd.randrange(50, 5000), "success" if rnd.random() < 0.8 else "error")
             for _ in range(rows)))
        con.commit()
    finally:
        con.close()


def one_run(agent, central, workflow_id: str, done: int) -> float:
    t = time.monotonic()
    r = workflows.request_run(agent, workflow_id)
    assert r.json()["status"] is True, r.text
    end = central.wait_for(EVENT, count=done + 1, timeout=120)[done].time
    return (end - t) * 1000


def expected_line(agent, workflow_id: str) -> str:
    (runs, mean, ok), = agent.query(
        "SELECT COUNT(*), AVG(duration_ms), SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END) "
        "FROM log WHERE workflow_id = ? AND status IN ('success', 'error')", workflow_id)
    return (f"[STATS] Updated workflow {workflow_id}: runs={runs}, avg={mean or 0:.2f}ms, "
            f"success={100.0 * ok / runs if runs else 0:.2f}%")


def spread(samples: list[float]) -> str:
    s = sorted(samples)
    return f"median {statistics.median(s):7.1f} ms   min {s[0]:7.1f}   max {s[-1]:7.1f}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--pack", required=True)
    ap.add_argument("--rows", type=int, default=500_000)
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["PEMROX_PACK_BIN"] = os.path.abspath(args.pack)

    http.server.ThreadingHTTPServer.handle_error = lambda self, request, address: None
    central = helper.Central()
    workflows.authorize(central)
    workflows.accept_events(central)
    with tempfile.TemporaryDirectory(prefix="pemrox-bench-") as scratch:
        folder = helper.make_data_folder(Path(scratch) / "data")
        agent = helper.Agent(folder, central).start()
        try:
            workflows.register(agent, [workflows.worker("w-1")])
            workflows.seal(agent, "noop", NOOP)
            workflows.add_workflow(agent, "big", "noop")
            workflows.add_workflow(agent, "fresh", "noop")
            agent.stop()
            t = time.monotonic()
            fill(folder / "data.db", args.rows)
            print(f"{args.rows} runs of 'big' written in {time.monotonic() - t:.1f} s")
            agent.start()
            time.sleep(1.0)
            done = 0
            times: dict[str, list[float]] = {"big": [], "fresh": []}
            for i in range(args.runs + 1):  # the first pair warms up
                for wf in ("big", "fresh"):
                    ms = one_run(agent, central, wf, done)
                    done += 1
                    if i:
                        times[wf].append(ms)
                    want = expected_line(agent, wf)
                    assert want in workflows.log_lines(agent), want
                    time.sleep(0.05)
        finally:
            agent.stop()
            central.close()
    for wf in ("big", "fresh"):
        print(f"request -> run event, {wf:5} {spread(times[wf])}   (n={args.runs})")
    print(f"the statistics of {args.rows} earlier runs cost a finish "
          f"{statistics.median(times['big']) - statistics.median(times['fresh']):.1f} ms (median)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
