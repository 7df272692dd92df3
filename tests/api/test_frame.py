"""The process frame: health check, folders, the log file, key files and the orderly stop."""

from __future__ import annotations

import datetime as dt
import os
import signal
import time

import pytest

from agent import START_LINES, LOG_LINE, browser_calls, kst_now, log_messages, parse_log_line

FOLDERS = ["scripts", "storage", "storage/cache", "storage/downloads", "storage/token",
           "storage/token/gmail"]


class TestHealthCheck:
    def test_answers_the_exact_object(self, agent):
        r = agent.get("/")
        assert r.status_code == 200
        assert r.headers["Content-Type"].startswith("application/json")
        body = r.json()
        assert body == {"status": True, "message": "RPA 서버가 정상 작동 중입니다.",
                        "mode": "normal", "version": "1.1.1"}
        assert list(body) == ["status", "message", "mode", "version"]

    def test_reload_switch_is_accepted(self, make_agent):
        a = make_agent(args=("--dev", "--reload"))
        assert a.get("/").json()["status"] is True
        assert log_messages(a.read_log())[: len(START_LINES)] == START_LINES

    def test_switches_are_found_anywhere_among_the_arguments(self, make_agent):
        a = make_agent(args=("--reload", "--dev"))
        assert a.get("/").status_code == 200
        # --dev took effect: standard output was not redirected.
        assert not (a.folder / "console_output.txt").exists()


class TestFolders:
    def test_the_six_folders_are_made(self, agent):
        for f in FOLDERS:
            assert (agent.folder / f).is_dir(), f
        assert not (agent.folder / "task_libs").exists()

    def test_existing_folders_and_their_files_are_left_alone(self, data_dir, make_agent):
        (data_dir / "storage" / "cache").mkdir(parents=True)
        kept = data_dir / "storage" / "cache" / "kept.txt"
        kept.write_text("old run")
        keys_before = {p.name: p.read_bytes() for p in (data_dir / "keys").iterdir()}
        a = make_agent(data_dir)
        assert kept.read_text() == "old run"
        assert {p.name: p.read_bytes() for p in (a.folder / "keys").iterdir()} == keys_before
        for f in FOLDERS:
            assert (a.folder / f).is_dir(), f


class TestLogFile:
    def test_start_and_orderly_stop_lines(self, agent):
        lines = agent.read_log()
        for line in lines:
            assert LOG_LINE.match(line), line
        assert log_messages(lines)[: len(START_LINES)] == START_LINES
        assert all(parse_log_line(l)[1] == "INFO" for l in lines[: len(START_LINES)])

        assert agent.stop() == 0
        messages = log_messages(agent.read_log())
        assert messages[-2:] == ["SHUTDOWN >> RPA 서버 종료", "RPA서버 완전종료"]
        assert messages.count("RPA서버 완전종료") == 1
        assert not (agent.folder / "app.lock").exists()

    def test_an_orderly_stop_leaves_the_database_in_one_file(self, agent):
        # The start writes (tables, the interrupted-runs check): the log lives in the WAL.
        assert (agent.folder / "data.db-wal").exists()
        agent.get("/dashboard")
        assert agent.stop() == 0
        left = sorted(p.name for p in agent.folder.iterdir() if p.name.startswith("data.db"))
        assert left == ["data.db"]
        assert agent.query("SELECT COUNT(*) FROM worker") == [(0,)]

    def test_sigint_is_an_orderly_stop_too(self, agent):
        agent.proc.send_signal(signal.SIGINT)
        assert agent.proc.wait(10) == 0
        assert log_messages(agent.read_log())[-2:] == ["SHUTDOWN >> RPA 서버 종료",
                                                       "RPA서버 완전종료"]

    def test_timestamps_are_korean_time_whatever_the_zone(self, data_dir, make_agent):
        # The caller's zone is far from Korea: the agent must set its own.
        before = kst_now().replace(microsecond=0) - dt.timedelta(seconds=2)
        a = make_agent(data_dir, env={"TZ": "America/Los_Angeles"})
        a.stop()
        after = kst_now() + dt.timedelta(seconds=2)
        stamps = [parse_log_line(l)[0] for l in a.read_log()]
        assert stamps
        for s in stamps:
            assert before <= s <= after, (s, before, after)

    def test_the_log_is_appended_over_restarts(self, agent):
        first = agent.read_log()
        agent.restart()
        agent.stop()
        lines = agent.read_log()
        assert lines[: len(first)] == first
        assert log_messages(lines).count("RPA서버 시작") == 2


