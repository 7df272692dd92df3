"""GET /workflow/action: the free-slot check, the central server's authorisation and its refusal
reasons (with one refresh of the worker list), the required-parameter check and the accepted
run request."""

from __future__ import annotations

import json

import pytest

from agent import free_port
from workflows import (WORKER_COLUMNS, accept_events, add_workflow, authorize, log_rows,
                       notifications, register, request_run, seal, seen, task, wait_run,
                       wait_until, worker, workers)

ACCEPTED = "워크플로우 실행이 요청되었습니다. 잠시 후 실행됩니다."
NO_WORKER = {"status": False, "message": "❌ 사용 가능한 워커가 없습니다. 워커를 추가해주세요.",
             "error_code": "NO_WORKER_AVAILABLE"}
COMM_ERROR = {"status": False, "message": "중앙서버와 통신에 실패하였습니다.",
              "error_code": "CENTRAL_SERVER_COMM_ERROR"}
MISMATCH = "Permission Denied: Worker info mismatch."
REQUIRE = """
def run():
    return {'region': {'type': 'text', 'description': '지역'}, 'note': {'optional': True}}
"""


@pytest.fixture
def ready(agent, central):
    accept_events(central)
    register(agent, [worker("w-1")])
    task(agent, "step")
    add_workflow(agent, "wf", "step")
    return agent


def table(agent):
    return agent.query(f"SELECT {', '.join(WORKER_COLUMNS)} FROM worker ORDER BY rowid")


def as_row(item):
    return tuple(item[c] for c in WORKER_COLUMNS)


def settle(agent, central):
    """Runs a second, accepted request to the end. Its background work starts after that of
    every earlier answer, so afterwards an earlier request has either started its run or never
    will."""
    authorize(central)
    add_workflow(agent, "probe", "")
    assert request_run(agent, "probe").json()["status"] is True
    wait_run(agent, "probe")


def assert_nothing_ran(agent, central):
    settle(agent, central)
    assert [r["workflow_id"] for r in log_rows(agent)] == ["probe"]
    assert [n["action_target"] for n in notifications(agent)] == ["probe", "probe"]


class TestNoFreeSlot:
    @pytest.mark.parametrize("force", [True, False])
    @pytest.mark.parametrize("slots", [
        pytest.param([], id="none"),
        pytest.param([worker("w-1", is_locked=1, lock_session="s")], id="locked"),
        pytest.param([worker("r-1", type="remote")], id="not-local"),
    ])
    def test_answered_without_calling_the_central_server(self, agent, central, slots, force):
        authorize(central)
        register(agent, slots)
        add_workflow(agent, "wf", "")
        r = request_run(agent, "wf", force=force)
        assert (r.status_code, r.json()) == (200, NO_WORKER)
        assert central.requests() == []
        assert log_rows(agent) == []


class TestAuthorisation:
    def test_request_carries_every_worker_row(self, ready, central):
        authorize(central)
        slots = [worker("w-1"), worker("w-2", type="remote", is_locked=1, lock_session="x",
                                       time_used=5, lock_datetime="2024-05-01T10:00:00")]
        register(ready, slots, token="Bearer abc")
        r = request_run(ready, "wf")
        assert r.json() == {"status": True, "message": ACCEPTED, "workflow_id": "wf"}
        call, = central.requests("/worker/local/authorize")
        assert call.method == "POST"
        assert call.headers["Authorization"] == "Bearer abc"
        assert call.json == {"workers": slots}
        assert [list(w) for w in call.json["workers"]] == [WORKER_COLUMNS] * 2
        assert wait_run(ready, "wf")["status"] == "success"

    @pytest.mark.parametrize("stored, sent", [
        ("Bearer abc", "Bearer abc"),
        ("abc", "Bearer abc"),
        ("Bearer Bearer abc", "Bearer abc"),
        ("xBearer abc", "Bearer xabc"),
    ])
    def test_authorization_header(self, ready, central, stored, sent):
        authorize(central)
        register(ready, [worker("w-1")], token=stored)
        assert request_run(ready, "wf").json()["status"] is True
        assert central.requests("/worker/local/authorize")[0].headers["Authorization"] == sent
        wait_run(ready, "wf")

    @pytest.mark.parametrize("status", [201, 401, 403, 404, 500, 503])
    def test_a_status_other_than_200(self, ready, central, status):
        central.reply("/worker/local/authorize", status, {"status": True})
        r = request_run(ready, "wf")
        assert (r.status_code, r.json()) == (200, COMM_ERROR)
        assert_nothing_ran(ready, central)

    @pytest.mark.parametrize("body, code, line", [
        ({"status": False, "message": "NEED_LOGIN"}, "TOKEN_EXPIRED", "토큰 만료 > 자동 갱신"),
        ({"status": False, "message": "Permission Denied: Expired token by another."},
         "TOKEN_LOST", "토큰 갱신으로 인한 만료 > 재 로그인 필요"),
        ({"status": False, "message": "need_login"}, "UNKNOWN_AUTH_ERROR",
         "알수없는 오류 > 중앙서버 문의 필요"),
        ({"status": False}, "UNKNOWN_AUTH_ERROR", "알수없는 오류 > 중앙서버 문의 필요"),
        ({"message": "NEED_LOGIN"}, "TOKEN_EXPIRED", "토큰 만료 > 자동 갱신"),
    ])
    def test_refusals(self, ready, central, body, code, line):
        central.reply("/worker/local/authorize", 200, body)
        r = request_run(ready, "wf")
        assert (r.status_code, r.json()) == (200, {"status": False, "error_code": code})
        assert line in ready.stdout_text()
        assert central.requests("/auth/user/worker") == []
        assert_nothing_ran(ready, central)


