"""The report of a turn when the control plane carries out a post and then drops the connection
without answering: the runner sends the same post again (same key, same body), the control plane
answers it from its idempotency store, and the agent CLI runs the turn once. A stop while the
runner waits to retry ends the wait."""
import signal

import pytest

from runner_harness import AGENT_ONE, dev, devcp, quandrel_log, runners, wait_for  # noqa: F401

RETRY_WARN = "上报请求失败，稍后重试"


@pytest.mark.parametrize("path", [
    "/api/v1/agent/turns",
    "/api/v1/agent/messages",
    "/api/v1/agent/usage",
    "/api/v1/agent/turns/*/finish",
    "/api/v1/agent/inbox/*/done",
], ids=["turn registration", "reply", "usage", "finish", "completion"])
def test_post_whose_answer_was_lost_is_retried_and_the_turn_runs_once(runners, dev, quandrel_log, path):
    r = runners().start()
    r.wait_ready()
    dev.fail("POST", path, drop=True, after=True, times=1)
    delivery = dev.send_message("hello")["delivery_id"]
    item = wait_for(lambda: [i for i in dev.inbox() if i["delivery_id"] == delivery and i["status"] == "done"],
                    timeout=60, what="completion")[0]
    # A completion takes effect with its first attempt: the retry comes after.
    r.wait_record("上报请求重试成功")

    assert len([e for e in quandrel_log() if e["kind"] == "turn_start"]) == 1, "the turn ran again"
    assert item["deliveries"] == 1
    turns = [t for t in dev.turns() if t["delivery_id"] == delivery]
    assert [t["finish"]["status"] for t in turns] == ["succeeded"]
    assert [m["turn_id"] for m in dev.messages()] == [turns[0]["id"]], "the reply belongs to the one turn"
    assert [(m["error"], m["text"][:10]) for m in dev.messages()] == [(False, "You said: ")]
    assert len(dev.usage()) == 1

    # The dropped post went out twice, the same request both times, and the second was
    # answered from the store.
    sent = [q for q in dev.requests(method="POST")
            if q["path"].startswith(path.split("*")[0]) and q["path"].endswith(path.split("*")[-1])]
    assert len(sent) == 2, sent
    assert sent[0].get("dropped") and not sent[1].get("dropped")
    assert sent[0]["headers"]["Idempotency-Key"] == sent[1]["headers"]["Idempotency-Key"]
    assert sent[0].get("json") == sent[1].get("json")
    assert dev.idempotency()["replays"]

    warns = r.records(RETRY_WARN)
    assert len(warns) == 1 and warns[0]["key"] == sent[0]["headers"]["Idempotency-Key"], warns
    assert AGENT_ONE not in r.text() and "Bearer" not in r.text()
    assert not r.records("收件箱消息处理失败")
    assert len([e for e in quandrel_log() if e["kind"] == "start"]) == 1, "the session was restarted"
    assert dev.violations() == []


def test_stop_while_waiting_to_retry_ends_the_wait(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    dev.fail("POST", "/api/v1/agent/messages", status=503)
    dev.send_message("hello")
    # Three attempts have failed: the runner waits 2 s before the fourth.
    wait_for(lambda: len(dev.requests(path="/api/v1/agent/messages", method="POST")) >= 3,
             timeout=60, what="three reply attempts")
    assert r.stop(signal.SIGTERM) == 0
    assert len(dev.requests(path="/api/v1/agent/messages", method="POST")) == 3
    assert not r.records("后台循环未在限定时间内结束，继续关闭")
    assert len(r.records(RETRY_WARN)) == 1
    # Given up, not completed: the item comes back to the next run.
    assert [i["status"] for i in dev.inbox()] != ["done"]
