"""The terminal bridge of the real runner (started with --enable-terminal) against the
development control plane: shells opened, typed into, resized, exited and closed from the
control plane, their environment, a dropped connection and the runner's stop."""
import os
import re
import signal

import pytest

from runner_harness import AGENT_ONE, dev, devcp, runners, wait_for  # noqa: F401


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def number_after(term, sid, tag):
    """The number the shell printed after `tag` and before "." (the typed line is echoed
    with quotes in between, so only the shell's answer matches)."""
    def found():
        m = re.search(re.escape(tag) + r"(\d+)\.", term.output(sid)["text"])
        return int(m.group(1)) if m else None
    return wait_for(found, what=f"{tag} in {sid}")


@pytest.fixture
def bridge(runners, dev):
    r = runners(args=["--agent-token", AGENT_ONE, "--enable-terminal"],
                env={"SHELL": "/bin/sh", "PELORIN_TEST_SECRET": "s3cret", "MY_API_KEY": "k3y",
                     "ci_token": "t0k"}).start()
    r.wait_ready()
    started = r.wait_record("外部终端桥已启动")
    assert started[0]["agent"] == "agt_one" and started[0]["workdir"] == r.workdir
    term = dev.terminal
    conn = term.wait_connected()
    assert conn["hello"] == {"type": "hello", "agent_id": "agt_one"}
    assert conn["query"] == "agent_id=agt_one"
    assert conn["headers"]["Authorization"] == "Bearer " + AGENT_ONE
    yield r, term
    assert dev.violations() == []


def test_user_opens_types_resizes_and_exits(bridge, dev):
    r, term = bridge
    assert "terminal-opt-in" in dev.runners()[-1]["capabilities"]
    assert term.open("s1", cols=100, rows=30) == {"type": "ready", "session_id": "s1"}
    assert term.open("s1") == {"type": "error", "session_id": "s1", "message": "终端会话已存在"}
    term.input("s1", 'echo "sum=$((40+2))" "wd=$(pwd)" "size=$(stty size)"\r')
    out = term.wait_output("s1", "sum=42")
    assert f"wd={r.workdir}" in out and "size=30 100" in out
    term.resize("s1", "132", 43)
    term.input("s1", 'echo "now=$(stty size)"\r')
    term.wait_output("s1", "now=43 132")
    since = term.last_seq()
    term.input("s1", "exit\r")
    assert term.wait_exit("s1", since) == {"type": "exit", "session_id": "s1", "code": 0}
    assert term.open("s1") == {"type": "ready", "session_id": "s1"}


def test_close_from_the_control_plane_kills_the_whole_tree(bridge):
    _, term = bridge
    assert term.open("k")["type"] == "ready"
    term.input("k", 'sleep 1000 & echo "bg"=$!.\r')
    bg = number_after(term, "k", "bg=")
    assert alive(bg)
    since = term.last_seq()
    term.close("k")
    assert term.wait_exit("k", since) == {"type": "exit", "session_id": "k", "code": 128 + signal.SIGKILL}
    wait_for(lambda: not alive(bg), what="background job killed")


def test_shell_environment_has_no_credentials(bridge):
    r, term = bridge
    assert term.open("env")["type"] == "ready"
    term.input("env", "env > env.txt; echo DO''NE\r")
    term.wait_output("env", "DONE")
    names = {line.split("=", 1)[0] for line in open(os.path.join(r.workdir, "env.txt")).read().splitlines()
             if "=" in line}
    assert {"PATH", "HOME"} <= names
    assert not names & {"PELORIN_TEST_SECRET", "MY_API_KEY", "ci_token"}
    assert AGENT_ONE not in open(os.path.join(r.workdir, "env.txt")).read()


def test_dropped_connection_ends_every_shell_and_the_runner_says_hello_again(bridge):
    _, term = bridge
    pids = []
    for sid in ("a", "b"):
        assert term.open(sid)["type"] == "ready"
        term.input(sid, 'echo "pid"=$$.\r')
        pids.append(number_after(term, sid, "pid="))
    n = term.status()["current"]["n"]
    term.drop(abort=True)
    conn = term.wait_connected(after=n)
    assert conn["hello"] == {"type": "hello", "agent_id": "agt_one"}
    wait_for(lambda: not any(alive(p) for p in pids), what="shells of the lost connection killed")
    assert term.open("a")["type"] == "ready"


def test_malformed_frames_and_unknown_types_get_no_answer(bridge):
    _, term = bridge
    assert term.open("m")["type"] == "ready"
    since = term.last_seq()
    for raw in (b"\x00", b"\x00\x00echo x\r", b"\x00\x30m"):
        term.send_raw(raw)
    term.send_binary("ghost", b"echo x\r")
    for text in ("not json", "[]", '{"type":17}', '{"type":"teleport","session_id":"m"}',
                 '{"type":"open"}'):
        term.send_text(text)
    assert term.ping() == {"type": "pong"}
    # Output frames are the shell's prompt; the only text message is the pong.
    texts = [f["json"] for f in term.frames(since=since, direction="in") if f["kind"] == "text"]
    assert texts == [{"type": "pong"}]
    term.input("m", "echo al''ive\r")
    assert "echo x" not in term.wait_output("m", "alive")


def test_stopping_the_runner_ends_shells_and_closes_the_channel(bridge):
    r, term = bridge
    assert term.open("z")["type"] == "ready"
    term.input("z", 'echo "pid"=$$.\r')
    pid = number_after(term, "z", "pid=")
    assert r.stop() == 0
    assert not alive(pid)
    wait_for(lambda: term.status()["connections"][-1]["closed_at"], what="channel closed")
