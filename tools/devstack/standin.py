#!/usr/bin/python3
"""Runs the stand-in central server and the development console on this computer.

    /usr/bin/python3 tools/devstack/standin.py --pack build/pemrox-pack --keys demo/keys \\
        --work build/devstack

seals the samples of examples/ with the agent's keys (into --work), then serves the central side
on 127.0.0.1:8000 and the console on 127.0.0.1:3000 until SIGINT or SIGTERM. One line
"devstack ready: central=URL console=URL" on standard output tells that both answer.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import central  # noqa: E402
import examples  # noqa: E402


def main(argv: list[str]) -> int:
    top = HERE.parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8000, help="central server port")
    ap.add_argument("--console-port", type=int, default=3000)
    ap.add_argument("--agent-url", default="http://127.0.0.1:8008")
    ap.add_argument("--pack", type=Path, required=True, help="the pemrox-pack binary")
    ap.add_argument("--keys", type=Path, required=True, help="the agent's keys folder")
    ap.add_argument("--examples", type=Path, default=top / "examples")
    ap.add_argument("--console-dir", type=Path, default=HERE / "console")
    ap.add_argument("--work", type=Path, required=True,
                    help="folder for the sealed archives, wheels and the stand-in's state")
    ap.add_argument("--workers", type=int, default=2, help="local worker slots granted")
    ap.add_argument("--ready-file", type=Path,
                    help="written with the two addresses once both servers listen")
    args = ap.parse_args(argv)

    samples = examples.seal_samples(args.pack, args.keys, args.examples, args.work / "packages")
    wheels = args.work / "wheels"
    examples.build_wheels(args.examples, wheels)
    standin = central.StandIn(central.local_workers(args.workers), samples=samples,
                              wheels=wheels, console_dir=args.console_dir,
                              agent_url=args.agent_url, state_file=args.work / "state.json")
    servers = [central.make_server(standin, "central", args.host, args.port),
               central.make_server(standin, "console", args.host, args.console_port)]
    for s in servers:
        central.serve_in_background(s)
    console_url = f"http://{args.host}:{servers[1].server_address[1]}"
    ready = f"central={standin.central_url} console={console_url}"
    if args.ready_file:
        args.ready_file.write_text(ready + "\n", "utf-8")
    print(f"devstack ready: {ready} samples={len(samples)}", flush=True)

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    for s in servers:
        s.shutdown()
        s.server_close()
    if args.ready_file:
        args.ready_file.unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
