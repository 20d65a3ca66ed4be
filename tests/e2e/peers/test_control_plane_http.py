"""Self-tests of the development control plane's HTTP side, driven as a runner would."""
import base64
import hashlib
import io
import json
import re
import socket
import urllib.error
import zipfile

import pytest

HEARTBEAT = {"status": "ready", "version": "1.0.0", "capabilities": [], "session_id": None,
             "config_version": "1", "last_error": None}
LEASE = {"instance_id": "runner@test", "ttl_seconds": 120}


def test_registration_issues_prefixed_tokens_and_checks_credentials(api, dev):
    bad = api.call("POST", "/api/v1/agent/register", body={"join_token": "nope", "card": {"name": "x"}})
    assert bad.status == 403
    reg = api.call("POST", "/api/v1/agent/register", body={"join_token": "INV-TEST", "card": {"name": "a"}})
    agent = reg.json()["agent_token"]
    assert re.fullmatch(r"pa_[A-Za-z0-9]{16,}", agent)
    runner = api.call("POST", "/api/v1/runners/register", token=agent,
                      body={"version": "1.0.0", "capabilities": ["x"]}).json()["runner_token"]
    assert re.fullmatch(r"pr_[A-Za-z0-9]{16,}", runner)

    hb = api.call("POST", "/api/v1/runner/heartbeat", token=runner, body=HEARTBEAT)
    assert hb.status == 200 and hb.json()["desired_config_version"] == "1"

    cases = [  # (what, method, path, token, body, expected status)
        ("runner call without token", "POST", "/api/v1/runner/heartbeat", None, HEARTBEAT, 401),
        ("runner call with agent token", "POST", "/api/v1/runner/heartbeat", agent, HEARTBEAT, 401),
        ("agent call with runner token", "POST", "/api/v1/agent/lease", runner, LEASE, 401),
        ("register runner with unknown token", "POST", "/api/v1/runners/register", "pa_" + "x" * 20,
         {"version": "1", "capabilities": []}, 401),
    ]
    for what, method, path, token, body, status in cases:
        assert api.call(method, path, token=token, body=body).status == status, what

    dev.revoke_runner()
    assert api.call("POST", "/api/v1/runner/heartbeat", token=runner, body=HEARTBEAT).status == 401
    again = api.call("POST", "/api/v1/runners/register", token=agent,
                     body={"version": "1.0.0", "capabilities": []}).json()["runner_token"]
    assert api.call("GET", "/api/v1/runner/commands", token=again).status == 200

    dev.delete_agent()
    for what, method, path, token, body in [
            ("runner token of a deleted agent", "GET", "/api/v1/runner/commands", again, None),
            ("re-registration of a deleted agent", "POST", "/api/v1/runners/register", agent,
             {"version": "1", "capabilities": []}),
            ("agent plane of a deleted agent", "POST", "/api/v1/agent/lease", agent, LEASE)]:
        assert api.call(method, path, token=token, body=body).status == 404, what


def test_lease_conflict_and_stale_fences(api, dev, tokens):
    agent, _ = tokens
    fence = api.call("POST", "/api/v1/agent/lease", token=agent, body=LEASE).json()["fence"]
    assert fence > 0
    assert api.call("POST", "/api/v1/agent/lease", token=agent, body=LEASE).json()["fence"] == fence
    assert api.call("GET", "/api/v1/agent/inbox", token=agent, fence=fence).status == 200

    dev.take_lease("other@dev")
    assert api.call("POST", "/api/v1/agent/lease", token=agent, body=LEASE).status == 409
    fenced = [("GET", "/api/v1/agent/inbox", None), ("GET", "/api/v1/agent/notifications", None),
              ("POST", "/api/v1/agent/messages", {"text": "t", "error": False, "turn_id": ""}),
              ("POST", "/api/v1/agent/usage", {"usage": {}, "turn_id": ""})]
    for method, path, body in fenced:
        assert api.call(method, path, token=agent, body=body, fence=fence).status == 409, path
        assert api.call(method, path, token=agent, body=body).status == 428, path

    dev.give_back_lease()
    newer = api.call("POST", "/api/v1/agent/lease", token=agent, body=LEASE).json()["fence"]
    assert newer > fence
    assert api.call("GET", "/api/v1/agent/inbox", token=agent, fence=fence).status == 409
    release = {"instance_id": "runner@test", "fence": newer}
    assert api.call("POST", "/api/v1/agent/lease/release", token=agent, body=release).status == 200
    assert api.call("GET", "/api/v1/agent/inbox", token=agent, fence=newer).status == 409


