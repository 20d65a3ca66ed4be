"""Drivers of the two WebSocket channels through the control API (standard library only).

    ws = dev.workspace                 # WorkspaceDriver
    ws.wait_connected()
    listing = ws.list("")              # the list_result (or error) message
    term = dev.terminal                # TerminalDriver
    term.open("s1", cols=100, rows=30)
    term.input("s1", "echo hi\\r\\n"); term.wait_output("s1", "hi")
"""
import base64
import itertools
import os

_ids = itertools.count(1)

WORKSPACE_FINAL = {"list_result", "done", "error", "write_ready", "git_status_result",
                   "git_diff_result", "git_log_result", "git_commit_result", "git_commit_diff_result"}


class ChannelDriver:
    def __init__(self, dev, name, agent=None):
        self.dev = dev
        self.name = name
        self.agent = agent

    def _route(self, tail=""):
        return f"/ws/{self.name}{tail}"

    def status(self):
        return self.dev.get(self._route(), agent=self.agent)

    def last_seq(self) -> int:
        return self.status()["frames"]

    def wait_connected(self, after=0, timeout=30.0):
        """Waits for a connection numbered above `after` that has said hello; returns it."""
        def ready():
            cur = self.status()["current"]
            return cur if cur and cur["n"] > after and cur["hello"] is not None else None
        return self.dev.wait_for(ready, timeout, what=f"{self.name} connection with hello")

    def send_json(self, message: dict):
        return self.dev.post(self._route("/send"), {"json": message, "agent": self.agent})

    def send_text(self, text: str):
        return self.dev.post(self._route("/send"), {"text": text, "agent": self.agent})

    def send_binary(self, frame_id: str, payload: bytes):
        return self.dev.post(self._route("/send"), {
            "binary": {"id": frame_id, "payload_base64": base64.b64encode(payload).decode()},
            "agent": self.agent})

    def send_raw(self, data: bytes):
        return self.dev.post(self._route("/send"), {"raw_base64": base64.b64encode(data).decode(),
                                                    "agent": self.agent})

    def frames(self, since=0, direction=None, frame_id=None):
        """Messages with seq > since; direction "in" (from the runner) or "out"."""
        return self.dev.get(self._route("/frames"), since=since, dir=direction, id=frame_id, agent=self.agent)

    def drop(self, abort=False):
        """Closes the current connection (close handshake), or aborts it without one."""
        return self.dev.post(self._route("/drop"), {"abort": abort, "agent": self.agent})

    @staticmethod
    def new_id(stem="req"):
        return f"{stem}-{os.getpid()}-{next(_ids)}"


def payload_of(frame) -> bytes:
    return base64.b64decode(frame.get("payload_base64", ""))


class WorkspaceDriver(ChannelDriver):
    def __init__(self, dev, agent=None):
        super().__init__(dev, "workspace", agent)

    def request(self, message: dict, timeout=30.0, final=WORKSPACE_FINAL):
        """Sends one request and returns the runner's messages for its id (text and binary,
        in order) up to and including the first final message."""
        since = self.last_seq()
        self.send_json(message)

        def answered():
            got = self.frames(since=since, direction="in", frame_id=message["id"])
            for i, f in enumerate(got):
                if f["kind"] == "text" and isinstance(f.get("json"), dict) and f["json"].get("type") in final:
                    return got[:i + 1]
            return None
        return self.dev.wait_for(answered, timeout, what=f"answer to {message.get('type')} {message['id']}")

    def ping(self, timeout=30.0):
        since = self.last_seq()
        self.send_json({"type": "ping"})
        return self.dev.wait_for(lambda: [f["json"] for f in self.frames(since=since, direction="in")
                                          if isinstance(f.get("json"), dict) and f["json"].get("type") == "pong"],
                                 timeout, what="pong")[0]

    def list(self, path="", req_id=None):
        return self.request({"type": "list", "id": req_id or self.new_id("list"), "path": path})[-1]["json"]

    def delete(self, path, recursive=False, req_id=None):
        msg = {"type": "delete", "id": req_id or self.new_id("del"), "path": path}
        if recursive:
            msg["recursive"] = True
        return self.request(msg)[-1]["json"]

    def download(self, path, req_id=None):
        """(read_start message or None, bytes, final message)."""
        frames = self.request({"type": "read", "id": req_id or self.new_id("read"), "path": path})
        start = next((f["json"] for f in frames if f["kind"] == "text" and f["json"].get("type") == "read_start"), None)
        data = b"".join(payload_of(f) for f in frames if f["kind"] == "binary")
        return start, data, frames[-1]["json"]

    def upload(self, path, data: bytes, chunk=65536, req_id=None):
        """write, data messages, write_end; returns the final message (done or error)."""
        req_id = req_id or self.new_id("write")
        ready = self.request({"type": "write", "id": req_id, "path": path})[-1]["json"]
        if ready.get("type") != "write_ready":
            return ready
        for i in range(0, len(data), chunk):
            self.send_binary(req_id, data[i:i + chunk])
        return self.request({"type": "write_end", "id": req_id})[-1]["json"]

    def git(self, kind, **fields):
        msg = {"type": kind, "id": fields.pop("req_id", None) or self.new_id(kind), **fields}
        return self.request(msg)[-1]["json"]


class TerminalDriver(ChannelDriver):
    def __init__(self, dev, agent=None):
        super().__init__(dev, "terminal", agent)

    def _post(self, action, body):
        return self.dev.post(f"/terminal/{action}", {**body, "agent": self.agent})

    def open(self, session_id, cols=None, rows=None, wait=True, timeout=30.0):
        """Asks for a shell; with wait, returns the runner's "ready" or "error" message."""
        since = self.last_seq()
        body = {"session_id": session_id}
        if cols is not None:
            body["cols"] = cols
        if rows is not None:
            body["rows"] = rows
        self._post("open", body)
        if not wait:
            return None
        return self.dev.wait_for(lambda: next((e for e in self.output(session_id, since)["events"]
                                               if e.get("type") in ("ready", "error")), None),
                                 timeout, what=f"ready/error for {session_id}")

    def input(self, session_id, data):
        if isinstance(data, str):
            return self._post("input", {"session_id": session_id, "data": data})
        return self._post("input", {"session_id": session_id,
                                    "data_base64": base64.b64encode(data).decode()})

    def resize(self, session_id, cols, rows):
        return self._post("resize", {"session_id": session_id, "cols": cols, "rows": rows})

    def close(self, session_id):
        return self._post("close", {"session_id": session_id})

    def ping(self, timeout=30.0):
        since = self.last_seq()
        self._post("ping", {})
        return self.dev.wait_for(lambda: [f["json"] for f in self.frames(since=since, direction="in")
                                          if isinstance(f.get("json"), dict) and f["json"].get("type") == "pong"],
                                 timeout, what="pong")[0]

    def output(self, session_id, since=0):
        """{"text", "output_base64", "bytes", "events": [ready/error/exit messages], "last_seq"}."""
        return self.dev.get("/terminal/output", session_id=session_id, since=since, agent=self.agent)

    def wait_output(self, session_id, contains, since=0, timeout=30.0):
        return self.dev.wait_for(lambda: (lambda o: o["text"] if contains in o["text"] else None)(
            self.output(session_id, since)), timeout, what=f"{contains!r} in {session_id}")

    def wait_exit(self, session_id, since=0, timeout=30.0):
        return self.dev.wait_for(lambda: next((e for e in self.output(session_id, since)["events"]
                                               if e.get("type") == "exit"), None),
                                 timeout, what=f"exit of {session_id}")
