"""The first minutes of a new user: the demo shows the runner's log as soon as the runner ends early
(instead of waiting out its time-out), and the dependency installer run as a user who cannot
install says what to do."""
import os
import pathlib
import shutil
import subprocess
import tempfile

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
