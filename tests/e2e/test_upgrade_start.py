"""The upgrade at start, end to end: an installed build stamped 1.4.0 finds 1.5.0 on the
development release server (HTTPS), swaps its own file, starts the new build with the hand-over
marker, waits for it and exits with its code."""
import os
import signal
import subprocess
import time

import pytest

from runner_harness import AGENT_ONE, Runner, cli_processes, dev, devcp  # noqa: F401
from test_upgrade_support import (MANIFEST_PATH, NEW, OLD, START_URL_MESSAGE, attr, builds,  # noqa: F401
                                  get_requests, install, records, release_server, run, runner_args,
                                  runner_lock_held, runner_script, sha256, upgrade_env, with_msg)

FAILED_MSG = "Runner Client 启动升级失败，继续使用当前版本，下次启动重试"
SWITCH_MSG = "Runner Client 新版校验通过，准备切换"


def only_exe_and_lock(exe, backup=False):
    """Nothing but the executable, the upgrade lock and, after a swap, the backup."""
    names = sorted(os.listdir(os.path.dirname(exe)))
    want = ["pelorin-runner-client", "pelorin-runner-client.upgrade.lock"]
    if backup:
        want.insert(1, "pelorin-runner-client.old")
    assert names == want, names


def test_old_build_swaps_itself_and_hands_over_to_the_new_build(builds, clean_env, tmp_path):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path, package=builds[NEW]) as rel, runner_lock_held(workdir):
        r = run([exe, *runner_args(workdir)], upgrade_env(clean_env, rel, tmp_path), tmp_path)
        manifests = get_requests(rel, MANIFEST_PATH)
        packages = get_requests(rel, "/releases/")
    recs = records(r.stderr)
    switch = with_msg(recs, SWITCH_MSG)
    assert len(switch) == 1, r.stderr
    assert attr(switch[0], "current") == OLD and attr(switch[0], "latest") == NEW
    # The new build did the run: it started as 1.5.0 and wrote the only final record.
    started = with_msg(recs, "Runner 启动")
    assert [attr(s, "version") for s in started] == [NEW], r.stderr
    finals = with_msg(recs, "Runner 进程退出")
    assert len(finals) == 1, r.stderr
    assert attr(finals[0], "exit_code") == "1" and attr(finals[0], "reason") == "unhandled_exception"
    assert r.returncode == 1
    assert not with_msg(recs, FAILED_MSG), r.stderr
    # Swapped in place with the old build kept as the backup; the hand-over kept the new process
    # from checking again.
    assert sha256(exe) == sha256(builds[NEW]) and sha256(exe + ".old") == sha256(builds[OLD])
    only_exe_and_lock(exe, backup=True)
    assert len(manifests) == 1 and len(packages) == 1


def test_new_build_serves_the_agent_and_stops_with_the_first_process(builds, clean_env, tmp_path, devcp, dev):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path, package=builds[NEW]) as rel:
        env = {**upgrade_env(clean_env, rel, tmp_path), "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log")}
        runner = Runner(exe, devcp.url, workdir, env, args=["--agent-token", AGENT_ONE]).start()
        try:
            runner.wait_ready(timeout=60)
            assert [r["version"] for r in dev.runners()] == [NEW]
            # The marker ends with the new process: its agent CLI never sees it.
            with open(f"/proc/{runner.cli_pid()}/environ", "rb") as f:
                cli_env = f.read().split(b"\0")
            assert not [e for e in cli_env if e.startswith(b"_PELORIN_RUNNER_UPGRADE_HANDOFF=")]
            assert [e for e in cli_env if e.startswith(b"QUANDREL_DEV_LOG=")]
        finally:
            code = runner.stop()
    assert code == 0, runner.text()
    assert [r["version"] for r in runner.records("Runner 启动")] == [NEW]
    assert [(r["exit_code"], r["reason"]) for r in runner.records("Runner 进程退出")] == [("0", "normal")]
    assert cli_processes(workdir) == []
    assert sha256(exe) == sha256(builds[NEW])


