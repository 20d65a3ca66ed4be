"""Team MCP endpoint: JSON-RPC 2.0 over streamable HTTP at the API URL + "/mcp/".

Answers come as plain JSON or as a server-sent-event stream (setting "answer_style"). Calls of the
ask_user tool take their answer from a queue filled through the control API; with an empty queue
they succeed.
"""
import asyncio
import collections
import json
import time

from aiohttp import web

import ids
from checks import bearer, violation

PROTOCOL_VERSION = "2025-06-18"
DEFAULT_SETTINGS = {"answer_style": "json", "session_header": True, "sse_preamble": False,
                    "sse_notification": False}

TOOLS = [
    {"name": "ask_user", "description": "Ask the team's human user a question; the reply arrives later as a message.",
     "inputSchema": {"type": "object", "required": ["question"],
                     "properties": {"question": {"type": "string"},
                                    "options": {"type": "array", "items": {"type": "string"}}}}},
    {"name": "send_message", "description": "Send a message to a team member.",
     "inputSchema": {"type": "object", "required": ["to", "text"],
                     "properties": {"to": {"type": "string"}, "text": {"type": "string"}}}},
]


class McpState:
    def __init__(self):
        self.settings = dict(DEFAULT_SETTINGS)
        self.answers = collections.deque()
        self.calls = []
        self.sessions = {}


def mcp_state(state) -> McpState:
    return state.extensions.setdefault("mcp", McpState())


def _rpc_result(msg_id, result):
    return {"jsonrpc": "2.0", "id": msg_id, "result": result}


