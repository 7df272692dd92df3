"""Storage under a link swap: while another process keeps exchanging a real folder of storage/
with a link to a folder outside (renameat2 with RENAME_EXCHANGE, in a loop), every user of the
storage folder (the library, the administration clean, a peer's storage requests) is driven
hard, and nothing outside is ever read, written, renamed or deleted.

Each request names a place through the swapped folder; whether it meets the real folder or the
link is up to the race, so a request may be refused, but it may never act outside.
"""

from __future__ import annotations

import base64
import os
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import pytest
import requests

from test_share_execute import StandIn, sharing  # noqa: F401 (a fixture)

SWAPPER = textwrap.dedent("""
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    RENAME_EXCHANGE = 2
    AT_FDCWD = -100
    pairs = [(a.encode(), b.encode()) for a, b in zip(sys.argv[1::2], sys.argv[2::2])]
    print("ready", flush=True)
    while True:
        for a, b in pairs:
            if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
                sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
""")


class Swapper:
    """A process that exchanges each real folder with its link, over and over."""

    def __init__(self, *pairs: tuple[Path, Path]):
        args = [str(p) for pair in pairs for p in pair]
        self.pairs = pairs
        self.proc = subprocess.Popen([sys.executable, "-c", SWAPPER, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready", self.proc.stderr.read()

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> None:
        """Stops the swapping and puts every real folder back under its own name."""
        assert self.alive(), self.proc.stderr.read()
        self.proc.kill()
        self.proc.wait()
        for real, link in self.pairs:
            if real.is_symlink():
                os.rename(real, str(real) + ".tmp")
                os.rename(link, real)
                os.rename(str(real) + ".tmp", link)
        for real, link in self.pairs:
            assert real.is_dir() and not real.is_symlink() and link.is_symlink()


def snapshot(root: Path) -> dict[str, bytes | None]:
    """Every entry below root (links as their target text) with its content."""
    out: dict[str, bytes | None] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(root))
            if p.is_symlink():
                out[rel] = b"-> " + os.readlink(p).encode()
            elif p.is_dir():
                out[rel] = None
            else:
                out[rel] = p.read_bytes()
    return out


def swapped_pair(folder: Path, outside: Path) -> tuple[Path, Path]:
    """`folder` (real, made if missing) and a link beside it to `outside`, by a relative path."""
    folder.mkdir(parents=True, exist_ok=True)
    link = folder.with_name(folder.name + "-link")
    link.symlink_to(os.path.relpath(outside, folder.parent), target_is_directory=True)
    return folder, link


def seed(folder: Path, secret: str, count: int) -> None:
    """What both sides hold under the same names: a secret, victims, folders, rename sources."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "secret.txt").write_text(secret)
    for i in range(count):
        (folder / f"victim-{i}.txt").write_text(secret)
        (folder / f"rename-{i}.txt").write_text(secret)
        (folder / f"sub-{i}").mkdir(exist_ok=True)
        (folder / f"sub-{i}" / "inner.txt").write_text(secret)


# ---------------------------------------------------------------------------------------------
# The library


ROUNDS = 400


def test_library_never_acts_outside_the_storage_folder(make_agent, tmp_path):
    a = make_agent()
    storage = a.folder / "storage"
    outside = a.folder / "outside"
    secret = "OUTSIDE-" + uuid.uuid4().hex
    seed(outside, secret, ROUNDS)
    (outside / "outside-only.txt").write_text(secret)
    flip = storage / "flip"
    seed(flip, "inside", ROUNDS)
    before = snapshot(outside)
    lib = a.url("/library")
    session = requests.Session()
    at = lambda rel: str(flip / rel)  # noqa: E731
    seen_inside = 0
    refused = 0
    pair = swapped_pair(flip, outside)
    swapper = Swapper(pair)
    try:
        for i in range(ROUNDS):
            answers = [
                session.get(lib + "/file/download", params={"path": at("secret.txt")}),
                session.get(lib + "/file/read", params={"path": at("secret.txt")}),
                session.get(lib + "/file/browse", params={"directory": at("")}),
                session.get(lib + "/file/search", params={"directory": at(""), "query": "only"}),
                session.post(lib + "/file/upload",
                             params={"directory": at(""), "filename": f"up-{i}.txt"},
                             files={"file": ("f", b"uploaded")}),
                session.post(lib + "/file/rename",
                             params={"path": at(f"rename-{i}.txt"), "new_name": f"renamed-{i}.txt"}),
                session.delete(lib + "/file/delete", params={"path": at(f"victim-{i}.txt")}),
                session.delete(lib + "/folder/delete", params={"path": at(f"sub-{i}")}),
                session.post(lib + "/folder/create",
                             params={"path": at(""), "folder_name": f"made-{i}"}),
                session.post(lib + "/folder/rename",
                             params={"path": at(f"sub-{i}"), "new_name": f"moved-{i}"}),
            ]
            for r in answers:
                assert secret.encode() not in r.content, (r.request.url, r.status_code)
                assert b"outside-only" not in r.content, (r.request.url, r.text)
                assert r.status_code in (200, 403, 404, 500), (r.request.url, r.text)
                if r.status_code == 403:
                    refused += 1
            if answers[0].status_code == 200 and answers[0].content == b"inside":
                seen_inside += 1
        assert swapper.alive()
    finally:
        swapper.stop()
    assert snapshot(outside) == before
    # The race went both ways: some requests met the real folder, some the link.
    assert seen_inside > 0 and refused > 0, (seen_inside, refused)


# ---------------------------------------------------------------------------------------------
# The administration clean


def test_storage_clean_never_deletes_outside(make_agent, tmp_path):
    a = make_agent()
    storage = a.folder / "storage"
    outside = a.folder / "outside"
    secret = "OUTSIDE-" + uuid.uuid4().hex
    for name in ("cache", "downloads", "gmail"):
        seed(outside / name, secret, 3)
    before = snapshot(outside)
    pairs = [swapped_pair(storage / "cache", outside / "cache"),
             swapped_pair(storage / "downloads", outside / "downloads"),
             swapped_pair(storage / "token" / "gmail", outside / "gmail")]
    # The real folders, held open so that they can be filled again wherever the swap put them.
    held = {real.name: os.open(real, os.O_RDONLY | os.O_DIRECTORY) for real, _ in pairs}

    def refill():
        for name, fd in held.items():
            for i in range(3):
                try:
                    os.mkdir(f"session-{i}", dir_fd=fd)
                except FileExistsError:
                    pass
                with open(os.open(f"file-{i}.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd),
                          "w") as f:
                    f.write("inside")

    try:
        swapper = Swapper(*pairs)
        try:
            for _ in range(200):
                refill()
                r = a.get("/setting/admin/clean", params={"type": "storage"})
                assert r.status_code == 200, r.text
                assert r.json() == {"status": True}
            assert swapper.alive()
        finally:
            swapper.stop()
        assert snapshot(outside) == before
        # Without the swap the clean still does its work on the real folders.
        refill()
        assert a.get("/setting/admin/clean", params={"type": "storage"}).json() == {"status": True}
        assert sorted(os.listdir(storage / "cache")) == ["file-0.txt", "file-1.txt", "file-2.txt"]
        assert sorted(os.listdir(storage / "downloads")) == []
        assert sorted(os.listdir(storage / "token" / "gmail")) == [f"session-{i}" for i in range(3)]
    finally:
        for fd in held.values():
            os.close(fd)


# ---------------------------------------------------------------------------------------------
# A peer's storage requests


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def test_peer_storage_never_leaves_the_served_area(sharing):  # noqa: F811
    a, peer = sharing
    storage = a.folder / "storage"
    outside = a.folder / "outside"
    secret = "OUTSIDE-" + uuid.uuid4().hex
    seed(outside, secret, 0)
    (outside / "outside-only.txt").write_text(secret)
    flip = storage / "flip"
    seed(flip, "inside", 0)
    before = snapshot(outside)
    pair = swapped_pair(flip, outside)
    seen_inside = 0
    refused = 0
    swapper = Swapper(pair)
    try:
        for i in range(300):
            rids = [peer.send_ask("/storage/download", {"path": "flip/secret.txt"}),
                    peer.send_ask("/storage/browse", {"path": "flip"}),
                    peer.send_ask("/storage/upload",
                                  {"path": f"flip/up-{i}.bin", "data": b64(b"uploaded")}),
                    peer.send_ask("/storage/upload",
                                  {"path": f"flip/new-{i}/deeper.bin", "data": b64(b"x")})]
            answers = [peer.answer_of(rid) for rid in rids]
            for answer in answers:
                text = str(answer)
                assert b64(secret.encode()) not in text and secret not in text, answer
                assert "outside-only" not in text, answer
                if answer.get("message") == "403: Access denied":
                    refused += 1
            down = answers[0]
            if down.get("status") and base64.b64decode(down["data"]) == b"inside":
                seen_inside += 1
        assert swapper.alive()
    finally:
        swapper.stop()
    assert snapshot(outside) == before
    assert seen_inside > 0 and refused > 0, (seen_inside, refused)
