"""--log-format json (and PELORIN_LOG_FORMAT): every record one JSON object per line, keys time,
level, msg first and then the text form's keys in its order, with the same ids as the text form."""
import json
import re

from runner_harness import AGENT_ONE, parse_record, wait_for, dev, devcp, runners  # noqa: F401


def json_records(runner):
    out = []
    for line in runner.text().splitlines():
        rec = json.loads(line)  # every line is one object
        assert list(rec)[:3] == ["time", "level", "msg"], line
        assert all(isinstance(v, str) for v in rec.values()), line
        out.append(rec)
    return out


def test_json_records_carry_the_text_records_fields(runners, dev, tmp_path):
    # Each in a working directory of its own: both register, so both know their runner id.
    text = runners(name="text", workdir=tmp_path / "wt").start()
    text.wait_ready(timeout=60)
    assert text.stop() == 0
    as_json = runners(args=["--agent-token", AGENT_ONE, "--log-format", "json"], workdir=tmp_path / "wj",
                      name="json").start()
    wait_for(lambda: any(r["msg"] == "Runner 已启动" for r in json_records(as_json)), 60, what="started")
    dev.send_message("json please")
    wait_for(lambda: any(r["msg"] == "Turn 已结束" for r in json_records(as_json)), 60, what="a turn")
    assert as_json.stop() == 0
    recs = json_records(as_json)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)", recs[0]["time"]), recs[0]
    # The same records with the same keys in the same order as the text form.
    text_recs = {r["msg"]: r for r in (parse_record(line) for line in text.text().splitlines()) if r}
    for msg in ("Runner 启动", "RunnerHost 启动", "Runner token 已更新", "Runner 已启动", "Runner 进程退出"):
        [j] = [r for r in recs if r["msg"] == msg]
        assert list(j)[3:] == [k for k in text_recs[msg] if k not in ("level", "msg")], (j, text_recs[msg])
    [started] = [r for r in recs if r["msg"] == "Runner 已启动"]
    assert started["agent"] == "agt_one" and started["runner"].startswith("rnr_"), started
    [done] = [r for r in recs if r["msg"] == "Turn 已结束"]
    assert done["delivery"] and done["turn"] and done["outcome"] == "succeeded", done
    assert "json please" not in as_json.text() and AGENT_ONE not in as_json.text()


def test_the_environment_chooses_json_and_a_bad_word_is_a_configuration_error(runners):
    r = runners(env={"PELORIN_LOG_FORMAT": "json"}).start()
    wait_for(lambda: any(x["msg"] == "Runner 已启动" for x in json_records(r)), 60, what="started")
    assert r.stop() == 0
    bad = runners(args=["--agent-token", AGENT_ONE, "--log-format", "xml"], name="bad").start()
    assert bad.wait_exit(30) == 2
    assert bad.records("Runner 配置错误")[0]["error"] == "日志格式只能是 text 或 json：xml"
