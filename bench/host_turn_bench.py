#!/usr/bin/python3
"""Whole turns through the real runner against the development control plane, beside `jq -c .`
reading the same stream in the same round.
Memory: the peak of each round beside its idle figure and the stream's largest event.

The agent CLI (host_replay_cli.sh) answers each message with a stream written by
`session_stream_bench write`; the turn is timed from the CLI receiving the user message to the
reply arriving at the control plane. Per stream and round: the runner's time and CPU, its
threads' voluntary context switches (`switches`: waits) and involuntary ones (`preempted`), jq's
time and CPU, their ratio; the runner's resident memory before the turn (idle) and its peak during it
(VmHWM, reset before each turn), the events the control plane received, and the drop records
and bytes the runner logged.

    /usr/bin/python3 bench/host_turn_bench.py --streams DIR [--binary B] [--reference OLD]
        [--rounds 3] [--kinds small,big,mixed] [--settle 5] [--runner-arg=ARG ...]

With --reference, both runners run side by side (one control plane each) and their rounds alternate;
beside each jq ratio the events the runner dropped are printed.
"""
import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers" / "control_plane"))
from client import DevServer  # noqa: E402

CLI = str(ROOT / "bench" / "host_replay_cli.sh")
TOKEN = "pa_" + "benchagent" + "0" * 22
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    """Voluntary and involuntary context switches summed over the process's threads."""
    vol = invol = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            text = (task / "status").read_text()
        except OSError:
            continue  # the thread ended
        for line in text.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                vol += int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                invol += int(line.split()[1])
    return vol, invol


def count_lines(path):
    """The stream's line count and its longest line in bytes."""
    n, longest, current = 0, 0, 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            n += chunk.count(b"\n")
            parts = chunk.split(b"\n")
            current += len(parts[0])
            for part in parts[1:]:
                longest = max(longest, current)
                current = len(part)
    return n, max(longest, current)


