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
