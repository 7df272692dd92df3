"""The Debian package and `cmake --install`: built from this build tree's binaries (cpack into a
temporary folder), listed and unpacked with dpkg-deb, never installed on this machine. The
unpacked agent runs from its own prefix, the session script finds the user's data folder, the
user unit passes `systemd-analyze verify`, and lintian finds no errors."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from agent import binary, free_port, log_messages

SOURCE = Path(__file__).resolve().parents[2]
UNIT = "usr/lib/systemd/user/pemrox-agent.service"
AUTOSTART = "etc/xdg/autostart/pemrox-agent.desktop"
SESSION = "usr/lib/pemrox/pemrox-session"


def build_dir() -> Path:
    return Path(binary("agent")).resolve().parent


def run(args, timeout=120, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=timeout, **kw)


@pytest.fixture(scope="module")
def package(tmp_path_factory) -> Path:
    config = build_dir() / "CPackConfig.cmake"
    assert config.exists(), f"no {config}: the build tree was not configured with CPack"
    out_dir = tmp_path_factory.mktemp("package")
    made = run(["cpack", "-G", "DEB", "--config", config, "-B", out_dir], cwd=out_dir, timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = list(out_dir.glob("*.deb"))
    assert len(debs) == 1, made.stdout
    return debs[0]


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("root")
    run(["dpkg-deb", "-x", package, root]).check_returncode()
    return root


def field(package: Path, name: str) -> str:
    out = run(["dpkg-deb", "-f", package, name])
    out.check_returncode()
    return out.stdout.strip()


def test_package_holds_the_install_layout(package):
    listing = run(["dpkg-deb", "-c", package])
    listing.check_returncode()
    files = {line.split()[-1].removeprefix("./") for line in listing.stdout.splitlines()
             if not line.startswith("d")}
    expected = {"usr/bin/pemrox-agent", "usr/bin/pemrox-pack", SESSION,
                "usr/share/pemrox/unnamed.ico", UNIT, AUTOSTART,
                "usr/share/doc/pemrox-agent/copyright", "usr/share/doc/pemrox-agent/changelog.gz"}
    if (build_dir() / "pemrox-tray.so").exists():
        expected.add("usr/lib/pemrox/pemrox-tray.so")
    assert expected <= files, f"missing: {sorted(expected - files)}"
    if (SOURCE / "examples").is_dir():
        assert any(f.startswith("usr/share/pemrox/examples/") for f in files)
    # Nothing outside the usual places (no build paths, no /usr/local).
    assert all(re.match(r"(usr/(bin|lib|share)|etc/xdg/autostart)/", f) for f in files), files

    depends = field(package, "Depends")
    # Computed from the binaries' shared libraries, plus the interpreter for task scripts.
    for lib in ("libc6", "libstdc++6", "libsqlite3-0", "libcurl4", "libbotan-2-19", "libzip4"):
        assert re.search(rf"(^|, ){re.escape(lib)} \(", depends), depends
    assert re.search(r"(^|, )python3(,|$)", depends), depends
    conffiles = run(["sh", "-c", f"dpkg-deb --ctrl-tarfile '{package}' | tar -xOf - ./conffiles"])
    assert conffiles.stdout.split() == ["/" + AUTOSTART]


def test_unpacked_agent_runs_from_its_own_prefix(package, unpacked, make_agent, monkeypatch,
                                                 tmp_path):
    agent_bin = unpacked / "usr/bin/pemrox-agent"
    version = run([agent_bin, "--version"], cwd=tmp_path)
    assert version.returncode == 0
    assert version.stdout == f"pemrox-agent {field(package, 'Version')}\n"

    data = tmp_path / "fresh"
    run([unpacked / "usr/bin/pemrox-pack", "keygen", data]).check_returncode()
    start = tmp_path / "start"
    start.mkdir()
    monkeypatch.setenv("PEMROX_AGENT_BIN", str(agent_bin))
    a = make_agent(start, args=("--dev", "--data-dir", str(data)))
    health = a.get("/").json()
    assert health["status"] is True and health["version"] == field(package, "Version")
    assert (data / "app.log").exists() and list(start.iterdir()) == []
    assert a.stop() == 0


@pytest.mark.parametrize("xdg", [None, "absolute", "relative"])
def test_session_script_starts_the_agent_in_the_users_data_folder(unpacked, make_agent,
                                                                  monkeypatch, tmp_path, xdg):
    home = tmp_path / "home"
    env = {"HOME": str(home)}
    data = home / ".local/share/pemrox"
    if xdg == "absolute":
        env["XDG_DATA_HOME"] = str(tmp_path / "xdg")
        data = tmp_path / "xdg/pemrox"
    elif xdg == "relative":  # not a valid XDG_DATA_HOME: the default holds
        env["XDG_DATA_HOME"] = "xdg"
    run([unpacked / "usr/bin/pemrox-pack", "keygen", data]).check_returncode()
    start = tmp_path / "start"
    start.mkdir()
    # The unit's command; the agent is exec'd, so SIGTERM reaches it directly.
    monkeypatch.setenv("PEMROX_AGENT_BIN", str(unpacked / SESSION))
    a = make_agent(start, args=("service", "--dev"), env=env)
    assert a.get("/").json()["status"] is True
    assert (data / "app.lock").read_text() == str(a.pid)
    assert a.stop() == 0
    assert log_messages((data / "app.log").read_text("utf-8").splitlines())[-2:] == [
        "SHUTDOWN >> RPA 서버 종료", "RPA서버 완전종료"]
    assert list(start.iterdir()) == []


def test_autostart_does_nothing_for_a_user_without_keys(unpacked, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "PEMROX_PORT": str(free_port())}
    out = run([unpacked / SESSION, "autostart", "--dev"], env=env, cwd=tmp_path, timeout=20)
    assert out.returncode == 0, out.stderr
    assert list(home.iterdir()) == []


def unit_settings(path: Path) -> dict[str, str]:
    pairs = [line.split("=", 1) for line in path.read_text().splitlines()
             if "=" in line and not line.startswith("#")]
    return {k: v for k, v in pairs}


def test_user_unit_verifies_and_restarts_after_a_crash(unpacked, tmp_path):
    unit = unpacked / UNIT
    settings = unit_settings(unit)
    assert settings["Restart"] == "on-failure"
    assert settings["KillSignal"] == "SIGTERM" and settings["KillMode"] == "mixed"
    program = settings["ExecStart"].split()[0]
    assert program == "/" + SESSION and os.access(unpacked / SESSION, os.X_OK)
    desktop = unit_settings(unpacked / AUTOSTART)
    assert desktop["Exec"].split() == ["/" + SESSION, "autostart"]
    # After `apt remove` the entry (a conffile) stays until purge: the desktop skips it when the
    # program it tries is gone.
    assert desktop["TryExec"] == "/" + SESSION
    assert (unpacked / desktop["Icon"].lstrip("/")).exists()

    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed (package systemd)")
    # The unit as installed, its programs looked up in the unpacked tree instead of /usr.
    folder = tmp_path / "unit"
    folder.mkdir()
    copy = folder / unit.name
    copy.write_text(re.sub(r"^(Exec\w+=)/usr/", rf"\g<1>{unpacked}/usr/", unit.read_text(),
                           flags=re.M))
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
    out = run(["systemd-analyze", "--user", "verify", copy], env=env)
    if out.returncode != 0 and "Failed to initialize manager" in out.stderr:
        out = run(["systemd-analyze", "verify", copy])  # no user manager here: as a system unit
    assert out.returncode == 0, out.stderr
    complaints = [line for line in out.stderr.splitlines() if unit.name in line]
    assert complaints == [], complaints


def test_lintian_finds_no_errors(package):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    out = run(["lintian", "--tag-display-limit", "0", package], timeout=300)
    tags = [line for line in out.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    errors = [line for line in tags if line.startswith("E: ")]
    assert errors == [], "\n".join(tags)


def test_cmake_install_into_any_prefix(tmp_path):
    prefix = tmp_path / "opt"
    out = run(["cmake", "--install", build_dir(), "--prefix", prefix])
    assert out.returncode == 0, out.stderr
    for f in ("bin/pemrox-agent", "bin/pemrox-pack", "lib/pemrox/pemrox-session",
              "share/pemrox/unnamed.ico", "lib/systemd/user/pemrox-agent.service",
              "etc/xdg/autostart/pemrox-agent.desktop"):
        assert (prefix / f).exists(), f
    assert unit_settings(prefix / "lib/systemd/user/pemrox-agent.service")["ExecStart"] == (
        f"{prefix}/lib/pemrox/pemrox-session service")
    version = run([prefix / "bin/pemrox-agent", "--version"], cwd=tmp_path)
    assert version.returncode == 0 and version.stdout.startswith("pemrox-agent ")


def test_unpacked_agent_shows_its_tray_with_the_installed_icon(unpacked, make_agent, monkeypatch,
                                                               tmp_path):
    import test_tray

    reason = test_tray._missing()
    if reason:
        pytest.skip(reason)
    desktop = test_tray.Desktop(tmp_path)
    try:
        monkeypatch.setenv("PEMROX_AGENT_BIN", str(unpacked / "usr/bin/pemrox-agent"))
        # No unnamed.ico in the data folder and no plugin beside the executable: both come from
        # the unpacked prefix, found from the executable's own place.
        a = make_agent(args=(), env=desktop.env())
        assert not (a.folder / "unnamed.ico").exists()
        line = desktop.next_line(20)
        assert line and line.startswith("ITEM "), f"no tray item; log: {a.read_log()[-5:]}"
        assert a.stop() == 0
    finally:
        desktop.close()
