"""Self-tests of the development Quandrel CLI, driven over pipes like the runner drives it."""

import json
import os
import signal
import subprocess
import time

import pytest

import mcp_stub
from quandrel_pipe import SCRIPT, WAIT, Peer, clean_env

CAPS = {"notification_channel": "stream-json-notification-v1", "status_channel": "stream-json-status-v1",
        "skill_load_channel": "stream-json-skill-load-v1", "configurable_paths": True}


@pytest.fixture
def setup(tmp_path):
    """A working directory with three files and the four paths the runner hands over."""
    work = tmp_path / "work"
    (work / ".quandrel" / "skills" / "review").mkdir(parents=True)
    (work / ".quandrel" / "skills" / "review" / "SKILL.md").write_text(
        "---\nname: review\ndescription: Reviews a change\n---\n# Review\n")
    for name in ("alpha.txt", "beta.md", "gamma"):
        (work / name).write_text(name)
    shared = tmp_path / "shared"
    shared.mkdir()
    mcp = shared / "mcp_config.json"
    mcp.write_text(json.dumps({"mcpServers": {"team": {"transport": "streamable-http",
                                                       "url": "http://127.0.0.2:9/mcp/",
                                                       "headers": {"Authorization": "Bearer x"},
                                                       "disabled": False}}}))
    env = dict(QUANDREL_CONFIG_DIR=shared, QUANDREL_WORKSPACE_CONFIG_DIR=work / ".quandrel",
               QUANDREL_SKILLS_DIRS=work / ".quandrel" / "skills", QUANDREL_MCP_CONFIG=mcp,
               QUANDREL_DEV_LOG=tmp_path / "dev.log")
    return work, env, tmp_path / "dev.log"


@pytest.fixture
def start(setup):
    peers = []

    def start_peer(*args, **env):
        work, base, _ = setup
        peer = Peer(work, clean_env(**{**base, **env}), args)
        peers.append(peer)
        return peer
    yield start_peer
    for peer in peers:
        peer.close()


