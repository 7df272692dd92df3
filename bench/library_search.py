#!/usr/bin/python3
"""Library search over a large tree.

Builds a tree of --files files (default 100,000) under the storage folder of a fresh data folder:
10 x 10 x 10 nested folders, the files spread evenly over the 1,000 leaves, names in mixed case,
one file in a thousand named "...NeedLe...". Then starts the agent (--dev, free port) and times
GET /library/file/search over the whole storage folder for:
  - a rare query ("needle": one match per thousand files),
  - a query no file matches,
  - the empty query (every file matches, so the answer lists the whole tree).
Each query runs --runs times (after one warm-up run, so the tree is in the page cache); printed
are the median, min and max wall time, the number of matches and the answer's size, and the
agent's peak resident memory (VmHWM) at the end.

    /usr/bin/python3 bench/library_search.py --agent build/pemrox-agent --pack build/pemrox-pack
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import requests

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402


def vm(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def build_tree(storage: Path, files: int) -> None:
    leaves = [storage / "tree" / f"Dir{a}" / f"sub_{b}" / f"LEAF-{c}"
              for a in range(10) for b in range(10) for c in range(10)]
    for leaf in leaves:
        leaf.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        name = f"Report_{i:06d}_NeedLe.TXT" if i % 1000 == 7 else f"Data_{i:06d}_Sample.csv"
        (leaves[i % len(leaves)] / name).write_bytes(b"x" * (i % 97))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--pack", required=True)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.environ["PEMROX_AGENT_BIN"] = str(Path(args.agent).resolve())
    os.environ["PEMROX_PACK_BIN"] = str(Path(args.pack).resolve())

    with tempfile.TemporaryDirectory(prefix="pemrox-bench-search-") as scratch:
        folder = helper.make_data_folder(Path(scratch) / "data")
        started = time.monotonic()
        build_tree(folder / "storage", args.files)
        print(f"tree of {args.files} files built in {time.monotonic() - started:.1f} s")
        central = helper.Central()
        agent = helper.Agent(folder, central).start()
        try:
            with requests.Session() as s:
                for query in ("needle", "no-such-name", ""):
                    url = agent.url("/library/file/search")
                    params = {"directory": "storage", "query": query}
                    s.get(url, params=params, timeout=600).raise_for_status()  # warm-up
                    times = []
                    for _ in range(args.runs):
                        t0 = time.perf_counter()
                        r = s.get(url, params=params, timeout=600)
                        times.append(time.perf_counter() - t0)
                        r.raise_for_status()
                    matches = len(r.json()["matches"])
                    print(f"query {query!r:16} matches {matches:7d}  answer {len(r.content) / 1e6:7.2f} MB"
                          f"  median {statistics.median(times) * 1000:8.1f} ms"
                          f"  (min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f})")
            print(f"agent peak resident memory (VmHWM): {vm(agent.pid, 'VmHWM') / 1024:.1f} MiB")
        finally:
            agent.stop()
            central.close()


if __name__ == "__main__":
    main()
