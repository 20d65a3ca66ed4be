#!/usr/bin/python3
"""Command line for the development control plane's control API.

Examples:
  ctl.py --url http://127.0.0.2:PORT send-message "hello" --attach notes.txt
  ctl.py --url URL command restart
  ctl.py --url URL fail POST /api/v1/agent/messages 500 --times 3
  ctl.py --url URL requests --path /api/v1/runner
The URL may also come from the environment variable PELORIN_DEV_URL.
"""
import argparse
import base64
import json
import mimetypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client import DevControl, DevControlError  # noqa: E402
import ctl_release  # noqa: E402
import ctl_ws  # noqa: E402


def show(value):
    print(json.dumps(value, indent=2, ensure_ascii=False, default=str))


def masked(headers: dict) -> dict:
    out = dict(headers)
    for name in list(out):
        if name.lower() == "authorization" and out[name].startswith("Bearer "):
            token = out[name][len("Bearer "):]
            out[name] = "Bearer " + (token[:3] + "***" if token else "")
    return out


def parse_json(text, what):
    try:
        return json.loads(text)
    except ValueError as e:
        sys.exit(f"{what} is not JSON: {e}")


def cmd_requests(dev, a):
    for r in dev.requests(since=a.since, path=a.path, method=a.method, limit=a.limit):
        if not a.show_secrets:
            r["headers"] = masked(r["headers"])
        if a.json:
            print(json.dumps(r, ensure_ascii=False))
            continue
        line = f"{r['seq']:5d} {r['method']:6s} {r['path']}"
        if r["query"]:
            line += "?" + r["query"]
        line += f" -> {r['status']}"
        if r.get("fault"):
            line += f" [fault {r['fault']}{' dropped' if r.get('dropped') else ''}]"
        print(line)
        if a.verbose:
            for k, v in r["headers"].items():
                print(f"        {k}: {v}")
            if "json" in r:
                print("        " + json.dumps(r["json"], ensure_ascii=False))


def cmd_send_message(dev, a):
    attachments = []
    for path in a.attach:
        with open(path, "rb") as f:
            data = f.read()
        attachments.append({"filename": os.path.basename(path),
                            "content_base64": base64.b64encode(data).decode(),
                            "content_type": mimetypes.guess_type(path)[0] or "application/octet-stream"})
    skill = {"name": a.skill, "prompt": a.skill_prompt or ""} if a.skill else None
    show(dev.send_message(a.text, attachments=attachments, sender_type=a.sender_type,
                          sender_id=a.sender_id, skill=skill, agent=a.agent))


def cmd_fail(dev, a):
    show(dev.fail(a.method, a.path, status=a.status, delay=a.delay, drop=a.drop,
                  times=None if a.always else a.times, probability=a.probability, seed=a.seed,
                  body=a.body, skip=a.skip, regex=a.regex))


def cmd_config(dev, a):
    if a.set:
        with open(a.set, encoding="utf-8") as f:
            show(dev.set_config(json.load(f), merge=False, config_version=a.version, agent=a.agent))
    elif a.merge:
        show(dev.set_config(parse_json(a.merge, "--merge"), merge=True, config_version=a.version, agent=a.agent))
    else:
        show(dev.config(agent=a.agent))


def cmd_lease(dev, a):
    if a.action == "take":
        show(dev.take_lease(holder=a.holder, ttl=a.ttl, agent=a.agent))
    elif a.action == "give-back":
        show(dev.give_back_lease(agent=a.agent))
    elif a.action == "expire":
        show(dev.expire_lease(agent=a.agent))
    else:
        show(dev.lease(agent=a.agent))


def cmd_mcp_answer(dev, a):
    answer = {}
    if a.http_status:
        answer["http_status"] = a.http_status
    elif a.rpc_error is not None:
        answer["rpc_error"] = {"code": a.rpc_error, "message": a.text or "injected error"}
    else:
        answer["text"] = a.text or "question forwarded to the user"
        if a.is_error:
            answer["is_error"] = True
    if a.reply:
        answer["reply"] = a.reply
    if a.style:
        answer["style"] = a.style
    show(dev.mcp_answer(answer))


SIMPLE = {
    "state": lambda d, a: d.state(),
    "agents": lambda d, a: d.agents(),
    "runners": lambda d, a: d.runners(agent=a.agent),
    "heartbeats": lambda d, a: d.heartbeats(agent=a.agent),
    "inbox": lambda d, a: d.inbox(agent=a.agent),
    "commands": lambda d, a: d.commands(agent=a.agent),
    "acks": lambda d, a: d.acks(agent=a.agent),
    "notifications": lambda d, a: d.notifications(agent=a.agent),
    "turns": lambda d, a: d.turns(agent=a.agent),
    "messages": lambda d, a: d.messages(agent=a.agent),
    "usage": lambda d, a: d.usage(agent=a.agent),
    "violations": lambda d, a: d.violations(),
    "faults": lambda d, a: d.faults(),
    "clear-faults": lambda d, a: d.clear_faults(),
    "clear-requests": lambda d, a: d.clear_requests(),
    "mcp": lambda d, a: d.mcp(),
    "delete-agent": lambda d, a: d.delete_agent(agent=a.agent),
    "revoke-runner": lambda d, a: d.revoke_runner(agent=a.agent),
    "revoke-agent-token": lambda d, a: d.revoke_agent_token(agent=a.agent),
}

EXTENSIONS = [ctl_ws, ctl_release]  # modules adding subcommands: add_parsers(sub), each parser with a "func"


