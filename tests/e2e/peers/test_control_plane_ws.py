"""Self-tests of the two WebSocket channels: a small fake runner built on the aiohttp client
answers the requests that the control API sends through the development control plane."""
import asyncio
import json
import struct
import threading

import aiohttp
import pytest

from peer_helpers import ctl
from client import DevServer


def frame(frame_id: str, payload: bytes) -> bytes:
    raw = frame_id.encode()
    return struct.pack(">H", len(raw)) + raw + payload


def unframe(data: bytes):
    n = struct.unpack(">H", data[:2])[0]
    return data[2:2 + n].decode(), data[2 + n:]


class FakeRunner:
    """Dials one channel in a background thread and answers like a (very small) runner."""

    def __init__(self, url, path, token, agent_id, answer):
        self.url, self.path, self.token, self.agent_id, self.answer = url, path, token, agent_id, answer
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.task = None

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(30)

    async def _dial(self, agent_id=None, token=None):
        session = aiohttp.ClientSession()
        try:
            ws = await session.ws_connect(self.url.replace("http", "ws") + self.path,
                                          params={"agent_id": agent_id or self.agent_id}, autoping=True,
                                          headers={"Authorization": "Bearer " + (token or self.token)})
        except BaseException:
            await session.close()
            raise
        return session, ws

    def handshake_status(self, agent_id=None, token=None):
        async def attempt():
            try:
                session, ws = await self._dial(agent_id, token)
            except aiohttp.WSServerHandshakeError as e:
                return e.status
            await ws.close()
            await session.close()
            return 101
        return self.run(attempt())

    def start(self, hello):
        async def serve():
            session, ws = await self._dial()
            try:
                await ws.send_str(json.dumps(hello))
                async for msg in ws:
                    for reply in self.answer(msg):
                        if isinstance(reply, bytes):
                            await ws.send_bytes(reply)
                        else:
                            await ws.send_str(json.dumps(reply))
            finally:
                await ws.close()
                await session.close()
        self.task = asyncio.run_coroutine_threadsafe(serve(), self.loop)

    def stop(self):
        if self.task:
            self.task.cancel()
            self.run(asyncio.sleep(0.2))  # lets the cancelled task close its session
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


def workspace_answer(files, uploads):
    def answer(msg):
        if msg.type == aiohttp.WSMsgType.BINARY:
            req_id, payload = unframe(msg.data)
            uploads[req_id] = uploads.get(req_id, b"") + payload
            return []
        req = json.loads(msg.data)
        kind, req_id = req.get("type"), req.get("id")
        if kind == "ping":
            return [{"type": "pong"}]
        if kind == "list":
            return [{"type": "list_result", "id": req_id, "root": "/w",
                     "entries": [{"name": n, "path": n, "is_dir": False} for n in sorted(files)]}]
        if kind == "read":
            if req["path"] not in files:
                return [{"type": "error", "id": req_id, "code": "not_found", "message": "文件或目录不存在"}]
            data = files[req["path"]]
            pieces = [frame(req_id, data[i:i + 65536]) for i in range(0, len(data), 65536)]
            return [{"type": "read_start", "id": req_id, "name": req["path"], "size": len(data)},
                    *pieces, {"type": "done", "id": req_id}]
        if kind == "write":
            uploads[req_id] = b""
            return [{"type": "write_ready", "id": req_id}]
        if kind == "write_end":
            files[req_id] = uploads.pop(req_id)
            return [{"type": "done", "id": req_id}]
        return []
    return answer


def terminal_answer(msg):
    if msg.type == aiohttp.WSMsgType.BINARY:
        sid, payload = unframe(msg.data)
        return [frame(sid, payload.upper())]
    req = json.loads(msg.data)
    sid = req.get("session_id")
    if req["type"] == "open":
        return [{"type": "ready", "session_id": sid}, frame(sid, b"size %d %d\r\n" % (req["cols"], req["rows"]))]
    if req["type"] == "resize":
        return [frame(sid, b"resized %d %d\r\n" % (req["cols"], req["rows"]))]
    if req["type"] == "close":
        return [{"type": "exit", "session_id": sid, "code": 0}]
    if req["type"] == "ping":
        return [{"type": "pong"}]
    return []


