"""The console's live streams: "/ws/log" follows app.log, "/ws/metrics" pushes figures."""

from __future__ import annotations

import json
import os
import re
import socket
import time

import pytest

from test_hostile import stalled_client, unread_stops_growing, upgrade
from workflows import Console, wait_until

RECORD = "2024-01-02 03:04:05 INFO: first line"
TRACE = '  File "run.py", line 3, in run'
SPACED = "2024-01-02 03:04:06 error:   padded text  "


def set_log(agent, text: str) -> None:
    """Empties app.log in place and writes `text` (the agent appends after it)."""
    with open(agent.folder / "app.log", "w", encoding="utf-8") as f:
        f.write(text)


def append_log(path, text: str) -> None:
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def log_stream(agent) -> Console:
    return Console(agent, path="/ws/log", timeout=5)


def assert_silent(console: Console, wait: float) -> None:
    with pytest.raises(TimeoutError):
        console.receive(timeout=wait)


class TestLogStream:
    def test_a_three_line_file_arrives_first_each_line_parsed(self, agent):
        set_log(agent, f"{RECORD}\n{TRACE}\n{SPACED}\n")
        with log_stream(agent) as c:
            assert [c.receive() for _ in range(3)] == [
                {"type": "INFO", "timestamp": "2024-01-02 03:04:05", "message": "first line"},
                {"type": "log", "message": TRACE.strip()},
                {"type": "ERROR", "timestamp": "2024-01-02 03:04:06", "message": "padded text"},
            ]
            assert_silent(c, 0.5)

    def test_white_space_and_level_words_are_those_of_unicode(self, agent):
        # Each line parsed as Python's str sees it: \w is a letter or digit of any script or
        # "_", and strip() removes every white space (U+3000, U+00A0, U+2028 among them).
        lines = [
            "2024-01-02 03:04:05 정보: 작업 시작\u3000",
            "2024-01-02 03:04:05 INFO: a\u00a0",
            "2024-01-02 03:04:05 경고_2: 줄 끝\u2028",
            "\u3000  이어지는 줄\u2029",
            "2024-01-02 03:04:05 ошибка: x\u0085",
            "2024-01-02 03:04:05 straße: y",
            "2024-01-02 03:04:05 정보!: not a level",
            "2024-01-02 03:04:05 INFO: zero width\u200b",
        ]

        def reference(line: str) -> dict:
            m = re.fullmatch(r"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) (\w+): (.*)",
                             line)
            if not m:
                return {"type": "log", "message": line.strip()}
            return {"type": m[2].upper(), "timestamp": m[1], "message": m[3].strip()}

        set_log(agent, "".join(f"{line}\n" for line in lines))
        with log_stream(agent) as c:
            got = [c.receive() for _ in lines]
            assert got == [reference(line) for line in lines]
            assert got[0] == {"type": "정보", "timestamp": "2024-01-02 03:04:05",
                              "message": "작업 시작"}
            # Bytes that are no UTF-8 are no white space; the message shows them replaced.
            with open(agent.folder / "app.log", "ab") as f:
                f.write(b"2024-01-02 03:04:09 INFO: x \xff\n")
            assert c.receive(timeout=2) == {"type": "INFO", "timestamp": "2024-01-02 03:04:09",
                                            "message": "x \ufffd"}

    def test_only_the_last_ten_lines_then_appended_ones(self, agent):
        set_log(agent, "".join(f"2024-01-02 03:04:05 DEBUG: line {i}\n" for i in range(25)))
        with log_stream(agent) as c:
            assert [c.receive()["message"] for _ in range(10)] == [
                f"line {i}" for i in range(15, 25)]
            append_log(agent.folder / "app.log", "2024-01-02 03:04:07 WARNING: later\n")
            assert c.receive(timeout=2) == {"type": "WARNING", "timestamp": "2024-01-02 03:04:07",
                                            "message": "later"}

    def test_a_line_written_in_two_parts_arrives_as_one_message(self, agent):
        set_log(agent, "")
        with log_stream(agent) as c:
            path = agent.folder / "app.log"
            append_log(path, "2024-01-02 03:04:05 INFO: half")
            time.sleep(0.4)
            append_log(path, " and the rest\n")
            assert c.receive(timeout=2) == {"type": "INFO", "timestamp": "2024-01-02 03:04:05",
                                            "message": "half and the rest"}
            assert_silent(c, 1.5)

    def test_a_line_whose_end_never_comes_is_sent_after_a_second(self, agent):
        set_log(agent, "")
        with log_stream(agent) as c:
            append_log(agent.folder / "app.log", "no line end yet")
            assert c.receive(timeout=3) == {"type": "log", "message": "no line end yet"}

    def test_text_from_the_client_is_ignored(self, agent):
        set_log(agent, f"{RECORD}\n")
        with log_stream(agent) as c:
            assert c.receive()["message"] == "first line"
            c.send("hello?")
            c.send({"type": "ping"})
            assert_silent(c, 0.7)
            append_log(agent.folder / "app.log", f"{TRACE}\n")
            assert c.receive(timeout=2) == {"type": "log", "message": TRACE.strip()}
            assert c.open

    def test_the_tail_of_a_gigabyte_log_arrives(self, agent):
        path = agent.folder / "app.log"
        with open(path, "r+b") as f:  # a sparse gibibyte of NULs, then twelve records
            f.truncate(1 << 30)
            f.seek(0, os.SEEK_END)
            f.write("".join(f"2024-01-02 03:04:05 INFO: tail {i}\n" for i in range(12)).encode())
        started = time.monotonic()
        with log_stream(agent) as c:
            assert [c.receive(timeout=5)["message"] for _ in range(10)] == [
                f"tail {i}" for i in range(2, 12)]
        # Reading the whole file would take seconds; the end is read from the end.
        assert time.monotonic() - started < 5

    @pytest.mark.parametrize("how", ["replaced", "truncated"])
    def test_a_rotated_log_is_followed_from_its_new_start(self, agent, how):
        path = agent.folder / "app.log"
        set_log(agent, f"{RECORD}\n")
        with log_stream(agent) as c:
            assert c.receive()["message"] == "first line"
            if how == "replaced":
                os.rename(path, path.with_name("app.log.1"))
                path.write_text("2024-01-02 03:04:08 INFO: fresh file\n")
            else:
                with open(path, "r+") as f:
                    f.truncate(0)
                append_log(path, "2024-01-02 03:04:08 INFO: fresh file\n")
            assert c.receive(timeout=3)["message"] == "fresh file"

    def test_lines_appended_just_before_a_rotation_are_not_lost(self, agent):
        path = agent.folder / "app.log"
        set_log(agent, f"{RECORD}\n")
        with log_stream(agent) as c:
            assert c.receive()["message"] == "first line"
            for rotation in range(3):
                # Appended and moved away at once, the way the agent rotates its log: the stream
                # reads the old file to its end under its new name, then the new file.
                lines = [f"2024-01-02 03:04:09 INFO: r{rotation} line {i}" for i in range(200)]
                append_log(path, "\n".join(lines) + "\n")
                old = path.with_name("app.log.1")
                if old.exists():
                    os.rename(old, path.with_name("app.log.2"))
                os.rename(path, old)
                path.write_text(f"2024-01-02 03:04:10 INFO: fresh {rotation}\n")
                got = [c.receive(timeout=5)["message"] for _ in range(201)]
                assert got == [f"r{rotation} line {i}" for i in range(200)] + [f"fresh {rotation}"]


