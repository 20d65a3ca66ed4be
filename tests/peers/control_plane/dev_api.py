"""Control API for tests and people, under /_dev: put work in front of the runner, change the
agent's world, inject faults and read back everything the runner sent."""
import time

import dev_common
import idempotency
import ids
import mcp as mcp_mod
from checks import ApiError
from dev_common import DEV, as_json as _json, body_of, content_bytes, since
from http_runner import config_document
from skills import SkillError
from state import DEFAULT_SETTINGS


def target_agent(request, body=None):
    state = request.app["state"]
    agent_id = (body or {}).get("agent") or request.query.get("agent")
    if agent_id:
        agent = state.agents.get(agent_id)
        if agent is None:
            raise ApiError(404, f"no agent {agent_id}")
        return agent
    agent = state.default_agent()
    if agent is None:
        raise ApiError(409, "no agent yet: register one with an invite code or POST /_dev/agents")
    return agent


# state, settings, agents

async def get_state(request):
    state = request.app["state"]
    default = state.default_agent()
    return _json({"prefix": state.prefix, "settings": state.settings,
                  "invites": state.invites,
                  "default_agent": default.id if default else None,
                  "agents": [a.describe() for a in state.agents.values()],
                  "requests": len(state.requests), "violations": len(state.violations),
                  "mcp": mcp_mod.mcp_state(state).settings})


async def get_settings(request):
    return _json(request.app["state"].settings)


async def post_settings(request):
    state = request.app["state"]
    body = await body_of(request)
    unknown = set(body) - set(DEFAULT_SETTINGS)
    if unknown:
        raise ApiError(400, f"unknown settings {sorted(unknown)}")
    if "turn_id_mode" in body and body["turn_id_mode"] not in ("echo", "server", "omit"):
        raise ApiError(400, "turn_id_mode is echo, server or omit")
    state.settings.update(body)
    return _json(state.settings)


async def post_invite(request):
    state = request.app["state"]
    body = await body_of(request)
    code = body.get("code") or ids.new_id("inv")
    state.invites[code] = {"uses": 0, "max_uses": body.get("max_uses")}
    return _json({"code": code, **state.invites[code]})


async def post_agent(request):
    state = request.app["state"]
    body = await body_of(request)
    token = body.get("token")
    if token is not None and not ids.is_agent_token(token):
        raise ApiError(400, "agent tokens are pa_ followed by at least 16 letters or digits")
    if token is not None and state.agent_by_token(token):
        raise ApiError(409, "token in use")
    agent = state.add_agent(agent_id=body.get("id"), token=token, name=body.get("name", "dev-agent"),
                            card=body.get("card"))
    return _json(agent.describe())


async def get_agents(request):
    return _json([a.describe() for a in request.app["state"].agents.values()])


async def delete_agent(request):
    agent = target_agent(request, await body_of(request))
    agent.deleted = True
    return _json({"deleted": agent.id})


async def revoke_agent_token(request):
    agent = target_agent(request, await body_of(request))
    agent.token_revoked = True
    return _json({"revoked": agent.id})


async def revoke_runner(request):
    agent = target_agent(request, await body_of(request))
    revoked = [r.id for r in agent.runners if not r.revoked]
    for r in agent.runners:
        r.revoked = True
    return _json({"revoked": revoked})


async def get_runners(request):
    agent = target_agent(request)
    return _json([r.describe() for r in agent.runners])


async def get_heartbeats(request):
    agent = target_agent(request)
    beats = [{"runner": r.id, **hb} for r in agent.runners for hb in r.heartbeats]
    beats.sort(key=lambda b: b["at"])
    return _json(since(request, beats))


# inbox, attachments, commands, notifications

def _attachment_ref(agent, spec):
    if not isinstance(spec, dict):
        return spec  # deliberately malformed entries pass unchanged
    if "content" in spec or "content_base64" in spec:
        att_id = agent.add_attachment(spec.get("filename", "attachment"), content_bytes(spec),
                                      spec.get("content_type") or "application/octet-stream",
                                      spec.get("id"))
        ref = {"id": att_id, "filename": spec.get("filename", "attachment")}
        if spec.get("content_type"):
            ref["content_type"] = spec["content_type"]
        return ref
    return {k: v for k, v in spec.items()}


