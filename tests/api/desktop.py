"""A desktop session for the tray: a virtual display (Xvfb), a private session bus and the
stand-in StatusNotifierWatcher of sni_watcher.py in the role of the panel. Used by test_tray.py
and bench/tray_soak.py.

    d = Desktop(tmp)              # display, bus and watcher (watcher=False: none yet)
    env = d.env()                 # DISPLAY and DBUS_SESSION_BUS_ADDRESS for the agent
    d.next_line(10)               # "ITEM <sender> <service>", "GONE <sender>" or None
    d.stop_watcher(); d.start_watcher()
    d.close()
"""

from __future__ import annotations

import os
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

WATCHER = Path(__file__).with_name("sni_watcher.py")


def missing_tools() -> Optional[str]:
    """Why a desktop cannot be made here, or None."""
    for tool in ("Xvfb", "dbus-daemon"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    try:
        import dbus  # noqa: F401
        from gi.repository import GLib  # noqa: F401
    except ImportError as e:
        return f"python3-dbus / python3-gi missing: {e}"
    return None


def _read_line(fd: int, timeout: float) -> str:
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0, "Xvfb did not start"
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 64)
            assert chunk, "Xvfb ended"
            data += chunk
    return data.decode().strip()


class Desktop:
    """Xvfb, a session bus and (unless watcher=False) the stand-in watcher; close() stops them in
    reverse order."""

    def __init__(self, tmp: Path, watcher: bool = True):
        self.watcher: Optional[subprocess.Popen] = None
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp",
                                      "-screen", "0", "640x480x24"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            self.display = ":" + _read_line(r, 20)
        finally:
            os.close(r)
        socket = Path(tmp) / "bus"
        self.bus_address = f"unix:path={socket}"
        self.dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      f"--address={self.bus_address}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not socket.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        if watcher:
            self.start_watcher()

    def start_watcher(self) -> None:
        """Starts the stand-in watcher and waits until it owns its name."""
        assert self.watcher is None, "the watcher is already running"
        self.watcher = subprocess.Popen([sys.executable, str(WATCHER), self.bus_address],
                                        stdout=subprocess.PIPE)
        self._pending = b""
        assert self.next_line(10) == "READY"

    def stop_watcher(self) -> None:
        """Kills the watcher: its name leaves the bus with it."""
        if self.watcher:
            self.watcher.kill()
            self.watcher.wait()
            self.watcher.stdout.close()
            self.watcher = None

    def next_line(self, timeout: float) -> Optional[str]:
        """The watcher's next line, or None when none comes in time (or the watcher has ended)."""
        deadline = time.monotonic() + timeout
        fd = self.watcher.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode().strip()

    def env(self) -> dict[str, str]:
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address}

    def close(self) -> None:
        self.stop_watcher()
        for p in (self.dbus, self.xvfb):
            p.kill()
            p.wait()