def run_jq(path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    with open(path, "rb") as f:
        subprocess.run(["jq", "-c", "."], stdin=f, stdout=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


class Runner:
    def __init__(self, binary, work, settle=0.0, extra=()):
        self.settle = settle
        self.srv = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_bench"]).start()
        self.dev = self.srv.control
        self.work = work
        self.link = work / "stream.jsonl"
        self.stamps = work / "stamps.txt"
        self.log = work / "runner.log"
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PELORIN_", "QUANDREL_"))}
        env.update(HOME=str(work), REPLAY_FILE=str(self.link), REPLAY_STAMPS=str(self.stamps))
        self.proc = subprocess.Popen(
            [binary, "--api-url", self.srv.url, "--agent-token", TOKEN, "--workdir", str(work / "w"),
             "--quandrel-bin", CLI, *extra],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.log, "wb"))
        deadline = time.monotonic() + 30
        while 'msg="Runner 已启动"' not in self.log.read_text(errors="replace"):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                sys.exit("runner did not start:\n" + self.log.read_text(errors="replace"))
            time.sleep(0.05)
        time.sleep(3)  # settle: first lease, heartbeats

    def turn(self, stream):
        if self.link.exists() or self.link.is_symlink():
            self.link.unlink()
        self.link.symlink_to(stream)
        self.dev.clear_requests()
        pid = self.proc.pid
        idle = status_kib(pid, "VmRSS")
        idle_anon = status_kib(pid, "RssAnon")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets the peak (VmHWM) to the current figure
        log0 = self.log.stat().st_size
        before = len(self.dev.messages())
        c0 = cpu_seconds(pid)
        s0 = context_switches(pid)
        self.dev.send_message("go")
        self.dev.wait_for(lambda: len(self.dev.messages()) > before, timeout=600, interval=0.02, what="reply")
        c1 = cpu_seconds(pid)
        s1 = context_switches(pid)
        peak = status_kib(pid, "VmHWM")
        user = float(self.stamps.read_text().split()[-1])
        reply = [r for r in self.dev.requests(path="/api/v1/agent/messages") if r["method"] == "POST"][-1]
        posted = len(self.dev.requests(path="/api/v1/agent/events")) + \
            len(self.dev.requests(path="/api/v1/agent/assistant-events")) + \
            len(self.dev.requests(path="/api/v1/agent/compact-events"))
        self.dev.wait_for(lambda: all(x["status"] == "done" for x in self.dev.inbox()), what="done")
        after = after_anon = None
        if self.settle > 0:
            time.sleep(self.settle)
            after = status_kib(pid, "VmRSS")
            after_anon = status_kib(pid, "RssAnon")
        with open(self.log, "rb") as f:
            f.seek(log0)
            logged = f.read()
        drops = [line for line in logged.splitlines() if "运行时事件队列已满".encode() in line]
        return {"wall": reply["at"] - user, "cpu": c1 - c0,
                "switches": s1[0] - s0[0], "preempted": s1[1] - s0[1],
                "idle_kib": idle, "peak_kib": peak,
                "after_kib": after, "idle_anon_kib": idle_anon, "after_anon_kib": after_anon,
                "posted": posted, "drop_records": len(drops), "log_bytes": len(logged),
                "dropped": sum(int(line.split(b"dropped=")[1].split()[0]) for line in drops
                               if b"dropped=" in line) if drops else 0}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(40)
        self.srv.stop()


def summary(rounds, events, largest):
    ratios = [r["ratio"] for r in rounds]
    out = {
        "ratio_per_round": [round(x, 2) for x in ratios],
        "ratio_median": round(statistics.median(ratios), 2),
        # Beside the ratio: a turn that dropped events did less work than jq.
        "dropped_per_round": [r["dropped"] for r in rounds],
        "runner_cpu_us_per_event_median": round(statistics.median(r["cpu"] for r in rounds) / events * 1e6, 3),
        "jq_cpu_us_per_event_median": round(statistics.median(r["jq_cpu"] for r in rounds) / events * 1e6, 3),
        "idle_rss_mib": round(statistics.median(r["idle_kib"] for r in rounds) / 1024, 1),
        "peak_rss_mib_max": round(max(r["peak_kib"] for r in rounds) / 1024, 1),
        # Each round's peak beyond the idle figure before the first turn and the largest
        # event (the bound asks for at most 16 MiB).
        "peak_beyond_idle_and_largest_mib_per_round": [
            round((r["peak_kib"] - rounds[0]["idle_kib"]) / 1024 - largest / (1 << 20), 1) for r in rounds],
        "events_posted_median": statistics.median(r["posted"] for r in rounds),
        "drop_records_max": max(r["drop_records"] for r in rounds),
        "log_bytes_max": max(r["log_bytes"] for r in rounds),
    }
    if rounds[0]["after_kib"] is not None:
        # Resident memory some seconds after each turn, against the figure before it.
        out["after_minus_idle_mib_per_round"] = [
            round((r["after_kib"] - r["idle_kib"]) / 1024, 2) for r in rounds]
        # The same for the process's own memory alone (RssAnon): the executable's pages, which
        # a quiet runner releases and a turn faults back in, do not count here.
        out["after_minus_idle_anon_mib_per_round"] = [
            round((r["after_anon_kib"] - r["idle_anon_kib"]) / 1024, 2) for r in rounds]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build" / "bench" / "pelorin-runner-client"))
    ap.add_argument("--reference", help="a second runner binary (e.g. the old build), its rounds "
                    "alternated with --binary's and compared pair by pair")
    ap.add_argument("--streams", required=True, help="a directory written by session_stream_bench write")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--kinds", default="small,big,mixed")
    ap.add_argument("--settle", type=float, default=5.0,
                    help="seconds after each turn before its resident memory is read again (0: not read)")
    ap.add_argument("--runner-arg", action="append", default=[],
                    help="one more argument for both runners, e.g. --runner-arg=--status-addr "
                    "--runner-arg=127.0.0.2:0 (the status endpoint watches the loops' progress)")
    args = ap.parse_args()
    sides = [("new", args.binary)] + ([("reference", args.reference)] if args.reference else [])
    report = {}
    for kind in args.kinds.split(","):
        stream = pathlib.Path(args.streams) / f"{kind}.jsonl"
        events, largest = count_lines(stream)
        runners = {}
        rounds = {name: [] for name, _ in sides}
        pairs = []
        try:
            for name, binary in sides:
                work = pathlib.Path(tempfile.mkdtemp(prefix=f"pelorin-turnbench-{name}."))
                runners[name] = Runner(binary, work, args.settle, args.runner_arg)
            for i in range(args.rounds):
                # Alternated order: each side goes first in every other round.
                order = sides if i % 2 == 0 else sides[::-1]
                this = {}
                for name, _ in order:
                    t = runners[name].turn(stream)
                    t["jq_wall"], t["jq_cpu"] = run_jq(stream)
                    t["ratio"] = t["jq_wall"] / t["wall"]
                    rounds[name].append(t)
                    this[name] = t
                    print(kind, name, f"ratio {t['ratio']:.2f} dropped {t['dropped']}",
                          json.dumps({k: round(v, 3) if isinstance(v, float) else v for k, v in t.items()}),
                          flush=True)
                if len(this) == 2:
                    pairs.append(this["reference"]["wall"] / this["new"]["wall"])
        finally:
            for r in runners.values():
                r.stop()
        report[kind] = {"events": events, "megabytes": round(stream.stat().st_size / 1e6, 1),
                        "largest_event_mib": round(largest / (1 << 20), 2)}
        for name, _ in sides:
            report[kind][name] = summary(rounds[name], events, largest)
        if pairs:
            report[kind]["speedup_new_over_reference_per_pair"] = [round(x, 2) for x in pairs]
            report[kind]["speedup_median"] = round(statistics.median(pairs), 2)
    print(json.dumps(report, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
