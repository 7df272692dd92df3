"""The library's protected folders: the cache, downloads, token and Gmail token folders, and every
folder that holds one of them, can be neither deleted nor renamed however they are spelled, while
everything inside them is managed as anywhere else; a rename never replaces what has its new name.

One agent serves the module. Its data folder lies two folders deep in the test's own temporary
folder, so that even a refusal that failed would only reach folders made for this module (no test
here names anything above them).
"""

from __future__ import annotations

import os
import uuid
from pathlib import Path
from typing import Optional

import pytest
import requests

from agent import Agent, Central, make_data_folder
from test_library import Library, box, write  # noqa: F401 (box is a fixture)

PROTECTED = ["cache", "downloads", "token", "token/gmail"]


def delete_folder(lib: Library, path: str, is_danger: bool = False) -> requests.Response:
    return lib.call("DELETE", "/folder/delete", path=path, is_danger=is_danger)


def rename_folder(lib: Library, path: str, new_name: str, is_danger: bool = False
                  ) -> requests.Response:
    return lib.call("POST", "/folder/rename", path=path, new_name=new_name, is_danger=is_danger)


@pytest.fixture(scope="module")
def lib(tmp_path_factory) -> Library:
    root = tmp_path_factory.mktemp("protected")
    folder = make_data_folder(root / "outer" / "data")
    central = Central()
    agent = Agent(folder, central).start()
    # A link to the token folder, and a marker file in each protected folder.
    os.symlink("token", folder / "storage" / "alias")
    for name in PROTECTED:
        (folder / "storage" / name / "keep.txt").write_text(f"keep {name}")
    yield Library(agent, root / "opened.txt")
    agent.stop()
    central.close()


def snapshot(root: Path) -> dict[str, Optional[str]]:
    """Every entry below root (links not followed) with its content (None for a folder)."""
    out: dict[str, Optional[str]] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            out[str(p.relative_to(root))] = (f"-> {os.readlink(p)}" if p.is_symlink()
                                             else None if p.is_dir() else p.read_text())
    return out


def assert_intact(lib: Library) -> None:
    assert lib.storage.is_dir()
    for name in PROTECTED:
        assert (lib.storage / name / "keep.txt").read_text() == f"keep {name}", name
    assert (lib.folder / "keys").is_dir()


# ---------------------------------------------------------------------------------------------
# Refused: the protected folders and the folders that hold them, however they are named


# (id, spelling, whether the name passes the guard without is_danger). A spelling is relative to
# the agent's working directory (its data folder); "ABS:" marks one made absolute.
SPELLINGS = [
    ("cache", "storage/cache", True),
    ("downloads", "storage/downloads", True),
    ("token", "storage/token", True),
    ("gmail", "storage/token/gmail", True),
    ("trailing-slash", "storage/token/", True),
    ("gmail-trailing-slash", "storage/token/gmail/", True),
    ("dot-slash", "./storage/token/gmail", True),
    ("dot-inside", "storage/./cache/.", True),
    ("dot-dot", "storage/cache/../token", True),
    ("through-a-missing-folder", "storage/nowhere/../downloads", True),
    ("absolute", "ABS:storage/downloads", True),
    ("absolute-dot-dot", "ABS:storage/token/gmail/../gmail", True),
    ("through-a-link", "storage/alias/gmail", True),
    # Folders that hold them.
    ("storage", "storage", True),
    ("storage-slash", "storage/", True),
    ("storage-absolute", "ABS:storage", True),
    ("storage-dot-dot", "storage/token/..", True),
    ("working-directory", "", False),
    ("working-directory-dot", ".", False),
    ("working-directory-absolute", "ABS:", False),
    ("above-the-working-directory", "..", False),
]


def spelled(lib: Library, spelling: str) -> str:
    return str(lib.folder / spelling[4:]) if spelling.startswith("ABS:") else spelling


@pytest.mark.parametrize("is_danger", [False, True], ids=["confined", "is_danger"])
@pytest.mark.parametrize("op", ["delete", "rename"])
@pytest.mark.parametrize("spelling, inside", [s[1:] for s in SPELLINGS],
                         ids=[s[0] for s in SPELLINGS])
def test_protected_folders_and_their_holders_are_refused(lib, spelling, inside, op, is_danger):
    path = spelled(lib, spelling)
    before = snapshot(lib.storage)
    if op == "delete":
        r = delete_folder(lib, path, is_danger)
        refusal = "Cannot delete important system folder"
    else:
        r = rename_folder(lib, path, f"moved-{uuid.uuid4().hex[:6]}", is_danger)
        refusal = "Cannot rename important system folder"
    assert r.status_code == 403, r.text
    if inside or is_danger:
        assert r.json() == {"detail": refusal}
    else:
        assert r.json() == {"detail": "Access denied"}
    assert snapshot(lib.storage) == before
    assert_intact(lib)


@pytest.mark.parametrize("name", PROTECTED)
def test_a_protected_folder_renamed_to_its_own_name_is_refused_too(lib, name):
    r = rename_folder(lib, f"storage/{name}", name.split("/")[-1])
    assert r.status_code == 403, r.text
    assert r.json() == {"detail": "Cannot rename important system folder"}
    assert_intact(lib)


# ---------------------------------------------------------------------------------------------
# Allowed: what lies inside the protected folders, links to them, folders beside them