def _rpc_error(msg_id, code, message):
    return {"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}}


def _check_headers(request, m):
    accept = request.headers.get("Accept", "")
    if "application/json" not in accept or "text/event-stream" not in accept:
        violation(request, f"MCP Accept must list application/json and text/event-stream, got {accept!r}")
    ctype = request.headers.get("Content-Type", "")
    if ctype.split(";")[0].strip().lower() != "application/json":
        violation(request, f"MCP Content-Type must be application/json, got {ctype!r}")
    version = request.headers.get("MCP-Protocol-Version")
    if version != PROTOCOL_VERSION:
        violation(request, f"MCP-Protocol-Version must be {PROTOCOL_VERSION}, got {version!r}")


def _check_ask_user_args(request, args):
    if not isinstance(args, dict):
        violation(request, "ask_user arguments must be an object")
        return
    question = args.get("question")
    if not isinstance(question, str) or not question.strip() or question != question.strip():
        violation(request, f"ask_user question must be trimmed non-blank text, got {question!r}")
    if "options" in args:
        opts = args["options"]
        if (not isinstance(opts, list) or not opts or len(opts) > 5
                or not all(isinstance(o, str) and o.strip() and o == o.strip() for o in opts)):
            violation(request, f"ask_user options must be 1..5 trimmed non-blank texts, got {opts!r}")
    for key in args:
        if key not in ("question", "options"):
            violation(request, f"ask_user argument {key!r} unexpected")


def _answer(request, agent, m, msg_id, params):
    """(HTTP status or None, JSON-RPC message or None, extra) for a tools/call."""
    name = params.get("name") if isinstance(params, dict) else None
    args = params.get("arguments") if isinstance(params, dict) else None
    if name == "send_message":
        return None, _rpc_result(msg_id, {"content": [{"type": "text", "text": "sent"}], "isError": False}), {}
    if name != "ask_user":
        return None, _rpc_error(msg_id, -32602, f"unknown tool {name!r}"), {}
    _check_ask_user_args(request, args)
    answer = m.answers.popleft() if m.answers else {}
    if "http_status" in answer:
        return answer["http_status"], answer.get("body", "injected MCP failure"), answer
    if "empty" in answer:
        return answer["empty"], "", answer
    if "rpc_error" in answer:
        err = answer["rpc_error"]
        return None, _rpc_error(msg_id, err.get("code", -32000), err.get("message", "injected error")), answer
    if "result" in answer:
        return None, _rpc_result(msg_id, answer["result"]), answer
    if "message" in answer:
        return None, answer["message"], answer
    text = answer.get("text", "question forwarded to the user")
    result = {"content": [{"type": "text", "text": text}], "isError": bool(answer.get("is_error"))}
    if answer.get("reply") is not None and not answer.get("is_error"):
        agent.add_inbox_item({"id": ids.new_id("msg"), "text": answer["reply"], "sender_type": "user",
                              "sender_id": "usr_dev", "attachments": []})
    return None, _rpc_result(msg_id, result), answer


def _sse_body(message, preamble: bool, notification: bool) -> bytes:
    parts = []
    if preamble:
        parts.append(": dev control plane\n\n")
        parts.append("event: message\ndata: " + json.dumps({"jsonrpc": "2.0", "id": 7, "method": "ping"}) + "\n\n")
    if notification:
        # Streamable HTTP lets the server send notifications before the response.
        note = {"jsonrpc": "2.0", "method": "notifications/message",
                "params": {"level": "info", "data": "working on it"}}
        parts.append("event: message\ndata: " + json.dumps(note) + "\n\n")
    parts.append("event: message\ndata: " + json.dumps(message) + "\n\n")
    return "".join(parts).encode()


async def mcp_post(request):
    state = request.app["state"]
    m = mcp_state(state)
    token = bearer(request)
    agent = state.agent_by_token(token) if token else None
    if agent is None or agent.token_revoked:
        return web.json_response({"error": "invalid agent token"}, status=401)
    if agent.deleted:
        return web.json_response({"error": "agent not found"}, status=404)
    _check_headers(request, m)
    try:
        msg = json.loads(await request.read())
    except ValueError:
        violation(request, "MCP body is not JSON")
        return web.json_response(_rpc_error(None, -32700, "parse error"), status=400)
    if not isinstance(msg, dict) or msg.get("jsonrpc") != "2.0" or not isinstance(msg.get("method"), str):
        violation(request, "MCP body is not one JSON-RPC 2.0 request")
        return web.json_response(_rpc_error(None, -32600, "invalid request"), status=400)
    method, has_id, msg_id = msg["method"], "id" in msg, msg.get("id")
    params = msg.get("params")
    sid = request.headers.get("Mcp-Session-Id")
    headers = {}
    if method == "initialize":
        if sid:
            violation(request, "initialize carries an Mcp-Session-Id")
        new_sid = ids.new_id("mcps")
        m.sessions[new_sid] = {"agent": agent.id, "created": time.time(), "initialized": False}
        if m.settings["session_header"]:
            headers["Mcp-Session-Id"] = new_sid
    elif m.settings["session_header"]:
        if not sid:
            violation(request, f"{method} without Mcp-Session-Id")
            return web.json_response(_rpc_error(msg_id, -32600, "missing session"), status=400)
        if sid not in m.sessions:
            return web.json_response(_rpc_error(msg_id, -32600, "unknown session"), status=404)
    elif sid:
        violation(request, "Mcp-Session-Id sent although the server issued none")
    call = {"at": time.time(), "agent": agent.id, "session": sid, "method": method,
            "id": msg_id, "params": params, "status": None}
    m.calls.append(call)
    if not has_id:
        if method == "notifications/initialized" and sid in m.sessions:
            m.sessions[sid]["initialized"] = True
        call["status"] = 202
        return web.Response(status=202)
    answer = {}
    status, reply = None, None
    if method == "initialize":
        reply = _rpc_result(msg_id, {"protocolVersion": PROTOCOL_VERSION,
                                     "capabilities": {"tools": {"listChanged": False}},
                                     "serverInfo": {"name": "pelorin-dev-team", "version": "0.1.0"}})
    elif method == "tools/list":
        reply = _rpc_result(msg_id, {"tools": TOOLS})
    elif method == "ping":
        reply = _rpc_result(msg_id, {})
    elif method == "tools/call":
        if sid in m.sessions and not m.sessions[sid]["initialized"]:
            violation(request, "tools/call before notifications/initialized")
        status, reply, answer = _answer(request, agent, m, msg_id, params)
    else:
        reply = _rpc_error(msg_id, -32601, f"method not found: {method}")
    call["answer"] = answer
    if answer.get("delay"):
        await asyncio.sleep(float(answer["delay"]))
    if status is not None:
        call["status"] = status
        if "empty" in answer:
            return web.Response(status=status, headers=headers)
        return web.Response(status=status, text=str(reply), headers=headers)
    call["status"] = 200
    style = answer.get("style", m.settings["answer_style"])
    if style == "sse":
        return web.Response(body=_sse_body(reply, m.settings["sse_preamble"], m.settings["sse_notification"]),
                            content_type="text/event-stream", headers=headers)
    return web.json_response(reply, headers=headers)


async def mcp_other(request):
    return web.Response(status=405, headers={"Allow": "POST"})


def register(app, state):
    app.router.add_post(state.prefix + "/mcp/", mcp_post)
    app.router.add_route("*", state.prefix + "/mcp/", mcp_other)