def read_log(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("env,expected,code", [
    ({}, "6.20.1", 0),
    ({"QUANDREL_DEV_VERSION": "7.0.3"}, "7.0.3", 0),
    ({"QUANDREL_DEV_SCENARIO": "version_fail"}, "6.20.1", 1),
])
def test_version_probe(env, expected, code):
    done = subprocess.run([str(SCRIPT), "--version"], env=clean_env(**env), capture_output=True, timeout=WAIT)
    assert (done.returncode, expected in done.stdout.decode()) == (code, True), (env, done)


def test_init_announces_channels_and_echoes_the_given_paths(start, setup):
    work, env, log = setup
    peer = start("--model", "m-1", "--allowedTools", "Read", "team_ask_user", "--disallowedTools", "WebFetch")
    init = peer.event()
    assert (init["type"], init["subtype"]) == ("system", "init")
    assert init["capabilities"] == CAPS
    assert init["config_paths"] == {"shared_config_dir": str(env["QUANDREL_CONFIG_DIR"]),
                                    "workspace_config_dir": str(env["QUANDREL_WORKSPACE_CONFIG_DIR"]),
                                    "mcp_config": str(env["QUANDREL_MCP_CONFIG"]),
                                    "skills_dirs": [str(env["QUANDREL_SKILLS_DIRS"])]}
    assert [t for t in init["tools"] if t.startswith("team_")], init["tools"]
    assert "WebFetch" not in init["tools"] and init["model"] == "m-1" and init["skills"] == ["review"]
    assert init["session_id"] and init["version"] == "6.20.1"
    start_record = next(r for r in read_log(log) if r["kind"] == "start")
    assert start_record["options"]["allowed_tools"] == ["Read", "team_ask_user"]
    assert start_record["env"]["QUANDREL_MCP_CONFIG"] == str(env["QUANDREL_MCP_CONFIG"])
    assert "Bearer x" not in log.read_text()


def test_no_team_tools_without_a_team_server(start, setup):
    _, env, _ = setup
    env["QUANDREL_MCP_CONFIG"].write_text(json.dumps({"mcpServers": {"docs": {"url": "http://127.0.0.2:9/"}}}))
    assert not [t for t in start().event()["tools"] if t.startswith("team_")]


def test_turn_lists_the_workdir_through_a_tool_and_ends_with_one_result(start, setup):
    work, _, log = setup
    peer = start()
    peer.event()
    peer.user("hello there, your task: nothing")
    events = peer.until("result")
    kinds = [e["type"] for e in events]
    assert "control_request" not in kinds  # "task:" is not an ask-user directive
    assert kinds.index("assistant") < kinds.index("tool_use") < kinds.index("tool_result"), kinds
    use = next(e for e in events if e["type"] == "tool_use")
    result = next(e for e in events if e["type"] == "tool_result")
    assert result["tool_use_id"] == use["id"] and result["is_error"] is False
    assert result["content"].split("\n") == sorted(os.listdir(work))
    final = events[-1]
    assert final["subtype"] == "success" and final["is_error"] is False
    assert "You said: hello there, your task: nothing" in final["result"] and "alpha.txt" in final["result"]
    assert events[-2]["type"] == "assistant" and events[-2]["message"]["content"][0]["text"] == final["result"]
    assert all(isinstance(final["usage"][k], int) and final["usage"][k] >= 0
               for k in ("input_tokens", "output_tokens")) and final["usage"]["input_tokens"] > 0
    # Nothing follows the result: the next object is the answer to this status query.
    peer.send({"type": "control", "action": "status", "request_id": "status_1"})
    status = peer.event()
    assert (status["type"], status["request_id"], status["busy"], status["turns_completed"]) == \
        ("status", "status_1", False, 1)
    stdin = [r["line"] for r in read_log(log) if r["kind"] == "stdin"]
    assert json.loads(stdin[0])["message"]["content"] == "hello there, your task: nothing"


def test_resume_continues_the_conversation(start):
    first = start()
    sid = first.event()["session_id"]
    first.user("one")
    assert "Turn 1 of session" in first.until("result")[-1]["result"]
    first.proc.stdin.close()
    assert first.wait() == 0
    second = start("--session-id", sid)
    init = second.event()
    assert (init["session_id"], init["resumed"]) == (sid, True)
    # A leftover CLI is recognised by its command line: the arguments stay visible.
    with open(f"/proc/{second.proc.pid}/cmdline", "rb") as f:
        fields = f.read().decode().split("\0")
    assert str(SCRIPT) in fields and fields[fields.index("--session-id") + 1] == sid
    second.user("two")
    assert f"Turn 2 of session {sid}" in second.until("result")[-1]["result"]


@pytest.mark.parametrize("skill,text,is_error,needle", [
    ("review", "", False, "Skill loaded: review (Reviews a change)"),
    ("  review ", "and then list", False, "The working directory holds"),
    ("missing", "", True, "Skill missing not found"),
])
def test_load_skill(start, skill, text, is_error, needle):
    peer = start()
    peer.event()
    peer.user(text, load_skill=skill)
    events = peer.until("result")
    assert events[-1]["is_error"] is is_error and needle in events[-1]["result"], events[-1]
    assert any(e["type"] == "tool_use" and e["name"] == "Skill" for e in events)


def test_status_mid_turn_then_interrupt_cancels_the_turn(start):
    peer = start()
    peer.event()
    peer.user("work slowly scenario:slow_tool=600")
    use = next(e for e in iter(peer.event, None) if e["type"] == "tool_use")
    peer.send({"type": "control", "action": "status", "request_id": "status_7"})
    status = peer.event()
    assert (status["type"], status["request_id"], status["busy"]) == ("status", "status_7", True)
    assert status["turn"]["pending_tools"] == ["LS"]
    peer.send({"type": "control", "action": "interrupt"})
    events = peer.until("result")
    assert events[0]["type"] == "tool_result" and events[0]["tool_use_id"] == use["id"] and events[0]["is_error"]
    assert events[-1]["subtype"] == "cancelled" and "usage" in events[-1]


@pytest.mark.parametrize("form,expected", [("text", ["red", "blue"]),
                                           ("objects", [{"content": "red", "id": "1"},
                                                        {"content": "blue", "id": "2"}])])
def test_ask_user_round_trip(start, form, expected):
    peer = start(QUANDREL_DEV_ASK_OPTIONS_FORM=form)
    peer.event()
    peer.user("pick ask: Which colour? options: red | blue")
    request = peer.until("control_request")[-1]
    assert (request["subtype"], request["question"], request["options"]) == ("ask_user", "Which colour?", expected)
    # An answer to another request is not taken for this one.
    peer.send({"type": "control_response", "request_id": "other", "response": {"choice": "wrong"}})
    peer.stderr_until("control_response for no waiting request")
    peer.send({"type": "control_response", "request_id": request["request_id"],
               "response": {"choice": "问题已转交给用户", "custom": True}})
    final = peer.until("result")[-1]
    assert "User answered: 问题已转交给用户" in final["result"] and "wrong" not in final["result"]


def test_notification_mid_turn_is_mentioned(start):
    peer = start()
    peer.event()
    peer.user("wait scenario:await_notification=600")
    next(e for e in iter(peer.event, None) if e["type"] == "tool_use" and e["name"] == "Monitor")
    peer.send({"type": "control", "action": "notification",
               "notification": {"items": [{"delivery_id": "dlv_9", "content": "stop soon"}]}})
    events = peer.until("result")
    assert any("Noted notification dlv_9: stop soon" in e["message"]["content"][0]["text"]
               for e in events if e["type"] == "assistant")
    assert "Notifications received during this turn: dlv_9" in events[-1]["result"]


@pytest.mark.parametrize("scenario,check", [
    ("wrong_first_event", lambda first, second: first["subtype"] == "ready" and second["subtype"] == "init"),
    ("status_before_init", lambda first, second: first["type"] == "status" and second["subtype"] == "init"),
    ("no_capabilities", lambda first, _: "capabilities" not in first),
    ("missing_capabilities", lambda first, _: first["capabilities"] == {
        "notification_channel": "stream-json-notification-v1", "configurable_paths": True}),
    ("no_configurable_paths", lambda first, _: first["capabilities"]["configurable_paths"] is False),
    ("wrong_paths", lambda first, _: first["config_paths"]["mcp_config"].startswith("/nonexistent/")),
    ("no_team_tools", lambda first, _: not [t for t in first["tools"] if t.startswith("team_")]),
])
def test_handshake_scenarios(start, scenario, check):
    peer = start(QUANDREL_DEV_SCENARIO=scenario)
    assert check(peer.event(), peer.event() if scenario in ("wrong_first_event", "status_before_init") else None), \
        scenario


def test_garbage_lines_come_before_init_and_between_turn_events(start):
    peer = start(QUANDREL_DEV_SCENARIO="garbage")
    lines = []
    while True:
        line = peer.raw()
        lines.append(line)
        if line.startswith(b'{"type":"system","subtype":"init"'):
            break
    assert len(lines) > 5
    peer.user("hi")
    events, junk = [], 0
    while not events or events[-1]["type"] != "result":
        try:
            obj = json.loads(peer.raw().decode("utf-8"))
        except ValueError:
            obj = None
        if isinstance(obj, dict):
            events.append(obj)
        else:
            junk += 1
    assert junk >= len(events) // 2 and [e["type"] for e in events].count("result") == 1


@pytest.mark.parametrize("scenario,code,stdout_lines", [
    ("exit_before_init", 2, 0),
    ("init_then_exit", 0, 1),
    ("no_init", 0, 0),   # silent even when asked for its status; ends at end of input
])
def test_startup_without_a_usable_session(start, scenario, code, stdout_lines):
    peer = start(QUANDREL_DEV_SCENARIO=scenario)
    if scenario == "no_init":
        peer.stderr_until("holding back the init event")
        peer.send({"type": "control", "action": "status", "request_id": "status_1"})
        peer.stderr_until("message before init; ignored")
        peer.proc.stdin.close()
    assert peer.wait() == code
    assert len(list(iter(peer.raw, None))) == stdout_lines


def test_crash_mid_turn_exits_nonzero_without_result(start):
    peer = start()
    peer.event()
    peer.user("go scenario:crash=5")
    events = list(iter(peer.event, None))
    assert peer.wait() == 5
    assert "tool_use" in [e["type"] for e in events] and "result" not in [e["type"] for e in events]


def test_end_of_input(start):
    peer = start()
    peer.event()
    peer.proc.stdin.close()
    assert peer.wait() == 0
    stubborn = start(QUANDREL_DEV_SCENARIO="ignore_eof")
    stubborn.event()
    stubborn.proc.stdin.close()
    stubborn.stderr_until("end of input ignored")
    assert stubborn.proc.poll() is None


def test_children_belong_to_the_process_group(start):
    peer = start(QUANDREL_DEV_SCENARIO="children=2")
    pids = peer.event()["dev_children"]
    assert len(pids) == 2
    assert all(os.getpgid(pid) == peer.proc.pid for pid in pids)
    with open(f"/proc/{pids[0]}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[:2] == [b"sleep", b"1000"]
    assert sorted(os.listdir(f"/proc/{pids[0]}/fd")) == ["0", "1", "2"]
    os.killpg(peer.proc.pid, signal.SIGKILL)
    peer.wait()
    deadline = time.monotonic() + WAIT
    while not all(map(gone, pids)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(map(gone, pids))


def gone(pid):
    """True when the process no longer exists or is a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("scenario,size", [("line_16mib", 16 * 1024 * 1024), ("line_over_16mib", 16 * 1024 * 1024 + 1),
                                           ("line_16mib=4096", 4096)])
def test_exact_size_lines(start, scenario, size):
    peer = start()
    peer.event()
    peer.user(f"big scenario:{scenario}")
    line = next(l for l in iter(peer.raw, None) if l.startswith(b'{"type":"tool_result"') and b'"Read"' in l)
    assert len(line) == size
    assert json.loads(line)["content"].strip("x") == ""
    assert peer.until("result")[-1]["is_error"] is False


@pytest.mark.parametrize("where", ["tool_result", "assistant", "result"])
def test_invalid_utf8_inside_a_json_string(start, where):
    peer = start()
    peer.event()
    peer.user(f"binary scenario:invalid_utf8={where}")
    line = next(l for l in iter(peer.raw, None) if b"\xff\xfe" in l)
    with pytest.raises(UnicodeDecodeError):
        line.decode("utf-8")
    assert json.loads(line.decode("utf-8", errors="replace"))["type"] == where
    if where != "result":
        assert peer.until("result")[-1]["is_error"] is False


def test_burst_and_big_result(start):
    peer = start(QUANDREL_DEV_BURST_COUNT=2500, QUANDREL_DEV_BIG_RESULT_MIB="0.5")
    peer.event()
    peer.user("scenario:burst,big_result")
    events = peer.until("result")
    assert len([e for e in events if e.get("stage") == "burst"]) == 2500
    big = [e for e in events if e["type"] == "tool_result" and e["name"] == "Read"]
    assert len(big) == 1 and len(big[0]["content"]) == 512 * 1024


def test_scenarios_switch_per_turn_and_bad_input_is_refused(start):
    peer = start()
    peer.event()
    for text, expected in [("plain", (False, "success")), ("scenario:error_result", (True, "error_during_execution")),
                           ("plain again", (False, "success"))]:
        peer.user(text)
        final = peer.until("result")[-1]
        assert (final["is_error"], final["subtype"]) == expected, text
    peer.user("x scenario:error_event")
    assert peer.until("error")[-1]["error"]["message"].startswith("simulated API failure")
    peer.send({"type": "user", "message": {"role": "user", "content": ""}})
    assert peer.until("error")[-1]["error"]["message"] == "empty user message"


def phases(events):
    return [e["phase"] for e in events if e["type"] == "compact"]


@pytest.mark.parametrize("directive,check", [
    ("compact", lambda ev: phases(ev) == ["start", "summary_delta", "summary_delta", "summary_delta", "summary",
                                          "end"] and ev[-1]["compactions"][0]["phase"] == "end"),
    ("compact=1", lambda ev: phases(ev).count("summary_delta") == 1),
    ("partial", lambda ev: "".join(e["delta"]["text"] for e in ev if e["type"] == "assistant_delta")
     .startswith("Let me look at the working directory first.")),
    ("unknown_control", lambda ev: any(e["type"] == "control_request" and e["subtype"] == "can_use_tool"
                                       for e in ev) and ev[-1]["subtype"] == "success"),
    ("secret_input", lambda ev: next(e for e in ev if e["type"] == "tool_use")["input"]["password"] == "hunter2"),
])
def test_turn_shapes(start, directive, check):
    peer = start()
    peer.event()
    peer.user(f"shape scenario:{directive}")
    assert check(peer.until("result")), directive


def test_events_after_result_reach_the_next_reader(start):
    peer = start()
    peer.event()
    peer.user("late scenario:events_after_result")
    peer.until("result")
    assert peer.event()["stage"] == "after_result"


def test_mcp_probe_lists_the_servers_tools(start, setup):
    _, env, _ = setup
    server = mcp_stub.serve(["ask_user", "send_message"])
    try:
        url = f"http://127.0.0.2:{server.server_address[1]}/mcp/"
        env["QUANDREL_MCP_CONFIG"].write_text(json.dumps({"mcpServers": {
            "team": {"url": url, "headers": {"Authorization": "Bearer tok"}},
            "dead": {"url": "http://127.0.0.2:9/mcp/"}}}))
        init = start(QUANDREL_DEV_MCP_PROBE=1).event()
    finally:
        server.shutdown()
    assert [t for t in init["tools"] if t.startswith(("team_", "dead_"))] == ["team_ask_user", "team_send_message"]
    assert init["mcp_servers"] == [{"name": "dead", "status": "failed"}, {"name": "team", "status": "connected"}]
    assert server.seen == [("initialize", "Bearer tok", None), ("notifications/initialized", "Bearer tok", "sess-1"),
                           ("tools/list", "Bearer tok", "sess-1")]
