"""The stop's grace for a running turn (--shutdown-grace / PELORIN_SHUTDOWN_GRACE): a turn that ends
within it still posts its report; one that does not is left for redelivery, and the runner exits
within the time the README gives for that grace, also when the agent CLI ignores its end of input."""
import signal
import time

from runner_harness import AGENT_ONE, SHUTDOWN_BEYOND_GRACE, dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def stop_during_turn(r, dev, quandrel_log, text):
    r.wait_ready()
    dev.send_message(text)
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    signalled = time.monotonic()
    code = r.stop(signal.SIGTERM, timeout=120)
    return code, time.monotonic() - signalled


def test_a_turn_that_ends_within_the_grace_still_posts_its_report(runners, dev, quandrel_log):
    # Longer than the default grace of 5 s: only the configured one lets it finish.
    r = runners(env={"PELORIN_SHUTDOWN_GRACE": "20"}).start()
    code, took = stop_during_turn(r, dev, quandrel_log, "slow scenario:slow_tool=7")
    assert code == 0
    assert [i["status"] for i in dev.inbox()] == ["done"]
    assert [t["finish"]["status"] for t in dev.turns()] == ["succeeded"]
    assert len(dev.messages()) == 1
    assert not r.records("后台循环未在限定时间内结束，继续关闭")
    assert 6 < took < 20 + SHUTDOWN_BEYOND_GRACE, took


def test_a_turn_beyond_the_grace_is_left_and_the_exit_keeps_the_documented_bound(runners, dev, quandrel_log):
    # The agent CLI goes on after its end of input, so the close runs to its limit and the kill.
    r = runners(args=["--agent-token", AGENT_ONE, "--shutdown-grace", "1"],
                env={"QUANDREL_DEV_SCENARIO": "ignore_eof"}).start()
    code, took = stop_during_turn(r, dev, quandrel_log, "long scenario:slow_tool=120")
    assert code == 0
    assert r.records("后台循环未在限定时间内结束，继续关闭")
    assert [i["status"] for i in dev.inbox()] != ["done"]
    assert [t["finish"] for t in dev.turns()] == [None]
    assert dev.messages() == []
    print(f"signal to exit with a grace of 1 s and a CLI that ignores its end of input: {took:.1f} s")
    assert took < 1 + SHUTDOWN_BEYOND_GRACE, took