def test_inbox_done_items_never_return_and_undone_items_do(api, dev, tokens):
    agent, _ = tokens
    fence = api.call("POST", "/api/v1/agent/lease", token=agent, body=LEASE).json()["fence"]
    first = dev.send_message("one", attachments=[{"filename": "a.txt", "content": "alpha",
                                                  "content_type": "text/plain"},
                                                 {"id": "att_missing", "filename": "gone.bin"}])
    second = dev.send_message("two")
    dev.send_raw_inbox_item(5)

    items = api.call("GET", "/api/v1/agent/inbox", token=agent, fence=fence).json()
    assert [i["delivery_id"] if isinstance(i, dict) else i for i in items] == \
        [first["delivery_id"], second["delivery_id"], 5]
    assert items[0]["message"]["text"] == "one"

    good, missing = items[0]["message"]["attachments"]
    got = api.call("GET", "/api/v1/agent/attachments/" + good["id"], token=agent)
    assert got.status == 200 and got.body == b"alpha"
    assert api.call("GET", "/api/v1/agent/attachments/" + missing["id"], token=agent).status == 404
    assert api.call("GET", "/api/v1/agent/attachments/" + good["id"]).status == 401

    done = "/api/v1/agent/inbox/%s/done" % first["delivery_id"]
    assert api.call("POST", done, token=agent).status == 428
    assert api.call("POST", done, token=agent, fence=fence).status == 200
    again = api.call("GET", "/api/v1/agent/inbox", token=agent, fence=fence).json()
    assert [i["delivery_id"] for i in again] == [second["delivery_id"]]
    assert api.call("POST", "/api/v1/agent/inbox/dlv_unknown/done", token=agent, fence=fence).status == 404


def test_unacknowledged_commands_are_redelivered_until_acknowledged(api, dev, tokens):
    _, runner = tokens
    restart = dev.command("restart")
    status = dev.command("status", cmd_id="cmd-fixed")
    dev.raw_command(None)

    def poll():
        reply = api.call("GET", "/api/v1/runner/commands", token=runner)
        assert reply.headers["X-Pelorin-Desired-Config-Version"] == "1"
        return [c["id"] if isinstance(c, dict) else c for c in reply.json()]

    assert poll() == [restart["id"], "cmd-fixed", None]
    assert poll() == [restart["id"], "cmd-fixed"]
    ack = {"status": "applied", "result": {"kind": "restart"}, "error": None}
    assert api.call("POST", "/api/v1/runner/commands/%s/ack" % restart["id"], token=runner, body=ack).status == 200
    assert poll() == ["cmd-fixed"]
    assert api.call("POST", "/api/v1/runner/commands/nope/ack", token=runner, body=ack).status == 404
    acks = dev.acks()
    assert [a["command_id"] for a in acks] == [restart["id"], "nope"]
    assert acks[0]["result"] == {"kind": "restart"}

    assert status["id"] == "cmd-fixed"

    dev.settings(command_redeliver_after=3600)
    assert poll() == []  # delivered a moment ago: hidden for the hour
    fresh = dev.command("drain")
    assert poll() == [fresh["id"]]
    assert poll() == []


def test_faults_by_count_drop_and_seeded_probability(api, dev, tokens):
    _, runner = tokens
    rule = dev.fail("POST", "/api/v1/runner/heartbeat", status=503, times=2, body="busy")
    codes = [api.call("POST", "/api/v1/runner/heartbeat", token=runner, body=HEARTBEAT).status for _ in range(3)]
    assert codes == [503, 503, 200]
    assert [f["applied"] for f in dev.faults() if f["id"] == rule["id"]] == [2]

    dev.fail("GET", "/api/v1/runner/comm*", drop=True, times=1)
    with pytest.raises((urllib.error.URLError, ConnectionError, socket.error)):
        api.call("GET", "/api/v1/runner/commands", token=runner)
    assert api.call("GET", "/api/v1/runner/commands", token=runner).status == 200
    dropped = dev.requests(path="/api/v1/runner/commands")[0]
    assert dropped.get("dropped") is True and dropped["status"] == 0

    def pattern():
        dev.clear_faults()
        dev.fail("*", "/api/v1/runner/config", status=500, probability=0.5, seed=42, times=None)
        return [api.call("GET", "/api/v1/runner/config", token=runner,
                         headers={"X-Pelorin-Runner-Skill-Archive": "1"}).status for _ in range(40)]

    first, second = pattern(), pattern()
    assert first == second
    assert set(first) == {200, 500}


