"""The status endpoint (--status-addr) through the runner's states: starting while the control
plane refuses registration, ready, the control plane down (healthy but not ready), stopping."""
import json
import time
import urllib.error
import urllib.request

from runner_harness import AGENT_ONE, wait_for, dev, devcp, runners  # noqa: F401

REGISTER = "/api/v1/runners/register"
HEARTBEAT = "/api/v1/runner/heartbeat"


def probe(addr, path):
    """(status, decoded JSON body), or None when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://{addr}{path}", timeout=5) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())
    except (urllib.error.URLError, ConnectionError):
        return None


def endpoint_address(runner):
    return runner.wait_record("状态端点已启动")[0]["addr"]


def test_probes_through_starting_ready_outage_and_stopping(runners, dev):
    dev.fail("POST", REGISTER, status=503)
    # The agent CLI takes a second to exit at shutdown: a window to probe the stopping runner.
    runner = runners(args=["--agent-token", AGENT_ONE, "--status-addr", "127.0.0.2:0"],
                     env={"QUANDREL_DEV_SCENARIO": "slow_exit=1"}).start()
    addr = endpoint_address(runner)
    assert addr.startswith("127.0.0.2:")
    runner.wait_record("等待 Pelorin 控制面可用")
    # Starting: alive, not ready, and it says why.
    assert probe(addr, "/healthz") == (200, {"status": "ok"})
    status, body = probe(addr, "/readyz")
    assert status == 503 and body["status"] == "not ready", body
    assert {"registration", "lease", "session", "heartbeat"} <= set(body["missing"]), body

    dev.clear_faults()
    runner.wait_ready(timeout=60)
    wait_for(lambda: probe(addr, "/readyz") == (200, {"status": "ready"}), 30, what="ready")
    assert probe(addr, "/healthz") == (200, {"status": "ok"})

    # The control plane refuses heartbeats: still healthy (the loops turn), not ready once no
    # heartbeat was accepted for twice the interval (5 s here).
    dev.fail("POST", HEARTBEAT, status=503)
    wait_for(lambda: probe(addr, "/readyz")[0] == 503, 30, what="not ready in the outage")
    assert probe(addr, "/readyz")[1]["missing"] == ["heartbeat"]
    assert probe(addr, "/healthz") == (200, {"status": "ok"})
    dev.clear_faults()
    wait_for(lambda: probe(addr, "/readyz")[0] == 200, 30, what="ready again")

    # Stopping: not ready from the stop request until the endpoint closes with the process.
    runner.proc.send_signal(15)
    seen = []
    while runner.proc.poll() is None:
        got = probe(addr, "/readyz")
        if got is not None:
            seen.append(got)
        time.sleep(0.01)
    assert runner.wait_exit() == 0, runner.text()
    # Answers before the signal was taken say ready; every later one says stopping.
    after = [body for status, body in seen if status != 200]
    assert len(after) >= 5 and all(b["missing"][0] == "stopping" for b in after), seen
    assert probe(addr, "/healthz") is None


def test_an_address_that_cannot_be_bound_fails_the_start(runners):
    runner = runners(args=["--agent-token", AGENT_ONE, "--status-addr", "192.0.2.1:9"]).start()
    assert runner.wait_exit(60) == 2, runner.text()
    assert runner.records("Runner 启动错误"), runner.text()
