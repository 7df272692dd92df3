#!/usr/bin/python3
"""The agent's cost of 10,000 registered schedules, against an agent with none, side by side.

Two data folders get the same workflow; one also gets 10,000 active schedules (daily, weekly,
monthly and crontab rows, none due in the next hours) written into data.db before the start. Both
agents start with --dev and stand-in central addresses (nothing leaves the machine). Printed:

- the time from exec to the first answer of GET / (the schedules are registered before it);
- the span of the registration lines on standard output (first to last "스케줄 등록 완료");
- CPU time (user + system, /proc/PID/stat) of each agent over 60 s of idling, run at once;
- VmRSS after the idle period.

    /usr/bin/python3 bench/schedule_idle.py --agent build/pemrox-agent --pack build/pemrox-pack
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import re
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "api"))

import agent as helper  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})\] 스케줄 등록 완료")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def fill(folder: Path, count: int) -> None:
    """Creates the tables by one short start, then writes the workflow and `count` schedules."""
    a = helper.Agent(folder).start()
    a.stop()
    far = (helper.kst_now() + dt.timedelta(hours=6)).hour  # no daily/weekly row due soon
    con = sqlite3.connect(folder / "data.db")
    con.execute("INSERT INTO workflow (workflow_id, type, name, scripts) VALUES "
                "('wf', 'local', 'W', 'hello')")
    kinds = ["daily", "weekly", "monthly", "cron"]
    rows = []
    for i in range(count):
        kind = kinds[i % 4]
        rows.append(("wf", kind, far, i % 60, '"1,3,5"', 31 if i % 8 == 2 else None,
                     f"{i % 60} {far} 1 1 *"))
    con.executemany("INSERT INTO schedule (workflow_id, is_active, frequency, run_hour, "
                    "run_minute, day_of_week, day_of_month, cron_expr) "
                    "VALUES (?, 1, ?, ?, ?, ?, ?, ?)", rows)
    con.commit()
    con.close()


def main() -> None:
    p = argparse.ArgumentParser()
    helper.add_binary_arguments(p)
    p.add_argument("--schedules", type=int, default=10000)
    p.add_argument("--idle", type=float, default=60.0)
    args = p.parse_args()
    helper.use_binaries(args)

    with tempfile.TemporaryDirectory() as scratch:
        central = helper.Central()
        agents = {}
        for name, count in (("none", 0), ("many", args.schedules)):
            folder = helper.make_data_folder(Path(scratch) / name)
            fill(folder, count)
            a = helper.Agent(folder, central)
            t = time.monotonic()
            a.start()
            agents[name] = (a, time.monotonic() - t)
        print(f"schedules: {args.schedules}")
        for name, (a, took) in agents.items():
            stamps = [dt.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
                      for m in map(STAMP.match, a.stdout_text().splitlines()) if m]
            span = (stamps[-1] - stamps[0]).total_seconds() * 1000 if stamps else 0.0
            print(f"  {name:5}: exec to first answer {took * 1000:8.1f} ms, "
                  f"{len(stamps)} registration lines over {span:7.1f} ms")
        before = {n: cpu_seconds(a.pid) for n, (a, _) in agents.items()}
        time.sleep(args.idle)
        for name, (a, _) in agents.items():
            used = cpu_seconds(a.pid) - before[name]
            print(f"  {name:5}: CPU over {args.idle:.0f} s idle {used * 1000:7.1f} ms, "
                  f"VmRSS {rss_kib(a.pid) / 1024:6.1f} MiB")
        for a, _ in agents.values():
            a.stop()
        central.close()


if __name__ == "__main__":
    main()
