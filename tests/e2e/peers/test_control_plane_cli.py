"""Self-tests of starting the development control plane and of its command line."""
import json

from peer_helpers import Api, ctl
from client import DevServer


def test_path_prefix_one_listening_line_and_cli(tmp_path):
    config = tmp_path / "agent.json"
    config.write_text(json.dumps({"settings": {"model": "from-file"}, "mcp": {}}))
    token = "pa_" + "A1" * 10
    srv = DevServer(["--path-prefix", "/cp/", "--agent-token", token, "--config", str(config),
                     "--model", "m-2"]).start()
    try:
        api = Api(srv.url)
        body = {"version": "1", "capabilities": []}
        assert api.call("POST", "/api/v1/runners/register", token=token, body=body).status == 404
        runner = api.call("POST", "/cp/api/v1/runners/register", token=token, body=body).json()["runner_token"]
        doc = api.call("GET", "/cp/api/v1/runner/config", token=runner,
                       headers={"X-Pelorin-Runner-Skill-Archive": "1"}).json()
        assert doc["settings"] == {"model": "m-2"} and doc["mcp"] == {}

        sent = json.loads(ctl(srv.url, "send-message", "hi from cli"))
        assert sent["message"]["text"] == "hi from cli"
        assert json.loads(ctl(srv.url, "command", "restart", "--payload", '{"why": 1}'))["payload"] == {"why": 1}
        rule = json.loads(ctl(srv.url, "fail", "GET", "/api/v1/runner/commands", "500", "--times", "3"))
        assert rule["times"] == 3 and rule["status"] == 500
        assert api.call("GET", "/cp/api/v1/runner/commands", token=runner).status == 500  # prefix-free pattern

        lines = ctl(srv.url, "requests", "-v").splitlines()
        assert lines[0].split()[1:4] == ["POST", "/api/v1/runners/register", "->"]
        assert any(line.strip() == "Authorization: Bearer pa_***" for line in lines)
        assert token not in "\n".join(lines)
    finally:
        assert srv.stop() == 0
    assert srv.proc.stdout.read() == ""
