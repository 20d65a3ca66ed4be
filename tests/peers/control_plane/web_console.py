"""Web console: the development control plane seen in a browser, served on a port of its own.

The page (web/static, plain ES modules) reads the state through the read routes below and puts
work in front of the runner through the same queues as the control API. For the two WebSocket
channels the browser speaks the runner's own protocol: /console/ws/{channel} relays every message
the runner sends on that channel to the browser and every browser message to the runner.
"""
import asyncio
import ipaddress
import json
import mimetypes
import os
import time
import urllib.parse

from aiohttp import WSMsgType, web

import dev_api
from checks import ApiError
from dev_common import as_json
from ws_channel import channel, encode_frame

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "web")
VENDOR = os.path.join(WEB, "node_modules", "@xterm")
CHANNELS = ("terminal", "workspace")
# Browsers load modules only with a JavaScript type, whatever the system's own table says.
for _ext, _type in ((".js", "text/javascript"), (".mjs", "text/javascript"), (".css", "text/css")):
    mimetypes.add_type(_type, _ext)
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                               "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def _loopback_name(host: str) -> bool:
    name = urllib.parse.urlsplit("//" + host).hostname or ""
    if name == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


@web.middleware
async def guard(request, handler):
    """No authentication here, so a page of another site must not drive the console from the
    user's browser: the Host must be a loopback name (no DNS rebinding) and a state-changing call
    or a WebSocket must come from the console's own origin."""
    if not _loopback_name(request.host):
        raise web.HTTPForbidden(text="the console answers loopback host names only")
    origin = request.headers.get("Origin")
    upgrading = request.headers.get("Upgrade", "").lower() == "websocket"
    if (request.method != "GET" or upgrading) and origin is not None:
        if urllib.parse.urlsplit(origin).netloc != request.host:
            raise web.HTTPForbidden(text="cross-origin request refused")
    try:
        response = await handler(request)
    except ApiError as e:
        response = web.json_response({"error": e.message}, status=e.status)
    if not isinstance(response, web.WebSocketResponse):
        response.headers.update(SECURITY_HEADERS)
    return response


# read routes

def _runner_view(runner):
    if runner is None:
        return None
    beat = runner.heartbeats[-1] if runner.heartbeats else None
    return {"id": runner.id, "version": runner.version, "capabilities": runner.capabilities,
            "revoked": runner.revoked, "registered_at": runner.registered_at,
            "heartbeats": len(runner.heartbeats), "last_heartbeat": beat}


def _channel_view(state, name, agent_id):
    ch = state.extensions.get("ws", {}).get(name)
    conn = ch.current.get(agent_id) if ch else None
    if conn is None or conn["ws"].closed:
        return {"connected": False, "hello": None}
    return {"connected": True, "hello": conn["hello"], "since": conn["connected_at"]}


def agent_view(state, agent):
    lease = agent.lease.describe()
    open_turn = agent.open_turn()
    return {"id": agent.id, "name": agent.name, "card": agent.card, "deleted": agent.deleted,
            "token_revoked": agent.token_revoked, "created_at": agent.created_at,
            "config_version": agent.config_version,
            "desired_config_version": agent.desired_config_version,
            "runner": _runner_view(agent.runner), "runners": len(agent.runners),
            "lease": {k: lease[k] for k in ("fence", "holder", "held", "expires_in")},
            "turn": open_turn["id"] if open_turn else None,
            "pending": sum(1 for i in agent.inbox if i["status"] != "done" and not i.get("raw_element")),
            "channels": {name: _channel_view(state, name, agent.id) for name in CHANNELS}}


async def get_agents(request):
    state = request.app["state"]
    return as_json({"now": time.time(), "agents": [agent_view(state, a) for a in state.agents.values()]})


def _attachments(agent, message):
    out = []
    for ref in message.get("attachments") or []:
        if isinstance(ref, dict):
            stored = agent.attachments.get(ref.get("id"), {})
            out.append({"filename": ref.get("filename"), "content_type": ref.get("content_type"),
                        "size": len(stored.get("content", b"")), "downloads": stored.get("downloads", 0)})
    return out


