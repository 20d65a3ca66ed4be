#!/usr/bin/python3
"""Agent CLI turns per delivery while every reply post is answered 503: each run of the item
ends with its reply given up (after the report retries), the item comes back, and the runner
runs it again. With the pause after a given-up item (5 s, doubling up to 5 minutes) the runs
thin out; without it the agent repeats the turn (and its tools) over and over.

One development control plane and one runner per build, all side by side for the same
minutes (so the builds share the machine's load): one message is sent, every
`/api/v1/agent/messages` post is answered 503, a `status` command is queued every 30 s.

Reports per build: CLI turns of the delivery (from the development CLI's own log), turn
registrations, the seconds between successive runs, agent heartbeats, lease renewals and
runner heartbeats received, commands acknowledged, and whether the runner stayed up.

    /usr/bin/python3 bench/host_rerun_pause.py --minutes 10 \\
        --binary new=build/dev/pelorin-runner-client --binary old=/path/to/older/pelorin-runner-client
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers" / "control_plane"))
from client import DevServer  # noqa: E402

QUANDREL = str(ROOT / "tests" / "peers" / "quandrel" / "quandrel.py")
TOKEN = "pa_" + "pauseagent" + "0" * 22
# The shortest intervals the runner accepts: the lease comes back soonest after a give-up.
FAST = ["--heartbeat-interval", "5", "--poll-interval", "0.5", "--lease-interval", "5"]


class Subject:
    def __init__(self, name, binary, work):
        self.name, self.binary, self.work = name, binary, work
        self.srv = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_pause"]).start()
        self.dev = self.srv.control
        self.cli_log = work / "quandrel-dev.log"
        self.log_path = work / "runner.log"
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PELORIN_", "QUANDREL_"))}
        env["HOME"] = str(work)
        env["QUANDREL_DEV_LOG"] = str(self.cli_log)
        self.proc = subprocess.Popen(
            [binary, "--api-url", self.srv.url, "--agent-token", TOKEN, "--workdir", str(work / "w"),
             "--quandrel-bin", QUANDREL, *FAST],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.log_path, "wb"))
        self.delivery = None
        self.commands = 0

    def wait_started(self):
        deadline = time.monotonic() + 30
        while 'msg="Runner 已启动"' not in self.log_path.read_text(errors="replace"):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                sys.exit(f"{self.name}: runner did not start:\n" + self.log_path.read_text(errors="replace"))
            time.sleep(0.1)

    def begin(self):
        self.dev.fail("POST", "/api/v1/agent/messages", status=503)
        self.delivery = self.dev.send_message("pause bench item")["delivery_id"]

    def command(self):
        self.commands += 1
        self.dev.command("status", cmd_id=f"c_status_{self.commands}")

    def result(self, minutes):
        runs = []
        if self.cli_log.exists():
            for line in self.cli_log.read_text().splitlines():
                rec = json.loads(line)
                if rec.get("kind") == "turn_start" and "pause bench item" in rec.get("text", ""):
                    runs.append(rec.get("at") or rec.get("time"))
        turns = [t for t in self.dev.turns() if t["delivery_id"] == self.delivery]
        gaps = []
        if runs and all(isinstance(r, (int, float)) for r in runs):
            gaps = [round(b - a, 1) for a, b in zip(runs, runs[1:])]
        return {
            "build": self.name, "minutes": minutes, "cli_turns": len(runs), "turn_registrations": len(turns),
            "seconds_between_runs": gaps, "agent_heartbeats": len(self.dev.agent_heartbeats()),
            "lease_renewals": len(self.dev.requests(path="/api/v1/agent/lease", method="POST")),
            "runner_heartbeats": len(self.dev.heartbeats()),
            "commands_acked": f"{len(self.dev.acks())}/{self.commands}",
            "runner_up": self.proc.poll() is None,
        }

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--binary", action="append", metavar="NAME=PATH",
                    help="a build to measure (repeatable); default: new=build/dev/pelorin-runner-client")
    args = ap.parse_args()
    builds = args.binary or [f"new={ROOT / 'build' / 'dev' / 'pelorin-runner-client'}"]
    top = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-rerun-pause."))
    subjects = []
    try:
        for spec in builds:
            name, _, path = spec.partition("=")
            (top / name).mkdir()
            subjects.append(Subject(name, path, top / name))
        for s in subjects:
            s.wait_started()
        for s in subjects:
            s.begin()
        start = time.monotonic()
        next_command = start
        while time.monotonic() - start < args.minutes * 60:
            if time.monotonic() >= next_command:
                for s in subjects:
                    s.command()
                next_command += 30
            time.sleep(1)
        results = [s.result(args.minutes) for s in subjects]
    finally:
        for s in subjects:
            s.close()
    for r in results:
        print(json.dumps(r, ensure_ascii=False))
    print(f"work directory: {top}")


if __name__ == "__main__":
    main()