def test_inside_the_protected_folders_everything_is_managed(lib):
    tag = uuid.uuid4().hex[:6]
    for name in PROTECTED:
        folder = lib.storage / name
        sub = f"sub-{tag}"
        made = lib.call("POST", "/folder/create", path=str(folder), folder_name=sub)
        assert made.status_code == 200, made.text
        write(folder / sub / "in.txt", "in")

        renamed = rename_folder(lib, str(folder / sub), f"renamed-{tag}")
        assert renamed.status_code == 200, renamed.text
        assert (folder / f"renamed-{tag}" / "in.txt").read_text() == "in"

        up = lib.call("POST", "/file/upload", directory=str(folder), filename=f"up-{tag}.txt",
                      files={"file": ("f", b"sent")})
        assert up.status_code == 200, up.text
        moved = lib.call("POST", "/file/rename", path=str(folder / f"up-{tag}.txt"),
                         new_name=f"up2-{tag}.txt")
        assert moved.status_code == 200, moved.text
        assert (folder / f"up2-{tag}.txt").read_text() == "sent"
        gone = lib.call("DELETE", "/file/delete", path=str(folder / f"up2-{tag}.txt"))
        assert gone.status_code == 200, gone.text
        assert not (folder / f"up2-{tag}.txt").exists()

        deleted = delete_folder(lib, str(folder / f"renamed-{tag}"))
        assert deleted.status_code == 200, deleted.text
        assert not (folder / f"renamed-{tag}").exists()
    assert_intact(lib)


def test_a_folder_is_moved_into_and_out_of_a_protected_folder(lib, box):
    write(box / "mine" / "in.txt", "in")
    into = rename_folder(lib, str(box / "mine"), "../token/gmail/mine")
    assert into.status_code == 200, into.text
    inside = lib.storage / "token" / "gmail" / "mine"
    assert (inside / "in.txt").read_text() == "in"
    out = rename_folder(lib, str(inside), f"../../{box.name}/mine")
    assert out.status_code == 200, out.text
    assert (box / "mine" / "in.txt").read_text() == "in"
    assert_intact(lib)


def test_a_link_to_a_protected_folder_goes_without_what_it_points_to(lib, box):
    os.symlink(lib.storage / "token", box / "to-token")
    (box / "holder").mkdir()
    os.symlink(lib.storage / "cache", box / "holder" / "to-cache")
    renamed = rename_folder(lib, str(box / "to-token"), "still-a-link")
    assert renamed.status_code == 200, renamed.text
    assert os.readlink(box / "still-a-link") == str(lib.storage / "token")
    for target in (box / "still-a-link", box / "holder"):
        r = delete_folder(lib, str(target))
        assert r.status_code == 200, r.text
        assert not os.path.lexists(target)
    assert_intact(lib)


def test_folders_with_names_like_the_protected_ones_are_ordinary(lib, box):
    for name in ("cache", "token", "downloads"):
        write(box / name / "gmail" / "x.txt")
    write(lib.storage / f"tokens-{box.name}" / "x.txt")
    write(lib.storage / "token" / f"gmail2-{box.name}" / "x.txt")
    for path in [box / "token" / "gmail", box / "cache", lib.storage / f"tokens-{box.name}",
                 lib.storage / "token" / f"gmail2-{box.name}"]:
        renamed = rename_folder(lib, str(path), path.name + "-renamed")
        assert renamed.status_code == 200, renamed.text
        deleted = delete_folder(lib, str(path.parent / (path.name + "-renamed")))
        assert deleted.status_code == 200, deleted.text
        assert not (path.parent / (path.name + "-renamed")).exists()
    assert delete_folder(lib, str(box)).status_code == 200
    assert_intact(lib)


# ---------------------------------------------------------------------------------------------
# A rename onto a name that is taken


TAKEN = [
    # (id, what the source is, what has the name already)
    ("file-onto-file", "file", "file"),
    ("file-onto-folder", "file", "empty-folder"),
    ("folder-onto-empty-folder", "folder", "empty-folder"),
    ("folder-onto-folder", "folder", "folder"),
    ("folder-onto-file", "folder", "file"),
    ("file-onto-dangling-link", "file", "dangling-link"),
    ("folder-onto-dangling-link", "folder", "dangling-link"),
]


def make_entry(path: Path, kind: str, text: str) -> None:
    if kind == "file":
        write(path, text)
    elif kind == "folder":
        write(path / "inside.txt", text)
    elif kind == "empty-folder":
        path.mkdir()
    else:
        os.symlink("nowhere", path)


@pytest.mark.parametrize("source, taken", [t[1:] for t in TAKEN], ids=[t[0] for t in TAKEN])
def test_a_rename_onto_a_taken_name_replaces_nothing(lib, box, source, taken):
    make_entry(box / "source", source, "source")
    make_entry(box / "taken", taken, "taken")
    before = snapshot(box)
    endpoint = "/file/rename" if source == "file" else "/folder/rename"
    r = lib.call("POST", endpoint, path=str(box / "source"), new_name="taken")
    assert r.status_code == 500, r.text
    assert r.json() == {"detail": "'taken' already exists"}
    assert snapshot(box) == before


def test_a_rename_onto_a_protected_folders_name_replaces_nothing(lib, box):
    (box / "empty").mkdir()
    r = rename_folder(lib, str(box / "empty"), "../cache")
    assert r.status_code == 500, r.text
    assert r.json() == {"detail": "'cache' already exists"}
    assert (box / "empty").is_dir()
    assert_intact(lib)


def test_a_rename_onto_a_free_name_still_goes_through(lib, box):
    write(box / "a" / "in.txt", "in")
    write(box / "f.txt", "f")
    assert rename_folder(lib, str(box / "a"), "b").status_code == 200
    assert lib.call("POST", "/file/rename", path=str(box / "f.txt"),
                    new_name="b/g.txt").status_code == 200
    assert snapshot(box) == {"b": None, "b/in.txt": "in", "b/g.txt": "f"}
