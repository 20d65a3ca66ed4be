"""One turn: the events between a user message and its result."""

import threading
import time

from . import payloads, scenarios, startup, steps
from .scenarios import setting
from .wire import new_id, stderr


class Cancelled(Exception):
    pass


def message_text(content):
    """The text of a user message: a string, or the text blocks of a list."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(b.get("text", "") for b in content
                       if isinstance(b, dict) and b.get("type") == "text" and isinstance(b.get("text"), str))
    return ""


def notification_summary(notification):
    items = notification.get("items") if isinstance(notification, dict) else None
    ids, texts = [], []
    for item in items if isinstance(items, list) else []:
        if not isinstance(item, dict):
            continue
        if item.get("delivery_id"):
            ids.append(str(item["delivery_id"]))
        for key in ("content", "text", "message", "body", "title"):
            value = item.get(key)
            if isinstance(value, dict):
                value = value.get("content") or value.get("text")
            if isinstance(value, str) and value.strip():
                texts.append(value.strip()[:200])
                break
    return ids, texts


class Turn:
    def __init__(self, rt, message, index):
        self.rt = rt
        self.index = index
        self.text = message_text((message.get("message") or {}).get("content"))
        skill = message.get("load_skill")
        self.skill = skill.strip() if isinstance(skill, str) else ""
        self.directives, self.unknown = scenarios.from_text(self.text)
        self.active = rt.active(self.directives)
        self.cond = threading.Condition()
        self.cancel = False
        self.response = None
        self.ask_id = None
        self.started = time.monotonic()
        self.phase = "thinking"
        self.pending_tools = {}
        self.seen_ids = []
        self.notes = []
        self.compactions = []
        self.step_delay = float(setting("QUANDREL_DEV_STEP_DELAY_MS")) / 1000.0

    # -- called from the stdin reader ------------------------------------------------------------

    def interrupt(self):
        with self.cond:
            self.cancel = True
            self.cond.notify_all()

    def poke(self):
        with self.cond:
            self.cond.notify_all()

    def deliver_response(self, obj):
        """True when the control response belongs to the question this turn waits for."""
        with self.cond:
            if self.ask_id is None or obj.get("request_id") != self.ask_id:
                return False
            self.response = obj
            self.cond.notify_all()
            return True

    def describe(self):
        return {"index": self.index, "phase": self.phase,
                "elapsed_ms": int((time.monotonic() - self.started) * 1000),
                "pending_tools": sorted(self.pending_tools.values()),
                "scenarios": self.active.names()}

    # -- event helpers ---------------------------------------------------------------------------

    def emit(self, event):
        if self.step_delay > 0:
            time.sleep(self.step_delay)
        event.setdefault("session_id", self.rt.session_id)
        self.rt.out.emit(event)

    def assistant(self, text, tool_block=None):
        message_id = new_id("msg_")
        if "partial" in self.active or self.rt.opts["include_partial"]:
            step = max(1, len(text) // 3)
            for i in range(0, len(text), step):
                self.emit({"type": "assistant_delta", "message_id": message_id,
                           "delta": {"type": "text_delta", "text": text[i:i + step]}})
        content = [{"type": "text", "text": text}]
        if tool_block:
            content.append(tool_block)
        self.emit({"type": "assistant", "message": {
            "id": message_id, "type": "message", "role": "assistant", "model": self.rt.model,
            "content": content, "stop_reason": "tool_use" if tool_block else "end_turn",
            "usage": {"input_tokens": 50, "output_tokens": max(1, len(text) // 4)}}})

    def tool_use(self, name, tool_input, intro):
        tool_id = new_id("toolu_")
        self.assistant(intro, {"type": "tool_use", "id": tool_id, "name": name, "input": tool_input})
        self.emit({"type": "tool_use", "id": tool_id, "name": name, "input": tool_input})
        self.pending_tools[tool_id] = name
        self.phase = "tool:" + name
        return tool_id

    def tool_result(self, tool_id, content, is_error=False, raw_line=None):
        name = self.pending_tools.pop(tool_id, "tool")
        self.phase = "thinking"
        if raw_line is not None:
            if self.step_delay > 0:
                time.sleep(self.step_delay)
            self.rt.out.write_line(raw_line)
            return
        self.emit({"type": "tool_result", "tool_use_id": tool_id, "name": name,
                   "content": content, "is_error": is_error})

    def result_base(self, tool_id):
        return {"type": "tool_result", "tool_use_id": tool_id, "name": self.pending_tools.get(tool_id, "tool"),
                "is_error": False, "session_id": self.rt.session_id}

    def wait(self, seconds, cancellable=True, wake=None):
        """Waits `seconds` (0 = for ever); raises Cancelled on interrupt when cancellable.
        `wake` is a predicate that ends the wait early."""
        deadline = None if seconds <= 0 else time.monotonic() + seconds
        with self.cond:
            while True:
                if cancellable and self.cancel:
                    raise Cancelled()
                if wake and wake():
                    return True
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self.cond.wait(timeout=left if left is not None else 3600)

    def checkpoint(self):
        with self.cond:
            if self.cancel:
                raise Cancelled()
        with self.rt.lock:
            batch, self.rt.notifications = self.rt.notifications, []
        for notification in batch:
            ids, texts = notification_summary(notification)
            self.seen_ids += ids
            said = f"Noted notification {', '.join(ids) or '(no delivery id)'}"
            if texts:
                said += ": " + " | ".join(texts)
            self.assistant(said + ".")

    # -- the turn ----------------------------------------------------------------------------------

    def run(self):
        self.rt.log.record("turn_start", index=self.index, scenarios=self.active.names(),
                           skill=self.skill, text=self.text[:2000])
        if "garbage" in self.active:
            self.rt.out.garbage.set()
        try:
            self.body()
        except Cancelled:
            self.finish_cancelled()
        finally:
            if "garbage" not in self.rt.env_scenarios:
                self.rt.out.garbage.clear()

    def silent(self, name):
        stderr(f"quandrel-dev: silent from now on (scenario {name})")
        self.wait(self.active.number(name), cancellable=False)

    def body(self):
        a = self.active
        steps.apply_process_directives(self)
        self.emit({"type": "progress", "stage": "thinking", "message": "Reading the request"})
        if "silence" in a:
            self.silent("silence")
        self.checkpoint()
        if self.skill and not steps.load_skill(self):
            return
        if self.text.strip():
            steps.demo_listing(self)
            steps.extra_tools(self)
            steps.ask_user(self)
            steps.await_notification(self)
            steps.compact(self)
            steps.burst(self)
        if "unknown_control" in a:
            self.emit({"type": "control_request", "subtype": "can_use_tool", "request_id": new_id("req_"),
                       "tool_name": "Bash", "input": {"command": "true"}})
        self.checkpoint()
        self.finish()

    # -- endings ---------------------------------------------------------------------------------

    def usage(self, reply):
        turns = self.rt.conversation.turns
        return {"input_tokens": 100 + len(self.text) // 4 + 50 * turns,
                "output_tokens": 20 + len(reply) // 4,
                "cache_creation_input_tokens": 0 if turns else 1024,
                "cache_read_input_tokens": 512 * turns}

    def common(self, reply):
        usage = self.usage(reply)
        self.rt.add_usage(usage)
        elapsed = int((time.monotonic() - self.started) * 1000)
        return {"session_id": self.rt.session_id, "duration_ms": elapsed, "duration_api_ms": elapsed // 2,
                "num_turns": self.rt.conversation.turns + 1, "usage": usage, "total_cost_usd": 0.0}

    def reply_text(self):
        lines = []
        if self.text.strip():
            lines.append("You said: " + self.text.strip()[:500])
        lines += self.notes
        if self.seen_ids:
            lines.append("Notifications received during this turn: " + ", ".join(self.seen_ids))
        lines.append(f"Turn {self.rt.conversation.turns + 1} of session {self.rt.session_id}.")
        return "\n".join(lines)

    def finish(self, error=None):
        a = self.active
        reply = self.reply_text()
        if error is None and "error_event" in a:
            self.final({"type": "error", "error": {"type": "api_error",
                                                   "message": "simulated API failure (scenario error_event)"},
                        **self.common("")})
            return
        if error is None and "error_result" in a:
            error = "simulated model failure (scenario error_result)"
        if error is not None:
            self.final({"type": "result", "subtype": "error_during_execution", "is_error": True,
                        "result": error, "error": error, **self.common(error)})
            return
        where = a.param("invalid_utf8") if "invalid_utf8" in a else ""
        if where == "assistant":
            self.rt.out.write_line(payloads.binary_line({"type": "assistant", "message": {
                "role": "assistant", "content": [{"type": "text", "text": "Binary: [" + payloads.BINARY + "]"}]},
                "session_id": self.rt.session_id}))
        if where == "result":
            line = payloads.binary_line({"type": "result", "subtype": "success", "is_error": False,
                                         "result": reply + "\nBinary: [" + payloads.BINARY + "]",
                                         **self.common(reply)})
            self.final(None, reply, line)
            return
        self.assistant(reply)
        result = {"type": "result", "subtype": "success", "is_error": False, "result": reply,
                  **self.common(reply), "permission_denials": []}
        if self.compactions:
            result["compactions"] = self.compactions if setting("QUANDREL_DEV_COMPACT_IN_RESULT") != "0" else []
        self.final(result, reply)

    def final(self, event, reply=None, line=None):
        """Ends the turn, then writes its last event: a status query that follows the result sees the
        turn finished, and a resumed session sees the turn recorded."""
        if reply is not None:
            self.rt.conversation.add(self.text, reply)
        with self.rt.lock:
            self.rt.turn = None
            self.rt.turns_done += 1
        if line is not None:
            self.rt.out.write_line(line)
        else:
            self.emit(event)
        if "events_after_result" in self.active:
            self.emit({"type": "progress", "stage": "after_result", "message": "late event"})
        if "exit_after_result" in self.active:
            stderr("quandrel-dev: exiting after the result (scenario exit_after_result)")
            startup.exit_now(self.rt, self.active.integer("exit_after_result"))

    def finish_cancelled(self):
        for tool_id in list(self.pending_tools):
            self.tool_result(tool_id, "Interrupted by the user", is_error=True)
        text = "Turn interrupted by the user."
        self.final({"type": "result", "subtype": "cancelled", "is_error": False, "result": text,
                    **self.common(text)})
