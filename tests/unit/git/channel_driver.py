#!/usr/bin/python3
"""Drives the workspace channel of the development control plane for
git_channel_test.cpp; prints one JSON value on standard output.

  git_channel_driver.py URL wait AFTER   the first connection numbered above AFTER
  git_channel_driver.py URL request JSON the runner's final answer to the request
  git_channel_driver.py URL drop         closes the current connection
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "peers", "control_plane"))
from client import DevControl  # noqa: E402

url, action = sys.argv[1], sys.argv[2]
ws = DevControl(url).workspace
if action == "wait":
    out = ws.wait_connected(after=int(sys.argv[3]))
elif action == "request":
    out = ws.request(json.loads(sys.argv[3]), timeout=60)[-1]["json"]
elif action == "drop":
    out = ws.drop()
else:
    sys.exit(f"unknown action {action}")
print(json.dumps(out, ensure_ascii=False))
