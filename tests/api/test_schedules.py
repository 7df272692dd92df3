"""Calendar schedules against the real binary: the schedule endpoints, the job registration lines
on standard output, and scheduled runs fired by crontab expressions.

The scheduled-run cases share one firing minute: the agents are set up together, each with its
own schedules for the same coming minute, and the tests then look at what each run left.
"""

from __future__ import annotations

import datetime as dt
import json
import os
import re
import time

import pytest

import agent as agent_mod
from agent import log_messages
from workflows import (accept_events, add_workflow, log_lines, log_rows, register, seal, task,
                       wait_until, worker, workers)

FAST_WAIT = {"PEMROX_SCHEDULE_WAIT_STEP": "1", "PEMROX_SCHEDULE_WAIT_LIMIT": "3"}
STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] "


def save(agent, **fields):
    return agent.post("/workflow/schedule", json=fields)


def saved_id(agent, **fields) -> int:
    r = save(agent, **fields)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["status"] is True and body["message"] == "Schedule saved successfully", body
    return body["schedule_id"]


def stdout_lines(agent, pattern: str) -> list[str]:
    return [l for l in agent.stdout_text().splitlines() if re.fullmatch(STAMP + pattern, l)]


KST = dt.timezone(dt.timedelta(hours=9))


def kst_now() -> dt.datetime:
    return dt.datetime.now(KST)


def next_minute(after: dt.datetime, matches) -> str:
    """The first whole minute strictly after `after` that `matches` takes, as Korean time text."""
    t = after.replace(second=0, microsecond=0) + dt.timedelta(minutes=1)
    for _ in range(400 * 24 * 60):
        if matches(t):
            return t.strftime("%Y-%m-%d %H:%M:%S")
        t += dt.timedelta(minutes=1)
    raise AssertionError("no time in 400 days")


def schedule_rows(agent) -> list[tuple]:
    return agent.query("SELECT schedule_id, workflow_id, is_active, frequency, day_of_week, "
                       "day_of_month, cron_expr FROM schedule ORDER BY schedule_id")


# ---------------------------------------------------------------------------------------------
# Endpoints


