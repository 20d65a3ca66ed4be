#!/usr/bin/python3
"""Development stand-in for the Quandrel CLI: speaks stream-json on stdin/stdout, does small real
work (lists the working directory through a tool call) and plays scripted failure scenarios.
See README.md next to this file."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quandrel_dev import args, config, control, scenarios, startup  # noqa: E402
from quandrel_dev.runtime import Runtime  # noqa: E402
from quandrel_dev.wire import DevLog, Output, stderr  # noqa: E402


def print_version(active):
    version = scenarios.setting("QUANDREL_DEV_VERSION")
    if "version_hang" in active:
        time.sleep(active.number("version_hang"))
    sys.stdout.write(f"quandrel {version} (development stand-in)\n")
    sys.stdout.flush()
    return active.integer("version_fail") if "version_fail" in active else 0


def main(argv):
    log = DevLog(scenarios.setting("QUANDREL_DEV_LOG"))
    try:
        active = scenarios.Active(scenarios.from_env())
        opts = args.parse(argv)
    except (scenarios.UnknownScenario, args.ArgError) as e:
        kind = "unknown scenario" if isinstance(e, scenarios.UnknownScenario) else "usage"
        stderr(f"quandrel-dev: {kind}: {e}")
        log.record("usage_error", argv=argv, error=f"{kind}: {e}")
        return 2
    if opts["version"]:
        log.record("version", argv=argv)
        return print_version(active)
    try:
        args.check_session_args(opts)
    except args.ArgError as e:
        stderr(f"quandrel-dev: usage: {e}")
        log.record("usage_error", argv=argv, error=str(e))
        return 2
    if "ignore_sigterm" in active:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, lambda *_: os._exit(130))
    out = Output()
    out.crlf = "crlf" in active
    loaded = config.Loaded(opts["workdir"], opts["disallowed_tools"], "no_team_tools" in active)
    log.record("start", argv=argv, cwd=os.getcwd(), ppid=os.getppid(), pgid=os.getpgid(0),
               env={k: v for k, v in os.environ.items() if k.startswith("QUANDREL_")},
               env_names=sorted(os.environ), options=opts, config=loaded.summary())
    rt = Runtime(opts, out, log, loaded, active.values, scenarios.setting("QUANDREL_DEV_VERSION"))
    out.on_broken = lambda: log.record("stdout_closed")
    ready = startup.run(rt)
    if "garbage" in active:  # after the handshake: a line of garbage follows every event
        out.garbage.set()
    control.Reader(rt, ready).run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
