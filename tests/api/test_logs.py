"""The execution log endpoints (/log, /log/summary, /log/detail) and the dashboard (/dashboard).

Rows are written straight into the agent's data.db, placed relative to the date the agent is told
to take as today.
"""

from __future__ import annotations

import datetime as dt
import sqlite3
import time

import pytest

from agent import as_older_build
from workflows import log_lines, wait_until

LIST_ITEM = ["log_id", "workflow_id", "workflow_name", "session_id", "started_at", "finished_at",
             "duration_ms", "status"]
RECORD = ["log_id", "workflow_id", "session_id", "started_at", "finished_at", "duration_ms",
          "status", "contents", "output", "workflow_name", "scripts", "params", "last_runtime",
          "desc", "approvals"]
APPROVAL = ["approval_id", "step_index", "step_name", "status", "title", "description",
            "intermediate_data", "created_at", "responded_at"]
FIGURES = ["today_duration", "total_duration", "yesterday_duration", "avg_duration",
           "success_count", "error_count", "run_count", "waiting_approval_count",
           "rejected_count", "worker_count"]
ZERO_SUMMARY = {"today_total": 0, "today_errors": 0, "today_avg_duration_ms": 0,
                "today_success_rate_percent": 0}


# The agent's log queries and dashboard go by a clock set to noon of this date (a Wednesday), so
# that "today" cannot change under a test.
TODAY = dt.date(2030, 3, 13)


@pytest.fixture
def agent(data_dir, make_agent):
    return make_agent(data_dir, env={"PEMROX_DEV_TODAY": TODAY.isoformat()})


def today() -> dt.date:
    return TODAY


def at(day: dt.date, hms: str = "09:00:00") -> str:
    return f"{day:%Y-%m-%d} {hms}"


def days_ago(n: int) -> dt.date:
    return today() - dt.timedelta(days=n)


def add_workflow(agent, workflow_id="wf-1", name="보고서", scripts='["a"]', params="[]",
                 last_runtime=None, desc=None):
    agent.query('INSERT INTO workflow (workflow_id, type, name, "desc", scripts, params, '
                "last_runtime) VALUES (?, 'basic', ?, ?, ?, ?, ?)",
                workflow_id, name, desc, scripts, params, last_runtime)


def add_run(agent, started_at, status="success", duration_ms=1000, workflow_id="wf-1",
            output=None, contents=None, finished_at=None, session_id="s") -> int:
    (log_id,), = agent.query(
        "INSERT INTO log (worker_id, workflow_id, session_id, started_at, finished_at, "
        "duration_ms, status, contents, output) VALUES ('w1', ?, ?, ?, ?, ?, ?, ?, ?) "
        "RETURNING log_id",
        workflow_id, session_id, started_at, finished_at, duration_ms, status, contents, output)
    return log_id


def get_ok(agent, path, **params):
    r = agent.get(path, params=params)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["status"] is True
    return body


def series(agent, type_):
    return [(b["name"], b["count"]) for b in get_ok(agent, "/log/summary", type=type_)["summary_data"]]


# ---------------------------------------------------------------------------------------------
# GET /log


