"""The bridges start once the first session is up and close with the host."""
import pathlib

from runner_harness import AGENT_ONE, dev, devcp, runners, wait_for  # noqa: F401


def test_workspace_bridge_serves_the_working_directory(runners, dev):
    r = runners(["--agent-token", AGENT_ONE, "--enable-workspace"])
    pathlib.Path(r.workdir).mkdir(parents=True)
    (pathlib.Path(r.workdir) / "notes.md").write_text("# notes\n")
    r.start()
    r.wait_ready()
    started = r.records("外部工作区桥已启动")
    assert started and started[0]["agent"] == "agt_one" and started[0]["workdir"] == r.workdir
    conn = dev.workspace.wait_connected()
    assert conn["hello"]["agent_id"] == "agt_one"
    listing = dev.workspace.list("")
    assert listing["type"] == "list_result"
    assert [e["name"] for e in listing["entries"]] == ["notes.md"]
    assert "workspace-opt-in" in dev.runners()[-1]["capabilities"]
    assert r.stop() == 0
    wait_for(lambda: dev.workspace.status()["connections"][-1]["closed_at"], what="bridge closed")
    assert dev.violations() == []


def test_terminal_bridge_opens_a_shell_in_the_working_directory(runners, dev):
    r = runners(["--agent-token", AGENT_ONE, "--enable-terminal"]).start()
    r.wait_ready()
    started = r.records("外部终端桥已启动")
    assert started and started[0]["agent"] == "agt_one"
    assert dev.terminal.wait_connected()["hello"]["agent_id"] == "agt_one"
    assert dev.terminal.open("s1", cols=100, rows=30)["type"] == "ready"
    dev.terminal.input("s1", "pwd; echo marker-$((6*7))\n")
    out = dev.terminal.wait_output("s1", "marker-42")
    assert r.workdir in out
    assert "terminal-opt-in" in dev.runners()[-1]["capabilities"]
    assert r.stop() == 0
    wait_for(lambda: dev.terminal.status()["connections"][-1]["closed_at"], what="bridge closed")
    assert dev.violations() == []
