"""Nothing the agent CLI started outlives it: grandchildren that ignore SIGTERM, one in the CLI's
process group and one in a session of its own, end with their CLI through restarts, a stop and a
crash of the runner; where the runner's cgroup is delegated to it, so does one that detached with an
empty environment."""
import itertools
import os
import pathlib
import signal
import time

import pytest

from runner_harness import dev, devcp, quandrel_log, runners, wait_for  # noqa: F401

STUBBORN = {"QUANDREL_DEV_SCENARIO": "stubborn_children"}


def cli_starts(quandrel_log):
    return [e["pid"] for e in quandrel_log() if e["kind"] == "start"]


def grandchildren(quandrel_log):
    return [(e["child_pid"], e["new_session"]) for e in quandrel_log()
            if e["kind"] == "child" and e.get("ignores_sigterm")]


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def alive(pid):
    st = _stat(pid)
    return st is not None and st[0] != "Z"


def ours(pid, log_path):
    """True when the process still carries this test's dev log in its environment."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"QUANDREL_DEV_LOG={log_path}".encode() in f.read().split(b"\0")
    except OSError:
        return False


@pytest.fixture
def leftovers(quandrel_log, tmp_path):
    """The grandchildren still running. Whatever a failing test leaves is killed at its end."""
    log_path = tmp_path / "quandrel-dev.log"

    def running():
        return [pid for pid, _ in grandchildren(quandrel_log) if alive(pid) and ours(pid, log_path)]

    yield running
    for pid in running():
        os.kill(pid, signal.SIGKILL)


def test_grandchildren_end_with_each_restart_and_the_stop(runners, dev, quandrel_log, leftovers):
    r = runners(env=STUBBORN).start()
    r.wait_ready()
    first = grandchildren(quandrel_log)
    assert [new for _, new in first] == [False, True]
    for pid, _ in first:
        assert alive(pid)
    for n in range(2, 5):
        dev.command("restart", cmd_id=f"restart-{n}")
        wait_for(lambda: len(cli_starts(quandrel_log)) == n and len(grandchildren(quandrel_log)) == 2 * n,
                 what=f"CLI start {n}")
        r.wait_record("Runner 命令已应用", kind="restart", command=f"restart-{n}")
        # The CLIs before this one took their grandchildren with them.
        earlier = [pid for pid, _ in grandchildren(quandrel_log)[:-2]]
        assert [pid for pid in earlier if alive(pid)] == [], f"after restart {n}"
    assert r.stop() == 0
    assert len(grandchildren(quandrel_log)) == 8
    assert leftovers() == []


def test_after_a_runner_crash_the_next_start_ends_the_old_clis_leftovers(runners, dev, quandrel_log,
                                                                         leftovers):
    first = runners(env=STUBBORN).start()
    first.wait_ready()
    old_cli = first.cli_pid()
    left = grandchildren(quandrel_log)
    first.proc.kill()  # no stop: the CLI only sees its input end
    first.wait_exit(10)
    wait_for(lambda: not alive(old_cli), what="the old CLI to end at the end of its input")
    assert all(alive(pid) for pid, _ in left), "the leftovers should still run before the next start"

    second = runners(name="second").start()
    second.wait_ready()
    assert second.records("清理上次 Quandrel 遗留的进程")
    assert [pid for pid, _ in left if alive(pid)] == []
    assert second.stop() == 0
    assert leftovers() == []


DETACHED = {"QUANDREL_DEV_SCENARIO": "detached_child"}
_cgroups = itertools.count()


@pytest.fixture
def delegated_cgroup():
    """A cgroup v2 of the test's own, marked as delegated as a systemd unit with Delegate=yes gives
    its service. Skips without root or a cgroup v2 hierarchy; removes what is left at the end."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    own = next((line[3:].strip() for line in open("/proc/self/cgroup") if line.startswith("0::")), None)
    mount = next((line.split()[4] for line in open("/proc/self/mountinfo")
                  if " - cgroup2 " in line and line.split()[3] == "/"), None)
    if not own or not mount:
        pytest.skip("no cgroup v2 hierarchy")
    path = pathlib.Path(mount + (own if own != "/" else "")) / f"pelorin-e2e-{os.getpid()}-{next(_cgroups)}"
    try:
        path.mkdir()
        os.setxattr(path, "trusted.delegate", b"1")
    except OSError as e:
        pytest.skip(f"cannot make a delegated cgroup: {e}")
    yield str(path)

    def remove(d):
        for _ in range(500):
            try:
                d.rmdir()
                return
            except OSError:
                for sub in d.iterdir():
                    if sub.is_dir():
                        remove(sub)
                (d / "cgroup.kill").write_text("1")
                time.sleep(0.002)
    remove(path)


def detached(quandrel_log):
    return [e["child_pid"] for e in quandrel_log() if e["kind"] == "child" and e.get("detached")]


def cgroup_of(pid):
    with open(f"/proc/{pid}/cgroup") as f:
        return next(line[3:].strip() for line in f if line.startswith("0::"))


def test_a_detached_grandchild_ends_with_its_cli_through_the_runners_cgroup(runners, dev, quandrel_log,
                                                                           delegated_cgroup):
    r = runners(env=DETACHED, cgroup=delegated_cgroup).start()
    r.wait_ready()
    first = detached(quandrel_log)
    assert len(first) == 1 and alive(first[0])
    with open(f"/proc/{first[0]}/environ", "rb") as f:
        assert b"PELORIN_PROCESS_TREE" not in f.read()  # no tree mark to recognise it by
    leaf = cgroup_of(first[0])
    assert leaf.rsplit("/", 1)[0] == cgroup_of(r.proc.pid) and "/cli_" in leaf
    dev.command("restart", cmd_id="restart-cg")
    r.wait_record("Runner 命令已应用", kind="restart", command="restart-cg")
    wait_for(lambda: not alive(first[0]), timeout=10, what="the first CLI's detached grandchild to end")
    second = detached(quandrel_log)[-1]
    assert second != first[0] and alive(second)
    assert r.stop() == 0
    assert not alive(second)
    # Each leaf went with its CLI.
    assert [p.name for p in pathlib.Path(delegated_cgroup).iterdir() if p.is_dir()] == []
