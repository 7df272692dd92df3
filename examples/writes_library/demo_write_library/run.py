import datetime
import os


def run(**kwargs):
    folder = os.path.join("storage", "demo-reports")
    os.makedirs(folder, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(folder, f"report-{stamp}.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"Report written by run {kwargs['session_id']}\n")
    return {"file": path}