class TestEndpoints:
    def test_daily_schedule_is_saved_registered_listed_and_deactivated(self, agent):
        add_workflow(agent, "wf", "hello", name="아침 보고")
        sid = saved_id(agent, workflow_id="wf", frequency="daily", run_hour=9, run_minute=5,
                       is_active=True)
        assert agent.query("SELECT schedule_id FROM workflow WHERE workflow_id = 'wf'") == [(sid,)]
        assert stdout_lines(agent, re.escape(f"스케줄 등록 완료: workflow_id=wf, schedule_id={sid}"))

        listed = agent.get("/schedule").json()
        assert listed["status"] is True and len(listed["schedules"]) == 1
        item = listed["schedules"][0]
        assert list(item)[:3] == ["schedule_id", "workflow_id", "is_active"]
        assert list(item)[-3:] == ["name", "readable_frequency", "next_run_time"]
        assert item["name"] == "아침 보고" and item["readable_frequency"] == "매일 9시 5분"
        assert item["day_of_week"] == "[]" and item["day_of_month"] is None

        # The same schedule posted inactive: its job goes, the row stays readable.
        assert saved_id(agent, schedule_id=sid, workflow_id="wf", frequency="daily", run_hour=9,
                        run_minute=5, is_active=False) == sid
        assert stdout_lines(agent, re.escape(f"스케줄 제거 완료: schedule_id={sid}"))
        assert agent.get("/schedule").json() == {"status": True, "schedules": []}
        one = agent.get("/workflow/schedule", params={"workflow_id": "wf"}).json()
        assert one["status"] is True and one["data"]["schedule_id"] == sid
        assert one["data"]["is_active"] == 0 and one["data"]["day_of_week"] == []

    def test_field_normalisation(self, agent):
        add_workflow(agent, "wf", "hello")
        # No is_active: an inactive row, never registered.
        quiet = saved_id(agent, workflow_id="wf", frequency="daily", run_hour=1, run_minute=2)
        # The text 1,3,5 is stored in its JSON quotes and read back as the same text.
        weekly = saved_id(agent, workflow_id="wf", frequency="weekly", run_hour=7, run_minute=0,
                          day_of_week="1,3,5", is_active="yes", is_recover=[0], day_of_month=0,
                          cron_expr="")
        monthly = saved_id(agent, workflow_id="wf", frequency="monthly", run_hour=6,
                           run_minute=30, day_of_month=15, is_active=1, day_of_week=False)
        rows = {r[0]: r for r in schedule_rows(agent)}
        assert rows[quiet][2] == 0 and rows[quiet][4] == "[]"
        assert rows[weekly][2:] == (1, "weekly", '"1,3,5"', None, None)
        assert agent.query("SELECT is_recover FROM schedule WHERE schedule_id = ?", weekly) == [(1,)]
        assert rows[monthly][2:] == (1, "monthly", "[]", 15, None)
        assert not stdout_lines(agent, f".*schedule_id={quiet}")

        readable = {s["schedule_id"]: s["readable_frequency"]
                    for s in agent.get("/schedule").json()["schedules"]}
        assert readable == {weekly: "매주 월 수 금 7시 0분", monthly: "매월 15일 6시 30분"}
        # The first row of the workflow, active or not.
        data = agent.get("/workflow/schedule", params={"workflow_id": "wf"}).json()["data"]
        assert data["schedule_id"] == quiet
        agent.query("DELETE FROM schedule WHERE schedule_id = ?", quiet)
        data = agent.get("/workflow/schedule", params={"workflow_id": "wf"}).json()["data"]
        assert data["day_of_week"] == "1,3,5"
        # The workflow points at the newest row; every active row keeps its job.
        assert agent.query("SELECT schedule_id FROM workflow") == [(monthly,)]
        for sid in (weekly, monthly):
            assert stdout_lines(agent, re.escape(f"스케줄 등록 완료: workflow_id=wf, schedule_id={sid}"))

    def test_descriptions_of_every_frequency(self, agent):
        add_workflow(agent, "wf", "hello")
        cases = [
            (dict(frequency="cron", cron_expr="*/5 * * * *"), "크론 표현식: */5 * * * *"),
            (dict(frequency="custom", cron_expr="* * * * *"), "알 수 없음"),
            (dict(frequency="weekly", run_hour=8, run_minute=1, day_of_week="x,2"), "매주  8시 1분"),
            (dict(frequency="weekly", run_hour=8, run_minute=1, day_of_week="9,7"), "매주 일 8시 1분"),
            (dict(frequency="daily", run_hour=None, run_minute=3), "매일 None시 3분"),
        ]
        for fields, _ in cases:
            saved_id(agent, workflow_id="wf", is_active=True, **fields)
        texts = [s["readable_frequency"] for s in agent.get("/schedule").json()["schedules"]]
        assert texts == [text for _, text in cases]

    def test_next_run_time_of_every_kind(self, agent):
        """`next_run_time` is when the row's job fires next, in Korean time; null for a row that
        has no job (its rule could not be built, or it was never registered) or no time left."""
        add_workflow(agent, "wf", "hello")
        at = lambda h, m: lambda t: (t.hour, t.minute) == (h, m)  # noqa: E731
        cases = [
            (dict(frequency="daily", run_hour=9, run_minute=30), at(9, 30)),
            (dict(frequency="daily", run_hour=23, run_minute=59.0), at(23, 59)),
            (dict(frequency="weekly", run_hour=7, run_minute=0, day_of_week="1,3,5"),
             lambda t: t.weekday() in (0, 2, 4) and at(7, 0)(t)),
            (dict(frequency="weekly", run_hour=18, run_minute=45, day_of_week=7),
             lambda t: t.weekday() == 6 and at(18, 45)(t)),
            (dict(frequency="monthly", run_hour=6, run_minute=30, day_of_month=15),
             lambda t: t.day == 15 and at(6, 30)(t)),
            (dict(frequency="monthly", run_hour=0, run_minute=5),  # no day: the first
             lambda t: t.day == 1 and at(0, 5)(t)),
            (dict(frequency="monthly", run_hour=12, run_minute=0, day_of_month=31),
             lambda t: t.day == 31 and at(12, 0)(t)),
            (dict(frequency="cron", cron_expr="*/15 9-17 * * 1-5"),
             lambda t: t.minute % 15 == 0 and 9 <= t.hour <= 17 and t.isoweekday() <= 5),
            (dict(frequency="cron", cron_expr="0 0 30 2 *"), None),  # February 30th: never
            (dict(frequency="cron", cron_expr="61 * * * *"), None),  # cannot be built
            (dict(frequency="daily", run_hour=25, run_minute=0), None),
            (dict(frequency="daily", run_hour="x", run_minute=0), None),  # not a number
            (dict(frequency="weekly", run_hour=1, run_minute=0), None),  # no day
            (dict(frequency="custom", cron_expr="* * * * *"), None),
        ]
        before = kst_now()
        ids = [saved_id(agent, workflow_id="wf", is_active=True, **fields) for fields, _ in cases]
        inactive = saved_id(agent, workflow_id="wf", frequency="daily", run_hour=1, run_minute=1)
        # Made active behind the scheduler's back: listed, but it has no job.
        agent.query("UPDATE schedule SET is_active = 1 WHERE schedule_id = ?", inactive)
        listed = {s["schedule_id"]: s["next_run_time"]
                  for s in agent.get("/schedule").json()["schedules"]}
        after = kst_now()
        assert list(listed) == ids + [inactive]
        for sid, (fields, matches) in zip(ids, cases):
            if matches is None:
                assert listed[sid] is None, fields
                continue
            # The job's time was taken when it was registered, between `before` and `after`.
            expected = {next_minute(before, matches), next_minute(after, matches)}
            assert listed[sid] in expected, (fields, listed[sid], expected)
        assert listed[inactive] is None
        # Deactivated: no longer listed; activated again: a time again.
        saved_id(agent, schedule_id=ids[0], workflow_id="wf", frequency="daily", run_hour=9,
                 run_minute=30, is_active=False)
        assert ids[0] not in [s["schedule_id"] for s in agent.get("/schedule").json()["schedules"]]
        saved_id(agent, schedule_id=ids[0], workflow_id="wf", frequency="daily", run_hour=9,
                 run_minute=30, is_active=True)
        again = {s["schedule_id"]: s["next_run_time"]
                 for s in agent.get("/schedule").json()["schedules"]}
        assert again[ids[0]] in {next_minute(before, cases[0][1]), next_minute(kst_now(), cases[0][1])}

    def test_rows_that_cannot_be_scheduled_are_saved_and_reported(self, agent):
        add_workflow(agent, "wf", "hello")
        bad = [
            dict(frequency="cron", cron_expr="61 * * * *"),
            dict(frequency="cron", cron_expr="* * * *"),
            dict(frequency="daily", run_hour=25, run_minute=0),
            dict(frequency="monthly", run_hour=1, run_minute=0, day_of_month=-3),
            dict(frequency="weekly", run_hour=1, run_minute=0, day_of_week=[1, 3]),
            dict(frequency="custom", cron_expr="* * * * *"),
        ]
        ids = [saved_id(agent, workflow_id="wf", is_active=True, **fields) for fields in bad]
        assert [r[0] for r in schedule_rows(agent)] == ids
        for sid in ids:
            lines = stdout_lines(agent, re.escape(f"스케줄 등록 실패: {{'schedule_id': {sid}, ") +
                                 r".*, 에러: .+")
            assert len(lines) == 1, agent.stdout_text()
            assert not stdout_lines(agent, f"스케줄 등록 완료: .*schedule_id={sid}")
        out = agent.stdout_text()
        assert "에러: 요일 값 변환 실패: ['[1', '3]']" in out
        assert "에러: 지원하지 않는 frequency: custom" in out
        assert agent.get("/").status_code == 200

    def test_refusals_change_nothing(self, agent):
        add_workflow(agent, "wf", "hello")
        r = save(agent, workflow_id="wf", run_hour=1, run_minute=1, is_active=True)
        assert r.status_code == 500
        assert "NOT NULL constraint failed: schedule.frequency" in r.json()["detail"]
        for body in ({"frequency": "daily"}, {"workflow_id": "", "frequency": "daily"},
                     {"workflow_id": None, "frequency": "daily"}):
            r = save(agent, **body)
            assert r.status_code == 200
            assert r.json() == {"status": False, "message": "workflow_id is required"}
        assert agent.post("/workflow/schedule", json=[1, 2]).status_code == 422
        assert agent.post("/workflow/schedule", data="{", headers={
            "Content-Type": "application/json"}).status_code == 422
        assert save(agent, workflow_id="wf", frequency="daily", schedule_id=[3]).status_code == 422
        assert agent.get("/workflow/schedule").status_code == 422
        assert schedule_rows(agent) == []
        assert agent.query("SELECT schedule_id FROM workflow") == [(None,)]
        assert agent.get("/workflow/schedule", params={"workflow_id": "wf"}).json() == {
            "status": False, "message": "Schedule not found"}

    def test_active_schedules_are_registered_at_start_and_the_scheduler_stops(self, agent):
        add_workflow(agent, "wf", "hello")
        active = saved_id(agent, workflow_id="wf", frequency="daily", run_hour=3, run_minute=4,
                          is_active=True)
        saved_id(agent, workflow_id="wf", frequency="daily", run_hour=3, run_minute=4)
        agent.restart()
        assert len(stdout_lines(agent, re.escape(
            f"스케줄 등록 완료: workflow_id=wf, schedule_id={active}"))) == 2
        messages = log_messages(agent.read_log())
        ready = messages.index("READY >> 스케줄러 준비 완료")
        assert messages[ready - 1] == "READY >> DB > Log 점검 완료"
        agent.stop()
        assert log_messages(agent.read_log())[-3:] == [
            "READY >> 스케줄러 종료 완료", "SHUTDOWN >> RPA 서버 종료", "RPA서버 완전종료"]


