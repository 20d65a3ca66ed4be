"""One inbox message as one turn, as the control plane receives it."""
import pathlib

from runner_harness import dev, devcp, quandrel_log, runners, wait_for  # noqa: F401


def test_message_with_two_attachments_one_failing(runners, dev, quandrel_log):
    # A pause between the agent CLI's events lets the poster keep up, so the
    # whole report arrives in turn order.
    r = runners(env={"QUANDREL_DEV_STEP_DELAY_MS": "100"}).start()
    r.wait_ready()
    good = dev.add_attachment("../notes/plan.txt", b"step one\nstep two\n", "text/plain")["id"]
    sent = dev.send_message("please read these", attachments=[
        {"id": good, "filename": "../notes/plan.txt", "content_type": "text/plain"},
        {"id": "att_missing", "filename": "gone.png", "content_type": "image/png"}])
    delivery = sent["delivery_id"]
    wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], what="completion")

    staged = pathlib.Path(r.workdir) / ".pelorin" / "attachments" / good / "plan.txt"
    assert staged.read_bytes() == b"step one\nstep two\n"
    assert oct(staged.stat().st_mode & 0o777) == "0o600"
    prompt = [e for e in quandrel_log() if e["kind"] == "turn_start"][-1]["text"]
    assert prompt.startswith("[Pelorin 消息来源：用户]\nplease read these\n\n[Pelorin 附件]\n")
    assert f"- plan.txt (text/plain, 18 bytes): {staged}" in prompt
    assert "[附件下载失败]\n- gone.png: att_missing: 404: " in prompt
    assert r.records("附件下载失败", delivery=delivery, attachment="att_missing")

    turns = dev.turns()
    assert len(turns) == 1
    turn = turns[0]["id"]
    assert turns[0]["delivery_id"] == delivery and turns[0]["finish"]["status"] == "succeeded"

    agent = [q for q in dev.requests(path="/api/v1/agent/") if q["method"] == "POST"
             and not q["path"].endswith(("/lease", "/heartbeat"))]
    steps = [(q["path"].rsplit("/", 1)[-1] if "/turns/" not in q["path"] else "finish") for q in agent]
    assert steps == ["turns", "assistant-events", "events", "events", "usage", "messages", "finish",
                     "done"], steps
    bodies = [q.get("json") for q in agent]
    assert bodies[1] == {"content": "Let me look at the working directory first.", "turn_id": turn}
    assert bodies[2]["phase"] == "use" and bodies[2]["turn_id"] == turn
    assert bodies[3]["phase"] == "result" and isinstance(bodies[3]["duration_ms"], int)
    # The CLI waits 100 ms between the two; the runner times them as it reads them, so a
    # little of that wait can fall on either side.
    assert 50 <= bodies[3]["duration_ms"] < 10000
    assert bodies[4]["turn_id"] == turn and bodies[4]["usage"]["input_tokens"] > 0
    assert bodies[5]["turn_id"] == turn and bodies[5]["error"] is False
    assert bodies[5]["text"].startswith("You said: [Pelorin 消息来源：用户]")
    assert bodies[6]["usage"] == bodies[4]["usage"] and bodies[6]["error"] == ""
    assert agent[7]["path"].endswith(f"/inbox/{delivery}/done")
    # The final answer is the reply only, never also a live assistant event.
    assert len(dev.events(kind="assistant")) == 1
    assert dev.violations() == []


def test_blank_message_is_completed_without_a_turn(runners, dev):
    r = runners().start()
    r.wait_ready()
    dev.send_message("   ")
    wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], what="completion")
    assert dev.turns() == [] and dev.messages() == []


def test_skill_message_with_empty_prompt_runs_a_turn(runners, dev, quandrel_log):
    dev.set_config({"skills": {"review": {"version": 1, "content": "---\ndescription: reviews\n---\n# Review"}}},
                   merge=True)
    r = runners().start()
    r.wait_ready()
    dev.send_message("", skill={"name": "review", "prompt": ""})
    wait_for(lambda: dev.messages(), what="reply")
    start = [e for e in quandrel_log() if e["kind"] == "turn_start"][-1]
    assert start["skill"] == "review"
    assert "Skill loaded: review" in dev.messages()[0]["text"]
    assert dev.violations() == []


def test_item_holding_a_number_beyond_the_double_range_runs(runners, dev, quandrel_log):
    # One such number anywhere in an item once failed every inbox fetch for good.
    huge = 10 ** 400
    first = dev.post("/inbox", {"message": {"id": "msg_huge", "text": "big numbers", "sender_type": "user",
                                            "sender_id": "usr_dev", "attachments": [],
                                            "meta": {"size": huge, "neg": -huge}}})["delivery_id"]
    second = dev.send_message("after it")["delivery_id"]
    r = runners().start()
    r.wait_ready()
    wait_for(lambda: {i["delivery_id"] for i in dev.inbox() if i["status"] == "done"} == {first, second},
             timeout=30, what="both completions")
    texts = [e["text"] for e in quandrel_log() if e["kind"] == "turn_start"]
    assert [t.rsplit("\n", 1)[-1] for t in texts] == ["big numbers", "after it"]
    assert not r.records("收件箱请求失败")
    assert dev.violations() == []
