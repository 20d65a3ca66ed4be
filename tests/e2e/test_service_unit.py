"""The systemd template unit: systemd-analyze accepts it (where that program exists), tokens come from
its environment file and never from its command line, and its restart policy matches the exit codes
the runner really ends with: a configuration error is not retried, a normal stop and a deleted agent
are not restarted, a failure is."""
import configparser
import os
import pathlib
import shutil
import signal
import subprocess

import pytest

from runner_harness import AGENT_ONE, Runner, dev, devcp  # noqa: F401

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
    assert "TOKEN" not in " ".join(v for k, v in service.items() if k == "Environment").upper()
    for setting in ("NoNewPrivileges", "PrivateTmp"):
        assert service[setting] == "yes"
    assert service["ProtectSystem"] == "strict" and service["StateDirectory"] == "pelorin-runner/%i"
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
    # The stop timeout leaves room for the runner's own shutdown waits and the CLI's grace.
    assert int(service["TimeoutStopSec"].rstrip("s")) > 5 + 5 + 10
    assert service["KillMode"] == "mixed"
