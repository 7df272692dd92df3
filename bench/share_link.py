#!/usr/bin/python3
"""A "/dashboard" request over a peer link on loopback, beside the same request made directly.

Two agents (each --dev, its own data folder and port) start sharing and A links to B. Measured:
- round trip: one request at a time from A's console through `/share/peer/B/request` to B and
  back (p50, p99), beside a plain GET /dashboard on B over HTTP, the floor;
- throughput: requests per second with 100 in flight on the one link, beside 100 plain GET
  /dashboard requests in flight on B.
Each console call is one keep-alive HTTP connection per concurrent client. Rounds alternate
between the link and the floor.

    /usr/bin/python3 bench/share_link.py --agent build/pemrox-agent --pack build/pemrox-pack
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402


def http_request(method: str, path: str, body: bytes = b"") -> bytes:
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


async def client(port: int, request: bytes, count: int, out: list[float]) -> None:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    for _ in range(count):
        t0 = time.perf_counter()
        writer.write(request)
        head = await reader.readuntil(b"\r\n\r\n")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        body = await reader.readexactly(length)
        out.append(time.perf_counter() - t0)
        assert head.startswith(b"HTTP/1.1 200"), head
        assert b'"status":true' in body, body[:200]
    writer.close()


async def load(port: int, request: bytes, clients: int, per_client: int) -> tuple[list[float], float]:
    times: list[float] = []
    t0 = time.perf_counter()
    await asyncio.gather(*(client(port, request, per_client, times) for _ in range(clients)))
    return times, time.perf_counter() - t0


def pct(values: list[float], p: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def main() -> None:
    ap = argparse.ArgumentParser()
    helper.add_binary_arguments(ap)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--serial", type=int, default=300, help="requests per round trip round")
    ap.add_argument("--in-flight", type=int, default=100)
    ap.add_argument("--per-client", type=int, default=20)
    args = ap.parse_args()
    helper.use_binaries(args)

    with tempfile.TemporaryDirectory() as tmp:
        central = helper.Central()
        a = helper.Agent(helper.make_data_folder(Path(tmp) / "a"), central)
        b = helper.Agent(helper.make_data_folder(Path(tmp) / "b"), central)
        try:
            a.start()
            b.start()
            for agent, name in ((a, "bench-a"), (b, "bench-b")):
                assert agent.get("/share/start", params={"service_name": name}).json()["status"]
            deadline = time.monotonic() + 10
            while not agent_linked(a) and time.monotonic() < deadline:
                a.get("/share/connect", params={"service_name": "bench-b"}, timeout=30)
            assert agent_linked(a), "A could not link to B"
            over_link = http_request("POST", "/share/peer/bench-b/request",
                                     json.dumps({"path": "/dashboard"}).encode())
            direct = http_request("GET", "/dashboard")
            kinds = {"link": (a.port, over_link), "direct": (b.port, direct)}
            serial = {k: [] for k in kinds}
            rate = {k: [] for k in kinds}
            for _ in range(args.rounds):
                for kind, (port, request) in kinds.items():
                    times, _ = asyncio.run(load(port, request, 1, args.serial))
                    serial[kind] += times
                    n = args.in_flight * args.per_client
                    _, elapsed = asyncio.run(load(port, request, args.in_flight, args.per_client))
                    rate[kind].append(n / elapsed)
            for kind in kinds:
                print(f"{kind:7s} round trip p50 {pct(serial[kind], 50) * 1e3:7.3f} ms  "
                      f"p99 {pct(serial[kind], 99) * 1e3:7.3f} ms   "
                      f"{args.in_flight} in flight: {statistics.median(rate[kind]):8.0f} req/s")
            print(f"link/direct: round trip p50 x{pct(serial['link'], 50) / pct(serial['direct'], 50):.2f}, "
                  f"throughput x{statistics.median(rate['link']) / statistics.median(rate['direct']):.2f}")
        finally:
            a.stop()
            b.stop()
            central.close()


def agent_linked(a) -> bool:
    return bool(a.get("/share/peer").json()["peers"])


if __name__ == "__main__":
    main()
