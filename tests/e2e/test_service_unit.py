"""The systemd template unit: systemd-analyze accepts it (where that program exists), tokens come from
its environment file and never from its command line, its restart policy matches the exit codes
the runner really ends with: a configuration error is not retried, a normal stop and a deleted agent
are not restarted, a failure is; and the runner started in exactly the environment and with exactly
the command line the unit gives (read from the unit file) serves each channel its settings enable."""
import configparser
import os
import pathlib
import pwd
import re
import shlex
import shutil
import signal
import subprocess

import pytest

from runner_harness import AGENT_ONE, QUANDREL, SHUTDOWN_BEYOND_GRACE, Runner, dev, devcp, wait_for  # noqa: F401
from service_socket import NotifySocket

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNIT = ROOT / "packaging" / "systemd" / "pelorin-runner@.service"


def unit():
    parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
    parser.optionxform = str
    parser.read(UNIT)
    return parser


def restarts(service, code):
    """Whether Restart=on-failure with RestartPreventExitStatus= restarts after exit `code`."""
    assert service["Restart"] == "on-failure"
    prevented = {int(c) for c in service.get("RestartPreventExitStatus", "").split()}
    return code != 0 and code not in prevented


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not installed")
def test_systemd_analyze_verifies_the_unit(client, tmp_path):
    # verify wants the executable to exist: point a copy at the build under test.
    text = UNIT.read_text().replace("ExecStart=/usr/bin/pelorin-runner-client", f"ExecStart={client}")
    copy = tmp_path / "pelorin-runner@check.service"
    copy.write_text(text)
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr.strip() == "", r.stderr


def test_notify_service_with_tokens_in_the_environment_file_only():
    service = unit()["Service"]
    assert service["Type"] == "notify" and service["NotifyAccess"] == "all"
    assert service["EnvironmentFile"] == "/etc/pelorin-runner/%i.env"
    assert "TOKEN" not in service["ExecStart"].upper()
    assert "TOKEN" not in " ".join(v for k, v in service_settings() if k == "Environment").upper()
    for setting in ("NoNewPrivileges", "PrivateTmp"):
        assert service[setting] == "yes"
    assert service["ProtectSystem"] == "strict" and service["StateDirectory"].split()[0] == "pelorin-runner/%i"
    # The tokens may come as credentials, under the names the runner reads.
    lines = UNIT.read_text().splitlines()
    assert "LoadCredential=agent-token:pelorin-runner.%i.agent-token" in lines
    assert "LoadCredential=join-token:pelorin-runner.%i.join-token" in lines
    # Process trees end through the cgroup the runner is handed.
    assert service["Delegate"] == "yes"


def test_restart_policy_matches_the_runners_exit_codes(client, clean_env, tmp_path, devcp, dev):
    service = unit()["Service"]
    codes = {}

    bad = subprocess.run([client, "--api-url", "http://localhost:1", "--agent-token", "pa_x"], env=clean_env,
                         cwd=tmp_path, capture_output=True, timeout=30)
    codes["configuration error"] = bad.returncode

    env = {**clean_env, "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log")}
    stopped = Runner(client, devcp.url, tmp_path / "w1", env, args=["--agent-token", AGENT_ONE], name="r1").start()
    stopped.wait_ready(timeout=60)
    codes["stopped by the service manager"] = stopped.stop(signal.SIGTERM)

    # A second runner on a working directory that another one holds fails.
    first = Runner(client, devcp.url, tmp_path / "w2", env, args=["--agent-token", AGENT_ONE], name="r2").start()
    first.wait_ready(timeout=60)
    second = Runner(client, devcp.url, tmp_path / "w2", env, args=["--agent-token", AGENT_ONE], name="r3").start()
    codes["working directory held"] = second.wait_exit(timeout=60)

    dev.delete_agent("agt_one")
    codes["agent deleted"] = first.wait_exit(timeout=60)

    assert codes == {"configuration error": 2, "stopped by the service manager": 0, "working directory held": 1,
                     "agent deleted": 0}, {"r2": first.text()[-2000:], "r3": second.text()[-2000:]}
    assert {name: restarts(service, code) for name, code in codes.items()} == {
        "configuration error": False, "stopped by the service manager": False, "working directory held": True,
        "agent deleted": False}
    # The stop timeout is the longest stop the README gives for the default grace of 5 s.
    assert int(service["TimeoutStopSec"].rstrip("s")) == 5 + SHUTDOWN_BEYOND_GRACE
    assert service["KillMode"] == "mixed"


