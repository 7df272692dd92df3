#!/usr/bin/python3
"""Library download (and, with --upload, upload) of large files: throughput and agent memory.

For each size in --sizes (MiB; default 64, 256, 1024) a file of that size (non-sparse, written
in 1 MiB blocks of random bytes) is put into the storage folder of a fresh agent (--dev, free
port). It is then fetched with GET /library/file/download on a raw socket whose reader drops the
bytes as they arrive, so that the client is not the bottleneck. A sampler reads the agent's
VmRSS every 10 ms during the transfer. Printed per size: the time, the throughput, the agent's
resident memory before, its highest sample during the transfer and its VmHWM after. Each size
gets an agent of its own, so one transfer's peak does not hide another's.

With --upload the same file is also sent back through POST /library/file/upload (multipart,
Content-Length known, written to a new name) and measured the same way.

The file is read from the page cache after it has been written (the warm case); the figures
measure the agent's own path, not the disk.

    /usr/bin/python3 bench/library_download.py --agent build/pemrox-agent --pack build/pemrox-pack
"""

from __future__ import annotations

import argparse
import os
import socket
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402

MIB = 1 << 20


def rss_kib(pid: int, key: str = "VmRSS") -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


class Sampler:
    """The highest VmRSS of a process while it runs."""

    def __init__(self, pid: int):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            self._stop.wait(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def write_file(path: Path, size: int) -> None:
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)
        f.write(block[: size % MIB])


def read_response(s: socket.socket) -> tuple[bytes, int]:
    """The head and the number of body bytes, dropping the body as it arrives."""
    buf = bytearray(4 * MIB)
    view = memoryview(buf)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    got = len(rest)
    while length is None or got < length:
        n = s.recv_into(view)
        if n == 0:
            break
        got += n
    return head, got


def download(port: int, path: Path) -> int:
    target = "/library/file/download?" + urllib.parse.urlencode({"path": str(path)})
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        head, got = read_response(s)
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head.decode(errors="replace"))
        return got


def upload(port: int, source: Path, folder: Path, name: str) -> None:
    boundary = "benchboundary7e3f"
    opening = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
               f"filename=\"{name}\"\r\n\r\n").encode()
    closing = f"\r\n--{boundary}--\r\n".encode()
    size = source.stat().st_size
    query = urllib.parse.urlencode({"directory": str(folder), "filename": name})
    head = (f"POST /library/file/upload?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {len(opening) + size + len(closing)}\r\nConnection: close\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port)) as s, open(source, "rb") as f:
        s.sendall(head.encode() + opening)
        s.sendfile(f)
        s.sendall(closing)
        answer, _ = read_response(s)
        if not answer.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(answer.decode(errors="replace"))


def measure(label: str, pid: int, size: int, work) -> None:
    before = rss_kib(pid)
    with Sampler(pid) as sampler:
        t0 = time.perf_counter()
        work()
        elapsed = time.perf_counter() - t0
    print(f"{label:8} {size // MIB:6d} MiB  {elapsed:7.2f} s  {size / elapsed / MIB:8.1f} MiB/s"
          f"   RSS before {before / 1024:6.1f} MiB, peak during {sampler.peak / 1024:6.1f} MiB,"
          f" VmHWM after {rss_kib(pid, 'VmHWM') / 1024:6.1f} MiB")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--pack", required=True)
    ap.add_argument("--sizes", default="64,256,1024", help="file sizes in MiB, comma-separated")
    ap.add_argument("--upload", action="store_true", help="also measure the upload")
    args = ap.parse_args()
    os.environ["PEMROX_AGENT_BIN"] = str(Path(args.agent).resolve())
    os.environ["PEMROX_PACK_BIN"] = str(Path(args.pack).resolve())

    with tempfile.TemporaryDirectory(prefix="pemrox-bench-download-") as scratch:
        for n, mib in enumerate(int(x) for x in args.sizes.split(",")):
            size = mib * MIB
            folder = helper.make_data_folder(Path(scratch) / f"data{n}")
            central = helper.Central()
            agent = helper.Agent(folder, central).start()
            try:
                source = folder / "storage" / "big.bin"
                write_file(source, size)
                measure("download", agent.pid, size,
                        lambda: download(agent.port, source) == size or sys.exit("short download"))
                if args.upload:
                    measure("upload", agent.pid, size,
                            lambda: upload(agent.port, source, folder / "storage", "copy.bin"))
                    if (folder / "storage" / "copy.bin").stat().st_size != size:
                        sys.exit("the uploaded copy differs in size")
            finally:
                agent.stop()
                central.close()


if __name__ == "__main__":
    main()