def test_many_connections_come_and_go_and_the_agent_serves_on(agent):
    """Each end of a connection stops its tail and the forwarding of file-change notices; an
    error there once ended the whole agent (when a connection closed while its tail was still
    sending the first lines)."""
    set_log(agent, f"{RECORD}\n" * 10)
    for _ in range(100):
        with log_stream(agent) as c:
            assert c.receive()["message"] == "first line"
    assert agent.get("/").status_code == 200
    assert agent.running


def frames_until(s: socket.socket, last: str, timeout: float = 15) -> list[dict]:
    """Reads the server's frames from a raw WebSocket connection until a message whose text
    contains `last` has arrived; the text messages, parsed."""
    s.settimeout(timeout)
    data = b""

    def take(n: int) -> bytes:
        nonlocal data
        while len(data) < n:
            chunk = s.recv(1 << 20)
            assert chunk, "closed before the last message"
            data += chunk
        out, data = data[:n], data[n:]
        return out

    messages, parts = [], []
    while not messages or last not in messages[-1].get("message", ""):
        b0, b1 = take(2)
        size = b1 & 0x7F
        if size == 126:
            size = int.from_bytes(take(2), "big")
        elif size == 127:
            size = int.from_bytes(take(8), "big")
        assert not b1 & 0x80  # the server does not mask
        parts.append(take(size))
        if b0 & 0x80:  # the final frame of a message
            messages.append(json.loads(b"".join(parts)))
            parts = []
    return messages


