"""Fixtures of the peer self-tests: a development control plane per test, plus a plain HTTP
caller that speaks to it the way a runner would."""
import pytest

from peer_helpers import Api
from client import DevServer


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
