import json
import os


def run(**kwargs):
    path = os.path.join("storage", "cache", kwargs["session_id"], "handoff.json")
    with open(path, encoding="utf-8") as f:
        value = json.load(f)
    return {"received": value["count"], "doubled": value["count"] * 2}
