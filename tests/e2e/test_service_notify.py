"""The runner under a service manager: with NOTIFY_SOCKET set it reports ready once started, its
heartbeat status, a watchdog ping at half the watchdog period while its loops turn (an outage of
the control plane shows in the status and does not starve the watchdog) and stopping at shutdown,
on a socket the test holds."""
import os
import time

import pytest

from runner_harness import AGENT_ONE, Runner, dev, devcp  # noqa: F401
from service_socket import NotifySocket

HEARTBEAT = "/api/v1/runner/heartbeat"


@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_ready_status_watchdog_fed_through_a_control_plane_outage_and_stopping(client, clean_env, tmp_path,
                                                                               devcp, dev, kind):
    name = str(tmp_path / "notify") if kind == "path" else f"@pelorin-e2e-notify-{os.getpid()}-{id(tmp_path)}"
    sock = NotifySocket(name)
    # Half of 2 s: a ping every second.
    env = {**clean_env, "NOTIFY_SOCKET": name, "WATCHDOG_USEC": "2000000",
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

        sock.wait_for(lambda: sock.lines().count("WATCHDOG=1") >= 2, 20, "two watchdog pings")
        sock.wait_for(lambda: "STATUS=心跳正常：ready" in sock.lines(), 20, "an accepted heartbeat")

        # The control plane refuses heartbeats (every 5 s here): the status says so, and the
        # watchdog is fed all along, with no gap near its period.
        dev.fail("POST", HEARTBEAT, status=503)
        down = time.monotonic()
        sock.wait_for(lambda: sock.lines(down).count("STATUS=心跳失败：ready") >= 2, 20,
                      "two failed heartbeats")
        pings = [t for t, _, text in sock.all(down) if "WATCHDOG=1" in text.split("\n")]
        gaps = [b - a for a, b in zip([down] + pings, pings + [time.monotonic()])]
        assert len(pings) >= 5 and max(gaps) < 1.9, (gaps, sock.all(down))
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
