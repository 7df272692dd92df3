"""The demo stack of `make run` (scripts/run-demo.sh): the three ports from its settings, and every
way of stopping it ending all three: the script's own stop (`make stop`) for a stack started in
the background, and SIGINT sent to make's process alone."""

from __future__ import annotations

import os
import random
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
import requests

TOP = Path(__file__).resolve().parents[2]
SCRIPT = TOP / "scripts" / "run-demo.sh"

for _var in ("NO_PROXY", "no_proxy"):
    os.environ[_var] = ",".join(filter(None, [os.environ.get(_var), "127.0.0.1", "localhost"]))


def binaries() -> tuple[str, str]:
    found = tuple(os.environ.get(v) for v in ("PEMROX_AGENT_BIN", "PEMROX_PACK_BIN"))
    if not all(p and os.access(p, os.X_OK) for p in found):
        pytest.exit("PEMROX_AGENT_BIN and PEMROX_PACK_BIN must name the built binaries",
                    returncode=4)
    return found


def free_ports(n: int) -> list[int]:
    """n distinct ports free on every interface, below the ephemeral range."""
    ports: list[int] = []
    while len(ports) < n:
        port = random.randrange(10000, 30000)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        if port not in ports:
            ports.append(port)
    return ports


def listening(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Demo:
    """One demo folder and build folder (the built binaries linked into it), on free ports."""

    def __init__(self, tmp: Path):
        agent, pack = binaries()
        self.build = tmp / "build"
        self.build.mkdir()
        os.symlink(agent, self.build / "pemrox-agent")
        os.symlink(pack, self.build / "pemrox-pack")
        self.folder = tmp / "demo"
        self.agent_port, self.central_port, self.console_port = free_ports(3)
        self.output = tmp / "demo-output.txt"
        self.proc: subprocess.Popen | None = None

    @property
    def ports(self) -> list[int]:
        return [self.agent_port, self.central_port, self.console_port]

    def env(self) -> dict[str, str]:
        return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(self.build),
                "DEMO_DIR": str(self.folder), "DEMO_AGENT_PORT": str(self.agent_port),
                "DEMO_CENTRAL_PORT": str(self.central_port),
                "DEMO_CONSOLE_PORT": str(self.console_port)}

    def launch(self, args: list[str]) -> subprocess.Popen:
        """Starts `args` in the background: a session of its own, no terminal, no input."""
        with open(self.output, "ab") as out:
            self.proc = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        return self.proc

    def wait_serving(self, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while not all(listening(p) for p in self.ports):
            assert self.proc.poll() is None, self.output.read_text()
            assert time.monotonic() < deadline, self.output.read_text()
            time.sleep(0.1)
        while True:  # the agent listens only once its start-up is done
            try:
                if requests.get(f"http://127.0.0.1:{self.agent_port}/", timeout=2).ok:
                    return
            except requests.RequestException:
                pass
            assert time.monotonic() < deadline, self.output.read_text()
            time.sleep(0.1)

    def stop_script(self) -> subprocess.CompletedProcess:
        return subprocess.run([str(SCRIPT), "--stop"], env=self.env(), capture_output=True,
                              text=True, timeout=60)

    def assert_all_ended(self, timeout: float = 30) -> None:
        self.proc.wait(timeout)
        deadline = time.monotonic() + timeout
        while any(listening(p) for p in self.ports) or group_alive(self.proc.pid):
            assert time.monotonic() < deadline, (
                [p for p in self.ports if listening(p)], self.output.read_text())
            time.sleep(0.1)
        assert not (self.folder / "run-demo.pid").exists()
        log = (self.folder / "app.log").read_text("utf-8").splitlines()
        assert log[-1].endswith("INFO: RPA서버 완전종료"), log[-3:]

    def kill(self) -> None:
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def group_alive(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


@pytest.fixture
def demo(tmp_path):
    d = Demo(tmp_path)
    yield d
    d.kill()


def test_the_stack_takes_its_ports_from_the_settings_and_its_stop_ends_it(demo):
    demo.launch([str(SCRIPT), str(demo.build)])
    demo.wait_serving()
    agent = f"http://127.0.0.1:{demo.agent_port}"
    console = f"http://127.0.0.1:{demo.console_port}"
    central = f"http://127.0.0.1:{demo.central_port}"
    # The console is told where the agent and the stand-in are, and the agent answers it there.
    assert requests.get(console + "/config.json", timeout=5).json() == {
        "agent": agent, "central": central}
    assert requests.get(agent + "/workflow", headers={"Origin": console}, timeout=5).ok
    # The agent's central calls reach the stand-in on its port: the console's sign-in registers
    # the workers the stand-in granted.
    signed = requests.post(console + "/central/login", json={"username": "demo"}, timeout=10)
    assert signed.ok and signed.json()["status"] is True, signed.text
    assert f"pemrox-agent: serving {agent}/" in demo.output.read_text()
    # A second stack on the same folder is refused and leaves the first alone.
    second = subprocess.run([str(SCRIPT), str(demo.build)], env=demo.env(), capture_output=True,
                            text=True, timeout=30)
    assert second.returncode == 1 and f"(process {demo.proc.pid})" in second.stderr
    assert all(listening(p) for p in demo.ports)

    stopped = demo.stop_script()
    assert stopped.returncode == 0 and f"process {demo.proc.pid}" in stopped.stdout, stopped
    demo.assert_all_ended()
    again = demo.stop_script()
    assert again.returncode == 0 and "no demo stack runs" in again.stdout


def test_sigint_to_makes_process_alone_ends_the_stack(demo):
    """SIGINT that reaches make alone (not its whole process group, as a terminal's Ctrl-C
    does): make passes it on to nobody and waits for its recipe, which notices and ends."""
    demo.launch(["make", "-s", "-C", str(TOP), "-o", "build", "run", f"BUILD_DIR={demo.build}"])
    demo.wait_serving()
    demo.proc.send_signal(signal.SIGINT)
    demo.assert_all_ended()
    assert demo.proc.returncode != 0


def test_sigterm_to_make_ends_the_stack(demo):
    demo.launch(["make", "-s", "-C", str(TOP), "-o", "build", "run", f"BUILD_DIR={demo.build}"])
    demo.wait_serving()
    demo.proc.send_signal(signal.SIGTERM)
    demo.assert_all_ended()


@pytest.mark.parametrize("case", ["other-start-time", "not-the-script", "garbage", "empty"])
def test_stop_never_signals_a_process_that_is_not_the_stack(demo, case):
    demo.folder.mkdir()
    bystander = subprocess.Popen(["sleep", "60"])
    try:
        fields = Path(f"/proc/{bystander.pid}/stat").read_text().rsplit(")", 1)[1].split()
        started = int(fields[19])
        text = {"other-start-time": f"{bystander.pid} {started + 1}",
                "not-the-script": f"{bystander.pid} {started}",  # a live process, but not ours
                "garbage": f"{bystander.pid}; kill -9 -1",
                "empty": ""}[case]
        (demo.folder / "run-demo.pid").write_text(text + "\n")
        out = demo.stop_script()
        assert out.returncode == 0 and "no demo stack runs" in out.stdout, out
        time.sleep(0.2)
        assert bystander.poll() is None
        assert not (demo.folder / "run-demo.pid").exists()
    finally:
        bystander.kill()
        bystander.wait()


@pytest.mark.parametrize("setting, value", [("DEMO_AGENT_PORT", "0"),
                                            ("DEMO_CENTRAL_PORT", "65536"),
                                            ("DEMO_CONSOLE_PORT", "30o0"),
                                            ("DEMO_CONSOLE_PORT", "-1")])
def test_a_malformed_port_setting_ends_at_once(demo, setting, value):
    out = subprocess.run([str(SCRIPT), str(demo.build)], env=demo.env() | {setting: value},
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 2 and setting in out.stderr, out
    assert not demo.folder.exists()
