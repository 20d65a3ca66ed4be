"""Agent data plane: lease, inbox, notifications, turns, replies, usage, events, attachments."""
import re
import time
import urllib.parse

from aiohttp import web

import ids
from checks import (ApiError, agent_by_agent_token, check_fence, json_body, no_body, path_tail,
                    violation)

TURN_ID_RE = re.compile(r"^trn_[0-9a-f]{12}$")
EVENT_PATHS = {"/api/v1/agent/events": "tool", "/api/v1/agent/assistant-events": "assistant",
               "/api/v1/agent/compact-events": "compact"}


async def lease(request):
    agent = agent_by_agent_token(request)
    body = await json_body(request, {"instance_id": "str", "ttl_seconds": "int"})
    ttl = body.get("ttl_seconds")
    if not isinstance(ttl, int) or ttl <= 0:
        raise ApiError(400, "ttl_seconds must be a positive integer")
    fence = agent.lease.acquire(body["instance_id"], ttl)
    if fence is None:
        raise ApiError(409, "lease held by another instance")
    return web.json_response({"fence": fence, "instance_id": body["instance_id"], "ttl_seconds": ttl})


async def agent_heartbeat(request):
    agent = agent_by_agent_token(request)
    await no_body(request)
    if "X-Lease-Fence" in request.headers:
        violation(request, "agent heartbeat carries no fence")
    agent.agent_heartbeats.append({"at": time.time()})
    return web.json_response({"ok": True})


async def lease_release(request):
    agent = agent_by_agent_token(request)
    body = await json_body(request, {"instance_id": "str", "fence": "int"})
    if not agent.lease.release(body.get("instance_id"), body.get("fence")):
        raise ApiError(409, "lease not held with this fence")
    return web.json_response({"ok": True})


def _visible(item, now, hide_for):
    if item["status"] == "done" or item.get("raw_element") and item["deliveries"] > 0:
        return False
    last = item["last_delivered"]
    return last is None or now - last >= hide_for


async def inbox(request):
    agent = agent_by_agent_token(request)
    check_fence(request, agent)
    await no_body(request)
    settings = request.app["state"].settings
    now = time.monotonic()
    out = []
    for item in agent.inbox:
        if settings["inbox_batch"] and len(out) >= settings["inbox_batch"]:
            break
        if not _visible(item, now, settings["inbox_redeliver_after"]):
            continue
        item["deliveries"] += 1
        item["last_delivered"] = now
        if item.get("raw_element"):
            out.append(item["raw"])
            continue
        item["status"] = "delivered"
        out.append({"delivery_id": item["delivery_id"], "message": item["message"]})
    return web.json_response(out)


def _find_item(agent, delivery_id):
    return next((i for i in agent.inbox if not i.get("raw_element") and i["delivery_id"] == delivery_id), None)


async def inbox_done(request):
    agent = agent_by_agent_token(request)
    delivery_id = path_tail(request, "/api/v1/agent/inbox/", "/done")
    check_fence(request, agent)
    await no_body(request)
    item = _find_item(agent, urllib.parse.unquote(delivery_id))
    if item is None:
        raise ApiError(404, "unknown delivery")
    if item["status"] == "done":
        violation(request, f"delivery {delivery_id} marked done twice")
    item["status"] = "done"
    item["done_at"] = time.time()
    return web.json_response({"ok": True})


async def notifications(request):
    agent = agent_by_agent_token(request)
    check_fence(request, agent)
    await no_body(request)
    turn = agent.open_turn()
    items = []
    for n in agent.notifications:
        if n["retired"]:
            continue
        n["deliveries"] += 1
        if n["turn_id"] is None and turn is not None:
            n["turn_id"] = turn["id"]
        if n.get("once"):
            n["retired"] = True
        items.append(n["item"])
    if not items:
        return web.json_response({"notification": None})
    return web.json_response({"notification": {"items": items}})


