"""Configuration changes reach the agent CLI when idle and before the next turn; the team MCP
tools missing at start are waited for with growing pauses; a skill that would take the place of
the runner's own files is refused."""
import json
import pathlib

from runner_harness import dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def cli_starts(quandrel_log):
    return [e for e in quandrel_log() if e["kind"] == "start"]


def prompt_arg(start):
    argv = start["argv"]
    return argv[argv.index("--append-system-prompt") + 1] if "--append-system-prompt" in argv else None


def test_configuration_change_applied_while_idle(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    dev.set_config({"system_prompt": "Second edition."}, merge=True)
    r.wait_record("检测到能力配置更新，空闲时立即重建 Quandrel 会话", timeout=20)
    wait_for(lambda: len(cli_starts(quandrel_log)) == 2, timeout=20, what="rebuilt session")
    assert prompt_arg(cli_starts(quandrel_log)[-1]) == "Second edition."
    version = dev.config()["config_version"]
    wait_for(lambda: r.state()["config_version"] == version, what="state records the version")
    seen = len(dev.heartbeats())
    wait_for(lambda: len(dev.heartbeats()) > seen, timeout=15, what="heartbeat")
    assert dev.heartbeats()[-1]["config_version"] == version
    # The conversation survives the rebuild.
    assert cli_starts(quandrel_log)[-1]["argv"].count("--session-id") == 1
    assert dev.violations() == []


def test_configuration_change_during_a_turn_applies_before_the_next(runners, dev, quandrel_log):
    # Both items are waiting before the runner starts, so they come in one batch.
    dev.send_message("first scenario:slow_tool=3")
    dev.send_message("second")
    r = runners().start()
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="first turn")
    dev.set_config({"system_prompt": "Changed mid-turn."}, merge=True)
    r.wait_record("Turn 开始前应用最新能力配置", timeout=20)
    wait_for(lambda: len(dev.messages()) == 2, timeout=20, what="two replies")
    starts = cli_starts(quandrel_log)
    assert len(starts) == 2 and prompt_arg(starts[-1]) == "Changed mid-turn."
    turn_starts = [e for e in quandrel_log() if e["kind"] in ("start", "turn_start")]
    assert [e["kind"] for e in turn_starts] == ["start", "turn_start", "start", "turn_start"]
    assert not r.records("检测到能力配置更新，空闲时立即重建 Quandrel 会话")
    assert dev.violations() == []


def test_team_tools_missing_at_start_are_waited_for(runners, dev):
    # The agent CLI really asks the team MCP endpoint for its tools; the first
    # two starts find it failing.
    dev.fail("POST", "/mcp/", status=503, times=2)
    r = runners(env={"QUANDREL_DEV_MCP_PROBE": "1"}).start()
    r.wait_ready(timeout=40)
    retries = r.records("Quandrel MCP 未就绪，稍后重试")
    assert [(x["attempt"], x["delay"]) for x in retries] == [("1", "2s"), ("2", "4s")]
    assert all("team MCP" in x["error"] for x in retries)
    assert len(r.records("Quandrel 会话已就绪")) == 1
    assert dev.violations() == []


def test_skill_named_like_the_versions_file_is_refused_and_the_runner_starts(runners, dev):
    dev.set_config({"skills": {".pelorin-skill-versions.json": {"version": 2, "content": "# x"},
                               "review": {"version": 1, "content": "# Review"}}}, merge=True)
    skills = None
    for n in (1, 2):  # and so does the next start
        r = runners(name=f"start{n}").start()
        r.wait_ready()
        skills = pathlib.Path(r.workdir) / ".quandrel" / "skills"
        assert r.records("Skill slug 不合法，已跳过", slug=".pelorin-skill-versions.json")
        assert r.stop() == 0
    versions = skills / ".pelorin-skill-versions.json"
    assert versions.is_file()
    assert json.loads(versions.read_text()) == {"schema": 1, "skills": {"review": 1}}
    assert dev.violations() == []
