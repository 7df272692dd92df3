#!/usr/bin/python3
"""Start-up time and resident memory of the agent.

For each run: a fresh data folder with keys from `pemrox-pack keygen`, the agent started with
--dev on a free port, GET / polled every millisecond on a raw socket until it answers 200. The
time from just before exec to that answer is the start-up time. Then the agent's VmRSS and VmHWM
(/proc/PID/status) are read once it has idled for a second, and again after 100 health-check
requests. The figures printed are the median (and min/max) over the runs.

    /usr/bin/python3 bench/startup.py --agent build/pemrox-agent --pack build/pemrox-pack
"""

from __future__ import annotations

import argparse
import os
import signal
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

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def health(port: int) -> bool:
    """One GET / on a fresh connection; True when it answers 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(REQUEST)
            head = s.recv(64)
            while True:  # read to the end so the agent sees an orderly close
                if not s.recv(65536):
                    break
            return head.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def memory(pid: int) -> dict[str, int]:
    """VmRSS and VmHWM in KiB."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(value.split()[0])
    return out


def one_run(agent_bin: str, scratch: Path, n: int, deadline: float = 30.0) -> dict:
    folder = helper.make_data_folder(scratch / f"data{n}")
    port = helper.free_port()
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PEMROX_PORT": str(port),
           "PEMROX_PYTHON": "/usr/bin/python3", "PEMROX_DEV_CENTRAL_URL": "http://127.0.0.1:9"}
    t0 = time.perf_counter()
    proc = subprocess.Popen([agent_bin, "--dev"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not health(port):
            if proc.poll() is not None:
                raise RuntimeError(f"agent exited with {proc.returncode} during start-up")
            if time.perf_counter() - t0 > deadline:
                raise RuntimeError("agent did not answer within the deadline")
            time.sleep(0.001)
        ready = time.perf_counter() - t0
        time.sleep(1.0)
        idle = memory(proc.pid)
        for _ in range(100):
            assert health(port)
        loaded = memory(proc.pid)
        return {"ready_ms": ready * 1000, "idle": idle, "loaded": loaded}
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def summary(values: list[float]) -> str:
    return (f"median {statistics.median(values):8.1f}   min {min(values):8.1f}   "
            f"max {max(values):8.1f}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", default=os.environ.get("PEMROX_AGENT_BIN", "build/pemrox-agent"))
    p.add_argument("--pack", default=os.environ.get("PEMROX_PACK_BIN", "build/pemrox-pack"))
    p.add_argument("--runs", type=int, default=20)
    args = p.parse_args()
    os.environ["PEMROX_PACK_BIN"] = os.path.abspath(args.pack)
    agent_bin = os.path.abspath(args.agent)

    with tempfile.TemporaryDirectory(prefix="pemrox-bench-") as tmp:
        runs = [one_run(agent_bin, Path(tmp), n) for n in range(args.runs)]

    print(f"pemrox-agent start-up, {args.runs} starts with --dev, each in a fresh data folder")
    print(f"  exec to first GET / answer (ms)   {summary([r['ready_ms'] for r in runs])}")
    for phase, label in (("idle", "idle after start-up"), ("loaded", "after 100 GET /")):
        for key in ("VmRSS", "VmHWM"):
            vals = [r[phase][key] / 1024 for r in runs]
            print(f"  {key} {label:<20} (MiB) {summary(vals)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
