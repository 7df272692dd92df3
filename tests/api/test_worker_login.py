"""Worker sign-in: the login file, the worker table, sign-in state and refused registrations."""

from __future__ import annotations

import copy
import stat

import pytest

WORKER_COLUMNS = ["worker_id", "type", "name", "user_id", "team_id", "is_locked", "lock_session",
                  "lock_datetime", "is_allocate", "allocate_user_id", "is_active", "time_used",
                  "time_limit", "last_run_datetime"]
NOT_SIGNED_IN = {"status": False, "message": "로그인되어 있지 않습니다."}


def worker(worker_id, **over):
    """A console worker item with all fourteen fields."""
    item = {"worker_id": worker_id, "type": "local", "name": f"PC {worker_id}", "user_id": 7,
            "team_id": 3, "is_locked": 0, "lock_session": None,
            "lock_datetime": "2024-05-01T10:00:00", "is_allocate": 1, "allocate_user_id": 7,
            "is_active": 1, "time_used": 1200, "time_limit": 36000, "last_run_datetime": None}
    item.update(over)
    return item


def as_row(item):
    return tuple(item[c] for c in WORKER_COLUMNS)


def register(agent, workers=None, token="Bearer abc", body=None):
    headers = {"Authorization": token} if token is not None else {}
    if body is None:
        body = {"worker_data": workers}
    return agent.post("/setting/init/worker", json=body, headers=headers)


def rows(agent):
    return agent.query(f"SELECT {', '.join(WORKER_COLUMNS)} FROM worker ORDER BY rowid")


def login_file(agent):
    return agent.folder / "keys" / "login.json"


class TestRegistration:
    def test_stores_the_header_and_the_workers(self, agent):
        second = dict(reversed(list(worker("w-2", type="remote", is_locked=1,
                                           lock_session="s-9").items())))  # members in any order
        r = register(agent, [worker("w-1"), second])
        assert r.status_code == 200 and r.json() == {"status": True}

        path = login_file(agent)
        assert path.read_bytes() == b'{"Authorization": "Bearer abc"}'
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        # Replaced as a whole: no temporary is left beside it.
        assert sorted(p.name for p in path.parent.iterdir()) == \
            ["aes_key.enc", "login.json", "private.pem", "public.pem"]

        assert rows(agent) == [as_row(worker("w-1")), as_row(second)]
        # Numbers stay numbers, texts stay texts.
        assert agent.query("SELECT typeof(user_id), typeof(time_limit), typeof(name), "
                           "typeof(lock_session) FROM worker WHERE worker_id = 'w-1'") == \
            [("integer", "integer", "text", "null")]
        assert agent.get("/setting/init/login").json() == {"status": True, "x_token": "Bearer abc"}

    def test_without_authorization_header_still_signs_in(self, agent):
        r = register(agent, [worker("w-1")], token=None)
        assert r.json() == {"status": True}
        assert login_file(agent).read_bytes() == b'{"Authorization": ""}'
        assert agent.get("/setting/init/login").json() == {"status": True, "x_token": ""}

    def test_the_header_is_stored_exactly_as_sent(self, agent):
        token = 'Token "quoted" \\ back/slash'
        register(agent, [], token=token)
        assert login_file(agent).read_bytes() == \
            b'{"Authorization": "Token \\"quoted\\" \\\\ back/slash"}'
        assert agent.get("/setting/init/login").json()["x_token"] == token

    @pytest.mark.parametrize("items, stored", [
        pytest.param([{"name": "no id"}, worker("w-1")], ["w-1"], id="absent"),
        pytest.param([worker(None), worker("w-1")], ["w-1"], id="null"),
        pytest.param([worker(""), worker("w-1")], ["w-1"], id="empty"),
        pytest.param([{}, {"worker_id": None}, {"worker_id": ""}], [], id="only-skipped"),
        pytest.param([worker("w-1"), {"worker_id": ""}, worker("w-2")], ["w-1", "w-2"],
                     id="skipped-between"),
    ])
    def test_items_without_worker_id_are_skipped(self, agent, items, stored):
        assert register(agent, items).json() == {"status": True}
        assert [r[0] for r in rows(agent)] == stored

    def test_of_two_items_with_one_worker_id_the_first_wins(self, agent):
        first, later = worker("w-1", name="first"), worker("w-1", name="later", time_used=5)
        assert register(agent, [first, worker("w-2"), later]).json() == {"status": True}
        assert rows(agent) == [as_row(first), as_row(worker("w-2"))]

    @pytest.mark.parametrize("body", [
        pytest.param({}, id="absent"),
        pytest.param({"worker_data": []}, id="empty"),
        pytest.param({"worker_data": None}, id="null"),
        pytest.param({"other": 1}, id="other-member-only"),
    ])
    def test_no_workers_empties_the_table(self, agent, body):
        register(agent, [worker("w-1"), worker("w-2")])
        r = register(agent, token="Bearer second", body=body)
        assert r.json() == {"status": True}
        assert rows(agent) == []
        assert login_file(agent).read_bytes() == b'{"Authorization": "Bearer second"}'

    def test_a_second_registration_replaces_header_and_set(self, agent):
        register(agent, [worker("w-1"), worker("w-2")], token="Bearer one")
        register(agent, [worker("w-3", name="new"), worker("w-1", time_used=99)], token="Bearer two")
        assert rows(agent) == [as_row(worker("w-3", name="new")), as_row(worker("w-1", time_used=99))]
        assert agent.get("/setting/init/login").json() == {"status": True, "x_token": "Bearer two"}

    def test_registration_overwrites_a_lock_held_by_a_run(self, agent):
        register(agent, [worker("w-1")])
        agent.query("UPDATE worker SET is_locked = 1, lock_session = 's-1'")
        register(agent, [worker("w-1", is_locked=0, lock_session=None)])
        assert agent.query("SELECT is_locked, lock_session FROM worker") == [(0, None)]

    def test_sign_in_and_workers_persist_over_a_restart(self, agent):
        register(agent, [worker("w-1")], token="Bearer keep")
        agent.restart()
        assert agent.get("/setting/init/login").json() == {"status": True, "x_token": "Bearer keep"}
        assert rows(agent) == [as_row(worker("w-1"))]


