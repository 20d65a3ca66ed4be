"""The runner under a service manager: with NOTIFY_SOCKET set it reports ready once started, its
heartbeat status, a watchdog ping per accepted heartbeat (none while the control plane refuses
them) and stopping at shutdown, on a socket the test holds."""
import os
import time

import pytest

from runner_harness import AGENT_ONE, Runner, dev, devcp  # noqa: F401
from service_socket import NotifySocket

HEARTBEAT = "/api/v1/runner/heartbeat"


@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_ready_watchdog_fed_by_accepted_heartbeats_only_and_stopping(client, clean_env, tmp_path, devcp, dev,
                                                                     kind):
    name = str(tmp_path / "notify") if kind == "path" else f"@pelorin-e2e-notify-{os.getpid()}-{id(tmp_path)}"
    sock = NotifySocket(name)
    env = {**clean_env, "NOTIFY_SOCKET": name, "WATCHDOG_USEC": "30000000",
           "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log")}
    runner = Runner(client, devcp.url, tmp_path / "w", env, args=["--agent-token", AGENT_ONE]).start()
    try:
        runner.wait_ready(timeout=60)
        sock.wait_for(lambda: "READY=1" in sock.lines(), 10, "READY=1")
        assert sock.lines()[0] == "READY=1", sock.all()
        assert {pid for _, pid, _ in sock.all()} == {runner.proc.pid}
        # The agent CLI never sees the service's socket.
        with open(f"/proc/{runner.cli_pid()}/environ", "rb") as f:
            cli_env = f.read().split(b"\0")
        assert not [e for e in cli_env if e.startswith((b"NOTIFY_SOCKET=", b"WATCHDOG_"))]

        # Heartbeats every 5 s: each accepted one feeds the watchdog.
        sock.wait_for(lambda: sock.lines().count("WATCHDOG=1") >= 2, 20, "two watchdog pings")
        assert "STATUS=心跳正常：ready" in sock.lines()

        # The control plane refuses heartbeats: status says so, the watchdog goes hungry.
        dev.fail("POST", HEARTBEAT, status=503)
        down = time.monotonic()
        sock.wait_for(lambda: sock.lines(down).count("STATUS=心跳失败：ready") >= 2, 20,
                      "two failed heartbeats")
        assert "WATCHDOG=1" not in sock.lines(down + 0.5), sock.all(down)

        dev.clear_faults()
        back = time.monotonic()
        sock.wait_for(lambda: "WATCHDOG=1" in sock.lines(back), 20, "a ping after recovery")
        assert "Runner 已启动" in runner.text()
    finally:
        code = runner.stop()
        sock.close()
    assert code == 0, runner.text()
    lines = sock.lines()
    assert "STOPPING=1" in lines and "STATUS=Runner 正在停止：signal:terminated" in lines
    assert lines.index("STOPPING=1") > lines.index("READY=1")
    assert [line for line in lines if line.startswith(("READY", "STOPPING"))] == ["READY=1", "STOPPING=1"]


def test_without_a_notify_socket_nothing_changes_and_a_dead_socket_is_harmless(client, clean_env, tmp_path,
                                                                               devcp, dev):
    env = {**clean_env, "NOTIFY_SOCKET": str(tmp_path / "nobody-listens"), "WATCHDOG_USEC": "30000000"}
    runner = Runner(client, devcp.url, tmp_path / "w", env, args=["--agent-token", AGENT_ONE]).start()
    try:
        runner.wait_ready(timeout=60)
        runner.wait_record("Runner 已启动")
    finally:
        code = runner.stop()
    assert code == 0, runner.text()
    assert [(r["exit_code"], r["reason"]) for r in runner.records("Runner 进程退出")] == [("0", "normal")]