class TestRunList:
    def test_an_empty_log(self, agent):
        assert get_ok(agent, "/log") == {"status": True, "data": [], "count": 0,
                                         "summary": ZERO_SUMMARY}
        assert series(agent, "hourly") == [(f"{h:02}:00", 0) for h in range(24)]

    def test_items_newest_log_id_first_with_limit_and_offset(self, agent):
        add_workflow(agent, "wf-1", "보고서")
        add_workflow(agent, "wf-2", "정산")
        # log_id order differs from start order: the list follows log_id.
        first = add_run(agent, at(today(), "12:00:00"), workflow_id="wf-1", session_id="s1",
                        finished_at=at(today(), "12:00:01"))
        second = add_run(agent, at(days_ago(3)), "error", None, workflow_id="wf-2", session_id="s2")
        add_run(agent, at(today()), workflow_id="gone", session_id="s3")  # workflow deleted
        third = add_run(agent, at(days_ago(1)), "run", None, workflow_id="wf-1", session_id="s4")

        body = get_ok(agent, "/log")
        assert [i["log_id"] for i in body["data"]] == [third, second, first]
        assert body["count"] == 3
        assert [list(i) for i in body["data"]] == [LIST_ITEM] * 3
        assert body["data"][2] == {
            "log_id": first, "workflow_id": "wf-1", "workflow_name": "보고서", "session_id": "s1",
            "started_at": at(today(), "12:00:00"), "finished_at": at(today(), "12:00:01"),
            "duration_ms": 1000, "status": "success"}
        assert body["data"][1]["workflow_name"] == "정산"
        assert body["data"][1]["duration_ms"] is None

        page = get_ok(agent, "/log", limit=1, offset=1)
        assert [i["log_id"] for i in page["data"]] == [second]
        assert page["count"] == 1  # the page's size, not a total
        assert get_ok(agent, "/log", offset=3)["data"] == []

    @pytest.mark.parametrize("params", [{"limit": "ten"}, {"offset": "1.5"}])
    def test_a_non_integer_limit_or_offset_is_refused(self, agent, params):
        assert agent.get("/log", params=params).status_code == 422


class TestPageSummary:
    def test_only_the_page_counts_not_todays_runs_beyond_it(self, agent):
        add_workflow(agent)
        for hms in ("08:00:00", "09:00:00", "10:00:00"):
            add_run(agent, at(today(), hms), "error")
        for hms in ("08:00:00", "09:00:00"):
            add_run(agent, at(days_ago(1), hms))  # newest rows, started yesterday
        page = get_ok(agent, "/log", limit=2)
        assert [i["started_at"][:10] for i in page["data"]] == [f"{days_ago(1):%Y-%m-%d}"] * 2
        assert page["summary"] == ZERO_SUMMARY
        assert get_ok(agent, "/log")["summary"]["today_total"] == 3

    # (status, duration_ms) of today's runs -> the summary.
    @pytest.mark.parametrize("runs, expected", [
        pytest.param([("run", None)], (1, 1, 0, 0), id="a running run is an error"),
        pytest.param([("success", 100), ("waiting_approval", 5), ("rejected", 1), ("error", 0)],
                     (4, 3, 26, 25), id="every status but success is an error"),
        pytest.param([("success", 100), ("success", 101), ("run", None)], (3, 1, 67, 66),
                     id="null duration counts as 0, integer parts"),
        pytest.param([("success", 999), ("success", 1000)], (2, 0, 999, 100),
                     id="the mean is cut, not rounded"),
        pytest.param([("success", 1)] * 29 + [("error", 1)] * 21, (50, 21, 1, 57),
                     id="rate is the quotient times 100, cut (29/50*100 = 57.99...)"),
    ])
    def test_figures_of_todays_runs(self, agent, runs, expected):
        add_workflow(agent)
        add_run(agent, at(days_ago(1)), "error", 10**6)  # on the page but not today
        for i, (status, duration) in enumerate(runs):
            add_run(agent, at(today(), f"10:{i // 60:02}:{i % 60:02}"), status, duration)
        summary = get_ok(agent, "/log", limit=100)["summary"]
        assert list(summary) == list(ZERO_SUMMARY)
        assert tuple(summary.values()) == expected


class TestKeyword:
    @pytest.fixture
    def runs(self, agent):
        add_workflow(agent, "wf-1", "Daily Report")
        add_workflow(agent, "wf-2", "정산 작업")
        ids = {
            "report": add_run(agent, at(today()), workflow_id="wf-1",
                              output='{"type": "message", "message": "ok"}'),
            "invoice": add_run(agent, at(today()), workflow_id="wf-2",
                               output='{"type": "result", "result": "invoice-2024 sent"}'),
            "plain": add_run(agent, at(today()), workflow_id="wf-2", output=None),
        }
        return agent, ids

    @pytest.mark.parametrize("keyword, found", [
        ("", ["plain", "invoice", "report"]),
        ("invoice", ["invoice"]),           # only in the output text
        ("INVOICE-2024", ["invoice"]),      # Latin letters regardless of case
        ("daily rep", ["report"]),          # the workflow name
        ("정산", ["plain", "invoice"]),
        ("inv%sent", ["invoice"]),          # "%" is a wildcard
        ("2_24", ["invoice"]),              # "_" matches one character
        ("2_4", []),
        ("%", ["plain", "invoice", "report"]),
        ("nowhere", []),
    ])
    def test_name_or_output_matches_like_sql_like(self, runs, keyword, found):
        agent, ids = runs
        body = get_ok(agent, "/log", keyword=keyword)
        assert [i["log_id"] for i in body["data"]] == [ids[k] for k in found]
        assert body["count"] == len(found)


