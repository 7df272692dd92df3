#!/usr/bin/python3
"""The console's live streams.

    /usr/bin/python3 bench/streams_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--runs 20] [--files 100000]

One agent (--dev, free port) on a fresh data folder. Printed, as median (p10 – p90):
  - "/ws/log": from the start of the connection to its first message, with app.log at 1 KiB and
    at 1 GiB of records, alternating, and at 1 GiB made sparse (no line end in it but the ten
    records at its end: the start reads its bound of 1 MiB); beside it the WebSocket handshake
    alone (the floor: a connection that gets no message, "/ws/core" with no notifications);
  - line latency: from appending one record to app.log to its arrival on an open "/ws/log";
  - "/ws/metrics" over a working directory with --files extra files: the time to the first
    sample, and GET / latency while samples are being taken, against GET / with no metrics
    connection (the ratio is the delay the walk adds to other answers).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests
import websockets

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402


def figures(samples: list[float]) -> str:
    s = sorted(samples)
    q = statistics.quantiles(s, n=10) if len(s) >= 2 else [s[0]] * 9
    return f"{statistics.median(s) * 1000:8.2f} ms  ({q[0] * 1000:.2f} – {q[-1] * 1000:.2f})"


def make_record_log(path: Path, size: int) -> None:
    """A log of `size` bytes of ordinary records (written once)."""
    line = b"2024-01-02 03:04:05 INFO: [TASK] step finished in 12 ms for session 0123456789\n"
    block = line * (1 << 20 // len(line) + 1)
    with open(path, "wb") as f:
        while f.tell() < size:
            f.write(block)


def use_log(app_log: Path, source: Path) -> None:
    """app.log becomes another name of `source` (the agent's own writes go to the old file)."""
    app_log.unlink(missing_ok=True)
    os.link(source, app_log)


def set_log(path: Path, big: bool) -> None:
    with open(path, "r+b") as f:
        f.truncate(0)
        if big:
            f.truncate(1 << 30)
            f.seek(0, os.SEEK_END)
            f.write(b"".join(b"2024-01-02 03:04:05 INFO: tail line %d\n" % i for i in range(10)))
        else:
            f.write(b"2024-01-02 03:04:05 INFO: " + b"x" * 990 + b"\n")


async def first_message(url: str) -> tuple[float, float]:
    started = time.perf_counter()
    async with websockets.connect(url) as ws:
        opened = time.perf_counter()
        await asyncio.wait_for(ws.recv(), 10)
        return opened - started, time.perf_counter() - started


async def handshake(url: str) -> float:
    started = time.perf_counter()
    async with websockets.connect(url):
        return time.perf_counter() - started


async def line_latency(url: str, log: Path, runs: int) -> list[float]:
    out = []
    async with websockets.connect(url) as ws:
        while True:  # the ten start lines
            try:
                await asyncio.wait_for(ws.recv(), 0.3)
            except asyncio.TimeoutError:
                break
        for i in range(runs):
            with open(log, "ab") as f:
                t = time.perf_counter()
                f.write(b"2024-01-02 03:04:05 INFO: latency %d\n" % i)
            msg = await asyncio.wait_for(ws.recv(), 5)
            out.append(time.perf_counter() - t)
            assert f"latency {i}" in msg, msg
            await asyncio.sleep(0.02)
    return out


def health_latencies(agent: helper.Agent, seconds: float) -> list[float]:
    out = []
    end = time.monotonic() + seconds
    s = requests.Session()
    while time.monotonic() < end:
        t = time.perf_counter()
        s.get(agent.url("/"), timeout=10)
        out.append(time.perf_counter() - t)
        time.sleep(0.005)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    helper.add_binary_arguments(ap)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--files", type=int, default=100_000)
    args = ap.parse_args()
    helper.use_binaries(args)

    with tempfile.TemporaryDirectory() as tmp:
        folder = helper.make_data_folder(Path(tmp) / "data")
        agent = helper.Agent(folder).start()
        try:
            log_url = f"ws://127.0.0.1:{agent.port}/ws/log"
            core_url = f"ws://127.0.0.1:{agent.port}/ws/core"
            log = folder / "app.log"
            small_log, big_log = Path(tmp) / "small.log", Path(tmp) / "big.log"
            os.link(log, folder / "agent.log")  # the agent's own records, whatever app.log becomes
            make_record_log(small_log, 1024)
            make_record_log(big_log, 1 << 30)
            small, big, sparse, floor = [], [], [], []
            for _ in range(args.runs):
                for source, bucket in ((small_log, small), (big_log, big)):
                    use_log(log, source)
                    bucket.append(asyncio.run(first_message(log_url))[1])
                floor.append(asyncio.run(handshake(core_url)))
            log.unlink()
            log.touch()
            for _ in range(args.runs):
                set_log(log, True)
                sparse.append(asyncio.run(first_message(log_url))[1])
            big_log.unlink()
            print(f"/ws/log first message, 1 KiB app.log : {figures(small)}")
            print(f"/ws/log first message, 1 GiB app.log : {figures(big)}")
            print(f"  the same, 1 GiB sparse, no line ends: {figures(sparse)}")
            print(f"WebSocket handshake alone (floor)    : {figures(floor)}")
            set_log(log, False)
            lat = asyncio.run(line_latency(log_url, log, args.runs * 3))
            print(f"line latency, write to arrival       : {figures(lat)}")

            bulk = folder / "storage" / "bulk"
            for d in range(args.files // 1000 + 1):
                sub = bulk / f"d{d:03}"
                sub.mkdir(parents=True, exist_ok=True)
                for i in range(min(1000, args.files - d * 1000)):
                    (sub / f"f{i}").write_bytes(b"x")
            quiet = health_latencies(agent, 3)

            samples: list[float] = []
            busy: list[float] = []

            async def metrics():
                async with websockets.connect(f"ws://127.0.0.1:{agent.port}/ws/metrics") as ws:
                    t = time.perf_counter()
                    await asyncio.wait_for(ws.recv(), 60)
                    samples.append(time.perf_counter() - t)
                    for _ in range(3):
                        await asyncio.wait_for(ws.recv(), 60)

            prober = threading.Thread(target=lambda: busy.extend(health_latencies(agent, 9)))
            prober.start()
            asyncio.run(metrics())
            prober.join()
            print(f"/ws/metrics first sample, {args.files} files: {figures(samples)}")
            print(f"GET / with no metrics connection     : {figures(quiet)}")
            print(f"GET / while metrics samples are taken: {figures(busy)}"
                  f"  (ratio of medians {statistics.median(busy) / statistics.median(quiet):.2f})")
        except Exception:
            own = folder / "agent.log"
            print(f"agent running: {agent.running}; its standard error:\n{agent.stderr_text()}")
            if own.exists():
                print("its last records:\n" + "\n".join(own.read_text().splitlines()[-5:]))
            raise
        finally:
            agent.stop()


if __name__ == "__main__":
    main()
