"""One runner per agent on a host: a second runner for the same agent, in another working
directory, is refused at start with a configuration error naming the agent and the first runner's
working directory, and a message is run once."""
from runner_harness import AGENT_ONE, dev, devcp, parse_record, quandrel_log, runners, wait_for  # noqa: F401


def test_second_runner_of_the_agent_is_refused_and_the_message_runs_once(runners, dev, quandrel_log, tmp_path):
    first = runners(workdir=tmp_path / "one", name="one").start()
    first.wait_ready()

    # A fresh working directory: the agent's id is learnt from the control plane.
    second = runners(workdir=tmp_path / "two", name="two").start()
    assert second.wait_exit(timeout=60) == 2, second.text()[-3000:]
    [refusal] = second.records("Runner 启动错误")
    assert "Agent agt_one 已有 Runner 在本机运行" in refusal["error"], refusal
    assert f"workdir: {first.workdir}）" in refusal["error"], refusal
    assert not second.records("Runner 已启动")

    # Started again, now with the agent's id in its state file: refused before
    # it registers a runner of its own.
    registrations = len([q for q in dev.requests(path="/api/v1/runners/register")])
    third = runners(workdir=tmp_path / "two", name="three").start()
    assert third.wait_exit(timeout=60) == 2, third.text()[-3000:]
    assert f"workdir: {first.workdir}）" in third.records("Runner 启动错误")[0]["error"]
    assert len(dev.requests(path="/api/v1/runners/register")) == registrations

    dev.send_message("run me once")
    wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], what="completion")
    assert len([e for e in quandrel_log() if e["kind"] == "turn_start"]) == 1
    assert len(dev.turns()) == 1
    assert first.proc.poll() is None
    assert first.stop() == 0

    # The claim ends with its runner: the second working directory may serve the agent now.
    again = runners(workdir=tmp_path / "two", name="again").start()
    again.wait_ready(timeout=60)
    assert again.stop() == 0
