#!/usr/bin/python3
"""Development control plane: an independent stand-in for the Pelorin control plane.

Start:  /usr/bin/python3 server.py --host 127.0.0.2 --port 0
Prints one line "listening http://HOST:PORT" when ready; SIGTERM or SIGINT stop it.
Endpoint modules each offer register(app, state); add a module to MODULES to serve more.
"""
import argparse
import asyncio
import json
import logging
import signal
import sys

from aiohttp import web

import checks
import dev_api
from dev_common import loopback_only
import http_agent
import http_runner
import ids
import faults
import idempotency
import mcp
import recorder
import ws_terminal
import ws_workspace
import web_console
from state import DEFAULT_CONFIG, State

MODULES = [http_runner, http_agent, mcp, dev_api, ws_terminal, ws_workspace]


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.2", help="loopback address to listen on (127.0.0.0/8)")
    ap.add_argument("--port", type=int, default=0, help="port, 0 for a free one")
    ap.add_argument("--path-prefix", default="", help="serve the platform API below this path, e.g. /cp")
    ap.add_argument("--invite-code", action="append", default=[], help="accept this invite code (repeatable)")
    ap.add_argument("--invite-max-uses", type=int, default=None, help="uses per invite code (default unlimited)")
    ap.add_argument("--agent-token", help="create an agent with this token (pa_...) at start")
    ap.add_argument("--agent-id", help="id of the agent created at start")
    ap.add_argument("--agent-name", default="dev-agent")
    ap.add_argument("--config", help="JSON file: the agent configuration (settings, skills, mcp, ...)")
    ap.add_argument("--model", help="settings.model of the configuration")
    ap.add_argument("--system-prompt", help="system_prompt of the configuration")
    ap.add_argument("--setting", action="append", default=[], metavar="KEY=JSON",
                    help="server setting, e.g. strict=false (repeatable)")
    ap.add_argument("--web-port", type=int, default=None,
                    help="serve the web console on this port of the same host (0: a free one)")
    ap.add_argument("--verbose", action="store_true", help="log requests to standard error")
    return ap.parse_args(argv)


def build_state(args) -> State:
    config = json.loads(json.dumps(DEFAULT_CONFIG))
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
        if not isinstance(config, dict):
            sys.exit("--config must hold a JSON object")
    if args.model is not None:
        config.setdefault("settings", {})["model"] = args.model
    if args.system_prompt is not None:
        config["system_prompt"] = args.system_prompt
    prefix = args.path_prefix.rstrip("/")
    if prefix and not prefix.startswith("/"):
        prefix = "/" + prefix
    state = State(prefix=prefix, base_config=config)
    for item in args.setting:
        key, _, value = item.partition("=")
        if key not in state.settings:
            sys.exit(f"unknown setting {key!r}")
        state.settings[key] = json.loads(value)
    for code in args.invite_code:
        state.invites[code] = {"uses": 0, "max_uses": args.invite_max_uses}
    if args.agent_token:
        if not ids.is_agent_token(args.agent_token):
            sys.exit("--agent-token must be pa_ followed by at least 16 letters or digits")
        state.add_agent(agent_id=args.agent_id, token=args.agent_token, name=args.agent_name)
    return state


def build_app(state: State) -> web.Application:
    app = web.Application(client_max_size=256 << 20,
                          middlewares=[recorder.make_recorder(), faults.fault_middleware,
                                       idempotency.idempotency_middleware,
                                       checks.error_middleware])
    app["state"] = state
    app["stop_hooks"] = []  # coroutines run before the server stops (close WebSockets)
    for module in MODULES:
        module.register(app, state)
    return app


async def serve(args):
    state = build_state(args)
    app = build_app(state)
    runner = web.AppRunner(app, access_log=logging.getLogger("access") if args.verbose else None,
                           handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, shutdown_timeout=1.0)
    await site.start()
    host, port = site._server.sockets[0].getsockname()[:2]
    print(f"listening http://{args.host}:{port}", flush=True)
    if args.web_port is not None:
        console = web.AppRunner(web_console.build_app(state), handle_signals=False)
        await console.setup()
        console_site = web.TCPSite(console, args.host, args.web_port, shutdown_timeout=1.0)
        await console_site.start()
        app["stop_hooks"].insert(0, lambda: web_console.close_relays(console.app))
        app["stop_hooks"].append(console.cleanup)
        print(f"console http://{args.host}:{console_site._server.sockets[0].getsockname()[1]}/", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for hook in app["stop_hooks"]:
        await hook()
    await runner.cleanup()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    loopback_only(args.host)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING, stream=sys.stderr)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
