"""The first minutes of a new user: the demo shows the runner's log as soon as the runner ends early
(instead of waiting out its time-out), `demo.sh --web` leaves the demo running with the web
console's address, and the dependency installer run as a user who cannot install says what to
do."""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

from runner_harness import wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_demo_prints_the_log_of_a_runner_that_exits_early(clean_env, tmp_path):
    fake = tmp_path / "runner"
    fake.write_text("#!/bin/sh\necho 'time=now level=ERROR msg=\"Runner 配置错误\" error=\"the fake says no\"' >&2\n"
                    "exit 2\n")
    fake.chmod(0o755)
    env = {**clean_env, "PELORIN_DEMO_BINARY": str(fake), "TMPDIR": str(tmp_path)}
    r = subprocess.run([str(ROOT / "scripts" / "demo.sh")], env=env, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode != 0
    assert "demo: the runner exited early (exit code 2); its log (" in r.stderr, r.stderr
    assert 'error="the fake says no"' in r.stderr
    assert "timed out" not in r.stderr
    # Nothing is left running: the control plane was stopped on the way out.
    assert "== sending the agent a message" not in r.stdout


def test_demo_web_prints_the_console_address_and_runs_until_stopped(client, clean_env, tmp_path):
    env = {**clean_env, "PELORIN_DEMO_BINARY": client, "TMPDIR": str(tmp_path)}
    demo = subprocess.Popen([str(ROOT / "scripts" / "demo.sh"), "--web"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = []
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            line = demo.stdout.readline()
            assert line, "demo ended early:\n" + "".join(lines)
            lines.append(line)
            m = re.fullmatch(r"\s+(http://127\.0\.0\.2:\d+/)\s*", line)
            if m:
                break
        else:
            raise AssertionError("no console address:\n" + "".join(lines))
        console = m.group(1)
        page = urllib.request.urlopen(console, timeout=10).read().decode()
        assert "<title>Pelorin dev console</title>" in page

        def agents():
            return json.load(urllib.request.urlopen(console + "console/api/agents", timeout=10))["agents"]
        assert [a["name"] for a in agents()] == ["demo-agent"]
        # The runner offers both channels, and the demo keeps them up.
        wait_for(lambda: all(c["connected"] for c in agents()[0]["channels"].values()), what="both channels")
        assert demo.poll() is None
        demo.send_signal(signal.SIGTERM)
        assert demo.wait(60) == 0
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()


def test_install_deps_without_root_or_sudo_says_what_to_do():
    # A PATH with just what the script needs, a dpkg-query that knows no package, and no sudo; in a
    # folder the unprivileged user can read.
    tmp_path = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-deps-"))
    tmp_path.chmod(0o755)
    try:
        _check_install_deps(tmp_path)
    finally:
        shutil.rmtree(tmp_path)


def _check_install_deps(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "env", "grep", "id"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "dpkg-query").chmod(0o755)
    script = tmp_path / "install-deps.sh"
    shutil.copy(ROOT / "scripts" / "install-deps.sh", script)
    script.chmod(0o755)
    cmd = [str(script)]
    if os.geteuid() == 0:
        cmd = [shutil.which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
    r = subprocess.run(cmd, env={"PATH": str(bin_dir), "HOME": "/nonexistent"}, capture_output=True, text=True,
                       timeout=60, cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert "installing them needs root" in r.stderr
    assert "apt-get update && apt-get install --no-install-recommends build-essential cmake" in r.stderr
    assert "sudo: command not found" not in r.stderr and "line " not in r.stderr
