"""Conversation records, so that --session-id resumes an earlier process's conversation."""

import hashlib
import json
import os
import re
import uuid

_SAFE = re.compile(r"^[A-Za-z0-9._-]{1,100}$")


def new_id():
    return str(uuid.uuid4())


def _file(directory, session_id):
    name = session_id if _SAFE.match(session_id) and session_id not in (".", "..") else \
        "h-" + hashlib.sha256(session_id.encode("utf-8", "replace")).hexdigest()
    return os.path.join(directory, "sessions", name + ".json")


class Conversation:
    """Turn count and a short history of one session, kept in the shared configuration directory."""

    def __init__(self, directory, session_id):
        self.session_id = session_id
        self.path = _file(directory, session_id)
        self.turns = 0
        self.history = []
        self.resumed = False
        try:
            with open(self.path, "rb") as f:
                data = json.loads(f.read().decode("utf-8"))
            self.turns = int(data.get("turns", 0))
            self.history = list(data.get("history", []))[-20:]
            self.resumed = True
        except (OSError, ValueError, TypeError, AttributeError):
            pass

    def add(self, user_text, reply):
        self.turns += 1
        self.history = (self.history + [{"user": user_text[:2000], "reply": reply[:2000]}])[-20:]
        data = json.dumps({"session_id": self.session_id, "turns": self.turns, "history": self.history},
                          ensure_ascii=False, indent=2)
        tmp = self.path + ".tmp"
        try:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(data)
            os.replace(tmp, self.path)
        except OSError:
            pass  # a read-only configuration directory only loses resumption
