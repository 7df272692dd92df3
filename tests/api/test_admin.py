"""Administration endpoints under /setting/admin: open folder, storage clean, encryption
component, workflow row."""

from __future__ import annotations

import shutil
import time

import pytest

from agent import browser_calls, log_messages, parse_log_line

WRONG_TYPE = "type 파라미터는 all, storage, token 중 하나여야 합니다."


def test_open_hands_the_working_directory_to_the_file_manager(make_agent, fake_browser):
    bin_dir, record = fake_browser
    a = make_agent(env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    assert a.get("/setting/admin/open").json() == {"status": True}
    assert browser_calls(record, wait=5) == [[str(a.folder.resolve())]]


def test_open_names_the_data_folder_after_it_was_removed(make_agent, fake_browser):
    bin_dir, record = fake_browser
    a = make_agent(env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    folder = a.folder.resolve()
    # The data folder goes away under the running agent (its working directory with it).
    shutil.rmtree(folder)
    answer = a.get("/setting/admin/open").json()
    assert answer == {"status": False, "message": f"{folder} 경로가 존재하지 않습니다."}
    assert browser_calls(record, wait=1) == []


class TestClean:
    @pytest.fixture
    def storage(self, agent):
        s = agent.folder / "storage"
        files = {
            "cache/done-session/out.txt": "x",
            "cache/done-session/deep/more.txt": "x",
            "cache/waiting-session/workflow_state.json": "{}",
            "cache/live-session/step.txt": "in use",
            "cache/loose.txt": "stays",
            "token/gmail/gmail.json": "{}",
            "token/other/token.json": "{}",
            "token/other/deep/kept.txt": "stays",
            "token/top.txt": "stays",
            "downloads/a.zip": "x",
            "downloads/folder/b.txt": "x",
        }
        for rel, text in files.items():
            (s / rel).parent.mkdir(parents=True, exist_ok=True)
            (s / rel).write_text(text)
        for session, status in [("live-session", "run"), ("waiting-session", "waiting_approval"),
                                ("done-session", "success")]:
            agent.query("INSERT INTO log (workflow_id, session_id, status) VALUES ('wf', ?, ?)",
                        session, status)
        return s

    @staticmethod
    def tree(root):
        return sorted(str(p.relative_to(root)) for p in root.rglob("*"))

    @pytest.mark.parametrize("type_, answer", [
        ("all", {"status": False, "message": "미사용"}),
        ("token", {"status": False, "message": WRONG_TYPE}),
        ("", {"status": False, "message": WRONG_TYPE}),
    ])
    def test_other_types_delete_nothing(self, agent, storage, type_, answer):
        before = self.tree(storage)
        assert agent.get("/setting/admin/clean", params={"type": type_}).json() == answer
        assert self.tree(storage) == before

    def test_a_missing_type_is_refused_before_the_handler(self, agent, storage):
        assert agent.get("/setting/admin/clean").status_code == 422

    def test_storage_keeps_folders_loose_files_and_running_sessions(self, agent, storage):
        assert agent.get("/setting/admin/clean", params={"type": "storage"}).json() == {
            "status": True}
        assert self.tree(storage) == sorted([
            "cache", "cache/live-session", "cache/live-session/step.txt", "cache/loose.txt",
            "downloads",
            "token", "token/gmail", "token/other", "token/other/deep",
            "token/other/deep/kept.txt", "token/top.txt",
        ])

    def test_links_are_removed_and_never_followed(self, agent, storage, tmp_path):
        outside = tmp_path / "outside"
        outside.mkdir()
        (outside / "precious.txt").write_text("keep me")
        (storage / "downloads" / "link").symlink_to(outside)
        (storage / "cache" / "link").symlink_to(outside)
        (storage / "token" / "gmail" / "link").symlink_to(outside)
        assert agent.get("/setting/admin/clean", params={"type": "storage"}).json()["status"]
        assert (outside / "precious.txt").read_text() == "keep me"
        assert not (storage / "downloads" / "link").exists()
        assert not (storage / "token" / "gmail" / "link").is_symlink()


class TestEncrypt:
    def encrypt(self, agent, timeout=20):
        return agent.get("/setting/admin/encrypt", timeout=timeout)

    def test_a_working_component_runs_in_the_working_directory(self, agent):
        (agent.folder / "encrypted.py").write_text(
            "import os\n"
            "def run():\n"
            "    open('ran.txt', 'w').write(os.getcwd())\n")
        r = self.encrypt(agent)
        assert (r.status_code, r.json()) == (200, {"status": True})
        assert (agent.folder / "ran.txt").read_text() == str(agent.folder.resolve())

    def test_a_failing_component_answers_its_text(self, agent):
        (agent.folder / "encrypted.py").write_text(
            "def run():\n    raise ValueError('열쇠가 맞지 않습니다')\n")
        assert self.encrypt(agent).json() == {"status": False, "message": "열쇠가 맞지 않습니다"}
        errors = [parse_log_line(l) for l in agent.read_log() if "encrypted.py" in l]
        assert [(level, msg) for _, level, msg in errors] == [
            ("ERROR", "Error in encrypted.py: 열쇠가 맞지 않습니다")]

    @pytest.mark.parametrize("source", [None, "import no_such_module_here\n", "def run(:\n"],
                             ids=["missing", "import-fails", "syntax-error"])
    def test_a_component_that_cannot_be_loaded_is_500(self, agent, source):
        if source is not None:
            (agent.folder / "encrypted.py").write_text(source)
        assert self.encrypt(agent).status_code == 500

    def test_one_that_never_returns_is_stopped_at_the_time_limit(self, make_agent):
        a = make_agent(env={"PEMROX_ENCRYPT_TIMEOUT": "1"})
        (a.folder / "encrypted.py").write_text("import time\ndef run():\n    time.sleep(120)\n")
        started = time.monotonic()
        r = self.encrypt(a)
        assert r.json() == {"status": False,
                            "message": "encrypted.py 실행이 1초를 초과하여 중단되었습니다."}
        assert time.monotonic() - started < 10
        assert a.get("/").status_code == 200


class TestWorkflow:
    def test_a_row_with_the_given_members(self, agent):
        r = agent.post("/setting/admin/workflow", json={
            "type": "local", "name": "두 단계", "script": "first,second", "desc": "d", "tag": "t"})
        body = r.json()
        assert body["status"] is True and body["message"] == "워크플로우가 생성되었습니다."
        assert len(body["workflow_id"]) == 36
        assert agent.query("SELECT type, name, scripts, \"desc\", tag, params, approval_points, "
                           "total_runs FROM workflow WHERE workflow_id = ?", body["workflow_id"]) == [
            ("local", "두 단계", "first,second", "d", "t", None, None, 0)]
        detail = agent.get("/workflow/detail", params={"workflow_id": body["workflow_id"]})
        assert detail.status_code == 200

    @pytest.mark.parametrize("body", [
        {"name": "n", "script": "a"}, {"type": "t", "script": "a"}, {"type": "t", "name": "n"},
        {"type": "t", "name": "n", "script": ["a"]}, {"type": "t", "name": "n", "script": 5},
    ], ids=["no-type", "no-name", "no-script", "script-list", "script-number"])
    def test_refused_rows_are_500_and_store_nothing(self, agent, body):
        assert agent.post("/setting/admin/workflow", json=body).status_code == 500
        assert agent.query("SELECT COUNT(*) FROM workflow") == [(0,)]