KEYWORDS = ["report", "REPORT", "Report Finished", "보고서", "고서", "서", "a", "ab", "row 1",
            "ROW 12%done", "row _7 ", "_1_", "100%", "%", "_", "__", "___", "ÉCOLE", "école",
            "done%row", "f_n_s_e_", "say \"hi\"", "no such text"]
OUTPUTS = ['{{"type": "result", "result": "row {i} done"}}',
           '{{"type": "result", "result": "월간 보고서 {i} 완료"}}',
           '{{"type": "error", "message": "école {i}"}}',
           '{{"type": "result", "result": "ÉCOLE 100% say \\"hi\\" {i}"}}',
           "Finished report {i}"]


class TestKeywordIndex:
    """The keyword answers what SQL's LIKE answers, while a large log of an older build is indexed
    in the background after the start and once it is."""

    def expected(self, agent, keyword, limit, offset):
        pattern = f"%{keyword}%"
        return [r[0] for r in agent.query(
            "SELECT l.log_id FROM log l JOIN workflow w ON l.workflow_id = w.workflow_id "
            "WHERE w.name LIKE ? OR l.output LIKE ? ORDER BY l.log_id DESC LIMIT ? OFFSET ?",
            pattern, pattern, limit, offset)]

    def check_all(self, agent):
        for keyword in KEYWORDS:
            for limit, offset in ((20, 0), (200, 7)):
                body = get_ok(agent, "/log", keyword=keyword, limit=limit, offset=offset)
                assert [i["log_id"] for i in body["data"]] == \
                    self.expected(agent, keyword, limit, offset), (keyword, limit, offset)

    def test_same_rows_as_like_while_and_after_indexing(self, agent):
        for wf, name in (("wf-1", "Daily Report"), ("wf-2", "보고서 모음"), ("wf-3", "row 100% done")):
            add_workflow(agent, wf, name)
        agent.stop()
        con = sqlite3.connect(agent.folder / "data.db")
        con.executemany(
            "INSERT INTO log (workflow_id, started_at, status, output) VALUES (?, ?, 'success', ?)",
            ((f"wf-{i % 4}", at(today()), OUTPUTS[i % 5].format(i=i)) for i in range(40000)))
        # As a log written before the index existed: no row indexed, no state.
        con.execute("INSERT INTO log_search (log_search) VALUES ('delete-all')")
        con.execute("DELETE FROM log_search_state")
        con.commit()
        con.close()
        agent.start()
        self.check_all(agent)
        deadline = time.monotonic() + 60
        while agent.query("SELECT indexed_from FROM log_search_state") != [(-2**63,)]:
            assert time.monotonic() < deadline, "the log was not indexed within a minute"
            time.sleep(0.05)
        agent.query("INSERT INTO log_search (log_search) VALUES ('integrity-check')")
        self.check_all(agent)


