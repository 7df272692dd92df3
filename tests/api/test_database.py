"""The local database: schema, a second start, AUTOINCREMENT ids and the interrupted-run repair."""

from __future__ import annotations

import os
import sqlite3

import pytest

from agent import START_LINES, TABLE_LINES, log_messages, parse_log_line

# (name, declared type, not null, default, primary key) per table, in column order.
COLUMNS = {
    "workflow": [
        ("workflow_id", "TEXT", 0, None, 1),
        ("type", "TEXT", 1, None, 0),
        ("name", "TEXT", 1, None, 0),
        ("desc", "TEXT", 0, None, 0),
        ("scripts", "TEXT", 1, None, 0),
        ("tag", "TEXT", 0, None, 0),
        ("params", "TEXT", 0, None, 0),
        ("schedule_id", "INTEGER", 0, None, 0),
        ("avg_runtime", "REAL", 0, "0", 0),
        ("success_rate", "REAL", 0, "0", 0),
        ("total_runs", "INTEGER", 0, "0", 0),
        ("last_runtime", "TEXT", 0, None, 0),
        ("approval_points", "TEXT", 0, None, 0),
    ],
    "approval": [
        ("approval_id", "INTEGER", 0, None, 1),
        ("log_id", "INTEGER", 0, None, 0),
        ("workflow_id", "TEXT", 0, None, 0),
        ("step_index", "INTEGER", 0, None, 0),
        ("step_name", "TEXT", 0, None, 0),
        ("status", "TEXT", 0, "'pending'", 0),
        ("title", "TEXT", 0, None, 0),
        ("description", "TEXT", 0, None, 0),
        ("intermediate_data", "TEXT", 0, None, 0),
        ("created_at", "TEXT", 0, None, 0),
        ("responded_at", "TEXT", 0, None, 0),
    ],
    "log": [
        ("log_id", "INTEGER", 0, None, 1),
        ("worker_id", "TEXT", 0, None, 0),
        ("workflow_id", "TEXT", 0, None, 0),
        ("session_id", "TEXT", 0, None, 0),
        ("started_at", "TEXT", 0, None, 0),
        ("finished_at", "TEXT", 0, None, 0),
        ("duration_ms", "INTEGER", 0, None, 0),
        ("status", "TEXT", 0, None, 0),
        ("contents", "TEXT", 0, None, 0),
        ("output", "TEXT", 0, None, 0),
        ("saved", "INTEGER", 0, "0", 0),
    ],
    "schedule": [
        ("schedule_id", "INTEGER", 0, None, 1),
        ("workflow_id", "TEXT", 1, None, 0),
        ("is_active", "INTEGER", 0, "1", 0),
        ("is_recover", "INTEGER", 0, "0", 0),
        ("frequency", "TEXT", 1, None, 0),
        ("run_hour", "INTEGER", 0, None, 0),
        ("run_minute", "INTEGER", 0, None, 0),
        ("cron_expr", "TEXT", 0, None, 0),
        ("day_of_week", "TEXT", 0, None, 0),
        ("day_of_month", "INTEGER", 0, None, 0),
        ("run_count", "INTEGER", 0, "0", 0),
        ("last_run", "TIMESTAMP", 0, None, 0),
        ("created_at", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0),
        ("updated_at", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0),
    ],
    "worker": [
        ("worker_id", "TEXT", 0, None, 1),
        ("type", "TEXT", 0, None, 0),
        ("name", "TEXT", 0, None, 0),
        ("user_id", "INTEGER", 0, None, 0),
        ("team_id", "INTEGER", 0, None, 0),
        ("is_locked", "INTEGER", 0, None, 0),
        ("lock_session", "TEXT", 0, None, 0),
        ("lock_datetime", "TIMESTAMP", 0, None, 0),
        ("is_allocate", "INTEGER", 0, None, 0),
        ("allocate_user_id", "INTEGER", 0, None, 0),
        ("is_active", "INTEGER", 0, None, 0),
        ("time_used", "INTEGER", 0, None, 0),
        ("time_limit", "INTEGER", 0, None, 0),
        ("last_run_datetime", "TIMESTAMP", 0, None, 0),
    ],
    "notification": [
        ("notification_id", "INTEGER", 0, None, 1),
        ("type", "TEXT", 0, None, 0),
        ("message", "TEXT", 0, None, 0),
        ("action_type", "TEXT", 0, None, 0),
        ("action_target", "TEXT", 0, None, 0),
        ("created_at", "TIMESTAMP", 0, "datetime('now', 'localtime')", 0),
        ("is_read", "INTEGER", 0, "0", 0),
        ("read_at", "TEXT", 0, None, 0),
    ],
    "reminder_rule": [
        ("rule_id", "INTEGER", 0, None, 1),
        ("name", "TEXT", 1, None, 0),
        ("is_active", "INTEGER", 0, "1", 0),
        ("trigger_on", "TEXT", 1, None, 0),
        ("app", "TEXT", 1, None, 0),
        ("delay_minutes", "INTEGER", 1, None, 0),
        ("message_template", "TEXT", 0, None, 0),
        ("created_at", "TIMESTAMP", 0, "datetime('now', 'localtime')", 0),
        ("updated_at", "TIMESTAMP", 0, "datetime('now', 'localtime')", 0),
    ],
    "reminder": [
        ("reminder_id", "INTEGER", 0, None, 1),
        ("rule_id", "INTEGER", 1, None, 0),
        ("workflow_id", "TEXT", 1, None, 0),
        ("log_id", "INTEGER", 0, None, 0),
        ("app", "TEXT", 1, None, 0),
        ("message", "TEXT", 1, None, 0),
        ("scheduled_at", "TIMESTAMP", 1, None, 0),
        ("sent_at", "TIMESTAMP", 0, None, 0),
        ("status", "TEXT", 0, "'pending'", 0),
        ("error_message", "TEXT", 0, None, 0),
        ("created_at", "TIMESTAMP", 0, "datetime('now', 'localtime')", 0),
    ],
}
TABLES = list(COLUMNS)  # creation order

