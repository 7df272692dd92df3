#!/usr/bin/python3
"""The API document's answer time, and what keeping it costs the idle agent.

For each run: a fresh data folder with keys from `pemrox-pack keygen`, the agent started with
--dev on a free port and left idle for `--idle` seconds (default 12: the agent gives its free
memory back every 10 s); its VmRSS is read (/proc/PID/status). Then
`--requests` GET /openapi.json are sent one after another on one kept-alive connection, each
timed from the first byte sent to the last byte of the body read, and VmRSS is read again.
Printed: the document's size, the median, p90 and p99 answer times over every request of every
run, and the median idle VmRSS before and after the requests. With `--baseline` another agent
binary (one without the document) is started the same way, for the idle VmRSS beside it.

    /usr/bin/python3 bench/openapi_bench.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--runs 10] [--requests 200] [--idle 12] [--baseline OTHER/pemrox-agent]
"""

from __future__ import annotations

import argparse
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402  (make_data_folder, free_port)

REQUEST = b"GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("VmRSS")


def read_answer(s: socket.socket, buf: bytearray) -> bytes:
    """One whole answer (head and Content-Length body) from the kept connection."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("the agent closed the connection")
        buf += chunk
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("the agent closed the connection")
        rest += chunk
    buf[:] = rest[length:]
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.decode(errors="replace"))
    return rest[:length]


def start(binary: str, pack: str, folder: Path) -> tuple[subprocess.Popen, int]:
    helper.make_data_folder(folder)
    port = helper.free_port()
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(folder),
           "PEMROX_PORT": str(port), "PEMROX_PYTHON": "/usr/bin/python3",
           "PEMROX_CENTRAL_URL": "http://127.0.0.1:9", "PEMROX_DEV_CENTRAL_URL": "http://127.0.0.1:9"}
    proc = subprocess.Popen([binary, "--dev"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.01)
    proc.kill()
    raise RuntimeError("the agent did not start")


def idle_rss(binary: str, pack: str, runs: int, idle: float) -> list[float]:
    out = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as tmp:
            proc, _ = start(binary, pack, Path(tmp) / "data")
            try:
                time.sleep(idle)
                out.append(rss_mib(proc.pid))
            finally:
                proc.terminate()
                proc.wait(10)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--pack", required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--requests", type=int, default=200)
    ap.add_argument("--idle", type=float, default=12)
    ap.add_argument("--baseline")
    args = ap.parse_args()
    helper.binary = lambda name: {"agent": args.agent, "pack": args.pack}[name]

    times, before, after, size = [], [], [], 0
    for _ in range(args.runs):
        with tempfile.TemporaryDirectory() as tmp:
            proc, port = start(args.agent, args.pack, Path(tmp) / "data")
            try:
                time.sleep(args.idle)
                before.append(rss_mib(proc.pid))
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    buf = bytearray()
                    for _ in range(args.requests):
                        t0 = time.perf_counter()
                        s.sendall(REQUEST)
                        size = len(read_answer(s, buf))
                        times.append((time.perf_counter() - t0) * 1000)
                after.append(rss_mib(proc.pid))
            finally:
                proc.terminate()
                proc.wait(10)
    times.sort()
    q = statistics.quantiles(times, n=100)
    print(f"document: {size} bytes; {len(times)} answers over {args.runs} runs")
    print(f"answer time: median {statistics.median(times):.3f} ms, p90 {q[89]:.3f} ms, "
          f"p99 {q[98]:.3f} ms, max {times[-1]:.3f} ms")
    print(f"idle VmRSS: median {statistics.median(before):.2f} MiB before the requests, "
          f"{statistics.median(after):.2f} MiB after")
    if args.baseline:
        base = idle_rss(args.baseline, args.pack, args.runs, args.idle)
        print(f"baseline idle VmRSS: median {statistics.median(base):.2f} MiB "
              f"(min {min(base):.2f}, max {max(base):.2f}); with the document: min "
              f"{min(before):.2f}, max {max(before):.2f}")


if __name__ == "__main__":
    main()