def timeline(agent):
    """Everything of the agent's conversation in time order, each entry with a stable key."""
    out = []
    for item in agent.inbox:
        message = item.get("message")
        if item.get("raw_element") or not isinstance(message, dict):
            continue
        out.append({"key": "in:" + item["delivery_id"], "type": "user", "at": item["created_at"],
                    "text": message.get("text", ""), "sender": message.get("sender_type", ""),
                    "attachments": _attachments(agent, message), "status": item["status"],
                    "deliveries": item["deliveries"]})
    for tid in agent.turn_order:
        turn = agent.turns[tid]
        out.append({"key": "turn:" + tid, "type": "turn", "at": turn["started"], "turn_id": tid,
                    "delivery_id": turn["delivery_id"]})
        if turn["finished"] is not None:
            finish = turn["finish"] or {}
            out.append({"key": "fin:" + tid, "type": "finish", "at": turn["finished"], "turn_id": tid,
                        "status": finish.get("status"), "error": finish.get("error"),
                        "usage": finish.get("usage"), "took": turn["finished"] - turn["started"]})
    for i, ev in enumerate(agent.events):
        out.append({"key": f"ev:{i}", "type": ev["kind"], "at": ev["at"], "body": ev["body"]})
    for m in agent.messages:
        out.append({"key": "msg:" + m["id"], "type": "reply", "at": m["at"], "text": m.get("text", ""),
                    "error": m.get("error", False), "turn_id": m.get("turn_id")})
    for i, u in enumerate(agent.usage):
        out.append({"key": f"use:{i}", "type": "usage", "at": u["at"], "usage": u.get("usage"),
                    "turn_id": u.get("turn_id")})
    out.sort(key=lambda e: e["at"])
    return out


def _version(agent):
    return ":".join(str(n) for n in (
        len(agent.inbox), sum(i["deliveries"] for i in agent.inbox),
        sum(1 for i in agent.inbox if i["status"] == "done"), len(agent.turns),
        sum(1 for t in agent.turns.values() if t["finished"] is not None),
        len(agent.events), len(agent.messages), len(agent.usage)))


async def get_chat(request):
    """The timeline; only {"version"} when it is the one the page already has."""
    agent = dev_api.target_agent(request)
    version = _version(agent)
    if request.query.get("known") == version:
        return as_json({"version": version})
    return as_json({"version": version, "entries": timeline(agent)})


async def get_commands(request):
    agent = dev_api.target_agent(request)
    return as_json([{k: c[k] for k in ("id", "kind", "payload", "created_at", "state", "deliveries", "acks")}
                    for c in agent.commands if not c.get("raw_element")])


# channel relay

class Relay:
    """One browser socket attached to one channel of one agent."""

    def __init__(self, ws, agent_id):
        self.ws = ws
        self.agent_id = agent_id
        self.queue = asyncio.Queue(maxsize=4096)
        self.overflow = False
        self.open = set()  # shells and transfers this browser started that have not ended yet

    def track_out(self, text):
        """Notes a shell or transfer the browser starts or ends."""
        try:
            msg = json.loads(text)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        kind = msg.get("type")
        if kind == "open" and isinstance(msg.get("session_id"), str):
            self.open.add(("terminal", msg["session_id"]))
        elif kind == "close":
            self.open.discard(("terminal", msg.get("session_id")))
        elif kind in ("read", "write") and isinstance(msg.get("id"), str):
            self.open.add(("workspace", msg["id"]))
        elif kind == "cancel":
            self.open.discard(("workspace", msg.get("id")))

    def track_in(self, value):
        """Notes a shell or transfer the runner reports ended."""
        if not isinstance(value, dict):
            return
        if value.get("type") in ("exit", "error") and "session_id" in value:
            self.open.discard(("terminal", value.get("session_id")))
        if value.get("type") in ("done", "error"):
            self.open.discard(("workspace", value.get("id")))

    async def leave(self, ch):
        """The browser went away: its shells are closed and its transfers cancelled, as the
        page would have done."""
        for name, ident in sorted(self.open):
            msg = {"type": "close", "session_id": ident} if name == "terminal" else {"type": "cancel", "id": ident}
            try:
                await ch.send_text(self.agent_id, json.dumps(msg))
            except (ApiError, ConnectionError):
                return  # no runner connection: it ended them itself

    def push(self, item):
        if self.overflow:
            return
        try:
            self.queue.put_nowait(item)
        except asyncio.QueueFull:  # a browser that stopped reading loses its socket, not the server
            self.overflow = True
            asyncio.ensure_future(self.ws.close(code=1011, message=b"console fell behind"))

    async def pump(self):
        try:
            while True:
                item = await self.queue.get()
                if isinstance(item, bytes):
                    await self.ws.send_bytes(item)
                elif isinstance(item, str):
                    await self.ws.send_str(item)
                else:
                    await self.ws.send_str(json.dumps(item))
        except (ConnectionError, RuntimeError):  # the browser went away
            pass