async def start_turn(request):
    agent = agent_by_agent_token(request)
    check_fence(request, agent)
    body = await json_body(request, {"turn_id": "str", "delivery_id": "str"})
    local_id = body.get("turn_id", "")
    if not TURN_ID_RE.match(local_id):
        violation(request, f"turn_id {local_id!r} is not trn_ and 12 hex digits")
    if _find_item(agent, body.get("delivery_id")) is None:
        raise ApiError(404, "unknown delivery")
    mode = request.app["state"].settings["turn_id_mode"]
    turn_id = ids.new_id("srvtrn") if mode == "server" else local_id
    if turn_id in agent.turns:
        raise ApiError(409, "turn exists")
    agent.turns[turn_id] = {"id": turn_id, "local_id": local_id, "delivery_id": body["delivery_id"],
                            "started": time.time(), "finished": None, "finish": None}
    agent.turn_order.append(turn_id)
    return web.json_response({"turn": {} if mode == "omit" else {"id": turn_id}})


async def finish_turn(request):
    agent = agent_by_agent_token(request)
    turn_id = path_tail(request, "/api/v1/agent/turns/", "/finish")
    check_fence(request, agent)
    body = await json_body(request, {"status": "str", "error": "str", "usage": "obj?"})
    if body.get("status") not in ("succeeded", "failed"):
        violation(request, f"finish status must be succeeded or failed, got {body.get('status')!r}")
    turn = agent.turns.get(urllib.parse.unquote(turn_id))
    if turn is None:
        raise ApiError(404, "unknown turn")
    if turn["finished"] is not None:
        violation(request, f"turn {turn_id} finished twice")
    turn["finished"] = time.time()
    turn["finish"] = body
    for n in agent.notifications:
        if n["turn_id"] == turn["id"]:
            n["retired"] = True
    return web.json_response({"ok": True})


def _check_turn_ref(request, agent, turn_id):
    if turn_id and turn_id not in agent.turns:
        violation(request, f"turn_id {turn_id!r} was never started")


async def message(request):
    agent = agent_by_agent_token(request)
    check_fence(request, agent)
    body = await json_body(request, {"text": "str", "error": "bool", "turn_id": "str"})
    _check_turn_ref(request, agent, body.get("turn_id"))
    msg_id = ids.new_id("msg")
    agent.messages.append({"id": msg_id, "at": time.time(), **body})
    return web.json_response({"message": {"id": msg_id}})


async def usage(request):
    agent = agent_by_agent_token(request)
    check_fence(request, agent)
    body = await json_body(request, {"usage": "obj", "turn_id": "str"})
    _check_turn_ref(request, agent, body.get("turn_id"))
    agent.usage.append({"at": time.time(), **body})
    return web.json_response({"ok": True})


def _event_handler(path, kind):
    async def handler(request):
        agent = agent_by_agent_token(request)
        if "X-Lease-Fence" in request.headers:
            violation(request, "runtime events carry no fence")
        schema = {"content": "str", "turn_id": "str"} if kind == "assistant" else None
        body = await json_body(request, schema)
        agent.events.append({"kind": kind, "path": path, "at": time.time(), "body": body})
        return web.json_response({"ok": True})
    return handler


async def attachment(request):
    agent = agent_by_agent_token(request)
    await no_body(request)
    att_id = urllib.parse.unquote(path_tail(request, "/api/v1/agent/attachments/"))
    att = agent.attachments.get(att_id)
    if att is None:
        raise ApiError(404, "unknown attachment")
    att["downloads"] += 1
    return web.Response(body=att["content"], content_type=att["content_type"])


def register(app, state):
    p = state.prefix
    app.router.add_post(p + "/api/v1/agent/lease", lease)
    app.router.add_post(p + "/api/v1/agent/heartbeat", agent_heartbeat)
    app.router.add_post(p + "/api/v1/agent/lease/release", lease_release)
    app.router.add_get(p + "/api/v1/agent/inbox", inbox)
    app.router.add_post(p + "/api/v1/agent/inbox/{tail:.+}", inbox_done)
    app.router.add_get(p + "/api/v1/agent/notifications", notifications)
    app.router.add_post(p + "/api/v1/agent/turns", start_turn)
    app.router.add_post(p + "/api/v1/agent/turns/{tail:.+}", finish_turn)
    app.router.add_post(p + "/api/v1/agent/messages", message)
    app.router.add_post(p + "/api/v1/agent/usage", usage)
    for path, kind in EVENT_PATHS.items():
        app.router.add_post(p + path, _event_handler(path, kind))
    app.router.add_get(p + "/api/v1/agent/attachments/{tail:.+}", attachment)
