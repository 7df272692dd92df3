"""The file library under /library: the guard, folders, search, uploads, downloads and reads.

One agent serves the whole module (its data folder is shared); every test works in folders of its
own, inside the storage folder (`box`) or beside it (`place`). The agent runs with a stand-in
`xdg-open` first on its PATH that records the folder it was asked to open, and with a small
upload limit.
"""

from __future__ import annotations

import base64
import os
import socket
import time
import urllib.parse
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import pytest
import requests

from agent import Agent, Central, make_data_folder

UPLOAD_LIMIT = 4 << 20
EVENTUAL = 10.0  # seconds for something the agent does after its answer (the opener, clean-up)

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")
PDF = b"%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n"


@dataclass
class Library:
    agent: Agent
    opened_log: Path

    @property
    def folder(self) -> Path:
        return self.agent.folder

    @property
    def storage(self) -> Path:
        return self.agent.folder / "storage"

    def call(self, method: str, endpoint: str, *, files=None, data=None, headers=None,
             session: Optional[requests.Session] = None, **params) -> requests.Response:
        query = {k: ("true" if v is True else "false" if v is False else v)
                 for k, v in params.items() if v is not None}
        url = self.agent.url("/library" + endpoint)
        send = session.request if session else requests.request
        return send(method, url, params=query, files=files, data=data, headers=headers,
                    timeout=30)

    def opened(self) -> list[str]:
        return self.opened_log.read_text().splitlines() if self.opened_log.exists() else []


@pytest.fixture(scope="module")
def lib(tmp_path_factory) -> Library:
    root = tmp_path_factory.mktemp("library")
    folder = make_data_folder(root / "data")
    fake_bin = root / "bin"
    fake_bin.mkdir()
    opened_log = root / "opened.txt"
    opener = fake_bin / "xdg-open"
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened_log}"\n')
    opener.chmod(0o755)
    central = Central()
    agent = Agent(folder, central, env={"PATH": f"{fake_bin}:/usr/bin:/bin",
                                        "PEMROX_UPLOAD_LIMIT": str(UPLOAD_LIMIT)}).start()
    yield Library(agent, opened_log)
    agent.stop()
    central.close()


@pytest.fixture
def box(lib) -> Path:
    """A fresh folder inside the storage folder."""
    p = lib.storage / f"box-{uuid.uuid4().hex[:8]}"
    p.mkdir()
    return p


