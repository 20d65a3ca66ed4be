"""An inbox item against what happens beside it: a restart command that arrives while the item
is being prepared, and the rest of a fetched batch after an item error dropped the fence."""
import collections
import re

from runner_harness import dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def test_restart_during_turn_registration_waits_for_the_item(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    # The turn registration takes 2 s, and the restart's configuration load 3 s: a restart
    # applied at once would close the session under the turn that begins meanwhile.
    dev.fail("POST", "/api/v1/agent/turns", delay=2, times=1)
    dev.fail("GET", "/api/v1/runner/config", delay=3, times=1)
    delivery = dev.send_message("hello scenario:slow_tool=3")["delivery_id"]
    wait_for(lambda: dev.requests(path="/api/v1/agent/turns", method="POST"), what="turn registration")
    dev.command("restart", cmd_id="c_restart")

    item = wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], timeout=40, what="completion")[0]
    ack = wait_for(lambda: [a for a in dev.acks() if a["command_id"] == "c_restart"], timeout=30,
                   what="restart ack")[0]
    assert [(m["error"], m["text"][:10]) for m in dev.messages()] == [(False, "You said: ")]
    turns = [t for t in dev.turns() if t["delivery_id"] == delivery]
    assert [t["finish"]["status"] for t in turns] == ["succeeded"]
    assert r.records("Runner 命令延迟到 Turn 结束", command="c_restart")
    assert ack["status"] == "applied" and ack["at"] >= item["done_at"]
    wait_for(lambda: len([e for e in quandrel_log() if e["kind"] == "start"]) == 2, timeout=15,
             what="restarted agent CLI")
    assert dev.violations() == []


def test_item_error_leaves_the_rest_of_the_batch_unrun(runners, dev, quandrel_log):
    # The whole inbox comes in one fetch; the first reply post fails (every one of its 4
    # attempts), which drops the fence.
    dev.settings(inbox_batch=0)
    texts = [f"batch item {n}" for n in range(1, 5)]
    deliveries = [dev.send_message(t)["delivery_id"] for t in texts]
    dev.fail("POST", "/api/v1/agent/messages", status=500, times=4)
    r = runners().start()
    r.wait_ready()
    wait_for(lambda: all(i["status"] == "done" for i in dev.inbox()), timeout=60, what="all completions")
    r.wait_record("收件箱消息处理失败")

    # Every turn the agent CLI ran, per item: the failed one twice, every other one once;
    # none ran while no fence was held.
    ran = collections.Counter(re.search(r"batch item \d", e["text"]).group(0)
                              for e in quandrel_log() if e["kind"] == "turn_start")
    assert ran == {"batch item 1": 2, "batch item 2": 1, "batch item 3": 1, "batch item 4": 1}, ran
    turns = collections.Counter(t["delivery_id"] for t in dev.turns())
    assert turns == {deliveries[0]: 2, **{d: 1 for d in deliveries[1:]}}
    assert dev.violations() == []
