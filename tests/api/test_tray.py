"""The tray icon, end to end: a virtual display (Xvfb), a private session bus, and the stand-in
StatusNotifierWatcher of sni_watcher.py in the role of the desktop panel (desktop.py). Skipped
where Xvfb, dbus-daemon or python3-dbus are not there, or the agent was built without its tray
plugin. The registration race of many starts is soaked by bench/tray_soak.py, not here."""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path

import pytest

from agent import binary, log_messages
from desktop import Desktop, missing_tools
from workflows import add_workflow, log_rows, ready_to_run, request_run, task, wait_until

ICON = Path(__file__).resolve().parents[2] / "assets" / "unnamed.ico"
TRAY_LINE = "트레이 아이콘이 종료되어 프로그램을 종료합니다."
INTERRUPTED = '{"type": "message", "message": "로컬 서버가 중단되었습니다."}'


def _missing() -> str | None:
    why = missing_tools()
    if why:
        return why
    if not (Path(binary("agent")).parent / "pemrox-tray.so").exists():
        return "the agent was built without its tray plugin"
    if os.environ.get("TSAN_OPTIONS"):
        # GLib and GTK run threads and locks of their own that the race detector cannot see into.
        return "the desktop's libraries are not built for the thread sanitizer"
    return None


pytestmark = pytest.mark.skipif(_missing() is not None, reason=_missing() or "")


@pytest.fixture
def desktop(tmp_path):
    d = Desktop(tmp_path)
    yield d
    d.close()


@pytest.fixture
def late_desktop(tmp_path):
    """A desktop whose panel (the watcher) is not there yet."""
    d = Desktop(tmp_path, watcher=False)
    yield d
    d.close()


def tray_agent(make_agent, desktop, args=(), icon=True, folder=None, start=True, env=None):
    a = make_agent(folder, start=False, args=args, env={**desktop.env(), **(env or {})})
    if icon:
        shutil.copy(ICON, a.folder / "unnamed.ico")
    return a.start() if start else a


def next_item(desktop, timeout=20):
    """(sender, path) of the next registration; AssertionError when none comes in time."""
    deadline = time.monotonic() + timeout
    while True:
        line = desktop.next_line(max(0.0, deadline - time.monotonic()))
        assert line is not None, "no tray item registered"
        if line.startswith("ITEM "):
            _, sender, path = line.split(" ", 2)
            return sender, path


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