def write(path: Path, data: bytes | str = b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return path


def tree(root: Path) -> dict[str, bytes | None]:
    """Every entry below root with its content (None for a folder)."""
    return {str(p.relative_to(root)): (None if p.is_dir() else p.read_bytes())
            for p in sorted(root.rglob("*"))}


def wait_until(check: Callable[[], bool], what: str, timeout: float = EVENTUAL) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, f"not within {timeout} s: {what}"
        time.sleep(0.05)


def upload_temporaries(folder: Path) -> list[str]:
    return [p.name for p in folder.iterdir() if ".upload." in p.name]


# ---------------------------------------------------------------------------------------------
# The guard: every endpoint, every way of naming a place outside the storage folder


@dataclass
class Spelling:
    """A way of naming a place outside the storage folder."""
    id: str
    prefix: str  # the place's folder name starts with it
    spell: Callable[[Library, Path], str]
    beside_data: bool = True  # the place is in the data folder (else in the temp folder)


SPELLINGS = [
    Spelling("relative", "outside-", lambda lib, p: os.path.relpath(p, lib.folder)),
    Spelling("dot-dot", "outside-", lambda lib, p: "storage/../" + os.path.relpath(p, lib.folder)),
    Spelling("deep-dot-dot", "outside-",
             lambda lib, p: str(lib.storage / "a" / "b" / ".." / ".." / ".." / p.name)),
    Spelling("absolute", "outside-", lambda lib, p: str(p), beside_data=False),
    Spelling("sibling-prefix", "storage", lambda lib, p: str(p)),
    Spelling("relative-sibling-prefix", "storage_old", lambda lib, p: p.name),
]


@dataclass
class Operation:
    id: str
    call: Callable[[Library, Callable[[str], str], bool], requests.Response]
    done: Callable[[Library, Path, requests.Response], None]  # checks the effect with is_danger


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


def _browse_done(lib, place, r):
    assert r.json()["status"] is True
    assert [i["name"] for i in r.json()["items"]] == ["sub", "doc.txt"]


OPERATIONS = [
    Operation("browse",
              lambda lib, at, d: lib.call("GET", "/file/browse", directory=at(""), is_danger=d),
              _browse_done),
    Operation("search",
              lambda lib, at, d: lib.call("GET", "/file/search", directory=at(""), query="DOC",
                                          is_danger=d),
              lambda lib, place, r: [m["name"] for m in r.json()["matches"]] == ["doc.txt"]
              or pytest.fail(r.text)),
    Operation("read",
              lambda lib, at, d: lib.call("GET", "/file/read", path=at("doc.txt"), is_danger=d),
              lambda lib, place, r: r.json() == {"status": True, "content": "outside",
                                                 "type": "text"} or pytest.fail(r.text)),
    Operation("download",
              lambda lib, at, d: lib.call("GET", "/file/download", path=at("doc.txt"),
                                          is_danger=d),
              lambda lib, place, r: r.content == b"outside" or pytest.fail(r.text)),
    Operation("open",
              lambda lib, at, d: lib.call("GET", "/open/folder", path=b64(at("doc.txt")),
                                          is_danger=d),
              lambda lib, place, r: wait_until(lambda: str(place) in lib.opened(),
                                               "the opener got the folder")),
    Operation("create-folder",
              lambda lib, at, d: lib.call("POST", "/folder/create", path=at(""),
                                          folder_name="made", is_danger=d),
              lambda lib, place, r: (place / "made").is_dir() or pytest.fail(r.text)),
    Operation("delete-folder",
              lambda lib, at, d: lib.call("DELETE", "/folder/delete", path=at("sub"),
                                          is_danger=d),
              lambda lib, place, r: not (place / "sub").exists() or pytest.fail(r.text)),
    Operation("rename-folder",
              lambda lib, at, d: lib.call("POST", "/folder/rename", path=at("sub"),
                                          new_name="sub2", is_danger=d),
              lambda lib, place, r: (place / "sub2" / "inner.txt").exists()
              or pytest.fail(r.text)),
    Operation("upload",
              lambda lib, at, d: lib.call("POST", "/file/upload", directory=at(""),
                                          filename="up.txt", is_danger=d,
                                          files={"file": ("up.txt", b"uploaded")}),
              lambda lib, place, r: (place / "up.txt").read_bytes() == b"uploaded"
              or pytest.fail(r.text)),
    Operation("delete-file",
              lambda lib, at, d: lib.call("DELETE", "/file/delete", path=at("doc.txt"),
                                          is_danger=d),
              lambda lib, place, r: not (place / "doc.txt").exists() or pytest.fail(r.text)),
    Operation("rename-file",
              lambda lib, at, d: lib.call("POST", "/file/rename", path=at("doc.txt"),
                                          new_name="doc2.txt", is_danger=d),
              lambda lib, place, r: (place / "doc2.txt").read_bytes() == b"outside"
              or pytest.fail(r.text)),
]


@pytest.fixture
def make_place(lib, tmp_path):
    def make(spelling: Spelling) -> Path:
        base = lib.folder if spelling.beside_data else tmp_path
        place = base / f"{spelling.prefix}{uuid.uuid4().hex[:8]}"
        write(place / "doc.txt", "outside")
        write(place / "sub" / "inner.txt", "inner")
        return place
    return make


@pytest.mark.parametrize("op", OPERATIONS, ids=lambda o: o.id)
@pytest.mark.parametrize("spelling", SPELLINGS, ids=lambda s: s.id)
def test_outside_the_storage_folder_only_with_is_danger(lib, make_place, spelling, op):
    place = make_place(spelling)

    def at(rel: str) -> str:
        spelled = spelling.spell(lib, place)
        return spelled + "/" + rel if rel else spelled

    before = tree(place)
    refused = op.call(lib, at, False)
    if op.id == "browse":
        assert refused.status_code == 200
        assert refused.json() == {"status": False, "message": "Access denied"}
    else:
        assert refused.status_code == 403, refused.text
        assert refused.json() == {"detail": "Access denied"}
    assert tree(place) == before
    assert str(place) not in lib.opened()

    allowed = op.call(lib, at, True)
    assert allowed.status_code == 200, allowed.text
    op.done(lib, place, allowed)


# A new name that leads out of the folder it is made in: each operation that makes a new path.
ESCAPES = [
    pytest.param(lambda lib, esc: f"../../{esc.name}", id="dot-dot"),
    pytest.param(lambda lib, esc: f"a/../../../{esc.name}", id="separator-and-dot-dot"),
    pytest.param(lambda lib, esc: str(esc), id="absolute-name"),
]

NEW_NAME_OPERATIONS = [
    pytest.param(lambda lib, box, name, d: lib.call("POST", "/folder/create", path=str(box),
                                                    folder_name=name, is_danger=d),
                 lambda esc: esc.is_dir(), id="create-folder"),
    pytest.param(lambda lib, box, name, d: lib.call("POST", "/folder/rename",
                                                    path=str(box / "sub"), new_name=name,
                                                    is_danger=d),
                 lambda esc: (esc / "inner.txt").exists(), id="rename-folder"),
    pytest.param(lambda lib, box, name, d: lib.call("POST", "/file/rename",
                                                    path=str(box / "doc.txt"), new_name=name,
                                                    is_danger=d),
                 lambda esc: esc.read_bytes() == b"doc", id="rename-file"),
    pytest.param(lambda lib, box, name, d: lib.call("POST", "/file/upload", directory=str(box),
                                                    filename=name, is_danger=d,
                                                    files={"file": ("f", b"sent")}),
                 lambda esc: esc.read_bytes() == b"sent", id="upload"),
]


@pytest.mark.parametrize("call, arrived", NEW_NAME_OPERATIONS)
@pytest.mark.parametrize("escape", ESCAPES)
def test_a_new_name_leading_outside_only_with_is_danger(lib, box, call, arrived, escape):
    write(box / "doc.txt", "doc")
    write(box / "sub" / "inner.txt", "inner")
    esc = lib.folder / f"escaped-{uuid.uuid4().hex[:8]}"
    before = tree(box)

    refused = call(lib, box, escape(lib, esc), False)
    assert refused.status_code == 403, refused.text
    assert refused.json() == {"detail": "Access denied"}
    assert not esc.exists()
    assert tree(box) == before

    allowed = call(lib, box, escape(lib, esc), True)
    assert allowed.status_code == 200, allowed.text
    assert arrived(esc)


def test_a_relative_path_inside_the_storage_folder_passes(lib):
    r = lib.call("GET", "/file/browse", directory="storage/cache/../downloads")
    assert r.json()["status"] is True
    assert r.json()["current_path"] == str(lib.storage / "downloads")
    assert r.json()["parent_path"] == str(lib.storage)


# ---------------------------------------------------------------------------------------------
# Folders


@pytest.mark.parametrize("is_danger", [False, True])
@pytest.mark.parametrize("spelled", ["storage/cache", "storage/downloads", "storage/token",
                                     "storage/token/gmail", "storage/token/gmail/",
                                     "storage/cache/../token", "ABS:storage/downloads"])
def test_the_protected_folders_cannot_be_deleted(lib, spelled, is_danger):
    if spelled.startswith("ABS:"):
        spelled = str(lib.folder / spelled[4:])
    folder = (lib.folder / spelled).resolve()
    marker = write(folder / f"keep-{uuid.uuid4().hex[:8]}.txt", "keep")
    r = lib.call("DELETE", "/folder/delete", path=spelled, is_danger=is_danger)
    assert r.status_code == 403
    assert r.json() == {"detail": "Cannot delete important system folder"}
    assert marker.read_text() == "keep"
    marker.unlink()


def test_other_folders_are_deleted_with_everything_inside(lib, box):
    write(box / "a" / "b" / "c.txt")
    session = write(lib.storage / "cache" / f"session-{uuid.uuid4().hex[:8]}" / "out.txt").parent
    for folder in (box / "a", session):
        r = lib.call("DELETE", "/folder/delete", path=str(folder))
        assert r.status_code == 200
        assert r.json() == {"status": True, "message": f"Folder deleted: {folder}"}
        assert not folder.exists()
    assert (lib.storage / "cache").is_dir()


@pytest.mark.parametrize("target", ["missing", "file.txt"])
def test_deleting_or_renaming_what_is_no_folder_is_404(lib, box, target):
    write(box / "file.txt")
    for method, endpoint, extra in [("DELETE", "/folder/delete", {}),
                                    ("POST", "/folder/rename", {"new_name": "x"})]:
        r = lib.call(method, endpoint, path=str(box / target), **extra)
        assert r.status_code == 404
        assert r.json() == {"detail": "Folder not found"}
    assert (box / "file.txt").exists()


def test_create_folder_then_it_exists(lib, box):
    r = lib.call("POST", "/folder/create", path=str(box), folder_name="new")
    assert r.status_code == 200
    assert r.json() == {"status": True, "message": f"Folder created: {box / 'new'}"}
    assert (box / "new").is_dir()
    write(box / "taken.txt")
    for name in ("new", "taken.txt"):
        again = lib.call("POST", "/folder/create", path=str(box), folder_name=name)
        assert again.status_code == 400
        assert again.json() == {"detail": "Folder already exists"}
    assert (box / "taken.txt").is_file()


def test_create_folder_makes_a_missing_parent_with_its_child(lib, box):
    parent = box / "not" / "yet"
    r = lib.call("POST", "/folder/create", path=str(parent), folder_name="child")
    assert r.status_code == 200
    assert r.json()["message"] == f"Folder created: {parent / 'child'}"
    assert (parent / "child").is_dir()


def test_rename_folder(lib, box):
    write(box / "old" / "in.txt", "in")
    r = lib.call("POST", "/folder/rename", path=str(box / "old"), new_name="renamed")
    assert r.status_code == 200
    assert r.json() == {"status": True, "message": f"Folder renamed to: {box / 'renamed'}"}
    assert (box / "renamed" / "in.txt").read_text() == "in"
    assert not (box / "old").exists()


def test_renaming_onto_a_taken_name_is_refused_and_loses_nothing(lib, box):
    # A plain rename would silently replace the other file (or an empty folder).
    write(box / "a.txt", "a")
    write(box / "b.txt", "b")
    (box / "dir1").mkdir()
    (box / "dir2").mkdir()
    for endpoint, path, name in [("/file/rename", "a.txt", "b.txt"),
                                 ("/folder/rename", "dir1", "dir2")]:
        r = lib.call("POST", endpoint, path=str(box / path), new_name=name)
        assert r.status_code == 500, r.text
        assert "exists" in r.json()["detail"]
    assert (box / "a.txt").read_text() == "a"
    assert (box / "b.txt").read_text() == "b"
    assert (box / "dir1").is_dir() and (box / "dir2").is_dir()


# ---------------------------------------------------------------------------------------------
# Browse


def test_browse_without_parameters_lists_the_storage_folder(lib):
    r = lib.call("GET", "/file/browse")
    body = r.json()
    assert body["status"] is True
    assert body["current_path"] == str(lib.storage)
    assert body["parent_path"] is None
    by_name = {i["name"]: i for i in body["items"]}
    for name in ("cache", "downloads", "token"):
        assert by_name[name] == {"name": name, "path": str(lib.storage / name),
                                 "is_directory": True, "size": None}


def test_browse_orders_folders_first_then_by_code_point(lib, box):
    for name in ("b.txt", "B.txt", "a.txt", "Z.txt", "_x", "한글.txt"):
        write(box / name, name)
    for name in ("zeta", "Alpha", "beta"):
        (box / name).mkdir()
    (box / "linked").symlink_to(box / "beta", target_is_directory=True)
    r = lib.call("GET", "/file/browse", directory=str(box))
    body = r.json()
    assert list(body) == ["status", "current_path", "parent_path", "items"]
    assert body["current_path"] == str(box)
    assert body["parent_path"] == str(lib.storage)
    assert [i["name"] for i in body["items"]] == [
        "Alpha", "beta", "linked", "zeta", "B.txt", "Z.txt", "_x", "a.txt", "b.txt", "한글.txt"]
    items = {i["name"]: i for i in body["items"]}
    assert items["linked"]["is_directory"] is True and items["linked"]["size"] is None
    assert items["한글.txt"] == {"name": "한글.txt", "path": str(box / "한글.txt"),
                               "is_directory": False, "size": len("한글.txt".encode())}
    assert list(items["b.txt"]) == ["name", "path", "is_directory", "size"]


def test_browse_parent_path_of_a_nested_folder(lib, box):
    (box / "inner").mkdir()
    r = lib.call("GET", "/file/browse", directory=str(box / "inner") + "/")
    assert r.json()["current_path"] == str(box / "inner")
    assert r.json()["parent_path"] == str(box)


def test_browse_survives_a_link_that_leads_nowhere(lib, box):
    write(box / "real.txt", "1234")
    (box / "dangling").symlink_to(box / "gone")
    r = lib.call("GET", "/file/browse", directory=str(box))
    assert r.status_code == 200
    items = {i["name"]: i for i in r.json()["items"]}
    assert items["dangling"]["is_directory"] is False
    assert items["dangling"]["size"] is None
    assert items["real.txt"]["size"] == 4


def test_browse_with_is_danger_starts_at_the_root(lib):
    body = lib.call("GET", "/file/browse", is_danger=True).json()
    assert body["status"] is True
    assert body["current_path"] == "/"
    assert body["parent_path"] is None
    # Above the storage folder the parent is given only with is_danger.
    up = lib.call("GET", "/file/browse", directory=str(lib.folder), is_danger=True).json()
    assert up["parent_path"] == str(lib.folder.parent)


def test_browse_refusals(lib, box):
    missing = lib.call("GET", "/file/browse", directory=str(box / "missing"))
    assert missing.status_code == 200
    assert missing.json() == {"status": False, "message": "Directory not found"}
    write(box / "file.txt")
    not_a_folder = lib.call("GET", "/file/browse", directory=str(box / "file.txt"))
    assert not_a_folder.status_code == 500


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every folder")
def test_browse_of_an_unreadable_folder(lib, box):
    locked = box / "locked"
    locked.mkdir(mode=0o000)
    try:
        r = lib.call("GET", "/file/browse", directory=str(locked))
        assert r.json() == {"status": False, "message": "Permission denied"}
    finally:
        locked.chmod(0o755)


# ---------------------------------------------------------------------------------------------
# Search


def test_search_in_capitals_finds_small_letters_in_sub_folders(lib, box, tmp_path):
    write(box / "report.txt", "12")
    write(box / "a" / "b" / "monthly_report.csv", "12345")
    write(box / "x" / "unrelated.txt")
    write(box / "report_folder" / "inside.txt")
    outside = write(tmp_path / "linked" / "report_outside.txt").parent
    (box / "link_report").symlink_to(outside, target_is_directory=True)
    r = lib.call("GET", "/file/search", directory=str(box), query="REPORT")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["status", "matches"]
    assert sorted(body["matches"], key=lambda m: m["path"]) == [
        {"name": "monthly_report.csv", "path": str(box / "a" / "b" / "monthly_report.csv"),
         "size": 5},
        {"name": "report.txt", "path": str(box / "report.txt"), "size": 2},
    ]


def test_search_answers_names_that_need_escaping(lib, box):
    name = 'say "REPORT"\\ 보고서\t.txt'
    write(box / "sub" / name, "abc")
    r = lib.call("GET", "/file/search", directory=str(box), query="report")
    assert r.json() == {"status": True, "matches": [
        {"name": name, "path": str(box / "sub" / name), "size": 3}]}


def test_search_lists_a_folders_files_before_its_sub_folders(lib, box):
    write(box / "deep" / "er" / "f3.txt")
    write(box / "deep" / "f2.txt")
    write(box / "f1.txt")
    write(box / "f1b.txt")
    names = [m["name"] for m in lib.call("GET", "/file/search", directory=str(box),
                                         query="").json()["matches"]]
    assert sorted(names[:2]) == ["f1.txt", "f1b.txt"]
    assert names[2:] == ["f2.txt", "f3.txt"]


def test_search_of_what_is_no_folder_is_404(lib, box):
    write(box / "file.txt")
    for directory in (box / "missing", box / "file.txt"):
        r = lib.call("GET", "/file/search", directory=str(directory), query="x")
        assert r.status_code == 404
        assert r.json() == {"detail": "Directory not found"}


# ---------------------------------------------------------------------------------------------
# Upload


def test_upload_creates_the_file(lib, box):
    content = os.urandom(1_500_000) + b"\r\n--boundary-ish\r\n"
    r = lib.call("POST", "/file/upload", directory=str(box), filename="new.bin",
                 files={"file": ("whatever-the-client-calls-it", content)})
    assert r.status_code == 200
    assert r.json() == {"status": True, "message": f"File uploaded: {box / 'new.bin'}"}
    assert (box / "new.bin").read_bytes() == content
    assert upload_temporaries(box) == []


def test_upload_replaces_a_file_on_one_connection(lib, box):
    target = write(box / "same.txt", "old content")
    target.chmod(0o640)
    with requests.Session() as s:
        for content in (b"first replacement", b"second"):
            r = lib.call("POST", "/file/upload", directory=str(box), filename="same.txt",
                         files={"file": ("same.txt", content), "note": (None, "ignored")},
                         session=s)
            assert r.status_code == 200, r.text
            assert target.read_bytes() == content
    assert target.stat().st_mode & 0o777 == 0o640
    assert upload_temporaries(box) == []


def multipart_head(lib, box: Path, filename: str, length: int, boundary: str,
                   extra: str = "") -> bytes:
    query = urllib.parse.urlencode({"directory": str(box), "filename": filename})
    return (f"POST /library/file/upload?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()


def test_an_upload_cut_off_midway_leaves_the_old_file(lib, box):
    target = write(box / "keep.bin", "the old file")
    boundary = "cutcutcut"
    opening = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
               f"filename=\"keep.bin\"\r\n\r\n").encode()
    full = 3 << 20
    with socket.create_connection(("127.0.0.1", lib.agent.port), timeout=10) as s:
        s.sendall(multipart_head(lib, box, "keep.bin", len(opening) + full + 100, boundary))
        s.sendall(opening + os.urandom(full // 2))
        # The agent is writing the new content beside the target...
        wait_until(lambda: any((box / n).stat().st_size > 0 for n in upload_temporaries(box)),
                   "a temporary file with part of the upload")
    # ...and the client went away before the end.
    wait_until(lambda: upload_temporaries(box) == [], "the temporary file removed")
    assert target.read_bytes() == b"the old file"
    assert lib.agent.get("/").status_code == 200


@pytest.mark.parametrize("body, status", [
    pytest.param(b"--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nnew cont",
                 400, id="no-closing-delimiter"),
    pytest.param(b"--B\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--B--\r\n",
                 422, id="no-file-field"),
    pytest.param(b"not a form at all", 400, id="no-delimiter"),
])
def test_a_malformed_upload_writes_nothing(lib, box, body, status):
    target = write(box / "keep.txt", "old")
    r = lib.call("POST", "/file/upload", directory=str(box), filename="keep.txt", data=body,
                 headers={"Content-Type": "multipart/form-data; boundary=B"})
    assert r.status_code == status, r.text
    if status == 422:
        assert r.json()["detail"][0]["loc"] == ["body", "file"]
    assert target.read_text() == "old"
    assert upload_temporaries(box) == []


def test_an_upload_that_is_no_form_is_422(lib, box):
    r = lib.call("POST", "/file/upload", directory=str(box), filename="x.txt", data=b"raw",
                 headers={"Content-Type": "application/octet-stream"})
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"] == ["body", "file"]
    assert not (box / "x.txt").exists()


def test_an_upload_over_the_limit_is_413(lib, box):
    target = write(box / "keep.bin", "old")
    declared = lib.call("POST", "/file/upload", directory=str(box), filename="keep.bin",
                        files={"file": ("keep.bin", b"z" * (UPLOAD_LIMIT + 1))})
    assert declared.status_code == 413
    assert declared.json() == {"detail": "Request body too large"}

    def chunks():  # no Content-Length: the agent counts as it reads
        yield b"--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n"
        for _ in range((UPLOAD_LIMIT >> 16) + 2):
            yield b"c" * 65536
        yield b"\r\n--B--\r\n"

    try:
        counted = lib.call("POST", "/file/upload", directory=str(box), filename="keep.bin",
                           data=chunks(), headers={"Content-Type": "multipart/form-data; boundary=B"})
        assert counted.status_code == 413
    except requests.ConnectionError:
        pass  # the agent may close before the client has sent every chunk
    assert target.read_text() == "old"
    wait_until(lambda: upload_temporaries(box) == [], "no temporary file left")
    assert lib.agent.get("/").status_code == 200


def read_answer(s: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
            while len(rest) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
    return head + b"\r\n\r\n" + rest


def test_expect_continue_is_answered_only_when_the_upload_is_taken(lib, box):
    body = (b"--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nvia continue"
            b"\r\n--B--\r\n")
    expect = "Expect: 100-continue\r\n"
    with socket.create_connection(("127.0.0.1", lib.agent.port), timeout=10) as s:
        s.sendall(multipart_head(lib, box, "c.txt", len(body), "B", expect))
        assert s.recv(65536).startswith(b"HTTP/1.1 100 Continue\r\n")
        s.sendall(body)
        assert read_answer(s).startswith(b"HTTP/1.1 200 ")
    assert (box / "c.txt").read_bytes() == b"via continue"
    # A refused upload is answered at once: its body is never asked for.
    with socket.create_connection(("127.0.0.1", lib.agent.port), timeout=10) as s:
        s.sendall(multipart_head(lib, box / "missing", "c.txt", len(body), "B", expect))
        answer = read_answer(s)
        assert answer.startswith(b"HTTP/1.1 404 "), answer
        assert b"100 Continue" not in answer
        assert answer.endswith(b'{"detail":"Directory not found"}')


def test_upload_into_a_missing_folder_is_404(lib, box):
    r = lib.call("POST", "/file/upload", directory=str(box / "missing"), filename="a.txt",
                 files={"file": ("a.txt", b"x")})
    assert r.status_code == 404
    assert r.json() == {"detail": "Directory not found"}
    assert not (box / "missing").exists()


# ---------------------------------------------------------------------------------------------
# Files: delete, rename, download, read


def test_delete_file(lib, box):
    target = write(box / "gone.txt")
    r = lib.call("DELETE", "/file/delete", path=str(target))
    assert r.status_code == 200
    assert r.json() == {"status": True, "message": f"File deleted: {target}"}
    assert not target.exists()
    (box / "folder").mkdir()
    for path in (target, box / "folder"):
        again = lib.call("DELETE", "/file/delete", path=str(path))
        assert again.status_code == 404
        assert again.json() == {"detail": "File not found"}
    assert (box / "folder").is_dir()


def test_rename_file(lib, box):
    write(box / "before.txt", "content")
    r = lib.call("POST", "/file/rename", path=str(box / "before.txt"), new_name="after.txt")
    assert r.status_code == 200
    assert r.json() == {"status": True, "message": f"File renamed to: {box / 'after.txt'}"}
    assert (box / "after.txt").read_text() == "content"
    missing = lib.call("POST", "/file/rename", path=str(box / "before.txt"), new_name="x.txt")
    assert missing.status_code == 404
    assert missing.json() == {"detail": "File not found"}


@pytest.mark.parametrize("name, media_type", [
    ("notes.txt", "text/plain"),
    ("report.pdf", "application/pdf"),
    ("photo.PNG", "image/png"),
    ("data.json", "application/json"),
    ("sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
    ("archive.tar.gz", "application/gzip"),
    ("strange.qqqq", "application/octet-stream"),
    ("Makefile", "application/octet-stream"),
])
def test_download_media_types(lib, box, name, media_type):
    content = os.urandom(3000)
    write(box / name, content)
    r = lib.call("GET", "/file/download", path=str(box / name))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == media_type
    assert r.headers["Content-Disposition"] == f'attachment; filename="{name}"'
    assert r.content == content


@pytest.mark.parametrize("name, disposition", [
    ("보고서.txt", "attachment; filename*=utf-8''%EB%B3%B4%EA%B3%A0%EC%84%9C.txt"),
    ('say "hi".txt', "attachment; filename*=utf-8''say%20%22hi%22.txt"),
    ("line\r\nX-Injected: 1.txt", "attachment; filename*=utf-8''line%0D%0AX-Injected%3A%201.txt"),
])
def test_download_names_that_need_encoding(lib, box, name, disposition):
    write(box / name, "x")
    r = lib.call("GET", "/file/download", path=str(box / name))
    assert r.status_code == 200
    assert r.headers["Content-Disposition"] == disposition
    assert "X-Injected" not in r.headers


def test_download_of_a_large_file_streams_it_whole(lib, box):
    content = os.urandom(12 << 20)
    write(box / "large.bin", content)
    r = lib.call("GET", "/file/download", path=str(box / "large.bin"))
    assert r.status_code == 200
    assert r.headers["Content-Length"] == str(len(content))
    assert r.content == content


def test_download_of_what_is_no_file_is_404(lib, box):
    for path in (box / "missing.txt", box):
        r = lib.call("GET", "/file/download", path=str(path))
        assert r.status_code == 404
        assert r.json() == {"detail": "File not found"}


@pytest.mark.parametrize("name, data, answer", [
    pytest.param("NOTES.TXT", b"capital extension", {"type": "text", "content": "capital extension"},
                 id="txt-in-capitals"),
    pytest.param("win.csv", b"a,b\r\n1,2\r\n", {"type": "text", "content": "a,b\n1,2\n"},
                 id="cr-lf"),
    pytest.param("mac.log", b"one\rtwo\r", {"type": "text", "content": "one\ntwo\n"},
                 id="lone-cr"),
    pytest.param("bom.md", "\ufeff# 제목\n".encode(), {"type": "text", "content": "\ufeff# 제목\n"},
                 id="byte-order-mark-kept"),
    pytest.param("doc.PDF", PDF, {"type": "pdf", "content": base64.b64encode(PDF).decode()},
                 id="pdf"),
    pytest.param("pixel.png", PNG, {"type": "image", "content": base64.b64encode(PNG).decode()},
                 id="png"),
    pytest.param("README", b"plain text", {"message": "Unsupported file type"},
                 id="no-extension"),
    pytest.param("letter.docx", b"PK\x03\x04", {"message": "Unsupported file type"},
                 id="other-extension"),
])
def test_read(lib, box, name, data, answer):
    write(box / name, data)
    r = lib.call("GET", "/file/read", path=str(box / name))
    assert r.status_code == 200
    if "message" in answer:
        assert r.json() == {"status": False, **answer}
    else:
        assert r.json() == {"status": True, "content": answer["content"], "type": answer["type"]}
        assert list(r.json()) == ["status", "content", "type"]


def test_read_refusals(lib, box):
    write(box / "bad.txt", b"valid start \xff\xfe not utf-8")
    bad = lib.call("GET", "/file/read", path=str(box / "bad.txt"))
    assert bad.status_code == 400
    assert bad.json() == {"detail": "File encoding not supported"}
    for path in (box / "missing.txt", box):
        r = lib.call("GET", "/file/read", path=str(path))
        assert r.status_code == 404
        assert r.json() == {"detail": "File not found"}


# ---------------------------------------------------------------------------------------------
# Open in the file manager


def test_open_a_file_opens_the_folder_that_holds_it(lib, box):
    write(box / "inner" / "file.txt")
    r = lib.call("GET", "/open/folder", path=b64(str(box / "inner" / "file.txt")))
    assert r.status_code == 200
    assert r.json() == {"status": True, "message": f"Opened folder: {box / 'inner'}"}
    wait_until(lambda: str(box / "inner") in lib.opened(), "the opener got the folder")
    assert str(box / "inner" / "file.txt") not in lib.opened()


def test_open_a_folder_opens_itself_and_skips_stray_characters(lib, box):
    encoded = b64(str(box))
    spread = encoded[:5] + "\n" + encoded[5:9] + " ! " + encoded[9:]
    r = lib.call("GET", "/open/folder", path=spread)
    assert r.status_code == 200
    assert r.json()["message"] == f"Opened folder: {box}"
    wait_until(lambda: str(box) in lib.opened(), "the opener got the folder")


@pytest.mark.parametrize("path, status, detail", [
    pytest.param("abc", 400, "Invalid base64 path: ", id="bad-length"),
    pytest.param(base64.b64encode(b"/tmp/\xff\xfe").decode(), 400, "Invalid base64 path: ",
                 id="not-utf-8"),
    pytest.param(None, 404, "Path not found", id="missing"),
])
def test_open_refusals(lib, box, path, status, detail):
    if path is None:
        path = b64(str(box / "missing"))
    r = lib.call("GET", "/open/folder", path=path)
    assert r.status_code == status
    assert r.json()["detail"].startswith(detail)
    if status == 400:
        assert len(r.json()["detail"]) > len(detail)  # the decoder's own text follows


def test_open_without_an_opener_is_500(make_agent):
    a = make_agent(env={"PATH": "/nonexistent"})
    folder = a.folder / "storage" / "downloads"
    r = a.get("/library/open/folder", params={"path": b64(str(folder))})
    assert r.status_code == 500
    assert "xdg-open" in r.json()["detail"]


# ---------------------------------------------------------------------------------------------
# Parameters


@pytest.mark.parametrize("method, endpoint, params, missing", [
    ("GET", "/open/folder", {}, "path"),
    ("POST", "/folder/create", {"path": "storage"}, "folder_name"),
    ("DELETE", "/folder/delete", {}, "path"),
    ("POST", "/folder/rename", {"path": "storage/x"}, "new_name"),
    ("GET", "/file/search", {"directory": "storage"}, "query"),
    ("POST", "/file/upload", {"directory": "storage"}, "filename"),
    ("DELETE", "/file/delete", {}, "path"),
    ("POST", "/file/rename", {"path": "storage/x"}, "new_name"),
    ("GET", "/file/download", {}, "path"),
    ("GET", "/file/read", {}, "path"),
])
def test_a_missing_parameter_is_422(lib, method, endpoint, params, missing):
    r = lib.call(method, endpoint, **params)
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"] == ["query", missing]


def test_a_malformed_is_danger_is_422(lib):
    r = lib.call("GET", "/file/browse", is_danger="perhaps")
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"] == ["query", "is_danger"]
