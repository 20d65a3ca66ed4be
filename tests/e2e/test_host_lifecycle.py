"""Start and stop of the runner process: locks, the wait for the control plane, fatal
start-up errors, and a stop signal in the middle of a turn."""
import signal
import socket
import time

import pytest

from runner_harness import AGENT_ONE, Runner, cli_processes, dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def test_second_runner_on_the_same_workdir_exits_1(runners, dev):
    first = runners().start()
    first.wait_ready()
    second = runners(name="second").start()
    assert second.wait_exit(30) == 1
    err = second.records("Runner 未处理异常")[0]["error"]
    assert "已有 Runner 正在使用该 workdir/状态文件正在被其他进程使用" in err
    assert second.records("Runner 进程退出", exit_code="1", reason="unhandled_exception")
    # The first runner is undisturbed.
    seen = len(dev.heartbeats())
    wait_for(lambda: len(dev.heartbeats()) > seen, timeout=15, what="heartbeat of the first runner")
    dev.send_message("are you alive?")
    wait_for(lambda: dev.messages(), what="reply")
    assert first.proc.poll() is None


def test_interrupt_while_waiting_for_the_control_plane(client, clean_env, tmp_path):
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.2", 0))
        port = s.getsockname()[1]
    r = Runner(client, f"http://127.0.0.2:{port}", tmp_path / "w", clean_env,
               args=["--agent-token", AGENT_ONE]).start()
    r.wait_record("等待 Pelorin 控制面可用", timeout=15)
    assert r.stop(signal.SIGINT, timeout=15) == 0
    assert r.records("RunnerHost 收到停止请求", reason="signal:interrupt")
    assert not r.records("RunnerHost 已关闭")
    assert r.records("Runner 进程退出", exit_code="0", reason="normal")


def test_missing_credentials_is_a_host_error(runners, dev):
    r = runners(args=[]).start()
    assert r.wait_exit(30) == 2
    assert r.records("Runner 启动错误")[0]["error"] == "缺少认证：请提供 --agent-token 或 --join-token"
    assert r.records("Runner 进程退出", exit_code="2", reason="host_error")


def test_old_agent_cli_is_a_host_error_before_any_call(runners, dev):
    r = runners(env={"QUANDREL_DEV_VERSION": "6.17.9"}).start()
    assert r.wait_exit(30) == 2
    assert "6.17.9" in r.records("Runner 启动错误")[0]["error"]
    assert dev.requests(path="/api/") == []


@pytest.mark.parametrize("scenario", ["", "ignore_eof,children"])
def test_sigterm_during_a_turn_leaves_no_agent_process(runners, dev, quandrel_log, scenario):
    # With ignore_eof the CLI does not end on its closed input: the orderly
    # close gives up after its grace and the whole process tree is killed.
    r = runners(env={"QUANDREL_DEV_SCENARIO": scenario, "QUANDREL_DEV_CHILDREN": "2"}).start()
    r.wait_ready()
    dev.send_message("long one scenario:slow_tool=60")
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    children = [e["child_pid"] for e in quandrel_log() if e["kind"] == "child"]
    stopped = time.monotonic()
    assert r.stop(signal.SIGTERM, timeout=40) == 0
    took = time.monotonic() - stopped
    assert r.records("RunnerHost 已关闭", reason="signal:terminated")
    assert cli_processes(r.workdir) == []
    assert [pid for pid in children if _alive(pid)] == [], "the CLI's own children survived"
    # The loops get at most 5 s, the orderly close 10 s and the tree kill 5 s more.
    assert took < 25, took
    if scenario:
        assert r.records("Quandrel 运行时退出", reason="closed_forced")


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_sigterm_during_a_turn_drains_a_turn_that_ends_in_time(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    delivery = dev.send_message("short one scenario:slow_tool=2")["delivery_id"]
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    stopped = time.monotonic()
    assert r.stop(signal.SIGTERM, timeout=40) == 0
    took = time.monotonic() - stopped
    # The turn ended within the shutdown window: its whole report was posted first.
    assert [(m["error"], m["text"][:10]) for m in dev.messages()] == [(False, "You said: ")]
    assert len(dev.usage()) == 1
    assert [t["finish"]["status"] for t in dev.turns()] == ["succeeded"]
    assert [i["status"] for i in dev.inbox() if i["delivery_id"] == delivery] == ["done"]
    assert r.records("RunnerHost 已关闭", reason="signal:terminated")
    assert not r.records("后台循环未在限定时间内结束，继续关闭")
    assert took < 15, took
    assert dev.violations() == []


def test_sigterm_during_a_long_turn_leaves_the_item_for_redelivery(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    dev.send_message("long one scenario:slow_tool=60")
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    stopped = time.monotonic()
    assert r.stop(signal.SIGTERM, timeout=40) == 0
    assert time.monotonic() - stopped < 25
    assert r.records("后台循环未在限定时间内结束，继续关闭")
    assert [i["status"] for i in dev.inbox()] != ["done"]
    assert [t["finish"] for t in dev.turns()] == [None]
    assert dev.messages() == []


def _register_in_flight(dev, quandrel_log):
    dev.fail("POST", "/api/v1/runners/register", delay=30, times=1)
    return lambda: [q for q in dev.requests(path="/api/v1/runners/register") if q["status"] is None]


def _config_load_in_flight(dev, quandrel_log):
    # The first configuration fetch is the credential probe; the second is the load.
    dev.fail("GET", "/api/v1/runner/config", delay=30, skip=1, times=1)
    return lambda: [q for q in dev.requests(path="/api/v1/runner/config") if q["status"] is None]


def _handshake_in_flight(dev, quandrel_log):
    return lambda: [e for e in quandrel_log() if e["kind"] == "start"]


@pytest.mark.parametrize("in_flight,env", [
    (_register_in_flight, {}),
    (_config_load_in_flight, {}),
    (_handshake_in_flight, {"QUANDREL_DEV_SCENARIO": "init_delay", "QUANDREL_DEV_INIT_DELAY_SECONDS": "30"}),
], ids=["runner_registration", "first_config_load", "cli_handshake"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
def test_stop_during_start_up_is_an_orderly_stop(runners, dev, quandrel_log, in_flight, env, sig):
    ready = in_flight(dev, quandrel_log)
    r = runners(env=env).start()
    wait_for(ready, timeout=20, what="the start-up call in flight")
    assert r.stop(sig, timeout=20) == 0
    assert r.records("Runner 进程退出", exit_code="0", reason="normal")
    assert not r.records("Runner 未处理异常")
    assert not r.records("等待 Pelorin 控制面可用")
    assert not r.records("Quandrel 首次启动失败，稍后重试")
    assert not r.records("Runner 已启动")
