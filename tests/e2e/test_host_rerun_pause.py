"""The inbox's pause after a given-up item: a report that keeps failing once made the agent run
the same turn again as soon as the lease was back, over and over. Now each give-up in a row
doubles the pause before the next run (5 s, 10 s, ...), the lease and the commands go on
meanwhile, and a completed item starts the series again."""
from runner_harness import dev, devcp, quandrel_log, runners, wait_for  # noqa: F401

GIVEN_UP = "收件箱消息处理失败"


def _runs(quandrel_log, text):
    return [e["time"] for e in quandrel_log() if e["kind"] == "turn_start" and e["text"].endswith(text)]


def test_given_up_item_runs_again_after_a_growing_pause(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    # A refused reply post is not retried: a run is given up as soon as its turn ends. The
    # first two runs are, the third completes.
    dev.fail("POST", "/api/v1/agent/messages", status=400, times=2)
    first = dev.send_message("pause item A")["delivery_id"]
    r.wait_record(GIVEN_UP, count=2, timeout=40)
    dev.command("status", cmd_id="c_during_pause")
    wait_for(lambda: [i for i in dev.inbox() if i["delivery_id"] == first and i["status"] == "done"],
             timeout=40, what="completion of A")

    runs = _runs(quandrel_log, "pause item A")
    assert len(runs) == 3, runs
    assert runs[1] - runs[0] >= 5, runs
    assert runs[2] - runs[1] >= 10, runs
    assert [g["retry_in"] for g in r.records(GIVEN_UP)] == ["5s", "10s"]
    # Commands and the lease went on during the second pause.
    ack = [a for a in dev.acks() if a["command_id"] == "c_during_pause"]
    assert ack and runs[1] < ack[0]["at"] < runs[2], (ack, runs)
    assert [b for b in dev.agent_heartbeats() if runs[1] < b["at"] < runs[2]]

    # The completion ended the series: the next give-up pauses 5 s again, not 20 s.
    dev.fail("POST", "/api/v1/agent/messages", status=400, times=1)
    second = dev.send_message("pause item B")["delivery_id"]
    wait_for(lambda: [i for i in dev.inbox() if i["delivery_id"] == second and i["status"] == "done"],
             timeout=40, what="completion of B")
    runs = _runs(quandrel_log, "pause item B")
    assert 5 <= runs[1] - runs[0] < 9, runs
    assert [g["retry_in"] for g in r.records(GIVEN_UP)][2:] == ["5s"]
    assert dev.violations() == []
