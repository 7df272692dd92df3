"""pemrox-pack.exe under Wine and the Linux pemrox-pack read each other's keys, envelopes and
package archives: the Windows build's RSA-OAEP, AES/EAX, PEM and ZIP are the same formats."""

from __future__ import annotations

import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

import agent as agent_mod
from conftest import windows_path


def windows_pack(*args: str) -> subprocess.CompletedProcess:
    exe = os.environ.get("PEMROX_WINDOWS_PACK_EXE", "")
    if not os.path.isfile(exe):
        pytest.fail(f"PEMROX_WINDOWS_PACK_EXE must name pemrox-pack.exe (got {exe!r})")
    env = {"PATH": "/usr/bin:/bin", "WINEPREFIX": os.environ["PEMROX_WINEPREFIX"],
           "WINEDEBUG": "-all", "HOME": os.environ.get("HOME", "/tmp")}
    return subprocess.run([shutil.which("wine"), exe, *args], env=env, capture_output=True,
                          timeout=120)


def linux_pack(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([agent_mod.binary("pack"), *args], capture_output=True, timeout=60)


@pytest.mark.parametrize("pkcs1", [False, True], ids=["pkcs8", "pkcs1"])
def test_keys_and_envelopes_cross_between_the_builds(tmp_path, pkcs1):
    made_on_windows = tmp_path / "win"
    made_on_windows.mkdir()
    r = windows_pack("keygen", *(["--pkcs1"] if pkcs1 else []), windows_path(made_on_windows))
    assert r.returncode == 0, r.stderr
    keys = made_on_windows / "keys"
    label = b"RSA PRIVATE KEY" if pkcs1 else b"BEGIN PRIVATE KEY"
    assert label in (keys / "private.pem").read_bytes()
    plain = tmp_path / "run.py"
    plain.write_bytes(("print('안녕하세요')\n# " + os.urandom(4000).hex() + "\n").encode())

    # Sealed on Windows, opened on Linux, with the keys Windows made.
    r = windows_pack("seal", windows_path(keys), windows_path(plain),
                     windows_path(tmp_path / "w.enc"))
    assert r.returncode == 0, r.stderr
    r = linux_pack("open", str(keys), str(tmp_path / "w.enc"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == plain.read_bytes()

    # Sealed on Linux, opened on Windows.
    r = linux_pack("seal", str(keys), str(plain), str(tmp_path / "l.enc"))
    assert r.returncode == 0, r.stderr
    r = windows_pack("open", windows_path(keys), windows_path(tmp_path / "l.enc"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == plain.read_bytes()

    # A changed byte is refused on Windows as on Linux.
    tampered = bytearray((tmp_path / "l.enc").read_bytes())
    tampered[-1] ^= 1
    (tmp_path / "t.enc").write_bytes(bytes(tampered))
    assert windows_pack("open", windows_path(keys),
                        windows_path(tmp_path / "t.enc")).returncode != 0
    assert linux_pack("open", str(keys), str(tmp_path / "t.enc")).returncode != 0


def test_a_package_archive_made_on_windows_opens_on_linux(tmp_path):
    keys = agent_mod.make_data_folder(tmp_path / "data") / "keys"
    source = tmp_path / "hello"
    source.mkdir()
    (source / "run.py").write_text("print('hello')\n")
    (source / "info.py").write_text("INFO = 1\n")
    archive = tmp_path / "hello.zip"
    r = windows_pack("package", windows_path(keys), windows_path(source), "-o",
                     windows_path(archive))
    assert r.returncode == 0, r.stderr
    with zipfile.ZipFile(archive) as z:
        names = set(z.namelist())
        assert {"hello/run.py.enc", "hello/info.py"} <= names, names
        assert z.read("hello/info.py") == b"INFO = 1\n"
        sealed = z.read("hello/run.py.enc")
    (tmp_path / "run.py.enc").write_bytes(sealed)
    r = linux_pack("open", str(keys), str(tmp_path / "run.py.enc"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"print('hello')\n"
