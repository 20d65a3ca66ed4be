"""The agent CLI, not the runner, is what the out-of-memory killer takes first: every CLI process
the runner starts, also the one that replaces a CLI that died, has a higher oom_score_adj."""
import os
import signal
import time

from runner_harness import AGENT_ONE, Runner, dev, devcp  # noqa: F401


def score(pid):
    with open(f"/proc/{pid}/oom_score_adj") as f:
        return int(f.read())


def test_agent_cli_scores_above_the_runner_also_after_a_restart(client, clean_env, tmp_path, devcp, dev):
    env = {**clean_env, "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log")}
    runner = Runner(client, devcp.url, tmp_path / "w", env, args=["--agent-token", AGENT_ONE]).start()
    try:
        runner.wait_ready(timeout=60)
        own = score(runner.proc.pid)
        first = runner.cli_pid()
        assert score(first) == min(1000, own + 500) > own

        os.kill(first, signal.SIGKILL)
        runner.wait_record("Quandrel 运行时已退出，重建会话", timeout=30)
        second = first
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                second = runner.cli_pid()
                if second != first and score(second) > own:
                    break
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.1)
        assert second != first
        assert score(second) == min(1000, own + 500)
        assert score(runner.proc.pid) == own
    finally:
        code = runner.stop()
    assert code == 0, runner.text()
