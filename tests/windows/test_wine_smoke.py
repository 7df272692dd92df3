"""The Windows agent under Wine, answering: what a user's first minutes with it touch."""

from __future__ import annotations

import os
import signal

import agent as agent_mod
from conftest import windows_path

# What a start says when it finds the lock of an agent that did not stop in order.
STALE_LOCK = "이전 프로세스가 비정상 종료되어 잠금 파일을 삭제합니다."


def test_answers_the_health_check(make_agent):
    agent = make_agent()
    r = agent.get("/")
    assert r.status_code == 200
    assert r.json() == {"status": True, "message": "RPA 서버가 정상 작동 중입니다.",
                        "mode": "normal", "version": "1.1.1"}


def test_a_second_agent_on_the_same_folder_is_refused(make_agent, fake_browser):
    first = make_agent()
    second = make_agent(first.folder, start=False)
    assert second.start_expect_failure(timeout=60) == 1
    assert "이미 실행 중입니다." in second.stdout_text() + second.stderr_text()
    assert first.get("/").status_code == 200
    # The refused one shows the console instead, through the system's opener.
    _, record = fake_browser
    assert ["http://127.0.0.1:3000/"] in agent_mod.browser_calls(record, 15)
    # The lock names the agent that holds it.
    assert (first.folder / "app.lock").read_text().strip().isdigit()


def test_a_start_after_a_kill_takes_the_folder_over(make_agent):
    agent = make_agent()
    agent.kill()
    agent.start(timeout=60)
    assert agent.get("/").status_code == 200
    assert STALE_LOCK in agent.stdout_text()


def test_the_access_gate_refuses_other_sites(make_agent):
    agent = make_agent()
    assert agent.get("/workflow", headers={"Origin": "http://elsewhere.example"}).status_code == 403
    assert agent.get("/workflow", headers={"Host": "elsewhere.example"}).status_code == 403
    assert agent.get("/workflow").status_code == 200


def test_worker_sign_in_is_kept(make_agent):
    agent = make_agent()
    worker = {"worker_id": "w-1", "type": "local", "name": "PC 1", "user_id": 7, "team_id": 3,
              "is_locked": 0, "lock_session": None, "lock_datetime": "2024-05-01T10:00:00",
              "is_allocate": 1, "allocate_user_id": 7, "is_active": 1, "time_used": 1200,
              "time_limit": 36000, "last_run_datetime": None}
    r = agent.post("/setting/init/worker", json={"worker_data": [worker]},
                   headers={"Authorization": "Bearer abc"})
    assert r.status_code == 200 and r.json() == {"status": True}
    assert (agent.folder / "keys" / "login.json").read_bytes() == b'{"Authorization": "Bearer abc"}'
    assert agent.get("/setting/init/login").json() == {"status": True, "x_token": "Bearer abc"}
    assert agent.query("SELECT worker_id, time_limit FROM worker") == [("w-1", 36000)]


def test_a_library_upload_comes_back_byte_for_byte(make_agent):
    agent = make_agent()
    content = os.urandom(3 << 20)
    storage = windows_path(agent.folder / "storage")
    r = agent.post("/library/file/upload", params={"directory": storage, "filename": "up.bin"},
                   files={"file": ("up.bin", content)})
    assert r.status_code == 200, r.text
    assert (agent.folder / "storage" / "up.bin").read_bytes() == content
    r = agent.get("/library/file/download", params={"path": storage + "\\up.bin"})
    assert r.status_code == 200
    assert r.content == content
    listed = agent.get("/library/file/browse", params={"path": storage}).json()
    assert {"name": "up.bin", "path": storage + "\\up.bin", "is_directory": False,
            "size": len(content)} in listed["items"]


def test_the_log_queries_and_the_dashboard_answer(make_agent):
    agent = make_agent()
    log = agent.get("/log", params={"type": "day"})
    assert log.status_code == 200 and log.json()["status"] is True
    assert log.json()["data"] == []
    dashboard = agent.get("/dashboard")
    assert dashboard.status_code == 200
    assert dashboard.json()["run_count"] == 0 and dashboard.json()["status"] is True


def assert_stopped_in_order(agent, status):
    """The orderly stop: exit status 0, the shutdown recorded, the lock file gone."""
    assert status == 0, agent.stderr_text()[-2000:]
    log = (agent.folder / "app.log").read_text("utf-8")
    assert "SHUTDOWN >> RPA 서버 종료" in log and "RPA서버 완전종료" in log
    assert not (agent.folder / "app.lock").exists()


def test_taskkill_without_force_stops_the_agent_in_order(make_agent):
    agent = make_agent()
    assert_stopped_in_order(agent, agent.ask_to_stop())
    # The next start finds the folder free, not left behind by a crash.
    agent.start(timeout=60)
    assert agent.get("/").status_code == 200
    assert STALE_LOCK not in agent.stdout_text()


def test_ctrl_c_stops_the_agent_in_order(make_agent):
    # Wine hands a SIGINT to a console program as Ctrl+C.
    agent = make_agent()
    agent.proc.send_signal(signal.SIGINT)
    assert_stopped_in_order(agent, agent.proc.wait(30))
    agent.start(timeout=60)
    assert STALE_LOCK not in agent.stdout_text()


def test_sharing_says_why_it_cannot_start_without_the_systems_dns_sd(make_agent):
    # Wine's dnsapi.dll has none of the DNS-SD calls of Windows 10 (1903 and later).
    agent = make_agent()
    r = agent.get("/share/start", params={"service_name": "pc-1"})
    assert r.status_code == 200
    body = r.json()
    assert body["status"] is False
    assert body["message"].startswith("Zeroconf service 'pc-1' could not be registered: ")
    assert "Windows 10 (version 1903) or later" in body["message"]
    assert "DnsServiceRegister" in body["message"] and "DnsServiceBrowse" in body["message"]
    assert agent.get("/share/status").json() == {"status": True, "data": {"is_running": False}}
    # The agent goes on serving, and stops in order.
    assert agent.get("/").status_code == 200
    assert_stopped_in_order(agent, agent.ask_to_stop())
