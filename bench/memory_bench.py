#!/usr/bin/python3
"""Memory over use: the agent's VmRSS after many runs, and around many log-stream clients.

The agent runs with --dev beside the stand-in central server of the test harness, signed in with
`--slots` local worker slots. Measured:

- runs: one-step runs of a step that returns at once, one after another (each request sent when
  the previous run's event has reached the stand-in); VmRSS and the agent's thread count after
  100, 1,000, 5,000 and 10,000 runs and every 10,000 after that (or the checkpoints up to
  `--runs`), after 11 s at rest at each (the agent gives its free memory back every 10 s);
- log-stream clients: `--clients` connections to /ws/log (a tenth of them never read) while
  `--line-mib` MiB lines are appended to app.log; VmRSS before, the highest VmRSS seen while they
  are connected, and VmRSS a few seconds after every client has left.

    /usr/bin/python3 bench/memory_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--runs 10000] [--slots 100] [--clients 100] [--lines 20] [--line-mib 1]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402
import workflows  # noqa: E402

EVENT = "/worker/local/event"


def checkpoint(n: int) -> bool:
    return n in (100, 1000, 5000) or n % 10000 == 0


def status_figure(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def rss_mib(pid: int) -> float:
    return status_figure(pid, "VmRSS") / 1024


received = [0]  # bytes the reading clients got
finished = [0]  # reading clients that got every long line


async def stream_clients(port: int, clients: int, lines: int, stop: asyncio.Event) -> None:
    import websockets

    async def one(i: int) -> None:
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws/log", max_size=None,
                                      open_timeout=20) as ws:
            if i % 10 == 9:
                await stop.wait()  # connected, never reading
                return
            long_lines = 0
            while not stop.is_set():
                try:
                    message = await asyncio.wait_for(ws.recv(), 0.5)
                except asyncio.TimeoutError:
                    continue
                received[0] += len(message)
                if len(message) > (1 << 19):
                    long_lines += 1
                    if long_lines == lines:
                        finished[0] += 1

    results = await asyncio.gather(*(one(i) for i in range(clients)), return_exceptions=True)
    failed = [r for r in results if isinstance(r, BaseException)]
    if failed:
        print(f"{len(failed)} of {clients} stream clients failed: {failed[0]!r}", flush=True)


def stream_round(a, clients: int, lines: int, line_mib: int) -> tuple[float, float, float]:
    """Appends the long lines while the clients are connected and samples VmRSS until every
    reading client has got all of them (or 60 s); then the clients leave."""
    before = rss_mib(a.pid)
    peak = [before]
    loop = asyncio.new_event_loop()
    stop = asyncio.Event()

    def run_clients():
        asyncio.set_event_loop(loop)
        loop.run_until_complete(stream_clients(a.port, clients, lines, stop))

    t = threading.Thread(target=run_clients)
    t.start()
    time.sleep(2)
    line = ("2024-01-02 03:04:05 INFO: " + "x" * (line_mib << 20) + "\n").encode()
    readers = clients - clients // 10
    with open(a.folder / "app.log", "ab") as f:
        for _ in range(lines):
            f.write(line)
            f.flush()
            time.sleep(0.2)
            peak.append(rss_mib(a.pid))
    deadline = time.monotonic() + 60
    while finished[0] < readers and time.monotonic() < deadline:
        time.sleep(0.05)
        peak.append(rss_mib(a.pid))
    if finished[0] < readers:
        print(f"only {finished[0]} of {readers} reading clients got every line", flush=True)
    loop.call_soon_threadsafe(stop.set)
    t.join()
    time.sleep(11)
    return before, max(peak), rss_mib(a.pid)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=os.environ.get("PEMROX_AGENT_BIN"))
    ap.add_argument("--pack", default=os.environ.get("PEMROX_PACK_BIN"))
    ap.add_argument("--runs", type=int, default=10000)
    ap.add_argument("--slots", type=int, default=100)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--lines", type=int, default=20)
    ap.add_argument("--line-mib", type=int, default=1)
    args = ap.parse_args()
    os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["PEMROX_PACK_BIN"] = os.path.abspath(args.pack)
    with tempfile.TemporaryDirectory() as tmp:
        central = helper.Central()
        folder = helper.make_data_folder(Path(tmp) / "data")
        a = helper.Agent(folder, central, env={"PEMROX_PYTHON": "/usr/bin/python3"}).start()
        try:
            workflows.authorize(central)
            workflows.accept_events(central)
            workflows.register(a, [workflows.worker(f"w-{i}") for i in range(args.slots)])
            workflows.seal(a, "step", "def run(**kw):\n    return None\n")
            workflows.add_workflow(a, "wf", "step")
            time.sleep(1)
            print(f"idle             VmRSS {rss_mib(a.pid):7.1f} MiB", flush=True)
            figures = runs_counted(a, central, args.runs)
            first = figures[0][1]
            for n, level in figures[1:]:
                print(f"growth from 100 to {n} runs: {level - first:+.1f} MiB"
                      + (" (aim: at most +2 MiB)" if n == 10000 else ""))
            before, peak, after = stream_round(a, args.clients, args.lines, args.line_mib)
            print(f"{args.clients} /ws/log clients, {args.lines} lines of {args.line_mib} MiB: "
                  f"before {before:.1f} MiB, peak {peak:.1f} MiB, after {after:.1f} MiB "
                  f"({after - before:+.1f} MiB; aim: at most +2 MiB); "
                  f"{received[0] / 2**20:.0f} MiB received by the reading clients")
        finally:
            a.stop()
            central.close()


def runs_counted(a, central, total: int) -> list[tuple[int, float]]:
    """Sequential runs; the stand-in's record is emptied now and then (its own memory)."""
    figures = []
    seen = 0
    for n in range(1, total + 1):
        r = workflows.request_run(a, "wf")
        assert r.status_code == 200 and r.json()["status"] is True, r.text
        central.wait_for(EVENT, count=n - seen, timeout=60)
        if (n - seen) >= 500:
            central.clear()
            seen = n
        if checkpoint(n) or n == total:
            time.sleep(11)  # at rest: the agent gives free memory back every 10 s
            figures.append((n, rss_mib(a.pid)))
            print(f"after {n:6} runs  VmRSS {figures[-1][1]:7.1f} MiB, "
                  f"{status_figure(a.pid, 'Threads')} threads", flush=True)
    return figures


if __name__ == "__main__":
    main()
