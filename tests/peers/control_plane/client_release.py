"""Client of the development release server (release_server.py), standard library only.

    rel = ReleaseServer(https=True, cert_dir=tmp).start()   # rel.http_url, rel.https_url, rel.ca_file
    rel.control.publish(version="1.4.0", content=b"#!/bin/sh\\n...", ref="redirect")
    env["PELORIN_RUNNER_UPGRADE_MANIFEST"] = rel.control.manifest_url("https")
    env["SSL_CERT_FILE"] = env["CURL_CA_BUNDLE"] = rel.ca_file
"""
import base64
import os
import subprocess

try:
    from .client import HERE, DevControl
except ImportError:
    from client import HERE, DevControl


class ReleaseControl(DevControl):
    """Control API of the release server; faults and the request log work as in DevControl."""

    def state(self):
        return self.get("/state")

    def publish(self, version="1.0.0", content=None, size=None, fill="A", **options):
        """Serves a package and a manifest naming it. Options: file_name, asset_key or
        asset_keys, ref ("file", "url", "absolute", "redirect"), scheme, redirect_scheme,
        redirect_status, sha256, wrong_sha256, uppercase_sha256, manifest_version, chunked."""
        body = {"version": version, **options}
        if size is not None:
            body.update(size=size, fill=fill)
        else:
            body["content_base64"] = base64.b64encode(content or b"").decode()
        return self.post("/release", body)

    def put_file(self, path, content=None, size=None, fill="A", content_type=None, chunked=False):
        body = {"path": path, "chunked": chunked}
        if content_type:
            body["content_type"] = content_type
        if size is not None:
            body.update(size=size, fill=fill)
        else:
            body["content_base64"] = base64.b64encode(content or b"").decode()
        return self.post("/files", body)

    def set_manifest(self, document=None, text=None, path=None):
        body = {"document": document} if text is None else {"text": text}
        if path:
            body["path"] = path
        return self.post("/manifest", body)

    def redirect(self, src, to, status=302, times=None, scheme=None):
        """src path answers status with Location to (a URL, or a path on the scheme's listener)."""
        return self.post("/redirects", {"from": src, "to": to, "status": status, "times": times,
                                        "scheme": scheme})

    def release_dir(self, path):
        """Serves a folder of releases (each a manifest.json beside its packages); the manifest
        path then serves the highest version's manifest."""
        return self.post("/release-dir", {"path": str(path)})

    def manifest_url(self, scheme="http"):
        st = self.state()
        return st["urls"][scheme] + st["manifest_path"]


class ReleaseServer:
    def __init__(self, args=(), host="127.0.0.2", https=False, cert_dir=None, python="/usr/bin/python3"):
        self.cmd = [python, os.path.join(HERE, "release_server.py"), "--host", host, *args]
        if https:
            self.cmd += ["--https", "--cert-dir", cert_dir]
        self.https = https
        self.ca_file = os.path.join(cert_dir, "ca.pem") if https else None
        self.proc = None
        self.http_url = self.https_url = None
        self.control = None

    def start(self):
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, text=True)
        for _ in range(2 if self.https else 1):
            line = self.proc.stdout.readline().strip()
            if not line.startswith("listening "):
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError(f"release server did not start: {line!r}")
            url = line.split(" ", 1)[1]
            if url.startswith("https://"):
                self.https_url = url
            else:
                self.http_url = url
        self.control = ReleaseControl(self.http_url)
        return self

    def stop(self, timeout=10.0):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
