"""A minimal MCP client (streamable HTTP) that lists the tools of one configured server."""

import json
import urllib.error
import urllib.request

PROTOCOL = "2025-06-18"
TIMEOUT = 5.0
# No proxy: the servers of the tests live on loopback addresses.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _post(url, headers, session, message):
    data = json.dumps(message).encode("utf-8")
    request = urllib.request.Request(url, data=data, method="POST")
    for name, value in headers.items():
        request.add_header(str(name), str(value))
    request.add_header("Content-Type", "application/json")
    request.add_header("Accept", "application/json, text/event-stream")
    request.add_header("MCP-Protocol-Version", PROTOCOL)
    if session:
        request.add_header("Mcp-Session-Id", session)
    with _OPENER.open(request, timeout=TIMEOUT) as response:
        body = response.read(4 << 20).decode("utf-8", errors="replace")
        content_type = (response.headers.get("Content-Type") or "").lower()
        new_session = response.headers.get("Mcp-Session-Id") or session
    if not body.strip():
        return None, new_session
    if "text/event-stream" not in content_type:
        return json.loads(body), new_session
    for event in body.replace("\r\n", "\n").split("\n\n"):
        data_lines = [l[5:].strip() for l in event.split("\n") if l.startswith("data:")]
        if not data_lines:
            continue
        try:
            reply = json.loads("\n".join(data_lines))
        except ValueError:
            continue
        if isinstance(reply, dict) and reply.get("id") in (None, message.get("id")):
            return reply, new_session
    return None, new_session


def list_tools(entry):
    """(tool names, None) or ([], error text)."""
    url = entry.get("url")
    headers = entry.get("headers") if isinstance(entry.get("headers"), dict) else {}
    if not isinstance(url, str) or not url.startswith(("http://", "https://")):
        return [], f"unsupported url {url!r}"
    try:
        init, session = _post(url, headers, "", {
            "jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": PROTOCOL, "capabilities": {},
                       "clientInfo": {"name": "quandrel-dev", "version": "1"}}})
        if not isinstance(init, dict) or init.get("error"):
            return [], f"initialize failed: {init!r}"
        _post(url, headers, session, {"jsonrpc": "2.0", "method": "notifications/initialized"})
        listed, _ = _post(url, headers, session, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
    except (OSError, ValueError, urllib.error.URLError) as e:
        return [], str(e)
    if not isinstance(listed, dict) or not isinstance(listed.get("result"), dict):
        return [], f"tools/list failed: {listed!r}"
    tools = listed["result"].get("tools")
    if not isinstance(tools, list):
        return [], "tools/list without tools"
    return [t["name"] for t in tools if isinstance(t, dict) and isinstance(t.get("name"), str)], None
