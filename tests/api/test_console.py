"""The development console in a real browser (headless Chromium driven by Selenium), against the
real agent, the stand-in central server of tools/devstack and the sealed samples of examples/, all
on free loopback ports. The tests run in file order as one user's session: sign in, install,
run, approve, fail, upload and download, chart. A screenshot of every view is saved under the
build folder ("console-screenshots/")."""

from __future__ import annotations

import datetime as dt
import json
import os
import re
import secrets
import subprocess
import time
from pathlib import Path

import pytest
import requests

import agent as agent_mod
import workflows

TOP = Path(__file__).resolve().parents[2]
CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
WAIT = 40  # seconds for anything the page shows after an action

selenium = pytest.importorskip("selenium", reason="python3-selenium is not installed")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import (  # noqa: E402
    StaleElementReferenceException, TimeoutException)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
    pytest.skip("chromium and chromium-driver are not installed", allow_module_level=True)

# A workflow name that would run script if the console ever parsed it as markup.
HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>&amp;'


KST = dt.timezone(dt.timedelta(hours=9))
TIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
STOPPED = "사용자가 실행을 중지했습니다."


def add_sealed_workflow(stack, workflow_id: str, name: str, steps: dict[str, str],
                        params=None, approval_points=None) -> None:
    """A workflow of sealed task scripts (command -> source of run.py), stored straight away."""
    for command, source in steps.items():
        workflows.seal(stack.agent, command, source)
    stack.agent.query("INSERT INTO workflow (workflow_id, type, name, scripts, params, "
                      "approval_points) VALUES (?, 'rpa', ?, ?, ?, ?)", workflow_id, name,
                      ",".join(steps), None if params is None else json.dumps(params),
                      json.dumps(approval_points or []))


def screenshot_dir() -> Path:
    folder = Path(agent_mod.binary("agent")).resolve().parent / "console-screenshots"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


