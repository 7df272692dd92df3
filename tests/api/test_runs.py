"""Runs from the request to the finished log row: step records and output, the worker slot,
statistics, the run event to the central server and the notifications around a run."""

from __future__ import annotations

import datetime as dt
import json
import shutil
import threading

import pytest

from agent import Reply, kst_now
from workflows import (LOG_COLUMNS, accept_events, add_workflow, authorize, log_lines, log_rows,
                       notifications, ready_to_run, register, request_run, runs_on_many_slots,
                       seal, seen, task, wait_notifications, wait_run, wait_until, worker, workers)

STAMP = "%Y-%m-%d %H:%M:%S"


@pytest.fixture
def ready(agent, central):
    """Signed in with one free local slot; the stand-in authorises runs and accepts events."""
    ready_to_run(agent, central)
    return agent


def start(agent, workflow_id):
    r = request_run(agent, workflow_id)
    assert r.json() == {"status": True,
                        "message": "워크플로우 실행이 요청되었습니다. 잠시 후 실행됩니다.",
                        "workflow_id": workflow_id}, r.text
    return r


def stamp(text):
    return dt.datetime.strptime(text, STAMP)


def statistics(agent, workflow_id):
    return agent.query("SELECT total_runs, avg_runtime, success_rate, last_runtime FROM workflow "
                       "WHERE workflow_id = ?", workflow_id)[0]


class TestThreeStepsSecondFails:
    @pytest.fixture
    def run(self, ready, central):
        task(ready, "first", "return {'행': 1, 'ok': True}")
        task(ready, "second", "raise ValueError('둘째 단계 실패')")
        task(ready, "third")
        add_workflow(ready, "wf", "first, second, third",
                     params=[{"key": "city", "value": "서울"}], name="보고서")
        start(ready, "wf")
        return ready, wait_run(ready, "wf")

    def test_records_and_output(self, run):
        agent, row = run
        assert row["status"] == "error"
        records = json.loads(row["contents"])
        assert [list(r) for r in records] == [["script", "status", "duration_ms", "output"],
                                              ["script", "status", "duration_ms", "error"]]
        assert records[0]["output"] == "{'행': 1, 'ok': True}"  # Python's str form
        assert (records[0]["script"], records[0]["status"]) == ("first", "success")
        assert records[1] == {"script": "second", "status": "error",
                              "duration_ms": records[1]["duration_ms"],
                              "error": "ValueError: 둘째 단계 실패"}
        assert all(isinstance(r["duration_ms"], int) for r in records)
        assert row["output"] == '{"type": "error", "message": "ValueError: 둘째 단계 실패"}'
        # Stored as written: non-ASCII as it is, one blank after commas and colons.
        assert "둘째" in row["contents"] and '", "' in row["contents"]
        assert seen(agent, row["session_id"], "first") == {"city": "서울",
                                                           "session_id": row["session_id"]}
        assert seen(agent, row["session_id"], "third") is None

    def test_log_row_times_and_worker(self, run):
        agent, row = run
        records = json.loads(row["contents"])
        assert row["duration_ms"] == sum(r["duration_ms"] for r in records)
        assert row["worker_id"] == "w-1" and row["saved"] == 1
        started, finished = stamp(row["started_at"]), stamp(row["finished_at"])
        assert started <= finished and abs((kst_now() - finished).total_seconds()) < 60
        assert len(row["session_id"]) == 36 and row["session_id"][14] == "4"
        assert (agent.folder / "storage" / "cache" / row["session_id"]).is_dir()
        assert workers(agent) == {"w-1": (0, None, row["duration_ms"])}
        total, avg, rate, last = statistics(agent, "wf")
        assert (total, rate, last) == (1, 0.0, row["started_at"])
        assert avg == pytest.approx(row["duration_ms"])

    def test_notifications(self, run):
        agent, _ = run
        assert [(n["type"], n["message"], n["action_type"], n["action_target"])
                for n in notifications(agent)] == [
            ("info", "✋ 워크플로우 '보고서'를 실행하도록 보냈습니다.", "workflow_start", "wf"),
            ("error", "❌ 워크플로우 '보고서' 실행 중 오류가 발생했습니다.", "workflow_complete",
             "wf"),
        ]

    def test_run_event(self, run, central):
        agent, row = run
        event, = central.requests("/worker/local/event")
        assert event.method == "POST"
        assert event.headers["Authorization"] == "Bearer tok-1"
        assert list(event.json) == LOG_COLUMNS
        assert event.json == {**row, "saved": 0}  # sent before the row was marked
        assert f"중앙 서버 알림 성공: log_id={row['log_id']}" in log_lines(agent)