def test_new_process_gets_the_marker_arguments_streams_and_signals_and_its_exit_code_is_kept(
        builds, clean_env, tmp_path):
    exe = install(builds[OLD], tmp_path)
    seen = tmp_path / "seen"
    new_build = runner_script(f"""echo "args=$*" > {seen}
echo "handoff=$_PELORIN_RUNNER_UPGRADE_HANDOFF" >> {seen}
echo "token=$PELORIN_AGENT_TOKEN" >> {seen}
echo "sockets=$(ls -l /proc/$$/fd | grep -c socket:)" >> {seen}
echo "from the new build on the same stdout"
trap 'echo term >> {seen}; exit 42' TERM
echo ready >> {seen}
while :; do sleep 0.05; done
""", NEW)
    args = runner_args(tmp_path / "w")
    with release_server(tmp_path) as rel:
        rel.control.publish(version=NEW, content=new_build, asset_key="linux-x86_64")
        proc = subprocess.Popen([exe, *args], env=upgrade_env(clean_env, rel, tmp_path), cwd=tmp_path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            rel.control.wait_for(lambda: seen.exists() and "ready" in seen.read_text(), timeout=60,
                                 what="the new build to run")
            # The waiting old process shows the token hidden; the new one got it through its
            # environment, not on its command line.
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                shown = f.read()
            assert b"pa_e2e" not in shown and b"--agent-token\0******\0" in shown
            # Whoever stops the runner by the first process's id stops the new build.
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert proc.returncode == 42, err
    # Nothing of the old process's connections reaches the new one.
    without_token = [a for a in args if a not in ("--agent-token", "pa_e2e")]
    assert seen.read_text().splitlines() == [f"args={' '.join(without_token)}", "handoff=1", "token=pa_e2e",
                                             "sockets=0", "ready", "term"]
    assert out == "from the new build on the same stdout\n"
    assert not with_msg(records(err), "Runner 进程退出"), err


PROBE_MSG = "新版 Runner Client 试运行失败，保留当前版本: "


def test_package_that_is_not_a_program_fails_its_trial_run_and_the_runner_starts(builds, clean_env, tmp_path):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path) as rel, runner_lock_held(workdir):
        rel.control.publish(version=NEW, content=b"this is not a program\n", asset_key="linux-x86_64")
        r = run([exe, *runner_args(workdir)], upgrade_env(clean_env, rel, tmp_path), tmp_path)
    recs = records(r.stderr)
    failed = with_msg(recs, FAILED_MSG)
    assert len(failed) == 1, r.stderr
    assert attr(failed[0], "version") == OLD
    assert attr(failed[0], "error").startswith(
        f"{PROBE_MSG}fork/exec {os.path.dirname(exe)}/.pelorin-runner-client-upgrade-"), r.stderr
    assert not with_msg(recs, SWITCH_MSG)
    assert sha256(exe) == sha256(builds[OLD])
    only_exe_and_lock(exe)
    assert [attr(s, "version") for s in with_msg(recs, "Runner 启动")] == [OLD]
    assert r.returncode == 1 and len(with_msg(recs, "Runner 进程退出")) == 1


def test_package_that_exits_127_at_once_is_refused_and_the_old_build_keeps_serving(
        builds, clean_env, tmp_path, devcp, dev):
    """What a build missing a shared library does: it never replaces the working one."""
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    package = b"#!/bin/sh\necho 'pelorin-runner-client: error while loading shared libraries: libzip.so.4' >&2\nexit 127\n"
    with release_server(tmp_path) as rel:
        rel.control.publish(version=NEW, content=package, asset_key="linux-x86_64")
        env = {**upgrade_env(clean_env, rel, tmp_path), "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log")}
        runner = Runner(exe, devcp.url, workdir, env, args=["--agent-token", AGENT_ONE]).start()
        try:
            runner.wait_ready(timeout=60)
            assert [r["version"] for r in dev.runners()] == [OLD]
            packages = get_requests(rel, "/releases/")
        finally:
            code = runner.stop()
    assert code == 0, runner.text()
    assert len(packages) == 1
    failed = runner.records(FAILED_MSG)
    assert len(failed) == 1, runner.text()
    assert failed[0]["error"] == (f"{PROBE_MSG}exit status 127: pelorin-runner-client: error while loading shared "
                                  "libraries: libzip.so.4"), runner.text()
    assert runner.records(SWITCH_MSG) == []
    assert [r["version"] for r in runner.records("Runner 启动")] == [OLD]
    # The old file in place, the downloaded one gone, no backup made.
    assert sha256(exe) == sha256(builds[OLD])
    only_exe_and_lock(exe)


def holds_file(pid, path):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False


