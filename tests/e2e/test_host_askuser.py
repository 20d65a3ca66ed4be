"""A question the agent asks mid-turn goes to the team MCP endpoint; the turn ends at once."""
from runner_harness import dev, devcp, runners, wait_for  # noqa: F401


def test_question_is_forwarded_to_the_team_endpoint(runners, dev):
    r = runners().start()
    r.wait_ready()
    dev.send_message("check first ask: Deploy now? options: yes | no | later")
    wait_for(lambda: dev.messages(), what="reply")
    calls = [c for c in dev.mcp()["calls"] if c["method"] == "tools/call"]
    assert len(calls) == 1
    assert calls[0]["params"] == {"name": "ask_user",
                                  "arguments": {"question": "Deploy now?", "options": ["yes", "no", "later"]}}
    reply = dev.messages()[0]["text"]
    assert "User answered: 问题已转交给用户，答复会作为新消息到达。请现在结束本轮，不要继续等待。" in reply
    assert dev.violations() == []
