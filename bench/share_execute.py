#!/usr/bin/python3
"""A worker lent to a linked peer on loopback: the whole POST /share/execute, beside what its run
costs at the very least.

Two agents (each --dev, its own data folder and port) start sharing and A links to B. A is signed
in with one local worker slot; B holds a one-step workflow whose step returns None at once. One
lent run is A's console asking, the worker claimed, the detail and execution requests over the
link, B's fresh child for the step, its log row, A's release and charge, and the run event sent
to the stand-in central server before A answers. Measured, alternating in one run:

- lent: the time of POST /share/execute on A (one at a time);
- floor: a bare start of the task interpreter (`python3 -c pass`, spawned and waited for), the
  least any run of a script costs.

    /usr/bin/python3 bench/share_execute.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--runs 30]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402
import workflows  # noqa: E402

PYTHON = "/usr/bin/python3"


def spread(samples: list[float]) -> str:
    ordered = sorted(samples)
    return (f"median {statistics.median(ordered) * 1e3:7.1f} ms   "
            f"p10 {ordered[len(ordered) // 10] * 1e3:7.1f}   "
            f"p90 {ordered[len(ordered) * 9 // 10] * 1e3:7.1f}")


def main() -> None:
    ap = argparse.ArgumentParser()
    helper.add_binary_arguments(ap)
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()
    helper.use_binaries(args)

    with tempfile.TemporaryDirectory() as tmp:
        central = helper.Central()
        workflows.accept_events(central)
        a = helper.Agent(helper.make_data_folder(Path(tmp) / "a"), central)
        b = helper.Agent(helper.make_data_folder(Path(tmp) / "b"), central)
        try:
            a.start()
            b.start()
            workflows.register(a, [workflows.worker("w-1")])
            workflows.seal(b, "noop", "def run(**kw):\n    return None\n")
            workflows.add_workflow(b, "wf", "noop")
            for agent, name in ((a, "lend-a"), (b, "lend-b")):
                assert agent.get("/share/start", params={"service_name": name}).json()["status"]
            deadline = time.monotonic() + 10
            while not a.get("/share/peer").json()["peers"] and time.monotonic() < deadline:
                a.get("/share/connect", params={"service_name": "lend-b"}, timeout=30)
            assert a.get("/share/peer").json()["peers"], "A could not link to B"

            lent, floor = [], []
            for _ in range(args.runs):
                t0 = time.perf_counter()
                answer = a.post("/share/execute", json={"peer_name": "lend-b",
                                                        "workflow_id": "wf"}, timeout=60).json()
                lent.append(time.perf_counter() - t0)
                assert answer["peer_response"]["status"] is True, answer
                t0 = time.perf_counter()
                subprocess.run([PYTHON, "-c", "pass"], check=True)
                floor.append(time.perf_counter() - t0)
            print(f"lent run  {spread(lent)}")
            print(f"floor     {spread(floor)}   ({PYTHON} -c pass)")
            print(f"lent/floor: x{statistics.median(lent) / statistics.median(floor):.2f}")
            events = len(central.requests("/worker/local/event"))
            print(f"run events at the central server: {events} of {args.runs}")
        finally:
            a.stop()
            b.stop()
            central.close()


if __name__ == "__main__":
    main()