class TestWorkerRefresh:
    def test_success_replaces_the_table_before_the_run(self, ready, central):
        authorize(central, False, MISMATCH, times=1)
        fresh = [worker("n-1", name="새 PC"), {"worker_id": "", "name": "skipped"},
                 worker("n-2"), worker("n-1", name="duplicate")]
        central.reply("/auth/user/worker", 200, {"status": True, "workers": fresh})
        register(ready, [worker("w-1")], token="abc")
        r = request_run(ready, "wf")
        assert r.json() == {"status": True, "message": ACCEPTED, "workflow_id": "wf"}
        refresh, = central.requests("/auth/user/worker")
        assert refresh.method == "GET" and refresh.headers["Authorization"] == "Bearer abc"
        # The run may already hold its slot: compare what the refresh wrote, not the run's marks.
        run_marks = {"is_locked", "lock_session", "lock_datetime", "time_used", "last_run_datetime"}
        keep = [i for i, c in enumerate(WORKER_COLUMNS) if c not in run_marks]
        written = [tuple(row[i] for i in keep) for row in table(ready)]
        fresh_rows = [as_row(worker("n-1", name="새 PC")), as_row(worker("n-2"))]
        assert written == [tuple(row[i] for i in keep) for row in fresh_rows]
        assert wait_run(ready, "wf")["worker_id"] == "n-1"

    def test_success_then_the_missing_parameter_answer(self, ready, central):
        authorize(central, False, MISMATCH)
        central.reply("/auth/user/worker", 200, {"status": True, "workers": [worker("n-1")]})
        seal(ready, "step", REQUIRE, name="require.py")
        r = request_run(ready, "wf", force=False)
        assert r.json()["missing"] == ["region"]
        assert [row[0] for row in table(ready)] == ["n-1"]

    def test_a_new_list_without_free_local_slot_reports_by_notification(self, ready, central):
        authorize(central, False, MISMATCH)
        central.reply("/auth/user/worker", 200,
                      {"status": True, "workers": [worker("r-1", type="remote")]})
        assert request_run(ready, "wf").json()["status"] is True
        n = wait_until(lambda: [n for n in notifications(ready) if n["action_type"] == "no_worker"],
                       what="no_worker notification")[0]
        assert n["message"] == "❌ 사용 가능한 워커가 없습니다. 워커를 추가해주세요."
        assert log_rows(ready) == []

    @pytest.mark.parametrize("status, body", [
        (200, {"status": False, "workers": [worker("n-1")]}),
        (200, {"workers": [worker("n-1")]}),
        (401, {"status": True, "workers": [worker("n-1")]}),
        (500, {"detail": "x"}),
    ])
    def test_failure_keeps_the_table(self, ready, central, status, body):
        authorize(central, False, MISMATCH)
        central.reply("/auth/user/worker", status, body)
        before = table(ready)
        r = request_run(ready, "wf")
        assert (r.status_code, r.json()) == (200, {"status": False,
                                                   "error_code": "WORKER_INFO_REFRESH_FAILED"})
        assert "워커 정보 갱신 실패 > 재 로그인 필요" in ready.stdout_text()
        assert table(ready) == before
        assert_nothing_ran(ready, central)

    @pytest.mark.parametrize("reply", [
        pytest.param({"status": True, "workers": [worker("n-1"),
                                                  {"worker_id": "n-2", "type": "local"}]},
                     id="item-lacks-fields"),
        pytest.param(None, id="not-json"),
        pytest.param({"status": True}, id="no-list"),
        pytest.param({"status": True, "workers": None}, id="null-list"),
        pytest.param({"status": True, "workers": {"worker_id": "n-1"}}, id="object-not-list"),
    ])
    def test_a_bad_list_is_500_and_keeps_the_table(self, ready, central, reply):
        authorize(central, False, MISMATCH)
        if reply is None:
            central.reply("/auth/user/worker", 200, body=b"<html>")
        else:
            central.reply("/auth/user/worker", 200, reply)
        before = table(ready)
        assert request_run(ready, "wf").status_code == 500
        assert table(ready) == before
        assert_nothing_ran(ready, central)


