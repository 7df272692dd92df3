#!/usr/bin/python3
"""The console's live streams.

    /usr/bin/python3 bench/streams_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--runs 20] [--files 100000] [--parts log,metrics,clients] [--before OLD/pemrox-agent] \
        [--clients 30] [--client-files 20000] [--window 9] [--rounds 3]

One agent (--dev, free port) on a fresh data folder. Printed, as median (p10 – p90):
  - "/ws/log": from the start of the connection to its first message, with app.log at 1 KiB and
    at 1 GiB of records, alternating, and at 1 GiB made sparse (no line end in it but the ten
    records at its end: the start reads its bound of 1 MiB); beside it the WebSocket handshake
    alone (the floor: a connection that gets no message, "/ws/core" with no notifications);
  - line latency: from appending one record to app.log to its arrival on an open "/ws/log";
  - "/ws/metrics" over a working directory with --files extra files: the time to the first
    sample, and GET / latency while samples are being taken, against GET / with no metrics
    connection (the ratio is the delay the walk adds to other answers);
  - many "/ws/metrics" clients ("clients"): an agent per build (--agent, and --before when given,
    side by side) over a working directory with --client-files extra files; in rounds that
    alternate between the builds, --clients connections and one connection, each held for
    --window seconds after every client had its first sample, and the agent's CPU seconds over
    that window (utime + stime from /proc/PID/stat), with none connected as the floor; printed per
    build: the CPU of each case, the ratio of many clients to one, the messages received and the
    agent's VmRSS at the end.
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


def process_cpu(pid: int) -> float:
    """User and system CPU seconds the process has used so far (all its threads)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()  # fields 3.. after the command name
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def vm_rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def make_bulk(folder: Path, files: int) -> None:
    """`files` one-byte files under storage/bulk, a thousand per folder."""
    bulk = folder / "storage" / "bulk"
    for d in range(files // 1000 + 1):
        sub = bulk / f"d{d:03}"
        sub.mkdir(parents=True, exist_ok=True)
        for i in range(min(1000, files - d * 1000)):
            (sub / f"f{i}").write_bytes(b"x")


async def hold_metrics_clients(agent: helper.Agent, clients: int, window: float
                               ) -> tuple[float, int]:
    """`clients` "/ws/metrics" connections; once each had its first sample, the agent's CPU
    seconds over `window` seconds while they receive. Answers (CPU seconds, messages received in
    the window)."""
    url = f"ws://127.0.0.1:{agent.port}/ws/metrics"
    conns = await asyncio.gather(*(websockets.connect(url, max_size=None) for _ in range(clients)))
    try:
        await asyncio.gather(*(asyncio.wait_for(ws.recv(), 60) for ws in conns))
        received = 0
        start_cpu = process_cpu(agent.pid)
        end = time.monotonic() + window

        async def listen(ws):
            nonlocal received
            while (left := end - time.monotonic()) > 0:
                try:
                    await asyncio.wait_for(ws.recv(), left)
                    received += 1
                except asyncio.TimeoutError:
                    break

        if clients:
            await asyncio.gather(*(listen(ws) for ws in conns))
        else:
            await asyncio.sleep(window)
        return process_cpu(agent.pid) - start_cpu, received
    finally:
        await asyncio.gather(*(ws.close() for ws in conns))


def metrics_clients(tmp: Path, builds: list[tuple[str, str]], clients: int, files: int,
                    window: float, rounds: int) -> None:
    agents: dict[str, helper.Agent] = {}
    try:
        for name, binary in builds:
            os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(binary)
            folder = helper.make_data_folder(tmp / f"clients-{name}")
            make_bulk(folder, files)
            agents[name] = helper.Agent(folder).start()
        cases = (0, 1, clients)
        cpu = {(name, n): [] for name in agents for n in cases}
        got = {(name, n): [] for name in agents for n in cases}
        for _ in range(rounds):
            for n in cases:
                for name, agent in agents.items():
                    used, received = asyncio.run(hold_metrics_clients(agent, n, window))
                    cpu[name, n].append(used)
                    got[name, n].append(received)
                    time.sleep(1)  # the sampler stops after the last client
        print(f"/ws/metrics clients over {files} files, agent CPU in {window:g} s "
              f"(median of {rounds}):")
        for name, agent in agents.items():
            one = statistics.median(cpu[name, 1])
            many = statistics.median(cpu[name, clients])
            ratio = f"{many / one:.2f}" if one > 0 else "n/a"
            print(f"  {name:6}: none {statistics.median(cpu[name, 0]):.2f} s, "
                  f"1 client {one:.2f} s ({statistics.median(got[name, 1]):.0f} messages), "
                  f"{clients} clients {many:.2f} s ({statistics.median(got[name, clients]):.0f} "
                  f"messages); {clients} / 1 = {ratio}; VmRSS {vm_rss_mib(agent.pid):.1f} MiB")
    finally:
        for agent in agents.values():
            agent.stop()


def main() -> None:
    ap = argparse.ArgumentParser()
    helper.add_binary_arguments(ap)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--parts", default="log,metrics,clients",
                    help="which parts to run: log, metrics, clients (comma-separated)")
    ap.add_argument("--before", help="an older build, beside --agent in the clients part")
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--client-files", type=int, default=20_000)
    ap.add_argument("--window", type=float, default=9.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    helper.use_binaries(args)
    parts = set(args.parts.split(","))

    if "clients" in parts:
        with tempfile.TemporaryDirectory() as tmp:
            builds = [("after", args.agent)] + ([("before", args.before)] if args.before else [])
            metrics_clients(Path(tmp), builds, args.clients, args.client_files, args.window,
                            args.rounds)
        os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(args.agent)
    if not parts & {"log", "metrics"}:
        return

    with tempfile.TemporaryDirectory() as tmp:
        folder = helper.make_data_folder(Path(tmp) / "data")
        agent = helper.Agent(folder).start()
        try:
            if "log" in parts:
                log_url = f"ws://127.0.0.1:{agent.port}/ws/log"
                core_url = f"ws://127.0.0.1:{agent.port}/ws/core"
                log = folder / "app.log"
                small_log, big_log = Path(tmp) / "small.log", Path(tmp) / "big.log"
                # the agent's own records, whatever app.log becomes
                os.link(log, folder / "agent.log")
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

            if "metrics" in parts:
                make_bulk(folder, args.files)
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
                ratio = statistics.median(busy) / statistics.median(quiet)
                print(f"GET / while metrics samples are taken: {figures(busy)}"
                      f"  (ratio of medians {ratio:.2f})")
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
