"""The supervisor replaces an agent CLI that died, idle or in the middle of a turn, and gives the
executable's pages back when the runner has been quiet for a while."""
import os
import signal
import time

from runner_harness import AGENT_ONE, dev, devcp, runners, wait_for  # noqa: F401


def test_cli_killed_while_idle_is_replaced(runners, dev):
    r = runners().start()
    r.wait_ready()
    old = r.cli_pid()
    os.kill(old, signal.SIGKILL)
    exited = r.wait_record("Quandrel 运行时已退出，重建会话", timeout=10)[0]
    assert exited["exit_code"] not in ("", "-") and exited["session"] == r.state()["session_id"]
    r.wait_record("Quandrel 会话已就绪", count=2, timeout=15)
    new = r.cli_pid()
    assert new != old
    # The conversation goes on with the same session id, and the new CLI works.
    assert r.records("Quandrel 会话已就绪")[1]["session"] == r.records("Quandrel 会话已就绪")[0]["session"]
    dev.send_message("still there?")
    wait_for(lambda: dev.messages(), what="reply")
    assert dev.violations() == []


def test_cli_crash_mid_turn_fails_the_turn_and_restarts(runners, dev):
    r = runners().start()
    r.wait_ready()
    old = r.cli_pid()
    sent = dev.send_message("run this scenario:crash")
    wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], what="completion")
    failed = r.wait_record("Quandrel Turn 失败", delivery=sent["delivery_id"])[0]
    assert "运行时在处理消息时退出" in failed["error"]
    assert "Traceback" in failed["stderr_tail"]

    turn = dev.turns()[0]
    assert turn["finish"]["status"] == "failed"
    assert turn["finish"]["error"].startswith("Quandrel 运行时错误：运行时在处理消息时退出 (exit=3)")
    notice = dev.messages()[0]
    assert notice["error"] is True and notice["turn_id"] == turn["id"]
    assert notice["text"] == turn["finish"]["error"]

    r.wait_record("Quandrel 会话已就绪", count=2, timeout=15)
    assert r.cli_pid() != old
    dev.send_message("and now?")
    wait_for(lambda: len(dev.messages()) == 2, what="second reply")
    assert dev.messages()[1]["error"] is False
    assert dev.violations() == []


def test_quiet_runner_releases_its_executables_pages_after_start_up_and_after_a_turn(runners, dev):
    # Ten seconds without work after start-up, and again after a turn; the turn after the
    # release runs as any other.
    r = runners(args=["--agent-token", AGENT_ONE, "--log-level", "DEBUG"]).start()
    r.wait_ready()
    ready = time.monotonic()
    first = r.wait_record("已释放执行文件的页", timeout=20)[0]
    assert time.monotonic() - ready >= 9
    assert int(first["pages"]) > 0

    dev.send_message("after the release")
    wait_for(lambda: dev.messages(), what="reply")
    replied = time.monotonic()
    assert dev.messages()[0]["error"] is False
    second = r.wait_record("已释放执行文件的页", count=2, timeout=20)[1]
    assert time.monotonic() - replied >= 8
    assert int(second["pages"]) > 0
    assert r.records("未能释放执行文件的页") == []
    assert dev.violations() == []