# A minimal row (columns, values) for every table with an AUTOINCREMENT key.
AUTOINCREMENT_ROWS = {
    "approval": ("log_id, status", (1, "pending")),
    "log": ("workflow_id, status", ("wf", "success")),
    "schedule": ("workflow_id, frequency", ("wf", "daily")),
    "notification": ("type, message", ("info", "hello")),
    "reminder_rule": ("name, trigger_on, app, delay_minutes", ("r", "both", "gmail", 5)),
    "reminder": ("rule_id, workflow_id, app, message, scheduled_at",
                 (1, "wf", "gmail", "m", "2024-01-01 00:00:00")),
}

INTERRUPTED_OUTPUT = '{"type": "message", "message": "로컬 서버가 중단되었습니다."}'


def schema(con: sqlite3.Connection) -> list[tuple]:
    return con.execute("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid").fetchall()


def every_row(con: sqlite3.Connection) -> dict[str, list[tuple]]:
    return {t: con.execute(f"SELECT * FROM {t} ORDER BY rowid").fetchall() for t in TABLES}


class TestSchema:
    @pytest.mark.parametrize("table", TABLES)
    def test_columns_in_order(self, agent, table):
        info = agent.query(f"PRAGMA table_info({table})")
        assert [(name, typ, notnull, dflt, pk) for _, name, typ, notnull, dflt, pk in info] \
            == COLUMNS[table]

    def test_the_eight_tables_in_creation_order_then_only_the_log_search_totals_days_and_stats(
            self, agent):
        rows = agent.query("SELECT type, name FROM sqlite_master ORDER BY rowid")
        tables = [n for t, n in rows if t == "table" and n != "sqlite_sequence"]
        # The keyword index of the log (a trigram index with its own tables, its content staying
        # in `log`), the running totals of successful runs, the runs per workflow and day and the
        # figures of each workflow's finished runs come after the eight tables.
        assert tables == TABLES + ["log_search", "log_search_data", "log_search_idx",
                                   "log_search_docsize", "log_search_config", "log_search_state",
                                   "log_mark", "log_totals", "log_days", "log_stats"]
        # Besides the primary keys' indexes only the log indexes that the log queries and the
        # dashboard read through, and the triggers that keep the index, the totals, the day
        # counts and the workflow figures, and the mark that tells a start whether the log was
        # written past them; no views.
        others = {(t, n) for t, n in rows if t != "table"}
        assert others == {("index", "sqlite_autoindex_workflow_1"),
                          ("index", "sqlite_autoindex_worker_1"),
                          ("index", "log_started_at"), ("index", "log_workflow_started"),
                          ("index", "log_status_duration"), ("index", "log_workflow"),
                          ("trigger", "log_search_insert"), ("trigger", "log_search_delete"),
                          ("trigger", "log_search_update"), ("trigger", "log_mark_insert"),
                          ("trigger", "log_mark_delete"), ("trigger", "log_mark_update"),
                          ("trigger", "log_totals_insert"),
                          ("trigger", "log_totals_delete"), ("trigger", "log_totals_update"),
                          ("trigger", "log_days_insert"), ("trigger", "log_days_delete"),
                          ("trigger", "log_days_update"),
                          ("trigger", "log_stats_insert"), ("trigger", "log_stats_delete"),
                          ("trigger", "log_stats_update")}

    @pytest.mark.parametrize("table", TABLES)
    def test_autoincrement_keyword_exactly_on_the_integer_keys(self, agent, table):
        (sql,), = agent.query("SELECT sql FROM sqlite_master WHERE name = ?", table)
        assert ("AUTOINCREMENT" in sql.upper()) == (table in AUTOINCREMENT_ROWS)

    @pytest.mark.parametrize("table", list(AUTOINCREMENT_ROWS))
    def test_ids_are_not_reused_after_deleting_the_newest_row(self, agent, table):
        cols, values = AUTOINCREMENT_ROWS[table]
        key = COLUMNS[table][0][0]
        marks = ", ".join("?" * len(values))
        con = agent.db()
        try:
            con.execute(f"INSERT INTO {table} ({cols}) VALUES ({marks})", values)
            newest = con.execute(f"INSERT INTO {table} ({cols}) VALUES ({marks})", values).lastrowid
            con.execute(f"DELETE FROM {table} WHERE {key} = ?", (newest,))
            con.commit()
        finally:
            con.close()
        # The next id comes after a restart too (the counter lives in the file).
        agent.restart()
        con = agent.db()
        try:
            new = con.execute(f"INSERT INTO {table} ({cols}) VALUES ({marks})", values).lastrowid
            con.commit()
        finally:
            con.close()
        assert new > newest

    def test_declared_defaults_apply(self, agent):
        (nid, created, is_read), = agent.query(
            "INSERT INTO notification (type, message) VALUES ('info', 'x') "
            "RETURNING notification_id, created_at, is_read")
        assert is_read == 0
        # created_at is written as text "%Y-%m-%d %H:%M:%S".
        parse_log_line(f"{created} INFO: x")


