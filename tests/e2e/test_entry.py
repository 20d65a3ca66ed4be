"""The binary as a user starts it: help, configuration errors, exit codes and records."""
import os
import re
import resource
import signal
import socket
import subprocess

import pytest

from runner_harness import AGENT_ONE, Runner, dev, devcp, runners  # noqa: F401


def run(client, args, env, cwd, timeout=30):
    return subprocess.run([client, *args], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def records(stderr):
    return [line for line in stderr.splitlines() if line.startswith("time=")]


BASE = ["--api-url", "http://127.0.0.2:9", "--quandrel-bin", "sh"]

CONFIG_ERRORS = [
    (["--api-url", "http://localhost:8080", "--quandrel-bin", "sh"], "外部 Runner 不能使用 localhost"),
    (["--api-url", "ftp://x", "--quandrel-bin", "sh"], "API 地址必须是 http/https 绝对地址"),
    (BASE + ["--join-token", "j", "--agent-card", "{not json"], "Agent 身份卡不是合法 JSON"),
    (BASE + ["--join-token", "j", "--agent-token", "pa_x"], "agent token 与 join token 只能二选一"),
    (BASE + ["--poll-interval", "abc"], "invalid value"),
    (BASE + ["--capability", "terminal"], "请使用 --enable-terminal"),
    (["--quandrel-bin", "sh"], "--api-url 或 PELORIN_API_URL 必填"),
    (BASE + ["--workdir", "/", "--enable-terminal"], "工作目录不能是根目录或用户主目录（/）"),
    (BASE + ["--workdir", "/", "--enable-workspace"], "工作目录不能是根目录或用户主目录（/）"),
]


@pytest.mark.parametrize("args,message", CONFIG_ERRORS)
def test_configuration_errors_exit_2_with_both_records(client, clean_env, tmp_path, args, message):
    r = run(client, args, clean_env, tmp_path)
    assert r.returncode == 2, r.stderr
    recs = records(r.stderr)
    assert len(recs) == 2, r.stderr
    assert 'level=ERROR msg="Runner 配置错误"' in recs[0] and message in recs[0]
    assert recs[1].endswith('level=INFO msg="Runner 进程退出" exit_code=2 reason=config_error')


def test_help_exits_0_without_final_record(client, clean_env, tmp_path):
    clean_env["PELORIN_AGENT_TOKEN"] = "pa_doNotShowThisSecret"
    r = run(client, ["-h"], clean_env, tmp_path)
    assert r.returncode == 0
    assert "Usage of pelorin-runner:" in r.stderr
    assert "-heartbeat-interval float" in r.stderr
    assert "doNotShowThisSecret" not in r.stderr
    assert records(r.stderr) == []


@pytest.mark.parametrize("args", [["--version"], ["-version"], ["--api-url", "ftp://x", "--version"]])
def test_version_prints_one_line_before_any_configuration(client, clean_env, tmp_path, args):
    r = run(client, args, clean_env, tmp_path)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"pelorin-runner-client \d+\.\d+\.\d+\S*\n", r.stdout), r.stdout
    assert r.stderr == ""


def test_token_from_environment_conflicts_with_flag(client, clean_env, tmp_path):
    clean_env["PELORIN_JOIN_TOKEN"] = "invite"
    r = run(client, BASE + ["--agent-token", "pa_x"], clean_env, tmp_path)
    assert r.returncode == 2
    assert "agent token 与 join token 只能二选一" in r.stderr


def test_upgrade_word_only_as_exact_first_argument(client, clean_env, tmp_path):
    # Another letter case is an ordinary argument: parsing stops at it.
    r = run(client, ["Upgrade", "-check"], clean_env, tmp_path)
    assert r.returncode == 2
    assert "--api-url 或 PELORIN_API_URL 必填" in r.stderr


def test_workdir_that_cannot_be_created_is_a_config_error(client, clean_env, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    r = run(client, BASE + ["--workdir", str(blocker / "sub")], clean_env, tmp_path)
    assert r.returncode == 2
    recs = records(r.stderr)
    assert 'msg="Runner 工作目录创建失败"' in recs[0]
    assert re.search(r"exit_code=2 reason=config_error$", recs[-1])


def test_started_from_the_home_directory_with_a_channel_is_a_config_error(client, clean_env):
    home = clean_env["HOME"]
    os.makedirs(home, exist_ok=True)
    r = run(client, BASE + ["--enable-workspace"], clean_env, home)
    assert r.returncode == 2
    assert f"工作目录不能是根目录或用户主目录（{home}）" in records(r.stderr)[0]


def test_running_runner_hides_its_token_and_has_the_hard_descriptor_limit(runners):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = min(1024, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))  # the runner inherits it
    try:
        r = runners(args=["--agent-token", AGENT_ONE, "--enable-terminal"]).start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    r.wait_ready()
    pid = str(r.proc.pid)
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        args = f.read().split(b"\0")[:-1]
    shown = subprocess.run(["ps", "-o", "args=", "-p", pid], capture_output=True, text=True).stdout
    assert AGENT_ONE not in shown and AGENT_ONE.encode() not in b" ".join(args)
    i = args.index(b"--agent-token")
    assert args[i + 1] == b"*" * len(AGENT_ONE)
    assert "--agent-token " + "*" * len(AGENT_ONE) in shown
    with open(f"/proc/{pid}/limits") as f:
        line = next(li for li in f if li.startswith("Max open files"))
    assert line.split()[3:5] == [str(hard), str(hard)]


@pytest.mark.parametrize("sig,reason", [
    (signal.SIGINT, "signal:interrupt"),
    (signal.SIGTERM, "signal:terminated"),
    # The console going away is a termination request too.
    (signal.SIGHUP, "signal:terminated"),
])
def test_stop_signals_stop_the_runner_with_their_reason(client, clean_env, tmp_path, sig, reason):
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.2", 0))
        port = s.getsockname()[1]
    r = Runner(client, f"http://127.0.0.2:{port}", tmp_path / "w", clean_env,
               args=["--agent-token", AGENT_ONE]).start()
    r.wait_record("等待 Pelorin 控制面可用", timeout=15)
    assert r.stop(sig, timeout=15) == 0
    assert r.records("RunnerHost 收到停止请求", reason=reason)
    assert r.records("Runner 进程退出", exit_code="0", reason="normal")


def test_api_url_password_shows_as_stars_in_the_log_and_the_command_line(client, clean_env, tmp_path):
    with socket.socket() as s:  # a port nobody listens on: the failures name the address
        s.bind(("127.0.0.2", 0))
        port = s.getsockname()[1]
    r = Runner(client, f"http://ops:Hunter2Secret@127.0.0.2:{port}", tmp_path / "w", clean_env,
               args=["--agent-token", AGENT_ONE]).start()
    r.wait_record("等待 Pelorin 控制面可用", timeout=15)
    with open(f"/proc/{r.proc.pid}/cmdline", "rb") as f:
        shown = f.read()
    assert r.stop(timeout=15) == 0
    assert b"Hunter2Secret" not in shown and f"http://ops:***@127.0.0.2:{port}".encode() in shown
    text = r.text()
    assert "Hunter2Secret" not in text
    assert r.records("Runner 启动", api_url=f"http://ops:***@127.0.0.2:{port}")
    assert "ops:***@" in "".join(rec.get("error", "") for rec in r.records("等待 Pelorin 控制面可用"))
