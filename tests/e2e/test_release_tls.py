"""The self-contained release sets up TLS only once it dials an https:// address: a runner whose
control plane is http:// never loads OpenSSL's configuration and providers, and the first https://
request still sets TLS up in full and verifies its peer. What shows the set-up: libcurl's OpenSSL
set-up opens the file SSLKEYLOGFILE names (OpenSSL 3.0 has no key log of its own), so that file
exists exactly when TLS was set up."""
import os
import time

import pytest

from runner_harness import AGENT_ONE, Runner, dev, devcp  # noqa: F401
from test_upgrade_support import NEW, builds, install, run, upgrade_env  # noqa: F401
from test_upgrade_release import releases  # noqa: F401


@pytest.fixture
def self_contained():
    if "SANITIZE" in os.environ.get("PELORIN_UPGRADE_E2E_CMAKE_ARGS", ""):
        pytest.skip("sanitizer builds use Debian's shared libcurl, which sets TLS up in curl_global_init")


def test_http_runner_never_sets_up_tls_and_the_first_https_request_does(self_contained, builds, releases,
                                                                        clean_env, tmp_path, devcp, dev):
    exe = install(builds[NEW], tmp_path)
    keys = tmp_path / "tls-keys.log"
    marker = tmp_path / "dockerenv"
    marker.write_text("")  # a container: no start-time upgrade, so no https:// address at all
    env = {**clean_env, "SSLKEYLOGFILE": str(keys), "PELORIN_UPGRADE_TEST_CONTAINER_MARKER": str(marker),
           "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log")}
    runner = Runner(exe, devcp.url, tmp_path / "w", env, args=["--agent-token", AGENT_ONE]).start()
    try:
        runner.wait_ready(timeout=60)
        # Registered, leased and polling over http://.
        deadline = time.monotonic() + 30
        while not dev.requests(path="/api/v1/agent/inbox") and time.monotonic() < deadline:
            time.sleep(0.1)
        assert dev.requests(path="/api/v1/agent/inbox"), runner.text()[-2000:]
        assert not keys.exists(), "TLS was set up by a runner that used no https:// address"
    finally:
        code = runner.stop()
    assert code == 0, runner.text()

    # The same executable's first https:// request: the manifest over TLS, verified against the
    # test CA (a wrong trust store fails it), with TLS set up on the way.
    r = run([exe, "upgrade", "-check"], {**upgrade_env(clean_env, releases, tmp_path), "SSLKEYLOGFILE": str(keys)},
            tmp_path)
    assert (r.returncode, r.stdout) == (0, f"当前已是最新版本：{NEW}\n"), r.stderr
    assert "CLIENT_HANDSHAKE_TRAFFIC_SECRET" in keys.read_text() or "CLIENT_RANDOM" in keys.read_text()

    untrusted = {**upgrade_env(clean_env, releases, tmp_path), "SSL_CERT_FILE": os.devnull,
                 "CURL_CA_BUNDLE": os.devnull}
    r = run([exe, "upgrade", "-check"], untrusted, tmp_path)
    assert r.returncode != 0 and "当前已是最新版本" not in r.stdout, (r.stdout, r.stderr)