class TestServeFirst:
    """A large log of an older build is served at once: the keyword index, the figures and the
    log indexes are built in the background, every answer the same before and after; a restart
    once they are complete rebuilds nothing."""

    ROWS = 200_000

    def answers(self, agent):
        out = {}
        for keyword in ("finished 1234 with", "Report", "row 100%", "no such text", "7 "):
            out[("log", keyword)] = get_ok(agent, "/log", keyword=keyword, limit=50)["data"]
        for type_ in ("hourly", "daily", "weekly", "monthly"):
            out[("summary", type_)] = series(agent, type_)
        body = dashboard(agent)
        assert body["is_cached"] is False
        out["dashboard"] = {k: v for k, v in body.items() if k != "is_cached"}
        return out

    def test_served_at_once_same_answers_and_no_rebuild_at_a_restart(self, agent):
        for wf, name in (("wf-1", "Daily Report"), ("wf-2", "보고서 모음"), ("wf-3", "row 100% done")):
            add_workflow(agent, wf, name)
        agent.stop()
        as_older_build(agent.folder / "data.db")
        con = sqlite3.connect(agent.folder / "data.db")
        statuses = ("success", "success", "error", "success", "waiting_approval", "rejected")
        con.executemany(
            "INSERT INTO log (workflow_id, started_at, status, duration_ms, output) "
            "VALUES (?, ?, ?, ?, ?)",
            ((f"wf-{i % 4}", at(days_ago(i * 200 // self.ROWS), f"{i % 24:02}:{i % 60:02}:00"),
              statuses[i % 6], i % 5000, f"finished {i} with {statuses[i % 6]}")
             for i in range(self.ROWS)))
        con.commit()
        con.close()
        earlier = len(log_lines(agent))
        agent.start()
        # Served while the building goes on: the keyword index is not complete yet.
        state = agent.query("SELECT indexed_from FROM log_search_state")
        assert state != [(-2**63,)], "the keyword index was complete before the first answer"
        assert not any("log keyword index filled" in m for m in log_lines(agent))
        before = self.answers(agent)
        deadline = time.monotonic() + 120
        while not any("log keyword index filled" in m for m in log_lines(agent)):
            assert time.monotonic() < deadline, "the log was not indexed within two minutes"
            time.sleep(0.1)
        messages = log_lines(agent)
        assert any("log figures rebuilt" in m for m in messages[earlier:])
        assert sum("log index " in m and " made in " in m for m in messages[earlier:]) == 4
        agent.restart()  # a computed dashboard, from the figures now
        assert self.answers(agent) == before
        # The restart judged the mark and did no full-table work.
        agent.restart()
        after_restart = log_lines(agent)[len(messages):]
        assert any("log figures kept from the last run" in m for m in after_restart)
        for word in ("rebuilt", "checked against", " made in ", "index filled", "repaired"):
            assert not any(word in m for m in after_restart), word
        assert self.answers(agent) == before


# ---------------------------------------------------------------------------------------------
# GET /log/summary


def week_key(d: dt.date) -> str:
    return d.strftime("%Y-%W")


class TestCountSeries:
    def test_two_runs_in_one_hour(self, agent):
        add_workflow(agent)
        add_run(agent, at(today(), "09:15:00"), "success")
        add_run(agent, at(today(), "09:45:00"), "error")
        add_run(agent, at(today(), "10:00:00"), "run")
        add_run(agent, at(days_ago(1), "09:30:00"))  # another day's 09:00
        got = dict(series(agent, "hourly"))
        assert list(got) == [f"{h:02}:00" for h in range(24)]
        assert got["09:00"] == 2 and got["10:00"] == 1
        assert sum(got.values()) == 3

    def test_seven_days_ending_today(self, agent):
        add_workflow(agent)
        add_run(agent, at(today(), "23:59:59"))
        add_run(agent, at(today(), "00:00:00"))
        add_run(agent, at(days_ago(6), "00:00:00"))
        add_run(agent, at(days_ago(7), "23:59:59"))  # before the oldest bucket
        days = [days_ago(n) for n in range(6, -1, -1)]
        assert series(agent, "daily") == [(f"{d:%m-%d}", {0: 1, 6: 2}.get(i, 0))
                                          for i, d in enumerate(days)]

    def test_six_months_ending_this_month(self, agent):
        add_workflow(agent)
        months = []
        y, m = today().year, today().month
        for _ in range(7):
            months.insert(0, (y, m))
            y, m = (y, m - 1) if m > 1 else (y - 1, 12)
        add_run(agent, at(today()))
        add_run(agent, at(dt.date(*months[1], 1), "00:00:00"))  # the oldest bucket's first day
        add_run(agent, at(dt.date(*months[1], 28)))
        add_run(agent, at(dt.date(*months[0], 28)))  # seven months back: no bucket
        expected = [(f"{y:04}-{m:02}", 0) for y, m in months[1:]]
        expected[0] = (expected[0][0], 2)
        expected[5] = (expected[5][0], 1)
        assert series(agent, "monthly") == expected

    def test_four_weeks_beginning_on_mondays(self, agent):
        add_workflow(agent)
        monday = today() - dt.timedelta(days=today().weekday())
        mondays = [monday - dt.timedelta(weeks=n) for n in range(3, -1, -1)]
        for d in (today(), mondays[0], mondays[0] + dt.timedelta(days=6),
                  mondays[0] - dt.timedelta(days=1)):
            add_run(agent, at(d))
        # A run counts where its own "%Y-%W" equals a Monday's; days of the current week that
        # fall into a new year count nowhere.
        keys = [week_key(m) for m in mondays]
        runs = [today(), mondays[0], mondays[0] + dt.timedelta(days=6)]
        expected = [(f"{m:%m}월 {m:%W}주", sum(week_key(r) == k for r in runs))
                    for m, k in zip(mondays, keys)]
        assert series(agent, "weekly") == expected

    def test_other_types_answer_an_empty_list(self, agent):
        add_workflow(agent)
        add_run(agent, at(today()))
        for type_ in ("yearly", "", "Hourly"):
            assert get_ok(agent, "/log/summary", type=type_)["summary_data"] == []

    def test_runs_of_a_deleted_workflow_are_not_counted(self, agent):
        add_workflow(agent)
        add_run(agent, at(today()))
        add_run(agent, at(today()), workflow_id="gone")
        assert series(agent, "daily")[-1][1] == 1

    def test_the_type_is_required(self, agent):
        assert agent.get("/log/summary").status_code == 422

    def test_day_counts_written_past_their_triggers_are_rebuilt_at_start(self, agent):
        add_workflow(agent)
        add_workflow(agent, "wf-2")
        for n, workflow_id in [(0, "wf-1"), (0, "wf-2"), (1, "wf-1"), (9, "wf-2"), (40, "wf-1"),
                               (40, "gone"), (100, "wf-2")]:
            add_run(agent, at(days_ago(n)), workflow_id=workflow_id)
        types = ("hourly", "daily", "weekly", "monthly")
        agent.stop()
        # A tool that dropped the day counts' triggers (as one that made the table again would)
        # and moved runs between days.
        for event in ("insert", "delete", "update"):
            agent.query(f"DROP TRIGGER log_days_{event}")
        agent.query("UPDATE log SET started_at = ? WHERE started_at = ?",
                    at(days_ago(3)), at(days_ago(9)))
        agent.query("DELETE FROM log WHERE started_at = ?", at(days_ago(1)))
        agent.start()
        wait_until(lambda: any("log figures rebuilt" in m for m in log_lines(agent)),
                   what="the day counts rebuilt at start")
        got = {t: series(agent, t) for t in types}
        daily = dict(got["daily"])
        assert daily[f"{days_ago(1):%m-%d}"] == 0 and daily[f"{days_ago(3):%m-%d}"] == 1
        assert sum(c for _, c in got["monthly"]) == 5
        # Kept by the triggers from then on.
        add_run(agent, at(days_ago(2)), workflow_id="wf-2")
        assert series(agent, "daily")[4] == (f"{days_ago(2):%m-%d}", 1)
        assert agent.query("SELECT workflow_id, day, runs FROM log_days ORDER BY 1, 2") == \
            agent.query("SELECT workflow_id, substr(started_at, 1, 10), COUNT(*) FROM log "
                        "GROUP BY 1, 2 ORDER BY 1, 2")


# ---------------------------------------------------------------------------------------------
# GET /log/detail


def write_info(agent, command: str, source: str) -> None:
    folder = agent.folder / "scripts" / command
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "info.py").write_text(source, "utf-8")


class TestRunRecord:
    def test_members_in_order_with_json_texts_parsed(self, agent):
        add_workflow(agent, scripts="", params='[{"key": "to", "value": "x@y.z"}]',
                     last_runtime="2026-01-02 03:04:05", desc="설명")
        log_id = add_run(agent, "2026-01-02 03:04:05", "error", 1500, session_id="sess",
                         contents='[{"step": 1, "status": "ok"}]', output="not json {",
                         finished_at="2026-01-02 03:04:07")
        body = get_ok(agent, "/log/detail", log_id=log_id)
        assert list(body) == ["status", "log"]
        assert list(body["log"]) == RECORD
        assert body["log"] == {
            "log_id": log_id, "workflow_id": "wf-1", "session_id": "sess",
            "started_at": "2026-01-02 03:04:05", "finished_at": "2026-01-02 03:04:07",
            "duration_ms": 1500, "status": "error",
            "contents": [{"step": 1, "status": "ok"}],
            "output": "not json {",  # not JSON: stays text
            "workflow_name": "보고서",
            "scripts": "",  # empty: stays as it is
            "params": [{"key": "to", "value": "x@y.z"}],
            "last_runtime": "2026-01-02 03:04:05", "desc": "설명", "approvals": []}

    def test_the_runs_approvals_oldest_first_with_their_data_parsed(self, agent):
        """What a paused or rejected run did before its approval points is in its approvals."""
        add_workflow(agent, scripts='["a", "b", "c"]')
        log_id = add_run(agent, at(today()), "rejected", None,
                         output='{"type": "rejected", "message": "숫자가 틀림"}')
        other = add_run(agent, at(today()))
        rows = [  # (log_id, step_index, step_name, status, description, intermediate_data)
            (log_id, -1, "워크플로우 시작", "approved", "", '{"params": {"k": 1}}'),
            (log_id, 0, "a", "approved", "", '{"result": "{\'n\': 1}"}'),
            (other, 0, "a", "pending", "", '{"result": "other run"}'),
            (log_id, 1, "b", "rejected", "숫자가 틀림", "not json {"),
            (log_id, 2, "c", "pending", "", None),
        ]
        for i, (lid, index, name, status, desc, data) in enumerate(rows):
            agent.query("INSERT INTO approval (log_id, workflow_id, step_index, step_name, status, "
                        "title, description, intermediate_data, created_at, responded_at) VALUES "
                        "(?, 'wf-1', ?, ?, ?, '확인', ?, ?, ?, ?)", lid, index, name, status, desc,
                        data, at(today(), f"09:0{i}:00"),
                        None if status == "pending" else at(today(), f"09:0{i}:30"))
        record = get_ok(agent, "/log/detail", log_id=log_id)["log"]
        assert list(record) == RECORD and record["contents"] is None
        approvals = record["approvals"]
        assert [list(a) for a in approvals] == [APPROVAL] * 4
        assert [(a["step_index"], a["step_name"], a["status"], a["intermediate_data"])
                for a in approvals] == [
            (-1, "워크플로우 시작", "approved", {"params": {"k": 1}}),
            (0, "a", "approved", {"result": "{'n': 1}"}),
            (1, "b", "rejected", "not json {"),  # not JSON: stays text, as the record's members
            (2, "c", "pending", None)]
        assert approvals[2]["description"] == "숫자가 틀림"
        assert approvals[2]["responded_at"] == at(today(), "09:03:30")
        assert approvals[3]["responded_at"] is None
        assert get_ok(agent, "/log/detail", log_id=other)["log"]["approvals"] == [{
            "approval_id": approvals[1]["approval_id"] + 1, "step_index": 0, "step_name": "a",
            "status": "pending", "title": "확인", "description": "",
            "intermediate_data": {"result": "other run"}, "created_at": at(today(), "09:02:00"),
            "responded_at": None}]

    @pytest.mark.parametrize("contents, output, params, expected", [
        ("", '"just text"', None, ("", "just text", None)),
        ("[]", "{}", "", ([], {}, "")),
        ("12", "null", "[1, 2", (12, None, "[1, 2")),
    ])
    def test_parsed_where_they_parse(self, agent, contents, output, params, expected):
        add_workflow(agent, scripts="", params=params)
        log_id = add_run(agent, at(today()), contents=contents, output=output)
        record = get_ok(agent, "/log/detail", log_id=log_id)["log"]
        assert (record["contents"], record["output"], record["params"]) == expected

    def test_steps_are_described_by_info_py_or_their_name(self, agent):
        write_info(agent, "make_report", 'def run():\n    return "보고서 만들기"\n')
        write_info(agent, "no_run", "NAME = 'not a function'\nrun = 'not callable'\n")
        add_workflow(agent, "wf-1", scripts='["make_report", {"command": "plain"}, "", '
                                            '{"other": 1}, "no_run"]')
        add_workflow(agent, "wf-2", scripts=" make_report , plain,,")
        first = add_run(agent, at(today()), workflow_id="wf-1")
        second = add_run(agent, at(today()), workflow_id="wf-2")
        assert get_ok(agent, "/log/detail", log_id=first)["log"]["scripts"] == \
            ["보고서 만들기", "plain", "no_run"]
        assert get_ok(agent, "/log/detail", log_id=second)["log"]["scripts"] == \
            ["보고서 만들기", "plain"]

    def test_a_description_that_is_not_text_is_shown_as_returned(self, agent):
        write_info(agent, "number", "def run():\n    return 42\n")
        write_info(agent, "nothing", "def run():\n    return None\n")
        write_info(agent, "parts", 'def run():\n    return ["a", 1]\n')
        add_workflow(agent, scripts='["number", "nothing", "parts"]')
        log_id = add_run(agent, at(today()))
        assert get_ok(agent, "/log/detail", log_id=log_id)["log"]["scripts"] == \
            [42, None, ["a", 1]]

    def test_info_py_is_read_anew_for_every_request(self, agent):
        add_workflow(agent, scripts='["a"]')
        log_id = add_run(agent, at(today()))
        assert get_ok(agent, "/log/detail", log_id=log_id)["log"]["scripts"] == ["a"]
        write_info(agent, "a", 'def run():\n    return "first"\n')
        assert get_ok(agent, "/log/detail", log_id=log_id)["log"]["scripts"] == ["first"]
        write_info(agent, "a", 'def run():\n    return "second"\n')
        assert get_ok(agent, "/log/detail", log_id=log_id)["log"]["scripts"] == ["second"]

    @pytest.mark.parametrize("source, message", [
        ('def run():\n    raise ValueError("설명 없음")\n', "설명 없음"),
        ("def run(:\n", "invalid syntax"),
    ])
    def test_a_failing_info_py_empties_scripts_and_prints_why(self, agent, source, message):
        write_info(agent, "broken", source)
        write_info(agent, "fine", 'def run():\n    return "ok"\n')
        add_workflow(agent, scripts='["fine", "broken"]', params='[{"key": "k", "value": 1}]')
        log_id = add_run(agent, at(today()), output='{"type": "message", "message": "m"}')
        record = get_ok(agent, "/log/detail", log_id=log_id)["log"]
        assert record["scripts"] == []
        assert record["output"] == {"type": "message", "message": "m"}
        assert record["params"] == [{"key": "k", "value": 1}]
        lines = [ln for ln in agent.stdout_text().splitlines()
                 if ln.startswith("Error parsing scripts: ")]
        assert len(lines) == 1 and message in lines[0], agent.stdout_text()

    def test_a_missing_run_or_a_deleted_workflow_is_not_found(self, agent):
        add_workflow(agent)
        kept = add_run(agent, at(today()))
        orphan = add_run(agent, at(today()), workflow_id="wf-2")
        assert agent.get("/log/detail", params={"log_id": kept}).status_code == 200
        for log_id in (orphan, orphan + 1, 0, -1):
            r = agent.get("/log/detail", params={"log_id": log_id})
            assert (r.status_code, r.json()) == (404, {"detail": "Log not found"}), log_id

    @pytest.mark.parametrize("params", [{}, {"log_id": "1x"}, {"log_id": "1; DROP TABLE log"}])
    def test_a_missing_or_non_integer_log_id_is_refused(self, agent, params):
        add_workflow(agent)
        add_run(agent, at(today()))
        assert agent.get("/log/detail", params=params).status_code == 422
        assert agent.query("SELECT COUNT(*) FROM log") == [(1,)]


# ---------------------------------------------------------------------------------------------
# GET /dashboard (each test has its own agent, so its own cache)


def dashboard(agent):
    body = get_ok(agent, "/dashboard")
    assert list(body) == ["status", "is_cached", "workflows", "logs", *FIGURES]
    return body


class TestDashboard:
    def test_an_empty_log(self, agent):
        assert dashboard(agent) == {"status": True, "is_cached": False, "workflows": [],
                                    "logs": [], **{f: 0 for f in FIGURES}}

    def test_the_three_newest_workflows_and_runs(self, agent):
        add_workflow(agent, "never-1", "안 돌린 것", last_runtime=None)
        add_workflow(agent, "old", "옛날", last_runtime="2025-01-01 00:00:00")
        add_workflow(agent, "new", "최근", last_runtime="2026-03-01 00:00:00")
        assert [w["workflow_id"] for w in dashboard(agent)["workflows"]] == \
            ["new", "old", "never-1"]

        add_run(agent, "2026-03-01 10:00:00", workflow_id="new")
        newest = add_run(agent, "2026-03-03 10:00:00", "run", workflow_id="old")
        add_run(agent, "2026-03-04 10:00:00", workflow_id="deleted")  # not shown
        middle = add_run(agent, "2026-03-02 10:00:00", "error", workflow_id="new")
        third = add_run(agent, "2026-03-01 11:00:00", workflow_id="never-1")
        body = dashboard(agent)
        assert body["workflows"] == [
            {"workflow_id": "new", "name": "최근", "last_runtime": "2026-03-01 00:00:00"},
            {"workflow_id": "old", "name": "옛날", "last_runtime": "2025-01-01 00:00:00"},
            {"workflow_id": "never-1", "name": "안 돌린 것", "last_runtime": None}]
        assert body["logs"] == [
            {"log_id": newest, "name": "옛날", "started_at": "2026-03-03 10:00:00",
             "status": "run"},
            {"log_id": middle, "name": "최근", "started_at": "2026-03-02 10:00:00",
             "status": "error"},
            {"log_id": third, "name": "안 돌린 것", "started_at": "2026-03-01 11:00:00",
             "status": "success"}]

    def test_figures(self, agent):
        add_workflow(agent)
        add_run(agent, at(days_ago(1), "23:59:00"), "success", 700,
                finished_at=at(today(), "00:01:00"))  # yesterday's
        add_run(agent, at(today(), "00:00:00"), "success", 1000)
        add_run(agent, at(today(), "10:00:00"), "success", 2000)
        add_run(agent, at(today(), "11:00:00"), "success", None)  # left out of the mean
        add_run(agent, at(today(), "12:00:00"), "run", 5000)  # no duration counts
        add_run(agent, at(today(), "12:00:00"), "run", None)
        add_run(agent, at(today(), "13:00:00"), "error", 4000)
        add_run(agent, at(today(), "14:00:00"), "waiting_approval", 4000)
        add_run(agent, at(today(), "15:00:00"), "rejected", 4000)
        add_run(agent, at(days_ago(2)), "success", 300)
        add_run(agent, at(days_ago(1)), "error", 9000)
        add_run(agent, at(today()), "success", 100000, workflow_id="gone")  # still a run
        agent.query("INSERT INTO worker (worker_id, type) VALUES ('w1', 'local'), ('w2', 'cloud')")
        body = dashboard(agent)
        assert {f: body[f] for f in FIGURES} == {
            "today_duration": 103000,
            "total_duration": 104000,
            "yesterday_duration": 700,
            "avg_duration": 104000 / 5,
            "success_count": 4,
            "error_count": 1,
            "run_count": 2,
            "waiting_approval_count": 1,
            "rejected_count": 1,
            "worker_count": 2,
        }
        assert isinstance(body["avg_duration"], float)

    def test_a_second_call_within_the_minute_is_cached(self, agent):
        add_workflow(agent)
        add_run(agent, at(today()), "success", 1000)
        first = dashboard(agent)
        assert first["is_cached"] is False
        newer = add_run(agent, at(today(), "23:59:59"), "success", 500)
        second = dashboard(agent)
        assert second["is_cached"] is True
        assert {f: second[f] for f in FIGURES} == {f: first[f] for f in FIGURES}
        assert second["today_duration"] == 1000
        assert [r["log_id"] for r in second["logs"]][0] == newer