async def post_inbox(request):
    body = await body_of(request)
    agent = target_agent(request, body)
    if "raw" in body:
        agent.add_inbox_item(raw=body["raw"], raw_element=True)
        return _json({"raw": True, "raw_value": body["raw"]})
    if "message" in body:
        message = body["message"]
    else:
        message = {"id": ids.new_id("msg"), "text": body.get("text", ""),
                   "sender_type": body.get("sender_type", "user"),
                   "sender_id": body.get("sender_id", "usr_dev"),
                   "attachments": [_attachment_ref(agent, a) for a in body.get("attachments", [])],
                   "created_at": time.time()}
        if "role" in body:
            message["role"] = body["role"]
        if "skill" in body:
            message["skill"] = body["skill"]
    item = agent.add_inbox_item(message=message, delivery_id=body.get("delivery_id"))
    return _json({"delivery_id": item["delivery_id"], "message": message})


async def get_inbox(request):
    agent = target_agent(request)
    return _json(since(request, agent.inbox))


async def post_attachment(request):
    body = await body_of(request)
    agent = target_agent(request, body)
    att_id = agent.add_attachment(body.get("filename", "attachment"), content_bytes(body),
                                  body.get("content_type") or "application/octet-stream", body.get("id"))
    return _json({"id": att_id})


async def get_attachments(request):
    agent = target_agent(request)
    return _json([{k: v for k, v in a.items() if k != "content"} | {"size": len(a["content"])}
                  for a in agent.attachments.values()])


async def post_command(request):
    body = await body_of(request)
    agent = target_agent(request, body)
    if "raw" in body:
        cmd = agent.add_command(None, raw=body["raw"], raw_element=True)
    else:
        if not isinstance(body.get("kind"), str):
            raise ApiError(400, "command needs a kind")
        cmd = agent.add_command(body["kind"], body.get("payload"), body.get("id"))
    return _json(cmd)


async def get_commands(request):
    return _json(since(request, target_agent(request).commands))


async def get_acks(request):
    return _json(since(request, target_agent(request).acks))


async def post_notification(request):
    body = await body_of(request)
    agent = target_agent(request, body)
    item = body.get("item")
    if item is None:
        item = {"delivery_id": body.get("delivery_id") or ids.new_id("ntf"),
                "text": body.get("text", ""), "sender_type": body.get("sender_type", "user"),
                "created_at": time.time()}
    n = agent.add_notification(item, once=bool(body.get("once", False)))
    return _json(n)


async def get_notifications(request):
    return _json(since(request, target_agent(request).notifications))


# configuration

async def get_config(request):
    agent = target_agent(request)
    return _json({"config": agent.config, "config_version": agent.config_version,
                  "desired_config_version": agent.desired_config_version,
                  "document": config_document(agent, {}, True),
                  "skills": {s.slug: {"version": s.version, "sha256": s.digest,
                                      "archive_size": s.archive_length() if not s.has_raw else None}
                             for s in agent.skills.values()}})


async def post_config(request):
    body = await body_of(request)
    agent = target_agent(request, body)
    config = body.get("config")
    if not isinstance(config, dict):
        raise ApiError(400, "config must be an object")
    try:
        version = agent.set_config(config, bool(body.get("merge", False)), body.get("config_version"))
    except (SkillError, ValueError) as e:
        raise ApiError(400, str(e))
    return _json({"config_version": version, "desired_config_version": agent.desired_config_version})


async def post_desired(request):
    body = await body_of(request)
    agent = target_agent(request, body)
    if "version" not in body:
        raise ApiError(400, "version (text or null) required")
    agent.desired_config_version = None if body["version"] is None else str(body["version"])
    return _json({"desired_config_version": agent.desired_config_version})


async def get_config_fetches(request):
    return _json(since(request, request.app["state"].extensions.get("config_fetches", [])))


# lease

async def get_lease(request):
    return _json(target_agent(request).lease.describe())


async def take_lease(request):
    body = await body_of(request)
    agent = target_agent(request, body)
    fence = agent.lease.take(body.get("holder", "other@dev"), float(body.get("ttl", 3600)))
    return _json({"fence": fence, "holder": agent.lease.holder})


async def give_back_lease(request):
    agent = target_agent(request, await body_of(request))
    agent.lease.give_back()
    return _json(agent.lease.describe())


