"""Remote commands: every kind, exactly once per id (also across a restart of the runner),
restarts postponed to the end of a turn, and a pause that supersedes them."""
import time

from runner_harness import dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def ack_of(dev, cmd_id, count=1, timeout=30):
    return wait_for(lambda: (lambda a: a if len(a) >= count else None)(
        [a for a in dev.acks() if a["command_id"] == cmd_id]), timeout=timeout, what=f"ack of {cmd_id}")


def cli_starts(quandrel_log):
    return [e["pid"] for e in quandrel_log() if e["kind"] == "start"]


def test_each_command_kind(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    installed = r.state()["config_version"]

    dev.command("status", cmd_id="c_status")
    a = ack_of(dev, "c_status")[0]
    assert a["status"] == "applied" and a["result"]["kind"] == "status"
    assert a["result"]["status"]["type"] == "status" and a["result"]["status"]["busy"] is False

    dev.command("cancel_turn", cmd_id="c_cancel")
    assert ack_of(dev, "c_cancel")[0]["result"] == {"kind": "cancel_turn"}

    dev.command("reconfigure", {"config_version": installed}, cmd_id="c_same")
    assert ack_of(dev, "c_same")[0]["result"] == {"kind": "reconfigure", "config_version": installed,
                                                  "skipped": True}
    assert len(cli_starts(quandrel_log)) == 1

    for kind in ("reconfigure", "restart"):
        started = len(cli_starts(quandrel_log))
        dev.command(kind, {"config_version": "999"} if kind == "reconfigure" else None, cmd_id="c_" + kind)
        a = ack_of(dev, "c_" + kind)[0]
        assert (a["status"], a["result"]) == ("applied", {"kind": kind})
        assert len(cli_starts(quandrel_log)) == started + 1, kind

    # stop: the session ends, and the supervisor starts a fresh one.
    started = len(cli_starts(quandrel_log))
    dev.command("stop", cmd_id="c_stop")
    assert ack_of(dev, "c_stop")[0]["status"] == "applied"
    wait_for(lambda: len(cli_starts(quandrel_log)) == started + 1, timeout=15, what="fresh session")

    # pause and drain: no session until start.
    for kind in ("pause", "drain"):
        dev.command(kind, cmd_id="c_" + kind)
        assert ack_of(dev, "c_" + kind)[0]["status"] == "applied"
        stopped_at = len(cli_starts(quandrel_log))
        seen = len(dev.heartbeats())
        wait_for(lambda: len(dev.heartbeats()) > seen, timeout=15, what="heartbeat")
        assert dev.heartbeats()[-1]["status"] == "stopped"
        time.sleep(2.5)  # a supervisor pass
        assert len(cli_starts(quandrel_log)) == stopped_at, f"{kind} keeps the session down"
        dev.command("start", cmd_id="c_start_" + kind)
        assert ack_of(dev, "c_start_" + kind)[0]["result"] == {"kind": "start"}
        assert len(cli_starts(quandrel_log)) == stopped_at + 1

    dev.command("reboot", cmd_id="c_bad")
    a = ack_of(dev, "c_bad")[0]
    assert (a["status"], a["error"], a["result"]) == ("failed", "不支持的 Runner 命令: reboot", {})
    seen = len(dev.heartbeats())
    wait_for(lambda: len(dev.heartbeats()) > seen, timeout=15, what="heartbeat")
    assert dev.heartbeats()[-1]["last_error"] == "不支持的 Runner 命令: reboot"
    assert dev.violations() == []


def test_duplicate_command_id_runs_once_also_across_a_restart(runners, dev, quandrel_log):
    # Each record queued with the id stands for one more delivery of that command, and each
    # delivery's acknowledgement is to be recorded: the repeated idempotency key is not answered
    # from the store here.
    dev.settings(idempotency=False)
    r = runners().start()
    r.wait_ready()
    dev.command("restart", cmd_id="dup")
    dev.command("restart", cmd_id="dup")
    ack_of(dev, "dup", count=2)
    assert len(r.records("Runner 命令已应用", kind="restart", command="dup")) == 1
    assert r.records("Runner 命令已应用，跳过重复执行", kind="restart", command="dup")
    assert all(a["status"] == "applied" and a["result"] == {"kind": "restart"}
               for a in dev.acks() if a["command_id"] == "dup")
    assert r.stop() == 0
    assert "dup" in r.state()["applied_commands"]

    starts = len(cli_starts(quandrel_log))
    again = runners().start()
    again.wait_ready()
    acked = len(dev.acks())
    dev.command("restart", cmd_id="dup")
    wait_for(lambda: again.records("Runner 命令已应用，跳过重复执行", command="dup"), what="duplicate skipped")
    wait_for(lambda: len(dev.acks()) > acked, what="ack")
    assert dev.acks()[-1]["status"] == "applied" and dev.acks()[-1]["result"] == {"kind": "restart"}
    assert not again.records("Runner 命令已应用", command="dup")
    assert len(cli_starts(quandrel_log)) == starts + 1  # only the new runner's own first start
    assert dev.violations() == []


def test_restart_during_a_turn_is_acknowledged_after_the_turn(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    dev.send_message("take your time scenario:slow_tool=4")
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    dev.command("restart", cmd_id="later")
    r.wait_record("Runner 命令延迟到 Turn 结束", kind="restart", command="later")
    a = ack_of(dev, "later")[0]
    item = dev.inbox()[0]
    assert item["status"] == "done" and a["at"] >= item["done_at"]
    assert a["status"] == "applied"
    assert dev.turns()[0]["finish"]["status"] == "succeeded"
    wait_for(lambda: len(cli_starts(quandrel_log)) == 2, what="restarted CLI")
    assert dev.violations() == []


def test_pause_supersedes_a_postponed_restart(runners, dev, quandrel_log):
    r = runners().start()
    r.wait_ready()
    dev.send_message("take your time scenario:slow_tool=20")
    wait_for(lambda: [e for e in quandrel_log() if e["kind"] == "turn_start"], what="turn start")
    dev.command("restart", cmd_id="later")
    r.wait_record("Runner 命令延迟到 Turn 结束", command="later")
    dev.command("pause", cmd_id="halt")
    dropped = ack_of(dev, "later")[0]
    assert (dropped["status"], dropped["error"]) == ("failed", "pause supersedes deferred command")
    assert ack_of(dev, "halt")[0]["status"] == "applied"
    assert r.records("丢弃延迟命令", command="later", reason="pause supersedes deferred command")
    # The pause closed the CLI under the turn: the turn fails and nothing restarts.
    wait_for(lambda: dev.turns()[0]["finish"], timeout=20, what="turn finish")
    assert dev.turns()[0]["finish"]["status"] == "failed"
    time.sleep(2.5)
    assert len(cli_starts(quandrel_log)) == 1
    assert not r.records("Runner 命令已应用", command="later")
    assert dev.violations() == []


def test_command_holding_a_number_beyond_the_double_range_is_applied(runners, dev):
    # One such number in a pending command once failed every command poll for good.
    r = runners().start()
    r.wait_ready()
    dev.command("status", {"size": 10 ** 400}, cmd_id="c_huge")
    dev.command("status", cmd_id="c_after")
    assert ack_of(dev, "c_huge")[0]["status"] == "applied"
    assert ack_of(dev, "c_after")[0]["status"] == "applied"
    assert not r.records("Runner 命令轮询失败")
    assert dev.violations() == []
