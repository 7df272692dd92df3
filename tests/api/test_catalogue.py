"""The workflow catalogue: GET /workflow (filters, counts, order, paging), /workflow/detail and
/workflow/delete against the real agent."""

from __future__ import annotations

import pytest

ALL, SCHEDULED, MANUAL = "전체", "예약", "수동"


def add_workflow(agent, workflow_id, *, schedule_id=None, last_runtime=None, scripts="a",
                 params=None, tag=None, desc=None, type_="rpa", name=None, stats=None):
    agent.query('INSERT INTO workflow (workflow_id, type, name, "desc", scripts, tag, params, '
                "schedule_id, last_runtime, approval_points) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                workflow_id, type_, name or f"이름 {workflow_id}", desc, scripts, tag, params,
                schedule_id, last_runtime, '[{"after_step": 0}]')
    if stats:
        agent.query("UPDATE workflow SET avg_runtime = ?, success_rate = ?, total_runs = ? "
                    "WHERE workflow_id = ?", *stats, workflow_id)


def add_schedule(agent, workflow_id, is_active) -> int:
    agent.query("INSERT INTO schedule (workflow_id, is_active, frequency) VALUES (?, ?, 'daily')",
                workflow_id, is_active)
    return agent.query("SELECT max(schedule_id) FROM schedule")[0][0]


def listing(agent, **params):
    r = agent.get("/workflow", params=params)
    assert r.status_code == 200, r.text
    return r.json()


@pytest.fixture
def catalogue(agent):
    """A: active schedule, B: inactive schedule, C: no schedule, D: a schedule id naming no row."""
    add_workflow(agent, "A", schedule_id=add_schedule(agent, "A", 1),
                 last_runtime="2024-05-01 10:00:00")
    add_workflow(agent, "B", schedule_id=add_schedule(agent, "B", 0),
                 last_runtime="2024-05-03 10:00:00")
    add_workflow(agent, "C")
    add_workflow(agent, "D", schedule_id=999, last_runtime="2024-05-02 10:00:00")
    return agent


class TestListing:
    @pytest.mark.parametrize("is_active, ids", [
        (ALL, ["B", "D", "A", "C"]),
        (SCHEDULED, ["A"]),
        (MANUAL, ["B", "D", "C"]),
        ("active", []),
        ("", []),
    ])
    def test_filters_with_counts_over_everything(self, catalogue, is_active, ids):
        body = listing(catalogue, is_active=is_active)
        assert [item["workflow_id"] for item in body["data"]] == ids
        assert (body["scheduled_count"], body["manual_count"], body["total_count"]) == (1, 3, 4)
        assert body["count"] == len(ids)
        assert body["status"] is True
        assert list(body) == ["status", "data", "scheduled_count", "manual_count", "total_count",
                              "count"]

    def test_default_filter_is_all(self, catalogue):
        assert listing(catalogue) == listing(catalogue, is_active=ALL)

    def test_items(self, catalogue):
        items = {item["workflow_id"]: item for item in listing(catalogue)["data"]}
        a_schedule = catalogue.query("SELECT schedule_id FROM workflow WHERE workflow_id = 'A'")[0][0]
        assert items["A"] == {"workflow_id": "A", "type": "rpa", "name": "이름 A",
                              "schedule_id": a_schedule, "schedule_active": True,
                              "last_runtime": "2024-05-01 10:00:00"}
        assert list(items["A"]) == ["workflow_id", "type", "name", "schedule_id",
                                    "schedule_active", "last_runtime"]
        assert items["B"]["schedule_active"] is False
        assert (items["C"]["schedule_id"], items["C"]["schedule_active"],
                items["C"]["last_runtime"]) == (None, False, None)
        assert (items["D"]["schedule_id"], items["D"]["schedule_active"]) == (999, False)

    def test_a_schedule_switched_off_moves_the_workflow_to_manual(self, catalogue):
        catalogue.query("UPDATE schedule SET is_active = 0 WHERE workflow_id = 'A'")
        body = listing(catalogue, is_active=MANUAL)
        assert (body["scheduled_count"], body["manual_count"]) == (0, 4)
        assert listing(catalogue, is_active=SCHEDULED)["data"] == []


