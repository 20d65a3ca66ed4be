"""Fault injection: chosen requests get a status, a delay or a dropped connection.

A rule matches by method ("*" for any) and path pattern (shell-style glob, or a regular
expression with "regex": true), tested against the raw path with and without the server's path
prefix. Only the first rule that applies to a request acts on it.
"""
import asyncio
import fnmatch
import random
import re
import time

from aiohttp import web

import ids
from recorder import is_dev

RULE_KEYS = {"method", "path", "regex", "status", "body", "delay", "drop", "times",
             "probability", "seed", "skip", "after"}


class FaultRule:
    def __init__(self, spec: dict):
        unknown = set(spec) - RULE_KEYS
        if unknown:
            raise ValueError(f"unknown fault keys: {sorted(unknown)}")
        if "path" not in spec:
            raise ValueError("fault needs a path pattern")
        self.id = ids.new_id("flt")
        self.method = str(spec.get("method", "*")).upper()
        self.pattern = str(spec["path"])
        self.regex = re.compile(self.pattern) if spec.get("regex") else None
        self.status = spec.get("status")
        self.body = spec.get("body")
        self.delay = float(spec.get("delay", 0) or 0)
        # The delay holds back the real answer, computed before the wait; with
        # drop, the request is processed and then the connection closes unanswered.
        self.after = bool(spec.get("after", False))
        self.drop = bool(spec.get("drop", False))
        self.times = spec.get("times")
        self.probability = spec.get("probability")
        self.seed = spec.get("seed")
        self.skip = int(spec.get("skip", 0) or 0)
        if self.status is None and not self.drop and self.delay <= 0:
            raise ValueError("fault needs a status, a delay or drop")
        if self.status is not None and not (isinstance(self.status, int) and 100 <= self.status <= 599):
            raise ValueError("status must be an HTTP status code")
        if self.times is not None and (not isinstance(self.times, int) or self.times < 0):
            raise ValueError("times must be a non-negative integer or null (always)")
        if self.probability is not None and not (0.0 <= float(self.probability) <= 1.0):
            raise ValueError("probability must lie in 0..1")
        self.rng = random.Random(self.seed)
        self.seen = 0
        self.applied = 0
        self.created_at = time.time()

    def matches(self, method: str, paths) -> bool:
        if self.method not in ("*", method):
            return False
        for p in paths:
            if self.regex is not None and self.regex.fullmatch(p):
                return True
            if self.regex is None and fnmatch.fnmatchcase(p, self.pattern):
                return True
        return False

    def take(self) -> bool:
        """Counts one matching request; true when the fault acts on it."""
        self.seen += 1
        if self.seen <= self.skip:
            return False
        if self.times is not None and self.applied >= self.times:
            return False
        if self.probability is not None and self.rng.random() >= float(self.probability):
            return False
        self.applied += 1
        return True

    def exhausted(self) -> bool:
        return self.times is not None and self.applied >= self.times

    def describe(self) -> dict:
        return {"id": self.id, "method": self.method, "path": self.pattern,
                "regex": self.regex is not None, "status": self.status, "body": self.body,
                "delay": self.delay, "after": self.after, "drop": self.drop, "times": self.times,
                "probability": self.probability, "seed": self.seed, "skip": self.skip,
                "seen": self.seen, "applied": self.applied, "exhausted": self.exhausted()}


def rules(state) -> list:
    return state.extensions.setdefault("faults", [])


@web.middleware
async def fault_middleware(request, handler):
    state = request.app["state"]
    if is_dev(request.path):
        return await handler(request)
    raw_path = request.raw_path.split("?", 1)[0]
    paths = [raw_path]
    if state.prefix and raw_path.startswith(state.prefix):
        paths.append(raw_path[len(state.prefix):] or "/")
    for rule in rules(state):
        if not rule.matches(request.method, paths) or not rule.take():
            continue
        entry = request.get("dev_entry")
        if entry is not None:
            entry["fault"] = rule.id
        if rule.after and rule.status is None:
            response = await handler(request)
            await asyncio.sleep(rule.delay)
            if not rule.drop:
                return response
            if entry is not None:
                entry["dropped"] = True
                entry["processed"] = True
            request.transport.close()
            raise web.HTTPInternalServerError()
        if rule.delay > 0:
            await asyncio.sleep(rule.delay)
        if rule.drop:
            if entry is not None:
                entry["dropped"] = True
            request.transport.close()
            raise web.HTTPInternalServerError()
        if rule.status is not None:
            if isinstance(rule.body, str):
                return web.Response(status=rule.status, text=rule.body)
            body = rule.body if rule.body is not None else {"error": "injected fault"}
            return web.json_response(body, status=rule.status)
        break
    return await handler(request)
