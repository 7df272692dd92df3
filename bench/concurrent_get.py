#!/usr/bin/python3
"""GET / latency from many concurrent clients, for two agent builds side by side.

Both agents run at once (each --dev, its own data folder and port). The load is 1,000 keep-alive
connections (spread over a few client processes so that the client is not the bottleneck), each
sending GET / one after another; every request's time from send to the answer's last byte is kept.
Rounds alternate between the agents (A B A B ...) so both see the same machine. Printed: p50 and
p99 per agent over all rounds, and the ratio of the second agent's figures to the first's.

    /usr/bin/python3 bench/concurrent_get.py --before /path/to/old/pemrox-agent \\
        --after build/pemrox-agent --pack build/pemrox-pack [--clients 1000] [--rounds 6]
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


async def one_client(port: int, requests: int, start: asyncio.Event, out: list[float]) -> None:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    await start.wait()
    for _ in range(requests):
        t0 = time.perf_counter()
        writer.write(REQUEST)
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        await reader.readexactly(length)
        out.append(time.perf_counter() - t0)
    writer.close()


def client_process(port: int, clients: int, requests: int, ready, go, results) -> None:
    async def main():
        start = asyncio.Event()
        out: list[float] = []
        tasks = [asyncio.create_task(one_client(port, requests, start, out))
                 for _ in range(clients)]
        await asyncio.sleep(0.5)  # every connection open before the clock starts
        ready.release()
        await asyncio.get_running_loop().run_in_executor(None, go.wait)
        start.set()
        await asyncio.gather(*tasks)
        return out
    results.put(asyncio.run(main()))


def round_of(port: int, clients: int, requests: int, processes: int) -> list[float]:
    ctx = multiprocessing.get_context("fork")
    ready, go, results = ctx.Semaphore(0), ctx.Event(), ctx.Queue()
    per = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    procs = [ctx.Process(target=client_process, args=(port, n, requests, ready, go, results))
             for n in per]
    for p in procs:
        p.start()
    for _ in procs:
        ready.acquire()
    go.set()
    times: list[float] = []
    for _ in procs:
        times.extend(results.get())
    for p in procs:
        p.join()
    return times


def percentile(values: list[float], q: float) -> float:
    return statistics.quantiles(values, n=1000)[int(q * 10) - 1]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--pack", default=os.environ.get("PEMROX_PACK_BIN"))
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--requests", type=int, default=20, help="per client and round")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--processes", type=int, default=4)
    args = ap.parse_args()
    os.environ["PEMROX_PACK_BIN"] = os.path.abspath(args.pack)
    with tempfile.TemporaryDirectory() as tmp:
        agents = {}
        for name, binary in (("before", args.before), ("after", args.after)):
            os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(binary)
            folder = helper.make_data_folder(Path(tmp) / name)
            agents[name] = helper.Agent(folder, None).start()
        try:
            times = {name: [] for name in agents}
            for _ in range(args.rounds):
                for name, a in agents.items():
                    times[name].extend(round_of(a.port, args.clients, args.requests,
                                                args.processes))
        finally:
            for a in agents.values():
                a.stop()
    figures = {}
    for name, t in times.items():
        figures[name] = (percentile(t, 50) * 1000, percentile(t, 99) * 1000)
        print(f"{name:7} {len(t):7} requests  p50 {figures[name][0]:7.2f} ms  "
              f"p99 {figures[name][1]:7.2f} ms")
    print(f"after/before  p50 {figures['after'][0] / figures['before'][0]:.2f}  "
          f"p99 {figures['after'][1] / figures['before'][1]:.2f}")


if __name__ == "__main__":
    main()