async def expire_lease(request):
    agent = target_agent(request, await body_of(request))
    agent.lease.expire()
    return _json(agent.lease.describe())


def _list_route(attr):
    async def handler(request):
        agent = target_agent(request)
        items = getattr(agent, attr)
        if attr == "turns":
            items = [agent.turns[t] for t in agent.turn_order]
        if attr == "events" and request.query.get("kind"):
            items = [e for e in items if e["kind"] == request.query["kind"]]
        return _json(since(request, items))
    return handler


# MCP

async def get_mcp(request):
    m = mcp_mod.mcp_state(request.app["state"])
    return _json({"settings": m.settings, "answers": list(m.answers), "calls": since(request, m.calls),
                  "sessions": m.sessions})


async def post_mcp_settings(request):
    m = mcp_mod.mcp_state(request.app["state"])
    body = await body_of(request)
    unknown = set(body) - set(mcp_mod.DEFAULT_SETTINGS)
    if unknown:
        raise ApiError(400, f"unknown MCP settings {sorted(unknown)}")
    if "answer_style" in body and body["answer_style"] not in ("json", "sse"):
        raise ApiError(400, "answer_style is json or sse")
    m.settings.update(body)
    return _json(m.settings)


async def post_mcp_answers(request):
    m = mcp_mod.mcp_state(request.app["state"])
    body = await body_of(request)
    answers = body["answers"] if "answers" in body else [body]
    if not all(isinstance(a, dict) for a in answers):
        raise ApiError(400, "answers are objects")
    m.answers.extend(answers)
    return _json({"queued": len(m.answers)})


async def delete_mcp_answers(request):
    m = mcp_mod.mcp_state(request.app["state"])
    m.answers.clear()
    return _json({"queued": 0})


async def get_idempotency(request):
    state = request.app["state"]
    return _json({"keys": len(state.extensions.get("idempotency", {})),
                  "replays": since(request, idempotency.replays(state))})


def register(app, state):
    r = app.router
    r.add_get(DEV + "/idempotency", get_idempotency)
    r.add_get(DEV + "/state", get_state)
    r.add_get(DEV + "/settings", get_settings)
    r.add_post(DEV + "/settings", post_settings)
    r.add_post(DEV + "/invites", post_invite)
    r.add_get(DEV + "/agents", get_agents)
    r.add_post(DEV + "/agents", post_agent)
    r.add_post(DEV + "/agent/delete", delete_agent)
    r.add_post(DEV + "/agent/revoke-token", revoke_agent_token)
    r.add_post(DEV + "/runner/revoke", revoke_runner)
    r.add_get(DEV + "/runners", get_runners)
    r.add_get(DEV + "/heartbeats", get_heartbeats)
    r.add_get(DEV + "/inbox", get_inbox)
    r.add_post(DEV + "/inbox", post_inbox)
    r.add_get(DEV + "/attachments", get_attachments)
    r.add_post(DEV + "/attachments", post_attachment)
    r.add_get(DEV + "/commands", get_commands)
    r.add_post(DEV + "/commands", post_command)
    r.add_get(DEV + "/acks", get_acks)
    r.add_get(DEV + "/notifications", get_notifications)
    r.add_post(DEV + "/notifications", post_notification)
    r.add_get(DEV + "/config", get_config)
    r.add_post(DEV + "/config", post_config)
    r.add_post(DEV + "/desired-config-version", post_desired)
    r.add_get(DEV + "/config-fetches", get_config_fetches)
    r.add_get(DEV + "/lease", get_lease)
    r.add_post(DEV + "/lease/take", take_lease)
    r.add_post(DEV + "/lease/give-back", give_back_lease)
    r.add_post(DEV + "/lease/expire", expire_lease)
    dev_common.register(app)
    for name in ("turns", "messages", "usage", "events"):
        r.add_get(DEV + "/" + name, _list_route(name))
    r.add_get(DEV + "/agent-heartbeats", _list_route("agent_heartbeats"))
    r.add_get(DEV + "/mcp", get_mcp)
    r.add_post(DEV + "/mcp/settings", post_mcp_settings)
    r.add_post(DEV + "/mcp/answers", post_mcp_answers)
    r.add_delete(DEV + "/mcp/answers", delete_mcp_answers)
