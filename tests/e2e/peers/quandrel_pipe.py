"""Drives the development Quandrel CLI over pipes, the way the runner does."""

import json
import os
import queue
import signal
import subprocess
import threading
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "peers" / "quandrel" / "quandrel.py"
# Guards against a hung peer; no test asserts how long anything takes.
WAIT = 30.0
SESSION_ARGS = ["-p", "--input-format", "stream-json", "--output-format", "stream-json",
                "--permission-mode", "bypassPermissions"]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUANDREL_")}
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Peer:
    def __init__(self, workdir, env, args=()):
        self.proc = subprocess.Popen([str(SCRIPT), *SESSION_ARGS, "--workdir", str(workdir), *args],
                                     cwd=str(workdir), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.lines = queue.Queue()
        self.errors = queue.Queue()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.errors), daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink.put(line.rstrip(b"\n"))
        sink.put(None)

    def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def user(self, text, **extra):
        self.send({"type": "user", "message": {"role": "user", "content": text}, **extra})

    def raw(self):
        """The next stdout line as bytes; None at the end of the stream."""
        return self.lines.get(timeout=WAIT)

    def event(self):
        """The next JSON object, skipping lines that are not objects; None at the end."""
        while True:
            line = self.raw()
            if line is None:
                return None
            try:
                obj = json.loads(line.decode("utf-8", errors="replace"))
            except ValueError:
                continue
            if isinstance(obj, dict):
                return obj

    def until(self, kind):
        """Events up to and including the first of type `kind`."""
        seen = []
        while True:
            event = self.event()
            assert event is not None, f"stream ended before a {kind} event; got {seen}"
            seen.append(event)
            if event["type"] == kind:
                return seen

    def stderr_until(self, text):
        while True:
            line = self.errors.get(timeout=WAIT)
            assert line is not None, f"stderr ended before {text!r}"
            if text in line.decode(errors="replace"):
                return

    def wait(self):
        return self.proc.wait(timeout=WAIT)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=WAIT)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
