"""Approval points: a run pauses (state file, approval record, slot freed, notification), waits
across restarts, and goes on after approval or closes as "rejected"."""

from __future__ import annotations

import datetime as dt
import json
import threading

import pytest

from agent import kst_now
from workflows import (add_workflow, log_lines, log_rows, notifications, ready_to_run, register,
                       request_run, seen, task, wait_notifications, wait_run, wait_until, worker,
                       workers)

STAMP = "%Y-%m-%d %H:%M:%S"
APPROVAL_COLUMNS = ["approval_id", "log_id", "workflow_id", "step_index", "step_name", "status",
                    "title", "description", "intermediate_data", "created_at", "responded_at"]
PARAMS = [{"key": "city", "value": "서울"}, {"key": "n", "value": 3}]


@pytest.fixture
def ready(agent, central):
    ready_to_run(agent, central)
    task(agent, "one", "return {'값': 1}")
    task(agent, "two", "return '둘' * 700")
    task(agent, "three", "return kw.get('n')")
    return agent


def approvals(agent) -> list[dict]:
    return [dict(zip(APPROVAL_COLUMNS, r)) for r in agent.query(
        f"SELECT {', '.join(APPROVAL_COLUMNS)} FROM approval ORDER BY approval_id")]


def paused(agent, workflow_id: str, count: int = 1) -> dict:
    """Starts nothing; waits for the count-th pause of the workflow's run and answers the
    newest approval record."""
    wait_notifications(agent, "workflow_waiting_approval", count)
    wait_until(lambda: log_rows(agent, workflow_id)[-1]["status"] == "waiting_approval"
               and workers(agent)["w-1"][0] == 0, what="paused run")
    return approvals(agent)[-1]


def pause(agent, workflow_id: str, scripts: str, points, params=PARAMS) -> dict:
    add_workflow(agent, workflow_id, scripts, params=params, approval_points=points)
    assert request_run(agent, workflow_id).json()["status"] is True
    return paused(agent, workflow_id)


def state_file(agent, row) -> str:
    return (agent.folder / "storage" / "cache" / row["session_id"] /
            "workflow_state.json").read_text("utf-8")


def approve(agent, approval_id):
    return agent.post(f"/workflow/approval/{approval_id}/approve")


def reject(agent, approval_id, reason=None):
    params = {} if reason is None else {"reason": reason}
    return agent.post(f"/workflow/approval/{approval_id}/reject", params=params)