class TestStopping:
    """An orderly stop must not wait for clients that keep their connections open."""

    def test_sigterm_with_open_client_connections(self, agent):
        import http.client
        import socket

        kept = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=10)
        kept.request("GET", "/")
        kept.getresponse().read()  # an idle keep-alive connection
        silent = socket.create_connection(("127.0.0.1", agent.port))
        half = socket.create_connection(("127.0.0.1", agent.port))
        half.sendall(b"POST /setting/init/worker HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Length: 50\r\n\r\n{")
        try:
            agent.proc.send_signal(signal.SIGTERM)
            assert agent.proc.wait(10) == 0
        finally:
            kept.close()
            silent.close()
            half.close()
        assert log_messages(agent.read_log())[-2:] == ["SHUTDOWN >> RPA 서버 종료",
                                                       "RPA서버 완전종료"]

    def test_a_hanging_central_call_does_not_hold_the_stop(self, agent, central):
        import threading

        import workflows

        workflows.ready_to_run(agent, central)
        workflows.authorize(central, delay=60)  # accepted, never answered within its 15 s
        workflows.task(agent, "step")
        workflows.add_workflow(agent, "wf", "step")
        answers = []
        caller = threading.Thread(target=lambda: answers.append(
            workflows.request_run(agent, "wf", timeout=30)), daemon=True)
        caller.start()
        central.wait_for("/worker/local/authorize")
        asked = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        assert agent.proc.wait(10) == 0
        # The call's own limit is 15 s; abandoned at the stop, it is gone well before.
        assert time.monotonic() - asked < 5
        assert log_messages(agent.read_log())[-1] == "RPA서버 완전종료"

    def test_a_taken_port_ends_the_process_with_the_exception_line(self, data_dir, make_agent):
        import socket

        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            a = make_agent(data_dir, start=False, port=taken.getsockname()[1])
            code = a.start_expect_failure(timeout=15)
        assert code != 0
        lines = a.read_log()
        failures = [l for l in lines if parse_log_line(l)[2].startswith("예외발생: ")]
        assert len(failures) == 1 and parse_log_line(failures[0])[1] == "INFO"
        assert log_messages(lines)[-1] == "RPA서버 완전종료"
        assert "SHUTDOWN >> RPA 서버 종료" not in log_messages(lines)


class TestKeyFiles:
    @pytest.mark.parametrize("spoil", [
        pytest.param(lambda keys: (keys / "aes_key.enc").unlink(), id="aes-key-missing"),
        pytest.param(lambda keys: (keys / "aes_key.enc").write_bytes(os.urandom(256)),
                     id="aes-key-corrupt"),
        pytest.param(lambda keys: (keys / "aes_key.enc").write_bytes(b""), id="aes-key-empty"),
        pytest.param(lambda keys: (keys / "private.pem").unlink(), id="private-key-missing"),
        pytest.param(lambda keys: (keys / "private.pem").write_text(
            "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"),
            id="private-key-garbage"),
    ])
    def test_unusable_keys_end_the_process_before_anything_is_made(self, data_dir, make_agent,
                                                                     spoil):
        spoil(data_dir / "keys")
        a = make_agent(data_dir, start=False)
        code = a.start_expect_failure(timeout=10)
        assert code != 0
        assert not (data_dir / "app.log").exists()
        assert not (data_dir / "scripts").exists()
        assert not (data_dir / "storage").exists()
        assert not (data_dir / "data.db").exists()

    def test_a_key_of_another_key_set_is_refused(self, tmp_path, data_dir, make_agent):
        from agent import make_data_folder

        other = make_data_folder(tmp_path / "other")
        (data_dir / "keys" / "private.pem").write_bytes((other / "keys" / "private.pem").read_bytes())
        code = make_agent(data_dir, start=False).start_expect_failure(timeout=10)
        assert code != 0
        assert not (data_dir / "app.log").exists()

    def test_pkcs1_private_key_starts(self, make_agent):
        a = make_agent(pkcs1=True)
        assert (a.folder / "keys" / "private.pem").read_text().startswith(
            "-----BEGIN RSA PRIVATE KEY-----")
        assert a.get("/").json()["status"] is True


