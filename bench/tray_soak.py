#!/usr/bin/python3
"""Soak of the tray icon's registration: many agent starts in one desktop session.

One virtual display (Xvfb), one private session bus and the stand-in StatusNotifierWatcher of
tests/api/sni_watcher.py serve every start. Each start launches the agent (not --dev, so it shows
its icon) on one data folder, waits up to --wait seconds for the item to register with the
watcher, then watches --hold seconds more for the item's bus connection to end while the agent
runs on, and stops the agent with SIGTERM. Counted per start:

- registered: the item registered and was still there at the end of the hold;
- never registered: no registration within --wait;
- left: registered, then its connection left the bus during the hold;
- GLib criticals: a "GLib-GIO-CRITICAL" line in the agent's standard output or error;
- tray lines: a "[TRAY]" line in app.log (the tray ended with a reason);

and the time from exec to the registration (median, max, how many took over a second).

With --late the watcher is started --late seconds after the agent (the panel coming up after it).

    /usr/bin/python3 bench/tray_soak.py --agent build/pemrox-agent --pack build/pemrox-pack \
        [--starts 200] [--wait 8] [--hold 2] [--late 0]
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402
from desktop import Desktop, missing_tools  # noqa: E402

ICON = HERE.parent / "assets" / "unnamed.ico"


def fake_xdg_open(folder: Path) -> Path:
    """A bin folder whose xdg-open does nothing: the console window of each start goes nowhere."""
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "xdg-open"
    script.write_text("#!/bin/sh\nexit 0\n")
    script.chmod(0o755)
    return folder


def text_from(path: Path, offset: int) -> str:
    if not path.exists():
        return ""
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def size(path: Path) -> int:
    return path.stat().st_size if path.exists() else 0


def one_start(desktop: Desktop, a: helper.Agent, args) -> dict:
    log, err = a.folder / "app.log", a.output_dir / "stderr.txt"
    log_at, err_at = size(log), size(err)
    a.launch()
    if args.late:
        time.sleep(args.late)
        desktop.start_watcher()
    sender = None
    left = False
    launched = time.monotonic()
    deadline = launched + args.wait
    while sender is None and time.monotonic() < deadline:
        line = desktop.next_line(max(0.0, deadline - time.monotonic()))
        if line and line.startswith("ITEM "):
            sender = line.split(" ")[1]
    took = time.monotonic() - launched if sender else None
    if sender:
        deadline = time.monotonic() + args.hold
        while not left and time.monotonic() < deadline:
            line = desktop.next_line(max(0.0, deadline - time.monotonic()))
            left = line == f"GONE {sender}"
    running = a.running
    a.stop()
    if args.late:
        desktop.stop_watcher()
    else:  # the stopped agent's departure line
        while desktop.next_line(0.2):
            pass
    output = text_from(a.folder / "console_output.txt", 0) + text_from(err, err_at)
    return {
        "registered": bool(sender) and not left,
        "never registered": not sender,
        "left": left,
        "agent ended by itself": not running,
        "GLib criticals": "GLib-GIO-CRITICAL" in output,
        "tray lines": "[TRAY]" in text_from(log, log_at),
        "took": took,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    helper.add_binary_arguments(parser)
    parser.add_argument("--starts", type=int, default=200)
    parser.add_argument("--wait", type=float, default=8.0, help="seconds for the registration")
    parser.add_argument("--hold", type=float, default=2.0, help="seconds the item must stay")
    parser.add_argument("--late", type=float, default=0.0,
                        help="start the watcher this many seconds after the agent")
    args = parser.parse_args()
    helper.use_binaries(args)
    why = missing_tools()
    if why:
        print(f"cannot soak the tray: {why}", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory(prefix="tray-soak-") as scratch:
        scratch = Path(scratch)
        central = helper.Central()
        central.reply("/console", 200, {"status": True})  # the start-up probe passes at once
        desktop = Desktop(scratch, watcher=not args.late)
        try:
            folder = helper.make_data_folder(scratch / "data")
            shutil.copy(ICON, folder / "unnamed.ico")
            env = {**desktop.env(), "PATH": f"{fake_xdg_open(scratch / 'bin')}:/usr/bin:/bin"}
            a = helper.Agent(folder, central, args=(), env=env)
            totals: Counter[str] = Counter()
            took: list[float] = []
            bad: list[int] = []
            for n in range(1, args.starts + 1):
                result = one_start(desktop, a, args)
                if result["took"] is not None:
                    took.append(result.pop("took"))
                result.pop("took", None)
                totals.update(k for k, v in result.items() if v)
                if not result["registered"] or result["GLib criticals"]:
                    bad.append(n)
                if n % 20 == 0:
                    print(f"  {n} starts: {dict(totals)}", flush=True)
        finally:
            desktop.close()
            central.close()
    print(f"starts: {args.starts}" + (f" (watcher {args.late} s after the agent)" if args.late
                                       else ""))
    for key in ("registered", "never registered", "left", "agent ended by itself",
                "GLib criticals", "tray lines"):
        print(f"  {key}: {totals[key]}")
    if took:
        took.sort()
        print(f"  seconds from exec to the registration: median {statistics.median(took):.2f}, "
              f"max {took[-1]:.2f}; over 1 s: {sum(t > 1 for t in took)}")
    if bad:
        print(f"  starts without a lasting item or with a critical: {bad}")
    return 0 if totals["registered"] == args.starts else 1


if __name__ == "__main__":
    sys.exit(main())
