"""The Windows agent under Wine, driven from Linux (make test-windows).

The agent is build-windows/pemrox-agent.exe (PEMROX_WINDOWS_AGENT_EXE) started with `wine` in a
Wine prefix of the build folder (PEMROX_WINEPREFIX); its data folders are made by the Linux
pemrox-pack (PEMROX_PACK_BIN): the formats are the same. The helpers are those of the black-box
suites (tests/api/agent.py).
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "api"))

import agent as agent_mod  # noqa: E402

# The recording xdg-open of the black-box suites, taken from their conftest as it is.
_api_found = importlib.util.spec_from_file_location(
    "api_conftest", Path(__file__).resolve().parent.parent / "api" / "conftest.py")
_api_conftest = importlib.util.module_from_spec(_api_found)
_api_found.loader.exec_module(_api_conftest)
fake_browser = _api_conftest.fake_browser


def windows_path(path: Path) -> str:
    """The name Wine gives a Linux path (the Z: drive is the file system's root)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def wineserver_pid(prefix: str):
    """The wineserver of `prefix` (it works in a folder named after the prefix's device and
    inode), or None when none runs."""
    st = os.stat(prefix)
    folder = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            if (Path(entry.path, "comm").read_text().strip().startswith("wineserver")
                    and os.path.basename(os.readlink(Path(entry.path, "cwd"))) == folder):
                return int(entry.name)
        except OSError:
            continue
    return None


class WineAgent(agent_mod.Agent):
    """An Agent whose process is pemrox-agent.exe under Wine."""

    def environment(self) -> dict[str, str]:
        env = super().environment()
        env["WINEPREFIX"] = os.environ["PEMROX_WINEPREFIX"]
        env["WINEDEBUG"] = "-all"
        return env

    def command(self) -> list[str]:
        return [shutil.which("wine"), os.environ["PEMROX_WINDOWS_AGENT_EXE"], *self.args]

    def owns_listening_socket(self):
        # Wine's sockets are made and held by the prefix's wineserver, which the agent did not
        # start: its socket counts as the agent's own.
        if agent_mod.listens_on(self.proc.pid, self.port):
            return True
        server = wineserver_pid(os.environ["PEMROX_WINEPREFIX"])
        return None if server is None else agent_mod.listens_on(server, self.port)

    def windows_pid(self) -> int:
        """The agent's process id as Windows gives it (the lock file names it)."""
        return int((self.folder / "app.lock").read_text().strip())

    def ask_to_stop(self, timeout: float = 30) -> int:
        """`taskkill /PID n` without /F, as a user or the system asks a program to end; answers
        the exit status."""
        done = subprocess.run([shutil.which("wine"), "taskkill", "/pid", str(self.windows_pid())],
                              env=self.environment(), capture_output=True, timeout=60)
        log = self.folder / "app.log"
        assert done.returncode == 0, (done.stdout + done.stderr).decode(errors="replace") + \
            (log.read_text("utf-8", "replace")[-2000:] if log.exists() else "")
        return self.proc.wait(timeout)


@pytest.fixture(scope="session", autouse=True)
def _wine():
    if not shutil.which("wine"):
        pytest.skip("wine is not installed")
    exe = os.environ.get("PEMROX_WINDOWS_AGENT_EXE", "")
    if not os.path.isfile(exe):
        pytest.exit(f"PEMROX_WINDOWS_AGENT_EXE must name pemrox-agent.exe (got {exe!r})", 4)
    if not os.environ.get("PEMROX_WINEPREFIX"):
        pytest.exit("PEMROX_WINEPREFIX must name the Wine prefix to use", 4)
    # Wine's null display driver, set before any window is made in the prefix.
    subprocess.run([str(Path(__file__).resolve().parents[2] / "scripts" / "wine-prefix.sh"),
                    os.environ["PEMROX_WINEPREFIX"]], check=True, timeout=300)
    agent_mod.binary("pack")


@pytest.fixture
def make_agent(tmp_path, fake_browser):
    """make_agent(folder=None, *, start=True, args=("--dev",), env=None, port=None): a WineAgent
    on a fresh data folder (or `folder`), with a recording xdg-open first on its PATH (Wine's
    browser opener calls it); every agent made is ended with the test."""
    made: list[WineAgent] = []
    bin_dir, _ = fake_browser

    def factory(folder=None, *, start=True, env=None, **kw) -> WineAgent:
        folder = folder or tmp_path / f"data{len(made)}"
        if not (Path(folder) / "keys").exists():
            agent_mod.make_data_folder(folder)
        a = WineAgent(folder, env={"PATH": f"{bin_dir}:/usr/bin:/bin", **(env or {})}, **kw)
        made.append(a)
        if start:
            a.start(timeout=60)
        return a

    yield factory
    for a in made:
        a.kill()