class TestLoginAndLogout:
    def test_login_when_signed_out(self, agent):
        r = agent.get("/setting/init/login")
        assert r.status_code == 200 and r.json() == NOT_SIGNED_IN

    def test_logout_when_signed_out_answers_true_and_keeps_workers(self, agent):
        register(agent, [worker("w-1")])
        assert agent.get("/setting/init/logout").json() == {"status": True}
        assert agent.get("/setting/init/logout").json() == {"status": True}
        assert rows(agent) == [as_row(worker("w-1"))]

    def test_logout_forgets_the_sign_in_only(self, agent):
        register(agent, [worker("w-1"), worker("w-2")])
        assert agent.get("/setting/init/logout").json() == {"status": True}
        assert not login_file(agent).exists()
        assert agent.get("/setting/init/login").json() == NOT_SIGNED_IN
        assert [r[0] for r in rows(agent)] == ["w-1", "w-2"]
        register(agent, [worker("w-1")], token="Bearer again")
        assert agent.get("/setting/init/login").json() == {"status": True, "x_token": "Bearer again"}

    @pytest.mark.parametrize("content, answer", [
        pytest.param(b'{"Authorization": "Bearer hand"}', {"status": True, "x_token": "Bearer hand"},
                     id="written-by-hand"),
        pytest.param(b"{}", {"status": True, "x_token": ""}, id="member-missing"),
    ])
    def test_login_reads_the_file_back(self, agent, content, answer):
        login_file(agent).write_bytes(content)
        assert agent.get("/setting/init/login").json() == answer


def _missing_time_limit():
    item = worker("w-bad")
    del item["time_limit"]
    return item


MALFORMED = [
    pytest.param({"worker_data": "w-1"}, "list_type", ["body", "worker_data"], id="data-is-text"),
    pytest.param({"worker_data": {"worker_id": "w-1"}}, "list_type", ["body", "worker_data"],
                 id="data-is-object"),
    pytest.param({"worker_data": 5}, "list_type", ["body", "worker_data"], id="data-is-number"),
    pytest.param({"worker_data": [worker("w-new"), 5]}, "dict_type", ["body", "worker_data", 1],
                 id="item-is-number"),
    pytest.param({"worker_data": [worker("w-new"), None]}, "dict_type",
                 ["body", "worker_data", 1], id="item-is-null"),
    pytest.param({"worker_data": [["w-1"]]}, "dict_type", ["body", "worker_data", 0],
                 id="item-is-list"),
    pytest.param({"worker_data": [worker("w-new"), _missing_time_limit()]}, "missing",
                 ["body", "worker_data", 1, "time_limit"], id="item-lacks-time_limit"),
    pytest.param({"worker_data": [worker("w-new", name={"first": "x"})]}, None,
                 ["body", "worker_data", 0, "name"], id="value-is-object"),
    pytest.param({"worker_data": [worker("w-new", lock_session=["s"])]}, None,
                 ["body", "worker_data", 0, "lock_session"], id="value-is-list"),
]


class TestMalformedRegistration:
    """A refused registration changes neither the login file nor the worker table."""

    @pytest.mark.parametrize("body, type_, loc", MALFORMED)
    def test_refused_with_422_and_nothing_changes(self, agent, body, type_, loc):
        register(agent, [worker("w-1"), worker("w-2")], token="Bearer before")
        before_file = login_file(agent).read_bytes()
        before_rows = rows(agent)

        r = register(agent, token="Bearer after", body=copy.deepcopy(body))
        assert r.status_code == 422
        item = r.json()["detail"][0]
        assert {"type", "loc", "msg", "input"} <= set(item)
        assert item["loc"] == loc
        if type_:
            assert item["type"] == type_
        assert login_file(agent).read_bytes() == before_file
        assert rows(agent) == before_rows

    @pytest.mark.parametrize("body, type_, loc", MALFORMED[:1] + MALFORMED[6:7])
    def test_refused_while_signed_out_leaves_no_login_file(self, agent, body, type_, loc):
        r = register(agent, body=copy.deepcopy(body))
        assert r.status_code == 422
        assert not login_file(agent).exists()
        assert agent.get("/setting/init/login").json() == NOT_SIGNED_IN

    def test_an_item_without_worker_id_needs_no_other_field(self, agent):
        assert register(agent, [{"name": {"not": "checked"}}, worker("w-1")]).json() == \
            {"status": True}
        assert [r[0] for r in rows(agent)] == ["w-1"]
