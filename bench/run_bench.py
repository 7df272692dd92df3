#!/usr/bin/python3
"""Time of a whole console run, against the real agent: from GET /workflow/action to the run
event at the central server, for a one-step workflow whose step does nothing.

The agent runs with --dev next to the stand-in central server of the test harness (authorisation
and run event answered at once on loopback), signed in with 20 local worker slots. A run counts as
finished when its run event arrives at the stand-in (what the central server, and so the user,
sees); the benchmark holds no database connection of its own while it times, so the agent's
database work costs what it costs a user. Measured:

- sequential: one run at a time; the answer of GET /workflow/action, and the time until the run's
  event arrives;
- parallel: 20 requests sent at once (one thread each), one per slot; each run's time from the
  first request to its event, and the time until all 20 events are in;
- for scale, in the same process and alternating with the sequential runs: a bare start of the
  task interpreter (`PEMROX_PYTHON -c pass`, spawned and waited for);
- memory after a second of idling: the agent's VmRSS, and Rss and Pss of each spare interpreter
  waiting beside it (/proc/PID/smaps_rollup).

With --require the step's package also has a require.py.enc (one optional parameter) and the
runs are requested without `force`, so that the agent checks the declaration first. --spares
sets PEMROX_SPARE_INTERPRETERS for the agent (its default otherwise).

    /usr/bin/python3 bench/run_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--runs 20] [--parallel 20] [--require] [--spares N]
"""

from __future__ import annotations

import argparse
import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402
import workflows  # noqa: E402

PYTHON = "/usr/bin/python3"
NOOP = "def run(**kw):\n    return None\n"
DECLARATION = "def run():\n    return {'note': {'type': 'text', 'optional': True}}\n"


def spread(samples: list[float]) -> str:
    ordered = sorted(samples)
    p10 = ordered[len(ordered) // 10]
    p90 = ordered[(len(ordered) * 9) // 10]
    return f"median {statistics.median(ordered):7.1f} ms   p10 {p10:7.1f}   p90 {p90:7.1f}"


EVENT = "/worker/local/event"


def event_arrival(central, count: int, timeout: float = 60.0) -> float:
    """time.monotonic() at which the `count`-th run event arrived at the stand-in."""
    return central.wait_for(EVENT, count=count, timeout=timeout)[count - 1].time


def status_kib(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rollup_kib(pid: int) -> dict[str, int]:
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                figures[parts[0].rstrip(":")] = int(parts[1])
    return figures


def spares_of(pid: int) -> list[int]:
    """Children of the agent that run the task bootstrap (the waiting spares)."""
    found = []
    for thread in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{thread}/children") as f:
            for child in f.read().split():
                with open(f"/proc/{child}/cmdline", "rb") as c:
                    if b"_main(3, 4)" in c.read():
                        found.append(int(child))
    return found


FORCE = True


def run_once(agent) -> tuple[float, float]:
    t = time.monotonic()
    r = workflows.request_run(agent, "noop", force=FORCE)
    answered = time.monotonic()
    assert r.json()["status"] is True, r.text
    return t, answered


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--parallel", type=int, default=20)
    parser.add_argument("--require", action="store_true")
    parser.add_argument("--spares", type=int)
    args = parser.parse_args()
    global FORCE
    FORCE = not args.require
    os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["PEMROX_PACK_BIN"] = os.path.abspath(args.pack)

    # Connections the agent drops at its stop are no news here.
    http.server.ThreadingHTTPServer.handle_error = lambda self, request, address: None
    central = helper.Central()
    workflows.authorize(central)
    workflows.accept_events(central)
    with tempfile.TemporaryDirectory(prefix="pemrox-bench-") as scratch:
        folder = helper.make_data_folder(Path(scratch) / "data")
        env = {} if args.spares is None else {"PEMROX_SPARE_INTERPRETERS": str(args.spares)}
        agent = helper.Agent(folder, central, env=env).start()
        try:
            workflows.register(agent, [workflows.worker(f"w-{i:02d}")
                                       for i in range(max(args.parallel, 1))])
            workflows.seal(agent, "noop", NOOP)
            if args.require:
                workflows.seal(agent, "noop", DECLARATION, name="require.py")
            workflows.add_workflow(agent, "noop", "noop")
            time.sleep(1.0)
            agent_rss = status_kib(agent.proc.pid, "VmRSS")
            spare_memory = [rollup_kib(p) for p in spares_of(agent.proc.pid)]

            # Warm-up: page cache, first child start.
            run_once(agent)
            event_arrival(central, 1)
            done = 1

            answers, totals, bare = [], [], []
            for _ in range(args.runs):
                t, answered = run_once(agent)
                end = event_arrival(central, done + 1)
                done += 1
                answers.append((answered - t) * 1000)
                totals.append((end - t) * 1000)
                t = time.monotonic()
                subprocess.run([PYTHON, "-c", "pass"], check=True)
                bare.append((time.monotonic() - t) * 1000)
                # Let the run's remaining work (notification, queue drain) end before the next.
                time.sleep(0.05)

            # Parallel: every request at once, one slot each.
            barrier = threading.Barrier(args.parallel)
            starts: list[float] = []
            lock = threading.Lock()

            def one(i: int) -> None:
                barrier.wait()
                t, _ = run_once(agent)
                with lock:
                    starts.append(t)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(args.parallel)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            events = central.wait_for(EVENT, count=done + args.parallel, timeout=120)
            ends = [e.time for e in events[done:]]
            first = min(starts)
            per_run = sorted(e - first for e in ends)
            rows = agent.query("SELECT COUNT(DISTINCT worker_id), COUNT(*) FROM log "
                               "WHERE status = 'success'")
            locked = agent.query("SELECT COUNT(*) FROM worker WHERE is_locked = 1")[0][0]
            parallel_steps = [r[0] for r in agent.query(
                "SELECT duration_ms FROM log ORDER BY log_id DESC LIMIT ?", args.parallel)]
            sequential_steps = [r[0] for r in agent.query(
                "SELECT duration_ms FROM log WHERE log_id BETWEEN 2 AND ?", args.runs + 1)]
        finally:
            agent.stop()
            central.close()

    step = statistics.median(bare)
    run = statistics.median(totals)
    print(f"sequential, request -> answer            {spread(answers)}   (n={args.runs})")
    print(f"sequential, request -> run event         {spread(totals)}")
    print(f"bare start {PYTHON} -c pass     {spread(bare)}")
    print(f"run overhead beyond a bare interpreter start: {run - step:.1f} ms (median), "
          f"ratio {run / step:.2f}")
    print(f"parallel x{args.parallel}: first finished {per_run[0] * 1000:.1f} ms, "
          f"median {statistics.median(per_run) * 1000:.1f} ms, "
          f"all finished {per_run[-1] * 1000:.1f} ms after the first request "
          f"({per_run[-1] * 1000 / args.parallel:.1f} ms per run)")
    print(f"step time recorded in the log row (duration_ms): sequential median "
          f"{statistics.median(sequential_steps):.0f} ms, parallel median "
          f"{statistics.median(parallel_steps):.0f} ms, parallel max {max(parallel_steps)} ms")
    print(f"successful runs {rows[0][1]} on {rows[0][0]} slots; slots still locked: {locked}")
    print(f"idle: agent VmRSS {agent_rss / 1024:.1f} MiB; spare interpreters {len(spare_memory)}"
          + "".join(f"; Rss {m.get('Rss', 0) / 1024:.1f} MiB, Pss {m.get('Pss', 0) / 1024:.1f} MiB"
                    for m in spare_memory))
    return 0


if __name__ == "__main__":
    sys.exit(main())
