#!/usr/bin/python3
"""GET / latency from many concurrent clients, for agent builds and a floor side by side.

The servers run at once: the agents (each --dev, its own data folder and port) and, as the floor, a
plain asyncio HTTP server on this machine answering the same body. The load is 1,000 keep-alive
connections (spread over a few client processes so that the client is not the bottleneck), all
opened at the start signal, each then sending GET / one after another; every request's time from
send (the first one's from its connect) to the answer's last byte is kept, and a request with no
answer within the client time-out counts as a time-out. Rounds alternate between the servers so all
see the same machine. Printed: p50 and p99 per server over all rounds, time-outs, and the ratios.

    /usr/bin/python3 bench/concurrent_get.py --after build/pemrox-agent \\
        [--before /path/to/old/pemrox-agent] --pack build/pemrox-pack [--clients 1000]
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CLIENT_TIMEOUT = 5.0
TIMED_OUT = -1.0

# The floor: a plain asyncio server answering GET / with the health check's body, keep-alive.
FLOOR = r"""
import asyncio, sys
BODY = '{"status":true,"message":"RPA 서버가 정상 작동 중입니다.","mode":"normal","version":"1.1.1"}'.encode()
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
          % len(BODY)) + BODY
async def serve(reader, writer):
    try:
        while True:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(ANSWER)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    print("ready", flush=True)
    await server.serve_forever()
asyncio.run(main())
"""


async def one_client(port: int, requests: int, start: asyncio.Event, out: list[float]) -> None:
    await start.wait()
    t0 = time.perf_counter()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port),
                                                CLIENT_TIMEOUT)
    except (asyncio.TimeoutError, OSError):
        out.extend([TIMED_OUT] * requests)
        return
    for i in range(requests):
        if i:
            t0 = time.perf_counter()
        writer.write(REQUEST)
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), CLIENT_TIMEOUT)
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            await asyncio.wait_for(reader.readexactly(length), CLIENT_TIMEOUT)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, OSError):
            out.extend([TIMED_OUT] * (requests - i))
            break
        out.append(time.perf_counter() - t0)
    writer.close()


def client_process(port: int, clients: int, requests: int, ready, go, results) -> None:
    async def main():
        start = asyncio.Event()
        out: list[float] = []
        tasks = [asyncio.create_task(one_client(port, requests, start, out))
                 for _ in range(clients)]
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


class Floor:
    def __init__(self):
        self.port = helper.free_port()
        self.proc = subprocess.Popen([sys.executable, "-c", FLOOR, str(self.port)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self) -> None:
        self.proc.kill()
        self.proc.wait()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="an older build to compare with")
    ap.add_argument("--after", required=True)
    ap.add_argument("--pack", default=os.environ.get("PEMROX_PACK_BIN"))
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--requests", type=int, default=20, help="per client and round")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--processes", type=int, default=4)
    args = ap.parse_args()
    os.environ["PEMROX_PACK_BIN"] = os.path.abspath(args.pack)
    with tempfile.TemporaryDirectory() as tmp:
        agents = {"asyncio": Floor()}
        builds = (("before", args.before), ("after", args.after)) if args.before else \
            (("after", args.after),)
        for name, binary in builds:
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
        answered = [x for x in t if x != TIMED_OUT]
        figures[name] = (percentile(answered, 50) * 1000, percentile(answered, 99) * 1000)
        print(f"{name:7} {len(t):7} requests  p50 {figures[name][0]:7.2f} ms  "
              f"p99 {figures[name][1]:7.2f} ms  time-outs {len(t) - len(answered)}")
    for name in figures:
        if name != "asyncio":
            print(f"{name}/asyncio  p50 {figures[name][0] / figures['asyncio'][0]:.2f}  "
                  f"p99 {figures[name][1] / figures['asyncio'][1]:.2f}")
    if "before" in figures:
        print(f"after/before  p50 {figures['after'][0] / figures['before'][0]:.2f}  "
              f"p99 {figures['after'][1] / figures['before'][1]:.2f}")


if __name__ == "__main__":
    main()