def build_parser():
    ap = argparse.ArgumentParser(description="Drive the development control plane.")
    ap.add_argument("--url", default=os.environ.get("PELORIN_DEV_URL"), help="server URL (or PELORIN_DEV_URL)")
    ap.add_argument("--agent", help="agent id (default: the most recent live agent)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in SIMPLE:
        sub.add_parser(name).set_defaults(func=lambda d, a: show(SIMPLE[a.cmd](d, a)))

    p = sub.add_parser("requests", help="what the runner sent, in order")
    p.add_argument("--since", type=int, default=0)
    p.add_argument("--path", help="path prefix")
    p.add_argument("--method")
    p.add_argument("--limit", type=int)
    p.add_argument("--json", action="store_true", help="one JSON object per line")
    p.add_argument("-v", "--verbose", action="store_true", help="headers and JSON bodies")
    p.add_argument("--show-secrets", action="store_true", help="do not mask bearer tokens")
    p.set_defaults(func=cmd_requests)

    p = sub.add_parser("send-message", help="put a message into the agent's inbox")
    p.add_argument("text")
    p.add_argument("--attach", action="append", default=[], metavar="FILE")
    p.add_argument("--sender-type", default="user")
    p.add_argument("--sender-id", default="usr_dev")
    p.add_argument("--skill", help="skill name to invoke")
    p.add_argument("--skill-prompt")
    p.set_defaults(func=cmd_send_message)

    p = sub.add_parser("command", help="queue a remote command")
    p.add_argument("kind")
    p.add_argument("--payload", type=lambda t: parse_json(t, "--payload"), default=None)
    p.add_argument("--id")
    p.set_defaults(func=lambda d, a: show(d.command(a.kind, a.payload, a.id, agent=a.agent)))

    p = sub.add_parser("notify", help="queue an in-turn notification")
    p.add_argument("text")
    p.add_argument("--once", action="store_true")
    p.set_defaults(func=lambda d, a: show(d.notify(a.text, once=a.once, agent=a.agent)))

    p = sub.add_parser("config", help="show or change the agent configuration")
    p.add_argument("--set", metavar="FILE", help="replace with this JSON file")
    p.add_argument("--merge", metavar="JSON", help="merge these top-level keys")
    p.add_argument("--version", help="config_version to use instead of the next number")
    p.set_defaults(func=cmd_config)

    p = sub.add_parser("desired", help="set desired_config_version (none: absent)")
    p.add_argument("version")
    p.set_defaults(func=lambda d, a: show(d.set_desired_config_version(
        None if a.version == "none" else a.version, agent=a.agent)))

    p = sub.add_parser("invite", help="accept an invite code")
    p.add_argument("code")
    p.add_argument("--max-uses", type=int)
    p.set_defaults(func=lambda d, a: show(d.add_invite(a.code, a.max_uses)))

    p = sub.add_parser("create-agent", help="create an agent (prints its token)")
    p.add_argument("--token")
    p.add_argument("--id")
    p.add_argument("--name", default="dev-agent")
    p.set_defaults(func=lambda d, a: show(d.create_agent(a.token, a.id, a.name)))

    p = sub.add_parser("lease", help="show, take (for another holder), give-back or expire the lease")
    p.add_argument("action", nargs="?", default="show", choices=["show", "take", "give-back", "expire"])
    p.add_argument("--holder", default="other@dev")
    p.add_argument("--ttl", type=float, default=3600)
    p.set_defaults(func=cmd_lease)

    p = sub.add_parser("fail", help="make matching requests fail")
    p.add_argument("method", help="GET, POST, ... or *")
    p.add_argument("path", help="glob pattern such as /api/v1/agent/inbox*")
    p.add_argument("status", type=int, nargs="?")
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--drop", action="store_true", help="close the connection without an answer")
    p.add_argument("--times", type=int, default=1, help="how many requests (default 1)")
    p.add_argument("--always", action="store_true")
    p.add_argument("--probability", type=float)
    p.add_argument("--seed", type=int)
    p.add_argument("--skip", type=int, default=0, help="let this many matching requests pass first")
    p.add_argument("--body", help="response body text")
    p.add_argument("--regex", action="store_true", help="path is a regular expression")
    p.set_defaults(func=cmd_fail)

    p = sub.add_parser("mcp-answer", help="queue an answer for the next ask_user call")
    p.add_argument("--text")
    p.add_argument("--is-error", action="store_true")
    p.add_argument("--rpc-error", type=int, metavar="CODE")
    p.add_argument("--http-status", type=int)
    p.add_argument("--reply", help="user reply put into the inbox after a successful call")
    p.add_argument("--style", choices=["json", "sse"])
    p.set_defaults(func=cmd_mcp_answer)

    p = sub.add_parser("mcp-settings", help="answer_style json|sse, session_header, sse_preamble")
    p.add_argument("--answer-style", choices=["json", "sse"])
    p.add_argument("--session-header", choices=["on", "off"])
    p.add_argument("--sse-preamble", choices=["on", "off"])
    p.set_defaults(func=lambda d, a: show(d.mcp_settings(**{k: v for k, v in {
        "answer_style": a.answer_style,
        "session_header": None if a.session_header is None else a.session_header == "on",
        "sse_preamble": None if a.sse_preamble is None else a.sse_preamble == "on"}.items() if v is not None})))

    p = sub.add_parser("events", help="runtime events the runner posted")
    p.add_argument("--kind", choices=["assistant", "tool", "compact"])
    p.set_defaults(func=lambda d, a: show(d.events(kind=a.kind, agent=a.agent)))

    for ext in EXTENSIONS:
        ext.add_parsers(sub)
    return ap


def main(argv=None):
    args = build_parser().parse_args(argv)
    if not args.url:
        sys.exit("give --url or set PELORIN_DEV_URL")
    try:
        args.func(DevControl(args.url), args)
    except DevControlError as e:
        sys.exit(f"control API error {e.status}: {e.body}")


if __name__ == "__main__":
    main()