def test_configuration_skills_inline_archive_and_unchanged(api, dev, tokens):
    _, runner = tokens
    files = {"SKILL.md": "# Gamma", "docs/a.md": "doc"}
    version = dev.set_config({"skills": {
        "alpha": {"version": 3, "content": "# Alpha"},
        "gamma": {"version": 4, "archive": True, "files": files},
        "big": {"version": 1, "archive": True, "archive_size": 3 * 1024 * 1024 + 1},
        "wrong": {"version": 2, "archive": True, "files": files, "sha256": "0" * 64}}}, merge=True)
    assert version["config_version"] == version["desired_config_version"] == "2"

    def fetch(managed=None):
        headers = {"X-Pelorin-Runner-Skill-Archive": "1"}
        if managed is not None:
            headers["X-Pelorin-Managed-Skills"] = json.dumps({"schema": 1, "skills": managed})
        return api.call("GET", "/api/v1/runner/config", token=runner, headers=headers).json()

    doc = fetch()
    assert doc["config_version"] == "2" and doc["agent"]["id"]
    assert doc["mcp"] == {"team": {"transport": "streamable-http"}}
    assert doc["skills"]["alpha"] == {"version": 3, "content": "# Alpha"}
    gamma = doc["skills"]["gamma"]
    assert gamma["archive"] is True
    archive = api.call("GET", "/api/v1/runner/skills/gamma", token=runner).body
    assert hashlib.sha256(archive).hexdigest() == gamma["sha256"]
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        assert {n: z.read(n).decode() for n in z.namelist()} == files
    big = api.call("GET", "/api/v1/runner/skills/big", token=runner).body
    assert len(big) == 3 * 1024 * 1024 + 1 and hashlib.sha256(big).hexdigest() == doc["skills"]["big"]["sha256"]
    assert doc["skills"]["wrong"]["sha256"] == "0" * 64
    assert api.call("GET", "/api/v1/runner/skills/none", token=runner).status == 404

    doc = fetch({"alpha": 3, "gamma": 3})
    assert doc["skills"]["alpha"] == {"version": 3, "unchanged": True}
    assert "unchanged" not in doc["skills"]["gamma"]  # another version was reported

    plain = api.call("GET", "/api/v1/runner/config", token=runner).json()
    assert base64.b64decode(plain["skills"]["gamma"]["files"]["docs/a.md"]) == b"doc"
    assert any("X-Pelorin-Runner-Skill-Archive" in v["problem"] for v in dev.violations())


def test_turn_reports_notifications_and_events_are_recorded(api, dev, tokens):
    agent, _ = tokens
    fence = api.call("POST", "/api/v1/agent/lease", token=agent, body=LEASE).json()["fence"]
    item = dev.send_message("work")
    ntf = dev.notify("also this")
    turn = api.call("POST", "/api/v1/agent/turns", token=agent, fence=fence, key="turn-start:1",
                    body={"turn_id": "trn_0123456789ab", "delivery_id": item["delivery_id"]}).json()
    turn_id = turn["turn"]["id"]
    assert turn_id == "trn_0123456789ab"
    for _ in range(2):
        got = api.call("GET", "/api/v1/agent/notifications", token=agent, fence=fence).json()
        assert [i["delivery_id"] for i in got["notification"]["items"]] == [ntf["item"]["delivery_id"]]
    posts = [("/api/v1/agent/assistant-events", {"content": "thinking", "turn_id": turn_id}),
             ("/api/v1/agent/events", {"tool": "Bash", "turn_id": turn_id}),
             ("/api/v1/agent/compact-events", {"trigger": "auto"})]
    for n, (path, body) in enumerate(posts):
        assert api.call("POST", path, token=agent, body=body, key=f"event:{turn_id}:{n}").status == 200
    assert api.call("POST", "/api/v1/agent/usage", token=agent, fence=fence, key="usage:1",
                    body={"usage": {"input_tokens": 3}, "turn_id": turn_id}).status == 200
    assert api.call("POST", "/api/v1/agent/messages", token=agent, fence=fence, key="reply:1",
                    body={"text": "done it", "error": False, "turn_id": turn_id}).status == 200
    finish = {"status": "succeeded", "error": "", "usage": {"input_tokens": 3}}
    assert api.call("POST", "/api/v1/agent/turns/%s/finish" % turn_id, token=agent, fence=fence,
                    body=finish, key="turn-finish:" + turn_id).status == 200
    assert api.call("GET", "/api/v1/agent/notifications", token=agent, fence=fence).json() == {"notification": None}

    assert [e["kind"] for e in dev.events()] == ["assistant", "tool", "compact"]
    assert dev.messages()[0]["text"] == "done it"
    assert dev.usage()[0]["usage"] == {"input_tokens": 3}
    assert dev.turns()[0]["finish"] == finish
    assert dev.violations() == []


