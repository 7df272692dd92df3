"""Reminder rules, their delivery by mail, the Gmail link and the token routes.

A stand-in Google on loopback (a second `Central`) serves the consent page, the token endpoint and
the Gmail API; keys/gmail.json and PEMROX_GMAIL_API point the agent at it. The "browser" is a
script named xdg-open on the agent's PATH that only writes down the URL it was given: the test
follows the consent URL itself.
"""

from __future__ import annotations

import base64
import datetime as dt
import email
import email.header
import email.policy
import hashlib
import json
import os
import stat
import threading
import time
import urllib.parse
from pathlib import Path

import pytest
import requests

import agent as agent_mod
from workflows import (accept_events, add_workflow, authorize, register, request_run, task,
                       wait_until, wait_run, worker)

CLIENT_ID = "client-id-1.apps"
CLIENT_SECRET = "client-secret-Zq81"
ACCESS = "access-token-Ak47"
REFRESHED = "access-token-Rf22"
REFRESH = "refresh-token-Rt93"
CODE = "auth-code-Cd55"
SCOPE = "https://mail.google.com/"
ADDRESS = "owner@example.com"
SECRETS = [CLIENT_SECRET, ACCESS, REFRESHED, REFRESH, CODE]
SUBJECT = "[PEMROX] 워크플로우 실행 알림"