class TestOneFollowerForEveryConnection:
    """Every "/ws/log" connection gets the lines one follower of the file read once: its first
    lines when it joins, then every appended line, at its own pace."""

    def test_connections_joined_at_different_times_each_get_every_line_once_in_order(self, agent):
        path = agent.folder / "app.log"
        set_log(agent, "".join(f"2024-01-02 03:04:05 INFO: old {i}\n" for i in range(12)))
        with log_stream(agent) as a:
            assert [a.receive()["message"] for _ in range(10)] == [f"old {i}" for i in range(2, 12)]
            append_log(path, "".join(f"2024-01-02 03:04:06 INFO: new {i}\n" for i in range(5)))
            assert [a.receive(timeout=3)["message"] for _ in range(5)] == [
                f"new {i}" for i in range(5)]
            with log_stream(agent) as b:
                # The file's last ten lines as the later one joins, then what is appended.
                assert [b.receive()["message"] for _ in range(10)] == (
                    [f"old {i}" for i in range(7, 12)] + [f"new {i}" for i in range(5)])
                append_log(path, "".join(f"2024-01-02 03:04:07 INFO: both {i}\n"
                                         for i in range(300)))
                want = [f"both {i}" for i in range(300)]
                assert [a.receive(timeout=3)["message"] for _ in want] == want
                assert [b.receive(timeout=3)["message"] for _ in want] == want
                assert_silent(a, 0.5)
                assert_silent(b, 0.1)
            # One that left takes nothing with it: the other goes on.
            append_log(path, "2024-01-02 03:04:08 INFO: after\n")
            assert a.receive(timeout=3)["message"] == "after"
        # The next connection after the last one left starts a new follower at the file's end.
        with log_stream(agent) as c:
            assert [c.receive()["message"] for _ in range(10)][-2:] == ["both 299", "after"]
            append_log(path, "2024-01-02 03:04:09 INFO: again\n")
            assert c.receive(timeout=3)["message"] == "again"

    def test_one_that_falls_behind_skips_ahead_and_holds_nobody_up(self, make_agent):
        # The stalled connection is not dropped for its stalled write during the test.
        agent = make_agent(env={"PEMROX_WRITE_TIMEOUT": "120"})
        path = agent.folder / "app.log"
        set_log(agent, f"{RECORD}\n")
        stalled = stalled_client(agent.port, upgrade("/ws/log", f"127.0.0.1:{agent.port}"))
        try:
            with log_stream(agent) as reader:
                assert reader.receive()["message"] == "first line"
                # 20 MiB while the stalled connection takes nothing: the reading one gets every
                # line as it comes.
                body = "x" * (512 << 10)
                for i in range(40):
                    append_log(path, f"2024-01-02 03:04:05 INFO: n{i} {body}\n")
                got = [reader.receive(timeout=5)["message"] for _ in range(40)]
                assert [m.split(" ")[0] for m in got] == [f"n{i}" for i in range(40)]
                assert all(m.endswith(body) for m in got)
            # The stalled one, read now: its oldest lines, a notice of how many were left out,
            # then the newest, up to the last. Every line is either sent or counted, once.
            messages = frames_until(stalled, "n39 ")
        finally:
            stalled.close()
        assert messages[0]["message"] == "first line"
        previous, skipped, notices = -1, 0, 0
        for m in messages[1:]:
            notice = re.fullmatch(r"(\d+) lines left out: this connection fell behind the log",
                                  m["message"])
            if notice:
                assert m["type"] == "log"
                skipped += int(notice[1])
                notices += 1
                continue
            n = int(m["message"].split(" ")[0][1:])
            assert n == previous + 1 + skipped, (previous, skipped, n)
            previous, skipped = n, 0
        assert previous == 39 and notices > 0
        assert agent.get("/").status_code == 200


