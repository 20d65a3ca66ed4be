"""quandrel-dev.exe under wine: the version probe, the usage errors and the
stream-json path the runner drives (init, turns, status, notifications).

Run by ctest in the windows build (which sets QUANDREL_WIN_EXE, QUANDREL_WIN_WINE
and WINEPREFIX); skipped when they are not set."""

import json
import os
import re
import subprocess

import pytest

EXE = os.environ.get("QUANDREL_WIN_EXE")
WINE = os.environ.get("QUANDREL_WIN_WINE", "wine")
pytestmark = pytest.mark.skipif(not EXE, reason="QUANDREL_WIN_EXE not set (windows build only)")

SESSION_ARGS = ["-p", "--input-format", "stream-json", "--output-format", "stream-json",
                "--permission-mode", "bypassPermissions"]


def win(path):
    """The Windows form of a Linux path under wine's Z: drive."""
    return "Z:" + str(path).replace("/", "\\")


def run(args, stdin=b"", env=None):
    full = dict(os.environ, WINEDEBUG="-all", **(env or {}))
    return subprocess.run([WINE, EXE, *args], input=stdin, capture_output=True, env=full, timeout=120)


def lines(stdout):
    return [json.loads(l) for l in stdout.decode("utf-8").split("\n") if l.strip()]


def test_version_probe_prints_a_version_of_at_least_6_18_0():
    for env, want in (({}, "6.20.1"), ({"QUANDREL_DEV_VERSION": "6.18.0"}, "6.18.0")):
        p = run(["--version"], env=env)
        assert p.returncode == 0, p.stderr
        m = re.search(rb"(\d+)\.(\d+)\.(\d+)", p.stdout)
        assert m and m.group(0).decode() == want, p.stdout
        assert tuple(map(int, m.groups())) >= (6, 18, 0)


@pytest.mark.parametrize("args,problem", [
    (SESSION_ARGS[1:] + ["--workdir", "C:\\"], "need -p"),
    (["-p", "--input-format", "text", "--output-format", "stream-json", "--workdir", "C:\\",
      "--permission-mode", "x"], "--input-format must be stream-json"),
    (SESSION_ARGS, "--workdir is required"),
    (SESSION_ARGS[:-2] + ["--workdir", "C:\\"], "--permission-mode is required"),
    (SESSION_ARGS + ["--workdir", "C:\\", "--model", "a", "--model", "b"], "given twice"),
    (SESSION_ARGS + ["--workdir", "C:\\", "--allowedTools", "--model", "m"], "at least one tool"),
])
def test_malformed_launch_exits_2_with_a_usage_line(args, problem):
    p = run(args)
    assert p.returncode == 2
    assert p.stdout == b""
    assert b"quandrel-dev: usage: " in p.stderr and problem.encode() in p.stderr, p.stderr


@pytest.fixture
def layout(tmp_path):
    work = tmp_path / "work"
    (work / "sub dir").mkdir(parents=True)
    (work / "notes 中文.txt").write_text("x")
    shared = tmp_path / "shared"
    skills = work / ".quandrel" / "skills"
    (skills / "review").mkdir(parents=True)
    (skills / "review" / "SKILL.md").write_text("---\ndescription: Reviews code\n---\nReview it.\n")
    shared.mkdir()
    mcp = shared / "mcp_config.json"
    mcp.write_text(json.dumps({"mcpServers": {"team": {"url": "http://127.0.0.2:1/mcp"},
                                              "off": {"url": "http://127.0.0.2:2", "disabled": True}}}))
    env = {"QUANDREL_CONFIG_DIR": win(shared), "QUANDREL_WORKSPACE_CONFIG_DIR": win(work / ".quandrel"),
           "QUANDREL_SKILLS_DIRS": win(skills), "QUANDREL_MCP_CONFIG": win(mcp)}
    return work, env


def session(layout, messages, extra_args=()):
    work, env = layout
    stdin = "".join((m if isinstance(m, str) else json.dumps(m, ensure_ascii=False)) + "\r\n"
                    for m in messages).encode()
    p = run(SESSION_ARGS + ["--workdir", win(work), *extra_args], stdin=stdin, env=env)
    assert p.returncode == 0, p.stderr
    return lines(p.stdout), p.stderr.decode("utf-8", "replace")


def user(text, **extra):
    return {"type": "user", "message": {"role": "user", "content": text}, **extra}


def turns(events):
    """The events after init, cut after each result or error."""
    out, cur = [], []
    for e in events[1:]:
        cur.append(e)
        if e["type"] in ("result", "error"):
            out.append(cur)
            cur = []
    return out, cur


