"""Numbers from outside that the agent uses as integers: each is whole and in range before it is
converted, or it is not that number at all. Schedule fields are stored as sent and reported as
rules that cannot be built; parameters declared as integers refuse the rest as mistyped; an
approval point whose after_step is no step index matches no step."""

from __future__ import annotations

import json
import re

import pytest

from workflows import (add_workflow, log_rows, ready_to_run, request_run, task, wait_notifications,
                       wait_run, wait_until, workers)

STAMP = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] "

# Literal JSON texts, sent as they are: what a console (or anything else) may put in a body.
OUT_OF_RANGE = [
    pytest.param("1e300", id="1e300"),
    pytest.param("-1e19", id="-1e19"),
    pytest.param("9223372036854775808", id="2**63"),
    pytest.param("18446744073709551616", id="2**64"),
    pytest.param("4294967296", id="2**32"),
    pytest.param("777777777777777777777777770", id="huge-literal"),
    pytest.param("-1", id="-1"),
    pytest.param("1.5", id="fraction"),
]


def post_raw(agent, path: str, text: str):
    return agent.post(path, data=text.encode(), headers={"Content-Type": "application/json"})


def stdout_lines(agent, pattern: str) -> list[str]:
    return [l for l in agent.stdout_text().splitlines() if re.fullmatch(STAMP + pattern, l)]


def save_schedule(agent, fields: str) -> int:
    r = post_raw(agent, "/workflow/schedule",
                 '{"workflow_id": "wf", "is_active": true, ' + fields + "}")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["status"] is True and body["message"] == "Schedule saved successfully", body
    return body["schedule_id"]


class TestScheduleFields:
    @pytest.mark.parametrize("literal", OUT_OF_RANGE)
    @pytest.mark.parametrize("field", ["run_hour", "run_minute", "day_of_month"])
    def test_saved_as_sent_and_reported_unbuildable(self, agent, field, literal):
        add_workflow(agent, "wf", "hello")
        values = {"run_hour": "1", "run_minute": "0", "day_of_month": "2"}
        values[field] = literal
        frequency = "monthly" if field == "day_of_month" else "daily"
        sid = save_schedule(agent, f'"frequency": "{frequency}", ' +
                            ", ".join(f'"{k}": {v}' for k, v in values.items()))
        # The row holds the number sent (as SQLite keeps it: a real beyond its integers).
        stored = agent.query(f"SELECT {field} FROM schedule WHERE schedule_id = ?", sid)[0][0]
        assert stored == float(literal) if isinstance(stored, float) else stored == int(literal)
        failed = stdout_lines(agent, re.escape(f"스케줄 등록 실패: {{'schedule_id': {sid}, ") +
                              r".*, 에러: .+")
        assert len(failed) == 1, agent.stdout_text()
        assert f"에러: {field} " in failed[0]
        assert not stdout_lines(agent, f"스케줄 등록 완료: .*schedule_id={sid}")
        # The agent goes on, and both readers answer the row.
        listed = agent.get("/schedule")
        assert listed.status_code == 200
        assert [s["schedule_id"] for s in listed.json()["schedules"]] == [sid]
        one = agent.get("/workflow/schedule", params={"workflow_id": "wf"})
        assert one.status_code == 200 and one.json()["data"]["schedule_id"] == sid
        # Saved again with a whole hour in range, the same row is registered.
        values[field] = "3"
        save_schedule(agent, f'"schedule_id": {sid}, "frequency": "{frequency}", ' +
                      ", ".join(f'"{k}": {v}' for k, v in values.items()))
        assert stdout_lines(agent, re.escape(f"스케줄 등록 완료: workflow_id=wf, schedule_id={sid}"))

    @pytest.mark.parametrize("literal", ["true", '"1"', "1.0"])
    def test_values_sqlite_stores_as_the_integer_1_are_scheduled(self, agent, literal):
        add_workflow(agent, "wf", "hello")
        sid = save_schedule(agent, f'"frequency": "daily", "run_hour": {literal}, "run_minute": 0')
        assert agent.query("SELECT run_hour FROM schedule WHERE schedule_id = ?", sid) == [(1,)]
        assert stdout_lines(agent, re.escape(f"스케줄 등록 완료: workflow_id=wf, schedule_id={sid}"))

    @pytest.mark.parametrize("literal", ["9223372036854775808", "18446744073709551615", "1.5",
                                         "1e300", "-1e19"])
    def test_a_schedule_id_that_is_no_64_bit_integer_is_refused(self, agent, literal):
        add_workflow(agent, "wf", "hello")
        r = post_raw(agent, "/workflow/schedule", '{"workflow_id": "wf", "frequency": "daily", '
                     f'"run_hour": 1, "run_minute": 0, "schedule_id": {literal}}}')
        assert r.status_code == 422, r.text
        assert r.json()["detail"][0]["type"] == "int_parsing"
        assert agent.query("SELECT COUNT(*) FROM schedule") == [(0,)]