class TestPauseBeforeStart:
    @pytest.fixture
    def waiting(self, ready):
        record = pause(ready, "wf", "one, two, three", [
            {"after_step": -1, "title": "시작 전 확인", "description": "예산 검토"},
            {"after_step": -1, "title": "두 번째는 무시"}])
        return ready, record, log_rows(ready, "wf")[0]

    def test_record_state_file_and_free_slot(self, waiting):
        agent, record, row = waiting
        assert record == {
            "approval_id": record["approval_id"], "log_id": row["log_id"], "workflow_id": "wf",
            "step_index": -1, "step_name": "워크플로우 시작", "status": "pending",
            "title": "시작 전 확인", "description": "예산 검토",
            "intermediate_data": '{"params": {"city": "서울", "n": 3}}',
            "created_at": record["created_at"], "responded_at": None}
        assert abs((kst_now() - dt.datetime.strptime(record["created_at"], STAMP))
                   .total_seconds()) < 60
        assert state_file(agent, row) == (
            '{\n  "session_id": "%s",\n  "current_step": -1,\n  "contents": [],\n'
            '  "last_result": null,\n  "params": {\n    "city": "서울",\n    "n": 3\n  }\n}'
            % row["session_id"])
        assert (row["status"], row["finished_at"], row["contents"]) == \
            ("waiting_approval", None, None)
        assert workers(agent) == {"w-1": (0, None, None)}
        assert seen(agent, row["session_id"], "one") is None
        lines = log_lines(agent)
        for line in ["[APPROVAL] Workflow paused before execution for approval",
                     f"[APPROVAL] Saved workflow state: log_id={row['log_id']}, "
                     f"session_id={row['session_id']}, step=-1",
                     f"[APPROVAL] Created approval record: approval_id={record['approval_id']}, "
                     f"log_id={row['log_id']}, step=-1",
                     "[APPROVAL] Workflow execution paused before start, waiting for "
                     f"approval_id={record['approval_id']}",
                     "[APPROVAL] Skipping _db_finish_workflow due to waiting_approval state"]:
            assert line in lines, line

    def test_notifications_and_no_finish(self, waiting, central):
        agent, record, _ = waiting
        assert [(n["type"], n["message"], n["action_type"], n["action_target"])
                for n in notifications(agent)] == [
            ("info", "✋ 워크플로우 '흐름 wf'를 실행하도록 보냈습니다.", "workflow_start", "wf"),
            ("warning", "⏸️ 워크플로우 '흐름 wf'이(가) 승인 대기 중입니다: 시작 전 확인",
             "workflow_waiting_approval", str(record["approval_id"])),
        ]
        assert central.requests("/worker/local/event") == []

    def test_pending_list(self, waiting):
        agent, record, _ = waiting
        r = agent.get("/workflow/approval/pending")
        assert r.json() == {"status": True, "count": 1, "data": [{
            "approval_id": record["approval_id"], "workflow_id": "wf",
            "workflow_name": "흐름 wf", "step_index": -1, "step_name": "워크플로우 시작",
            "title": "시작 전 확인", "description": "예산 검토",
            "created_at": record["created_at"],
            "intermediate_data": {"params": {"city": "서울", "n": 3}}}]}
        assert list(r.json()) == ["status", "data", "count"]

    def test_approval_runs_from_the_first_step(self, waiting, central):
        agent, record, row = waiting
        r = approve(agent, record["approval_id"])
        assert r.json() == {"status": True, "message": "Workflow approved and resumed",
                            "approval_id": record["approval_id"]}
        done = wait_run(agent, "wf")
        assert (done["log_id"], done["session_id"]) == (row["log_id"], row["session_id"])
        assert done["status"] == "success"
        assert [r["script"] for r in json.loads(done["contents"])] == ["one", "two", "three"]
        assert done["output"] == "3"
        assert approvals(agent)[0]["status"] == "approved"
        assert approvals(agent)[0]["responded_at"]
        resume = wait_notifications(agent, "workflow_resume")
        assert [(n["type"], n["message"], n["action_target"]) for n in resume] == [
            ("info", "✋ 워크플로우 '흐름 wf'를 승인 후 재개합니다.", "wf")]
        assert len(approvals(agent)) == 1  # the -1 point is not checked again
        assert f"[APPROVAL] Workflow resumed: approval_id={record['approval_id']}, " \
               f"log_id={row['log_id']}, from_step=-1" in log_lines(agent)
        assert len(central.requests("/worker/local/event")) == 1
        assert agent.get("/workflow/approval/pending").json() == \
            {"status": True, "data": [], "count": 0}


class TestPauseAfterTheLastStep:
    @pytest.fixture
    def waiting(self, ready):
        record = pause(ready, "wf", "one, two", [{"after_step": 1}])
        return ready, record, log_rows(ready, "wf")[0]

    def test_record_and_state_file(self, waiting):
        agent, record, row = waiting
        assert (record["step_index"], record["step_name"]) == (1, "two")
        assert (record["title"], record["description"]) == ("승인 필요", "")
        assert json.loads(record["intermediate_data"]) == {"result": "둘" * 700}
        state = json.loads(state_file(agent, row))
        assert list(state) == ["session_id", "current_step", "contents", "last_result", "params"]
        assert (state["session_id"], state["current_step"]) == (row["session_id"], 1)
        assert [(r["script"], r["status"]) for r in state["contents"]] == \
            [("one", "success"), ("two", "success")]
        assert state["contents"][1]["output"] == "둘" * 500
        assert state["last_result"] == "둘" * 700
        assert state["params"] == {"city": "서울", "n": 3}
        assert notifications(agent)[-1]["message"] == \
            "⏸️ 워크플로우 '흐름 wf'이(가) 승인 대기 중입니다: 승인 필요"
        assert f"[APPROVAL] Workflow paused at step 1 for approval" in log_lines(agent)
        # The pause charges no time.
        assert workers(agent) == {"w-1": (0, None, None)}

    def test_approval_finishes_without_another_step(self, waiting):
        agent, record, row = waiting
        before = json.loads(state_file(agent, row))["contents"]
        assert approve(agent, record["approval_id"]).status_code == 200
        done = wait_run(agent, "wf")
        assert (done["status"], done["output"]) == ("success", "{}")
        assert json.loads(done["contents"]) == before
        assert done["duration_ms"] == sum(r["duration_ms"] for r in before)
        assert workers(agent) == {"w-1": (0, None, done["duration_ms"])}
        assert f"[APPROVAL] Resuming workflow from step 1" in log_lines(agent)