def test_workspace_requests_binary_frames_and_reconnect(server, dev, tokens):
    agent_token, _ = tokens
    agent_id = dev.agent()["id"]
    files, uploads = {"a.txt": b"x" * 70000}, {}
    fake = FakeRunner(server.url, "/ws/runner/workspace", agent_token, agent_id, workspace_answer(files, uploads))
    try:
        assert fake.handshake_status(token="pa_" + "q" * 20) == 401
        assert fake.handshake_status(agent_id="agt_other") == 403
        assert "does not name the token's agent" in dev.violations()[0]["problem"]
        dev.clear_violations()
        ws = dev.workspace
        fake.start({"type": "hello", "agent_id": agent_id, "root": "/w", "git": True, "git_history": True})
        first = ws.wait_connected()
        assert first["hello"]["root"] == "/w"
        assert ws.ping() == {"type": "pong"}

        listing = ws.list("")
        assert listing["type"] == "list_result" and [e["name"] for e in listing["entries"]] == ["a.txt"]
        start, data, final = ws.download("a.txt")
        assert start["size"] == 70000 and data == files["a.txt"] and final["type"] == "done"
        pieces = [f["size"] for f in ws.frames(direction="in") if f["kind"] == "binary"]
        assert pieces == [65536, 70000 - 65536]
        assert ws.download("missing")[2]["code"] == "not_found"
        assert ws.upload("b.bin", b"\x00\x01" * 40000, req_id="up-1") == {"type": "done", "id": "up-1"}
        assert files["up-1"] == b"\x00\x01" * 40000

        ws.drop()
        dev.wait_for(lambda: not ws.status()["connected"], what="closed connection")
        closed = [f for f in ws.frames(direction="in") if f["kind"] == "closed"]
        assert len(closed) == 1
        assert dev.violations() == []
    finally:
        fake.stop()


def test_terminal_shell_driving_under_a_path_prefix():
    with DevServer(["--path-prefix", "/cp", "--agent-token", "pa_" + "T" * 20]) as srv:
        dev = srv.control
        agent_id = dev.agent()["id"]
        fake = FakeRunner(srv.url, "/cp/ws/runner/terminal", "pa_" + "T" * 20, agent_id, terminal_answer)
        try:
            term = dev.terminal
            fake.start({"type": "hello", "agent_id": agent_id})
            term.wait_connected()
            assert term.open("s1", cols=100, rows=30) == {"type": "ready", "session_id": "s1"}
            term.input("s1", "echo hi\r\n")
            term.resize("s1", 90, 20)
            text = term.wait_output("s1", "resized 90 20")
            assert text == "size 100 30\r\nECHO HI\r\nresized 90 20\r\n"
            assert ctl(srv.url, "terminal", "output", "s1") == text.replace("\r\n", "\n")  # text mode
            term.close("s1")
            assert term.wait_exit("s1")["code"] == 0
            assert term.ping() == {"type": "pong"}
            sent = [f["json"]["type"] for f in term.frames(direction="out") if f["kind"] == "text"]
            assert sent == ["open", "resize", "close", "ping"]
            assert [f["id"] for f in term.frames(direction="out") if f["kind"] == "binary"] == ["s1"]
            assert dev.violations() == []
        finally:
            fake.stop()


def test_hello_problems_are_recorded(server, dev, tokens):
    agent_token, _ = tokens
    agent_id = dev.agent()["id"]
    fake = FakeRunner(server.url, "/ws/runner/terminal", agent_token, agent_id, lambda m: [])
    try:
        fake.start({"type": "hello", "agent_id": "agt_wrong", "root": "/x"})
        dev.wait_for(lambda: dev.terminal.status()["current"], what="connection")
        problems = dev.wait_for(lambda: [v["problem"] for v in dev.violations()], what="violations")
        assert any("hello names agent 'agt_wrong'" in p for p in problems)
        assert any("unexpected keys ['root']" in p for p in problems)
        with pytest.raises(Exception) as info:
            dev.workspace.send_json({"type": "ping"})
        assert "409" in str(info.value)
    finally:
        fake.stop()
