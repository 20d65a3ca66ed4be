"""Records every request outside the control API, in arrival order, with its response status."""
import base64
import json
import time

from aiohttp import web

DEV_PREFIX = "/_dev"
_BODY_KEEP = 1 << 20  # bodies larger than this are recorded by size and digest only


def is_dev(path: str) -> bool:
    return path == DEV_PREFIX or path.startswith(DEV_PREFIX + "/")


def _key_order_problems(value, where="body"):
    problems = []
    if isinstance(value, list):
        for i, v in enumerate(value):
            problems += _key_order_problems(v, f"{where}[{i}]")
    elif isinstance(value, _Pairs):
        keys = [k for k, _ in value.pairs]
        if keys != sorted(keys):
            problems.append(f"keys of {where} not in lexical order: {keys}")
        for k, v in value.pairs:
            problems += _key_order_problems(v, f"{where}.{k}")
    return problems


class _Pairs:
    def __init__(self, pairs):
        self.pairs = pairs


def _ordered_view(raw: bytes):
    return json.loads(raw, object_pairs_hook=_Pairs)


def describe_body(raw: bytes, entry: dict):
    entry["body_size"] = len(raw)
    if not raw:
        return
    if len(raw) > _BODY_KEEP:
        entry["body_truncated"] = True
        return
    try:
        entry["json"] = json.loads(raw)
    except ValueError:
        try:
            entry["text"] = raw.decode()
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(raw).decode()


def make_recorder(check_key_order=True):
    @web.middleware
    async def recorder(request, handler):
        state = request.app["state"]
        if is_dev(request.path):
            return await handler(request)
        raw = await request.read() if request.can_read_body else b""
        entry = {
            "seq": state.next_seq(),
            "at": time.time(),
            "scheme": request.scheme,
            "method": request.method,
            "path": request.raw_path.split("?", 1)[0],
            "query": request.query_string,
            "query_params": {k: v for k, v in request.query.items()},
            "headers": _headers(request),
            "status": None,
        }
        describe_body(raw, entry)
        state.requests.append(entry)
        request["dev_entry"] = entry
        if check_key_order and "json" in entry and request.path.startswith(state.prefix + "/api/"):
            for p in _key_order_problems(_ordered_view(raw)):
                state.violation(entry["seq"], request.method, request.path, p)
        try:
            response = await handler(request)
        except web.HTTPException as e:
            entry["status"] = 0 if entry.get("dropped") else e.status
            raise
        except BaseException:
            entry["status"] = entry.get("status") or 0
            raise
        entry["status"] = response.status
        return response

    return recorder


def _headers(request) -> dict:
    out = {}
    for name, value in request.headers.items():
        out[name] = out[name] + ", " + value if name in out else value
    return out