def test_long_results_are_cut_to_1000_characters(ready):
    task(ready, "long", "return '가' * 1200")
    record = pause(ready, "wf", "long", [{"after_step": 0}])
    assert json.loads(record["intermediate_data"]) == {"result": "가" * 1000}
    row = log_rows(ready, "wf")[0]
    assert json.loads(state_file(ready, row))["last_result"] == "가" * 1000


def test_an_empty_result_has_no_last_result(ready):
    task(ready, "nothing", "return None")
    record = pause(ready, "wf", "nothing", [{"after_step": 0}])
    assert json.loads(record["intermediate_data"]) == {"result": "None"}
    assert json.loads(state_file(ready, log_rows(ready, "wf")[0]))["last_result"] is None


def test_a_run_in_the_middle_resumes_on_another_slot_with_the_params_of_now(ready):
    register(ready, [worker("w-1"), worker("w-2")])
    record = pause(ready, "wf", "one, three, three", [{"after_step": 0, "title": "중간"},
                                                      {"after_step": 0, "title": "무시"}])
    assert record["title"] == "중간"
    ready.query("UPDATE worker SET is_locked = 1, lock_session = 'other' WHERE worker_id = 'w-1'")
    ready.query("UPDATE workflow SET params = ? WHERE workflow_id = 'wf'",
                '[{"key": "n", "value": 9}]')
    assert approve(ready, record["approval_id"]).status_code == 200
    done = wait_run(ready, "wf")
    assert done["worker_id"] == "w-2" and done["output"] == "9"
    records = json.loads(done["contents"])
    assert [r["script"] for r in records] == ["one", "three", "three"]
    assert seen(ready, done["session_id"], "three") == {"n": 9, "session_id": done["session_id"]}
    assert workers(ready) == {"w-1": (1, "other", None),
                              "w-2": (0, None, sum(r["duration_ms"] for r in records))}


def test_a_second_point_pauses_again_with_a_new_record(ready):
    first = pause(ready, "wf", "one, two, three", [{"after_step": 0}, {"after_step": 1}])
    assert approve(ready, first["approval_id"]).status_code == 200
    second = paused(ready, "wf", count=2)
    assert second["approval_id"] != first["approval_id"] and second["step_index"] == 1
    assert approve(ready, second["approval_id"]).status_code == 200
    done = wait_run(ready, "wf")
    assert [r["script"] for r in json.loads(done["contents"])] == ["one", "two", "three"]
    assert len(log_rows(ready)) == 1


def test_a_paused_run_survives_a_restart(ready):
    record = pause(ready, "wf", "one, three", [{"after_step": 0}])
    ready.restart()
    assert log_rows(ready, "wf")[0]["status"] == "waiting_approval"
    pending = ready.get("/workflow/approval/pending").json()
    assert [a["approval_id"] for a in pending["data"]] == [record["approval_id"]]
    assert approve(ready, record["approval_id"]).status_code == 200
    done = wait_run(ready, "wf")
    assert done["status"] == "success"
    assert [r["script"] for r in json.loads(done["contents"])] == ["one", "three"]


@pytest.mark.parametrize("damage, line", [
    pytest.param(None, "[APPROVAL] Workflow state file not found: ", id="missing"),
    pytest.param("{not json", "[APPROVAL] Failed to load workflow state: ", id="broken"),
    pytest.param("[1, 2]", "[APPROVAL] Failed to load workflow state: ", id="not-an-object"),
])
def test_an_unreadable_state_file_loses_the_earlier_records_only(ready, damage, line):
    record = pause(ready, "wf", "one, three", [{"after_step": 0}])
    row = log_rows(ready, "wf")[0]
    path = ready.folder / "storage" / "cache" / row["session_id"] / "workflow_state.json"
    if damage is None:
        path.unlink()
    else:
        path.write_text(damage)
    assert approve(ready, record["approval_id"]).status_code == 200
    done = wait_run(ready, "wf")
    assert done["status"] == "success"
    assert [r["script"] for r in json.loads(done["contents"])] == ["three"]
    assert any(m.startswith(line) for m in log_lines(ready))
    assert workers(ready)["w-1"][:2] == (0, None)


