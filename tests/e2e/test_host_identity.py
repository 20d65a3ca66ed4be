"""Agent identity across runs: the invite code, the stored identity, a changed agent token, the
runner id of a stored runner token."""
import json
import pathlib

from runner_harness import AGENT_ONE, agent_token, dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def starts(log):
    return [r for r in log if r["kind"] == "start"]


def session_arg(start):
    argv = start["argv"]
    return argv[argv.index("--session-id") + 1] if "--session-id" in argv else None


def test_invite_code_registers_once_then_the_stored_identity_is_used(runners, dev):
    first = runners(["--join-token", "INV-1", "--agent-name", "newcomer"]).start()
    first.wait_ready()
    [invited] = first.records("已使用 Team 邀请码注册 Agent")
    # The id the registration's answer names: the agent the configuration then names too.
    [agent] = [a for a in dev.agents() if a["name"] == "newcomer"]
    assert agent["id"].startswith("agt_") and invited["agent"] == agent["id"], (invited, agent)
    assert first.records("Runner 已启动")[0]["agent"] == agent["id"]
    # The runner's registration follows at once and names the same agent.
    assert first.records("Runner token 已更新")[0]["agent"] == agent["id"]
    token = first.state()["agent_token"]
    assert token.startswith("pa_") and token != AGENT_ONE
    assert first.stop() == 0

    again = runners(["--join-token", "INV-1", "--agent-name", "newcomer"]).start()
    again.wait_ready()
    assert again.records("状态文件已有 Agent 身份，忽略本次 join token；如需新建 Agent，请使用新的 state/workdir")
    assert not again.records("已使用 Team 邀请码注册 Agent")
    assert len(dev.requests(path="/api/v1/agent/register")) == 1
    assert again.state()["agent_token"] == token
    assert again.stop() == 0
    assert dev.violations() == []


def test_changed_agent_token_clears_runner_token_and_conversation(runners, dev, quandrel_log):
    one = runners().start()
    one.wait_ready()
    first = one.state()
    assert first["session_id"] and first["runner_token"]
    assert one.stop() == 0

    # Same agent: the conversation is resumed and the runner token kept.
    resumed = runners().start()
    resumed.wait_ready()
    assert session_arg(starts(quandrel_log())[-1]) == first["session_id"]
    assert resumed.state()["runner_token"] == first["runner_token"]
    assert resumed.stop() == 0

    # Another agent on the same state file: new runner registration, new conversation.
    dev.create_agent(token=agent_token(2), agent_id="agt_two", name="two")
    other = runners(["--agent-token", agent_token(2)]).start()
    other.wait_ready()
    after = other.state()
    assert session_arg(starts(quandrel_log())[-1]) is None
    assert after["runner_token"] and after["runner_token"] != first["runner_token"]
    assert after["session_id"] != first["session_id"]
    assert after["agent_id"] == "agt_two"
    assert other.stop() == 0
    assert dev.violations() == []


def test_a_restart_with_the_stored_runner_token_names_its_runner(runners, dev):
    # Only the registration's answer names the runner id: it is kept in the state file's
    # free-form `extra` beside the runner token, and a restart that uses the token names it.
    first = runners().start()
    first.wait_ready()
    [registered] = first.records("Runner token 已更新")
    runner_id = registered["runner"]
    assert runner_id.startswith("rnr_"), registered
    assert first.records("Runner 已启动")[0]["runner"] == runner_id
    assert first.state()["extra"] == {"runner_id": runner_id}
    assert first.stop() == 0

    again = runners().start()
    again.wait_ready()
    assert not again.records("Runner token 已更新"), "the stored runner token is used"
    assert again.records("RunnerHost 启动")[0]["runner"] == runner_id
    assert again.records("Runner 已启动")[0]["runner"] == runner_id
    assert [r["id"] for r in dev.runners()] == [runner_id], "the id the control plane knows"
    wait_for(lambda: dev.heartbeats(), 30, what="a heartbeat")
    assert {b["runner"] for b in dev.heartbeats()} == {runner_id}
    assert again.stop() == 0

    # A state file of before (no id kept): it runs with its token as it did, the id unknown
    # until the next registration, which stores it.
    path = pathlib.Path(again.workdir) / ".pelorin" / "runner-state.json"
    old = json.loads(path.read_text())
    del old["extra"]["runner_id"]
    path.write_text(json.dumps(old, indent=2))
    older = runners().start()
    older.wait_ready()
    assert not older.records("Runner token 已更新")
    assert older.records("RunnerHost 启动")[0]["runner"] == ""
    assert older.records("Runner 已启动")[0]["runner"] == ""
    assert older.state()["runner_token"] == old["runner_token"]
    assert "runner_id" not in older.state()["extra"]
    assert older.stop() == 0
    assert dev.violations() == []
