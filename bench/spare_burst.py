#!/usr/bin/python3
"""Spare interpreters under quick steps, against the real agent: a single console run and ten
one-step runs back to back (each requested the moment the previous one's run event arrived),
beside a bare start of the task interpreter (`python3 -c pass`, spawned and waited for) measured
in the same rounds.

Each build runs as its own agent next to its own stand-in central server (authorisation and run
event answered at once on loopback), signed in with one local worker slot, with one workflow of
one step whose `run` returns None; the runs are requested with GET /workflow/action (force=true)
and timed to the arrival of their run event at the stand-in. With --before, a second build (a
copy of an older binary) runs beside the first and the rounds alternate between the two, so that
both see the same machine.

Per round and build: three bare starts; a pause of 0.3 s; one run; a pause; a burst of --burst
runs back to back. The first burst of each build starts from the pool at its base count (the
agent idle since its start); the later ones come within seconds of the one before. Reported: the
medians, the ratios to the bare start, the step times the agent records (duration_ms, from the
request of the child to its record), and the spare interpreters waiting beside the agent (count,
Rss, Pss) and its VmRSS idle at the start, right after the last burst and, with --quiet S, after
S seconds without a run.

    /usr/bin/python3 bench/spare_burst.py --agent build/pemrox-agent --pack build/pemrox-pack \\
        [--before /tmp/old/pemrox-agent] [--rounds 10] [--burst 10] [--quiet 65] [--spares N]
"""

from __future__ import annotations

import argparse
import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))
sys.path.insert(0, str(HERE))

import agent as helper  # noqa: E402
import workflows  # noqa: E402
from run_bench import EVENT, NOOP, PYTHON, rollup_kib, spares_of, status_kib  # noqa: E402


class Build:
    """One agent of one binary, with its own stand-in, counting the runs it was asked for."""

    def __init__(self, label: str, binary: str, scratch: Path, env: dict[str, str]):
        self.label = label
        self.central = helper.Central()
        workflows.authorize(self.central)
        workflows.accept_events(self.central)
        os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(binary)
        folder = helper.make_data_folder(scratch / label)
        self.agent = helper.Agent(folder, self.central, env=env).start()
        workflows.register(self.agent, [workflows.worker("w-1")])
        workflows.seal(self.agent, "noop", NOOP)
        workflows.add_workflow(self.agent, "noop", "noop")
        self.done = 0
        self.single: list[float] = []
        self.bursts: list[list[float]] = []
        self.kinds: list[str] = []  # per run requested: "warm-up", "single", "burst<i>"
        self.memory: dict[str, str] = {}

    def run(self, kind: str) -> float:
        """One run, request to run event, in ms."""
        t = time.monotonic()
        r = workflows.request_run(self.agent, "noop", force=True)
        assert r.json()["status"] is True, r.text
        self.done += 1
        end = self.central.wait_for(EVENT, count=self.done, timeout=60)[self.done - 1].time
        self.kinds.append(kind)
        return (end - t) * 1000

    def note_memory(self, when: str) -> None:
        pid = self.agent.proc.pid
        spares = []
        for p in spares_of(pid):
            try:
                spares.append(rollup_kib(p))
            except (FileNotFoundError, ProcessLookupError):
                pass  # a step's child that ended meanwhile
        self.memory[when] = (
            f"agent VmRSS {status_kib(pid, 'VmRSS') / 1024:.1f} MiB; {len(spares)} spare(s) waiting"
            + (f", Rss {sum(m.get('Rss', 0) for m in spares) / 1024:.1f} MiB, "
               f"Pss {sum(m.get('Pss', 0) for m in spares) / 1024:.1f} MiB in all" if spares
               else ""))

    def steps(self) -> dict[str, list[int]]:
        """duration_ms of the runs by kind, in the order they were requested."""
        rows = [r[0] for r in self.agent.query("SELECT duration_ms FROM log ORDER BY log_id")]
        by_kind: dict[str, list[int]] = {}
        for kind, ms in zip(self.kinds, rows):
            by_kind.setdefault(kind, []).append(ms)
        return by_kind

    def close(self) -> None:
        self.agent.stop()
        self.central.close()


