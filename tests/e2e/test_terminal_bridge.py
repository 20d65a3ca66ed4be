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


# Names and values the wider filter drops: passwd, apikey, auth, a _PAT suffix, GIT_*, a URL
# with a password.
WIDER_SECRETS = {"DB_PASSWD": "pw1", "SVC_APIKEY": "ak1", "SSH_AUTH_SOCK": "/tmp/agent.sock",
                 "GITHUB_PAT": "ghp1", "GIT_SSH_COMMAND": "ssh -i /k", "GIT_CONFIG_GLOBAL": "/g",
                 "DATABASE_URL": "postgres://app:hunter2@db/app"}


@pytest.fixture
def bridge(runners, dev):
    r = runners(args=["--agent-token", AGENT_ONE, "--enable-terminal"],
                env={"SHELL": "/bin/sh", "PELORIN_TEST_SECRET": "s3cret", "MY_API_KEY": "k3y",
                     "ci_token": "t0k", **WIDER_SECRETS}).start()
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
    assert not names & {"PELORIN_TEST_SECRET", "MY_API_KEY", "ci_token", *WIDER_SECRETS}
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


def children(pid):
    """Live child processes of `pid` (whichever of its threads started them)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[1]) == pid:
            out.append(int(entry))
    return out


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def test_input_flood_into_a_shell_that_does_not_read_leaves_the_channel_answering(bridge):
    """1.5 MiB pasted in 64 KiB pieces into a shell running `sleep infinity`: once the session's
    queue is full the rest is refused with one error, and a ping, the other session's echo and the
    close of the stuck session are all answered while the sleep still runs."""
    _, term = bridge
    assert term.open("stuck")["type"] == "ready"
    assert term.open("other")["type"] == "ready"
    term.input("stuck", 'echo "pid"=$$.; sleep infinity\r')
    shell = number_after(term, "stuck", "pid=")
    sleeper = wait_for(lambda: next((c for c in children(shell) if cmdline(c) == [b"sleep", b"infinity"]),
                                    None), what="sleep infinity")
    since = term.last_seq()
    piece = (b"p" * 99 + b"\n") * 656  # 65,600 bytes
    for _ in range(24):
        term.input("stuck", piece)
    assert term.ping() == {"type": "pong"}
    term.input("other", "echo ot''her=ok\r")
    term.wait_output("other", "other=ok")
    assert alive(sleeper)
    term.close("stuck")
    assert term.wait_exit("stuck", since) == {"type": "exit", "session_id": "stuck", "code": 128 + signal.SIGKILL}
    errors = [e for e in term.output("stuck", since)["events"] if e["type"] == "error"]
    assert errors == [{"type": "error", "session_id": "stuck", "message": "终端输入积压超过 1 MiB，本段输入已丢弃"}]
    wait_for(lambda: not alive(sleeper), what="sleep killed with its session")


def test_opens_beyond_32_sessions_are_refused_and_start_no_shell(bridge):
    r, term = bridge
    since = term.last_seq()
    for i in range(300):
        term.open(f"o{i}", wait=False)

    def answers():
        got = [f["json"] for f in term.frames(since=since, direction="in")
               if f["kind"] == "text" and f["json"].get("type") in ("ready", "error")]
        return got if len(got) >= 300 else None
    got = wait_for(answers, timeout=60, what="an answer to every open")
    ready = [m for m in got if m["type"] == "ready"]
    refused = [m for m in got if m["type"] == "error"]
    assert len(ready) == 32
    assert len(refused) == 268
    assert {m["message"] for m in refused} == {"终端会话数已达上限（每个连接最多 32 个）"}
    shells = [c for c in children(r.proc.pid) if cmdline(c) == [b"/bin/sh"]]
    assert len(shells) == 32
    # A session that ends makes room for one more.
    first = ready[0]["session_id"]
    since = term.last_seq()
    term.input(first, "exit\r")
    term.wait_exit(first, since)
    assert term.open("late")["type"] == "ready"
    assert term.open("later") == {"type": "error", "session_id": "later",
                                  "message": "终端会话数已达上限（每个连接最多 32 个）"}
