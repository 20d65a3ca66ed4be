"""Idempotency keys: a state-changing POST that repeats the Idempotency-Key of an earlier one
gets that earlier answer again and has no second effect.

Keys are kept per credential (the Authorization value), so two agents never see each other's.
Only answers below 400 are kept: a refused or failed request changed nothing, so its repeat is
processed. A key repeated on another method or path is two operations sharing one key: a
violation, refused with 422. With the setting "idempotency" off the header is ignored.

Check: a state-changing POST of the agent plane (turn registration, reply message, usage,
runtime events, turn finish, inbox completion) or of the runner plane (command result) without
the header is recorded as a violation.
"""
import asyncio
import re

from aiohttp import web

from checks import violation
from recorder import is_dev

HEADER = "Idempotency-Key"

# Paths (below the prefix) whose POST changes state and must carry a key.
KEYED_POSTS = [re.compile(p) for p in (
    r"/api/v1/agent/turns",
    r"/api/v1/agent/turns/[^/]+/finish",
    r"/api/v1/agent/messages",
    r"/api/v1/agent/usage",
    r"/api/v1/agent/events",
    r"/api/v1/agent/assistant-events",
    r"/api/v1/agent/compact-events",
    r"/api/v1/agent/inbox/[^/]+/done",
    r"/api/v1/runner/commands/[^/]+/ack",
)]


def _store(state):
    return state.extensions.setdefault("idempotency", {})


def keyed_post(state, request) -> bool:
    if request.method != "POST":
        return False
    raw = request.raw_path.split("?", 1)[0]
    if state.prefix:
        if not raw.startswith(state.prefix):
            return False
        raw = raw[len(state.prefix):]
    return any(p.fullmatch(raw) for p in KEYED_POSTS)


def replays(state):
    """Every repeated key answered from the store, in order."""
    return state.extensions.setdefault("idempotency_replays", [])


@web.middleware
async def idempotency_middleware(request, handler):
    state = request.app["state"]
    if is_dev(request.path):
        return await handler(request)
    key = request.headers.get(HEADER)
    if key is None:
        if keyed_post(state, request) and state.settings["require_idempotency_key"]:
            violation(request, f"state-changing POST without {HEADER}")
        return await handler(request)
    if key == "":
        violation(request, f"empty {HEADER}")
        return await handler(request)
    if not state.settings["idempotency"]:
        return await handler(request)
    store = _store(state)
    scope = (request.headers.get("Authorization", ""), key)
    target = (request.method, request.raw_path.split("?", 1)[0])
    entry = store.get(scope)
    if entry is not None and entry["target"] != target:
        violation(request, f"{HEADER} {key!r} was first used for {' '.join(entry['target'])}")
        return web.json_response({"error": "idempotency key reused for another request"}, status=422)
    if entry is not None:
        # A repeat while the first is still being answered waits for that answer.
        answer = await asyncio.shield(entry["answer"])
        if answer is not None:
            dev_entry = request.get("dev_entry")
            if dev_entry is not None:
                dev_entry["replayed"] = True
            replays(state).append({"key": key, "method": request.method, "path": target[1],
                                   "seq": dev_entry["seq"] if dev_entry else None})
            status, body, ctype = answer
            return web.Response(status=status, body=body, content_type=ctype,
                                headers={"Idempotent-Replayed": "true"})
    fut = asyncio.get_running_loop().create_future()
    store[scope] = {"target": target, "answer": fut}
    kept = None
    try:
        response = await handler(request)
        body = getattr(response, "body", None)
        if response.status < 400 and isinstance(body, (bytes, bytearray)):
            kept = (response.status, bytes(body), response.content_type)
        return response
    finally:
        if kept is None:
            store.pop(scope, None)  # nothing took effect: a repeat is processed
        fut.set_result(kept)