def service_settings():
    """The [Service] section's settings in file order, repeated keys kept (Environment=)."""
    settings, section = [], None
    for line in UNIT.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        assert not line.endswith("\\"), "continued lines are not read here: " + line
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]":
            key, _, value = line.partition("=")
            settings.append((key, value))
    return settings


def specifiers(text, instance, state_root):
    return re.sub(r"%(.)", lambda m: {"i": instance, "S": state_root, "%": "%"}[m.group(1)], text)


def exec_words(command, env):
    """ExecStart= as systemd splits it: $VAR alone becomes the variable's words, ${VAR} one word."""
    words = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$(\w+)", word)
        if whole:
            words += env.get(whole.group(1), "").split()
        else:
            words.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return words


def environment_file(path):
    env = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";")):
            key, _, value = line.partition("=")
            env[key.strip()] = value.strip()
    return env


@pytest.mark.parametrize("channel", ["terminal", "workspace"])
def test_the_units_environment_and_command_line_enable_each_channel(client, tmp_path, devcp, dev, channel):
    instance, state_root = "reviewer", str(tmp_path / "var-lib")
    settings = [(k, specifiers(v, instance, state_root)) for k, v in service_settings()]
    one = {k: v for k, v in settings}

    # What systemd prepares: the state directories, the instance's settings file.
    for d in one["StateDirectory"].split():
        os.makedirs(os.path.join(state_root, d), mode=int(one["StateDirectoryMode"], 8), exist_ok=True)
    settings_file = tmp_path / f"{instance}.env"
    settings_file.write_text(
        f"PELORIN_API_URL={devcp.url}\nPELORIN_AGENT_TOKEN={AGENT_ONE}\n"
        f"QUANDREL_BIN={QUANDREL}\nQUANDREL_DEV_LOG={tmp_path / 'quandrel-dev.log'}\n"
        f"PELORIN_RUNNER_ARGS=--enable-{channel}\n")
    assert one["EnvironmentFile"] == f"/etc/pelorin-runner/{instance}.env"

    # The service's environment: the manager's own, the unit's Environment= lines, the settings file.
    notify = NotifySocket("@pelorin-unit-test-" + os.urandom(6).hex())
    account = pwd.getpwuid(os.getuid())
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
           "USER": account.pw_name, "LOGNAME": account.pw_name, "SHELL": account.pw_shell,
           "HOME": account.pw_dir, "INVOCATION_ID": os.urandom(16).hex(), "NOTIFY_SOCKET": notify.name,
           "WATCHDOG_USEC": str(int(one["WatchdogSec"].rstrip("s")) * 1_000_000)}
    for key, value in settings:
        if key == "Environment":
            env.update(assignment.split("=", 1) for assignment in shlex.split(value))
    env.update(environment_file(settings_file))

    argv = exec_words(one["ExecStart"], env)
    assert argv[0] == "/usr/bin/pelorin-runner-client", argv
    argv[0] = client  # the build under test in the packaged executable's place
    assert argv[1:] == [f"--enable-{channel}"]
    workdir = one["WorkingDirectory"]
    assert env["HOME"] != workdir and not workdir.startswith(env["HOME"] + "/")

    log = open(tmp_path / "service.log", "ab")
    proc = subprocess.Popen(argv, env=env, cwd=workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        driver = dev.terminal if channel == "terminal" else dev.workspace
        conn = driver.wait_connected(timeout=60)
        assert conn["hello"]["agent_id"] == "agt_one"
        wait_for(lambda: any(m[2].startswith("READY=1") for m in notify.messages), what="ready")
        assert f"{channel}-opt-in" in dev.runners()[-1]["capabilities"]
        text = (tmp_path / "service.log").read_text()
        assert f"workdir={workdir}" in text and "工作目录不能是根目录或用户主目录" not in text
        if channel == "terminal":
            assert driver.open("s1", cols=80, rows=24)["type"] == "ready"
            driver.input("s1", "echo home=$HOME marker-$((6*7))\n")
            assert f"home={env['HOME']} marker-42" in driver.wait_output("s1", "marker-42")
        else:
            assert driver.list("")["type"] == "list_result"
    finally:
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=int(one["TimeoutStopSec"].rstrip("s")))
        log.close()
        notify.close()
    assert code == 0, (tmp_path / "service.log").read_text()[-3000:]