class TestConsoleWindow:
    """Without --dev: stdout goes to console_output.txt and the console is probed, then opened."""

    def test_console_answering_500_is_probed_ten_times_and_not_opened(
            self, data_dir, make_agent, central, fake_browser):
        bin_dir, record = fake_browser
        central.reply("/console", 500, {"detail": "down"})
        (data_dir / "console_output.txt").write_text("stale output of an earlier start\n")
        a = make_agent(data_dir, args=(), env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
        probes = central.requests("/console")
        assert len(probes) == 10
        assert all(p.method == "GET" for p in probes)
        gaps = [b.time - a_.time for a_, b in zip(probes, probes[1:])]
        assert min(gaps) >= 0.4, gaps
        assert browser_calls(record, wait=0.5) == []
        assert log_messages(a.read_log())[: len(START_LINES)] == START_LINES
        # Standard output is redirected to the file, which each start empties.
        assert (a.folder / "console_output.txt").read_text() == ""
        assert a.stdout_text() == ""

    def test_console_answering_200_is_opened_once(self, data_dir, make_agent, central,
                                                  fake_browser):
        bin_dir, record = fake_browser
        central.reply("/console", 200, body=b"<html>console</html>",
                      headers={"Content-Type": "text/html"})
        a = make_agent(data_dir, args=(), env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
        assert len(central.requests("/console")) == 1
        assert browser_calls(record, wait=5) == [[central.url("/console")]]
        assert "READY >> 클라이언트 오픈 완료" in log_messages(a.read_log())

    def test_console_coming_up_late_is_opened_after_failed_probes(self, data_dir, make_agent,
                                                                  central, fake_browser):
        bin_dir, record = fake_browser
        central.reply("/console", 200, body=b"ok")
        central.reply("/console", 503, {"detail": "starting"}, times=3)
        make_agent(data_dir, args=(), env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
        assert [p.method for p in central.requests("/console")] == ["GET"] * 4
        assert browser_calls(record, wait=5) == [[central.url("/console")]]

    def test_unreachable_console_does_not_stop_start_up(self, data_dir, make_agent, fake_browser):
        from agent import free_port

        bin_dir, record = fake_browser
        a = make_agent(data_dir, args=(), env={
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "PEMROX_CONSOLE_URL": f"http://127.0.0.1:{free_port()}/console"})
        assert a.get("/").status_code == 200
        assert browser_calls(record, wait=0.5) == []

    def test_a_hanging_console_probe_gives_up_after_its_time_limit(self, data_dir, make_agent,
                                                                   central, fake_browser):
        # Ten probes of 1 s each plus the pauses: start-up goes on after ~15 s, not for ever.
        bin_dir, record = fake_browser
        central.reply("/console", 200, body=b"late", delay=60)
        a = make_agent(data_dir, args=(), env={"PATH": f"{bin_dir}:/usr/bin:/bin",
                                               "PEMROX_CONSOLE_PROBE_TIMEOUT": "1"})
        assert a.get("/").status_code == 200
        assert len(central.requests("/console")) == 10
        assert browser_calls(record, wait=0.5) == []

    def test_dev_mode_neither_probes_nor_opens_nor_redirects(self, data_dir, make_agent, central,
                                                             fake_browser):
        bin_dir, record = fake_browser
        central.reply("/console", 200, body=b"ok")
        a = make_agent(data_dir, env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
        assert central.requests("/console") == []
        assert browser_calls(record, wait=0.5) == []
        assert not (a.folder / "console_output.txt").exists()
        assert "READY >> 클라이언트 오픈 완료" in log_messages(a.read_log())
