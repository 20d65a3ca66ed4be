"""Helpers of the peer self-tests: where the peers live, a runner-like HTTP caller, ctl.py."""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers")
CONTROL_PLANE = os.path.join(PEERS, "control_plane")
CTL = os.path.join(CONTROL_PLANE, "ctl.py")
if CONTROL_PLANE not in sys.path:
    sys.path.insert(0, CONTROL_PLANE)
class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


class Api:
    """Runner-side calls: JSON bodies with sorted keys, bearer tokens, the lease fence."""

    def __init__(self, url):
        self.url = url

    def call(self, method, path, token=None, body=None, fence=None, headers=None, raw=None, key=None):
        data = raw if raw is not None else (None if body is None else json.dumps(body, sort_keys=True).encode())
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if token is not None:
            req.add_header("Authorization", "Bearer " + token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if fence is not None:
            req.add_header("X-Lease-Fence", str(fence))
        if key is not None:
            req.add_header("Idempotency-Key", key)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return Reply(resp.status, resp.headers, resp.read())
        except urllib.error.HTTPError as e:
            return Reply(e.code, e.headers, e.read())


def ctl(url, *args):
    """Runs ctl.py and returns its standard output (text mode)."""
    out = subprocess.run(["/usr/bin/python3", CTL, "--url", url, *args], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout
