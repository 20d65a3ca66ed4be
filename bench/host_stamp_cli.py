#!/usr/bin/python3
"""Relays stream-json between the runner and the development agent CLI and writes the time
at which the runner's user message arrived and the time at which the turn's result was handed
to the runner (one JSON line each, to the file named by HOST_STAMP_LOG)."""
import json
import os
import subprocess
import sys
import threading
import time

QUANDREL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers",
                        "quandrel", "quandrel.py")


def kind(line):
    try:
        return json.loads(line).get("type")
    except (ValueError, AttributeError):
        return None


def main():
    args = sys.argv[1:]
    if "--version" in args or "-v" in args:
        os.execv(sys.executable, [sys.executable, QUANDREL, *args])
    stamps = open(os.environ["HOST_STAMP_LOG"], "a", buffering=1)
    child = subprocess.Popen([sys.executable, QUANDREL, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)

    def upstream():
        for line in sys.stdin.buffer:
            if kind(line) == "user":
                stamps.write(json.dumps({"event": "user", "t": time.time()}) + "\n")
            child.stdin.write(line)
        child.stdin.close()

    threading.Thread(target=upstream, daemon=True).start()
    out = sys.stdout.buffer
    for line in child.stdout:
        if kind(line) == "result":
            stamps.write(json.dumps({"event": "result", "t": time.time()}) + "\n")
        out.write(line)
        out.flush()
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
