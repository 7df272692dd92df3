#!/usr/bin/python3
"""Time of GET /workflow/requirements for a five-step workflow, against the real agent.

Five script packages, each with a sealed require.py.enc declaring three parameters and one pip
package, make one workflow. Every listing runs ten declaration reads (parameters and packages of
each package), each in a fresh interpreter. For scale, the bare start of the same interpreter
(`python -c pass`) is measured in the same run, alternating with the requests.

    /usr/bin/python3 bench/runner_requirements.py --agent build/pemrox-agent \
        --pack build/pemrox-pack [--runs 30]
"""

from __future__ import annotations

import argparse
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

PYTHON = "/usr/bin/python3"

DECLARATION = """
def run():
    return {{
        'region_{n}': {{'type': 'select', 'options': ['a', 'b'], 'description': '지역'}},
        'limit_{n}': 10,
        'note_{n}': {{'type': 'text', 'optional': True}},
        '__pip_packages__': ['package_{n}>=1'],
    }}
"""


def seal(pack: str, folder: Path, command: str, source: str) -> None:
    package = folder / "scripts" / command
    package.mkdir(parents=True, exist_ok=True)
    plain = folder.parent / f"{command}.py"
    plain.write_text(source, "utf-8")
    subprocess.run([pack, "seal", str(folder / "keys"), str(plain),
                    str(package / "require.py.enc")], check=True, capture_output=True)
    plain.unlink()


def median_ms(samples: list[float]) -> str:
    ordered = sorted(samples)
    p10 = ordered[len(ordered) // 10]
    p90 = ordered[(len(ordered) * 9) // 10]
    return f"median {statistics.median(ordered):7.2f} ms   p10 {p10:7.2f}   p90 {p90:7.2f}"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    os.environ["PEMROX_AGENT_BIN"] = os.path.abspath(args.agent)
    os.environ["PEMROX_PACK_BIN"] = os.path.abspath(args.pack)

    with tempfile.TemporaryDirectory(prefix="pemrox-bench-") as scratch:
        folder = helper.make_data_folder(Path(scratch) / "data")
        commands = [f"step_{n}" for n in range(5)]
        for n, command in enumerate(commands):
            seal(args.pack, folder, command, DECLARATION.format(n=n))
        agent = helper.Agent(folder, None).start()
        try:
            agent.query("INSERT INTO workflow (workflow_id, type, name, scripts) "
                        "VALUES ('bench', 'local', 'bench', ?)", ", ".join(commands))
            answer = agent.get("/workflow/requirements", params={"workflow_id": "bench"}).json()
            assert answer["count"] == 15 and len(answer["packages"]) == 5, answer
            listing, bare = [], []
            for _ in range(args.runs):
                t = time.perf_counter()
                r = agent.get("/workflow/requirements", params={"workflow_id": "bench"})
                listing.append((time.perf_counter() - t) * 1000)
                assert r.status_code == 200
                t = time.perf_counter()
                subprocess.run([PYTHON, "-c", "pass"], check=True)
                bare.append((time.perf_counter() - t) * 1000)
        finally:
            agent.stop()
    print(f"GET /workflow/requirements, 5 steps  {median_ms(listing)}   (n={args.runs})")
    print(f"bare start {PYTHON} -c pass  {median_ms(bare)}")
    print(f"listing / bare start: {statistics.median(listing) / statistics.median(bare):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
