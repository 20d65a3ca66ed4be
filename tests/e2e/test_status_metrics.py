"""The metrics scrape after a scripted run (one turn, one failed heartbeat, one terminal session,
one upload), checked by Debian's promtool and by value, with the audit records of the same run."""
import subprocess
import urllib.request

from runner_harness import AGENT_ONE, wait_for, dev, devcp, runners  # noqa: F401

HEARTBEAT = "/api/v1/runner/heartbeat"


def scrape(addr):
    with urllib.request.urlopen(f"http://{addr}/metrics", timeout=5) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers
        return r.read().decode()


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def test_scrape_after_a_scripted_run(runners, dev):
    r = runners(["--agent-token", AGENT_ONE, "--status-addr", "127.0.0.2:0", "--enable-terminal",
                 "--enable-workspace"]).start()
    addr = r.wait_record("状态端点已启动")[0]["addr"]
    r.wait_ready(timeout=60)

    delivery = dev.send_message("hello metrics")["delivery_id"]
    wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], what="completion")

    dev.fail("POST", HEARTBEAT, status=503, times=1)
    wait_for(lambda: samples(scrape(addr)).get('pelorin_runner_heartbeats_total{outcome="failed"}') == 1,
             timeout=30, what="one failed heartbeat")

    dev.terminal.wait_connected()
    assert dev.terminal.open("t1")["type"] == "ready"
    dev.terminal.input("t1", "exit 3\n")
    dev.terminal.wait_exit("t1")
    r.wait_record("终端会话已关闭")

    dev.workspace.wait_connected()
    assert dev.workspace.upload("up.txt", b"u" * 1000, req_id="req-up-1")["type"] == "done"
    r.wait_record("工作区上传已结束")

    text = scrape(addr)
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert lint.returncode == 0 and lint.stdout + lint.stderr == "", (lint.stdout, lint.stderr, text)
    s = samples(text)
    expected = {
        'pelorin_runner_build_info{platform="linux-x86_64",version="0.1.0"}': 1,
        'pelorin_runner_turns_total{outcome="succeeded"}': 1,
        'pelorin_runner_turns_total{outcome="failed"}': 0,
        "pelorin_runner_turn_duration_seconds_count": 1,
        'pelorin_runner_heartbeats_total{outcome="failed"}': 1,
        'pelorin_runner_workspace_transfers_total{direction="upload"}': 1,
        'pelorin_runner_workspace_transfer_bytes_total{direction="upload"}': 1000,
        "pelorin_runner_terminal_sessions": 0,
        "pelorin_runner_lease_held": 1,
        "pelorin_runner_session_up": 1,
        "pelorin_runner_reports_given_up_total": 0,
    }
    assert {k: s.get(k) for k in expected} == expected, text
    assert s['pelorin_runner_heartbeats_total{outcome="accepted"}'] >= 1
    assert s['pelorin_runner_lease_renewals_total{outcome="renewed"}'] >= 1
    assert s["pelorin_runner_lease_fence"] >= 1
    assert s["pelorin_runner_events_forwarded_total"] >= 1
    for name in ("process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                 "process_start_time_seconds"):
        assert s[name] > 0, name

    # The audit records of the same run, with their ids.
    turn = dev.turns()[0]["id"]
    assert [(x["delivery"], x["turn"]) for x in r.records("Turn 已开始")] == [(delivery, turn)]
    [done] = r.records("Turn 已结束")
    assert (done["delivery"], done["turn"], done["outcome"]) == (delivery, turn, "succeeded"), done
    assert "duration" in done
    [opened] = r.records("终端会话已打开", terminal_session="t1")
    [closed] = r.records("终端会话已关闭", terminal_session="t1")
    assert closed["exit_code"] == "3" and closed["shell"] == opened["shell"] and "duration" in closed
    [up] = r.records("工作区上传已结束")
    assert (up["workspace_request"], up["path"], up["bytes"], up["outcome"]) == ("req-up-1", "up.txt", "1000", "ok")
    assert "hello metrics" not in r.text() and AGENT_ONE not in r.text()
