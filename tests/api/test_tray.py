"""The tray icon, end to end: a virtual display (Xvfb), a private session bus, and this test in
the role of the desktop panel's StatusNotifierWatcher. Skipped where Xvfb, dbus-daemon or
python3-dbus are not there, or the agent was built without its tray plugin."""

from __future__ import annotations

import os
import select
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from agent import binary, log_messages

ICON = Path(__file__).resolve().parents[2] / "assets" / "unnamed.ico"
TRAY_LINE = "트레이 아이콘이 종료되어 프로그램을 종료합니다."


def _missing() -> str | None:
    for tool in ("Xvfb", "dbus-daemon"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    try:
        import dbus  # noqa: F401
        from gi.repository import GLib  # noqa: F401
    except ImportError as e:
        return f"python3-dbus / python3-gi missing: {e}"
    if not (Path(binary("agent")).parent / "pemrox-tray.so").exists():
        return "the agent was built without its tray plugin"
    if os.environ.get("TSAN_OPTIONS"):
        # GLib and GTK run threads and locks of their own that the race detector cannot see into.
        return "the desktop's libraries are not built for the thread sanitizer"
    return None


pytestmark = pytest.mark.skipif(_missing() is not None, reason=_missing() or "")


class Desktop:
    """Xvfb, a session bus and the stand-in watcher; stopped in reverse order."""

    def __init__(self, tmp: Path):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp",
                                      "-screen", "0", "640x480x24"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.display = ":" + self._read_line(r, 20)
        os.close(r)
        socket = tmp / "bus"
        self.bus_address = f"unix:path={socket}"
        self.dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      f"--address={self.bus_address}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not socket.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.watcher = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("sni_watcher.py")), self.bus_address],
            stdout=subprocess.PIPE, text=True)
        assert self.next_line(10) == "READY"

    @staticmethod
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

    def next_line(self, timeout: float) -> str | None:
        """The watcher's next line, or None when none comes in time."""
        if select.select([self.watcher.stdout], [], [], timeout)[0]:
            return self.watcher.stdout.readline().strip()
        return None

    def env(self) -> dict[str, str]:
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address}

    def close(self):
        for p in (self.watcher, self.dbus, self.xvfb):
            p.kill()
            p.wait()


@pytest.fixture
def desktop(tmp_path):
    d = Desktop(tmp_path)
    yield d
    d.close()


def tray_agent(make_agent, desktop, args=(), icon=True):
    a = make_agent(start=False, args=args, env=desktop.env())
    if icon:
        shutil.copy(ICON, a.folder / "unnamed.ico")
    return a.start()


def menu_of(desktop, sender: str, path: str):
    import dbus

    bus = dbus.bus.BusConnection(desktop.bus_address)
    item = bus.get_object(sender, path)
    props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    ident = str(props.Get("org.kde.StatusNotifierItem", "Id"))
    menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
    menu = dbus.Interface(bus.get_object(sender, menu_path), "com.canonical.dbusmenu")
    _, (_, _, children) = menu.GetLayout(0, -1, [])
    entries = {str(child[1].get("label", "")): int(child[0]) for child in children}
    return ident, menu, entries


def test_item_registers_with_its_menu_and_quit_ends_the_agent(make_agent, desktop):
    a = tray_agent(make_agent, desktop)
    line = desktop.next_line(20)
    assert line and line.startswith("ITEM "), f"no tray item registered; log: {a.read_log()[-5:]}"
    _, sender, path = line.split(" ", 2)
    ident, menu, entries = menu_of(desktop, sender, path)
    assert ident == "Test"
    assert list(entries) == ["에이전트 열기", "에이전트 종료"]

    import dbus
    menu.Event(entries["에이전트 종료"], "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(0))
    assert a.proc.wait(10) == 0
    assert not (a.folder / "app.lock").exists()
    messages = log_messages(a.read_log())
    assert messages[-1] == TRAY_LINE
    assert "SHUTDOWN >> RPA 서버 종료" not in messages


def test_dev_mode_shows_no_item(make_agent, desktop):
    a = tray_agent(make_agent, desktop, args=("--dev",))
    assert desktop.next_line(3) is None
    assert a.get("/").status_code == 200


def test_a_missing_icon_ends_only_the_tray(make_agent, desktop):
    a = tray_agent(make_agent, desktop, icon=False)
    assert desktop.next_line(3) is None
    assert a.get("/").status_code == 200
    tray_lines = [m for m in log_messages(a.read_log()) if m.startswith("[TRAY] ")]
    assert len(tray_lines) == 1 and "unnamed.ico" in tray_lines[0]