def _status_message(ch, agent_id, **extra):
    conn = ch.current.get(agent_id)
    connected = conn is not None and not conn["ws"].closed
    return {"type": "console_status", "channel": ch.name, "connected": connected,
            "hello": conn["hello"] if connected else None, **extra}


def _listener(ch, relays):
    def on_frame(frame, data):
        for relay in list(relays):
            if relay.agent_id != frame["agent"]:
                continue
            if frame["kind"] == "closed":
                relay.open.clear()  # the runner ends every shell and transfer of a lost connection
                relay.push(_status_message(ch, relay.agent_id, code=frame.get("code")))
            else:
                relay.push(data)
                value = frame.get("json")
                relay.track_in(value)
                if isinstance(value, dict) and value.get("type") == "hello":
                    relay.push(_status_message(ch, relay.agent_id))
    return on_frame


async def relay_socket(request):
    state = request.app["state"]
    name = request.match_info["name"]
    if name not in CHANNELS:
        raise ApiError(404, f"no channel {name}")
    ch = channel(state, name)
    agent = dev_api.target_agent(request)
    ws = web.WebSocketResponse(max_msg_size=64 << 20, heartbeat=20)
    await ws.prepare(request)
    relays = request.app["relays"].setdefault(name, [])
    relay = Relay(ws, agent.id)
    relays.append(relay)
    relay.push(_status_message(ch, agent.id))
    pump = asyncio.ensure_future(relay.pump())
    try:
        async for msg in ws:
            try:
                if msg.type == WSMsgType.TEXT:
                    await ch.send_text(agent.id, msg.data)
                    relay.track_out(msg.data)
                elif msg.type == WSMsgType.BINARY:
                    await ch.send_binary(agent.id, msg.data)
                else:
                    break
            except ApiError as e:
                relay.push({"type": "console_error", "channel": name, "message": e.message,
                            "request": _request_ref(msg)})
            except ConnectionError as e:
                relay.push({"type": "console_error", "channel": name, "message": str(e),
                            "request": _request_ref(msg)})
    finally:
        relays.remove(relay)
        pump.cancel()
        await relay.leave(ch)
    return ws


def _request_ref(msg):
    """The id or session id of a message the runner could not be sent, so the page can tell which
    request failed."""
    if msg.type != WSMsgType.TEXT:
        return None
    try:
        value = json.loads(msg.data)
    except ValueError:
        return None
    return {k: value.get(k) for k in ("type", "id", "session_id") if isinstance(value, dict) and k in value}


# pages

async def index(request):
    return web.FileResponse(os.path.join(WEB, "index.html"))


def _vendor(package):
    async def handler(request):
        rel = request.match_info["tail"]
        base = os.path.realpath(os.path.join(VENDOR, package))
        path = os.path.realpath(os.path.join(base, rel))
        if not path.startswith(base + os.sep) or not os.path.isfile(path):
            raise web.HTTPNotFound(text="not installed: run scripts/install-deps.sh")
        return web.FileResponse(path)
    return handler


def build_app(state) -> web.Application:
    app = web.Application(client_max_size=256 << 20, middlewares=[guard])
    app["state"] = state
    app["relays"] = {}
    for name in CHANNELS:
        ch = state.extensions.get("ws", {}).get(name)
        if ch is not None:
            ch.listeners.append(_listener(ch, app["relays"].setdefault(name, [])))
    r = app.router
    r.add_get("/", index)
    r.add_static("/static/", os.path.join(WEB, "static"))
    r.add_get("/vendor/xterm/{tail:.+}", _vendor("xterm"))
    r.add_get("/vendor/addon-fit/{tail:.+}", _vendor("addon-fit"))
    r.add_get("/console/api/agents", get_agents)
    r.add_get("/console/api/chat", get_chat)
    r.add_get("/console/api/commands", get_commands)
    # the control API's own handlers, on the same state
    r.add_post("/console/api/messages", dev_api.post_inbox)
    r.add_post("/console/api/commands", dev_api.post_command)
    r.add_get("/console/ws/{name}", relay_socket)
    return app


async def close_relays(app):
    for relays in app["relays"].values():
        for relay in list(relays):
            await relay.ws.close(code=1001, message=b"server shutdown")
