"""WebSocket channels the runner dials (terminal, workspace): the endpoint and a driving API.

The runner connects with its agent token; the control API sends text and binary messages to the
current connection of an agent and reads back every message of either direction, in order.
Binary messages of both channels carry a 2-byte big-endian id length, the id, then the payload.
"""
import base64
import json
import struct
import time

from aiohttp import WSMsgType, web

from checks import ApiError, agent_by_agent_token, violation
from dev_api import target_agent
from dev_common import body_of

MAX_MESSAGE = 64 << 20


def encode_frame(frame_id: bytes, payload: bytes) -> bytes:
    return struct.pack(">H", len(frame_id)) + frame_id + payload


def decode_frame(data: bytes):
    """(id bytes, payload) or None when the message is not a valid frame."""
    if len(data) < 2:
        return None
    n = struct.unpack(">H", data[:2])[0]
    if n == 0 or n > len(data) - 2:
        return None
    return data[2:2 + n], data[2 + n:]


class Channel:
    def __init__(self, name: str, path: str, hello_keys: set):
        self.name = name
        self.path = path
        self.hello_keys = hello_keys
        self.current = {}      # agent id -> connection record
        self.connections = []  # every connection, in order
        self.frames = []       # every message of every connection, in order
        self.seq = 0
        self.listeners = []    # callables (frame, message data) told of every message from a runner

    def notify(self, frame, data):
        for listener in self.listeners:
            listener(frame, data)

    def record(self, conn, direction, kind, **fields):
        self.seq += 1
        frame = {"seq": self.seq, "conn": conn["n"], "agent": conn["agent"], "dir": direction,
                 "kind": kind, "at": time.time(), **fields}
        self.frames.append(frame)
        return frame

    def describe_conn(self, conn):
        return {k: v for k, v in conn.items() if k not in ("ws", "request")}

    async def endpoint(self, request):
        agent = agent_by_agent_token(request)
        query_agent = request.query.get("agent_id")
        if query_agent != agent.id:
            violation(request, f"agent_id query {query_agent!r} does not name the token's agent")
            raise ApiError(403, "agent_id does not match the token")
        if "Sec-WebSocket-Extensions" in request.headers:
            violation(request, "WebSocket extensions offered: " + request.headers["Sec-WebSocket-Extensions"])
        if "Sec-WebSocket-Protocol" in request.headers:
            violation(request, "WebSocket subprotocol offered: " + request.headers["Sec-WebSocket-Protocol"])
        ws = web.WebSocketResponse(compress=False, max_msg_size=MAX_MESSAGE, autoping=True)
        if not ws.can_prepare(request).ok:
            raise ApiError(400, "WebSocket upgrade expected")
        await ws.prepare(request)
        conn = {"n": len(self.connections) + 1, "agent": agent.id, "ws": ws, "request": request,
                "connected_at": time.time(), "closed_at": None, "close_code": None,
                "query": request.query_string, "headers": dict(request.headers), "hello": None}
        self.connections.append(conn)
        self.current[agent.id] = conn
        first = True
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    frame = self._text(conn, msg.data)
                    if first:
                        self._check_hello(request, conn, frame, agent)
                    self.notify(frame, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self.notify(self._binary(conn, msg.data), msg.data)
                    if first:
                        violation(request, f"{self.name}: first message is binary, not hello")
                else:
                    break
                first = False
        finally:
            conn["closed_at"] = time.time()
            conn["close_code"] = ws.close_code
            frame = self.record(conn, "in", "closed", code=ws.close_code)
            if self.current.get(agent.id) is conn:
                del self.current[agent.id]
            self.notify(frame, None)
        return ws

    def _text(self, conn, data):
        try:
            value = json.loads(data)
            return self.record(conn, "in", "text", json=value, id=value.get("id") if isinstance(value, dict) else None)
        except ValueError:
            return self.record(conn, "in", "text", text=data, id=None)

    def _binary(self, conn, data):
        decoded = decode_frame(data)
        if decoded is None:
            return self.record(conn, "in", "binary", valid=False, size=len(data),
                               raw_base64=base64.b64encode(data).decode())
        frame_id, payload = decoded
        return self.record(conn, "in", "binary", valid=True, id=frame_id.decode(errors="replace"),
                           size=len(payload), payload_base64=base64.b64encode(payload).decode())

    def _check_hello(self, request, conn, frame, agent):
        hello = frame.get("json")
        if not isinstance(hello, dict) or hello.get("type") != "hello":
            violation(request, f"{self.name}: first message is not hello: {frame}")
            return
        conn["hello"] = hello
        if hello.get("agent_id") != agent.id:
            violation(request, f"{self.name}: hello names agent {hello.get('agent_id')!r}")
        extra = set(hello) - self.hello_keys
        if extra:
            violation(request, f"{self.name}: hello carries unexpected keys {sorted(extra)}")
        if "git" in self.hello_keys and hello.get("git") != hello.get("git_history"):
            violation(request, f"{self.name}: hello git and git_history differ")

    # driving

    def connection(self, agent_id):
        conn = self.current.get(agent_id)
        if conn is None or conn["ws"].closed:
            raise ApiError(409, f"no {self.name} connection of agent {agent_id}")
        return conn

    async def send_text(self, agent_id, text: str):
        conn = self.connection(agent_id)
        await conn["ws"].send_str(text)
        try:
            value = json.loads(text)
            return self.record(conn, "out", "text", json=value,
                               id=value.get("id") if isinstance(value, dict) else None)
        except ValueError:
            return self.record(conn, "out", "text", text=text, id=None)

    async def send_binary(self, agent_id, data: bytes):
        conn = self.connection(agent_id)
        await conn["ws"].send_bytes(data)
        decoded = decode_frame(data)
        fields = {"valid": decoded is not None, "size": len(data) if decoded is None else len(decoded[1])}
        if decoded is not None:
            fields["id"] = decoded[0].decode(errors="replace")
        return self.record(conn, "out", "binary", **fields)

    async def drop(self, agent_id, abort: bool):
        conn = self.connection(agent_id)
        if abort:
            conn["request"].transport.close()
        else:
            await conn["ws"].close(code=1000, message=b"closed by the control API")
        return self.describe_conn(conn)

    async def close_all(self):
        for conn in list(self.current.values()):
            await conn["ws"].close(code=1001, message=b"server shutdown")


def channel(state, name) -> Channel:
    channels = state.extensions.setdefault("ws", {})
    if name not in channels:
        raise ApiError(404, f"no channel {name}")
    return channels[name]


def add_channel(app, state, ch: Channel):
    state.extensions.setdefault("ws", {})[ch.name] = ch
    app.router.add_get(state.prefix + ch.path, ch.endpoint)
    app["stop_hooks"].append(ch.close_all)


# control API: /_dev/ws/{channel}/...

def _agent_id(request, body=None):
    return target_agent(request, body).id


async def dev_status(request):
    ch = channel(request.app["state"], request.match_info["name"])
    agent_id = _agent_id(request)
    conn = ch.current.get(agent_id)
    return web.json_response({"connected": conn is not None and not conn["ws"].closed,
                              "current": ch.describe_conn(conn) if conn else None,
                              "connections": [ch.describe_conn(c) for c in ch.connections if c["agent"] == agent_id],
                              "frames": ch.seq}, dumps=lambda v: json.dumps(v, default=str))


async def dev_send(request):
    ch = channel(request.app["state"], request.match_info["name"])
    body = await body_of(request)
    agent_id = _agent_id(request, body)
    if "json" in body:
        frame = await ch.send_text(agent_id, json.dumps(body["json"]))
    elif "text" in body:
        frame = await ch.send_text(agent_id, body["text"])
    elif "binary" in body:
        spec = body["binary"]
        payload = base64.b64decode(spec["payload_base64"]) if "payload_base64" in spec \
            else str(spec.get("payload", "")).encode()
        frame = await ch.send_binary(agent_id, encode_frame(str(spec["id"]).encode(), payload))
    elif "raw_base64" in body:
        frame = await ch.send_binary(agent_id, base64.b64decode(body["raw_base64"]))
    else:
        raise ApiError(400, "send json, text, binary {id, payload|payload_base64} or raw_base64")
    return web.json_response(frame)


async def dev_frames(request):
    ch = channel(request.app["state"], request.match_info["name"])
    agent_id = _agent_id(request)
    after = int(request.query.get("since", "0") or 0)
    direction = request.query.get("dir")
    frame_id = request.query.get("id")
    out = [f for f in ch.frames if f["seq"] > after and f["agent"] == agent_id
           and (not direction or f["dir"] == direction)
           and (frame_id is None or f.get("id") == frame_id)]
    return web.json_response(out)


async def dev_drop(request):
    ch = channel(request.app["state"], request.match_info["name"])
    body = await body_of(request)
    return web.json_response(await ch.drop(_agent_id(request, body), bool(body.get("abort"))),
                             dumps=lambda v: json.dumps(v, default=str))


def register_dev(app):
    if app.get("ws_dev_registered"):
        return
    app["ws_dev_registered"] = True
    app.router.add_get("/_dev/ws/{name}", dev_status)
    app.router.add_post("/_dev/ws/{name}/send", dev_send)
    app.router.add_get("/_dev/ws/{name}/frames", dev_frames)
    app.router.add_post("/_dev/ws/{name}/drop", dev_drop)