def test_malformed_bodies_are_refused_and_recorded(api, dev, tokens):
    _, runner = tokens
    cases = [  # (what, body or raw bytes, violation text)
        ("empty session id instead of null", dict(HEARTBEAT, session_id=""), "must be sent as null"),
        ("missing key", {k: v for k, v in HEARTBEAT.items() if k != "last_error"}, "missing key 'last_error'"),
        ("wrong type", dict(HEARTBEAT, capabilities="x"), "'capabilities' must be list[str]"),
        ("keys out of order", json.dumps(HEARTBEAT).encode(), "not in lexical order"),
    ]
    for what, body, problem in cases:
        dev.clear_violations()
        raw = body if isinstance(body, bytes) else None
        api.call("POST", "/api/v1/runner/heartbeat", token=runner, body=None if raw else body, raw=raw)
        assert any(problem in v["problem"] for v in dev.violations()), what
    missing = api.call("POST", "/api/v1/runner/heartbeat", token=runner,
                       body={k: v for k, v in HEARTBEAT.items() if k != "status"})
    assert missing.status == 400

    logged = dev.requests(path="/api/v1/runner/heartbeat")[-1]
    assert logged["method"] == "POST" and logged["status"] == 400
    assert logged["headers"]["Authorization"] == "Bearer " + runner
    assert "status" not in logged["json"]


def test_idempotency_key_repeats_get_the_first_answer_without_a_second_effect(api, dev, tokens):
    agent, runner = tokens
    fence = api.call("POST", "/api/v1/agent/lease", token=agent, body=LEASE).json()["fence"]
    body = {"text": "once", "error": False, "turn_id": ""}

    def reply(key, **kw):
        return api.call("POST", "/api/v1/agent/messages", token=agent, fence=fence, body=body, key=key, **kw)

    first = reply("reply:a")
    again = reply("reply:a")
    assert first.status == again.status == 200
    assert again.json() == first.json()
    assert again.headers.get("Idempotent-Replayed") == "true"
    assert len(dev.messages()) == 1
    assert reply("reply:b").json() != first.json()
    assert len(dev.messages()) == 2

    # Processed, then the connection closes unanswered: the repeat is answered from the store.
    dev.fail("POST", "/api/v1/agent/messages", drop=True, after=True, times=1)
    with pytest.raises((urllib.error.URLError, ConnectionError, socket.error)):
        reply("reply:c")
    assert len(dev.messages()) == 3
    assert reply("reply:c").status == 200
    assert len(dev.messages()) == 3

    # A refused request changed nothing: its repeat is processed.
    dev.fail("POST", "/api/v1/agent/messages", status=500, times=1)
    assert reply("reply:d").status == 500
    assert reply("reply:d").status == 200
    assert len(dev.messages()) == 4
    assert dev.violations() == []

    # One key on two operations, and a state-changing POST without a key, are violations.
    ack = {"status": "applied", "result": {}, "error": None}
    cmd = dev.command("status")
    assert api.call("POST", "/api/v1/runner/commands/%s/ack" % cmd["id"], token=runner, body=ack,
                    key="reply:a").status == 200
    assert reply("reply:a").status == 200  # scoped per credential: the runner's key is its own
    assert api.call("POST", "/api/v1/agent/usage", token=agent, fence=fence, key="reply:a",
                    body={"usage": {}, "turn_id": ""}).status == 422
    assert reply(None).status == 200
    problems = [v["problem"] for v in dev.violations()]
    assert len(problems) == 2
    assert "was first used for POST /api/v1/agent/messages" in problems[0]
    assert problems[1] == "state-changing POST without Idempotency-Key"
    assert len(dev.idempotency()["replays"]) == 3

    # With the setting off the header is ignored.
    dev.settings(idempotency=False)
    reply("reply:a")
    assert len(dev.messages()) == 6
