"""Client of the development control plane's control API (/_dev), for pytest and ctl.py.

Standard library only, so tests can import it without aiohttp:

    server = DevServer(["--invite-code", "INV-1"]).start()
    dev = server.control                        # a DevControl
    dev.send_message("hello")
    dev.wait_for(lambda: dev.messages())        # polls until the runner replied
    server.stop()
"""
import base64
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class DevControlError(Exception):
    def __init__(self, status, body):
        super().__init__(f"{status}: {body}")
        self.status = status
        self.body = body


class DevControl:
    def __init__(self, url: str, timeout: float = 30.0):
        self.url = url.rstrip("/")
        self.timeout = timeout

    # transport

    def call(self, verb, route, body=None, /, **query):
        q = {k: v for k, v in query.items() if v is not None}
        url = self.url + "/_dev" + route + ("?" + urllib.parse.urlencode(q) if q else "")
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=verb)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as resp:
                raw = resp.read()
        except urllib.error.HTTPError as e:
            raise DevControlError(e.code, e.read().decode(errors="replace")) from None
        return json.loads(raw) if raw else None

    def get(self, route, /, **query):
        return self.call("GET", route, **query)

    def post(self, route, body=None, /, **query):
        return self.call("POST", route, body if body is not None else {}, **query)

    def delete(self, route, /, **query):
        return self.call("DELETE", route, **query)

    @staticmethod
    def wait_for(predicate, timeout=30.0, interval=0.05, what="condition"):
        """Polls predicate until it returns a truthy value, which is returned."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
            time.sleep(interval)

    # state, settings, identities

    def state(self):
        return self.get("/state")

    def settings(self, **changes):
        return self.post("/settings", changes) if changes else self.get("/settings")

    def add_invite(self, code=None, max_uses=None):
        return self.post("/invites", {"code": code, "max_uses": max_uses})

    def create_agent(self, token=None, agent_id=None, name="dev-agent", card=None):
        body = {"name": name}
        if token:
            body["token"] = token
        if agent_id:
            body["id"] = agent_id
        if card is not None:
            body["card"] = card
        return self.post("/agents", body)

    def agents(self):
        return self.get("/agents")

    def agent(self, agent=None):
        """The described agent (default: the most recently created live one)."""
        agents = self.agents()
        if agent:
            return next(a for a in agents if a["id"] == agent)
        state = self.state()
        return next((a for a in agents if a["id"] == state["default_agent"]), None)

    def delete_agent(self, agent=None):
        return self.post("/agent/delete", {"agent": agent})

    def revoke_agent_token(self, agent=None):
        return self.post("/agent/revoke-token", {"agent": agent})

    def revoke_runner(self, agent=None):
        return self.post("/runner/revoke", {"agent": agent})

    def runners(self, agent=None):
        return self.get("/runners", agent=agent)

    def heartbeats(self, since=0, agent=None):
        return self.get("/heartbeats", since=since, agent=agent)

    def agent_heartbeats(self, since=0, agent=None):
        return self.get("/agent-heartbeats", since=since, agent=agent)

    # work for the runner

    def send_message(self, text="", attachments=None, sender_type="user", sender_id="usr_dev",
                     skill=None, agent=None, **extra):
        """Puts a message into the inbox. Attachments: {"filename", "content" or
        "content_base64", "content_type"} are stored; {"id", ...} alone is only referenced."""
        body = {"text": text, "sender_type": sender_type, "sender_id": sender_id,
                "attachments": attachments or [], "agent": agent, **extra}
        if skill is not None:
            body["skill"] = skill
        return self.post("/inbox", body)

    def send_raw_inbox_item(self, value, agent=None):
        return self.post("/inbox", {"raw": value, "agent": agent})

    def inbox(self, since=0, agent=None):
        return self.get("/inbox", since=since, agent=agent)

    def add_attachment(self, filename, content: bytes, content_type=None, att_id=None, agent=None):
        return self.post("/attachments", {"filename": filename, "id": att_id, "agent": agent,
                                          "content_base64": base64.b64encode(content).decode(),
                                          "content_type": content_type})

    def attachments(self, agent=None):
        return self.get("/attachments", agent=agent)

    def command(self, kind, payload=None, cmd_id=None, agent=None):
        body = {"kind": kind, "payload": payload, "agent": agent}
        if cmd_id is not None:
            body["id"] = cmd_id
        return self.post("/commands", body)

    def raw_command(self, value, agent=None):
        return self.post("/commands", {"raw": value, "agent": agent})

    def commands(self, since=0, agent=None):
        return self.get("/commands", since=since, agent=agent)

    def acks(self, since=0, agent=None):
        return self.get("/acks", since=since, agent=agent)

    def notify(self, text="", delivery_id=None, once=False, item=None, agent=None):
        body = {"text": text, "delivery_id": delivery_id, "once": once, "agent": agent}
        if item is not None:
            body["item"] = item
        return self.post("/notifications", body)

    def notifications(self, since=0, agent=None):
        return self.get("/notifications", since=since, agent=agent)

    # configuration

    def config(self, agent=None):
        return self.get("/config", agent=agent)

    def set_config(self, config, merge=False, config_version=None, agent=None):
        return self.post("/config", {"config": config, "merge": merge,
                                     "config_version": config_version, "agent": agent})

    def set_desired_config_version(self, version, agent=None):
        return self.post("/desired-config-version", {"version": version, "agent": agent})

    def config_fetches(self, since=0):
        return self.get("/config-fetches", since=since)

    # lease

    def lease(self, agent=None):
        return self.get("/lease", agent=agent)

    def take_lease(self, holder="other@dev", ttl=3600, agent=None):
        return self.post("/lease/take", {"holder": holder, "ttl": ttl, "agent": agent})

    def give_back_lease(self, agent=None):
        return self.post("/lease/give-back", {"agent": agent})

    def expire_lease(self, agent=None):
        return self.post("/lease/expire", {"agent": agent})

    # faults

    def fail(self, method, path, status=None, delay=0, drop=False, times=None, probability=None,
             seed=None, body=None, skip=0, regex=False, after=False):
        """Makes matching requests fail; times=None means always. Returns the rule."""
        rule = {"method": method, "path": path, "delay": delay, "drop": drop, "times": times,
                "skip": skip, "regex": regex, "after": after}
        for key, value in (("status", status), ("probability", probability), ("seed", seed), ("body", body)):
            if value is not None:
                rule[key] = value
        return self.post("/faults", rule)

    def faults(self):
        return self.get("/faults")

    def clear_faults(self, fault_id=None):
        return self.delete("/faults/" + fault_id) if fault_id else self.delete("/faults")

    # what the runner sent

    def requests(self, since=0, path=None, method=None, limit=None):
        """Recorded requests with seq > since, optionally by path prefix and method."""
        return self.get("/requests", since=since, path=path, method=method, limit=limit)

    def clear_requests(self):
        return self.delete("/requests")

    def violations(self, since=0):
        return self.get("/violations", since=since)

    def idempotency(self, since=0):
        """{"keys": keys stored, "replays": repeated keys answered from the store}."""
        return self.get("/idempotency", since=since)

    def clear_violations(self):
        return self.delete("/violations")

    def turns(self, since=0, agent=None):
        return self.get("/turns", since=since, agent=agent)

    def messages(self, since=0, agent=None):
        return self.get("/messages", since=since, agent=agent)

    def usage(self, since=0, agent=None):
        return self.get("/usage", since=since, agent=agent)

    def events(self, kind=None, since=0, agent=None):
        return self.get("/events", kind=kind, since=since, agent=agent)

    # team MCP endpoint

    def mcp(self, since=0):
        return self.get("/mcp", since=since)

    def mcp_settings(self, **changes):
        return self.post("/mcp/settings", changes)

    def mcp_answer(self, *answers):
        """Queues ask_user answers: {"text"}, {"is_error": True}, {"rpc_error": {...}},
        {"http_status": 500}, {"result": {...}}; optional "reply", "delay", "style"."""
        return self.post("/mcp/answers", {"answers": list(answers)})

    def clear_mcp_answers(self):
        return self.delete("/mcp/answers")

    # WebSocket channels (client_ws.py)

    @property
    def workspace(self):
        return _ws().WorkspaceDriver(self)

    @property
    def terminal(self):
        return _ws().TerminalDriver(self)


def _ws():
    try:
        from . import client_ws
    except ImportError:
        import client_ws
    return client_ws


class DevServer:
    """Runs server.py as a child process; stop() sends SIGTERM and waits."""

    def __init__(self, args=(), host="127.0.0.2", port=0, python="/usr/bin/python3", script=None,
                 stderr=None):
        self.cmd = [python, script or os.path.join(HERE, "server.py"), "--host", host,
                    "--port", str(port), *args]
        self.stderr = stderr
        self.proc = None
        self.url = None
        self.console_url = None  # with --web-port
        self.control = None

    def start(self, timeout=15.0):
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening "):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"server did not start: {line!r}")
        self.url = line.split(" ", 1)[1]
        if "--web-port" in self.cmd:
            line = self.proc.stdout.readline().strip()
            if not line.startswith("console "):
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError(f"web console did not start: {line!r}")
            self.console_url = line.split(" ", 1)[1]
        self.control = DevControl(self.url)
        return self

    def stop(self, timeout=10.0):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    sys.exit("client.py is a library; use ctl.py on the command line")