class TestSecondStart:
    def _fill(self, con):
        con.execute("INSERT INTO workflow (workflow_id, type, name, scripts, params) "
                    "VALUES ('wf-1', 'basic', '보고서', '[\"a\"]', '[]')")
        con.execute("INSERT INTO log (worker_id, workflow_id, session_id, started_at, finished_at,"
                    " duration_ms, status, contents, output, saved) VALUES ('w1', 'wf-1', 's-1',"
                    " '2024-01-01 09:00:00', '2024-01-01 09:00:05', 5000, 'success', '[]',"
                    " '{\"type\": \"message\", \"message\": \"ok\"}', 1)")
        con.execute("INSERT INTO notification (type, message, action_type, action_target,"
                    " created_at) VALUES ('info', 'm', 'workflow_complete', 'wf-1',"
                    " '2024-01-01 09:00:05')")
        con.execute("INSERT INTO worker (worker_id, type, is_locked) VALUES ('w1', 'local', 0)")
        con.execute("INSERT INTO schedule (workflow_id, frequency, run_hour, run_minute,"
                    " created_at, updated_at) VALUES ('wf-1', 'daily', 9, 30,"
                    " '2024-01-01 09:00:00', '2024-01-01 09:00:00')")

    def test_schema_and_rows_are_unchanged_and_the_same_lines_are_logged(self, agent):
        agent.stop()
        con = agent.db()
        self._fill(con)
        con.commit()
        schema_before, rows_before = schema(con), every_row(con)
        con.close()
        log_before = agent.read_log()

        agent.start()
        agent.stop()
        con = agent.db()
        assert schema(con) == schema_before
        assert every_row(con) == rows_before
        con.close()
        second = log_messages(agent.read_log()[len(log_before):])
        assert second[: len(START_LINES)] == START_LINES
        first = log_messages(log_before)
        assert [m for m in first if m in TABLE_LINES] == TABLE_LINES
        assert [m for m in second if m in TABLE_LINES] == TABLE_LINES

    def test_an_older_workflow_table_is_not_altered(self, data_dir, make_agent):
        old_sql = ("CREATE TABLE workflow (workflow_id TEXT PRIMARY KEY, type TEXT NOT NULL, "
                   "name TEXT NOT NULL, scripts TEXT NOT NULL)")
        con = sqlite3.connect(data_dir / "data.db")
        con.execute(old_sql)
        con.execute("INSERT INTO workflow VALUES ('wf-old', 'basic', 'old one', '[]')")
        con.commit()
        con.close()

        a = make_agent(data_dir)
        assert [c[1] for c in a.query("PRAGMA table_info(workflow)")] == \
            ["workflow_id", "type", "name", "scripts"]
        assert a.query("SELECT sql FROM sqlite_master WHERE name = 'workflow'") == [(old_sql,)]
        assert a.query("SELECT * FROM workflow") == [("wf-old", "basic", "old one", "[]")]
        # The other tables are made as usual.
        tables = {n for (n,) in a.query("SELECT name FROM sqlite_master WHERE type = 'table'")}
        assert set(TABLES) <= tables
        assert log_messages(a.read_log())[: len(START_LINES)] == START_LINES

    def test_an_older_log_table_without_indexed_columns_still_starts(self, data_dir, make_agent):
        old_sql = ("CREATE TABLE log (log_id INTEGER PRIMARY KEY AUTOINCREMENT, workflow_id TEXT, "
                   "started_at TEXT, status TEXT, output TEXT)")
        con = sqlite3.connect(data_dir / "data.db")
        con.execute(old_sql)
        con.commit()
        con.close()

        a = make_agent(data_dir)
        assert a.get("/").status_code == 200
        assert a.query("SELECT sql FROM sqlite_master WHERE name = 'log'") == [(old_sql,)]
        # The indexes over columns the table has are made; the one over a missing column is not.
        assert sorted(a.query("SELECT name FROM sqlite_master WHERE type = 'index'"
                              " AND tbl_name = 'log' AND name LIKE 'log_%'")) == \
            [("log_started_at",), ("log_workflow",), ("log_workflow_started",)]
        assert any("log index not created" in m for m in log_messages(a.read_log()))
        # No totals over the missing duration; the keyword index over the output is made, and
        # the log still takes writes.
        assert a.query("SELECT name FROM sqlite_master WHERE name LIKE 'log_totals%'") == []
        a.query("INSERT INTO log (workflow_id, started_at, status, output) "
                "VALUES ('wf', '2024-01-01 00:00:00', 'success', 'x')")
        a.query("UPDATE log SET status = 'error', output = 'y'")
        a.query("DELETE FROM log")


