"""State shared by the stdin reader and the turn worker."""

import os
import threading
import time

from . import scenarios


class Runtime:
    def __init__(self, opts, out, log, loaded, env_scenarios, version):
        self.opts = opts
        self.out = out
        self.log = log
        self.loaded = loaded
        self.version = version
        self.env_scenarios = env_scenarios   # from QUANDREL_DEV_SCENARIO
        self.sticky = {}                     # process scenarios switched on by a directive
        self.workdir = opts["workdir"]
        self.model = opts["model"] or loaded.model_config.get("model") or scenarios.setting("QUANDREL_DEV_MODEL")
        self.session_id = ""
        self.conversation = None
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.turn = None                     # the running Turn, or None
        self.queued = []                     # Turns received and not started yet
        self.notifications = []              # received, not yet seen by a turn
        self.usage = {"input_tokens": 0, "output_tokens": 0,
                      "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        self.children = []
        self.turns_done = 0

    def active(self, turn_layer=None):
        """Scenarios in force: environment, sticky directives, then the turn's own directives."""
        return scenarios.Active(self.env_scenarios, self.sticky, turn_layer or {})

    def current_active(self):
        with self.lock:
            turn = self.turn
        return self.active(turn.directives if turn else None)

    def add_usage(self, usage):
        with self.lock:
            for key, value in usage.items():
                self.usage[key] = self.usage.get(key, 0) + value

    def status(self, request_id):
        with self.lock:
            turn = self.turn
            usage = dict(self.usage)
            pending = len(self.notifications)
        state = {"type": "status", "request_id": request_id, "session_id": self.session_id,
                 "state": "busy" if turn else "idle", "busy": turn is not None, "model": self.model,
                 "version": self.version, "pid": os.getpid(), "cwd": os.getcwd(),
                 "uptime_ms": int((time.monotonic() - self.started) * 1000),
                 "turns_completed": self.turns_done, "usage": usage,
                 "pending_notifications": pending, "turn": turn.describe() if turn else None}
        return state