class TestMetrics:
    def add_workers(self, agent, rows):
        for worker_id, locked in rows:
            agent.query("INSERT INTO worker (worker_id, type, is_locked, lock_session) "
                        "VALUES (?, 'local', ?, ?)", worker_id, locked,
                        "sess" if locked == 1 else None)

    def test_members_types_first_cpu_and_spacing(self, agent):
        self.add_workers(agent, [("w1", 1), ("w2", 0), ("w3", None)])
        with Console(agent, path="/ws/metrics", timeout=6) as c:
            first = c.receive()
            arrived = time.monotonic()
            second = c.receive()
            gap = time.monotonic() - arrived
        assert list(first) == ["status", "cpu", "ram_mb", "folder_size", "locked_workers",
                               "unlocked_workers", "workers"]
        assert first["status"] is True and first["cpu"] == 0.0
        assert isinstance(first["ram_mb"], float) and 1 < first["ram_mb"] < 1024
        size = sum(p.stat().st_size for p in agent.folder.rglob("*") if p.is_file()
                   and not p.is_symlink())
        assert isinstance(first["folder_size"], int)
        assert abs(first["folder_size"] - size) < size // 2
        assert (first["locked_workers"], first["unlocked_workers"]) == (1, 2)
        assert first["workers"] == [
            {"worker_id": "w1", "type": "local", "is_locked": True, "lock_session": "sess"},
            {"worker_id": "w2", "type": "local", "is_locked": False, "lock_session": None},
            {"worker_id": "w3", "type": "local", "is_locked": False, "lock_session": None},
        ]
        assert isinstance(second["cpu"], float) and second["cpu"] >= 0.0
        assert 2.5 < gap < 4.5

    def test_an_empty_worker_table(self, agent):
        with Console(agent, path="/ws/metrics", timeout=6) as c:
            m = c.receive()
        assert (m["locked_workers"], m["unlocked_workers"], m["workers"]) == (0, 0, [])

    def test_folder_size_counts_files_at_any_depth(self, agent):
        deep = agent.folder / "storage" / "a" / "b"
        deep.mkdir(parents=True)
        with Console(agent, path="/ws/metrics", timeout=6) as c:
            before = c.receive()["folder_size"]
            (deep / "blob.bin").write_bytes(b"x" * 3_000_000)
            after = c.receive()["folder_size"]
        assert 3_000_000 <= after - before < 3_100_000


SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ


def vm_rss(agent) -> int:
    """The agent's resident memory in bytes."""
    with open(f"/proc/{agent.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def metrics(agent, timeout: float = 6) -> Console:
    return Console(agent, path="/ws/metrics", timeout=timeout)


class TestOneSamplerForEveryClient:
    """Every "/ws/metrics" connection gets the same period samples (each with its own CPU figure)
    from one sampler that runs while a connection is open."""

    FIGURES = ["status", "ram_mb", "folder_size", "locked_workers", "unlocked_workers", "workers"]

    def test_many_clients_get_the_same_samples_every_three_seconds(self, agent):
        clients = [metrics(agent) for _ in range(6)]
        try:
            joined = time.monotonic()
            firsts = [c.receive() for c in clients]
            assert time.monotonic() - joined < 2  # every first sample at once
            assert all(m["cpu"] == 0.0 for m in firsts)
            rounds = []
            for _ in range(2):
                got = []
                for c in clients:
                    got.append((c.receive(timeout=6), time.monotonic()))
                rounds.append(got)
            for got in rounds:
                # One sample, sent to all at the same moment, with the same figures.
                arrivals = [t for _, t in got]
                assert max(arrivals) - min(arrivals) < 0.5
                figures = [{k: m[k] for k in self.FIGURES} for m, _ in got]
                assert all(f == figures[0] for f in figures)
                assert all(isinstance(m["cpu"], float) and m["cpu"] >= 0 for m, _ in got)
            gap = min(t for _, t in rounds[1]) - min(t for _, t in rounds[0])
            assert 2.5 < gap < 4.5
        finally:
            for c in clients:
                c.close()
        started = [m for m in agent.read_log() if "Metrics sampler started" in m]
        assert len(started) == 1

    def test_a_client_that_joins_later_gets_a_sample_of_the_moment_at_once(self, agent):
        agent.query("INSERT INTO worker (worker_id, type, is_locked) VALUES ('w1', 'local', 0)")
        with metrics(agent) as first:
            assert first.receive()["locked_workers"] == 0
            time.sleep(1.2)  # between two periods
            agent.query("UPDATE worker SET is_locked = 1, lock_session = 's' "
                        "WHERE worker_id = 'w1'")
            joined = time.monotonic()
            with metrics(agent) as late:
                m = late.receive()
                assert time.monotonic() - joined < 1
                assert m["cpu"] == 0.0
                assert (m["locked_workers"], m["unlocked_workers"]) == (1, 0)
                assert m["workers"][0]["is_locked"] is True
                # Then the periods' samples, with the other client's.
                a, b = first.receive(), late.receive(timeout=4)
                assert {k: a[k] for k in self.FIGURES} == {k: b[k] for k in self.FIGURES}

    def test_the_sampler_stops_with_the_last_client_and_starts_with_the_next(self, agent):
        def lines(text):
            return sum(text in m for m in agent.read_log())

        for _ in range(2):
            with metrics(agent) as a, metrics(agent) as b:
                a.receive()
                b.receive()
            wait_until(lambda: lines("Metrics sampler stopped") == lines("Metrics sampler started"),
                       5, "the sampler's stop")
        assert lines("Metrics sampler started") == 2
        wait_until(lambda: agent.stdout_text().count("WebSocket closed: the client has gone") == 4,
                   5, "every connection's end")

    def test_a_client_that_never_reads_holds_nobody_and_costs_no_growing_memory(self, make_agent):
        # Large blocks go back to the system when freed, so the resident level follows what is
        # held; the stalled connection is not dropped for its stalled write during the test.
        agent = make_agent(env={"MALLOC_MMAP_THRESHOLD_": "65536", "PEMROX_WRITE_TIMEOUT": "120"})
        # Messages of about 2.4 MiB: the stalled connection's buffers are full after a few.
        con = agent.db()
        con.executemany("INSERT INTO worker (worker_id, type, is_locked, lock_session) "
                        "VALUES (?, 'local', 1, ?)",
                        ((f"w{i}", "s" * 400) for i in range(5000)))
        con.commit()
        con.close()
        stalled = stalled_client(agent.port, upgrade("/ws/metrics", f"127.0.0.1:{agent.port}"))
        try:
            with metrics(agent, timeout=10) as reader:
                first = reader.receive()
                assert len(first["workers"]) == 5000
                wait_until(lambda: unread_stops_growing(stalled, 0.5), 20,
                           "the stalled connection's buffer full")
                for _ in range(2):  # the level with one send stalled and one sample waiting
                    reader.receive(timeout=6)
                level = vm_rss(agent)
                arrived = [time.monotonic()]
                for _ in range(5):
                    reader.receive(timeout=6)
                    arrived.append(time.monotonic())
                gaps = [b - a for a, b in zip(arrived, arrived[1:])]
                # Every 3 s: a sample held up by the stalled connection would wait for its write
                # time-out (120 s); the margin above 3 s is for a loaded machine.
                assert all(2 < g < 6 for g in gaps), gaps
                # Five more samples were offered to the stalled connection; it keeps only the
                # newest (a queue would have grown by all five, 12 MiB). A sanitizer build keeps
                # freed memory for a while, so its level tells nothing.
                if not SANITIZED:
                    assert vm_rss(agent) - level < 2 * 1024 * 1024
        finally:
            stalled.close()
        assert agent.get("/").status_code == 200