def test_a_workflow_without_steps_succeeds_at_once(ready):
    add_workflow(ready, "empty", "")
    start(ready, "empty")
    row = wait_run(ready, "empty")
    assert (row["status"], row["contents"], row["output"]) == ("success", "[]", "{}")
    assert isinstance(row["duration_ms"], int) and 0 <= row["duration_ms"] < 60_000
    assert workers(ready)["w-1"] == (0, None, row["duration_ms"])
    assert notifications(ready)[-1]["message"] == \
        "✅ 워크플로우 '흐름 empty' 실행이 완료되었습니다."


@pytest.mark.parametrize("scripts", ["[]", " , ,", '[{"no": "command"}, 5]'])
def test_scripts_naming_no_step(ready, scripts):
    add_workflow(ready, "none", scripts)
    start(ready, "none")
    assert wait_run(ready, "none")["contents"] == "[]"


@pytest.mark.parametrize("body, status, output", [
    pytest.param("return {'type': 'error', 'message': '직접 보고'}", "error",
                 '{"type": "error", "message": "직접 보고"}', id="error-object"),
    pytest.param("return {'type': 'warning'}", "success", '{"type": "warning"}', id="other-type"),
    pytest.param("return ['a', 1]", "success", '["a", 1]', id="list"),
    pytest.param("return '글'", "success", '"글"', id="text"),
    pytest.param("return 2.5", "success", "2.5", id="number"),
    pytest.param("return None", "success", "{}", id="none"),
    pytest.param("return ''", "success", "{}", id="empty-text"),
    pytest.param("return 0", "success", "{}", id="zero"),
    pytest.param("return False", "success", "{}", id="false"),
    pytest.param("return []", "success", "{}", id="empty-list"),
    pytest.param("return {}", "success", "{}", id="empty-object"),
])
def test_the_last_result_is_the_output(ready, body, status, output):
    task(ready, "before", "return {'type': 'error'}")  # only the last result counts
    task(ready, "last", body)
    add_workflow(ready, "wf", "before,last")
    start(ready, "wf")
    row = wait_run(ready, "wf")
    assert (row["status"], row["output"]) == (status, output)
    assert [r["status"] for r in json.loads(row["contents"])] == ["success", "success"]
    expected = "success" if status == "success" else "error"
    assert notifications(ready)[-1]["type"] == expected
    assert workers(ready)["w-1"][:2] == (0, None)


def test_a_long_result_is_cut_in_the_record_by_characters(ready):
    task(ready, "long", "return '가' * 499 + '나다' + 'ㄹ' * 300")
    add_workflow(ready, "wf", "long")
    start(ready, "wf")
    row = wait_run(ready, "wf")
    record, = json.loads(row["contents"])
    assert record["output"] == "가" * 499 + "나"
    assert json.loads(row["output"]) == "가" * 499 + "나다" + "ㄹ" * 300


class TestParameters:
    def test_session_id_is_the_runs_own_and_timeout_is_not_passed(self, ready):
        task(ready, "look")
        task(ready, "look2")
        add_workflow(ready, "wf", "look, look2", params=[
            {"key": "session_id", "value": "mine"}, {"key": "timeout", "value": 600},
            {"key": "n", "value": 1}, {"key": "n", "value": {"later": "wins"}},
            {"key": "nothing"}])
        start(ready, "wf")
        row = wait_run(ready, "wf")
        assert row["status"] == "success"
        for command in ("look", "look2"):
            assert seen(ready, row["session_id"], command) == {
                "session_id": row["session_id"], "n": {"later": "wins"}, "nothing": None}

    def test_timeout_is_each_steps_time_limit(self, ready):
        task(ready, "slow", "import time\n    time.sleep(30)")
        task(ready, "after")
        add_workflow(ready, "wf", "slow, after", params=[{"key": "timeout", "value": 1}])
        start(ready, "wf")
        row = wait_run(ready, "wf", timeout=20)
        record, = json.loads(row["contents"])
        assert record["error"] == "스크립트 'slow' 실행이 1초를 초과하여 중단되었습니다."
        assert row["output"] == json.dumps(
            {"type": "error", "message": record["error"]}, ensure_ascii=False)
        assert seen(ready, row["session_id"], "after") is None
        assert workers(ready)["w-1"][:2] == (0, None)


