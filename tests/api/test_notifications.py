"""Notifications: stored first, pushed on "/ws/core", delivered (and removed) when a console
connects, and the two sets of listing and marking endpoints."""

from __future__ import annotations

import datetime as dt

import pytest

from agent import kst_now
from workflows import Console, log_lines, notifications, wait_until

SIX = ["notification_id", "type", "message", "action_type", "action_target", "created_at"]
EIGHT = SIX + ["is_read", "read_at"]
STAMP = "%Y-%m-%d %H:%M:%S"


def insert(agent, created_at: str, message: str = "알림", type_: str = "info",
           action_type=None, action_target=None, is_read: int = 0, read_at=None) -> int:
    con = agent.db()
    try:
        cur = con.execute(
            "INSERT INTO notification (type, message, action_type, action_target, created_at, "
            "is_read, read_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            (type_, message, action_type, action_target, created_at, is_read, read_at))
        con.commit()
        return cur.lastrowid
    finally:
        con.close()


def five_rows(agent) -> list[int]:
    """Five notifications whose ids are not in time order; answers their ids newest first."""
    stamps = ["2024-05-01 10:00:03", "2024-05-01 10:00:01", "2024-05-01 10:00:05",
              "2024-05-01 10:00:02", "2024-05-01 10:00:04"]
    ids = {s: insert(agent, s, message=f"m {s[-2:]}") for s in stamps}
    return [ids[s] for s in sorted(stamps, reverse=True)]


def notify(agent, workflow_id: str = "wf-n") -> int:
    """Makes the agent send one notification itself (a rejected approval: "error",
    "workflow_rejected", target the workflow id) and answers its id."""
    agent.query("INSERT OR IGNORE INTO workflow (workflow_id, type, name, scripts) "
                "VALUES (?, 'local', '알림 흐름', '')", workflow_id)
    con = agent.db()
    try:
        log_id = con.execute("INSERT INTO log (workflow_id, session_id, status) "
                             "VALUES (?, 's', 'waiting_approval')", (workflow_id,)).lastrowid
        approval_id = con.execute("INSERT INTO approval (log_id, workflow_id, step_index, status) "
                                  "VALUES (?, ?, -1, 'pending')", (log_id, workflow_id)).lastrowid
        con.commit()
    finally:
        con.close()
    r = agent.post(f"/workflow/approval/{approval_id}/reject")
    assert r.status_code == 200, r.text
    # The answer comes after the notification was stored (AUTOINCREMENT: the newest id).
    (nid,), = agent.query("SELECT seq FROM sqlite_sequence WHERE name = 'notification'")
    return nid


def assert_pushed(message: dict, nid: int, workflow_id: str = "wf-n") -> None:
    assert list(message) == ["type", "notification_id", "notification_type", "message",
                             "action_type", "action_target", "created_at"]
    assert message["type"] == "notification"
    assert message["notification_id"] == nid
    assert message["notification_type"] == "error"
    assert message["message"] == "❌ 워크플로우 '알림 흐름'이(가) 거절되었습니다."
    assert (message["action_type"], message["action_target"]) == ("workflow_rejected", workflow_id)
    sent = dt.datetime.strptime(message["created_at"], STAMP)
    assert abs((kst_now() - sent).total_seconds()) < 30


class TestCoreSocket:
    def test_without_console_stored_with_warning_then_delivered_oldest_first(self, agent):
        first, second = notify(agent, "wf-a"), notify(agent, "wf-b")
        early = insert(agent, "2000-01-01 00:00:00", message="옛 알림", type_="success",
                       action_type=None, action_target=None)
        lines = log_lines(agent)
        for nid in (first, second):
            assert f"WebSocket 연결 없음 (알림은 DB에 저장됨): notification_id={nid}" in lines
            assert f"알림 전송 성공: notification_id={nid}" not in lines

        with Console(agent) as console:
            got = [console.receive_notification() for _ in range(3)]
            assert [m["notification_id"] for m in got] == [early, first, second]
            # Stored rows go out with their stored stamp and their own fields.
            assert got[0] == {"type": "notification", "notification_id": early,
                              "notification_type": "success", "message": "옛 알림",
                              "action_type": None, "action_target": None,
                              "created_at": "2000-01-01 00:00:00"}
            assert got[1]["action_target"] == "wf-a" and got[2]["action_target"] == "wf-b"
            wait_until(lambda: notifications(agent) == [], what="emptied table")
            # The line follows the deletion's commit: wait for it, with a bound.
            wait_until(lambda: "미읽은 알림 3개 전송 및 삭제 완료" in log_lines(agent), 5,
                       "the delivery's log line")
            # Nothing else was sent: the next message is the answer to this one.
            console.send({"type": "other"})
            assert console.receive() == {"status": False, "message": "Unknown action"}

    def test_live_push_stays_stored_and_comes_again_on_reconnect(self, agent):
        with Console(agent) as console:
            nid = notify(agent)
            message = console.receive_notification()
            assert_pushed(message, nid)
            assert f"알림 전송 성공: notification_id={nid}" in log_lines(agent)
            assert [n["notification_id"] for n in notifications(agent)] == [nid]
        stamp = notifications(agent)[0]["created_at"]
        with Console(agent) as again:
            stored = again.receive_notification()
            assert (stored["notification_id"], stored["created_at"]) == (nid, stamp)
            wait_until(lambda: notifications(agent) == [], what="emptied table")

    def test_empty_table_sends_deletes_and_logs_nothing(self, agent):
        with Console(agent) as console:
            console.send({"type": "hello"})
            assert console.receive() == {"status": False, "message": "Unknown action"}
        assert not [m for m in log_lines(agent) if m.startswith("미읽은 알림")]

    @pytest.mark.parametrize("text", [
        pytest.param('{"type": "subscribe"}', id="other-type"),
        pytest.param('{"message": "no type"}', id="no-type"),
        pytest.param('[1, 2]', id="json-array"),
        pytest.param('"ping"', id="json-text"),
        pytest.param('not json at all', id="not-json"),
        pytest.param('{"type": "ping"', id="broken-json"),
    ])
    def test_client_messages_other_than_ping_get_unknown_action(self, agent, text):
        with Console(agent) as console:
            console.send({"type": "ping"})  # silent: the first answer belongs to the next message
            console.send(text)
            assert console.receive() == {"status": False, "message": "Unknown action"}
            console.send({"type": "ping"})
            console.send(text)
            assert console.receive() == {"status": False, "message": "Unknown action"}
            # The connection stays open and in the slot.
            nid = notify(agent)
            assert console.receive_notification()["notification_id"] == nid

    def test_a_later_connection_gets_the_pushes_after_one_closed(self, agent):
        with Console(agent) as console:
            console.send("garbage")
            assert console.receive()["message"] == "Unknown action"
        wait_until(lambda: "Core WebSocket disconnected" in agent.stdout_text(),
                   what="disconnect")
        # A closed connection is not in the slot: the notification is only stored.
        closed = notify(agent)
        assert f"WebSocket 연결 없음 (알림은 DB에 저장됨): notification_id={closed}" in \
            log_lines(agent)
        with Console(agent) as later:
            assert later.receive_notification()["notification_id"] == closed
            nid = notify(agent)
            assert_pushed(later.receive_notification(), nid)

    @pytest.mark.parametrize("newer_leaves_first", [
        pytest.param(False, id="older-leaves-newer-keeps-the-slot"),
        pytest.param(True, id="newer-leaves-the-slot-empty"),
    ])
    def test_two_consoles_newest_gets_pushes_and_only_its_leaving_empties_the_slot(
            self, agent, newer_leaves_first):
        older = Console(agent)
        newer = Console(agent)
        try:
            nid = notify(agent)
            assert newer.receive_notification()["notification_id"] == nid
            older.send({"type": "x"})  # the older one got nothing before this answer
            assert older.receive() == {"status": False, "message": "Unknown action"}
            leaving, staying = (newer, older) if newer_leaves_first else (older, newer)
            leaving.close()
            wait_until(lambda: "Core WebSocket disconnected" in agent.stdout_text(),
                       what="disconnect")
            after = notify(agent)
            stored_only = f"WebSocket 연결 없음 (알림은 DB에 저장됨): notification_id={after}"
            if newer_leaves_first:
                # The slot held the newer one: it is empty now, the older one does not get it back.
                assert stored_only in log_lines(agent)
            else:
                # A console that no longer held the slot leaves the newer one in it.
                assert_pushed(newer.receive_notification(), after)
                assert stored_only not in log_lines(agent)
                assert f"알림 전송 성공: notification_id={after}" in log_lines(agent)
            staying.send({"type": "x"})  # nothing came before this answer
            assert staying.receive() == {"status": False, "message": "Unknown action"}
            if not newer_leaves_first:
                # Its own leaving empties the slot.
                newer.close()
                wait_until(lambda: agent.stdout_text().count("Core WebSocket disconnected") == 2,
                           what="second disconnect")
                last = notify(agent)
                assert f"WebSocket 연결 없음 (알림은 DB에 저장됨): notification_id={last}" in \
                    log_lines(agent)
        finally:
            older.close()
            newer.close()


def listing(agent, path, **params):
    r = agent.get(path, params=params)
    assert r.status_code == 200, r.text
    return r.json()


class TestApplicationEndpoints:
    def test_paging_newest_first(self, agent):
        newest_first = five_rows(agent)
        page = listing(agent, "/notification", limit=2, offset=1)
        assert list(page) == ["status", "data", "total_count", "count"]
        assert (page["status"], page["count"], page["total_count"]) == (True, 2, 5)
        assert [n["notification_id"] for n in page["data"]] == newest_first[1:3]
        assert all(list(n) == SIX for n in page["data"])
        assert page["data"][0] == {"notification_id": newest_first[1], "type": "info",
                                   "message": "m 04", "action_type": None, "action_target": None,
                                   "created_at": "2024-05-01 10:00:04"}

    @pytest.mark.parametrize("params, expected", [
        pytest.param({}, slice(0, 20), id="default-limit-20"),
        pytest.param({"limit": -1}, slice(0, None), id="negative-limit"),
        pytest.param({"limit": -3, "offset": 20}, slice(20, None), id="negative-limit-offset"),
        pytest.param({"limit": 0}, slice(0, 0), id="zero"),
        pytest.param({"offset": 24}, slice(24, 25), id="last"),
        pytest.param({"offset": 30}, slice(0, 0), id="past-the-end"),
    ])
    def test_limits(self, agent, params, expected):
        ids = [insert(agent, f"2024-05-01 10:00:{i:02d}") for i in range(25)][::-1]
        page = listing(agent, "/notification", **params)
        assert [n["notification_id"] for n in page["data"]] == ids[expected]
        assert page["count"] == len(ids[expected]) and page["total_count"] == 25

    def test_delete_one(self, agent):
        keep, gone = insert(agent, "2024-05-01 10:00:00"), insert(agent, "2024-05-01 10:00:01")
        r = agent.request("DELETE", f"/notification/{gone}")
        assert (r.status_code, r.json()) == (200, {"status": True, "message": "Notification deleted"})
        r = agent.request("DELETE", f"/notification/{gone}")
        assert (r.status_code, r.json()) == (200, {"status": False,
                                                   "message": "Notification not found"})
        assert [n["notification_id"] for n in notifications(agent)] == [keep]

    def test_delete_all(self, agent):
        for i in range(3):
            insert(agent, f"2024-05-01 10:00:0{i}")
        r = agent.request("DELETE", "/notification")
        assert r.json() == {"status": True, "message": "3 notifications deleted"}
        assert notifications(agent) == []
        assert agent.request("DELETE", "/notification").json() == \
            {"status": True, "message": "0 notifications deleted"}


class TestWorkflowEndpoints:
    def test_unread_lists_only_unread_newest_first_without_paging(self, agent):
        ids = [insert(agent, f"2024-05-01 10:00:{i:02d}", is_read=i % 2,
                      read_at="2024-05-01 11:00:00" if i % 2 else None) for i in range(30)]
        page = listing(agent, "/workflow/notification/unread", limit=1)
        assert list(page) == ["status", "data", "count"]
        assert [n["notification_id"] for n in page["data"]] == ids[0::2][::-1]
        assert page["count"] == 15 and all(list(n) == SIX for n in page["data"])

    def test_all_with_read_marks_and_paging(self, agent):
        ids = [insert(agent, f"2024-05-01 10:00:{i:02d}") for i in range(55)][::-1]
        agent.post(f"/workflow/notification/{ids[1]}/read")
        page = listing(agent, "/workflow/notification/all")
        assert list(page) == ["status", "data", "count", "total_count"]
        assert (page["count"], page["total_count"]) == (50, 55)
        assert [n["notification_id"] for n in page["data"]] == ids[:50]
        assert all(list(n) == EIGHT for n in page["data"])
        assert (page["data"][0]["is_read"], page["data"][0]["read_at"]) == (0, None)
        assert page["data"][1]["is_read"] == 1 and page["data"][1]["read_at"]
        tail = listing(agent, "/workflow/notification/all", limit=-1, offset=53)
        assert [n["notification_id"] for n in tail["data"]] == ids[53:]
        assert (tail["count"], tail["total_count"]) == (2, 55)

    def test_mark_read_twice_keeps_the_first_stamp(self, agent):
        nid = insert(agent, "2024-05-01 10:00:00")
        r = agent.post(f"/workflow/notification/{nid}/read")
        assert r.json() == {"status": True, "message": "Notification marked as read",
                            "notification_id": nid}
        (is_read, read_at), = agent.query("SELECT is_read, read_at FROM notification")
        assert is_read == 1
        assert abs((kst_now() - dt.datetime.strptime(read_at, STAMP)).total_seconds()) < 30
        agent.query("UPDATE notification SET read_at = '2001-01-01 00:00:00'")
        again = agent.post(f"/workflow/notification/{nid}/read")
        assert (again.status_code, again.json()) == (200, {"status": True,
                                                           "message": "Already marked as read"})
        assert agent.query("SELECT read_at FROM notification") == [("2001-01-01 00:00:00",)]

    def test_read_all(self, agent):
        read_before = insert(agent, "2024-05-01 10:00:00", is_read=1,
                             read_at="2001-01-01 00:00:00")
        for i in range(3):
            insert(agent, f"2024-05-01 10:00:0{i + 1}")
        r = agent.post("/workflow/notification/read-all")
        assert r.json() == {"status": True, "message": "Marked 3 notifications as read", "count": 3}
        rows = agent.query("SELECT notification_id, is_read, read_at FROM notification")
        assert all(is_read == 1 for _, is_read, _ in rows)
        assert dict((i, at) for i, _, at in rows)[read_before] == "2001-01-01 00:00:00"
        assert len({at for i, _, at in rows if i != read_before}) == 1  # one stamp for all
        assert agent.post("/workflow/notification/read-all").json() == \
            {"status": True, "message": "Marked 0 notifications as read", "count": 0}

    def test_read_all_with_an_empty_table(self, agent):
        assert agent.post("/workflow/notification/read-all").json() == \
            {"status": True, "message": "Marked 0 notifications as read", "count": 0}

    def test_missing_rows_are_404(self, agent):
        nid = insert(agent, "2024-05-01 10:00:00")
        for method, path in [("POST", f"/workflow/notification/{nid + 1}/read"),
                             ("DELETE", f"/workflow/notification/{nid + 1}")]:
            r = agent.request(method, path)
            assert (r.status_code, r.json()) == (404, {"detail": "Notification not found"}), path
        r = agent.request("DELETE", f"/workflow/notification/{nid}")
        assert r.json() == {"status": True, "message": "Notification deleted",
                            "notification_id": nid}
        assert notifications(agent) == []
        # The same missing id on the application's DELETE is a 200 with status false.
        r = agent.request("DELETE", f"/notification/{nid}")
        assert (r.status_code, r.json()["status"]) == (200, False)


@pytest.mark.parametrize("method, path", [
    ("DELETE", "/notification/abc"),
    ("DELETE", "/notification/1.5"),
    ("DELETE", "/workflow/notification/abc"),
    ("POST", "/workflow/notification/x1/read"),
    ("GET", "/notification?limit=ten"),
    ("GET", "/notification?offset=1.0"),
    ("GET", "/workflow/notification/all?limit=abc"),
    ("GET", "/workflow/notification/all?offset=-"),
])
def test_non_integer_parameters_are_422_and_change_nothing(agent, method, path):
    nid = insert(agent, "2024-05-01 10:00:00")
    r = agent.request(method, path)
    assert r.status_code == 422, r.text
    assert "detail" in r.json()
    assert [(n["notification_id"], n["is_read"]) for n in notifications(agent)] == [(nid, 0)]
