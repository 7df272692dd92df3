import json
import os


def run(**kwargs):
    # Steps of one run share the session folder: storage/cache/<session_id>/.
    folder = os.path.join("storage", "cache", kwargs["session_id"])
    os.makedirs(folder, exist_ok=True)
    value = {"count": 21}
    with open(os.path.join(folder, "handoff.json"), "w", encoding="utf-8") as f:
        json.dump(value, f)
    return value
