"""`pelorin-runner-client upgrade` as an operator runs it, on a copy of the binary under test
(version 0.1.0 unless stamped) against the development release server."""
import os
import signal
import subprocess

import pytest

from test_upgrade_support import (MANIFEST_PATH, get_requests, has_test_hooks, install, records,
                                  release_server, run, runner_script, sha256, upgrade_env)

CONTAINER_MESSAGE = "容器内不能原地升级 Runner Client；请更新镜像后重建容器\n"


@pytest.fixture
def installed(client, tmp_path):
    return install(client, tmp_path)


def version_of(exe, env, tmp_path):
    """The version the copy reports, read from `upgrade -check` against a manifest of 0.0.1."""
    with release_server(tmp_path / "probe") as rel:
        rel.control.publish(version="0.0.1", content=b"x", asset_key="linux-x86_64")
        r = run([exe, "upgrade", "-check", "-manifest-url", rel.http_url + MANIFEST_PATH], env, tmp_path)
    assert r.stdout.startswith("当前已是最新版本："), r.stdout + r.stderr
    return r.stdout.strip().split("：", 1)[1]


def test_check_reports_a_newer_version_downloads_nothing_also_in_a_container(client, installed, clean_env,
                                                                          tmp_path):
    with release_server(tmp_path) as rel:
        rel.control.publish(version="99.0.0", content=b"#!/bin/sh\n", asset_key="linux-x86_64")
        env = upgrade_env(clean_env, rel, tmp_path, outside_container=False)
        env["PELORIN_RUNNER_CLIENT_CONTAINER"] = "1"
        current = version_of(installed, env, tmp_path)
        r = run([installed, "upgrade", "-check"], env, tmp_path)
        packages = get_requests(rel, "/releases/")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"发现新版本：99.0.0（当前 {current}）\n执行 pelorin-runner-client upgrade 下载并替换。\n"
    assert packages == [] and records(r.stderr) == []
    assert sha256(installed) == sha256(client)


@pytest.mark.parametrize("how", ["variable", "dockerenv"])
def test_replacement_is_refused_in_a_container(installed, clean_env, tmp_path, how):
    if how == "dockerenv" and not os.path.exists("/.dockerenv"):
        pytest.skip("not in a container")
    before = sha256(installed)
    with release_server(tmp_path) as rel:
        rel.control.publish(version="99.0.0", content=b"#!/bin/sh\n", asset_key="linux-x86_64")
        env = upgrade_env(clean_env, rel, tmp_path, outside_container=False)
        if how == "variable":
            env["PELORIN_RUNNER_CLIENT_CONTAINER"] = "1"
        r = run([installed, "upgrade", "-force"], env, tmp_path)
        asked = get_requests(rel, "/")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", CONTAINER_MESSAGE)
    assert asked == [] and sha256(installed) == before


def test_force_reinstalls_an_equal_version_and_refuses_a_downgrade(installed, clean_env, tmp_path):
    if not has_test_hooks(installed, clean_env, tmp_path):
        pytest.skip("this build ignores the test container marker")
    before = sha256(installed)
    with release_server(tmp_path) as rel:
        env = upgrade_env(clean_env, rel, tmp_path, manifest_url=rel.http_url + MANIFEST_PATH)
        current = version_of(installed, env, tmp_path)
        major, minor, patch = (int(p) for p in current.split("."))
        package = runner_script("echo reinstalled\n", current)

        rel.control.publish(version=current, content=package, asset_key="linux-x86_64")
        same = run([installed, "upgrade"], env, tmp_path)
        assert (same.returncode, same.stdout) == (0, f"当前已是最新版本：{current}\n"), same.stderr
        assert sha256(installed) == before

        older = f"{major}.{minor}.{patch - 1}" if patch else f"{major}.{minor - 1}.99" if minor else "0.0.0"
        rel.control.publish(version=older, content=package, asset_key="linux-x86_64")
        down = run([installed, "upgrade", "-force"], env, tmp_path)
        assert (down.returncode, down.stdout, down.stderr) == (
            1, "", f"升级失败: 远端版本 {older} 低于当前版本 {current}，拒绝降级\n")
        assert sha256(installed) == before

        rel.control.publish(version=current, content=package, asset_key="linux-x86_64")
        forced = run([installed, "upgrade", "-force"], env, tmp_path)
    assert (forced.returncode, forced.stdout, forced.stderr) == (
        0, f"已升级 Runner Client：{current} -> {current}\n请重启 Runner 进程使新版本生效。\n", "")
    assert open(installed, "rb").read() == package
    # The replaced build stays as the backup for a manual rollback.
    assert sha256(installed + ".old") == before
    assert sorted(os.listdir(os.path.dirname(installed))) == [
        "pelorin-runner-client", "pelorin-runner-client.old", "pelorin-runner-client.upgrade.lock"]


def test_flag_errors_exit_2_and_help_exits_0(installed, clean_env, tmp_path):
    bad = run([installed, "upgrade", "-nope"], clean_env, tmp_path)
    assert bad.returncode == 2
    assert bad.stderr.endswith("升级参数错误: flag provided but not defined: -nope\n")
    assert "Runner 进程退出" not in bad.stderr
    help_ = run([installed, "upgrade", "-h"], clean_env, tmp_path)
    assert help_.returncode == 0 and "-manifest-url" in help_.stderr and "只检查是否有新版本" in help_.stderr


def partial_downloads(exe):
    return [n for n in os.listdir(os.path.dirname(exe)) if n.startswith(".pelorin-runner-client-upgrade-")]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("stage", ["manifest", "download"])
def test_stop_signal_ends_the_command_at_once_without_a_partial_file(installed, clean_env, tmp_path,
                                                                    stage, sig):
    if not has_test_hooks(installed, clean_env, tmp_path):
        pytest.skip("this build ignores the test container marker")
    before = sha256(installed)
    with release_server(tmp_path) as rel:
        # The answer is held back: the command would wait for its 120 s limit.
        rel.control.publish(version="99.0.0", size=4 << 20, stall_after=1 << 20, asset_key="linux-x86_64")
        if stage == "manifest":
            rel.control.fail("GET", MANIFEST_PATH, delay=300)
        env = upgrade_env(clean_env, rel, tmp_path, manifest_url=rel.http_url + MANIFEST_PATH)
        proc = subprocess.Popen([installed, "upgrade"], env=env, cwd=tmp_path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if stage == "manifest":
                rel.control.wait_for(lambda: get_requests(rel, MANIFEST_PATH), what="the manifest request")
            else:
                rel.control.wait_for(lambda: partial_downloads(installed), what="the download to begin")
            proc.send_signal(sig)
            out, err = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert proc.returncode == 1, err
    assert out == ""
    name = {signal.SIGINT: "interrupt", signal.SIGTERM: "terminated", signal.SIGHUP: "hangup"}[sig]
    assert err.startswith(f"升级失败: 收到停止信号 {name}: "), err
    assert partial_downloads(installed) == []
    assert sha256(installed) == before