def test_two_upgrades_of_one_executable_at_once_are_serialised_by_the_lock(builds, clean_env, tmp_path):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path, package=builds[NEW]) as rel, runner_lock_held(workdir):
        # The first download waits on the server, so the first upgrade holds the lock meanwhile
        # (long enough for the second to get there also on a busy machine).
        rel.control.fail("GET", "/releases/*", delay=15, times=1)
        env = upgrade_env(clean_env, rel, tmp_path)
        first = subprocess.Popen([exe, *runner_args(workdir)], env=env, cwd=tmp_path,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            rel.control.wait_for(lambda: holds_file(first.pid, exe + ".upgrade.lock"), timeout=60,
                                 what="the first upgrade to take the lock")
            second = run([exe, *runner_args(workdir)], env, tmp_path)
            _, first_err = first.communicate(timeout=90)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        packages = get_requests(rel, "/releases/")
    second_recs = records(second.stderr)
    failed = with_msg(second_recs, FAILED_MSG)
    assert len(failed) == 1, second.stderr
    assert attr(failed[0], "error") == f"Runner Client 升级文件正在被其他进程使用: {exe}.upgrade.lock"
    assert [attr(s, "version") for s in with_msg(second_recs, "Runner 启动")] == [OLD]
    first_recs = records(first_err)
    assert len(with_msg(first_recs, SWITCH_MSG)) == 1, first_err
    assert [attr(s, "version") for s in with_msg(first_recs, "Runner 启动")] == [NEW]
    assert len(packages) == 1
    assert sha256(exe) == sha256(builds[NEW])
    only_exe_and_lock(exe, backup=True)


def test_manifest_redirected_to_http_is_refused_at_start_and_followed_by_the_subcommand(
        builds, clean_env, tmp_path):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path, package=builds[NEW]) as rel, runner_lock_held(workdir):
        rel.control.redirect("/m.json", MANIFEST_PATH, scheme="http")
        url = rel.https_url + "/m.json"
        env = upgrade_env(clean_env, rel, tmp_path, manifest_url=url)
        start = run([exe, *runner_args(workdir)], env, tmp_path)
        assert sha256(exe) == sha256(builds[OLD])
        command = run([exe, "upgrade", "-manifest-url", url], env, tmp_path)
        after = run([exe, "upgrade", "-check"], upgrade_env(clean_env, rel, tmp_path), tmp_path)
    failed = with_msg(records(start.stderr), FAILED_MSG)
    assert len(failed) == 1, start.stderr
    assert attr(failed[0], "error") == (f'获取 manifest 失败: Get \\"{rel.http_url}{MANIFEST_PATH}\\": '
                                        f"{START_URL_MESSAGE}")
    assert start.returncode == 1
    assert (command.returncode, command.stdout, command.stderr) == (
        0, f"已升级 Runner Client：{OLD} -> {NEW}\n请重启 Runner 进程使新版本生效。\n", "")
    assert sha256(exe) == sha256(builds[NEW])
    assert (after.returncode, after.stdout) == (0, f"当前已是最新版本：{NEW}\n")


@pytest.mark.parametrize("case", ["http manifest", "pre-release", "container variable", "handed over",
                                  "container marker"])
def test_start_without_upgrade(builds, clean_env, tmp_path, case):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path) as rel, runner_lock_held(workdir):
        manifest_version = "1.5.0-rc1" if case == "pre-release" else NEW
        rel.control.publish(version=NEW, manifest_version=manifest_version, content=b"#!/bin/sh\nexit 9\n",
                            asset_key="linux-x86_64")
        env = upgrade_env(clean_env, rel, tmp_path)
        if case == "http manifest":
            env["PELORIN_RUNNER_UPGRADE_MANIFEST"] = rel.http_url + MANIFEST_PATH
        elif case == "container variable":
            env["PELORIN_RUNNER_CLIENT_CONTAINER"] = " 1 "
        elif case == "handed over":
            env["_PELORIN_RUNNER_UPGRADE_HANDOFF"] = "1"
        elif case == "container marker":
            marker = tmp_path / "dockerenv"
            marker.write_text("")
            env["PELORIN_UPGRADE_TEST_CONTAINER_MARKER"] = str(marker)
        r = run([exe, *runner_args(workdir)], env, tmp_path)
        manifests = get_requests(rel, MANIFEST_PATH)
    recs = records(r.stderr)
    want = {"http manifest": START_URL_MESSAGE, "pre-release": "自动升级只接受 X.Y.Z 正式版本"}.get(case)
    failed = with_msg(recs, FAILED_MSG)
    if want:
        assert len(failed) == 1 and attr(failed[0], "error") == want, r.stderr
    else:
        assert failed == [] and manifests == [], r.stderr
    assert sha256(exe) == sha256(builds[OLD])
    assert [attr(s, "version") for s in with_msg(recs, "Runner 启动")] == [OLD]
    assert r.returncode == 1 and len(with_msg(recs, "Runner 进程退出")) == 1


@pytest.mark.skipif(not os.path.exists("/.dockerenv"), reason="not in a container")
def test_real_container_marker_blocks_the_start_time_upgrade(builds, clean_env, tmp_path):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path, package=builds[NEW]) as rel, runner_lock_held(workdir):
        env = upgrade_env(clean_env, rel, tmp_path, outside_container=False)
        r = run([exe, *runner_args(workdir)], env, tmp_path)
        assert get_requests(rel, "/") == []
    assert sha256(exe) == sha256(builds[OLD]) and r.returncode == 1


