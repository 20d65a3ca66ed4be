"""ctl.py subcommands for the WebSocket channels: `workspace ...` and `terminal ...`."""
import base64
import json
import select
import sys
import time

from client_ws import TerminalDriver, WorkspaceDriver


def _show(value):
    print(json.dumps(value, indent=2, ensure_ascii=False, default=str))


def _unescape(text: str) -> str:
    """Lets "\\r\\n", "\\t", "\\x03" and the like be typed on the command line."""
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape")


def _frames_line(f):
    head = f"{f['seq']:5d} #{f['conn']} {f['dir']:3s} {f['kind']:6s}"
    if f["kind"] == "text":
        return head + " " + (json.dumps(f["json"], ensure_ascii=False) if "json" in f else repr(f.get("text")))
    if f["kind"] == "binary":
        return head + f" id={f.get('id')!r} {f.get('size')} bytes"
    return head + f" code={f.get('code')}"


def workspace_cmd(dev, a):
    ws = WorkspaceDriver(dev, a.agent)
    act = a.ws_action
    if act == "status":
        _show(ws.status())
    elif act == "send":
        _show(ws.send_json(json.loads(a.json)))
    elif act == "send-binary":
        data = open(a.file, "rb").read() if a.file else _unescape(a.text or "").encode()
        _show(ws.send_binary(a.id, data))
    elif act == "request":
        msg = json.loads(a.json)
        msg.setdefault("id", ws.new_id(msg.get("type", "req")))
        for f in ws.request(msg, timeout=a.timeout):
            print(_frames_line(f))
    elif act == "list":
        _show(ws.list(a.path))
    elif act == "download":
        start, data, final = ws.download(a.path)
        if a.output:
            with open(a.output, "wb") as f:
                f.write(data)
        else:
            sys.stdout.buffer.write(data)
        print(json.dumps({"read_start": start, "bytes": len(data), "final": final}, ensure_ascii=False),
              file=sys.stderr)
    elif act == "upload":
        _show(ws.upload(a.path, open(a.local, "rb").read()))
    elif act == "delete":
        _show(ws.delete(a.path, a.recursive))
    elif act == "ping":
        _show(ws.ping())
    elif act == "frames":
        for f in ws.frames(since=a.since, direction=a.dir, frame_id=a.id):
            print(json.dumps(f, ensure_ascii=False) if a.json_lines else _frames_line(f))
    elif act == "drop":
        _show(ws.drop(abort=a.abort))


def _attach(term, sid):
    """Lines typed on standard input go to the shell (with CR LF); its output is printed."""
    since = term.last_seq()
    seen = 0
    print(f"attached to {sid}; end with Ctrl-D", file=sys.stderr)
    while True:
        out = term.output(sid, since)
        raw = base64.b64decode(out["output_base64"])
        if len(raw) > seen:
            sys.stdout.buffer.write(raw[seen:])
            sys.stdout.flush()
            seen = len(raw)
        if any(e.get("type") == "exit" for e in out["events"]):
            print(f"\n[exit] {out['events'][-1]}", file=sys.stderr)
            return
        ready, _, _ = select.select([sys.stdin], [], [], 0.2)
        if ready:
            line = sys.stdin.readline()
            if not line:
                return
            term.input(sid, line.rstrip("\n") + "\r\n")
        time.sleep(0.05)


def terminal_cmd(dev, a):
    term = TerminalDriver(dev, a.agent)
    act = a.term_action
    if act == "status":
        _show(term.status())
    elif act == "open":
        _show(term.open(a.session, a.cols, a.rows, wait=not a.no_wait))
    elif act == "input":
        _show(term.input(a.session, _unescape(a.text)))
    elif act == "resize":
        _show(term.resize(a.session, a.cols, a.rows))
    elif act == "close":
        _show(term.close(a.session))
    elif act == "ping":
        _show(term.ping())
    elif act == "output":
        out = term.output(a.session, a.since)
        sys.stdout.buffer.write(base64.b64decode(out["output_base64"]))
        sys.stdout.flush()
        for e in out["events"]:
            print(json.dumps(e, ensure_ascii=False), file=sys.stderr)
    elif act == "attach":
        _attach(term, a.session)
    elif act == "frames":
        for f in term.frames(since=a.since, direction=a.dir, frame_id=a.id):
            print(_frames_line(f))
    elif act == "drop":
        _show(term.drop(abort=a.abort))


def add_parsers(sub):
    p = sub.add_parser("workspace", help="drive the workspace channel")
    p.set_defaults(func=workspace_cmd)
    w = p.add_subparsers(dest="ws_action", required=True)
    w.add_parser("status")
    w.add_parser("ping")
    q = w.add_parser("send", help="send one JSON text message as given")
    q.add_argument("json")
    q = w.add_parser("send-binary", help="send one binary message: id + payload")
    q.add_argument("id")
    q.add_argument("--file")
    q.add_argument("--text", help="payload text (backslash escapes allowed)")
    q = w.add_parser("request", help="send a request (id added when missing) and print its answers")
    q.add_argument("json")
    q.add_argument("--timeout", type=float, default=30)
    q = w.add_parser("list")
    q.add_argument("path", nargs="?", default="")
    q = w.add_parser("download")
    q.add_argument("path")
    q.add_argument("-o", "--output")
    q = w.add_parser("upload")
    q.add_argument("local")
    q.add_argument("path")
    q = w.add_parser("delete")
    q.add_argument("path")
    q.add_argument("--recursive", action="store_true")
    q = w.add_parser("frames", help="messages of both directions, in order")
    q.add_argument("--since", type=int, default=0)
    q.add_argument("--dir", choices=["in", "out"])
    q.add_argument("--id")
    q.add_argument("--json-lines", action="store_true")
    q = w.add_parser("drop", help="close the connection (--abort: without a close handshake)")
    q.add_argument("--abort", action="store_true")

    p = sub.add_parser("terminal", help="drive the terminal channel")
    p.set_defaults(func=terminal_cmd)
    t = p.add_subparsers(dest="term_action", required=True)
    t.add_parser("status")
    t.add_parser("ping")
    q = t.add_parser("open")
    q.add_argument("session")
    q.add_argument("--cols", type=int)
    q.add_argument("--rows", type=int)
    q.add_argument("--no-wait", action="store_true")
    q = t.add_parser("input", help="type text (backslash escapes such as \\r\\n allowed)")
    q.add_argument("session")
    q.add_argument("text")
    q = t.add_parser("resize")
    q.add_argument("session")
    q.add_argument("cols", type=int)
    q.add_argument("rows", type=int)
    q = t.add_parser("close")
    q.add_argument("session")
    q = t.add_parser("output", help="print the session's output so far")
    q.add_argument("session")
    q.add_argument("--since", type=int, default=0)
    q = t.add_parser("attach", help="interactive: type lines, see output")
    q.add_argument("session")
    q = t.add_parser("frames")
    q.add_argument("--since", type=int, default=0)
    q.add_argument("--dir", choices=["in", "out"])
    q.add_argument("--id")
    q = t.add_parser("drop")
    q.add_argument("--abort", action="store_true")