class TestPaging:
    @pytest.fixture
    def five(self, agent):
        for i, runtime in enumerate(["2024-01-05 00:00:00", None, "2024-01-01 00:00:00",
                                     "2024-01-04 00:00:00", "2024-01-03 00:00:00"]):
            add_workflow(agent, f"w{i}", last_runtime=runtime)
        return agent

    @pytest.mark.parametrize("params, ids", [
        ({}, ["w0", "w3", "w4", "w2", "w1"]),
        ({"limit": 2, "offset": 2}, ["w4", "w2"]),
        ({"limit": 2}, ["w0", "w3"]),
        ({"offset": 4}, ["w1"]),
        ({"offset": 9}, []),
        ({"limit": 0}, []),
        ({"limit": -1, "offset": 1}, ["w3", "w4", "w2", "w1"]),
    ])
    def test_newest_first_never_run_last(self, five, params, ids):
        body = listing(five, **params)
        assert [item["workflow_id"] for item in body["data"]] == ids
        assert (body["count"], body["total_count"]) == (len(ids), 5)

    def test_default_limit_is_twenty(self, agent):
        for i in range(23):
            add_workflow(agent, f"w{i:02d}", last_runtime=f"2024-02-{i + 1:02d} 00:00:00")
        body = listing(agent)
        assert body["count"] == 20
        assert body["data"][0]["workflow_id"] == "w22"
        assert body["data"][-1]["workflow_id"] == "w03"

    @pytest.mark.parametrize("params", [{"limit": "many"}, {"offset": "1.5"}])
    def test_parameters_that_are_not_whole_numbers(self, agent, params):
        assert agent.get("/workflow", params=params).status_code == 422


class TestDetail:
    def detail(self, agent, workflow_id):
        r = agent.get("/workflow/detail", params={"workflow_id": workflow_id})
        assert r.status_code == 200, r.text
        body = r.json()
        assert list(body) == ["status", "data"] and body["status"] is True
        return body["data"]

    def test_whole_detail(self, agent):
        schedule = add_schedule(agent, "wf", 1)
        add_workflow(agent, "wf", schedule_id=schedule, last_runtime="2024-05-01 10:00:00",
                     scripts='[{"command": "fetch"}, "mail", {"title": "no command"}, 7]',
                     params='[{"key": "region", "value": "서울", "optional": false}]',
                     tag="보고, 메일", desc="설명", stats=(1234.5, 50.0, 2))
        data = self.detail(agent, "wf")
        assert data == {
            "workflow_id": "wf", "type": "rpa", "name": "이름 wf", "scripts": ["fetch", "mail"],
            "params": [{"key": "region", "value": "서울", "optional": False}],
            "schedule_id": schedule, "last_runtime": "2024-05-01 10:00:00", "desc": "설명",
            "tag": ["보고", "메일"], "avg_runtime": 1234.5, "success_rate": 50.0, "total_runs": 2,
        }
        assert list(data) == ["workflow_id", "type", "name", "scripts", "params", "schedule_id",
                              "last_runtime", "desc", "tag", "avg_runtime", "success_rate",
                              "total_runs"]

    @pytest.mark.parametrize("scripts, commands", [
        ("fetch, mail", ["fetch", "mail"]),
        (" fetch ,, mail ,", ["fetch", "mail"]),
        ('["fetch", {"command": "mail"}]', ["fetch", "mail"]),
        ("[fetch, mail", ["[fetch", "mail"]),  # not JSON: read in the comma form
        ("", []),
    ])
    def test_scripts_as_the_pipeline_reads_them(self, agent, scripts, commands):
        add_workflow(agent, "wf", scripts=scripts)
        assert self.detail(agent, "wf")["scripts"] == commands

    @pytest.mark.parametrize("tag, tags", [
        ("보고, 메일", ["보고", "메일"]),
        ("a,b,", ["a", "b", ""]),
        (" a , ,b", ["a", "", "b"]),
        ("one", ["one"]),
        ("", []),
        (None, []),
    ])
    def test_tags(self, agent, tag, tags):
        add_workflow(agent, "wf", tag=tag)
        assert self.detail(agent, "wf")["tag"] == tags

    @pytest.mark.parametrize("params, parsed", [(None, []), ("", []), ("[]", []),
                                                ('[{"key": "k"}]', [{"key": "k"}])])
    def test_params(self, agent, params, parsed):
        add_workflow(agent, "wf", params=params)
        assert self.detail(agent, "wf")["params"] == parsed

    def test_params_that_are_not_json(self, agent):
        add_workflow(agent, "wf", params="[{broken")
        assert agent.get("/workflow/detail", params={"workflow_id": "wf"}).status_code == 500

    def test_unknown_and_missing_workflow(self, agent):
        r = agent.get("/workflow/detail", params={"workflow_id": "nope"})
        assert (r.status_code, r.json()) == (404, {"detail": "Workflow not found"})
        assert agent.get("/workflow/detail").status_code == 422


