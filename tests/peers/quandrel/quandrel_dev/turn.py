"""One turn: the events between a user message and its result."""

import os
import re
import secrets
import signal
import threading
import time

from . import config, payloads, scenarios, startup
from .scenarios import setting
from .wire import encode, stderr

# "ask: QUESTION" up to the end of its line or an "options:" on the same line.
_ASK = re.compile(r"ask:[ \t]*(.*?)[ \t]*(?:options:|$)", re.M)
_OPTIONS = re.compile(r"options:[ \t]*([^\n]*)")


class Cancelled(Exception):
    pass


def _id(prefix):
    return prefix + secrets.token_hex(10)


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
        message_id = _id("msg_")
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
        tool_id = _id("toolu_")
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
        self.apply_process_directives()
        self.emit({"type": "progress", "stage": "thinking", "message": "Reading the request"})
        if "silence" in a:
            self.silent("silence")
        self.checkpoint()
        if self.skill and not self.load_skill():
            return
        if self.text.strip():
            self.demo_listing()
            self.extra_tools()
            self.ask_user()
            self.await_notification()
            self.compact()
            self.burst()
        if "unknown_control" in a:
            self.emit({"type": "control_request", "subtype": "can_use_tool", "request_id": _id("req_"),
                       "tool_name": "Bash", "input": {"command": "true"}})
        self.checkpoint()
        self.finish()

    def apply_process_directives(self):
        for name in ("ignore_eof", "ignore_sigterm", "slow_exit", "crlf"):
            if name in self.directives:
                self.rt.sticky[name] = self.directives[name]
        if "ignore_sigterm" in self.directives:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if "crlf" in self.directives:
            self.rt.out.crlf = True
        if "stderr_noise" in self.directives:
            startup.stderr_noise(self.rt, self.active.integer("stderr_noise"))
        if "children" in self.directives:
            count = self.active.integer("children")
            seconds = setting("QUANDREL_DEV_CHILD_SECONDS")
            tool = self.tool_use("Bash", {"command": f"sleep {seconds} &", "run_in_background": True},
                                 "Starting a background job.")
            pids = startup.spawn_children(self.rt, count)
            self.tool_result(tool, f"started background job(s): {' '.join(map(str, pids))}")
            self.notes.append("Background children: " + ", ".join(map(str, pids)))
        if self.unknown:
            self.notes.append("Unknown scenario directive(s): " + ", ".join(self.unknown))

    def load_skill(self):
        tool = self.tool_use("Skill", {"skill": self.skill}, f"Loading the skill {self.skill}.")
        found = self.rt.loaded.skills.get(self.skill)
        if found is None:  # installed after start? look again
            self.rt.loaded.skills.update(config.list_skills(self.rt.loaded.paths["skills_dirs"]))
            found = self.rt.loaded.skills.get(self.skill)
        skill = config.read_skill(found, self.skill) if found else None
        if skill is None:
            message = f"Skill {self.skill} not found in {os.pathsep.join(self.rt.loaded.paths['skills_dirs'])}"
            self.tool_result(tool, message, is_error=True)
            self.finish(error=message)
            return False
        text, description = skill
        self.tool_result(tool, text[:4000])
        self.notes.append(f"Skill loaded: {self.skill} ({description})")
        return True

    def demo_listing(self):
        a = self.active
        tool_input = {"path": self.rt.workdir}
        if "secret_input" in a:
            tool_input.update({"api_key": "sk-devsecret0123456789", "password": "hunter2",
                               "header": "Authorization: Bearer abc.DEF-123_xyz"})
        tool = self.tool_use("LS", tool_input, "Let me look at the working directory first.")
        if "silent_tool" in a:
            self.silent("silent_tool")
        if "slow_tool" in a:
            self.wait(a.number("slow_tool"))
        if "crash" in a:
            stderr("Traceback (most recent call last):\n  File \"quandrel-dev\", line 1, in run_tool\n"
                   "RuntimeError: simulated crash in the middle of a turn (scenario crash)")
            startup.exit_now(self.rt, a.integer("crash"))
        try:
            names = sorted(os.listdir(self.rt.workdir))
            listing, failed = "\n".join(names), False
        except OSError as e:
            names, listing, failed = [], f"cannot list {self.rt.workdir}: {e}", True
        self.checkpoint()
        self.tool_result(tool, listing, is_error=failed)
        shown = ", ".join(names[:50]) + (", ..." if len(names) > 50 else "")
        self.notes.append(f"The working directory holds {len(names)} entries: {shown or '(none)'}.")

    def extra_tools(self):
        a = self.active
        if "big_result" in a:
            size = int(a.number("big_result") * 1024 * 1024)
            tool = self.tool_use("Read", {"file_path": "big-output.log"}, "Reading the big log.")
            self.tool_result(tool, payloads.text_of_size(size))
            self.notes.append(f"Read a tool result of {size} bytes.")
        for name in ("line_16mib", "line_over_16mib"):
            if name in a:
                size = a.integer(name)
                tool = self.tool_use("Read", {"file_path": "huge.json"}, f"Reading a line of {size} bytes.")
                event = self.result_base(tool)
                self.tool_result(tool, None, raw_line=payloads.exact_line(event, "content", size))
                self.notes.append(f"Sent one line of exactly {size} bytes.")
        if "invalid_utf8" in a and a.param("invalid_utf8") == "tool_result":
            tool = self.tool_use("Bash", {"command": "head -c 64 image.bin"}, "Dumping the binary file.")
            event = self.result_base(tool)
            event["content"] = "BINARY[" + payloads.BINARY + "]END"
            self.tool_result(tool, None, raw_line=payloads.binary_line(event))
            self.notes.append("Dumped binary output.")
        self.checkpoint()

    def ask_user(self):
        match = _ASK.search(self.text)
        if not match:
            return
        question = match.group(1).strip()
        options_match = _OPTIONS.search(self.text)
        options = [o.strip() for o in options_match.group(1).split("|")] if options_match else []
        if setting("QUANDREL_DEV_ASK_OPTIONS_FORM") == "objects":
            options = [{"content": o, "id": str(i)} for i, o in enumerate(options, 1)]
        tool = self.tool_use("AskUserQuestion", {"question": question, "options": options},
                             "I need to ask the user.")
        request_id = _id("ask_")
        with self.cond:
            self.ask_id = request_id
            self.response = None
        self.emit({"type": "control_request", "subtype": "ask_user", "request_id": request_id,
                   "question": question, "options": options})
        self.phase = "ask_user"
        got = self.wait(float(setting("QUANDREL_DEV_ASK_TIMEOUT_SECONDS")), wake=lambda: self.response is not None)
        with self.cond:
            response, self.ask_id = self.response, None
        answer = (response or {}).get("response") if got else None
        if isinstance(answer, dict):
            choice = answer.get("choice")
            choice = choice if isinstance(choice, str) else encode(choice).decode()
            self.tool_result(tool, {"choice": choice, "custom": answer.get("custom")})
            self.notes.append(f"User answered: {choice}")
        else:
            self.tool_result(tool, "no answer from the user", is_error=True)
            self.notes.append("User answered: (nothing)")
        self.checkpoint()

    def await_notification(self):
        if "await_notification" not in self.active:
            return
        seconds = self.active.number("await_notification")
        tool = self.tool_use("Monitor", {"timeout_s": seconds}, "Waiting for news from the team.")

        def arrived():
            with self.rt.lock:
                return bool(self.rt.notifications)
        got = self.wait(seconds, wake=arrived)
        self.tool_result(tool, "notification arrived" if got else f"nothing arrived within {seconds:g}s")
        self.checkpoint()

    def compact(self):
        a = self.active
        if "compact" not in a and "silent_compact" not in a:
            return
        scope = setting("QUANDREL_DEV_COMPACT_SCOPE")
        before = 12000 + 500 * self.rt.conversation.turns
        self.emit({"type": "compact", "scope": scope, "phase": "start", "trigger": "auto",
                   "reason": "context above threshold", "tokens_before": before, "threshold_percent": 85})
        if "silent_compact" in a:
            self.silent("silent_compact")
        deltas = a.integer("compact") if "compact" in a else 0
        parts = [f"summary part {i + 1}. " for i in range(deltas)]
        for part in parts:
            self.emit({"type": "compact", "scope": scope, "phase": "summary_delta", "text": part})
        summary = "".join(parts) or "summary."
        self.emit({"type": "compact", "scope": scope, "phase": "summary", "summary": summary})
        end = {"scope": scope, "phase": "end", "status": "ok", "trigger": "auto",
               "tokens_before": before, "tokens_after": before // 4, "committed": True, "changed": True}
        self.emit({"type": "compact", **end})
        self.compactions.append(end)
        self.notes.append(f"Compacted the context ({before} -> {before // 4} tokens).")
        self.checkpoint()

    def burst(self):
        if "burst" not in self.active:
            return
        count = self.active.integer("burst")
        kind = setting("QUANDREL_DEV_BURST_TYPE")
        sid = self.rt.session_id
        lines, chunk = [], 512
        for i in range(count):
            if kind == "assistant_delta":
                lines.append(encode({"type": "assistant_delta", "delta": {"type": "text_delta", "text": f"{i} "},
                                     "session_id": sid}))
            elif kind == "assistant":
                lines.append(encode({"type": "assistant", "message": {"role": "assistant", "content": [
                    {"type": "text", "text": f"burst {i}"}]}, "session_id": sid}))
            elif kind == "tool":
                tid = f"toolu_burst{i:08d}"
                lines.append(encode({"type": "tool_use", "id": tid, "name": "Grep", "input": {"n": i},
                                     "session_id": sid}))
                lines.append(encode({"type": "tool_result", "tool_use_id": tid, "name": "Grep",
                                     "content": f"match {i}", "is_error": False, "session_id": sid}))
            else:
                lines.append(encode({"type": "progress", "stage": "burst", "n": i, "session_id": sid}))
            if len(lines) >= chunk:
                self.rt.out.write_lines(lines)
                lines = []
        if lines:
            self.rt.out.write_lines(lines)
        self.notes.append(f"Burst of {count} {kind} events.")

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