class TestRequiredParameters:
    @pytest.fixture
    def declared(self, ready, central):
        authorize(central)
        seal(ready, "step", REQUIRE, name="require.py")
        return ready

    @pytest.mark.parametrize("params, missing", [
        (None, ["region"]),
        ([{"key": "region"}], ["region"]),
        ([{"key": "region", "value": ""}], []),
        ([{"key": "region", "value": None}], ["region"]),
        ([{"key": "region", "value": "부산"}], []),
    ])
    def test_missing_values_refuse_the_run(self, declared, central, params, missing):
        declared.query("UPDATE workflow SET params = ? WHERE workflow_id = 'wf'",
                       None if params is None else json.dumps(params))
        r = request_run(declared, "wf", force=False)
        if missing:
            assert r.json() == {"status": False,
                                "message": "워크플로우 실행에 필요한 요구사항이 충족되지 않았습니다.",
                                "missing": missing}
            assert_nothing_ran(declared, central)
        else:
            assert r.json() == {"status": True, "message": ACCEPTED, "workflow_id": "wf"}
            row = wait_run(declared, "wf")
            assert seen(declared, row["session_id"], "step")["region"] == params[0]["value"]

    @pytest.mark.parametrize("params, received", [
        (None, {}),
        ([{"key": "region", "value": None}], {"region": None}),
    ])
    def test_force_skips_the_check(self, declared, params, received):
        declared.query("UPDATE workflow SET params = ? WHERE workflow_id = 'wf'",
                       None if params is None else json.dumps(params))
        assert request_run(declared, "wf", force=True).json()["status"] is True
        row = wait_run(declared, "wf")
        assert seen(declared, row["session_id"], "step") == {**received,
                                                             "session_id": row["session_id"]}

    def test_unknown_workflow(self, ready, central):
        authorize(central)
        r = request_run(ready, "nope", force=False)
        assert (r.status_code, r.json()) == (404, {"detail": "Workflow not found"})
        forced = request_run(ready, "nope", force=True)
        assert forced.json() == {"status": True, "message": ACCEPTED, "workflow_id": "nope"}
        assert_nothing_ran(ready, central)
        assert workers(ready)["w-1"][:2] == (0, None)


class TestInternalErrors:
    def test_missing_login_file(self, ready, central):
        authorize(central)
        (ready.folder / "keys" / "login.json").unlink()
        assert request_run(ready, "wf").status_code == 500
        assert central.requests() == []
        assert log_rows(ready) == []

    def test_reply_that_is_not_json(self, ready, central):
        central.reply("/worker/local/authorize", 200, body=b"<html>hello</html>")
        assert request_run(ready, "wf").status_code == 500
        assert_nothing_ran(ready, central)

    def test_unreachable_central_server(self, make_agent):
        a = make_agent(env={"PEMROX_DEV_CENTRAL_URL": f"http://127.0.0.1:{free_port()}"})
        register(a, [worker("w-1")])
        add_workflow(a, "wf", "")
        assert request_run(a, "wf").status_code == 500
        assert log_rows(a) == [] and workers(a) == {"w-1": (0, None, None)}

    def test_central_server_that_never_answers(self, ready, central):
        authorize(central, delay=60)
        r = request_run(ready, "wf", timeout=60)
        assert r.status_code == 500
        # After the refusal the central server is asked again and the same agent still serves.
        authorize(central)
        assert request_run(ready, "wf").json()["status"] is True
        assert wait_run(ready, "wf")["status"] == "success"


@pytest.mark.parametrize("params", [
    {},
    {"force": "true"},
    {"workflow_id": "wf", "force": "maybe"},
    {"workflow_id": "wf", "force": "2"},
])
def test_malformed_query_is_422_before_anything(ready, central, params):
    authorize(central)
    r = ready.get("/workflow/action", params=params)
    assert r.status_code == 422, r.text
    assert central.requests() == []
    assert log_rows(ready) == []
