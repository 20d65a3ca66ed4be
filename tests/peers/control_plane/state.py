"""In-memory state of the development control plane.

Everything the runner sends is kept in order so that tests can read it back; nothing is persisted.
The server runs on one asyncio loop, so no locking is needed.
"""
import copy
import time

import ids
import skills as skills_mod
from lease import Lease

DEFAULT_SETTINGS = {
    # seconds a delivered, unacknowledged command stays hidden before it is delivered again
    "command_redeliver_after": 0.0,
    # seconds a delivered inbox item that is not done stays hidden before it is delivered again
    "inbox_redeliver_after": 0.0,
    # most inbox items per fetch (0: all)
    "inbox_batch": 0,
    # turn start answer: "echo" the runner's id, "server" id, or "omit" the id
    "turn_id_mode": "echo",
    # refuse requests whose body has the wrong shape with 400 (violations are recorded anyway)
    "strict": True,
    # answer a repeated Idempotency-Key with the first answer, without a second effect
    "idempotency": True,
    # record a violation for a state-changing POST without an Idempotency-Key
    "require_idempotency_key": True,
}

DEFAULT_CONFIG = {
    "session_id": "",
    "system_prompt": "You are a member of a Pelorin team.",
    "settings": {
        "model": "dev-model",
        "reasoning_effort": "",
        "permission_mode": "bypassPermissions",
        "allowed_tools": [],
        "disallowed_tools": [],
        "extra_tools": [],
    },
    "runtime": {"quandrel_min_version": "6.18.0"},
    "model_config": {},
    "skills": {},
    "mcp": {"team": {"transport": "streamable-http"}},
}


class Runner:
    def __init__(self, agent, version, capabilities):
        self.id = ids.new_id("rnr")
        self.token = ids.new_token(ids.RUNNER_TOKEN_PREFIX)
        self.agent = agent
        self.version = version
        self.capabilities = capabilities
        self.revoked = False
        self.registered_at = time.time()
        self.heartbeats = []

    def describe(self):
        return {"id": self.id, "token": self.token, "version": self.version,
                "capabilities": self.capabilities, "revoked": self.revoked,
                "registered_at": self.registered_at,
                "heartbeats": len(self.heartbeats),
                "last_heartbeat": self.heartbeats[-1] if self.heartbeats else None}


class Agent:
    def __init__(self, state, agent_id=None, token=None, name="dev-agent", card=None):
        self.state = state
        self.id = agent_id or ids.new_id("agt")
        self.token = token or ids.new_token(ids.AGENT_TOKEN_PREFIX)
        self.name = name
        self.card = card or {}
        self.deleted = False
        self.token_revoked = False
        self.created_at = time.time()
        self.runners = []
        self.lease = Lease()
        self.config = copy.deepcopy(state.base_config)
        self.skills = skills_mod.parse_skills(self.config.get("skills"))
        self.version_counter = 1
        self.config_version = str(self.version_counter)
        self.desired_config_version = self.config_version
        self.commands = []
        self.inbox = []
        self.notifications = []
        self.turns = {}
        self.turn_order = []
        self.messages = []
        self.usage = []
        self.events = []
        self.acks = []
        self.attachments = {}
        self.agent_heartbeats = []

    @property
    def runner(self):
        return self.runners[-1] if self.runners else None

    def set_config(self, config: dict, merge: bool, version=None):
        new = copy.deepcopy(self.config)
        if merge:
            for key, value in config.items():
                if isinstance(value, dict) and isinstance(new.get(key), dict) and key != "skills":
                    new[key].update(copy.deepcopy(value))
                else:
                    new[key] = copy.deepcopy(value)
        else:
            new = copy.deepcopy(config)
        parsed = skills_mod.parse_skills(new.get("skills"))
        self.config = new
        self.skills = parsed
        if version is None:
            self.version_counter += 1
            version = str(self.version_counter)
        self.config_version = str(version)
        self.desired_config_version = self.config_version
        return self.config_version

    # things the control API puts in front of the runner

    def add_command(self, kind, payload=None, cmd_id=None, raw=None, raw_element=False):
        cmd = {"id": cmd_id if cmd_id is not None else ids.new_id("cmd"), "kind": kind,
               "payload": payload if payload is not None else {}, "created_at": time.time(),
               "state": "pending", "deliveries": 0, "last_delivered": None, "acks": []}
        if raw_element:
            cmd.update(raw_element=True, raw=raw, id=None, kind=None)
        self.commands.append(cmd)
        return cmd

    def add_attachment(self, filename, content: bytes, content_type, att_id=None):
        att_id = att_id or ids.new_id("att")
        self.attachments[att_id] = {"id": att_id, "filename": filename, "content": content,
                                    "content_type": content_type, "downloads": 0}
        return att_id

    def add_inbox_item(self, message=None, raw=None, raw_element=False, delivery_id=None):
        item = {"delivery_id": delivery_id or ids.new_id("dlv"), "message": message,
                "status": "pending", "deliveries": 0, "last_delivered": None,
                "created_at": time.time(), "done_at": None}
        if raw_element:
            item.update(raw_element=True, raw=raw, delivery_id=None)
        self.inbox.append(item)
        return item

    def add_notification(self, item: dict, once=False):
        n = {"item": item, "once": once, "deliveries": 0, "turn_id": None, "retired": False,
             "created_at": time.time()}
        self.notifications.append(n)
        return n

    def open_turn(self):
        for tid in reversed(self.turn_order):
            if self.turns[tid]["finished"] is None:
                return self.turns[tid]
        return None

    def describe(self):
        return {"id": self.id, "name": self.name, "token": self.token, "card": self.card,
                "deleted": self.deleted, "token_revoked": self.token_revoked,
                "config_version": self.config_version,
                "desired_config_version": self.desired_config_version,
                "runner": self.runner.describe() if self.runner else None,
                "runners": len(self.runners),
                "lease": self.lease.describe(),
                "counts": {"commands": len(self.commands), "inbox": len(self.inbox),
                           "notifications": len(self.notifications), "turns": len(self.turns),
                           "messages": len(self.messages), "usage": len(self.usage),
                           "events": len(self.events), "acks": len(self.acks)}}


class State:
    def __init__(self, prefix="", base_config=None):
        self.prefix = prefix
        self.base_config = copy.deepcopy(base_config if base_config is not None else DEFAULT_CONFIG)
        self.settings = dict(DEFAULT_SETTINGS)
        self.invites = {}          # code -> {"uses": n, "max_uses": n or None}
        self.agents = {}           # id -> Agent, in creation order
        self.requests = []         # every request outside the control API, in order
        self.violations = []       # protocol problems found in the runner's requests
        self.seq = 0
        self.extensions = {}       # modules keep their own state here (mcp, ws channels, faults)

    def next_seq(self):
        self.seq += 1
        return self.seq

    # agents and tokens

    def add_agent(self, **kw) -> Agent:
        agent = Agent(self, **kw)
        self.agents[agent.id] = agent
        return agent

    def default_agent(self):
        live = [a for a in self.agents.values() if not a.deleted]
        if live:
            return live[-1]
        return list(self.agents.values())[-1] if self.agents else None

    def agent_by_token(self, token):
        for agent in self.agents.values():
            if agent.token == token:
                return agent
        return None

    def runner_by_token(self, token):
        for agent in self.agents.values():
            for runner in agent.runners:
                if runner.token == token:
                    return runner
        return None

    def violation(self, request_seq, method, path, problem):
        self.violations.append({"seq": request_seq, "method": method, "path": path,
                                "problem": problem, "at": time.time()})
