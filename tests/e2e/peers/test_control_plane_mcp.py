"""Self-tests of the team MCP endpoint: both answer styles, sessions, queued ask_user answers."""
import json


def rpc_headers(session=None):
    h = {"Accept": "application/json, text/event-stream", "MCP-Protocol-Version": "2025-06-18"}
    if session:
        h["Mcp-Session-Id"] = session
    return h


def messages_of(reply):
    """JSON-RPC messages of a reply, plain JSON or server-sent events."""
    if "text/event-stream" not in reply.headers.get("Content-Type", ""):
        return [reply.json()] if reply.body else []
    out, data = [], []
    for line in reply.body.decode().split("\n") + [""]:
        if line.startswith("data:"):
            data.append(line[5:].strip())
        elif not line and data:
            out.append(json.loads("\n".join(data)))
            data = []
    return out


def ask(api, token, question, style_check=None):
    init = api.call("POST", "/mcp/", token=token, headers=rpc_headers(), body={
        "jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"capabilities": {}, "clientInfo": {"name": "t", "version": "0"},
                   "protocolVersion": "2025-06-18"}})
    assert init.status == 200
    session = init.headers.get("Mcp-Session-Id")
    note = api.call("POST", "/mcp/", token=token, headers=rpc_headers(session),
                    body={"jsonrpc": "2.0", "method": "notifications/initialized"})
    assert note.status == 202 and note.body == b""
    call = api.call("POST", "/mcp/", token=token, headers=rpc_headers(session), body={
        "jsonrpc": "2.0", "id": 2, "method": "tools/call",
        "params": {"name": "ask_user", "arguments": {"question": question}}})
    return init, call


def test_ask_user_answers_follow_the_queue_in_both_styles(api, dev, tokens):
    agent, _ = tokens
    dev.mcp_answer({"text": "first"}, {"is_error": True, "text": "nobody there"},
                   {"rpc_error": {"code": -32001, "message": "refused"}}, {"http_status": 503},
                   {"text": "with reply", "reply": "the user's answer"})
    expected = [  # (style, check of the tools/call reply)
        ("json", lambda r: r.status == 200 and messages_of(r)[-1]["result"]["isError"] is False),
        ("sse", lambda r: r.status == 200 and messages_of(r)[-1]["result"]["isError"] is True),
        ("json", lambda r: messages_of(r)[-1]["error"]["code"] == -32001),
        ("sse", lambda r: r.status == 503),
        ("json", lambda r: messages_of(r)[-1]["result"]["content"][0]["text"] == "with reply"),
    ]
    for i, (style, check) in enumerate(expected):
        dev.mcp_settings(answer_style=style)
        init, call = ask(api, agent, f"question {i}?")
        assert init.headers.get("Content-Type", "").startswith(
            "text/event-stream" if style == "sse" else "application/json"), i
        assert messages_of(init)[-1]["result"]["protocolVersion"] == "2025-06-18", i
        assert check(call), (i, call.status, call.body)
    assert dev.inbox()[-1]["message"]["text"] == "the user's answer"
    calls = [c for c in dev.mcp()["calls"] if c["method"] == "tools/call"]
    assert [c["params"]["arguments"]["question"] for c in calls] == [f"question {i}?" for i in range(5)]
    assert dev.violations() == []


def test_sessions_credentials_and_sse_preamble(api, dev, tokens):
    agent, _ = tokens
    dev.mcp_settings(answer_style="sse", sse_preamble=True)
    init, call = ask(api, agent, "why?")
    ids = [m.get("id") for m in messages_of(init)]
    assert ids == [7, 1]  # a server request of another id comes first

    no_session = api.call("POST", "/mcp/", token=agent, headers=rpc_headers(),
                          body={"jsonrpc": "2.0", "id": 3, "method": "tools/list"})
    assert no_session.status == 400
    assert any("without Mcp-Session-Id" in v["problem"] for v in dev.violations())
    unknown = api.call("POST", "/mcp/", token=agent, headers=rpc_headers("mcps_nope"),
                       body={"jsonrpc": "2.0", "id": 3, "method": "tools/list"})
    assert unknown.status == 404
    assert api.call("POST", "/mcp/", token="pa_" + "z" * 20, headers=rpc_headers(),
                    body={"jsonrpc": "2.0", "id": 1, "method": "initialize"}).status == 401

    dev.mcp_settings(session_header=False, answer_style="json")
    init, call = ask(api, agent, "again?")
    assert init.headers.get("Mcp-Session-Id") is None
    assert call.status == 200 and call.json()["result"]["isError"] is False