def bare_start() -> float:
    t = time.monotonic()
    subprocess.run([PYTHON, "-c", "pass"], check=True)
    return (time.monotonic() - t) * 1000


def figures(samples: list[float]) -> str:
    s = sorted(samples)
    return (f"mean {statistics.fmean(s):6.1f}  median {statistics.median(s):6.1f}  "
            f"p90 {s[(len(s) * 9) // 10]:6.1f}  max {s[-1]:6.1f} ms")


def main() -> int:
    parser = argparse.ArgumentParser()
    helper.add_binary_arguments(parser)
    parser.add_argument("--before", help="an older agent binary to measure beside --agent")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--burst", type=int, default=10)
    parser.add_argument("--quiet", type=float, default=0,
                        help="seconds without a run after the rounds, then the spares again")
    parser.add_argument("--spares", type=int, help="PEMROX_SPARE_INTERPRETERS for both agents")
    args = parser.parse_args()
    helper.use_binaries(args)
    env = {} if args.spares is None else {"PEMROX_SPARE_INTERPRETERS": str(args.spares)}

    # Connections the agents drop at their stop are no news here.
    http.server.ThreadingHTTPServer.handle_error = lambda self, request, address: None
    bare: list[float] = []
    with tempfile.TemporaryDirectory(prefix="pemrox-bench-") as scratch:
        builds = [Build("now", args.agent, Path(scratch), env)]
        if args.before:
            builds.append(Build("before", args.before, Path(scratch), env))
        try:
            time.sleep(1.0)
            for b in builds:
                b.note_memory("idle after the start")
                b.run("warm-up")
            for i in range(args.rounds):
                for b in builds if i % 2 == 0 else builds[::-1]:
                    bare.extend(bare_start() for _ in range(3))
                    time.sleep(0.3)
                    b.single.append(b.run("single"))
                    time.sleep(0.3)
                    b.bursts.append([b.run(f"burst{i}") for _ in range(args.burst)])
            time.sleep(0.5)  # the last steps' children end, the pool refills
            for b in builds:
                b.note_memory("half a second after the last burst")
            if args.quiet:
                time.sleep(args.quiet)
                for b in builds:
                    b.note_memory(f"after {args.quiet:g} s without a run")
            steps = {b.label: b.steps() for b in builds}
        finally:
            for b in builds:
                b.close()

    floor = statistics.median(bare)
    print(f"bare start {PYTHON} -c pass: {figures(bare)} (n={len(bare)})")
    for b in builds:
        s = steps[b.label]
        single_steps = s.get("single", [])
        first = b.bursts[0]
        later = [ms for burst in b.bursts[1:] for ms in burst]
        first_steps = s.get("burst0", [])
        later_steps = [ms for i in range(1, args.rounds) for ms in s.get(f"burst{i}", [])]
        print(f"\n[{b.label}]")
        print(f"  single run, request -> run event: {figures(b.single)}   "
              f"x{statistics.median(b.single) / floor:.2f} (median)")
        print(f"  single run, step (duration_ms): median {statistics.median(single_steps):.0f}"
              f" ms   x{statistics.median(single_steps) / floor:.2f}")
        print(f"  first burst of {args.burst} (pool at its base): {figures(first)}   "
              f"x{statistics.fmean(first) / floor:.2f} (mean), x{max(first) / floor:.2f} (max);"
              f" steps {first_steps} ms")
        if later:
            print(f"  later bursts ({args.rounds - 1} x {args.burst}): {figures(later)}   "
                  f"x{statistics.fmean(later) / floor:.2f} (mean), "
                  f"x{sorted(later)[(len(later) * 9) // 10] / floor:.2f} (p90), "
                  f"x{max(later) / floor:.2f} (max)")
            print(f"  later bursts, steps (duration_ms): median "
                  f"{statistics.median(later_steps):.0f}, p90 "
                  f"{sorted(later_steps)[(len(later_steps) * 9) // 10]}, max {max(later_steps)}"
                  f" ms")
        for when, text in b.memory.items():
            print(f"  {when}: {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