def test_handshake_echoes_the_given_paths_and_offers_the_team_tools(layout):
    work, env = layout
    events, _ = session(layout, [], ["--session-id", "abc-1", "--disallowedTools", "WebFetch", "Bash"])
    init = events[0]
    assert (init["type"], init["subtype"], init["session_id"]) == ("system", "init", "abc-1")
    assert init["config_paths"] == {"shared_config_dir": env["QUANDREL_CONFIG_DIR"],
                                    "workspace_config_dir": env["QUANDREL_WORKSPACE_CONFIG_DIR"],
                                    "mcp_config": env["QUANDREL_MCP_CONFIG"],
                                    "skills_dirs": [env["QUANDREL_SKILLS_DIRS"]]}
    assert init["capabilities"] == {"notification_channel": "stream-json-notification-v1",
                                    "status_channel": "stream-json-status-v1",
                                    "skill_load_channel": "stream-json-skill-load-v1",
                                    "configurable_paths": True}
    assert [t for t in init["tools"] if t.startswith("team_")] == [
        "team_ask_user", "team_send_message", "team_list_members"]
    assert "WebFetch" not in init["tools"] and "Bash" not in init["tools"] and "LS" in init["tools"]
    assert init["mcp_servers"] == [{"name": "team", "status": "connected"}]
    assert init["skills"] == ["review"] and init["workdir"] == win(work)
    assert len(events) == 1  # nothing more without input; end of input ends it with 0


def test_each_message_runs_one_turn_ending_in_exactly_one_result(layout):
    work, _ = layout
    events, stderr = session(layout, [
        user("first 中文 <b>"),
        {"type": "control", "action": "notification",
         "notification": {"items": [{"delivery_id": "d-7", "content": "build is green"}]}},
        {"type": "control", "action": "status", "request_id": "status_1"},
        user([{"type": "text", "text": "second"}], load_skill="  review "),
        user("", load_skill="missing"),
        "not json",
        "[1, 2]",
        user(""),
    ])
    done, rest = turns(events)
    assert rest == []
    assert len(done) == 4  # three turns (the status reply joins the second), the refused message
    first, status_and_second, missing, refused = done[0], done[1], done[2], done[3:]
    sid = events[0]["session_id"]

    assert [e["type"] for e in first] == ["progress", "assistant", "tool_use", "tool_result",
                                          "assistant", "result"]
    use, res, final, result = first[2], first[3], first[4], first[5]
    assert use["name"] == "LS" and use["input"] == {"path": win(work)}
    assert res["tool_use_id"] == use["id"] and res["is_error"] is False
    assert res["content"].split("\n") == sorted([".quandrel", "notes 中文.txt", "sub dir"])
    assert result["subtype"] == "success" and result["is_error"] is False
    assert result["result"] == final["message"]["content"][0]["text"]
    assert result["result"].startswith("You said: first 中文 <b>\n")
    assert f"Turn 1 of session {sid}." in result["result"]
    assert all(e["session_id"] == sid for e in first)
    assert result["usage"]["cache_creation_input_tokens"] == 1024

    status = status_and_second[0]
    assert status["type"] == "status" and status["request_id"] == "status_1"
    assert status["busy"] is False and status["turns_completed"] == 1
    assert status["pending_notifications"] == 1
    second = status_and_second[1:]
    kinds = [e["type"] for e in second]
    assert kinds[-1] == "result" and kinds.count("result") == 1
    skill_use = next(e for e in second if e["type"] == "tool_use")
    assert skill_use["name"] == "Skill" and skill_use["input"] == {"skill": "review"}
    skill_res = next(e for e in second if e["type"] == "tool_result")
    assert "Review it." in skill_res["content"]
    texts = [e["message"]["content"][0]["text"] for e in second if e["type"] == "assistant"]
    assert "Noted notification d-7: build is green." in texts
    assert "Turn 2 of session" in second[-1]["result"]
    assert "Notifications received during this turn: d-7" in second[-1]["result"]

    assert missing[-1]["subtype"] == "error_during_execution" and missing[-1]["is_error"] is True
    assert missing[-1]["result"].startswith("Skill missing not found in ")
    assert refused == [[{"type": "error", "session_id": sid,
                         "error": {"type": "invalid_request", "message": "empty user message"}}]]
    assert "stdin line is not JSON: not json" in stderr
    assert "stdin line is not a JSON object: [1, 2]" in stderr


def test_partial_messages_stream_deltas_before_each_assistant_message(layout):
    events, _ = session(layout, [user("hi")], ["--include-partial-messages"])
    kinds = [e["type"] for e in events[1:]]
    assert kinds.count("result") == 1
    for i, kind in enumerate(kinds):
        if kind == "assistant":
            assert kinds[i - 1] == "assistant_delta"
    final = events[-2]
    deltas = [e["delta"]["text"] for e in events if e["type"] == "assistant_delta"
              and e["message_id"] == final["message"]["id"]]
    assert "".join(deltas) == final["message"]["content"][0]["text"]
