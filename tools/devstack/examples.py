"""Seals the sample workflows of examples/ into package archives for the stand-in to serve.

Each folder of examples/ that holds a workflow.json is one sample: the JSON is its catalogue
entry (with `scripts` and `approval_points` as lists, turned into the text forms the agent
stores), and every sub-folder holding a run.py is one script package, sealed with the agent's
keys by `pemrox-pack package`. examples/python/<name>-<version>/ holds pure-Python packages,
made into wheels here so that a sample can declare them without any network.
"""

from __future__ import annotations

import base64
import hashlib
import json
import re
import subprocess
import zipfile
from dataclasses import dataclass
from pathlib import Path

PACK_TIMEOUT = 60  # seconds for one pemrox-pack call
DIST_FOLDER = re.compile(r"^([A-Za-z0-9_]+)-([0-9][A-Za-z0-9.]*)$")


@dataclass
class Sample:
    """One sealed sample: its catalogue entry and the archive holding its script packages."""

    entry: dict
    archive: Path


def catalogue_entry(declared: dict) -> dict:
    """The entry as the console passes it to POST /download: every value a text."""
    entry = {
        "workflow_id": str(declared["workflow_id"]),
        "type": str(declared.get("type", "rpa")),
        "name": str(declared["name"]),
        "scripts": ",".join(declared.get("scripts", [])),
        "desc": str(declared.get("desc", "")),
        "tag": str(declared.get("tag", "")),
        "approval_points": json.dumps(declared.get("approval_points", []), ensure_ascii=False),
    }
    return entry


def script_folders(sample: Path, declared: dict) -> list[Path]:
    """The sample's script packages in workflow order; each named script must be there."""
    folders = []
    for command in declared.get("scripts", []):
        folder = sample / command
        if not (folder / "run.py").is_file():
            raise ValueError(f"{sample.name}: script {command!r} has no {command}/run.py")
        folders.append(folder)
    return folders


def seal_samples(pack: Path, keys: Path, examples: Path, out: Path) -> list[Sample]:
    """Seals every sample under `examples` with `keys` into `out`/<workflow_id>.zip."""
    out.mkdir(parents=True, exist_ok=True)
    samples = []
    for sample in sorted(p for p in examples.iterdir() if (p / "workflow.json").is_file()):
        declared = json.loads((sample / "workflow.json").read_text("utf-8"))
        entry = catalogue_entry(declared)
        archive = out / f"{entry['workflow_id']}.zip"
        args = [str(pack), "package", str(keys), *map(str, script_folders(sample, declared)),
                "-o", str(archive)]
        done = subprocess.run(args, capture_output=True, text=True, timeout=PACK_TIMEOUT)
        if done.returncode != 0:
            raise RuntimeError(f"pemrox-pack failed for {sample.name}: {done.stderr.strip()}")
        samples.append(Sample(entry, archive))
    return samples


def build_wheel(source: Path, out: Path) -> Path:
    """A pure-Python wheel of the folder `<name>-<version>/` (its sub-folders are the modules)."""
    m = DIST_FOLDER.match(source.name)
    if not m:
        raise ValueError(f"{source.name}: expected a folder named <name>-<version>")
    name, version = m.groups()
    info = f"{name}-{version}.dist-info"
    files: dict[str, bytes] = {}
    for path in sorted(p for p in source.rglob("*") if p.is_file()):
        rel = path.relative_to(source).as_posix()
        if "__pycache__" not in rel:
            files[rel] = path.read_bytes()
    files[f"{info}/METADATA"] = (f"Metadata-Version: 2.1\nName: {name.replace('_', '-')}\n"
                                 f"Version: {version}\n").encode()
    files[f"{info}/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: devstack\nRoot-Is-Purelib: true\n"
                              b"Tag: py3-none-any\n")
    record = []
    for rel, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{rel},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as z:
        for rel, data in files.items():
            z.writestr(rel, data)
    return wheel


def build_wheels(examples: Path, out: Path) -> list[Path]:
    """Every package under examples/python/ as a wheel in `out`."""
    source = examples / "python"
    if not source.is_dir():
        return []
    return [build_wheel(p, out) for p in sorted(source.iterdir()) if p.is_dir()]