class TestInterruptedRunRepair:
    def _prepare(self, agent):
        """Stops the agent and leaves rows as a killed process would."""
        agent.stop()
        con = agent.db()
        con.executemany(
            "INSERT INTO log (log_id, worker_id, workflow_id, session_id, started_at, finished_at,"
            " duration_ms, status, contents, output, saved) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            [
                (1, "w1", "wf-1", "s-run", "2024-03-01 10:00:00", None, None, "run",
                 '[{"step": 1, "name": "a.py", "status": "success"}]', None, 0),
                (2, "w2", "wf-2", "s-wait", "2024-03-01 11:00:00", None, None, "waiting_approval",
                 '[{"step": 1}]', '{"type": "message", "message": "대기"}', 0),
                (3, "w3", "wf-3", "s-done", "2024-03-01 12:00:00", "2024-03-01 12:00:01", 1000,
                 "success", "[]", '{"type": "message", "message": "ok"}', 1),
                (4, "w1", "wf-1", "s-run2", "2024-03-01 13:00:00", None, None, "run", None,
                 '{"partial": true}', 0),
            ])
        con.execute(
            "INSERT INTO worker (worker_id, type, name, user_id, team_id, is_locked, lock_session,"
            " lock_datetime, is_allocate, allocate_user_id, is_active, time_used, time_limit,"
            " last_run_datetime) VALUES ('w1', 'local', 'PC', 1, 2, 1, 's-run',"
            " '2024-03-01 10:00:00', 1, 1, 1, 0, 3600000, NULL)")
        con.commit()
        rows = {r[0]: r for r in con.execute("SELECT * FROM log")}
        worker = con.execute("SELECT * FROM worker").fetchall()
        con.close()
        return rows, worker

    def test_runs_left_in_run_read_error_and_nothing_else_changes(self, agent):
        before, worker_before = self._prepare(agent)
        agent.start()
        after = {r[0]: r for r in agent.query("SELECT * FROM log")}
        cols = [c[0] for c in COLUMNS["log"]]
        for log_id in (1, 4):
            row = dict(zip(cols, after[log_id]))
            expected = dict(zip(cols, before[log_id]))
            expected.update(status="error", output=INTERRUPTED_OUTPUT)
            assert row == expected
            assert row["finished_at"] is None and row["duration_ms"] is None and row["saved"] == 0
        assert after[2] == before[2]  # waiting for an approval: left alone
        assert after[3] == before[3]
        # No run outlives the process that ran it: the slot is free again, nothing else of it
        # changes.
        cols = [c[0] for c in COLUMNS["worker"]]
        freed = dict(zip(cols, worker_before[0]), is_locked=0, lock_session=None)
        assert [dict(zip(cols, r)) for r in agent.query("SELECT * FROM worker")] == [freed]
        messages = log_messages(agent.read_log())
        assert messages.count("READY >> DB > Log 점검 완료") == 2