class Google:
    """The stand-in: consent redirects with the code, token grants, three Gmail API calls."""

    def __init__(self):
        self.server = agent_mod.Central()
        self.challenges: dict[str, str] = {}  # code -> the PKCE challenge it was issued for
        self.token_delay = 0.0
        self.refresh_answer = None  # (status, json) instead of a fresh token
        s = self.server
        s.reply("/o/oauth2/auth", handler=self._consent)
        s.reply("/token", handler=self._token)
        s.reply("/gmail/v1/users/me/profile", handler=self._api(
            {"emailAddress": ADDRESS, "messagesTotal": 1}))
        s.reply("/gmail/v1/users/me/labels", handler=self._api(
            {"labels": [{"id": "INBOX"}, {"id": "SENT"}, {"id": "Label_1"}]}))
        s.reply("/gmail/v1/users/me/messages/send", handler=self._api({"id": "m1"}))

    def url(self, path):
        return self.server.url(path)

    def _consent(self, rec):
        q = {k: v[0] for k, v in rec.query.items()}
        self.challenges[CODE] = q.get("code_challenge", "")
        target = q["redirect_uri"] + "?" + urllib.parse.urlencode(
            {"state": q["state"], "code": CODE, "scope": SCOPE})
        return agent_mod.Reply(302, body=b"", headers={"Location": target})

    def _token(self, rec):
        form = {k: v[0] for k, v in urllib.parse.parse_qs(rec.body.decode()).items()}
        if form.get("client_id") != CLIENT_ID or form.get("client_secret") != CLIENT_SECRET:
            return agent_mod.Reply(401, {"error": "invalid_client"})
        if form.get("grant_type") == "authorization_code":
            digest = hashlib.sha256(form.get("code_verifier", "").encode()).digest()
            challenge = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
            if form.get("code") != CODE or self.challenges.get(CODE) != challenge:
                return agent_mod.Reply(400, {"error": "invalid_grant"})
            return agent_mod.Reply(200, {"access_token": ACCESS, "expires_in": 3599,
                                         "refresh_token": REFRESH, "scope": SCOPE,
                                         "token_type": "Bearer"}, delay=self.token_delay)
        if form.get("grant_type") == "refresh_token" and form.get("refresh_token") == REFRESH:
            if self.refresh_answer:
                return agent_mod.Reply(*self.refresh_answer)
            return agent_mod.Reply(200, {"access_token": REFRESHED, "expires_in": 3599,
                                         "scope": SCOPE, "token_type": "Bearer"})
        return agent_mod.Reply(400, {"error": "unsupported_grant_type"})

    def _api(self, answer):
        def handle(rec):
            if rec.headers.get("Authorization") not in (f"Bearer {ACCESS}", f"Bearer {REFRESHED}"):
                return agent_mod.Reply(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
            return agent_mod.Reply(200, answer)
        return handle

    def close(self):
        self.server.close()


@pytest.fixture
def google():
    g = Google()
    yield g
    g.close()


@pytest.fixture
def browser(tmp_path):
    """A folder for PATH whose xdg-open writes its URL into urls.txt."""
    folder = tmp_path / "bin"
    folder.mkdir()
    urls = tmp_path / "urls.txt"
    opener = folder / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{urls}'\n")
    opener.chmod(0o755)
    return folder, urls


@pytest.fixture
def linked(make_agent, google, browser, tmp_path):
    """make(**env) starts an agent wired to the stand-in Google, with keys/gmail.json."""
    folder, _ = browser

    def make(**env):
        data = tmp_path / "data"
        if not (data / "keys").exists():
            agent_mod.make_data_folder(data)
        (data / "keys" / "gmail.json").write_text(json.dumps({"installed": {
            "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET,
            "auth_uri": google.url("/o/oauth2/auth"), "token_uri": google.url("/token"),
            "redirect_uris": ["http://localhost"]}}))
        base_env = {"PATH": f"{folder}:/usr/bin:/bin", "PEMROX_GMAIL_API": google.server.base,
                    "PEMROX_REMINDER_INTERVAL": "0.5"}
        base_env.update(env)
        return make_agent(data, env=base_env)
    return make


def token_path(agent) -> Path:
    return agent.folder / "storage" / "token" / "gmail" / "gmail.json"


def write_token(agent, expiry=None, **over):
    record = {"token": ACCESS, "refresh_token": REFRESH, "token_uri": agent.google_token_uri,
              "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET, "scopes": [SCOPE],
              "universe_domain": "googleapis.com", "account": ""}
    if expiry is not None:
        record["expiry"] = expiry
    record.update(over)
    record = {k: v for k, v in record.items() if v is not ...}
    p = token_path(agent)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(json.dumps(record))
    return p


def utc_text(delta_seconds: float, fraction=True) -> str:
    t = dt.datetime.utcnow() + dt.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ" if fraction else "%Y-%m-%dT%H:%M:%SZ")


def consent_urls(urls: Path, count=1, timeout=10.0) -> list[str]:
    wait_until(lambda: urls.exists() and len(urls.read_text().split()) >= count, timeout,
               "the browser to be opened")
    return urls.read_text().split()


def start_link(agent, timeout=30.0):
    """GET /setting/tokens/link?app=gmail on a thread: (thread, result holder)."""
    result = {}

    def call():
        result["r"] = agent.get("/setting/tokens/link", params={"app": "gmail"}, timeout=timeout)
        result["at"] = time.monotonic()
    t = threading.Thread(target=call)
    t.start()
    return t, result


def assert_no_secrets(agent):
    text = agent.stdout_text() + agent.stderr_text() + "\n".join(agent.read_log())
    for s in SECRETS:
        assert s not in text, f"{s} leaked into the log or the console output"


# ---------------------------------------------------------------------------------------------
# The link flow


def test_link_writes_owner_only_token_file(linked, browser, google):
    agent = linked()
    t, result = start_link(agent)
    (url,) = consent_urls(browser[1])
    q = {k: v[0] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).items()}
    assert url.startswith(google.url("/o/oauth2/auth") + "?")
    assert q["response_type"] == "code" and q["client_id"] == CLIENT_ID and q["scope"] == SCOPE
    assert q["access_type"] == "offline" and q["prompt"] == "consent"
    assert q["code_challenge_method"] == "S256" and len(q["code_challenge"]) == 43
    assert len(q["state"]) >= 32
    redirect = urllib.parse.urlsplit(q["redirect_uri"])
    assert redirect.scheme == "http" and redirect.hostname == "127.0.0.1" and redirect.port

    page = requests.get(url, timeout=10)  # follows the stand-in's redirect to the listener
    assert page.status_code == 200
    t.join(20)
    assert result["r"].json() == {"status": True}

    p = token_path(agent)
    assert stat.S_IMODE(p.stat().st_mode) == 0o600
    record = json.loads(p.read_text())
    assert list(record) == ["token", "refresh_token", "token_uri", "client_id", "client_secret",
                            "scopes", "universe_domain", "account", "expiry"]
    assert record["token"] == ACCESS and record["refresh_token"] == REFRESH
    assert record["scopes"] == [SCOPE] and record["token_uri"] == google.url("/token")
    assert record["client_id"] == CLIENT_ID and record["client_secret"] == CLIENT_SECRET
    expiry = dt.datetime.strptime(record["expiry"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert abs((expiry - dt.datetime.utcnow()).total_seconds() - 3599) < 60

    # The listener is gone: the same answer again finds nobody.
    with pytest.raises(requests.ConnectionError):
        requests.get(page.url, timeout=5)
    assert agent.get("/setting/tokens").json() == {"status": True, "tokens": ["gmail"]}
    assert_no_secrets(agent)


def test_link_refuses_strays_and_a_wrong_state(linked, browser):
    agent = linked()
    t, result = start_link(agent)
    (url,) = consent_urls(browser[1])
    q = {k: v[0] for k, v in urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).items()}
    back = q["redirect_uri"]
    state = q["state"]
    # Strays leave the flow waiting.
    assert requests.get(back + "favicon.ico", timeout=5).status_code == 404
    assert requests.post(back, data="x", timeout=5).status_code == 405
    assert requests.get(back, params={"state": state}, timeout=5).status_code == 400
    twice = back + "?" + urllib.parse.urlencode([("state", state), ("code", "a"), ("code", "b")])
    assert requests.get(twice, timeout=5).status_code == 400
    assert "r" not in result
    # A wrong state ends the flow with an error and stores nothing.
    wrong = requests.get(back, params={"state": state + "x", "code": CODE}, timeout=5)
    assert wrong.status_code == 400 and wrong.headers["Content-Type"].startswith("text/plain")
    t.join(20)
    answer = result["r"].json()
    assert answer["status"] is False and "state" in answer["message"]
    assert not token_path(agent).exists()
    with pytest.raises(requests.ConnectionError):
        requests.get(back, params={"state": state, "code": CODE}, timeout=5)


def test_link_times_out_and_a_late_answer_is_never_stored(linked, browser, google):
    agent = linked(PEMROX_GMAIL_LINK_WAIT="2")
    # 1. Nobody answers: the wait ends and the listener with it.
    started = time.monotonic()
    t, result = start_link(agent)
    (url,) = consent_urls(browser[1])
    t.join(20)
    assert result["r"].json() == {"status": False,
                                  "message": "Timeout waiting for user authorization"}
    assert 1.8 <= result["at"] - started < 6
    with pytest.raises(requests.ConnectionError):
        requests.get(url, timeout=5)
    wait_until(lambda: "Gmail Timeout waiting for user authorization" in agent.stdout_text(), 5,
               "the time-out line")
    # 2. The consent comes in time but the exchange outlasts the wait: discarded.
    google.token_delay = 3.5
    t, result = start_link(agent)
    url = consent_urls(browser[1], 2)[1]
    assert requests.get(url, timeout=10).status_code == 200
    t.join(20)
    assert result["r"].json()["message"] == "Timeout waiting for user authorization"
    google.server.wait_for("/token", 1, timeout=10)
    time.sleep(3)
    assert not token_path(agent).exists()


def test_link_without_client_file_and_other_apps(linked):
    agent = linked()
    (agent.folder / "keys" / "gmail.json").unlink()
    r = agent.get("/setting/tokens/link", params={"app": "gmail"}).json()
    assert r["status"] is False and "gmail.json" in r["message"]
    unsupported = {"status": False, "message": "지원하지 않는 서비스입니다."}
    for route in ("link", "check", "test", "refresh"):
        assert agent.get(f"/setting/tokens/{route}", params={"app": "slack"}).json() == \
            {"status": True}
        assert agent.get(f"/setting/tokens/{route}", params={"app": "teams"}).json() == unsupported
    assert agent.get("/setting/tokens/link").status_code == 422


# ---------------------------------------------------------------------------------------------
# Token routes


@pytest.fixture
def tokened(linked, google):
    agent = linked()
    agent.google_token_uri = google.url("/token")
    return agent


def test_token_listing_read_and_delete(tokened):
    agent = tokened
    tokens = agent.folder / "storage" / "token"
    (tokens / "slack").mkdir()
    (tokens / "other").mkdir()
    (tokens / "other" / "other.json").write_text("{}")
    assert agent.get("/setting/tokens").json() == {"status": True, "tokens": []}
    (tokens / "slack" / "slack.json").write_text('{"token": "x"}')
    assert agent.get("/setting/tokens").json() == {"status": True, "tokens": ["slack"]}
    assert agent.get("/setting/token/slack").json() == \
        {"status": False, "message": "slack 토큰이 존재하지 않습니다."}
    assert agent.get("/setting/token/gmail").json() == \
        {"status": False, "message": "gmail 토큰이 존재하지 않습니다."}
    assert agent.get("/setting/token/other").json() == \
        {"status": False, "message": "other 토큰이 존재하지 않습니다."}
    assert agent.get("/setting/tokens/check", params={"app": "gmail"}).json() == \
        {"status": False, "message": "Gmail 토큰이 존재하지 않습니다."}
    assert agent.get("/setting/tokens/test", params={"app": "gmail"}).json() == \
        {"status": False, "message": "Gmail 토큰이 존재하지 않습니다."}
    assert agent.get("/setting/tokens/delete", params={"app": "gmail"}).json() == \
        {"status": False, "message": "gmail 토큰이 존재하지 않습니다."}
    assert agent.get("/setting/tokens/delete", params={"app": "other"}).json() == \
        {"status": False, "message": "other 토큰이 존재하지 않습니다."}
    assert (tokens / "other" / "other.json").exists()
    write_token(agent, utc_text(3600))
    assert agent.get("/setting/tokens/check", params={"app": "gmail"}).json() == {"status": True}
    assert agent.get("/setting/tokens/delete", params={"app": "gmail"}).json() == {"status": True}
    assert not token_path(agent).exists() and token_path(agent).parent.is_dir()
    import shutil
    shutil.rmtree(tokens)
    assert agent.get("/setting/tokens").json() == {"status": True, "tokens": []}
    assert "storage/token" in agent.stdout_text()


@pytest.mark.parametrize("fraction", [True, False])
def test_reference_format_read_back_unchanged(tokened, google, fraction):
    agent = tokened
    # As the reference libraries write it: optional members left out, with or without fractions.
    record = {"token": ACCESS, "refresh_token": REFRESH, "token_uri": google.url("/token"),
              "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET, "scopes": [SCOPE],
              "expiry": utc_text(3600, fraction)}
    token_path(agent).write_text(json.dumps(record))
    r = agent.get("/setting/token/gmail").json()
    assert r == {"status": True, "token": record}
    assert agent.get("/setting/tokens/refresh", params={"app": "gmail"}).json() == {"status": True}
    r = agent.get("/setting/tokens/test", params={"app": "gmail"}).json()
    assert r == {"status": True, "message": "토큰이 유효합니다.", "labels_count": 3}
    assert google.server.requests("/token") == []  # a valid token is never refreshed
    assert json.loads(token_path(agent).read_text()) == record


def test_expired_token_is_refreshed_by_read_and_test(tokened, google):
    agent = tokened
    # Within the clock-skew margin counts as expired.
    write_token(agent, utc_text(120))
    r = agent.get("/setting/token/gmail").json()
    assert r["status"] is True and r["token"]["token"] == REFRESHED
    assert r["token"]["refresh_token"] == REFRESH
    stored = json.loads(token_path(agent).read_text())
    assert stored == r["token"] and stat.S_IMODE(token_path(agent).stat().st_mode) == 0o600
    (grant,) = google.server.requests("/token")
    assert urllib.parse.parse_qs(grant.body.decode())["grant_type"] == ["refresh_token"]
    write_token(agent, utc_text(-60))
    r = agent.get("/setting/tokens/test", params={"app": "gmail"}).json()
    assert r["labels_count"] == 3
    assert json.loads(token_path(agent).read_text())["token"] == REFRESHED
    write_token(agent, utc_text(-60))
    assert agent.get("/setting/tokens/refresh", params={"app": "gmail"}).json() == {"status": True}
    lines = [m for m in agent_mod.log_messages(agent.read_log()) if m.startswith("[GMAIL]")]
    assert lines[-3:] == ["[GMAIL] 토큰 파일 로딩 시작", "[GMAIL] 토큰이 만료되어 갱신을 시도합니다.",
                          "[GMAIL] 토큰 갱신 성공"]
    assert_no_secrets(agent)


def test_expired_token_without_refresh_token_or_refused_refresh(tokened, google):
    agent = tokened
    expired = {"status": False, "message": "토큰이 만료되었거나 잘못되었습니다."}
    failed = {"status": False, "message": "Gmail 토큰 갱신에 실패했습니다."}
    write_token(agent, utc_text(-60), refresh_token=None)
    before = token_path(agent).read_text()
    assert agent.get("/setting/token/gmail").json() == expired
    assert agent.get("/setting/tokens/test", params={"app": "gmail"}).json() == expired
    assert agent.get("/setting/tokens/refresh", params={"app": "gmail"}).json() == failed
    assert google.server.requests("/token") == []
    # The token endpoint refuses: the file stays as it was.
    google.refresh_answer = (400, {"error": "invalid_grant",
                                   "error_description": "Token has been expired or revoked."})
    write_token(agent, utc_text(-60))
    before = token_path(agent).read_text()
    assert agent.get("/setting/tokens/refresh", params={"app": "gmail"}).json() == failed
    r = agent.get("/setting/token/gmail").json()
    assert r == {"status": False, "message": "invalid_grant: Token has been expired or revoked."}
    assert agent.get("/setting/tokens/test", params={"app": "gmail"}).status_code == 500
    assert token_path(agent).read_text() == before
    assert "[GMAIL] 토큰 갱신 중 오류 발생: RefreshError: invalid_grant: Token has been expired " \
           "or revoked." in agent_mod.log_messages(agent.read_log())


@pytest.mark.parametrize("content, read_answer", [
    ("not json {", 500),
    ("[1, 2]", "Authorized user info must be a JSON object"),
    (json.dumps({"token": ACCESS, "client_id": CLIENT_ID}),
     "Authorized user info was not in the expected format, missing fields client_secret, "
     "refresh_token."),
    (json.dumps({"token": ACCESS, "refresh_token": REFRESH, "client_id": CLIENT_ID,
                 "client_secret": CLIENT_SECRET, "expiry": "yesterday"}), "time data"),
])
def test_broken_token_files(tokened, content, read_answer):
    agent = tokened
    token_path(agent).write_text(content)
    r = agent.get("/setting/token/gmail")
    if read_answer == 500:
        assert r.status_code == 500
    else:
        assert r.json()["status"] is False and r.json()["message"].startswith(read_answer)
    assert agent.get("/setting/tokens/refresh", params={"app": "gmail"}).json()["status"] is False
    assert agent.get("/setting/tokens/test", params={"app": "gmail"}).status_code == 500
    assert token_path(agent).read_text() == content
    assert any(m.startswith("[GMAIL] 토큰 파일 로딩 중 오류 발생: ")
               for m in agent_mod.log_messages(agent.read_log()))
    assert_no_secrets(agent)


# ---------------------------------------------------------------------------------------------
# Rules and history


def test_rules_defaults_refusals_update_and_delete(agent):
    missing = {"status": False, "message": "필수 항목이 누락되었습니다."}
    for body in ({"app": "gmail"}, {"name": "r", "app": ""}, {"name": 0, "app": "gmail"},
                 {"name": "r", "app": None}):
        assert agent.post("/setting/reminder", json=body).json() == missing
    assert agent.post("/setting/reminder", json={"name": "r", "app": "x", "trigger_on": "x"}) \
        .json()["message"] == "trigger_on은 success, error, both 중 하나여야 합니다."
    assert agent.post("/setting/reminder", json={"name": "r", "app": "x"}).json()["message"] == \
        "app은 gmail 또는 slack이어야 합니다."
    assert agent.post("/setting/reminder", json=[1]).status_code == 422
    r = agent.post("/setting/reminder", json={"name": "기본", "app": "gmail"}).json()
    assert r["status"] is True and r["message"] == "리마인더 규칙이 생성되었습니다."
    rule_id = r["rule_id"]
    (rule,) = agent.get("/setting/reminder").json()["data"]
    assert {k: rule[k] for k in ("rule_id", "name", "is_active", "trigger_on", "app",
                                 "delay_minutes", "message_template")} == \
        {"rule_id": rule_id, "name": "기본", "is_active": 1, "trigger_on": "both", "app": "gmail",
         "delay_minutes": 60, "message_template": ""}
    assert list(rule) == ["rule_id", "name", "is_active", "trigger_on", "app", "delay_minutes",
                          "message_template", "created_at", "updated_at"]
    assert agent.post("/setting/reminder", json={"name": "n", "app": "slack",
                                                 "delay_minutes": None}).status_code == 500

    assert agent.request("PUT", f"/setting/reminder/{rule_id}", json={"other": 1}).json() == \
        {"status": False, "message": "업데이트할 항목이 없습니다."}
    assert agent.request("PUT", "/setting/reminder/9999", json={"is_active": False}).json() == \
        {"status": False, "message": "리마인더 규칙을 찾을 수 없습니다."}
    assert agent.request("PUT", "/setting/reminder/abc", json={}).status_code == 422
    assert agent.request("PUT", f"/setting/reminder/{rule_id}", json={"is_active": False}).json() \
        == {"status": True, "message": "리마인더 규칙이 수정되었습니다."}
    (rule,) = agent.get("/setting/reminder").json()["data"]
    assert rule["is_active"] == 0 and rule["updated_at"] >= rule["created_at"]
    agent.request("PUT", f"/setting/reminder/{rule_id}", json={"is_active": "yes", "name": "새"})
    (rule,) = agent.get("/setting/reminder").json()["data"]
    assert rule["is_active"] == 1 and rule["name"] == "새"

    assert agent.request("DELETE", "/setting/reminder/9999").json() == \
        {"status": False, "message": "리마인더 규칙을 찾을 수 없습니다."}
    # Its pending reminders go with the rule; sent and failed ones stay, without a rule name.
    add_workflow(agent, "wf-h", "t", name="이력")
    for status in ("pending", "sent", "failed"):
        agent.query("INSERT INTO reminder (rule_id, workflow_id, log_id, app, message, "
                    "scheduled_at, status) VALUES (?, 'wf-h', 1, 'gmail', 'm', "
                    "'2030-01-01 00:00:00', ?)", rule_id, status)
    agent.query("INSERT INTO reminder (rule_id, workflow_id, log_id, app, message, scheduled_at) "
                "VALUES (?, 'gone', 2, 'gmail', 'm', '2030-01-01 00:00:00')", rule_id + 100)
    history = agent.get("/setting/reminder/history").json()
    assert history["count"] == 4
    assert [e["rule_name"] for e in history["data"]] == [None, "새", "새", "새"]
    assert [e["workflow_name"] for e in history["data"]] == [None, "이력", "이력", "이력"]
    assert list(history["data"][0]) == ["reminder_id", "rule_id", "workflow_id", "log_id", "app",
                                        "message", "scheduled_at", "sent_at", "status",
                                        "error_message", "created_at", "rule_name",
                                        "workflow_name"]
    assert agent.request("DELETE", f"/setting/reminder/{rule_id}").json() == \
        {"status": True, "message": "리마인더 규칙이 삭제되었습니다."}
    history = agent.get("/setting/reminder/history", params={"limit": 2, "offset": 1}).json()
    assert history["count"] == 2
    rest = agent.get("/setting/reminder/history").json()["data"]
    assert sorted(e["status"] for e in rest) == ["failed", "pending", "sent"]
    assert all(e["rule_name"] is None for e in rest)
    assert agent.get("/setting/reminder/history", params={"limit": "x"}).status_code == 422


# ---------------------------------------------------------------------------------------------
# From a run to a mail


def decode_mail(rec) -> email.message.Message:
    raw = rec.json["raw"]
    assert set(raw) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=")
    assert len(raw) % 4 == 0
    return email.message_from_bytes(base64.urlsafe_b64decode(raw))


def run_once(agent, central, workflow_id="wf-r", name="보고서", body="return {'ok': 1}"):
    register(agent, [worker("w-1")])
    authorize(central)
    accept_events(central)
    task(agent, "t1", body)
    add_workflow(agent, workflow_id, "t1", name=name)
    assert request_run(agent, workflow_id).json()["status"] is True
    return wait_run(agent, workflow_id)


def reminders(agent):
    cols = ["reminder_id", "rule_id", "app", "message", "status", "error_message", "sent_at",
            "scheduled_at", "created_at"]
    return [dict(zip(cols, r)) for r in agent.query(
        f"SELECT {', '.join(cols)} FROM reminder ORDER BY reminder_id")]


def test_run_reminders_mailed_within_a_tick(tokened, google, central):
    agent = tokened
    write_token(agent, utc_text(3600))
    rule = lambda **kw: agent.post("/setting/reminder", json={"app": "gmail", "delay_minutes": 0,
                                                               **kw}).json()["rule_id"]
    default_rule = rule(name="기본")
    ascii_rule = rule(name="ascii", trigger_on="success",
                      message_template="{workflow_name} ended: {status}? no - {duration_ms} ms")
    text_rule = rule(name="plain", message_template="All done")
    rule(name="on error", trigger_on="error")
    off = rule(name="off")
    agent.request("PUT", f"/setting/reminder/{off}", json={"is_active": 0})
    row = run_once(agent, central, name="report")
    sends = google.server.wait_for("/gmail/v1/users/me/messages/send", 3, timeout=15)
    wait_until(lambda: all(r["status"] == "sent" for r in reminders(agent)), 10, "all sent")
    made = reminders(agent)
    assert [r["rule_id"] for r in made] == [default_rule, ascii_rule, text_rule]
    assert all(r["sent_at"] and r["error_message"] is None for r in made)
    assert all(r["scheduled_at"] <= r["sent_at"] for r in made)

    mails = {m.get_payload(decode=True).decode(m.get_content_charset()): m
             for m in map(decode_mail, sends)}
    seconds = f"{row['duration_ms'] / 1000:.2f}"
    default_text = f"워크플로우 'report'가 ✅ 성공적으로 완료되었습니다.\n실행 시간: {seconds}초"
    ascii_text = f"report ended: 성공? no - {row['duration_ms']} ms"
    assert set(mails) == {default_text, ascii_text, "All done\r\n"} or \
        set(mails) == {default_text, ascii_text, "All done"}
    for text, m in mails.items():
        assert m["to"] == ADDRESS and "From" not in m
        subject = m["subject"]
        assert subject.startswith("=?utf-8?b?")
        assert str(email.header.make_header(email.header.decode_header(subject))) == SUBJECT
        assert m.get_content_type() == "text/plain" and m["MIME-Version"] == "1.0"
        if text.startswith("All done"):
            assert m.get_content_charset() == "us-ascii"
            assert m["Content-Transfer-Encoding"] == "7bit"
        else:
            assert m.get_content_charset() == "utf-8"
            assert m["Content-Transfer-Encoding"] == "base64"
    assert google.server.requests("/gmail/v1/users/me/profile")
    lines = agent_mod.log_messages(agent.read_log())
    assert (f"[REMINDER] create_reminders_for_workflow called: workflow_id=wf-r, "
            f"log_id={row['log_id']}, status=success") in lines
    assert "[REMINDER] Found 3 matching rules" in lines
    assert f"[REMINDER] Sent reminder {made[0]['reminder_id']} via gmail" in lines
    assert "READY >> 리마인더 처리 작업 등록 완료" in lines
    assert_no_secrets(agent)


def test_failed_deliveries_are_recorded(tokened, google, central):
    agent = tokened
    agent.post("/setting/reminder", json={"name": "s", "app": "slack", "delay_minutes": 0})
    agent.post("/setting/reminder", json={"name": "g", "app": "gmail", "delay_minutes": 0})
    agent.post("/setting/reminder", json={"name": "later", "app": "gmail", "delay_minutes": 30})
    run_once(agent, central)
    wait_until(lambda: sum(r["status"] == "failed" for r in reminders(agent)) == 2, 10,
               "two failures")
    slack, gmail, later = reminders(agent)
    assert slack["error_message"] == "Slack 연동이 아직 구현되지 않았습니다." and not slack["sent_at"]
    assert gmail["error_message"] == "Gmail 토큰이 존재하지 않습니다."
    assert later["status"] == "pending"
    scheduled = dt.datetime.strptime(later["scheduled_at"], "%Y-%m-%d %H:%M:%S")
    assert abs((scheduled - agent_mod.kst_now()).total_seconds() - 1800) < 60
    lines = agent_mod.log_messages(agent.read_log())
    assert f"[REMINDER] Failed to send reminder {slack['reminder_id']}: Slack 연동이 아직 구현되지 " \
           "않았습니다." in lines
    # An expired token is not refreshed by delivery; an unknown application is not "sent".
    write_token(agent, utc_text(-10))
    agent.query("UPDATE reminder_rule SET app = 'pigeon' WHERE name = 's'")
    agent.query("INSERT INTO reminder (rule_id, workflow_id, log_id, app, message, scheduled_at) "
                "SELECT rule_id, 'wf-r', 1, app, 'x', '2000-01-01 00:00:00' FROM reminder_rule "
                "WHERE name IN ('g', 's') ORDER BY rule_id")
    wait_until(lambda: sum(r["status"] == "failed" for r in reminders(agent)) == 4, 10,
               "four failures")
    pigeon, expired = reminders(agent)[3:]
    assert pigeon["error_message"] == "지원하지 않는 서비스입니다."
    assert expired["error_message"] == "Gmail 토큰이 유효하지 않습니다."
    assert google.server.requests("/token") == []
    assert google.server.requests("/gmail/v1/users/me/messages/send") == []


def test_invalid_delay_makes_creation_fail_whole(agent, central):
    agent.post("/setting/reminder", json={"name": "good", "app": "gmail", "delay_minutes": 5})
    agent.post("/setting/reminder", json={"name": "bad", "app": "gmail", "delay_minutes": "abc"})
    row = run_once(agent, central)
    assert row["status"] == "success"
    wait_until(lambda: any(m.startswith("Failed to create reminders: ")
                           for m in agent_mod.log_messages(agent.read_log())), 10, "the failure")
    assert reminders(agent) == []
