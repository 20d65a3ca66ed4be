"""The error outcomes of one inbox item as the control plane sees them: an error result of the
agent CLI, a failed reply post, a fence lost while the turn runs, a failed turn registration and
an idle time-out, with the heartbeat statuses seen meanwhile."""
import time

import pytest

from runner_harness import AGENT_ONE, dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def _take_lease_during_turn(dev, r, quandrel_log):
    """Another holder takes the lease while the turn runs; the runner's next renewal is
    refused, which drops its fence before the turn ends. The lease comes back afterwards."""
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    seq = dev.requests()[-1]["seq"]
    dev.take_lease(ttl=3600)
    wait_for(lambda: [q for q in dev.requests(since=seq, path="/api/v1/agent/lease")
                      if q["status"] == 409], timeout=15, what="refused lease renewal")
    # The slow tool's result is the turn's last event but one; the result follows at once.
    wait_for(lambda: [e for e in dev.events(kind="tool") if e["body"].get("phase") == "result"],
             timeout=30, what="end of the slow tool")
    time.sleep(1)
    dev.give_back_lease()


CASES = [
    # id, message text, runner args, faults, action during the turn, expectations
    dict(id="error_result", text="fail please scenario:error_result",
         expect=dict(finishes=[("failed", "simulated model failure (scenario error_result)")],
                     replies=[(True, "simulated model failure (scenario error_result)")],
                     restarts=0, deliveries=1)),
    # Every attempt of the reply post fails (the runner tries it 4 times).
    dict(id="reply_post_fails", text="hello",
         faults=[dict(method="POST", path="/api/v1/agent/messages", status=500, times=4)],
         expect=dict(finishes=[("failed", None), ("succeeded", "")],
                     replies=[(False, "You said: ")],  # the failed post is not recorded
                     restarts=1, deliveries=2, heartbeat="starting",
                     log="收件箱消息处理失败")),
    dict(id="fence_lost_at_end_of_turn", text="slow scenario:slow_tool=8",
         during=_take_lease_during_turn,
         expect=dict(finishes=[(None, None), ("succeeded", "")], replies=[(False, "You said: ")],
                     restarts=0, deliveries=2, heartbeat="busy", usage=1)),
    # Every attempt of the turn registration fails (the runner tries it 4 times).
    dict(id="turn_registration_fails", text="hello",
         faults=[dict(method="POST", path="/api/v1/agent/turns", status=500, times=4)],
         expect=dict(finishes=[], replies=[(False, "You said: ")], restarts=0, deliveries=1,
                     log="创建 Turn 记录失败", reply_turn_id="")),
    dict(id="idle_time_out", text="quiet scenario:silence", args=["--turn-timeout", "30"],
         expect=dict(finishes=[("failed", "Quandrel 运行时错误：Quandrel 连续 30s 没有任何事件，已强制关闭会话")],
                     replies=[(True, "Quandrel 运行时错误：Quandrel 连续 30s 没有任何事件，已强制关闭会话")],
                     restarts=1, deliveries=1, log="Quandrel Turn 失败", usage=0)),
]


@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
def test_item_outcome(runners, dev, quandrel_log, case):
    r = runners(args=["--agent-token", AGENT_ONE, *case.get("args", [])]).start()
    r.wait_ready()
    for f in case.get("faults", []):
        dev.fail(**f)
    delivery = dev.send_message(case["text"])["delivery_id"]
    if "during" in case:
        case["during"](dev, r, quandrel_log)
    item = wait_for(lambda: [i for i in dev.inbox() if i["delivery_id"] == delivery and i["status"] == "done"],
                    timeout=90, what="completion")[0]
    expect = case["expect"]

    assert item["deliveries"] == expect["deliveries"]
    turns = [t for t in dev.turns() if t["delivery_id"] == delivery]
    got = [((t["finish"] or {}).get("status"), (t["finish"] or {}).get("error")) for t in turns]
    assert len(got) == len(expect["finishes"]), got
    for (status, error), (want_status, want_error) in zip(got, expect["finishes"]):
        assert status == want_status, got
        if want_error is not None:
            assert (error or "").startswith(want_error), got
    replies = dev.messages()
    assert [(m["error"], m["text"][:len(want)]) for m, (_, want) in zip(replies, expect["replies"])] \
        == expect["replies"] and len(replies) == len(expect["replies"]), replies
    if "reply_turn_id" in expect:
        assert replies[0]["turn_id"] in (expect["reply_turn_id"], None)
    # A finish and a reply only for turns that were reported; never anything for a turn
    # whose fence was lost.
    finished = {t["id"] for t in turns if t["finish"]}
    assert all(m["turn_id"] in finished or not m["turn_id"] for m in replies)
    if "usage" in expect:
        assert len(dev.usage()) == expect["usage"]
        assert all(u["turn_id"] in finished for u in dev.usage())

    def starts():
        return len([e for e in quandrel_log() if e["kind"] == "start"])
    wait_for(lambda: starts() >= 1 + expect["restarts"], timeout=15, what="agent CLI starts")
    assert starts() == 1 + expect["restarts"]
    if "heartbeat" in expect:
        assert expect["heartbeat"] in [h["status"] for h in dev.heartbeats()]
    if "log" in expect:
        assert r.records(expect["log"])
    assert dev.violations() == []
