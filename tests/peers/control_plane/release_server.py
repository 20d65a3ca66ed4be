#!/usr/bin/python3
"""Development release server: the upgrade manifest and packages, over HTTP and optionally HTTPS.

Start:  /usr/bin/python3 release_server.py --host 127.0.0.2 [--https --cert-dir DIR]
Prints "listening http://HOST:PORT" and, with --https, a second line "listening https://HOST:PORT"
(the certificate authority to trust is DIR/ca.pem). SIGTERM or SIGINT stop it.
Control API under /_dev (see README.md): manifest, files, redirects, releases, faults, request log.
--release-dir DIR serves releases as scripts/release.sh writes them (a manifest.json beside the packages).
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import signal
import ssl
import sys

from aiohttp import web

import dev_common
import faults
import recorder
from checks import ApiError, error_middleware
from dev_common import DEV, as_json, body_of, content_bytes, loopback_only

DEFAULT_MANIFEST_PATH = "/pelorin-runner-client-latest.json"
DEFAULT_ASSET_KEYS = ["windows-x86_64", "linux-x86_64"]
CHUNK = 1 << 20


class ReleaseState:
    """What recorder and faults need, plus the served documents."""

    def __init__(self):
        self.prefix = ""
        self.requests = []
        self.violations = []
        self.extensions = {}
        self.seq = 0
        self.files = {}       # path -> File
        self.redirects = {}   # path -> {"to", "status", "times", "applied"}
        self.manifest_path = DEFAULT_MANIFEST_PATH
        self.urls = {}        # scheme -> base URL

    def next_seq(self):
        self.seq += 1
        return self.seq

    def violation(self, seq, method, path, problem):
        self.violations.append({"seq": seq, "method": method, "path": path, "problem": problem})


class File:
    def __init__(self, spec: dict):
        self.content_type = spec.get("content_type", "application/octet-stream")
        self.chunked = bool(spec.get("chunked", False))
        # After this many body bytes the answer stalls (until the client goes away).
        self.stall_after = spec.get("stall_after")
        if "size" in spec:
            self.data = None
            self.size = int(spec["size"])
            self.fill = str(spec.get("fill", "A")).encode()[:1] or b"A"
        else:
            self.data = content_bytes(spec)
            self.size = len(self.data)
        self.sha256 = self._digest()
        self.downloads = 0

    def chunks(self):
        if self.data is not None:
            yield self.data
            return
        block = self.fill * CHUNK
        left = self.size
        while left > 0:
            yield block[:min(left, CHUNK)]
            left -= CHUNK

    def _digest(self):
        h = hashlib.sha256()
        for c in self.chunks():
            h.update(c)
        return h.hexdigest()

    def describe(self):
        return {"size": self.size, "sha256": self.sha256, "content_type": self.content_type,
                "chunked": self.chunked, "stall_after": self.stall_after, "downloads": self.downloads}


# served paths

async def serve_any(request):
    st = request.app["state"]
    path = request.path
    redirect = st.redirects.get(path)
    if redirect and (redirect["times"] is None or redirect["applied"] < redirect["times"]):
        redirect["applied"] += 1
        target = redirect["to"]
        if target.startswith("/") and redirect.get("scheme"):
            target = st.urls[redirect["scheme"]] + target
        return web.Response(status=redirect["status"], headers={"Location": target})
    f = st.files.get(path)
    if f is None:
        raise ApiError(404, "not found")
    f.downloads += 1
    response = web.StreamResponse(headers={"Content-Type": f.content_type})
    if not f.chunked:
        response.content_length = f.size
    await response.prepare(request)
    if request.method != "HEAD":
        sent = 0
        for c in f.chunks():
            if f.stall_after is not None and sent + len(c) >= f.stall_after:
                await response.write(c[:max(0, f.stall_after - sent)])
                await asyncio.sleep(3600)
            await response.write(c)
            sent += len(c)
    await response.write_eof()
    return response


# control API

async def dev_state(request):
    st = request.app["state"]
    return as_json({"manifest_path": st.manifest_path, "urls": st.urls,
                    "files": {p: f.describe() for p, f in st.files.items()},
                    "redirects": st.redirects, "requests": len(st.requests)})


async def dev_put_file(request):
    st = request.app["state"]
    body = await body_of(request)
    path = body.get("path")
    if not isinstance(path, str) or not path.startswith("/") or path.startswith(DEV):
        raise ApiError(400, "path must start with / and not lie under /_dev")
    st.files[path] = File(body)
    return as_json({"path": path, **st.files[path].describe()})


async def dev_delete_file(request):
    st = request.app["state"]
    if st.files.pop(request.query.get("path", ""), None) is None:
        raise ApiError(404, "no such file")
    return as_json({"removed": 1})


async def dev_manifest(request):
    """{"document": {...}} or {"text": "raw"}; optional "path" moves the manifest."""
    st = request.app["state"]
    body = await body_of(request)
    if "path" in body:
        st.manifest_path = body["path"]
    if "document" in body:
        text = json.dumps(body["document"], indent=2)
    elif "text" in body:
        text = body["text"]
    else:
        raise ApiError(400, "give document or text")
    st.files[st.manifest_path] = File({"content": text, "content_type": "application/json"})
    return as_json({"path": st.manifest_path, "url": {s: u + st.manifest_path for s, u in st.urls.items()}})


async def dev_redirect(request):
    st = request.app["state"]
    body = await body_of(request)
    src, to = body.get("from"), body.get("to")
    if not isinstance(src, str) or not isinstance(to, str):
        raise ApiError(400, "redirect needs from and to")
    st.redirects[src] = {"to": to, "status": int(body.get("status", 302)), "times": body.get("times"),
                         "scheme": body.get("scheme"), "applied": 0}
    return as_json(st.redirects[src])


async def dev_clear_redirects(request):
    request.app["state"].redirects.clear()
    return as_json({"cleared": True})


def publish_release(st, spec: dict) -> dict:
    """One call for the usual cases: package file, manifest entry and the chosen reference style."""
    version = spec.get("version", "1.0.0")
    name = spec.get("file_name", "pelorin-runner-client")
    keys = spec.get("asset_keys") or ([spec["asset_key"]] if "asset_key" in spec else DEFAULT_ASSET_KEYS)
    pkg_path = f"/releases/{version}/{name}"
    st.files[pkg_path] = File(spec)
    real = st.files[pkg_path].sha256
    sha = spec.get("sha256", real)
    if spec.get("wrong_sha256"):
        sha = hashlib.sha256(b"not the package").hexdigest()
    if spec.get("uppercase_sha256"):
        sha = sha.upper()
    ref = spec.get("ref", "file")
    base = st.urls.get(spec.get("scheme") or ("https" if "https" in st.urls else "http"))
    if ref == "file":
        asset = {"file": f"releases/{version}/{name}"}
    elif ref == "url":
        asset = {"url": pkg_path}
    elif ref == "absolute":
        asset = {"url": base + pkg_path}
    elif ref == "redirect":
        hop = f"/redirect/{version}/{name}"
        target_scheme = spec.get("redirect_scheme") or ("https" if "https" in st.urls else "http")
        st.redirects[hop] = {"to": pkg_path, "status": int(spec.get("redirect_status", 302)),
                             "times": None, "scheme": target_scheme, "applied": 0}
        asset = {"url": hop}
    else:
        raise ApiError(400, "ref is file, url, absolute or redirect")
    asset["sha256"] = sha
    doc = {"version": spec.get("manifest_version", version), "assets": {k: dict(asset) for k in keys}}
    st.files[st.manifest_path] = File({"content": json.dumps(doc, indent=2), "content_type": "application/json"})
    return {"manifest": doc, "manifest_path": st.manifest_path, "package_path": pkg_path,
            "package_sha256": real, "urls": st.urls}


async def dev_release(request):
    return as_json(publish_release(request.app["state"], await body_of(request)))


def _version_key(text):
    parts = str(text).strip().lstrip("v").split(".")
    try:
        return tuple(int(p) for p in parts[:3]) + (0,) * (3 - len(parts[:3]))
    except ValueError:
        return (-1,)


def _relative(ref):
    return bool(ref) and "://" not in ref and not ref.startswith("/")


def load_release_dir(st, root) -> dict:
    """Serves a folder of releases as a release script writes them: DIR itself or each folder in it
    that holds a manifest.json, with every file of such a folder at /FOLDER/NAME. The manifest path
    serves the manifest of the highest version, its relative references made relative to the
    manifest path."""
    root = os.path.abspath(root)
    folders = []
    for rel in [""] + sorted(os.listdir(root)):
        folder = os.path.join(root, rel)
        if os.path.isfile(os.path.join(folder, "manifest.json")):
            folders.append(rel)
    if not folders:
        raise ApiError(400, f"no manifest.json in {root} or its folders")
    releases = []
    for rel in folders:
        folder = os.path.join(root, rel)
        prefix = "/" + rel if rel else ""
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                ctype = "application/json" if name.endswith(".json") else "application/octet-stream"
                st.files[f"{prefix}/{name}"] = File({"content_base64": base64.b64encode(data).decode(),
                                                     "content_type": ctype})
        with open(os.path.join(folder, "manifest.json")) as f:
            doc = json.load(f)
        releases.append((_version_key(doc.get("version", "")), rel, doc))
    _, rel, latest = max(releases, key=lambda r: r[0])
    served = json.loads(json.dumps(latest))
    base = (rel + "/") if rel else ""
    for asset in (served.get("assets") or {}).values():
        for key in ("url", "file"):
            if isinstance(asset, dict) and _relative(asset.get(key)):
                asset[key] = base + asset[key]
    st.files[st.manifest_path] = File({"content": json.dumps(served, indent=2), "content_type": "application/json"})
    return {"manifest": served, "manifest_path": st.manifest_path,
            "releases": {r: d.get("version") for _, r, d in releases}, "urls": st.urls}


async def dev_release_dir(request):
    body = await body_of(request)
    if not isinstance(body.get("path"), str):
        raise ApiError(400, "give the folder as path")
    return as_json(load_release_dir(request.app["state"], body["path"]))


def build_app(state) -> web.Application:
    app = web.Application(middlewares=[recorder.make_recorder(check_key_order=False),
                                       faults.fault_middleware, error_middleware])
    app["state"] = state
    r = app.router
    r.add_get(DEV + "/state", dev_state)
    r.add_post(DEV + "/files", dev_put_file)
    r.add_delete(DEV + "/files", dev_delete_file)
    r.add_post(DEV + "/manifest", dev_manifest)
    r.add_post(DEV + "/redirects", dev_redirect)
    r.add_delete(DEV + "/redirects", dev_clear_redirects)
    r.add_post(DEV + "/release", dev_release)
    r.add_post(DEV + "/release-dir", dev_release_dir)
    dev_common.register(app)
    r.add_get("/{tail:.*}", serve_any)
    return app


async def serve(args):
    state = ReleaseState()
    app = build_app(state)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, shutdown_timeout=1.0)
    await site.start()
    state.urls["http"] = f"http://{args.host}:{site._server.sockets[0].getsockname()[1]}"
    lines = ["listening " + state.urls["http"]]
    if args.https:
        import tls_cert
        paths = tls_cert.generate(args.cert_dir, args.host)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(paths["cert"], paths["key"])
        tls = web.TCPSite(runner, args.host, args.https_port, ssl_context=ctx, shutdown_timeout=1.0)
        await tls.start()
        state.urls["https"] = f"https://{args.host}:{tls._server.sockets[0].getsockname()[1]}"
        lines.append("listening " + state.urls["https"])
    if args.version:
        spec = {"version": args.version}
        if args.package:
            with open(args.package, "rb") as f:
                spec["content_base64"] = base64.b64encode(f.read()).decode()
        if args.asset_key:
            spec["asset_keys"] = args.asset_key
        publish_release(state, spec)
    if args.release_dir:
        load_release_dir(state, args.release_dir)
    print("\n".join(lines), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.2")
    ap.add_argument("--port", type=int, default=0, help="HTTP port (0: a free one)")
    ap.add_argument("--https", action="store_true", help="also serve HTTPS with a fresh certificate")
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--cert-dir", help="where to write ca.pem, server.pem, server.key (with --https)")
    ap.add_argument("--version", help="publish this release at start (see POST /_dev/release)")
    ap.add_argument("--package", help="file served as that release's package")
    ap.add_argument("--asset-key", action="append", help="asset key of that release (repeatable)")
    ap.add_argument("--release-dir", help="serve this folder of releases (see POST /_dev/release-dir)")
    args = ap.parse_args()
    loopback_only(args.host)
    if args.https and not args.cert_dir:
        sys.exit("--https needs --cert-dir")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
