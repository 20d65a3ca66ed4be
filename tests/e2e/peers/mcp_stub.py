"""A tiny MCP endpoint on a loopback address that answers initialize and tools/list."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.seen.append((body.get("method"), self.headers.get("Authorization"),
                                 self.headers.get("Mcp-Session-Id")))
        if "id" not in body:
            self.send_response(202)
            self.end_headers()
            return
        if body["method"] == "initialize":
            result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                      "serverInfo": {"name": "stub", "version": "1"}}
        else:
            result = {"tools": [{"name": n, "inputSchema": {"type": "object"}} for n in self.server.tools]}
        data = f"event: message\ndata: {json.dumps({'jsonrpc': '2.0', 'id': body['id'], 'result': result})}\n\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Mcp-Session-Id", "sess-1")
        self.send_header("Content-Length", str(len(data.encode())))
        self.end_headers()
        self.wfile.write(data.encode())


def serve(tools):
    server = ThreadingHTTPServer(("127.0.0.2", 0), _Handler)
    server.seen, server.tools = [], tools
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