class TestRejection:
    @pytest.mark.parametrize("reason, stored", [("예산 초과", "예산 초과"), (None, "")])
    def test_rejection_closes_the_run(self, ready, central, reason, stored):
        record = pause(ready, "wf", "one, two", [{"after_step": 0, "description": "원래 설명"}])
        r = reject(ready, record["approval_id"], reason)
        assert r.json() == {"status": True, "message": "Workflow rejected",
                            "approval_id": record["approval_id"]}
        after = approvals(ready)[0]
        assert (after["status"], after["description"]) == ("rejected", stored)
        assert after["responded_at"]
        row = log_rows(ready, "wf")[0]
        assert row["status"] == "rejected"
        assert row["output"] == json.dumps({"type": "rejected", "message": stored},
                                           ensure_ascii=False)
        assert (row["finished_at"], row["duration_ms"]) == (None, None)
        n = notifications(ready)[-1]
        assert (n["type"], n["message"], n["action_type"], n["action_target"]) == (
            "error", "❌ 워크플로우 '흐름 wf'이(가) 거절되었습니다.", "workflow_rejected", "wf")
        assert f"[APPROVAL] Workflow rejected: approval_id={record['approval_id']}, " \
               f"log_id={row['log_id']}, reason={stored}" in log_lines(ready)
        # No finish: no event, no statistics, no further step, the slot stays free.
        assert central.requests("/worker/local/event") == []
        assert ready.query("SELECT total_runs FROM workflow") == [(0,)]
        assert seen(ready, row["session_id"], "two") is None
        assert workers(ready) == {"w-1": (0, None, None)}
        for again in (approve, reject):
            r = again(ready, record["approval_id"])
            assert (r.status_code, r.json()) == (400, {"detail": "Approval already rejected"})

    def test_rejection_of_a_run_whose_workflow_is_gone(self, ready):
        record = pause(ready, "wf", "one", [{"after_step": -1}])
        ready.query("DELETE FROM workflow")
        assert ready.get("/workflow/approval/pending").json()["data"][0]["workflow_name"] is None
        assert reject(ready, record["approval_id"]).status_code == 200
        assert notifications(ready)[-1]["message"] == \
            "❌ 워크플로우 'Unknown'이(가) 거절되었습니다."


class TestAnswers:
    def test_unknown_and_malformed_ids(self, ready):
        for call in (approve, reject):
            r = call(ready, 999)
            assert (r.status_code, r.json()) == (404, {"detail": "Approval not found"})
        for path in ("/workflow/approval/abc/approve", "/workflow/approval/1.5/reject"):
            assert ready.post(path).status_code == 422
        assert approvals(ready) == [] and notifications(ready) == []

    def test_approved_twice(self, ready):
        record = pause(ready, "wf", "one", [{"after_step": -1}])
        assert approve(ready, record["approval_id"]).status_code == 200
        wait_run(ready, "wf")
        for call in (approve, reject):
            r = call(ready, record["approval_id"])
            assert (r.status_code, r.json()) == (400, {"detail": "Approval already approved"})
        assert len(log_rows(ready)) == 1 and log_rows(ready)[0]["status"] == "success"

    def test_no_free_slot_is_503_and_the_run_keeps_waiting(self, ready):
        record = pause(ready, "wf", "one", [{"after_step": -1}])
        ready.query("UPDATE worker SET is_locked = 1, lock_session = 'other'")
        r = approve(ready, record["approval_id"])
        assert (r.status_code, r.json()) == (503, {"detail": "No available worker"})
        n = notifications(ready)[-1]
        assert (n["type"], n["message"], n["action_type"], n["action_target"]) == (
            "error", "❌ 사용 가능한 워커가 없어 워크플로우를 재개할 수 없습니다.", "no_worker", None)
        assert approvals(ready)[0]["status"] == "approved"
        assert log_rows(ready)[0]["status"] == "waiting_approval"
        assert workers(ready) == {"w-1": (1, "other", None)}
        assert approve(ready, record["approval_id"]).status_code == 400

    def test_a_non_local_free_slot_is_not_taken_to_resume(self, ready):
        record = pause(ready, "wf", "one", [{"after_step": -1}])
        register(ready, [worker("w-1", is_locked=1, lock_session="other"),
                         worker("r-1", type="remote")])
        assert approve(ready, record["approval_id"]).status_code == 503
        assert workers(ready)["r-1"] == (0, None, None)

    def test_log_row_gone_is_404(self, ready):
        record = pause(ready, "wf", "one", [{"after_step": -1}])
        ready.query("DELETE FROM log")
        r = approve(ready, record["approval_id"])
        assert (r.status_code, r.json()) == (404, {"detail": "Log not found"})
        assert approvals(ready)[0]["status"] == "approved"
        assert workers(ready) == {"w-1": (0, None, None)}

    def test_workflow_gone_leaves_no_slot_locked(self, ready):
        record = pause(ready, "wf", "one", [{"after_step": -1}])
        ready.query("DELETE FROM workflow")
        r = approve(ready, record["approval_id"])
        assert (r.status_code, r.json()) == (404, {"detail": "Workflow not found"})
        assert workers(ready) == {"w-1": (0, None, None)}
        assert log_rows(ready)[0]["status"] == "waiting_approval"