class TestAbandonedStartUp:
    @pytest.mark.parametrize("prepare, last_ready", [
        pytest.param(lambda p: p.write_bytes(os.urandom(4096)), "READY >> 클라이언트 오픈 완료",
                     id="data-db-not-a-database"),
        pytest.param(lambda p: sqlite3.connect(p).execute(
            "CREATE TABLE log (log_id INTEGER PRIMARY KEY, status TEXT)").connection.commit(),
            "READY >> DB 준비 완료", id="log-table-without-output-column"),
    ])
    def test_a_database_failure_ends_the_process_without_serving(self, data_dir, make_agent,
                                                                 prepare, last_ready):
        prepare(data_dir / "data.db")
        a = make_agent(data_dir, start=False)
        code = a.start_expect_failure(timeout=15)
        assert code != 0
        lines = a.read_log()
        messages = log_messages(lines)
        assert messages[0] == "RPA서버 시작"
        assert messages[-1] == "RPA서버 완전종료"
        failure = [l for l in lines if parse_log_line(l)[2].startswith("예외발생: ")]
        assert len(failure) == 1 and parse_log_line(failure[0])[1] == "INFO"
        ready = [m for m in messages if m.startswith("READY >> ")]
        assert ready[-1] == last_ready
        assert "READY >> DB > Log 점검 완료" not in messages