def test_a_missing_package_fails_its_step(ready):
    task(ready, "real")
    add_workflow(ready, "wf", "real, ghost, real")
    start(ready, "wf")
    row = wait_run(ready, "wf")
    records = json.loads(row["contents"])
    assert [(r["script"], r["status"]) for r in records] == [("real", "success"),
                                                             ("ghost", "error")]
    assert records[1]["error"] == "'ghost'와 관련된 기능을 찾을 수 없습니다."
    assert workers(ready)["w-1"][:2] == (0, None)


class TestRunEventRefused:
    @pytest.mark.parametrize("status, body, line", [
        pytest.param(200, {"status": False}, "중앙 서버 알림 실패: 상태 코드 200", id="status-false"),
        pytest.param(201, {"status": True}, "중앙 서버 알림 실패: 상태 코드 201", id="not-200"),
        pytest.param(200, {"ok": 1}, "중앙 서버 알림 실패: 상태 코드 200", id="no-status"),
        pytest.param(500, {"status": True}, "중앙 서버 알림 실패: 500", id="server-error"),
        pytest.param(200, None, "중앙 서버 알림 실패: ", id="not-json"),
    ])
    def test_the_run_ends_normally_and_saved_stays_0(self, ready, central, status, body, line):
        if body is None:
            central.reply("/worker/local/event", status, body=b"<html>ok</html>")
        else:
            central.reply("/worker/local/event", status, body)
        task(ready, "ok", "return 1")
        add_workflow(ready, "wf", "ok")
        start(ready, "wf")
        row = wait_run(ready, "wf")
        assert (row["status"], row["saved"]) == ("success", 0)
        assert len(central.requests("/worker/local/event")) == 1
        assert any(m.startswith(line) for m in log_lines(ready)), line
        assert workers(ready)["w-1"][:2] == (0, None)

    def test_missing_login_file(self, ready, central):
        # The step itself signs the agent out while the run goes on.
        task(ready, "signout", "os.remove(os.path.join('keys', 'login.json'))\n    return 1")
        add_workflow(ready, "wf", "signout")
        start(ready, "wf")
        row = wait_run(ready, "wf")
        assert (row["status"], row["saved"]) == ("success", 0)
        assert central.requests("/worker/local/event") == []
        assert "login.json 파일이 없어 중앙 서버에 알림을 보낼 수 없습니다." in log_lines(ready)

    def test_an_event_without_answer_gives_up_after_its_time_limit(self, ready, central):
        central.reply("/worker/local/event", 200, {"status": True}, delay=30)
        task(ready, "ok", "return 1")
        add_workflow(ready, "wf", "ok")
        start(ready, "wf")
        row = wait_run(ready, "wf", timeout=25)
        assert (row["status"], row["saved"]) == ("success", 0)
        assert any(m.startswith("중앙 서버 알림 실패: ") for m in log_lines(ready))
        assert workers(ready)["w-1"][:2] == (0, None)


def test_calls_to_the_central_server_keep_one_connection_alive(ready, central):
    task(ready, "ok", "return 1")
    add_workflow(ready, "wf", "ok")
    for n in (1, 2, 3):
        start(ready, "wf")
        wait_run(ready, "wf", count=n)
        central.wait_for("/worker/local/event", count=n)
    calls = central.requests("/worker/local/authorize") + central.requests("/worker/local/event")
    assert len(calls) == 6
    assert len({c.client for c in calls}) == 1, [c.client for c in calls]


LOOK = """import sqlite3
    con = sqlite3.connect('data.db')
    try:
        log = con.execute('SELECT status FROM log WHERE session_id = ?', (kw['session_id'],))
        log = [r[0] for r in log]
        notes = [r[0] for r in con.execute(
            'SELECT action_type FROM notification ORDER BY notification_id')]
        locks = [r[0] for r in con.execute('SELECT lock_session FROM worker')]
    finally:
        con.close()
    return {'log': log, 'notes': notes, 'locks': locks}"""