class TestApprovalPoints:
    # after_step values and the step the run pauses at: the second point (after step 1) is where
    # a run pauses when the first point matches no step. Only numbers equal a step index: a
    # boolean or a text is none.
    CASES = [
        ("4294967296", 1), ("-4294967296", 1), ("4294967295", 1), ("1e300", 1), ("-1e19", 1),
        ("9223372036854775808", 1), ("18446744073709551616", 1),
        ("777777777777777777777777770", 1), ("0.5", 1), ("true", 1), ('"0"', 1), ("null", 1),
        ("0", 0), ("0.0", 0), ("-1", -1),
    ]

    def test_only_a_point_equal_to_the_index_pauses_there(self, agent, central):
        ready_to_run(agent, central)
        task(agent, "one", "return 1")
        task(agent, "two", "return 2")
        task(agent, "three", "return 3")
        for n, (literal, expected) in enumerate(self.CASES, start=1):
            wid = f"wf-{n}"
            points = f'[{{"after_step": {literal}, "title": "첫째"}}, {{"after_step": 1}}]'
            add_workflow(agent, wid, "one, two, three", approval_points=points)
            assert request_run(agent, wid).json()["status"] is True
            wait_notifications(agent, "workflow_waiting_approval", n)
            wait_until(lambda: log_rows(agent, wid)[-1]["status"] == "waiting_approval"
                       and workers(agent)["w-1"][0] == 0, what=f"paused run of {literal}")
            step, title = agent.query("SELECT step_index, title FROM approval "
                                      "ORDER BY approval_id DESC LIMIT 1")[0]
            assert step == expected, literal
            assert (title == "첫째") == (expected != 1), literal
        assert agent.get("/").status_code == 200

    @pytest.mark.parametrize("duration", ["1e300", "-1e19", "9007199254740993", "1.5", '"7"'])
    def test_records_read_back_from_the_state_file_with_odd_durations(self, agent, central,
                                                                      duration):
        ready_to_run(agent, central)
        task(agent, "one", "return 1")
        task(agent, "two", "return 2")
        add_workflow(agent, "wf", "one, two", approval_points=[{"after_step": 0}])
        assert request_run(agent, "wf").json()["status"] is True
        wait_notifications(agent, "workflow_waiting_approval", 1)
        wait_until(lambda: log_rows(agent, "wf")[-1]["status"] == "waiting_approval"
                   and workers(agent)["w-1"][0] == 0, what="paused run")
        row = log_rows(agent, "wf")[0]
        path = agent.folder / "storage" / "cache" / row["session_id"] / "workflow_state.json"
        state = json.loads(path.read_text("utf-8"))
        text = json.dumps(state).replace(
            f'"duration_ms": {state["contents"][0]["duration_ms"]}', f'"duration_ms": {duration}')
        path.write_text(text, "utf-8")
        approval_id = agent.query("SELECT approval_id FROM approval")[0][0]
        assert agent.post(f"/workflow/approval/{approval_id}/approve").status_code == 200
        done = wait_run(agent, "wf")
        assert done["status"] == "success"
        records = json.loads(done["contents"])
        assert [r["script"] for r in records] == ["one", "two"]
        # A duration counts by its whole milliseconds; one without a 64-bit form is left out of
        # the sum, and the agent answers on.
        own = records[1]["duration_ms"]
        counted = {"9007199254740993": 9007199254740993, "1.5": 1}.get(duration, 0)
        assert done["duration_ms"] == own + counted
        assert agent.get("/").status_code == 200


class TestIntegerParameters:
    ROUTES = [
        ("GET", "/log?limit={}"),
        ("GET", "/log?offset={}"),
        ("GET", "/log/detail?log_id={}"),
        ("GET", "/notification?limit={}"),
        ("GET", "/workflow?offset={}"),
        ("GET", "/setting/reminder/history?limit={}"),
        ("DELETE", "/notification/{}"),
        ("POST", "/workflow/approval/{}/approve"),
        ("POST", "/workflow/approval/{}/reject"),
    ]
    VALUES = ["1.5", "1e300", "-1e19", "9223372036854775808", "-9223372036854775809",
              "777777777777777777777777770", "4294967296.0", "true", "1e2"]

    def test_a_non_whole_or_out_of_range_value_is_refused_like_a_mistyped_one(self, agent):
        for method, template in self.ROUTES:
            mistyped = agent.request(method, template.format("abc"))
            assert mistyped.status_code == 422, template
            for value in self.VALUES:
                r = agent.request(method, template.format(value))
                assert r.status_code == 422, (template, value, r.text)
                detail = r.json()["detail"]
                assert [d["type"] for d in detail] == [d["type"] for d in mistyped.json()["detail"]]
                assert detail[0]["input"] == value
            # The edges of the range are numbers like any other.
            for value in ("4294967296", "9223372036854775807", "-9223372036854775808"):
                assert agent.request(method, template.format(value)).status_code != 422, (
                    template, value)
        assert agent.get("/").status_code == 200

    @pytest.mark.parametrize("literal, error", [
        ("1e300", "int_parsing_size"), ("-1e19", "int_parsing_size"),
        ("777777777777777777777777770", "int_parsing_size"), ("1.5", "int_from_float"),
    ])
    def test_a_requirement_value_that_is_no_64_bit_integer_is_refused(self, agent, literal, error):
        add_workflow(agent, "wf", "hello", params=[])
        body = ('{"workflow_id": "wf", "requirements": [{"key": "k", "type": "int", '
                f'"description": "", "value": {literal}}}]}}')
        r = post_raw(agent, "/workflow/requirements", body)
        assert r.status_code == 422, r.text
        types = {(d["type"], d["loc"][-1]) for d in r.json()["detail"]}
        assert (error, "int") in types
        assert agent.query("SELECT params FROM workflow") == [("[]",)]
        # Whole numbers with a 64-bit form are kept as integers, a float one too.
        for literal, kept in (("9223372036854775807", 9223372036854775807), ("1e2", 100)):
            body = ('{"workflow_id": "wf", "requirements": [{"key": "k", "type": "int", '
                    f'"description": "", "value": {literal}}}]}}')
            assert post_raw(agent, "/workflow/requirements", body).status_code == 200
            assert json.loads(agent.query("SELECT params FROM workflow")[0][0])[0]["value"] == kept
