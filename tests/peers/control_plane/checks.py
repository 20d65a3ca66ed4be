"""Request checks shared by the endpoint modules: errors, credentials, body shapes, the fence.

Every protocol problem found in a runner request is recorded as a violation (readable through
the control API); shape errors are also refused with 400 while the "strict" setting is on.
"""
import json

from aiohttp import web


class ApiError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


@web.middleware
async def error_middleware(request, handler):
    try:
        return await handler(request)
    except ApiError as e:
        return web.json_response({"error": e.message}, status=e.status)


def violation(request, problem):
    state = request.app["state"]
    entry = request.get("dev_entry")
    state.violation(entry["seq"] if entry else None, request.method, request.path, problem)


def bearer(request):
    """The bearer token, or None. The scheme must be written exactly "Bearer "."""
    value = request.headers.get("Authorization")
    if value is None:
        return None
    if not value.startswith("Bearer "):
        violation(request, f"Authorization is not 'Bearer <token>': {value[:20]!r}")
        return None
    return value[len("Bearer "):]


def agent_by_agent_token(request):
    state = request.app["state"]
    token = bearer(request)
    if not token:
        raise ApiError(401, "missing agent token")
    agent = state.agent_by_token(token)
    if agent is None or agent.token_revoked:
        raise ApiError(401, "invalid agent token")
    if agent.deleted:
        raise ApiError(404, "agent not found")
    return agent


def runner_by_runner_token(request):
    state = request.app["state"]
    token = bearer(request)
    if not token:
        raise ApiError(401, "missing runner token")
    runner = state.runner_by_token(token)
    if runner is None or runner.revoked:
        raise ApiError(401, "invalid runner token")
    if runner.agent.deleted:
        raise ApiError(404, "agent not found")
    return runner


def _type_ok(value, spec: str) -> bool:
    optional = spec.endswith("?")
    if optional:
        if value is None:
            return True
        spec = spec[:-1]
    if spec == "any":
        return True
    if spec == "str":
        return isinstance(value, str)
    if spec == "bool":
        return isinstance(value, bool)
    if spec == "int":
        return isinstance(value, int) and not isinstance(value, bool)
    if spec == "obj":
        return isinstance(value, dict)
    if spec == "list[str]":
        return isinstance(value, list) and all(isinstance(v, str) for v in value)
    raise ValueError(spec)


def shape_problems(body, schema) -> list:
    """Problems of body against schema (key -> type spec, exact key set; None: any object)."""
    if not isinstance(body, dict):
        return [f"body must be a JSON object, got {type(body).__name__}"]
    if schema is None:
        return []
    problems = []
    for key, spec in schema.items():
        if key not in body:
            problems.append(f"missing key {key!r}")
        elif not _type_ok(body[key], spec):
            problems.append(f"key {key!r} must be {spec}, got {json.dumps(body[key])[:80]}")
    for key in body:
        if key not in schema:
            problems.append(f"unexpected key {key!r}")
    return problems


async def json_body(request, schema):
    """Parses the JSON body and checks it against schema (see shape_problems)."""
    raw = await request.read()
    if not raw:
        violation(request, "missing JSON body")
        raise ApiError(400, "missing JSON body")
    ctype = request.headers.get("Content-Type", "")
    if ctype.split(";")[0].strip().lower() != "application/json":
        violation(request, f"Content-Type must be application/json, got {ctype!r}")
    try:
        body = json.loads(raw)
    except ValueError as e:
        violation(request, f"body is not JSON: {e}")
        raise ApiError(400, "body is not JSON")
    problems = shape_problems(body, schema)
    for p in problems:
        violation(request, p)
    if problems and request.app["state"].settings["strict"]:
        raise ApiError(400, "; ".join(problems))
    return body


async def no_body(request):
    raw = await request.read()
    if raw:
        violation(request, f"unexpected body of {len(raw)} bytes")
    if "Content-Type" in request.headers and not raw:
        violation(request, "Content-Type sent without a body")


def check_fence(request, agent):
    status = agent.lease.check(request.headers.get("X-Lease-Fence"))
    if status == 428:
        raise ApiError(428, "lease fence required")
    if status is not None:
        raise ApiError(409, "lease fence is not current")


def path_tail(request, prefix: str, suffix: str = "") -> str:
    """The part of the raw (still escaped) path between prefix and suffix."""
    raw = request.raw_path.split("?", 1)[0]
    tail = raw[len(request.app["state"].prefix + prefix):]
    if suffix:
        if not tail.endswith(suffix):
            raise ApiError(404, "not found")
        tail = tail[:-len(suffix)]
    return tail