def test_what_a_run_has_stored_when_its_step_runs_and_when_its_event_arrives(ready, central):
    """The claim, the log row and the start notification are stored before the step starts; the
    run event goes out before its delivery mark and the completion notification are stored."""
    at_event = {}

    def on_event(rec):
        log_id = rec.json["log_id"]
        at_event["saved"] = ready.query("SELECT saved FROM log WHERE log_id = ?", log_id)[0][0]
        at_event["notes"] = [n["action_type"] for n in notifications(ready)]
        return Reply(200, {"status": True})

    central.reply("/worker/local/event", handler=on_event)
    task(ready, "look", LOOK)
    add_workflow(ready, "wf", "look")
    start(ready, "wf")
    row = wait_run(ready, "wf")
    assert json.loads(row["output"]) == {"log": ["run"], "notes": ["workflow_start"],
                                         "locks": [row["session_id"]]}
    assert at_event == {"saved": 0, "notes": ["workflow_start"]}
    assert row["saved"] == 1
    assert [n["action_type"] for n in notifications(ready)] == ["workflow_start",
                                                                "workflow_complete"]


def test_statistics_over_runs(ready):
    task(ready, "maybe", "if kw['fail']:\n        raise RuntimeError('x')\n    return 1")
    add_workflow(ready, "wf", "maybe", params=[{"key": "fail", "value": False}])
    start(ready, "wf")
    first = wait_run(ready, "wf")
    ready.query("UPDATE workflow SET params = ? WHERE workflow_id = 'wf'",
                '[{"key": "fail", "value": true}]')
    start(ready, "wf")
    second = wait_run(ready, "wf", count=2)
    assert (first["status"], second["status"]) == ("success", "error")
    # Rows that are not finished do not count.
    ready.query("INSERT INTO log (workflow_id, status, duration_ms) VALUES "
                "('wf', 'rejected', 99999), ('wf', 'waiting_approval', 99999)")
    start(ready, "wf")
    third = wait_run(ready, "wf", count=3)
    total, avg, rate, last = statistics(ready, "wf")
    assert total == 3 and rate == pytest.approx(100 / 3)
    assert avg == pytest.approx((first["duration_ms"] + second["duration_ms"]
                                 + third["duration_ms"]) / 3)
    assert last == third["started_at"]
    assert workers(ready)["w-1"] == (0, None, first["duration_ms"] + second["duration_ms"]
                                     + third["duration_ms"])
    assert "[STATS] Updated workflow wf: runs=3, avg={:.2f}ms, success=33.33%".format(avg) in \
        log_lines(ready)


def queried_statistics(agent, workflow_id):
    """(runs, mean, success rate) as a query over the whole log gives them."""
    (runs, mean, ok), = agent.query(
        "SELECT COUNT(*), AVG(duration_ms), SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END) "
        "FROM log WHERE workflow_id = ? AND status IN ('success', 'error')", workflow_id)
    return runs, mean or 0.0, 100.0 * ok / runs if runs else 0.0


def test_statistics_follow_rows_written_by_other_programs_and_a_rebuild(ready):
    task(ready, "quick", "return 1")
    add_workflow(ready, "wf", "quick")
    add_workflow(ready, "other", "quick")
    runs = 0

    def finish_and_check(what):
        nonlocal runs
        start(ready, "wf")
        runs += 1
        wait_run(ready, "wf", count=runs)
        total, avg, rate, _ = statistics(ready, "wf")
        assert (total, avg, rate) == queried_statistics(ready, "wf"), what
        assert "[STATS] Updated workflow wf: runs={}, avg={:.2f}ms, success={:.2f}%".format(
            total, avg, rate) in log_lines(ready), what

    finish_and_check("a first run")
    # Runs another program wrote, moved and deleted, some of them with no integer duration.
    ready.query("INSERT INTO log (workflow_id, status, duration_ms) VALUES "
                "('wf', 'success', 1001), ('wf', 'error', NULL), ('wf', 'success', 2.75), "
                "('wf', 'run', 5), ('other', 'error', 7), ('other', 'success', 9)")
    finish_and_check("with rows of another program")
    ready.query("DELETE FROM log WHERE duration_ms = 2.75")
    ready.query("UPDATE log SET workflow_id = 'wf' WHERE workflow_id = 'other' AND status = 'error'")
    finish_and_check("after a deletion and a move")
    assert not any("log figures rebuilt" in m for m in log_lines(ready))
    ready.stop()
    # A tool that dropped the figures' triggers and changed runs meanwhile.
    for event in ("insert", "delete", "update"):
        ready.query(f"DROP TRIGGER log_stats_{event}")
    ready.query("UPDATE log SET status = 'error' WHERE workflow_id = 'wf' AND status = 'success' "
                "AND duration_ms = 1001")
    ready.query("INSERT INTO log (workflow_id, status, duration_ms) VALUES ('wf', 'success', 3)")
    ready.start()
    wait_until(lambda: any("log figures rebuilt" in m for m in log_lines(ready)),
               what="the figures rebuilt at start")
    finish_and_check("once they are rebuilt")


