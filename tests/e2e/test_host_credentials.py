"""Credentials and the lease taken away by the control plane."""
import time

from runner_harness import dev, devcp, runners, wait_for  # noqa: F401


def test_revoked_runner_token_is_registered_again_once(runners, dev):
    r = runners().start()
    r.wait_ready()
    before = r.state()["runner_token"]
    dev.revoke_runner()
    r.wait_record("Runner token 失效，重新注册", timeout=15)
    r.wait_record("Runner token 已更新", count=2, timeout=15)
    after = r.state()["runner_token"]
    assert after != before
    # Heartbeats resume with the new token.
    seen = len(dev.heartbeats())
    wait_for(lambda: len(dev.heartbeats()) > seen, timeout=15, what="heartbeat")
    assert len(dev.runners()) == 2
    assert len(r.records("Runner token 失效，重新注册")) == 1
    assert r.proc.poll() is None
    assert dev.violations() == []


def test_deleted_agent_stops_the_runner_with_exit_code_0(runners, dev):
    r = runners().start()
    r.wait_ready()
    dev.delete_agent()
    assert r.wait_exit(30) == 0
    warned = r.records("Agent 已被删除，Runner 退出") + r.records("Agent 已被删除或凭证失效，Runner 退出")
    assert warned
    assert r.records("RunnerHost 收到停止请求", reason="agent_deleted")
    assert r.records("RunnerHost 已关闭", reason="agent_deleted")
    assert r.records("Runner 进程退出", exit_code="0", reason="normal")


def test_lease_taken_by_another_holder_stops_inbox_work_until_it_returns(runners, dev):
    r = runners().start()
    r.wait_ready()
    wait_for(lambda: dev.lease()["held"], what="lease")
    dev.take_lease(holder="other@dev", ttl=3600)
    # The next fenced call answers 409 and the runner drops its fence.
    seq = dev.requests(limit=1)[-1]["seq"]
    wait_for(lambda: [q for q in dev.requests(since=seq, path="/api/v1/agent/inbox") if q["status"] == 409],
             what="fenced call refused")
    dev.send_message("wait for the lease")
    time.sleep(3)
    assert dev.messages() == []
    assert [i["status"] for i in dev.inbox()] == ["pending"]

    dev.give_back_lease()
    wait_for(lambda: dev.messages(), timeout=20, what="reply after the lease returned")
    assert not r.records("Agent 租约失败"), "a lease held elsewhere is not a failure to log"
    assert dev.violations() == []



def test_refused_agent_token_is_named_and_the_start_is_retried(runners, dev):
    dev.revoke_agent_token()
    r = runners().start()
    r.wait_record("控制面拒绝了 Agent token，请检查 --agent-token 或 PELORIN_AGENT_TOKEN（或 Agent token 文件）",
                  credential="agent_token", source="configuration", timeout=20)
    r.wait_record("等待 Pelorin 控制面可用", timeout=20)
    [refusal] = r.records("控制面拒绝了 Agent token，请检查 --agent-token 或 PELORIN_AGENT_TOKEN（或 Agent token 文件）")
    assert refusal["level"] == "ERROR" and refusal["error"].startswith("40"), refusal
    assert r.proc.poll() is None
    assert r.stop() == 0


def test_heartbeats_that_recover_after_failures_say_so_once(runners, dev):
    r = runners().start()
    r.wait_ready()
    dev.fail("POST", "/api/v1/runner/heartbeat", status=503, times=2)
    r.wait_record("Runner 心跳失败", count=2, timeout=30)
    [recovered] = r.wait_record("Runner 心跳已恢复", timeout=15)
    assert recovered["level"] == "INFO" and recovered["failures"] == "2", recovered
    # The next accepted heartbeat adds no record.
    seen = len(dev.heartbeats())
    wait_for(lambda: len(dev.heartbeats()) > seen, timeout=15, what="one more heartbeat")
    assert len(r.records("Runner 心跳已恢复")) == 1
    assert r.stop() == 0


def test_agent_token_from_a_file_or_the_service_managers_credentials(runners, dev, tmp_path):
    from runner_harness import AGENT_ONE
    token_file = tmp_path / "agent.token"
    token_file.write_text(AGENT_ONE + "\n")
    token_file.chmod(0o600)
    creds = tmp_path / "creds"
    creds.mkdir()
    (creds / "agent-token").write_text(AGENT_ONE)
    for args, env in ((["--agent-token-file", str(token_file)], {}),
                      ([], {"PELORIN_AGENT_TOKEN_FILE": str(token_file)}),
                      ([], {"CREDENTIALS_DIRECTORY": str(creds)})):
        r = runners(args=args, env=env, workdir=tmp_path / f"w{len(env)}{len(args)}")
        r.start()
        r.wait_ready()
        # The token reached the control plane and is nowhere on the command line.
        with open(f"/proc/{r.proc.pid}/cmdline", "rb") as f:
            assert AGENT_ONE.encode() not in f.read()
        r.stop()
    assert dev.violations() == []