def click(menu, entry: int) -> None:
    import dbus

    menu.Event(entry, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


def click_quit(menu, entries) -> None:
    """Clicks the quit item. The agent answers the click before it runs the item, but the bus may
    hand the answer on only after the process has gone: a click without a reply counts as
    delivered (the callers check that the agent ended)."""
    import dbus

    try:
        click(menu, entries["에이전트 종료"])
    except dbus.exceptions.DBusException as e:
        if e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
            raise


def quit_from_the_tray(desktop, sender, path):
    _, menu, entries = menu_of(desktop, sender, path)
    click_quit(menu, entries)


def test_item_registers_with_its_menu_stays_and_quit_ends_the_agent(make_agent, desktop):
    a = tray_agent(make_agent, desktop)
    sender, path = next_item(desktop)
    ident, menu, entries = menu_of(desktop, sender, path)
    assert ident == "Test"
    assert list(entries) == ["에이전트 열기", "에이전트 종료"]
    assert desktop.next_line(3) is None, "the item left the bus while the agent runs"
    assert a.running

    click_quit(menu, entries)
    assert a.proc.wait(10) == 0
    assert not (a.folder / "app.lock").exists()
    messages = log_messages(a.read_log())
    assert messages[-1] == TRAY_LINE
    assert "SHUTDOWN >> RPA 서버 종료" not in messages
    assert not [m for m in messages if m.startswith("[TRAY] ")]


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


def test_the_item_registers_when_the_watcher_comes_after_the_agent(make_agent, late_desktop):
    a = tray_agent(make_agent, late_desktop)
    time.sleep(1)  # the agent serves, with no panel to show its icon in
    late_desktop.start_watcher()
    sender, path = next_item(late_desktop, 10)
    ident, _, entries = menu_of(late_desktop, sender, path)
    assert (ident, list(entries)) == ("Test", ["에이전트 열기", "에이전트 종료"])
    assert a.get("/").status_code == 200
    assert not [m for m in log_messages(a.read_log()) if m.startswith("[TRAY] ")]


def test_the_item_registers_again_each_time_the_watcher_restarts(make_agent, desktop):
    a = tray_agent(make_agent, desktop)
    first = next_item(desktop)
    for _ in range(3):
        desktop.stop_watcher()
        time.sleep(0.3)  # the item is without a panel for a moment
        desktop.start_watcher()
        assert next_item(desktop, 10) == first  # the same connection and item
        assert desktop.next_line(1) is None  # once per watcher
    quit_from_the_tray(desktop, *first)  # the menu of the item as registered last
    assert a.proc.wait(10) == 0
    assert log_messages(a.read_log())[-1] == TRAY_LINE


def test_a_session_bus_that_ends_ends_only_the_tray(make_agent, desktop):
    a = tray_agent(make_agent, desktop)
    next_item(desktop)
    desktop.dbus.kill()
    desktop.dbus.wait()
    lines = wait_until(lambda: [m for m in log_messages(a.read_log()) if m.startswith("[TRAY] ")],
                       10, "a tray line")
    assert len(lines) == 1 and "session bus" in lines[0], lines
    time.sleep(1)
    assert a.running and a.get("/").status_code == 200


# Seconds after the run's request at which the tray's quit comes, for a step of 0.5 s: before,
# around and after the step's end, so that the run is caught running, finishing and finished.
QUIT_AFTER = [0.2, 0.45, 0.5, 0.55, 0.6, 0.7, 0.85, 1.2, 2.0]


def test_a_run_in_progress_when_the_tray_quits_is_finished_before_the_last_line_or_repaired(
        make_agent, desktop, central, fake_browser):
    central.reply("/console", 200, {"status": True})  # the start-up probe passes at once
    env = {"PATH": f"{fake_browser[0]}:/usr/bin:/bin"}
    a = tray_agent(make_agent, desktop, env=env)
    ready_to_run(a, central)
    task(a, "slow", "import time; time.sleep(0.5); return 'done'")
    add_workflow(a, "wf", "slow")
    for n, after in enumerate(QUIT_AFTER, 1):
        if n > 1:
            a.start()
        item = next_item(desktop)
        assert request_run(a, "wf").json()["status"] is True
        time.sleep(after)
        quit_from_the_tray(desktop, *item)
        assert a.proc.wait(15) == 0
        messages = log_messages(a.read_log())
        assert messages[-1] == TRAY_LINE, f"lines after the tray's last line: {messages[-5:]}"
        row = log_rows(a, "wf")[-1]
        finished_runs = sum(r["status"] in ("success", "error") for r in log_rows(a, "wf"))
        stats = [m for m in messages if m.startswith("[STATS] Updated workflow wf: ")]
        if row["status"] == "run":  # interrupted: no line of its finish, the next start repairs
            assert not stats, stats
            repair = make_agent(a.folder, args=("--dev",))
            row = log_rows(repair, "wf")[-1]
            assert (row["status"], row["output"]) == ("error", INTERRUPTED), row
            assert [w[:2] for w in repair.query("SELECT is_locked, lock_session FROM worker")] \
                == [(0, None)]
            repair.stop()
        else:  # finished: its statistics line came before the last line
            assert row["finished_at"], row
            assert stats and f"runs={finished_runs}," in stats[-1], stats
        # Each start appends to app.log: the next round reads its own lines after this mark.
        (a.folder / "app.log").rename(a.folder / f"app.{n}.log")