def test_a_recorded_run_survives_kill_9_right_after_its_event(ready, central):
    task(ready, "quick", "return '끝'")
    add_workflow(ready, "wf", "quick")
    for n in (1, 2):
        start(ready, "wf")
        event = central.wait_for("/worker/local/event", count=n)[-1]
        ready.kill()  # SIGKILL as soon as the central server has the event
        ready.start()
        row = log_rows(ready, "wf")[-1]
        assert {**row, "saved": 0} == event.json
        assert row["status"] == "success" and row["finished_at"]
        assert workers(ready)["w-1"][:2] == (0, None)
    assert len(log_rows(ready, "wf")) == 2


def dashboard_totals(agent):
    # Another minute of the clock each time, so that the figures are computed and not cached.
    agent.restart()
    body = agent.get("/dashboard").json()
    assert body["is_cached"] is False
    return body["total_duration"], body["avg_duration"]


def recounted_totals(agent):
    (total, mean), = agent.query("SELECT SUM(duration_ms), AVG(duration_ms) FROM log "
                                 "WHERE status = 'success'")
    return total or 0, mean or 0


def test_all_time_figures_follow_runs_and_deletions_and_are_rebuilt_when_tampered(ready):
    task(ready, "slow", "import time\n    time.sleep(0.05)\n    return 1")
    task(ready, "fail", "raise RuntimeError('x')")
    add_workflow(ready, "keep", "slow")
    add_workflow(ready, "drop", "slow")
    add_workflow(ready, "bad", "fail")
    for n, wf in enumerate(["keep", "drop", "bad", "drop", "keep"], 1):
        start(ready, wf)
        wait_until(lambda: len([r for r in log_rows(ready) if r["finished_at"]]) == n,
                   what=f"run {n} finished")
    ready.query("INSERT INTO log (workflow_id, status, duration_ms) VALUES "
                "('keep', 'success', 1234.5), ('keep', 'error', 99999), ('keep', 'success', NULL)")
    figures = dashboard_totals(ready)
    assert figures == pytest.approx(recounted_totals(ready))
    assert figures[0] > 1234.5

    assert ready.get("/workflow/delete", params={"workflow_id": "drop"}).status_code == 200
    assert ready.query("SELECT COUNT(*) FROM log WHERE workflow_id = 'drop'") == [(0,)]
    after_delete = dashboard_totals(ready)
    assert after_delete == pytest.approx(recounted_totals(ready))
    assert after_delete[0] < figures[0]

    # The triggers kept them: no start found anything to rebuild.
    assert not any("log figures rebuilt" in m for m in log_lines(ready))
    ready.stop()
    # A tool that dropped the totals' triggers and changed runs meanwhile.
    for event in ("insert", "delete", "update"):
        ready.query(f"DROP TRIGGER log_totals_{event}")
    ready.query("UPDATE log SET duration_ms = duration_ms + 1000 WHERE status = 'success'")
    ready.start()
    wait_until(lambda: any("log figures rebuilt" in m for m in log_lines(ready)),
               what="the totals rebuilt at start")
    assert dashboard_totals(ready) == pytest.approx(recounted_totals(ready))
    assert dashboard_totals(ready)[0] > after_delete[0]


def test_only_a_free_local_slot_is_taken(agent, central):
    authorize(central)
    accept_events(central)
    register(agent, [worker("remote-1", type="remote"), worker("busy", is_locked=1,
                                                               lock_session="other"),
                     worker("w-2")])
    task(agent, "ok")
    add_workflow(agent, "wf", "ok")
    start(agent, "wf")
    row = wait_run(agent, "wf")
    assert row["worker_id"] == "w-2"
    assert workers(agent) == {"remote-1": (0, None, None), "busy": (1, "other", None),
                              "w-2": (0, None, row["duration_ms"])}


