"""Fixtures of the peer self-tests: a development control plane per test, plus a plain HTTP
caller that speaks to it the way a runner would."""
import json
import os
import sys
import urllib.error
import urllib.request

import pytest

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers")
sys.path.insert(0, os.path.join(PEERS, "control_plane"))

from client import DevServer  # noqa: E402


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

    def call(self, method, path, token=None, body=None, fence=None, headers=None, raw=None):
        data = raw if raw is not None else (None if body is None else json.dumps(body, sort_keys=True).encode())
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if token is not None:
            req.add_header("Authorization", "Bearer " + token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if fence is not None:
            req.add_header("X-Lease-Fence", str(fence))
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return Reply(resp.status, resp.headers, resp.read())
        except urllib.error.HTTPError as e:
            return Reply(e.code, e.headers, e.read())


@pytest.fixture
def server():
    srv = DevServer(["--invite-code", "INV-TEST"]).start()
    yield srv
    assert srv.stop() == 0


@pytest.fixture
def dev(server):
    return server.control


@pytest.fixture
def api(server):
    return Api(server.url)


@pytest.fixture
def tokens(api):
    """A registered agent and runner: (agent token, runner token)."""
    agent = api.call("POST", "/api/v1/agent/register",
                     body={"join_token": "INV-TEST", "card": {"name": "tester"}}).json()["agent_token"]
    runner = api.call("POST", "/api/v1/runners/register", token=agent,
                      body={"version": "1.0.0", "capabilities": ["config-paths"]}).json()["runner_token"]
    return agent, runner
