"""In-turn notifications reach the running turn once per turn."""
import json
import time

from runner_harness import dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def injected(quandrel_log):
    out = []
    for e in quandrel_log():
        if e["kind"] == "stdin" and '"notification"' in e["line"]:
            msg = json.loads(e["line"])
            if msg.get("action") == "notification":
                out.append(msg["notification"])
    return out


def test_notification_is_injected_once_into_the_running_turn(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    dev.send_message("wait for news scenario:slow_tool=3,await_notification=4")
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    dev.notify("the build is green", delivery_id="ntf_green")
    wait_for(lambda: dev.messages(), timeout=30, what="reply")
    assert "Notifications received during this turn: ntf_green" in dev.messages()[0]["text"]
    # The control plane returns the item on every fetch while the turn runs;
    # the runner writes it to the CLI only once.
    fetches = [q for q in dev.requests(path="/api/v1/agent/notifications") if q["status"] == 200]
    assert len(fetches) >= 4
    notes = injected(quandrel_log)
    assert len(notes) == 1
    assert [i["delivery_id"] for i in notes[0]["items"]] == ["ntf_green"]
    assert dev.violations() == []


def test_answer_that_arrives_after_the_turn_is_not_written(runners, dev, quandrel_log):
    # One CLI event every 300 ms: the turn goes on about four seconds after
    # the notification has arrived.
    r = runners(env={"QUANDREL_DEV_STEP_DELAY_MS": "300"}).start()
    r.wait_ready()
    dev.send_message("late answer scenario:await_notification=30,compact=10")
    wait_for(lambda: "Monitor" in json.dumps(dev.events()), what="the CLI waiting for news")
    dev.notify("deploy finished", delivery_id="ntf_late")
    wait_for(lambda: injected(quandrel_log), what="first injection")
    # From now on every answer is computed at once (the notification still
    # open) but reaches the runner only after the turn has ended.
    dev.fail("GET", "/api/v1/agent/notifications", delay=8, after=True)
    wait_for(lambda: dev.messages(), timeout=30, what="reply")
    held = wait_for(lambda: [q for q in dev.requests(path="/api/v1/agent/notifications")
                             if q.get("fault")], what="a held-back answer")
    wait_for(lambda: dev.requests(since=held[0]["seq"] - 1, path="/api/v1/agent/notifications")[0]["status"],
             timeout=15, what="the held-back answer delivered")
    time.sleep(0.5)
    assert len(injected(quandrel_log)) == 1
    assert "Notifications received during this turn: ntf_late" in dev.messages()[0]["text"]