class TestDelete:
    def delete(self, agent, workflow_id):
        r = agent.get("/workflow/delete", params={"workflow_id": workflow_id})
        assert r.status_code == 200, r.text
        assert r.json() == {"status": True, "message": "Workflow deleted successfully"}

    def test_removes_the_workflow_its_schedule_and_its_history(self, agent):
        doomed = add_schedule(agent, "doomed", 1)
        add_workflow(agent, "doomed", schedule_id=doomed)
        kept = add_schedule(agent, "kept", 1)
        add_workflow(agent, "kept", schedule_id=kept)
        for wf in ("doomed", "doomed", "kept"):
            agent.query("INSERT INTO log (workflow_id, status) VALUES (?, 'success')", wf)
        agent.query("INSERT INTO approval (workflow_id, status) VALUES ('doomed', 'pending')")
        agent.query("INSERT INTO notification (type, message, action_target) "
                    "VALUES ('info', 'x', 'doomed')")
        package = agent.folder / "scripts" / "a"
        package.mkdir(parents=True, exist_ok=True)

        self.delete(agent, "doomed")
        assert agent.query("SELECT workflow_id FROM workflow") == [("kept",)]
        assert agent.query("SELECT schedule_id FROM schedule") == [(kept,)]
        assert agent.query("SELECT workflow_id FROM log") == [("kept",)]
        # What other parts own stays.
        assert agent.query("SELECT count(*) FROM approval")[0][0] == 1
        assert agent.query("SELECT count(*) FROM notification")[0][0] == 1
        assert package.is_dir()
        body = listing(agent)
        assert (body["total_count"], body["scheduled_count"]) == (1, 1)

    def test_without_a_schedule(self, agent):
        other = add_schedule(agent, "other", 1)
        add_workflow(agent, "plain")
        self.delete(agent, "plain")
        assert agent.query("SELECT count(*) FROM workflow")[0][0] == 0
        assert agent.query("SELECT schedule_id FROM schedule") == [(other,)]

    def test_unknown_workflow_is_a_success_that_changes_nothing(self, agent):
        add_workflow(agent, "kept")
        agent.query("INSERT INTO log (workflow_id, status) VALUES ('nope', 'success')")
        self.delete(agent, "other")
        assert agent.query("SELECT count(*) FROM workflow")[0][0] == 1
        assert agent.query("SELECT count(*) FROM log")[0][0] == 1

    def test_missing_parameter(self, agent):
        assert agent.get("/workflow/delete").status_code == 422