@pytest.mark.parametrize("calls", [(approve, approve), (approve, reject), (reject, reject)])
def test_simultaneous_answers_exactly_one_wins(ready, calls):
    register(ready, [worker("w-1"), worker("w-2")])
    record = pause(ready, "wf", "one", [{"after_step": -1}])
    barrier = threading.Barrier(len(calls))
    answers = {}

    def answer(i, call):
        barrier.wait()
        answers[i] = call(ready, record["approval_id"])

    threads = [threading.Thread(target=answer, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    codes = sorted(r.status_code for r in answers.values())
    assert codes == [200, 400], [(r.status_code, r.text) for r in answers.values()]
    winner = next(i for i, r in answers.items() if r.status_code == 200)
    loser = answers[1 - winner]
    final = "approved" if calls[winner] is approve else "rejected"
    assert loser.json() == {"detail": f"Approval already {final}"}
    assert approvals(ready)[0]["status"] == final
    if final == "approved":
        done = wait_run(ready, "wf")
        assert done["status"] == "success"
        assert len(wait_notifications(ready, "workflow_resume")) == 1
    else:
        assert log_rows(ready)[0]["status"] == "rejected"
    assert all(v[:2] == (0, None) for v in workers(ready).values())


def test_pending_list_order_and_unreadable_data(ready):
    rows = [("2024-05-01 10:00:00", '{"result": "a"}', "pending"),
            ("2024-05-01 12:00:00", "not json", "pending"),
            ("2024-05-01 11:00:00", None, "pending"),
            ("2024-05-01 13:00:00", '{"result": "x"}', "approved")]
    for created, data, status in rows:
        ready.query("INSERT INTO approval (log_id, workflow_id, step_index, step_name, status, "
                    "title, description, intermediate_data, created_at) "
                    "VALUES (1, 'gone', 0, 's', ?, 't', '', ?, ?)", status, data, created)
    data = ready.get("/workflow/approval/pending").json()["data"]
    assert [(a["created_at"], a["intermediate_data"]) for a in data] == [
        ("2024-05-01 12:00:00", None), ("2024-05-01 11:00:00", None),
        ("2024-05-01 10:00:00", {"result": "a"})]
    assert all(a["workflow_name"] is None for a in data)


@pytest.mark.parametrize("call, win, final", [
    # No slot is registered: the one approval that gets through fails to resume with 503.
    pytest.param(approve, 503, "approved", id="approve"),
    pytest.param(reject, 200, "rejected", id="reject"),
])
def test_many_simultaneous_answers_to_one_approval(agent, call, win, final):
    """Eight answers at once to each of ten approvals: one gets through per approval."""
    agent.query("INSERT INTO workflow (workflow_id, type, name, scripts) "
                "VALUES ('wf', 'local', 'n', '')")
    ids = []
    for _ in range(10):
        con = agent.db()
        try:
            log_id = con.execute("INSERT INTO log (workflow_id, session_id, status) "
                                 "VALUES ('wf', 's', 'waiting_approval')").lastrowid
            ids.append(con.execute("INSERT INTO approval (log_id, workflow_id, step_index, status)"
                                   " VALUES (?, 'wf', -1, 'pending')", (log_id,)).lastrowid)
            con.commit()
        finally:
            con.close()
    for approval_id in ids:
        barrier = threading.Barrier(8)
        answers = []

        def answer():
            barrier.wait()
            answers.append(call(agent, approval_id))

        threads = [threading.Thread(target=answer) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(r.status_code for r in answers) == sorted([win] + [400] * 7), \
            (approval_id, [(r.status_code, r.text) for r in answers])
        assert {r.json()["detail"] for r in answers if r.status_code == 400} == \
            {f"Approval already {final}"}
    assert agent.query("SELECT DISTINCT status FROM approval") == [(final,)]
