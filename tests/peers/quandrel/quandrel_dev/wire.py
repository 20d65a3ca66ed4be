"""The stdout line writer and the optional record of what the process received."""

import json
import os
import secrets
import sys
import threading
import time

GARBAGE_LINES = [
    b"Quandrel dev banner: warming up the model cache",
    b"",
    b"   \t ",
    b"{not json at all",
    b"[1, 2, 3]",
    b"42",
    b"\"a lone string\"",
    b"null",
    b"{\"type\":\"progress\",\"truncated\":",
    b"\x1b[32mprogress 42%\x1b[0m",
    b"\xff\xfe binary noise \xc3\x28",
    b"\r",
]


def new_id(prefix):
    return prefix + secrets.token_hex(10)


def dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def encode(obj):
    return dumps(obj).encode("utf-8")


class Output:
    """Writes whole lines to stdout; one lock so that threads never interleave inside a line."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stdout.buffer
        self.lock = threading.Lock()
        self.crlf = False
        self.garbage = threading.Event()
        self._garbage_next = 0
        self.on_broken = None

    def _broken(self):
        # The reader of our output is gone: a CLI without an audience ends.
        if self.on_broken:
            self.on_broken()
        os._exit(1)

    def _end(self):
        return b"\r\n" if self.crlf else b"\n"

    def write_line(self, data):
        with self.lock:
            try:
                self.stream.write(data + self._end())
                if self.garbage.is_set():
                    line = GARBAGE_LINES[self._garbage_next % len(GARBAGE_LINES)]
                    self._garbage_next += 1
                    self.stream.write(line + self._end())
                self.stream.flush()
            except (BrokenPipeError, ValueError, OSError):
                self._broken()

    def write_lines(self, chunks):
        """Writes many ready lines with few system calls (bursts)."""
        end = self._end()
        with self.lock:
            try:
                self.stream.write(end.join(chunks) + end)
                self.stream.flush()
            except (BrokenPipeError, ValueError, OSError):
                self._broken()

    def emit(self, obj):
        self.write_line(encode(obj))

    def write_garbage_block(self):
        for line in GARBAGE_LINES:
            with self.lock:
                self.stream.write(line + self._end())
                self.stream.flush()


class DevLog:
    """Appends one JSON object per line to the file named by QUANDREL_DEV_LOG (when set)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.fd = None
        if path:
            self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def record(self, kind, **fields):
        if self.fd is None:
            return
        fields = {"kind": kind, "pid": os.getpid(), "time": round(time.time(), 3), **fields}
        data = (json.dumps(fields, ensure_ascii=False, sort_keys=True) + "\n").encode("utf-8")
        with self.lock:
            os.write(self.fd, data)


def stderr(text):
    try:
        sys.stderr.write(text.rstrip("\n") + "\n")
        sys.stderr.flush()
    except (BrokenPipeError, ValueError, OSError):
        pass