def test_the_slot_is_held_by_the_run_while_it_runs(ready):
    task(ready, "hold", "import time\n    time.sleep(1.5)")
    add_workflow(ready, "wf", "hold")
    start(ready, "wf")
    row = wait_until(lambda: [r for r in log_rows(ready, "wf") if r["status"] == "run"],
                     what="running row")[0]
    assert workers(ready)["w-1"][:2] == (1, row["session_id"])
    wait_run(ready, "wf")
    assert workers(ready)["w-1"][:2] == (0, None)


def test_two_simultaneous_requests_for_the_last_slot_start_one_run(ready, central):
    # The authorisation answers slowly, so both requests pass the free-slot check first.
    authorize(central, delay=0.5)
    task(ready, "hold", "import time\n    time.sleep(1)\n    return 1")
    add_workflow(ready, "wf", "hold")
    answers = []
    barrier = threading.Barrier(2)

    def ask():
        barrier.wait()
        answers.append(request_run(ready, "wf").json())

    threads = [threading.Thread(target=ask) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(a["status"] for a in answers), answers  # both were accepted
    refused = wait_until(lambda: [n for n in notifications(ready)
                                  if n["action_type"] in ("no_worker", "workflow_error")],
                         what="refusal notification")
    row = wait_run(ready, "wf")
    assert len(log_rows(ready)) == 1 and row["status"] == "success"
    assert len(refused) == 1
    assert (refused[0]["type"], refused[0]["message"]) in [
        ("error", "❌ 사용 가능한 워커가 없습니다. 워커를 추가해주세요."),
        ("error", "❌ 워크플로우 실행에 실패했습니다.")]
    if refused[0]["action_type"] == "no_worker":
        assert refused[0]["action_target"] is None
        assert "[ERROR] 워크플로우 wf 실행 실패: 사용 가능한 워커가 없습니다." in ready.stdout_text()
    else:
        assert refused[0]["action_target"] == "wf"
        assert "[ERROR] 워크플로우 wf 실행에 실패했습니다." in ready.stdout_text()
    assert workers(ready)["w-1"][:2] == (0, None)
    assert len(wait_notifications(ready, "workflow_start")) == 1


def test_many_runs_on_many_slots_each_hold_their_own(agent, central):
    runs_on_many_slots(agent, central, 4, "import time\n    time.sleep(0.5)\n    return kw['session_id']")
    wait_run(agent, "wf", count=4)
    rows = log_rows(agent, "wf")
    assert sorted(r["worker_id"] for r in rows) == [f"w-{i}" for i in range(4)]
    assert all(json.loads(r["output"]) == r["session_id"] for r in rows)
    assert all(v[:2] == (0, None) for v in workers(agent).values())


class TestPauseFailures:
    """storage/cache is a file: no session folder and no state file can be made."""

    @pytest.fixture
    def blocked(self, ready):
        cache = ready.folder / "storage" / "cache"
        shutil.rmtree(cache, ignore_errors=True)
        cache.write_text("not a folder")
        seal(ready, "plain", "def run(**kw):\n    return '결과'\n")
        return ready

    def test_failing_pause_before_start_is_an_unexpected_error(self, blocked):
        add_workflow(blocked, "wf", "plain", approval_points=[{"after_step": -1}])
        start(blocked, "wf")
        row = wait_run(blocked, "wf")
        assert (row["status"], row["contents"]) == ("error", "[]")
        assert json.loads(row["output"])["message"].startswith("Unexpected error: ")
        assert workers(blocked)["w-1"][:2] == (0, None)

    def test_failing_pause_after_a_step_counts_as_its_failure(self, blocked):
        add_workflow(blocked, "wf", "plain, plain", approval_points=[{"after_step": 0}])
        start(blocked, "wf")
        row = wait_run(blocked, "wf")
        records = json.loads(row["contents"])
        assert [(r["script"], r["status"]) for r in records] == [("plain", "success"),
                                                                 ("plain", "error")]
        assert row["status"] == "error"
        assert json.loads(row["output"]) == {"type": "error", "message": records[1]["error"]}
        assert workers(blocked)["w-1"][:2] == (0, None)
