"""Terminal channel endpoint (/ws/runner/terminal) and shell-driving control routes."""
import base64
import json

from aiohttp import web

from checks import ApiError
from dev_api import target_agent
from dev_common import body_of
from ws_channel import Channel, add_channel, channel, encode_frame, register_dev

NAME = "terminal"


async def _send(request, build):
    body = await body_of(request)
    agent_id = target_agent(request, body).id
    ch = channel(request.app["state"], NAME)
    frame = await build(ch, agent_id, body)
    return web.json_response(frame)


def _session(body):
    sid = body.get("session_id")
    if not isinstance(sid, str) or not sid:
        raise ApiError(400, "session_id required")
    return sid


async def open_shell(request):
    async def build(ch, agent_id, body):
        msg = {"type": "open", "session_id": _session(body)}
        for key in ("cols", "rows"):
            if key in body:
                msg[key] = body[key]
        return await ch.send_text(agent_id, json.dumps(msg))
    return await _send(request, build)


async def type_input(request):
    async def build(ch, agent_id, body):
        data = base64.b64decode(body["data_base64"]) if "data_base64" in body else body.get("data", "").encode()
        return await ch.send_binary(agent_id, encode_frame(_session(body).encode(), data))
    return await _send(request, build)


async def resize(request):
    async def build(ch, agent_id, body):
        return await ch.send_text(agent_id, json.dumps({"type": "resize", "session_id": _session(body),
                                                         "cols": body.get("cols"), "rows": body.get("rows")}))
    return await _send(request, build)


async def close_shell(request):
    async def build(ch, agent_id, body):
        return await ch.send_text(agent_id, json.dumps({"type": "close", "session_id": _session(body)}))
    return await _send(request, build)


async def ping(request):
    async def build(ch, agent_id, body):
        return await ch.send_text(agent_id, json.dumps({"type": "ping"}))
    return await _send(request, build)


async def output(request):
    """A session's shell output so far, and the runner's text messages about it."""
    agent_id = target_agent(request).id
    ch = channel(request.app["state"], NAME)
    sid = request.query.get("session_id")
    if not sid:
        raise ApiError(400, "session_id required")
    after = int(request.query.get("since", "0") or 0)
    data = bytearray()
    events = []
    last = after
    for f in ch.frames:
        if f["seq"] <= after or f["agent"] != agent_id or f["dir"] != "in":
            continue
        if f["kind"] == "binary" and f.get("id") == sid:
            data += base64.b64decode(f["payload_base64"])
            last = f["seq"]
        elif f["kind"] == "text" and isinstance(f.get("json"), dict) and f["json"].get("session_id") == sid:
            events.append(f["json"])
            last = f["seq"]
    return web.json_response({"session_id": sid, "bytes": len(data), "last_seq": last,
                              "output_base64": base64.b64encode(bytes(data)).decode(),
                              "text": bytes(data).decode(errors="replace"), "events": events})


def register(app, state):
    add_channel(app, state, Channel(NAME, "/ws/runner/terminal", {"type", "agent_id"}))
    register_dev(app)
    app.router.add_post("/_dev/terminal/open", open_shell)
    app.router.add_post("/_dev/terminal/input", type_input)
    app.router.add_post("/_dev/terminal/resize", resize)
    app.router.add_post("/_dev/terminal/close", close_shell)
    app.router.add_post("/_dev/terminal/ping", ping)
    app.router.add_get("/_dev/terminal/output", output)
