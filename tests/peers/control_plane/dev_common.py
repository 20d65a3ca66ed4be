"""Pieces shared by the development servers: loopback check, control API JSON helpers, fault
rules and the request log routes."""
import base64
import ipaddress
import json
import sys

from aiohttp import web

import faults as faults_mod
from checks import ApiError

DEV = "/_dev"


def loopback_only(host: str):
    """Exits unless host is a loopback address: these servers have no authentication."""
    try:
        if ipaddress.ip_address(host).is_loopback:
            return
    except ValueError:
        pass
    sys.exit(f"refusing to listen on {host!r}: development servers serve loopback only")


def content_bytes(spec: dict) -> bytes:
    """The bytes of a spec's "content_base64" or "content" (text)."""
    if "content_base64" in spec:
        return base64.b64decode(spec["content_base64"])
    content = spec.get("content", "")
    return content.encode() if isinstance(content, str) else bytes(content)


async def body_of(request) -> dict:
    raw = await request.read()
    if not raw:
        return {}
    try:
        body = json.loads(raw)
    except ValueError:
        raise ApiError(400, "control API bodies are JSON")
    if not isinstance(body, dict):
        raise ApiError(400, "control API bodies are JSON objects")
    return body


def as_json(value, status=200):
    return web.json_response(value, status=status, dumps=lambda v: json.dumps(v, default=str))


def since(request, items):
    start = int(request.query.get("since", "0") or 0)
    return items[start:]


async def get_faults(request):
    return as_json([r.describe() for r in faults_mod.rules(request.app["state"])])


async def post_fault(request):
    body = await body_of(request)
    try:
        rule = faults_mod.FaultRule(body)
    except (ValueError, TypeError) as e:
        raise ApiError(400, str(e))
    faults_mod.rules(request.app["state"]).append(rule)
    return as_json(rule.describe())


async def delete_faults(request):
    rules = faults_mod.rules(request.app["state"])
    removed = len(rules)
    rules.clear()
    return as_json({"removed": removed})


async def delete_fault(request):
    rules = faults_mod.rules(request.app["state"])
    before = len(rules)
    rules[:] = [r for r in rules if r.id != request.match_info["id"]]
    if len(rules) == before:
        raise ApiError(404, "no such fault")
    return as_json({"removed": 1})


def filter_requests(request, entries):
    after = int(request.query.get("since", "0") or 0)
    method = request.query.get("method")
    path = request.query.get("path")
    out = [e for e in entries if e["seq"] > after
           and (not method or e["method"] == method.upper())
           and (not path or e["path"].startswith(path))]
    limit = request.query.get("limit")
    return out[-int(limit):] if limit else out


async def get_requests(request):
    return as_json(filter_requests(request, request.app["state"].requests))


async def delete_requests(request):
    request.app["state"].requests.clear()
    return as_json({"cleared": True})


async def get_violations(request):
    return as_json(since(request, request.app["state"].violations))


async def delete_violations(request):
    request.app["state"].violations.clear()
    return as_json({"cleared": True})


def register(app):
    r = app.router
    r.add_get(DEV + "/faults", get_faults)
    r.add_post(DEV + "/faults", post_fault)
    r.add_delete(DEV + "/faults", delete_faults)
    r.add_delete(DEV + "/faults/{id}", delete_fault)
    r.add_get(DEV + "/requests", get_requests)
    r.add_delete(DEV + "/requests", delete_requests)
    r.add_get(DEV + "/violations", get_violations)
    r.add_delete(DEV + "/violations", delete_violations)