class Stack:
    """The agent, the stand-in (central + console servers) and one browser on the console."""

    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.folder = agent_mod.make_data_folder(tmp / "data")
        self.central_port, self.console_port = agent_mod.free_port(), agent_mod.free_port()
        self.agent_port = agent_mod.free_port()
        self.central = f"http://127.0.0.1:{self.central_port}"
        self.console = f"http://127.0.0.1:{self.console_port}"
        self.standin_log = open(tmp / "standin.out", "wb")
        self.standin = subprocess.Popen(
            ["/usr/bin/python3", str(TOP / "tools" / "devstack" / "standin.py"),
             "--pack", agent_mod.binary("pack"), "--keys", str(self.folder / "keys"),
             "--work", str(tmp / "devstack"), "--port", str(self.central_port),
             "--console-port", str(self.console_port),
             "--agent-url", f"http://127.0.0.1:{self.agent_port}"],
            stdout=self.standin_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._wait_standin()
        self.agent = agent_mod.Agent(self.folder, None, port=self.agent_port, env={
            "PEMROX_DEV_CENTRAL_URL": self.central,
            "PEMROX_CONSOLE_ORIGINS": self.console,
            "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": self.central + "/wheels/",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1"}).start()
        self.downloads = tmp / "downloads"
        self.downloads.mkdir()
        self.driver = self._browser()

    def _wait_standin(self):
        deadline = time.monotonic() + 60
        while True:
            assert self.standin.poll() is None, (self.tmp / "standin.out").read_text()
            try:
                if requests.get(self.console + "/config.json", timeout=1).ok:
                    return
            except requests.RequestException:
                pass
            assert time.monotonic() < deadline, "the stand-in did not start"
            time.sleep(0.1)

    def _browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        args = ["--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--window-size=1280,900", f"--user-data-dir={self.tmp / 'chromium-profile'}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        for a in args:
            options.add_argument(a)
        options.add_experimental_option("prefs", {
            "download.default_directory": str(self.downloads),
            "download.prompt_for_download": False})
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        driver.set_page_load_timeout(30)
        return driver

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.agent.stop()
            self.standin.terminate()
            try:
                self.standin.wait(10)
            except subprocess.TimeoutExpired:
                self.standin.kill()
                self.standin.wait()
            self.standin_log.close()

    # -- page helpers ---------------------------------------------------------------------------

    def wait(self, predicate, what: str, timeout: float = WAIT):
        def attempt(driver):
            try:
                return predicate(driver)
            except StaleElementReferenceException:
                return False  # the view was redrawn under us: look again
        return WebDriverWait(self.driver, timeout, 0.1).until(attempt, f"waiting for {what}")

    def css(self, selector: str):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def one(self, selector: str, what: str | None = None):
        return self.wait(lambda d: (self.css(selector) or [None])[0], what or selector)

    def click(self, selector: str, what: str | None = None):
        """Clicks the first match, looking again when the view was redrawn under the click."""
        def clicked(driver):
            found = self.css(selector)
            if not found:
                return False
            found[0].click()
            return True
        self.wait(clicked, what or selector)

    def view(self, name: str):
        """Opens a view from the navigation and waits until it is drawn."""
        self.one(f'#nav a[data-view="{name}"]').click()
        self.one(f"#view .view-{name}")
        return self

    def shot(self, name: str):
        self.driver.save_screenshot(str(screenshot_dir() / f"{name}.png"))

    def downloaded(self, name: str, payload: bytes) -> None:
        """Waits until the browser has saved `name` whole; it must hold `payload`."""
        target = self.downloads / name
        self.wait(lambda d: target.exists() and target.stat().st_size == len(payload),
                  f"the downloaded {name}")
        assert target.read_bytes() == payload

    def workflow_row(self, workflow_id: str):
        return self.one(f'#view tr[data-workflow-id="{workflow_id}"]', f"workflow {workflow_id}")

    def run(self, workflow_id: str):
        self.view("workflows")
        self.workflow_row(workflow_id).find_element(By.CSS_SELECTOR, "button.run").click()

    def log_row(self, name: str, status: str | None = None):
        """The newest log row of the named workflow (with that status), reloading the view."""
        def found(d):
            self.view("runs")
            for tr in self.css("#view tr[data-log-id]"):
                cells = tr.find_elements(By.CSS_SELECTOR, "td")
                if cells[1].text == name and (status is None or cells[2].text == status):
                    return tr
            time.sleep(0.3)
            return False
        return self.wait(found, f"a log row of {name!r} with status {status}")

    def texts(self, selector: str) -> list[str]:
        """The shown text of every match, read in one go (views are redrawn when notified)."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.innerText)", selector)

    def attributes(self, selector: str, name: str) -> list[str]:
        return self.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.getAttribute("
            "arguments[1]))", selector, name)

    def open_run(self, name: str, status: str) -> str:
        """Opens the newest run of the workflow in the log view; answers the detail's text."""
        row = self.log_row(name, status)
        log_id = row.get_attribute("data-log-id")
        row.click()
        self.one(f'#log-detail .run-detail[data-log-id="{log_id}"]', f"the detail of run {log_id}")
        return self.texts("#log-detail .run-detail")[0]

    def mark_view(self) -> None:
        """Remembers the drawn view, to tell later whether it was drawn again."""
        self.driver.execute_script("window.__view = document.querySelector('#view > .view')")

    def same_view(self) -> bool:
        return self.driver.execute_script(
            "return window.__view !== undefined && "
            "window.__view === document.querySelector('#view > .view')")

    def newest_log_id(self, workflow_id: str) -> int:
        (log_id,), = self.agent.query("SELECT MAX(log_id) FROM log WHERE workflow_id = ?",
                                      workflow_id)
        return log_id

    def alerted(self) -> bool:
        return self.driver.execute_script("return window.__pwned !== undefined")


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    s = Stack(tmp_path_factory.mktemp("console"))
    yield s
    s.close()


def test_sign_in_registers_the_granted_workers(stack):
    stack.driver.get(stack.console + "/")
    stack.one("#signin-user")
    assert stack.css("#nav")[0].is_displayed() is False
    stack.shot("sign-in")
    stack.one("#signin-submit").click()
    stack.one("#view .view-dashboard")
    assert stack.css("#nav")[0].is_displayed()
    workers = stack.agent.query("SELECT worker_id, type, is_locked FROM worker ORDER BY rowid")
    assert workers == [("devstack-1", "local", 0), ("devstack-2", "local", 0)]
    login = json.loads((stack.folder / "keys" / "login.json").read_text("utf-8"))
    state = json.loads((stack.tmp / "devstack" / "state.json").read_text("utf-8"))
    assert login["Authorization"] == "Bearer " + next(iter(state["tokens"]))
    stack.wait(lambda d: "connected" in stack.one("#live").text, "the core socket")


def test_install_samples_with_progress(stack):
    stack.view("install")
    wanted = ["demo-hello", "demo-approval", "demo-fail", "demo-greet"]
    for workflow_id in wanted:
        card = stack.one(f'[data-download="{workflow_id}"]')
        card.find_element(By.CSS_SELECTOR, "button.install").click()
    for workflow_id in wanted:
        stack.wait(lambda d: stack.one(f'[data-download="{workflow_id}"] progress')
                   .get_attribute("value") == "100", f"{workflow_id} installed", timeout=120)
        text = stack.one(f'[data-download="{workflow_id}"] .progress-text').text
        assert text == "100% 다운로드 완료"
    stack.shot("install")
    rows = {r[0] for r in stack.agent.query("SELECT workflow_id FROM workflow")}
    assert set(wanted) <= rows
    # Installing again is refused by the agent, and its text is shown as it came.
    stack.driver.refresh()
    stack.one("#view .view-install")
    assert not stack.one('[data-download="demo-hello"] button.install').is_enabled()


def test_hello_world_runs_and_is_logged_with_its_step(stack):
    stack.run("demo-hello")
    stack.open_run("Hello world", "success")
    assert stack.attributes("#log-detail .step", "data-status") == ["success"]
    assert stack.texts("#log-detail .step-description") == ["Say hello"]
    assert "Hello from pemrox-agent" in stack.texts("#log-detail .run-output")[0]
    stack.shot("execution-log")
    # The stand-in received the finished run's event with the agent's login header.
    events = requests.get(stack.central + "/events.json", timeout=10).json()["events"]
    assert [e["row"]["status"] for e in events if e["row"]["workflow_id"] == "demo-hello"] == \
        ["success"]
    stack.view("dashboard")
    stack.wait(lambda d: stack.one('[data-figure="worker_count"] .value').text == "2",
               "the worker count")
    stack.shot("dashboard")


def test_required_parameter_form(stack):
    stack.run("demo-greet")
    form = stack.one("#param-form")
    assert "워크플로우 실행에 필요한 요구사항이 충족되지 않았습니다." in form.text
    form.find_element(By.CSS_SELECTOR, 'input[name="name"]').send_keys("Mina")
    stack.shot("parameters")
    form.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    stack.open_run("Greet someone", "success")
    assert "Hello, Mina!" in stack.texts("#log-detail .run-output")[0]


def test_approval_from_the_notifications(stack):
    stack.run("demo-approval")
    stack.view("notifications")
    card = stack.wait(lambda d: (stack.view("notifications").css(
        '.notification[data-action="workflow_waiting_approval"]') or [False])[0],
        "the approval notification")
    assert "Check the draft" in card.text
    stack.view("approvals")
    assert "Quarterly figures" in stack.one(".approval").text
    stack.shot("approvals")
    stack.view("notifications")
    stack.shot("notifications")
    stack.one('.notification[data-action="workflow_waiting_approval"] button.approve').click()
    stack.open_run("Report with approval", "success")
    assert stack.texts("#log-detail .step-description") == \
        ["Draft the report", "Send the approved report"]
    assert stack.agent.query("SELECT status FROM approval") == [("approved",)]


def test_a_rejected_run_shows_its_steps_reason_and_end(stack):
    """A run rejected at its approval point has no step records of its own: the console draws
    the steps that ran before the point from the run's approvals, the reason and the end."""
    stack.run("demo-approval")
    stack.view("approvals")
    card = stack.wait(lambda d: (stack.view("approvals").css(".approval") or [False])[0],
                      "the pending approval")
    reason = "숫자가 틀림 " + HOSTILE
    card.find_element(By.CSS_SELECTOR, "input.reason").send_keys(reason)
    card.find_element(By.CSS_SELECTOR, "button.reject").click()
    text = stack.open_run("Report with approval", "rejected")
    assert "No step has run" not in text
    assert stack.texts("#log-detail .step-description") == ["Draft the report"]
    assert stack.attributes("#log-detail .step", "data-status") == ["success"]
    assert stack.texts("#log-detail .step .step-output") == [
        "{'draft': 'Quarterly figures: 3 invoices, 2 paid'}"]
    (point,) = stack.texts("#log-detail .approval-point")
    assert "Approval: Check the draft" in point and "after step 1" in point
    assert stack.attributes("#log-detail .approval-point", "data-status") == ["rejected"]
    assert stack.texts("#log-detail .approval-reason") == [f"Reason: {reason}"]
    assert stack.texts("#log-detail .run-rejected") == [f"Rejected: {reason}"]
    (responded,), = stack.agent.query("SELECT responded_at FROM approval WHERE status = "
                                      "'rejected'")
    assert stack.texts("#log-detail .run-end") == [f"{responded} KST (rejected)"]
    assert stack.css("#view img, #view script") == [] and not stack.alerted()
    stack.driver.execute_script("document.getElementById('log-detail').scrollIntoView()")
    stack.shot("rejected-run")


def test_notifications_read_and_delete(stack):
    stack.view("notifications")
    stack.wait(lambda d: stack.css(".notification.unread button.mark-read"), "an unread one")
    first = stack.css(".notification.unread")[0]
    nid = int(first.get_attribute("data-notification-id"))
    first.find_element(By.CSS_SELECTOR, "button.mark-read").click()
    stack.wait(lambda d: "unread" not in stack.one(
        f'.notification[data-notification-id="{nid}"]').get_attribute("class"), "read mark")
    stored = stack.agent.query("SELECT is_read FROM notification WHERE notification_id = ?", nid)
    assert stored in ([(1,)], [])  # [] when it was delivered at connect and left the table
    stack.one(f'.notification[data-notification-id="{nid}"] button.delete').click()
    stack.wait(lambda d: not stack.css(f'.notification[data-notification-id="{nid}"]'),
               "the deleted notification to go")
    assert stack.agent.query("SELECT 1 FROM notification WHERE notification_id = ?", nid) == []


def test_failing_run_shows_its_error(stack):
    stack.run("demo-fail")
    stack.open_run("Always fails", "error")
    expected = "ValueError: The input sheet 'invoices.xlsx' has no column 'amount'"
    assert stack.texts("#log-detail .run-error") == [expected]
    assert stack.texts("#log-detail .step pre.error") == [expected]
    stack.shot("failed-run")


SLOW = "import time\ndef run(**kw):\n    time.sleep(6)\n    return kw.get('label')\n"


def test_live_marks_follow_a_run_without_a_redraw(stack):
    """A run is marked in the workflow list while it runs and "Last run" changes, then its
    toast leads to it; a re-run from the log is marked there until it ends. No view is drawn
    again for any of it."""
    add_sealed_workflow(stack, "demo-slow", "Slow one", {"slow_step": SLOW},
                        params=[{"key": "label", "value": "둘"}])
    stack.view("workflows")
    row = '#view tr[data-workflow-id="demo-slow"]'
    assert stack.texts(f"{row} .last-run") == ["never"]
    assert stack.css(f"{row} .live-run") == []
    stack.mark_view()
    stack.one(f"{row} button.run").click()
    stack.wait(lambda d: stack.attributes(f"{row} .live-run", "data-status") == ["run"],
               "the running mark")
    first = stack.newest_log_id("demo-slow")
    assert stack.attributes(f"{row} .live-run", "data-log-id") == [str(first)]
    assert stack.texts(f"{row} .live-run .live-mark") == ["running"]
    assert stack.css(f"{row} .live-run button.stop")
    (started,), = stack.agent.query("SELECT started_at FROM log WHERE log_id = ?", first)
    stack.wait(lambda d: stack.texts(f"{row} .last-run") == [f"{started} KST"], "the last run")
    stack.shot("live-workflows")
    stack.wait(lambda d: stack.css(f"{row} .live-run") == [], "the mark to go", timeout=60)
    assert stack.agent.query("SELECT status FROM log WHERE log_id = ?", first) == [("success",)]
    assert stack.same_view()

    # The completion's toast leads to the run.
    def completion_toast(d):
        for t in stack.css(".toast.link"):
            if "'Slow one' 실행이 완료되었습니다." in t.text:
                t.find_element(By.CSS_SELECTOR, "a.toast-open").click()
                return True
        return False
    stack.wait(completion_toast, "the completion toast")
    stack.one(f'#log-detail .run-detail[data-log-id="{first}"]', "the run the toast leads to")
    assert stack.one("#view .view-runs")

    # Re-run from the run's record: the same workflow with the same parameters, followed live.
    stack.mark_view()
    stack.one("#log-detail button.rerun").click()
    stack.wait(lambda d: stack.newest_log_id("demo-slow") > first, "the re-run to start")
    second = stack.newest_log_id("demo-slow")
    live_row = f'#view tr[data-log-id="{second}"]'
    stack.wait(lambda d: stack.texts(f"{live_row} .live-mark") == ["running"] and
               stack.css(f"{live_row} button.stop"), "the re-run marked in the log")
    stack.shot("live-log")
    stack.wait(lambda d: stack.attributes(live_row, "data-status") == ["success"], "its end",
               timeout=60)
    assert stack.css(f"{live_row} .live-mark, {live_row} button.stop") == []
    assert stack.same_view()
    assert stack.agent.query("SELECT log_id, output FROM log WHERE workflow_id = 'demo-slow' "
                             "ORDER BY log_id") == [(first, '"둘"'), (second, '"둘"')]


def stop_endpoint(stack) -> None:
    """Skips unless this build serves POST /workflow/stop (an unknown run is its own 404)."""
    r = stack.agent.post("/workflow/stop", params={"log_id": 2 ** 40})
    if r.status_code == 404 and r.json().get("detail") != "Log not found":
        pytest.skip("this build does not serve POST /workflow/stop")
    assert (r.status_code, r.json()) == (404, {"detail": "Log not found"})


def test_a_stopped_run_is_drawn_as_stopped(stack):
    """Stop from the workflow list ends a running run; Stop from the log closes a waiting one.
    Both are drawn as stopped."""
    stop_endpoint(stack)
    add_sealed_workflow(stack, "demo-loop", "Loops forever",
                        {"loop_step": "import time\ndef run(**kw):\n    while True:\n"
                                      "        time.sleep(0.2)\n"})
    stack.view("workflows")
    row = '#view tr[data-workflow-id="demo-loop"]'
    stack.one(f"{row} button.run").click()
    stack.wait(lambda d: stack.attributes(f"{row} .live-run", "data-status") == ["run"],
               "the running mark")
    looping = stack.newest_log_id("demo-loop")
    time.sleep(1)  # well inside its step
    stack.click(f'{row} .live-run[data-log-id="{looping}"] button.stop')
    stack.wait(lambda d: stack.css(f"{row} .live-run") == [], "the mark to go", timeout=20)
    assert stack.agent.query("SELECT status, output FROM log WHERE log_id = ?", looping) == [
        ("error", json.dumps({"type": "message", "message": STOPPED}, ensure_ascii=False))]
    stack.open_run("Loops forever", "error")
    assert stack.texts("#log-detail h3 .status.stopped") == ["stopped"]
    assert stack.texts("#log-detail .run-stopped") == ["Stopped by the user."]
    (finished,), = stack.agent.query("SELECT finished_at FROM log WHERE log_id = ?", looping)
    assert stack.texts("#log-detail .run-end") == [f"{finished} KST"]
    assert stack.css("#log-detail button.stop") == []
    stack.driver.execute_script("document.getElementById('log-detail').scrollIntoView()")
    stack.shot("stopped-run")

    # A run waiting for approval, stopped from the log view.
    stack.run("demo-approval")
    waiting = stack.log_row("Report with approval", "waiting_approval")
    log_id = waiting.get_attribute("data-log-id")
    stack.click(f'#view tr[data-log-id="{log_id}"] button.stop')
    stack.wait(lambda d: stack.attributes(f'#view tr[data-log-id="{log_id}"]', "data-status") ==
               ["rejected"], "the waiting run closed")
    stack.one(f'#view tr[data-log-id="{log_id}"]').click()
    stack.one(f'#log-detail .run-detail[data-log-id="{log_id}"][data-status="rejected"]')
    assert stack.texts("#log-detail h3 .status.stopped") == ["stopped"]
    assert stack.texts("#log-detail .run-stopped") == ["Stopped by the user."]
    assert stack.texts("#log-detail .step-description") == ["Draft the report"]


@pytest.mark.parametrize("workflow_id,name,expected", [
    ("demo-handoff", "Two steps, one value", '"doubled": 42'),
    ("demo-package", "Uses a Python package", "Hello, package, from an installed package"),
    ("demo-library", "Write a report file", "storage/demo-reports/report-"),
])
def test_other_samples_install_and_run(stack, workflow_id, name, expected):
    stack.view("install")
    stack.one(f'[data-download="{workflow_id}"] button.install').click()
    stack.wait(lambda d: stack.attributes(f'[data-download="{workflow_id}"] progress', "value")
               == ["100"], f"{workflow_id} installed", timeout=120)
    stack.run(workflow_id)
    stack.open_run(name, "success")
    assert expected in stack.texts("#log-detail .run-output")[0]


def test_upload_and_download_back(stack):
    payload = secrets.token_bytes(512 * 1024) + "끝\n".encode()
    source = stack.tmp / "report 1.bin"
    source.write_bytes(payload)
    stack.view("library")
    stack.one("#upload-file").send_keys(str(source))
    stack.one("#upload-start").click()
    stack.wait(lambda d: stack.one("#upload-progress").get_attribute("value") == "100",
               "the upload's progress")
    row = stack.one('#view tr[data-name="report 1.bin"]', "the uploaded file")
    assert (stack.folder / "storage" / "report 1.bin").read_bytes() == payload
    stack.shot("library")
    row.find_element(By.CSS_SELECTOR, "a.download").click()
    stack.downloaded("report 1.bin", payload)

    # Rename, then delete (the delete asks once more).
    row = stack.one('#view tr[data-name="report 1.bin"]')
    row.find_element(By.CSS_SELECTOR, "button.rename").click()
    field = row.find_element(By.CSS_SELECTOR, "input.new-name")
    field.clear()
    field.send_keys("renamed.bin")
    row.find_element(By.CSS_SELECTOR, "button.rename").click()
    row = stack.one('#view tr[data-name="renamed.bin"]')
    assert (stack.folder / "storage" / "renamed.bin").read_bytes() == payload
    row.find_element(By.CSS_SELECTOR, "button.delete").click()
    row.find_element(By.CSS_SELECTOR, "button.delete").click()
    stack.wait(lambda d: not stack.css('#view tr[data-name="renamed.bin"]'), "the deletion")
    assert not (stack.folder / "storage" / "renamed.bin").exists()


def test_library_errors_are_shown_as_they_come(stack):
    stack.view("library")
    stack.one("#upload-start").click()
    assert stack.one(".action-error").text == "Choose a file first."
    folder = stack.one('#view input[placeholder="new folder name"]')
    folder.send_keys("cache")  # storage/cache exists already
    folder.find_element(By.XPATH, "following-sibling::button").click()
    stack.wait(lambda d: stack.one(".action-error").text == "Folder already exists",
               "the agent's refusal")


def test_the_protected_folders_refused(stack):
    storage = stack.folder / "storage"
    (storage / "cache" / "keep.txt").write_text("keep")
    (storage / "mine").mkdir(exist_ok=True)
    stack.view("library")

    def rename(name: str, new_name: str):
        row = stack.one(f'#view tr[data-name="{name}"]', f"the row of {name}")
        row.find_element(By.CSS_SELECTOR, "button.rename").click()
        field = row.find_element(By.CSS_SELECTOR, "input.new-name")
        field.clear()
        field.send_keys(new_name)
        row.find_element(By.CSS_SELECTOR, "button.rename").click()

    def shown(text: str):
        stack.wait(lambda d: stack.one(".action-error").text == text, f"the refusal {text!r}")

    rename("cache", "moved")
    shown("Cannot rename important system folder")
    stack.shot("library-protected")
    assert (storage / "cache" / "keep.txt").read_text() == "keep"
    assert not (storage / "moved").exists()

    row = stack.one('#view tr[data-name="token"]')
    row.find_element(By.CSS_SELECTOR, "button.delete").click()
    row.find_element(By.CSS_SELECTOR, "button.delete").click()
    shown("Cannot delete important system folder")
    assert (storage / "token" / "gmail").is_dir()

    rename("mine", "downloads")
    shown("'downloads' already exists")
    assert (storage / "mine").is_dir() and (storage / "downloads").is_dir()


def test_summary_chart_is_drawn(stack):
    stack.view("chart")
    for series, buckets in (("hourly", 24), ("daily", 7), ("weekly", 4), ("monthly", 6)):
        stack.one(f'button[data-series="{series}"]').click()
        stack.wait(lambda d: len(stack.css("svg.chart rect.bar")) == buckets and
                   stack.one(f'button[data-series="{series}"]').get_attribute("class") ==
                   "active", f"{buckets} bars of {series}")
    stack.one('button[data-series="daily"]').click()
    stack.wait(lambda d: len(stack.css("svg.chart rect.bar")) == 7, "the daily bars")
    bars = stack.css("svg.chart rect.bar")
    counts = [int(b.get_attribute("data-count")) for b in bars]
    assert sum(counts) >= 4 and counts[-1] >= 1  # the runs of this suite, today's among them
    heights = [float(b.get_attribute("height")) for b in bars]
    assert [h > 0 for h in heights] == [c > 0 for c in counts]
    assert max(heights) == heights[counts.index(max(counts))]
    stack.shot("chart")


def test_schedule_and_catalogue_filters(stack):
    stack.view("workflows")
    stack.workflow_row("demo-hello").find_element(By.CSS_SELECTOR, "button.details").click()
    form = stack.one("#workflow-detail .schedule")
    hour, minute = form.find_elements(By.CSS_SELECTOR, 'input[type="number"]')[:2]
    for field, value in ((hour, "7"), (minute, "5")):
        field.clear()
        field.send_keys(value)
    form.find_element(By.CSS_SELECTOR, 'input[type="checkbox"]').click()
    form.find_element(By.XPATH, './/button[text()="Save schedule"]').click()
    stack.wait(lambda d: stack.texts('button[data-filter="예약"]') == ["Scheduled (1)"],
               "the scheduled count")
    stack.one('button[data-filter="예약"]').click()
    stack.wait(lambda d: stack.attributes("#view tr[data-workflow-id]", "data-workflow-id") ==
               ["demo-hello"], "only the scheduled workflow")
    stack.view("schedules")
    assert stack.texts("#view td")[:2] == ["Hello world", "매일 7시 5분"]
    stack.shot("schedules")
    stack.view("workflows")
    stack.one('button[data-filter="전체"]').click()


FORM_FIELDS = {"daily": ["time"], "weekly": ["days", "time"], "monthly": ["day", "time"],
               "cron": ["cron"]}
JSON_STEPS = {
    "json_object": {"총": [1, 2.5, None, True], "nested": {"값": "text"}},
    "json_list": [1, "two", [3]],
    "json_number": 42,
    "json_null": None,
}


def schedule_form(stack, workflow_id: str):
    stack.view("workflows")
    stack.workflow_row(workflow_id).find_element(By.CSS_SELECTOR, "button.details").click()
    return stack.one("#workflow-detail .schedule")


def test_schedule_form_shows_the_chosen_kinds_fields(stack):
    """Each kind of schedule shows its own fields only; weekly days saved from the form make a
    schedule that the agent registers, with its next run time in the schedules view."""
    add_sealed_workflow(stack, "demo-json", "JSON results",
                        {c: f"def run(**kw):\n    return {v!r}\n" for c, v in JSON_STEPS.items()})
    form = schedule_form(stack, "demo-json")
    frequency = Select(form.find_element(By.CSS_SELECTOR, "select.frequency"))
    for kind, fields in FORM_FIELDS.items():
        frequency.select_by_value(kind)
        shown = [f.get_attribute("data-field") for f in form.find_elements(
            By.CSS_SELECTOR, "[data-field]") if f.is_displayed()]
        assert sorted(shown) == sorted(fields), kind
    frequency.select_by_value("weekly")
    for day in ("Mon", "Wed", "Fri"):
        form.find_element(By.XPATH, f'.//button[@class="weekday"][text()="{day}"]').click()
    hour, minute = form.find_elements(By.CSS_SELECTOR, 'input[type="number"]')[:2]
    for field, value in ((hour, "8"), (minute, "15")):
        field.clear()
        field.send_keys(value)
    form.find_element(By.CSS_SELECTOR, 'input[type="checkbox"]').click()
    before = dt.datetime.now(KST)
    form.find_element(By.XPATH, './/button[text()="Save schedule"]').click()
    stack.wait(lambda d: "demo-json" in [r[0] for r in stack.agent.query(
        "SELECT workflow_id FROM schedule WHERE frequency = 'weekly'")], "the saved schedule")
    after = dt.datetime.now(KST)
    (sid, days), = stack.agent.query("SELECT schedule_id, day_of_week FROM schedule "
                                     "WHERE workflow_id = 'demo-json'")
    assert days == '"1,3,5"'  # the text the trigger reads, not a list
    stack.view("schedules")
    cells = stack.texts(f'#view tr[data-schedule-id="{sid}"] td')
    assert cells[:2] == ["JSON results", "매주 월 수 금 8시 15분"]

    def weekly(t):
        return t.weekday() in (0, 2, 4) and (t.hour, t.minute) == (8, 15)
    assert cells[2] in {f"{next_minute(t, weekly)} KST" for t in (before, after)}
    stack.shot("schedule-weekly")
    # Read back into the form: the kind, its days and its time.
    form = schedule_form(stack, "demo-json")
    assert Select(form.find_element(By.CSS_SELECTOR, "select.frequency")) \
        .first_selected_option.get_attribute("value") == "weekly"
    assert [b.text for b in form.find_elements(By.CSS_SELECTOR, 'button.weekday')
            if b.get_attribute("aria-pressed") == "true"] == ["Mon", "Wed", "Fri"]
    assert form.find_element(By.CSS_SELECTOR, ".next-run").text == f"Next run: {cells[2]}"


def next_minute(after: dt.datetime, matches) -> str:
    t = after.replace(second=0, microsecond=0) + dt.timedelta(minutes=1)
    while not matches(t):
        t += dt.timedelta(minutes=1)
    return t.strftime("%Y-%m-%d %H:%M:%S")


def test_a_scheduled_runs_steps_drawn_as_json(stack):
    """A scheduled run stores each step's result as a JSON value: the log draws each as JSON
    (never "[object Object]"), and the run appears in the open log without a notification."""
    now = time.time()
    target = (int(now) // 60 + 1) * 60
    if target - now < 25:
        target += 60
    at = dt.datetime.fromtimestamp(target, KST)
    form = schedule_form(stack, "demo-json")
    Select(form.find_element(By.CSS_SELECTOR, "select.frequency")).select_by_value("cron")
    cron = form.find_element(By.CSS_SELECTOR, "input.cron")
    cron.clear()
    cron.send_keys(f"{at.minute} * * * *")
    form.find_element(By.XPATH, './/button[text()="Save schedule"]').click()
    stack.wait(lambda d: stack.agent.query("SELECT frequency, cron_expr FROM schedule WHERE "
                                           "workflow_id = 'demo-json'") ==
               [("cron", f"{at.minute} * * * *")], "the cron schedule")
    stack.view("schedules")
    stack.wait(lambda d: f"{at:%Y-%m-%d %H:%M:%S} KST" in stack.texts("#view .next-run"),
               "its next run time")
    assert time.time() < target, "set-up ran into the firing minute"
    stack.view("runs")
    stack.mark_view()
    row = stack.wait(lambda d: next((tr for tr in stack.css("#view tr[data-log-id]")
                                     if "JSON results" in tr.text), False),
                     "the scheduled run in the open log", timeout=target - time.time() + 60)
    stack.wait(lambda d: row.get_attribute("data-status") == "success", "its end")
    assert stack.same_view()
    row.click()
    stack.one(f'#log-detail .run-detail[data-log-id="{row.get_attribute("data-log-id")}"]')
    outputs = stack.driver.execute_script(
        "return [...document.querySelectorAll('#log-detail .step .step-output')]"
        ".map(e => e.textContent)")
    assert [json.loads(o) for o in outputs] == list(JSON_STEPS.values())
    assert "[object Object]" not in stack.one("#log-detail").text
    assert json.loads(stack.driver.execute_script(
        "return document.querySelector('#log-detail .run-output').textContent")) == {}
    stack.driver.execute_script("document.getElementById('log-detail').scrollIntoView()")
    stack.shot("scheduled-run")


def test_log_view_follows_the_agent_log(stack):
    stack.view("log")
    stack.wait(lambda d: stack.one("#log-state").text == "connected", "the log stream")
    marker = f"console marker {secrets.token_hex(4)} <b>kept as text</b>"
    with open(stack.folder / "app.log", "a", encoding="utf-8") as f:
        f.write(f"2024-05-06 07:08:09 WARNING: {marker}\n")
    line = stack.wait(lambda d: next((li for li in stack.css("#log-lines .log-line")
                                      if marker in li.text), False), "the appended line")
    assert line.get_attribute("data-type") == "WARNING"
    assert line.find_element(By.CSS_SELECTOR, ".log-message").text == marker
    assert "2024-05-06 07:08:09" in line.text
    assert stack.css("#log-lines b") == []
    stack.shot("agent-log")


def test_metrics_view_shows_the_samples(stack):
    stack.view("metrics")
    cpu = stack.wait(lambda d: re.fullmatch(r"\d+\.\d%", stack.one('[data-figure="cpu"] .value')
                                            .text), "a cpu figure", timeout=20)
    assert cpu
    assert re.fullmatch(r"\d+\.\d MiB", stack.one('[data-figure="ram_mb"] .value').text)
    free = int(stack.one('[data-figure="unlocked_workers"] .value').text)
    used = int(stack.one('[data-figure="locked_workers"] .value').text)
    assert free + used == 2  # the two slots the sign-in granted
    assert len(stack.css("#metrics-workers tbody tr")) == 2
    stack.shot("metrics")


def test_reference_view_draws_the_agents_document_under_the_console_policy(stack):
    document = requests.get(f"{stack.agent.base}/openapi.json", timeout=10).json()
    operations = sum(len(item) for item in document["paths"].values())
    # Anything the policy refuses (an inline script, an outside validator) is recorded.
    stack.driver.execute_script(
        "window.__csp = []; document.addEventListener('securitypolicyviolation', "
        "e => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI))")
    stack.view("reference")
    stack.wait(lambda d: len(stack.css("#view .swagger-ui .opblock")) == operations,
               f"the {operations} operations drawn")
    assert "/ws/share" in stack.one("#view .swagger-ui .info").text
    # The view's own call of the health check, through Swagger UI, reaches the agent.
    health = stack.css('#view .opblock[id$="get_root"]')[0]
    health.find_element(By.CSS_SELECTOR, ".opblock-summary").click()
    stack.click('#view .opblock[id$="get_root"] .try-out__btn', "Try it out")
    stack.click('#view .opblock[id$="get_root"] .execute', "Execute")
    stack.wait(lambda d: "200" in [t.strip() for t in stack.texts(
        '#view .opblock[id$="get_root"] .live-responses-table .response-col_status')],
        "the health check's answer")
    assert stack.driver.execute_script("return window.__csp") == []
    stack.shot("reference")


def test_reminder_rules_added_listed_and_deleted(stack):
    stack.view("reminders")
    stack.one("#rule-name").send_keys("실패 알림 " + HOSTILE)
    Select(stack.one("#rule-trigger")).select_by_value("error")
    Select(stack.one("#rule-app")).select_by_value("slack")
    delay = stack.one("#rule-delay")
    delay.clear()
    delay.send_keys("15")
    stack.one('#rule-form button[type="submit"]').click()
    row = stack.one("#view tr[data-rule-id]", "the added rule")
    rule_id = int(row.get_attribute("data-rule-id"))
    assert row.find_element(By.CSS_SELECTOR, ".rule-name").text == "실패 알림 " + HOSTILE
    assert stack.texts(f'#view tr[data-rule-id="{rule_id}"] td')[1:4] == \
        ["After a failed run", "slack", "15 min"]
    assert stack.agent.query("SELECT name, trigger_on, app, delay_minutes FROM reminder_rule") == \
        [("실패 알림 " + HOSTILE, "error", "slack", 15)]
    assert stack.css("#view img, #view script") == [] and not stack.alerted()
    stack.shot("reminders")
    # A rule without a name is refused with the agent's own text.
    stack.one('#rule-form button[type="submit"]').click()
    stack.wait(lambda d: stack.one(".action-error").text == "필수 항목이 누락되었습니다.",
               "the agent's refusal")
    # A reminder the rule produced is listed in the history, its failure text as it came.
    stack.agent.query("INSERT INTO reminder (rule_id, workflow_id, log_id, app, message, "
                      "scheduled_at, status, error_message) VALUES (?, 'demo-hello', 1, 'slack', "
                      "?, '2030-01-01 00:00:00', 'failed', 'not linked')", rule_id, HOSTILE)
    stack.view("reminders")
    reminder = stack.wait(lambda d: stack.texts("#view tr[data-reminder-id] td"),
                          "the history row")
    assert reminder[:3] == ["실패 알림 " + HOSTILE, "Hello world", "#1"]
    assert reminder[6:] == ["failed", HOSTILE + "\nnot linked"]
    button = stack.one(f'#view tr[data-rule-id="{rule_id}"] button.delete')
    button.click()
    button.click()
    stack.wait(lambda d: not stack.css(f'#view tr[data-rule-id="{rule_id}"]'), "the deletion")
    assert stack.agent.query("SELECT 1 FROM reminder_rule") == []


def quoted(value: str) -> str:
    """`value` as a CSS string, for an attribute selector."""
    return json.dumps(value, ensure_ascii=False)


def find_in_view(stack, name: str):
    """Searches from the peers view until the named agent is listed (a search listens for one
    second, and a busy host may answer after it)."""
    selector = f"#share-found tr[data-peer-name={quoted(name)}]"
    for _ in range(8):
        stack.click("#share-find:not([disabled])")
        try:
            return stack.wait(lambda d: (stack.css(selector) or [False])[0], f"{name} found",
                              timeout=5)
        except TimeoutException:
            continue
    raise AssertionError(f"{name} was never found")


def connect_in_view(stack, name: str):
    """Connect from the found list; again while the connect's own search misses the peer."""
    linked = f"#share-linked tr[data-peer-name={quoted(name)}]"
    for _ in range(5):
        find_in_view(stack, name)
        stack.click(f"#share-found tr[data-peer-name={quoted(name)}] button.connect")
        outcome = stack.wait(lambda d: stack.css(linked) or
                             stack.texts(".action-error") not in ([""], []),
                             f"the connect to {name}")
        if outcome is not True:
            return outcome[0]
        error = stack.texts(".action-error")
        assert error == ["Peer not found"], error
    raise AssertionError(f"{name} was never connected")


def peer_request_in_view(stack, path: str, method: str, body: dict):
    """Sends a request from the peer's request form; answers the shown answer, parsed."""
    stack.click('#peer-panel button[data-peer-tab="request"]')
    field = stack.one("#peer-req-path")
    field.clear()
    field.send_keys(path)
    Select(stack.one("#peer-req-method")).select_by_value(method)
    text = stack.one("#peer-req-body")
    text.clear()
    text.send_keys(json.dumps(body))
    stack.click("#peer-req-send")
    shown = stack.one("#peer-req-answer", f"the answer to {path}")
    return json.loads(shown.get_attribute("textContent"))


def test_peers_view_links_another_agent(stack):
    """A second agent on this host: sharing started, the agent found and linked, its workflows,
    dashboard and free-form requests shown, then the link closed and sharing stopped, all from
    the view."""
    own, other = f"console {os.getpid()}", f"peer #{os.getpid()} 피어"
    peer = agent_mod.Agent(agent_mod.make_data_folder(stack.tmp / "peer-data"), None,
                           env={"PEMROX_DEV_CENTRAL_URL": stack.central}).start()
    name = "Peer workflow " + HOSTILE
    try:
        peer.query("INSERT INTO workflow (workflow_id, type, name, scripts, params, "
                   "approval_points) VALUES ('peer-hostile', 'rpa', ?, 'demo_hello', NULL, '[]')",
                   name)
        # A workflow the peer can run for this agent, under one of this agent's workers.
        workflows.seal(peer, "peer_step", "def run(**kw):\n    return {'type': 'message'}\n")
        peer.query("INSERT INTO workflow (workflow_id, type, name, scripts, params, "
                   "approval_points) VALUES ('peer-run', 'rpa', 'Lent run', 'peer_step', NULL, "
                   "'[]')")
        stack.view("peers")
        assert stack.one("#share-state").text == "not sharing"
        stack.one("#share-name").send_keys(own)
        stack.one("#share-start").click()
        stack.wait(lambda d: stack.one("#share-state").text == "sharing", "sharing started")
        assert f"Announced as “{own}” on " in stack.one("#share-info").text
        assert stack.agent.get("/share/status").json()["data"]["service_name"] == own
        started = peer.get("/share/start", params={"service_name": other}).json()
        assert started["status"] is True, started

        connect_in_view(stack, other)
        linked = requests.get(peer.url("/share/peer"), timeout=10).json()["peers"]
        assert [p["name"] for p in linked] == [own]
        assert stack.texts("#share-found td .status") == ["linked"]

        stack.click(f"#share-linked tr[data-peer-name={quoted(other)}] button.open")
        stack.one('#peer-body tr[data-workflow-id="peer-hostile"]', "the peer's workflow")
        stack.wait(lambda d: stack.texts('#peer-body tr[data-workflow-id="peer-hostile"] '
                                         '.workflow-name') == [name], "the peer's workflow name")
        assert stack.one("#peer-panel .peer-name").text == other
        assert stack.css("#view img, #view script") == [] and not stack.alerted()
        stack.driver.execute_script("document.getElementById('share-linked').scrollIntoView()")
        stack.shot("peers")

        # Run the peer's workflow with a worker of this agent: charged, freed, in the peer's log.
        used = dict(stack.agent.query("SELECT worker_id, COALESCE(time_used, 0) FROM worker"))
        stack.click('#peer-body tr[data-workflow-id="peer-run"] button.run-mine')
        (done,) = stack.wait(lambda d: stack.texts("#peer-result .execute-result .ok"),
                             "the lent run's answer")
        worker_id = re.fullmatch(f"피어 '{re.escape(other)}'에서 내 워커\\(#(.+)\\)로 실행 완료\\.",
                                 done).group(1)
        row = peer.query("SELECT worker_id, status, duration_ms FROM log "
                         "WHERE workflow_id = 'peer-run'")
        assert [r[:2] for r in row] == [(worker_id, "success")]
        assert stack.agent.query("SELECT is_locked, lock_session, time_used FROM worker "
                                 "WHERE worker_id = ?", worker_id) == [
            (0, None, used[worker_id] + row[0][2])]

        # The peer's storage: its root, an upload, and a download back byte-equal.
        stack.click('#peer-panel button[data-peer-tab="storage"]')
        for folder in ("cache", "downloads", "token"):
            stack.one(f'#peer-body tr[data-name="{folder}"] a.folder', f"the peer's {folder}")
        payload = secrets.token_bytes(64 * 1024) + "끝".encode()
        source = stack.tmp / "peer file.bin"
        source.write_bytes(payload)
        stack.one("#peer-upload-file").send_keys(str(source))
        stack.click("#peer-upload-start")
        stack.one('#peer-body tr[data-name="peer file.bin"]', "the uploaded file")
        assert (peer.folder / "storage" / "peer file.bin").read_bytes() == payload
        stack.shot("peer-storage")
        stack.click('#peer-body tr[data-name="peer file.bin"] button.download')
        stack.downloaded("peer file.bin", payload)

        stack.click('#peer-panel button[data-peer-tab="dashboard"]')
        stack.wait(lambda d: stack.texts('#peer-body [data-figure="worker_count"] .value') ==
                   ["0"], "the peer's dashboard")

        for path, method, body, check in [
            ("/workflow/detail", "GET", {"workflow_id": "peer-hostile"},
             lambda a: a["status"] is True and a["data"]["name"] == name),
            ("/workflow/requirements", "DELETE", {"workflow_id": "peer-hostile"},
             lambda a: a == {}),
            ("/no/such/path", "POST", {},
             lambda a: a == {"status": False, "error": "Not Found",
                             "message": "Path '/no/such/path' not found."}),
        ]:
            answer = peer_request_in_view(stack, path, method, body)
            assert check(answer), (path, answer)
            assert stack.css("#view img, #view script") == [] and not stack.alerted()

        stack.click(f"#share-linked tr[data-peer-name={quoted(other)}] button.disconnect")
        stack.wait(lambda d: not stack.css(f"#share-linked tr[data-peer-name={quoted(other)}]")
                   and not stack.css("#peer-panel"), "the link gone from the view")
        assert stack.agent.get("/share/peer").json()["peers"] == []
        deadline = time.monotonic() + 10
        while requests.get(peer.url("/share/peer"), timeout=10).json()["peers"]:
            assert time.monotonic() < deadline, "the peer kept its end of the link"
            time.sleep(0.1)

        stack.click("#share-stop")
        stack.wait(lambda d: stack.one("#share-state").text == "not sharing", "sharing stopped")
        assert stack.agent.get("/share/status").json()["data"]["is_running"] is False
    finally:
        peer.stop()


ZONED_VIEWS = ["dashboard", "workflows", "runs", "notifications", "schedules", "reminders",
               "metrics", "peers"]


def test_every_time_is_labelled_with_its_zone(stack):
    """Every time shown is Korean time and says so, the browser's own clock included."""
    for view in ZONED_VIEWS:
        if view == "runs":
            stack.open_run("Hello world", "success")  # a run's record open too
        else:
            stack.view(view)
        if view == "metrics":
            stack.wait(lambda d: "Sample of" in stack.one("#metrics-when").text, "a sample")
            shown = TIME.search(stack.one("#metrics-when").text).group(0)
            taken = dt.datetime.strptime(shown, "%Y-%m-%d %H:%M:%S").replace(tzinfo=KST)
            assert abs((dt.datetime.now(KST) - taken).total_seconds()) < 60
        text = stack.one("#view").text
        found = list(TIME.finditer(text))
        assert found or view in ("peers", "reminders"), view
        for m in found:
            assert text[m.end():m.end() + 4] == " KST", (view, text[m.start():m.end() + 10])
    shown = TIME.search(stack.one("#clock").text).group(0)
    assert stack.one("#clock").text == f"{shown} KST"


def test_outside_text_is_never_markup(stack):
    stack.agent.query("INSERT INTO workflow (workflow_id, type, name, scripts, params, "
                      "approval_points) VALUES ('hostile', 'rpa', ?, 'demo_hello', NULL, '[]')",
                      HOSTILE)
    stack.run("hostile")
    stack.log_row(HOSTILE, "success")
    for view in ("workflows", "runs", "notifications", "dashboard"):
        stack.view(view)
        stack.wait(lambda d: HOSTILE in stack.one("#view").text, f"the name as text in {view}")
        assert stack.css("#view img, #view script") == []
        assert not stack.alerted()
    stack.view("workflows")
    assert stack.one('tr[data-workflow-id="hostile"] .workflow-name').text == HOSTILE


def test_lost_agent_is_shown_and_retried(stack):
    stack.view("dashboard")
    stack.agent.stop()
    stack.one('#nav a[data-view="runs"]').click()
    banner = stack.wait(lambda d: stack.css("#banner")[0].is_displayed() and
                        stack.css("#banner")[0], "the lost-connection banner")
    assert re.match(r"Lost the connection to the agent at http://127\.0\.0\.1:\d+\. Retrying",
                    banner.text)
    assert "does not answer" in stack.one("#view .view-error").text
    stack.wait(lambda d: "reconnecting" in stack.one("#live").text, "the socket's state")
    stack.shot("connection-lost")
    stack.agent.start()
    stack.wait(lambda d: not stack.css("#banner")[0].is_displayed(), "the banner to go",
               timeout=60)
    stack.one("#view .view-runs table")
    stack.wait(lambda d: "connected" in stack.one("#live").text, "the socket back", timeout=60)