def test_upgrade_still_finds_its_executable_after_another_process_replaced_it(builds, clean_env, tmp_path):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path, package=builds[NEW]) as rel, runner_lock_held(workdir):
        # The subcommand's manifest comes late, after a start-time upgrade swapped the file.
        rel.control.redirect("/slow.json", MANIFEST_PATH, scheme="https")
        rel.control.fail("GET", "/slow.json", delay=10, times=1)
        env = upgrade_env(clean_env, rel, tmp_path)
        late = subprocess.Popen([exe, "upgrade", "-manifest-url", rel.https_url + "/slow.json"], env=env,
                                cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            start = run([exe, *runner_args(workdir)], env, tmp_path)
            assert len(with_msg(records(start.stderr), SWITCH_MSG)) == 1, start.stderr
            assert sha256(exe) == sha256(builds[NEW])
            out, err = late.communicate(timeout=60)
        finally:
            if late.poll() is None:
                late.kill()
                late.wait()
    # Its own image is gone from the path, yet the path is what it replaces.
    assert (late.returncode, out, err) == (0, f"已升级 Runner Client：{OLD} -> {NEW}\n请重启 Runner 进程使新版本生效。\n", "")
    assert sha256(exe) == sha256(builds[NEW])
    only_exe_and_lock(exe, backup=True)


def test_new_build_speaks_to_the_service_manager_and_feeds_the_watchdog_of_the_first_process(
        builds, clean_env, tmp_path, devcp, dev):
    """Under a service manager the first process stays the service's main process; the new build
    gets the notification socket and the watchdog that was set for the first process's id."""
    from service_socket import NotifySocket
    exe = install(builds[OLD], tmp_path)
    name = str(tmp_path / "notify")
    sock = NotifySocket(name)
    with release_server(tmp_path, package=builds[NEW]) as rel:
        env = {**upgrade_env(clean_env, rel, tmp_path), "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log"),
               "NOTIFY_SOCKET": name, "WATCHDOG_USEC": "30000000"}
        # As the service manager does: WATCHDOG_PID names the process it started.
        wrapper = tmp_path / "as-service"
        wrapper.write_text(f'#!/bin/sh\nWATCHDOG_PID=$$ exec {exe} "$@"\n')
        wrapper.chmod(0o755)
        runner = Runner(str(wrapper), devcp.url, tmp_path / "w", env, args=["--agent-token", AGENT_ONE]).start()
        try:
            runner.wait_ready(timeout=60)
            sock.wait_for(lambda: "WATCHDOG=1" in sock.lines(), 20, "a watchdog ping")
            senders = {pid for _, pid, _ in sock.all()}
            assert runner.proc.pid not in senders and len(senders) == 1, sock.all()
            (new_pid,) = senders
            with open(f"/proc/{new_pid}/stat") as f:
                assert int(f.read().rsplit(")", 1)[1].split()[1]) == runner.proc.pid
            assert sock.lines()[0] == "READY=1"
        finally:
            code = runner.stop()
            sock.close()
    assert code == 0, runner.text()
    assert [r["version"] for r in runner.records("Runner 启动")] == [NEW]
    assert "STOPPING=1" in sock.lines()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_stop_signal_during_the_start_time_upgrade_gives_it_up_and_stops(builds, clean_env, tmp_path, sig):
    exe = install(builds[OLD], tmp_path)
    workdir = tmp_path / "w"
    with release_server(tmp_path) as rel:
        # The package stalls after its first MiB: the step would wait for its 60 s limit.
        rel.control.publish(version=NEW, size=4 << 20, stall_after=1 << 20, asset_key="linux-x86_64")
        proc = subprocess.Popen([exe, *runner_args(workdir)], env=upgrade_env(clean_env, rel, tmp_path),
                                cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        partial = lambda: [n for n in os.listdir(os.path.dirname(exe))  # noqa: E731
                           if n.startswith(".pelorin-runner-client-upgrade-")]
        try:
            rel.control.wait_for(partial, timeout=60, what="the download to begin")
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    recs = records(err)
    failed = with_msg(recs, FAILED_MSG)
    assert len(failed) == 1, err
    assert attr(failed[0], "error").startswith("收到停止信号 "), err
    # Given up and stopped: the host never started, the file is as it was.
    assert with_msg(recs, "Runner 启动") == [], err
    assert [(attr(r, "exit_code"), attr(r, "reason")) for r in with_msg(recs, "Runner 进程退出")] == [
        ("0", "normal")], err
    assert proc.returncode == 0
    assert sha256(exe) == sha256(builds[OLD])
    only_exe_and_lock(exe)