# ---------------------------------------------------------------------------------------------
# Scheduled runs, all fired in one coming minute


def minute_ahead() -> tuple[str, float]:
    """A crontab expression for the next whole minute, and the time.time() of that minute. When
    the current minute is nearly over, the one after is taken, so that set-up ends before it."""
    now = time.time()
    target = (int(now) // 60 + 1) * 60
    if target - now < 25:
        target += 60
    minute = time.localtime(target).tm_min  # every zone the agent may run in has whole-hour offsets
    return f"{minute} * * * *", float(target)


@pytest.fixture(scope="module")
def fired(tmp_path_factory):
    """Agents whose schedules fire in the same minute; yields them after that minute began."""
    central = agent_mod.Central()
    accept_events(central)
    made = []

    def start(name, env=None):
        folder = agent_mod.make_data_folder(tmp_path_factory.mktemp(name) / "data")
        a = agent_mod.Agent(folder, central, env={**FAST_WAIT, **(env or {})}).start()
        made.append(a)
        return a

    expr, at = minute_ahead()
    runs = start("runs", {"PEMROX_REMINDER_INTERVAL": "1"})
    assert runs.post("/setting/reminder", json={"name": "실패 알림", "app": "slack",
                                                "delay_minutes": 0, "trigger_on": "error"}).json()["status"]
    register(runs, [worker("w-1"), worker("w-2"), worker("w-3"), worker("remote", type="peer")])
    task(runs, "hello", "return {'n': 1, 'text': '값'}")
    task(runs, "boom", "raise ValueError('두 번째 단계 실패')")
    task(runs, "never")
    seal(runs, "needs", "def run(**kw):\n    return kw.get('city')\n")
    seal(runs, "needs", "def run():\n    return {'city': {'type': 'string'}}\n", "require.py")
    add_workflow(runs, "ok", "hello")
    add_workflow(runs, "fail", "hello,boom,never")
    add_workflow(runs, "missing", "needs", params=[{"key": "other", "value": 1}])
    add_workflow(runs, "approval", "hello", approval_points=[{"after_step": 0}])
    add_workflow(runs, "paused", "hello")
    add_workflow(runs, "deleted", "hello")
    ids = {wf: saved_id(runs, workflow_id=wf, frequency="cron", cron_expr=expr, is_active=True)
           for wf in ("ok", "fail", "missing", "approval", "paused", "deleted")}
    saved_id(runs, schedule_id=ids["paused"], workflow_id="paused", frequency="cron",
             cron_expr=expr, is_active=False)
    assert runs.get("/workflow/delete", params={"workflow_id": "deleted"}).json()["status"]

    lonely = start("lonely")
    add_workflow(lonely, "ok", "hello")
    task(lonely, "hello")
    lonely_id = saved_id(lonely, workflow_id="ok", frequency="cron", cron_expr=expr,
                         is_active=True)

    busy = start("busy", {"PEMROX_SCHEDULE_WAIT_LIMIT": "120"})
    full = start("full")
    for a in (busy, full):
        register(a, [worker("w-1")])
        task(a, "hello")
        add_workflow(a, "ok", "hello")
        a.query("UPDATE worker SET is_locked = 1, lock_session = 'someone'")
    busy_id = saved_id(busy, workflow_id="ok", frequency="cron", cron_expr=expr, is_active=True)
    full_id = saved_id(full, workflow_id="ok", frequency="cron", cron_expr=expr, is_active=True)

    # A step still running when the agent stops: it writes its id, then sleeps past the test.
    stopping = start("stopping")
    register(stopping, [worker("w-1")])
    task(stopping, "sleeper", "import time\n"
         "    open(os.path.join(folder, 'sleeper.pid'), 'w').write(str(os.getpid()))\n"
         "    time.sleep(120)")
    add_workflow(stopping, "long", "sleeper")
    saved_id(stopping, workflow_id="long", frequency="cron", cron_expr=expr, is_active=True)

    assert time.time() < at, "set-up ran into the firing minute"
    time.sleep(max(0.0, at - time.time()))
    yield dict(runs=runs, ids=ids, lonely=lonely, lonely_id=lonely_id, busy=busy, busy_id=busy_id,
               full=full, full_id=full_id, stopping=stopping, central=central, at=at)
    for a in made:
        a.stop()
    central.close()


def finished_row(agent, workflow_id, timeout=30.0):
    return wait_until(lambda: next((r for r in log_rows(agent, workflow_id)
                                    if r["status"] in ("success", "error")), None),
                      timeout, f"a finished run of {workflow_id}")


class TestScheduledRuns:
    def test_a_cron_schedule_runs_its_workflow(self, fired):
        runs = fired["runs"]
        row = finished_row(runs, "ok")
        assert row["status"] == "success" and row["saved"] in (0, 1)
        assert json.loads(row["contents"]) == [
            {"script": "hello", "status": "success",
             "duration_ms": json.loads(row["contents"])[0]["duration_ms"],
             "output": {"n": 1, "text": "값"}}]
        assert row["output"] == '{"n": 1, "text": "값"}'
        started = agent_mod._dt.datetime.strptime(row["started_at"], "%Y-%m-%d %H:%M:%S")
        due = agent_mod._dt.datetime.utcfromtimestamp(fired["at"]) + agent_mod._dt.timedelta(hours=9)
        assert 0 <= (started - due).total_seconds() <= 2
        assert row["finished_at"] >= row["started_at"] and row["duration_ms"] >= 0
        # The slot is free again and charged with the run's duration; a peer slot is never taken.
        wait_until(lambda: log_rows(runs, "fail") and
                   log_rows(runs, "fail")[-1]["status"] == "error", 30, "the failing run")
        slots = workers(runs)
        assert slots[row["worker_id"]][:2] == (0, None)
        assert slots["remote"] == (0, None, None)
        # The run event reached the central server; no notification was stored.
        events = fired["central"].wait_for("/worker/local/event", count=2, timeout=30)
        assert row["log_id"] in [e.json["log_id"] for e in events]
        assert runs.query("SELECT COUNT(*) FROM notification") == [(0,)]
        assert runs.query("SELECT total_runs, last_runtime FROM workflow "
                          "WHERE workflow_id = 'ok'") == [(1, None)]

    def test_scheduled_runs_make_their_reminders(self, fired):
        runs = fired["runs"]
        failed = {finished_row(runs, wf)["log_id"] for wf in ("fail", "missing")}
        ok = finished_row(runs, "ok")["log_id"]

        def delivered():
            rows = runs.query("SELECT log_id, status, error_message FROM reminder")
            done = {r[0] for r in rows if r[1] == "failed"}
            return rows if failed <= done else None
        rows = wait_until(delivered, 30, "the reminders of the failed scheduled runs")
        assert ok not in [r[0] for r in rows]
        assert {r[2] for r in rows} == {"Slack 연동이 아직 구현되지 않았습니다."}

    def test_a_failing_second_step_stops_the_run(self, fired):
        runs = fired["runs"]
        row = finished_row(runs, "fail")
        records = json.loads(row["contents"])
        assert row["status"] == "error" and [r["script"] for r in records] == ["hello", "boom"]
        assert records[1]["status"] == "error" and records[1]["error"] == "두 번째 단계 실패"
        assert list(records[1]) == ["script", "status", "duration_ms", "error", "traceback"]
        assert "ValueError: 두 번째 단계 실패" in records[1]["traceback"]
        assert "traceback" not in records[0]
        assert json.loads(row["output"]) == {"type": "error", "message": "두 번째 단계 실패"}
        assert "workflow 실행 오류: boom - 두 번째 단계 실패" in log_lines(runs)
        # The slot is free and its time grew by the run's duration (and by those of the other
        # scheduled runs that took the same slot before or after it).
        for other in ("ok", "missing"):
            finished_row(runs, other)
        on_slot = [r for r in log_rows(runs) if r["worker_id"] == row["worker_id"]]
        assert row in on_slot
        assert workers(runs)[row["worker_id"]] == (0, None, sum(r["duration_ms"] for r in on_slot))
        assert not list((runs.folder / "storage" / "cache" / row["session_id"]).glob("seen_never*"))

    def test_a_missing_required_parameter_fails_its_step(self, fired):
        row = finished_row(fired["runs"], "missing")
        records = json.loads(row["contents"])
        assert row["status"] == "error" and len(records) == 1
        assert records[0]["error"] == "필수 파라미터 누락: city"
        assert records[0]["traceback"]

    def test_a_workflow_with_approval_points_is_skipped(self, fired):
        runs = fired["runs"]
        sid = fired["ids"]["approval"]
        line = f"[스케줄 {sid}] 워크플로우 approval에 승인 포인트가 있어 스케줄 실행을 건너뜁니다."
        wait_until(lambda: line in log_lines(runs), 30, "the approval skip line")
        assert log_rows(runs, "approval") == []

    def test_deactivated_and_deleted_schedules_do_not_fire(self, fired):
        runs = fired["runs"]
        finished_row(runs, "ok")
        paused, deleted = fired["ids"]["paused"], fired["ids"]["deleted"]
        for sid in (paused, deleted):
            assert stdout_lines(runs, re.escape(f"스케줄 제거 완료: schedule_id={sid}"))
        time.sleep(max(0.0, fired["at"] + 3 - time.time()))
        assert log_rows(runs, "paused") == []
        assert not [m for m in log_lines(runs) if "schedule_" + str(deleted) in m or
                    f"[스케줄 {deleted}]" in m]
        assert runs.query("SELECT COUNT(*) FROM schedule WHERE schedule_id = ?", deleted) == [(0,)]

    def test_no_local_worker_gives_one_error_line_and_no_row(self, fired):
        lonely = fired["lonely"]
        line = (f"[스케줄 {fired['lonely_id']}] 등록된 워커가 없어 워크플로우 ok 실행을 "
                "건너뜁니다.")
        wait_until(lambda: line in log_lines(lonely), 30, "the no-worker line")
        time.sleep(max(0.0, fired["at"] + 2 - time.time()))
        assert log_lines(lonely).count(line) == 1
        assert [l for l in lonely.read_log() if line in l][0].split()[2] == "ERROR:"
        assert log_rows(lonely) == []

    def test_a_busy_worker_makes_the_run_wait_until_it_is_freed(self, fired):
        busy, sid = fired["busy"], fired["busy_id"]
        for waited in (0, 1):
            wait_until(lambda: f"[스케줄 {sid}] 가용 워커 대기 중... ({waited}초 경과)" in
                       log_lines(busy), 30, f"waiting line {waited}")
        assert log_rows(busy) == []
        busy.query("UPDATE worker SET is_locked = 0, lock_session = NULL")
        row = finished_row(busy, "ok")
        assert row["status"] == "success"
        assert row["duration_ms"] >= 1000  # the wait counts
        assert workers(busy)["w-1"] == (0, None, row["duration_ms"])

    def test_a_worker_busy_for_the_whole_limit_skips_the_run(self, fired):
        full, sid = fired["full"], fired["full_id"]
        warning = f"[스케줄 {sid}] 3초 동안 가용 워커가 없어 워크플로우 ok 실행을 건너뜁니다."
        wait_until(lambda: warning in log_lines(full), 30, "the skip warning")
        waiting = [m for m in log_lines(full) if m.startswith(f"[스케줄 {sid}] 가용 워커 대기 중")]
        assert waiting == [f"[스케줄 {sid}] 가용 워커 대기 중... ({n}초 경과)" for n in (0, 1, 2)]
        assert log_rows(full) == []
        assert workers(full)["w-1"] == (1, "someone", None)

    def test_stopping_the_agent_ends_a_running_scheduled_step(self, fired):
        stopping = fired["stopping"]
        pid_file = stopping.folder / "storage" / "cache"
        found = wait_until(lambda: next(pid_file.glob("*/sleeper.pid"), None), 30,
                           "the scheduled step's process")
        pid = int(wait_until(lambda: found.read_text() or None, 5, "its process id"))
        started = time.monotonic()
        assert stopping.stop() == 0
        took = time.monotonic() - started
        gone = lambda: not os.path.exists(f"/proc/{pid}") or \
            open(f"/proc/{pid}/stat").read().split(") ")[1].startswith("Z")
        assert wait_until(lambda: gone() or None, 3, "the step's end")
        assert took < 5  # the child was ended; the stop did not wait out the scheduler's limit
        row, = stopping.query("SELECT status FROM log WHERE workflow_id = 'long'")
        assert row[0] == "error"
        assert stopping.query("SELECT is_locked FROM worker") == [(0,)]
