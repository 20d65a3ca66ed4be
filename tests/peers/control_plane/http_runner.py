"""Runner plane: agent and runner registration, heartbeats, commands, configuration, skills."""
import json
import time
import urllib.parse

from aiohttp import web

from checks import (ApiError, agent_by_agent_token, json_body, no_body, path_tail,
                    runner_by_runner_token, violation)
from state import Runner

HEARTBEAT_STATUSES = {"starting", "busy", "ready", "stopped"}
DESIRED_HEADER = "X-Pelorin-Desired-Config-Version"


async def register_agent(request):
    state = request.app["state"]
    if "Authorization" in request.headers:
        violation(request, "agent registration must send no credential")
    body = await json_body(request, {"join_token": "str", "card": "obj"})
    invite = state.invites.get(body.get("join_token"))
    if invite is None:
        raise ApiError(403, "invalid join token")
    if invite["max_uses"] is not None and invite["uses"] >= invite["max_uses"]:
        raise ApiError(403, "join token used up")
    card = body.get("card") or {}
    if not card:
        raise ApiError(400, "agent card required")
    invite["uses"] += 1
    name = card.get("name") if isinstance(card.get("name"), str) else "dev-agent"
    agent = state.add_agent(name=name, card=card)
    return web.json_response({"agent_token": agent.token, "agent": {"id": agent.id, "name": agent.name}})


async def register_runner(request):
    agent = agent_by_agent_token(request)
    body = await json_body(request, {"version": "str", "capabilities": "list[str]"})
    for old in agent.runners:
        old.revoked = True
    runner = Runner(agent, body.get("version"), body.get("capabilities"))
    agent.runners.append(runner)
    return web.json_response({"runner_token": runner.token, "runner": {"id": runner.id}})


def _with_desired(agent, payload):
    if agent.desired_config_version is not None:
        payload["desired_config_version"] = agent.desired_config_version
    return payload


async def heartbeat(request):
    runner = runner_by_runner_token(request)
    body = await json_body(request, {"status": "str", "version": "str", "capabilities": "list[str]",
                                     "session_id": "str?", "config_version": "str",
                                     "last_error": "str?"})
    if body.get("status") not in HEARTBEAT_STATUSES:
        violation(request, f"unknown heartbeat status {body.get('status')!r}")
    if body.get("session_id") == "" or body.get("last_error") == "":
        violation(request, "empty session_id/last_error must be sent as null")
    runner.heartbeats.append({"at": time.time(), **body})
    return web.json_response(_with_desired(runner.agent, {"ok": True}))


async def commands(request):
    runner = runner_by_runner_token(request)
    await no_body(request)
    agent = runner.agent
    state = request.app["state"]
    now = time.monotonic()
    out = []
    for cmd in agent.commands:
        if cmd["state"] in ("acked", "delivered_raw"):
            continue
        last = cmd["last_delivered"]
        if last is not None and now - last < state.settings["command_redeliver_after"]:
            continue
        cmd["deliveries"] += 1
        cmd["last_delivered"] = now
        if cmd.get("raw_element", False):
            cmd["state"] = "delivered_raw"
            out.append(cmd["raw"])
        else:
            cmd["state"] = "delivered"
            out.append({"id": cmd["id"], "kind": cmd["kind"], "payload": cmd["payload"],
                        "created_at": cmd["created_at"]})
    headers = {}
    if agent.desired_config_version is not None:
        headers[DESIRED_HEADER] = agent.desired_config_version
    return web.json_response(out, headers=headers)


async def ack(request):
    runner = runner_by_runner_token(request)
    cmd_id = urllib.parse.unquote(path_tail(request, "/api/v1/runner/commands/", "/ack"))
    body = await json_body(request, {"status": "str", "result": "obj", "error": "str?"})
    if body.get("status") not in ("applied", "failed"):
        violation(request, f"ack status must be applied or failed, got {body.get('status')!r}")
    agent = runner.agent
    cmd = next((c for c in agent.commands if c["id"] == cmd_id and not c.get("raw_element")), None)
    record = {"command_id": cmd_id, "at": time.time(), **body}
    agent.acks.append(record)
    if cmd is None:
        raise ApiError(404, "unknown command")
    cmd["acks"].append(record)
    cmd["state"] = "acked"
    return web.json_response({"ok": True})


def _managed_versions(request):
    header = request.headers.get("X-Pelorin-Managed-Skills")
    if header is None:
        return {}
    try:
        value = json.loads(header)
    except ValueError:
        violation(request, "X-Pelorin-Managed-Skills is not JSON")
        return {}
    skills = value.get("skills") if isinstance(value, dict) and "skills" in value else value
    if not isinstance(skills, dict):
        violation(request, "X-Pelorin-Managed-Skills holds no skill map")
        return {}
    if not skills:
        violation(request, "X-Pelorin-Managed-Skills sent with an empty map")
    return {k: v for k, v in skills.items() if isinstance(v, int) and not isinstance(v, bool)}


def config_document(agent, managed: dict, archives: bool) -> dict:
    doc = {k: v for k, v in agent.config.items() if k != "skills"}
    doc["agent"] = {"id": agent.id, "name": agent.name}
    doc["config_version"] = agent.config_version
    doc["skills"] = {slug: s.document(managed.get(slug), archives) for slug, s in agent.skills.items()}
    return doc


async def config(request):
    runner = runner_by_runner_token(request)
    await no_body(request)
    archive_header = request.headers.get("X-Pelorin-Runner-Skill-Archive")
    if archive_header != "1":
        violation(request, f"X-Pelorin-Runner-Skill-Archive must be '1', got {archive_header!r}")
    managed = _managed_versions(request)
    agent = runner.agent
    doc = config_document(agent, managed, archive_header == "1")
    agent.state.extensions.setdefault("config_fetches", []).append(
        {"at": time.time(), "agent": agent.id, "managed": managed, "config_version": agent.config_version})
    return web.json_response(doc)


async def skill_archive(request):
    runner = runner_by_runner_token(request)
    await no_body(request)
    slug = urllib.parse.unquote(path_tail(request, "/api/v1/runner/skills/"))
    skill = runner.agent.skills.get(slug)
    if skill is None or skill.has_raw:
        raise ApiError(404, "unknown skill")
    response = web.StreamResponse(headers={"Content-Type": "application/zip"})
    response.content_length = skill.archive_length()
    await response.prepare(request)
    for chunk in skill.archive_chunks():
        await response.write(chunk)
    await response.write_eof()
    return response


def register(app, state):
    p = state.prefix
    app.router.add_post(p + "/api/v1/agent/register", register_agent)
    app.router.add_post(p + "/api/v1/runners/register", register_runner)
    app.router.add_post(p + "/api/v1/runner/heartbeat", heartbeat)
    app.router.add_get(p + "/api/v1/runner/commands", commands)
    app.router.add_post(p + "/api/v1/runner/commands/{tail:.+}", ack)
    app.router.add_get(p + "/api/v1/runner/config", config)
    app.router.add_get(p + "/api/v1/runner/skills/{tail:.+}", skill_archive)
