"""Self-tests of the development release server: manifest and packages over HTTP and HTTPS,
redirects across schemes, wrong digests, oversize and empty packages."""
import hashlib
import http.client
import json
import ssl
import urllib.parse
import urllib.request

import pytest

from client_release import ReleaseServer


def get(url, ca=None, follow=True):
    """(status, headers, body) without redirects unless follow."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=30,
                                           context=ssl.create_default_context(cafile=ca))
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    conn.request("GET", parts.path)
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    if follow and resp.status in (301, 302, 303, 307, 308):
        return get(urllib.parse.urljoin(url, resp.getheader("Location")), ca)
    return resp.status, resp, body


@pytest.fixture
def release(tmp_path):
    srv = ReleaseServer(https=True, cert_dir=str(tmp_path / "certs")).start()
    yield srv
    assert srv.stop() == 0


def test_manifest_and_package_over_trusted_https(release):
    ctl = release.control
    package = b"#!/bin/sh\necho new\n"
    out = ctl.publish(version="1.4.0", content=package)
    url = ctl.manifest_url("https")
    assert url.startswith("https://127.0.0.2:")
    status, _, body = get(url, release.ca_file)
    manifest = json.loads(body)
    assert status == 200 and manifest["version"] == "1.4.0"
    asset = manifest["assets"]["windows-x86_64"]
    status, _, got = get(urllib.parse.urljoin(url, asset["file"]), release.ca_file)
    assert got == package and asset["sha256"] == hashlib.sha256(package).hexdigest() == out["package_sha256"]
    with pytest.raises(ssl.SSLError):
        get(url)  # the system's trust store does not know the throw-away authority
    schemes = [r["scheme"] for r in ctl.requests()]
    assert schemes == ["https", "https"]


def test_redirects_wrong_digests_oversize_and_empty_packages(release):
    ctl = release.control
    out = ctl.publish(version="2.0.0", content=b"pkg", ref="redirect", redirect_scheme="http",
                      wrong_sha256=True, asset_keys=["windows-x86_64"])
    asset = out["manifest"]["assets"]["windows-x86_64"]
    assert list(out["manifest"]["assets"]) == ["windows-x86_64"]
    hop = urllib.parse.urljoin(ctl.manifest_url("https"), asset["url"])
    status, resp, _ = get(hop, release.ca_file, follow=False)
    assert status == 302 and resp.getheader("Location").startswith(release.http_url + "/releases/2.0.0/")
    status, _, body = get(hop, release.ca_file)
    assert body == b"pkg" and asset["sha256"] != hashlib.sha256(b"pkg").hexdigest()

    cases = [  # (what, publish options, expected length)
        ("oversize", {"size": 128 * 1024 * 1024 + 1}, 128 * 1024 * 1024 + 1),
        ("empty", {"content": b""}, 0),
    ]
    for what, options, length in cases:
        out = ctl.publish(version="3.0.0", **options)
        status, _, body = get(release.http_url + out["package_path"])
        assert status == 200 and len(body) == length, what
        assert out["manifest"]["assets"]["linux-x86_64"]["sha256"] == hashlib.sha256(body).hexdigest(), what

    ctl.set_manifest(text="{not json")
    assert get(ctl.manifest_url())[2] == b"{not json"
    ctl.fail("GET", "/pelorin-runner-client-latest.json", status=500, times=1)
    assert get(ctl.manifest_url())[0] == 500
