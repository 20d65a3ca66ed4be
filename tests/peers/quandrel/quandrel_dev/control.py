"""The stdin reader: user messages go to the turn worker, control messages are answered here so that
they work while a turn runs."""

import json
import queue
import sys
import threading
import time
import traceback

from . import startup
from .scenarios import setting
from .turn import Turn
from .wire import stderr


def _decode(raw):
    try:
        return raw.decode("utf-8"), True
    except UnicodeDecodeError:
        return raw.decode("utf-8", errors="replace"), False


class Reader:
    def __init__(self, rt, ready):
        self.rt = rt
        self.ready = ready
        self.inbox = queue.Queue()
        self.turn_count = 0

    def worker(self):
        while True:
            turn = self.inbox.get()
            with self.rt.lock:
                self.rt.queued.remove(turn)
                self.rt.turn = turn
            try:
                turn.run()
            except Exception as e:  # a fault of this program must still end the runner's turn
                stderr("quandrel-dev internal error:\n" + traceback.format_exc())
                self.rt.out.emit({"type": "error", "error": {"type": "internal", "message": repr(e)},
                                  "session_id": self.rt.session_id})
            finally:
                with self.rt.lock:
                    self.rt.turn = None

    def run(self):
        threading.Thread(target=self.worker, name="turns", daemon=True).start()
        stream = sys.stdin.buffer
        while True:
            raw = stream.readline()
            if not raw:
                break
            text, valid = _decode(raw.rstrip(b"\r\n"))
            record = {"line": text}
            if not valid:
                record["invalid_utf8"] = True
            self.rt.log.record("stdin", **record)
            if not text.strip():
                continue
            try:
                obj = json.loads(text)
            except ValueError as e:
                stderr(f"error: stdin line is not JSON ({e}): {text[:200]}")
                continue
            if not isinstance(obj, dict):
                stderr(f"error: stdin line is not a JSON object: {text[:200]}")
                continue
            self.dispatch(obj)
        self.end_of_input()

    def dispatch(self, obj):
        kind = obj.get("type")
        if not self.ready:  # no init was written: stay silent on stdout
            stderr(f"warning: {kind!r} message before init; ignored")
            return
        if kind == "user":
            self.user(obj)
        elif kind == "control":
            action = obj.get("action")
            if action == "status":
                self.status(obj)
            elif action == "notification":
                self.notification(obj)
            elif action == "interrupt":
                self.interrupt()
            else:
                stderr(f"warning: unknown control action {action!r}")
        elif kind == "control_response":
            with self.rt.lock:
                turn = self.rt.turn
            if not (turn and turn.deliver_response(obj)):
                stderr(f"warning: control_response for no waiting request: {json.dumps(obj)[:200]}")
        else:
            stderr(f"warning: ignoring message of type {kind!r}")

    def user(self, obj):
        message = obj.get("message")
        skill = obj.get("load_skill")
        problem = None
        if not isinstance(message, dict) or message.get("role") != "user":
            problem = "user message needs a message object with role user"
        elif "load_skill" in obj and not (isinstance(skill, str) and skill.strip()):
            problem = "load_skill must be a non-blank skill name"
        elif not isinstance(message.get("content"), (str, list)):
            problem = "message content must be a string or a list of blocks"
        elif not (message.get("content") or (isinstance(skill, str) and skill.strip())):
            problem = "empty user message"
        if problem:
            stderr(f"error: {problem}")
            self.rt.out.emit({"type": "error", "error": {"type": "invalid_request", "message": problem},
                              "session_id": self.rt.session_id})
            return
        self.turn_count += 1
        turn = Turn(self.rt, obj, self.turn_count)
        with self.rt.lock:
            busy = self.rt.turn is not None or bool(self.rt.queued)
            self.rt.queued.append(turn)
        if busy:
            stderr("warning: user message while a turn is running; it is queued")
        self.inbox.put(turn)

    def status(self, obj):
        request_id = obj.get("request_id")
        active = self.rt.current_active()
        if "status_silent" in active:
            return
        reply = self.rt.status(request_id)
        if "status_wrong_id" in active:
            reply["request_id"] = f"{request_id}_other"
        if "status_delay" in active:
            timer = threading.Timer(active.number("status_delay"), self.rt.out.emit, args=(reply,))
            timer.daemon = True
            timer.start()
            return
        self.rt.out.emit(reply)

    def notification(self, obj):
        notification = obj.get("notification")
        if not isinstance(notification, dict) or not notification:
            stderr("warning: notification without a notification object")
            return
        with self.rt.lock:
            self.rt.notifications.append(notification)
            turn = self.rt.turn
        if turn:
            turn.poke()

    def interrupt(self):
        # A turn written just before the interrupt may not have started yet; it is the one meant.
        with self.rt.lock:
            turn = self.rt.turn or (self.rt.queued[0] if self.rt.queued else None)
        if turn:
            turn.interrupt()
        else:
            stderr("quandrel-dev: interrupt with no turn running")

    def end_of_input(self):
        self.rt.log.record("eof")
        active = self.rt.active()
        if "ignore_eof" in active:
            stderr("quandrel-dev: end of input ignored (scenario ignore_eof)")
            while True:
                time.sleep(3600)
        if "slow_exit" in active:
            stderr("quandrel-dev: end of input, exiting slowly (scenario slow_exit)")
            time.sleep(active.number("slow_exit"))
        startup.exit_now(self.rt, int(setting("QUANDREL_DEV_EOF_EXIT_CODE")))
