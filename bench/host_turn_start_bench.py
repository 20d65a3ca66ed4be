#!/usr/bin/python3
"""The runner's own time at the start of a turn, read off its system calls.

Two intervals per turn, on the thread that runs the turn:
  inbox -> registration: from the end of the last read of the inbox answer that delivered the
      item (the last byte of the response received) to the start of the send of the turn
      registration request (its first byte);
  registration -> message: from the end of the last read of the registration answer to the
      start of the write of the user message to the CLI's standard input.
Both lie between two system calls of the runner, so the control plane's service time and the
CLI's are outside them. The calls are recorded by `perf record` on the raw system-call
tracepoints of the runner (no stop of the traced process, unlike strace); what tracing costs
is measured in the same run (`perf bench syscall basic` plain and traced, alternated) and
printed as a bound: calls inside the interval plus one, times the cost of one traced call.

Against the development control plane and the stamping CLI (bench/host_stamp_cli.py), which
also gives the plane's view for context: inbox answer sent by the plane -> user message read
by the CLI.

    taskset -c 7,8 /usr/bin/python3 bench/host_turn_start_bench.py --binary NEW [--reference OLD]
        [--rounds 4] [--turns 25] [--runner-cpu 8] [--profile]

Sharing its CPUs with the control plane (a Python process that runs while the runner waits for
its answers) leaves the runner's caches cold; --runner-cpu keeps the runner and its CLI on a CPU
of their own, as on a host whose control plane is elsewhere.

With --reference both runners run side by side (one control plane each), their rounds alternate
(each side first in every other round) and the ratio reference/new of the round medians is
printed per pair. Needs root, or perf_event_paranoid low enough for tracepoints.
"""
import argparse
import collections
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "peers" / "control_plane"))
from client import DevServer  # noqa: E402
from host_footprint import TOKEN, cli_pid, start_runner, stop  # noqa: E402

# x86_64 numbers of the calls worth naming in the profile of an interval.
SYSCALLS = {
    0: "read", 1: "write", 3: "close", 7: "poll", 9: "mmap", 10: "mprotect", 11: "munmap",
    12: "brk", 14: "rt_sigprocmask", 20: "writev", 24: "sched_yield", 25: "mremap", 28: "madvise",
    39: "getpid", 41: "socket", 42: "connect", 44: "sendto", 45: "recvfrom", 46: "sendmsg",
    47: "recvmsg", 51: "getsockname", 52: "getpeername", 54: "setsockopt", 55: "getsockopt",
    72: "fcntl", 74: "fsync", 75: "fdatasync", 82: "rename", 186: "gettid", 202: "futex",
    228: "clock_gettime", 230: "clock_nanosleep", 232: "epoll_wait", 257: "openat",
    262: "newfstatat", 271: "ppoll", 281: "epoll_pwait", 290: "eventfd2", 293: "pipe2",
    316: "renameat2", 318: "getrandom", 332: "statx",
}
READ, WRITE, SENDTO, RECVFROM = 0, 1, 44, 45
EVENTS = "raw_syscalls:sys_enter,raw_syscalls:sys_exit"
# Also the thread's switches off the CPU: an interval with one holds some other task's time.
RECORDED = EVENTS + ",sched:sched_switch"


def name(nr):
    return SYSCALLS.get(nr, f"nr{nr}")


def pipe_fd(pid, target):
    """The runner's descriptor open on the same pipe as `target` (a /proc link text)."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return int(fd)
        except OSError:
            pass
    return None


def parse(script_text):
    """perf script lines -> {tid: [(t, "enter"|"exit"|"switch", nr, args-or-ret-or-state)]}, in
    time order."""
    out = collections.defaultdict(list)
    for line in script_text.splitlines():
        parts = line.split(None, 3)
        if len(parts) < 4 or not parts[0].isdigit():
            continue
        tid, t, event, rest = int(parts[0]), float(parts[1].rstrip(":")), parts[2], parts[3]
        if event.startswith("sched:sched_switch"):
            state = rest.split("prev_state=", 1)[1].split()[0] if "prev_state=" in rest else "?"
            out[tid].append((t, "switch", 0, state))
            continue
        fields = rest.split()  # "NR 44 (a, b, ...)" or "NR 44 = 360"
        if len(fields) < 2 or fields[0] != "NR":
            continue
        nr = int(fields[1])
        if event.endswith("sys_enter:"):
            args = [int(a, 16) for a in rest.split("(", 1)[1].rstrip(")").split(",")] if "(" in rest else []
            out[tid].append((t, "enter", nr, args))
        elif event.endswith("sys_exit:"):
            out[tid].append((t, "exit", nr, int(fields[3]) if len(fields) > 3 else 0))
    return out


def turn_starts(calls, stdin_fd):
    """Per user-message write on this thread: the two intervals (seconds) and the calls inside."""
    found = []
    for i, (t, kind, nr, args) in enumerate(calls):
        if kind != "enter" or nr != WRITE or not args or args[0] != stdin_fd:
            continue
        # Backwards from the write: the registration's answer, its request, the inbox answer.
        reg_answer = reg_send = inbox_answer = None
        j = i - 1
        while j >= 0 and reg_send is None:
            tj, kj, nj, aj = calls[j]
            if kj == "exit" and nj == RECVFROM and aj > 0 and reg_answer is None:
                reg_answer = j
            if kj == "enter" and nj == SENDTO:
                reg_send = j
            j -= 1
        while j >= 0 and inbox_answer is None:
            tj, kj, nj, aj = calls[j]
            if kj == "enter" and nj == SENDTO:
                break  # a request without an answer read: not a turn start
            if kj == "exit" and nj == RECVFROM and aj > 0:
                inbox_answer = j
            j -= 1
        if reg_answer is None or reg_send is None or inbox_answer is None or reg_answer < reg_send:
            continue

        def inside(a, b):
            return [name(calls[k][2]) for k in range(a + 1, b) if calls[k][1] == "enter"]

        def switches(a, b):
            return sum(calls[k][1] == "switch" for k in range(a + 1, b))

        found.append({
            "inbox_to_registration": calls[reg_send][0] - calls[inbox_answer][0],
            "registration_to_message": t - calls[reg_answer][0],
            "calls_inbox_to_registration": inside(inbox_answer, reg_send),
            "calls_registration_to_message": inside(reg_answer, i),
            "switches_inbox_to_registration": switches(inbox_answer, reg_send),
            "switches_registration_to_message": switches(reg_answer, i),
            "windows": {"inbox_to_registration": (calls[inbox_answer][0], calls[reg_send][0]),
                        "registration_to_message": (calls[reg_answer][0], t)},
        })
    return found


def samples_inside(data, starts):
    """The CPU samples (their call chains, innermost first) taken on a turn's thread inside one
    of its two intervals: [(interval, [symbol, ...])]."""
    text = subprocess.run(["perf", "script", "-i", str(data), "-F", "tid,time,event,ip,sym", "--ns"],
                          capture_output=True, text=True).stdout
    windows = [(s["tid"], key, w) for s in starts for key, w in s["windows"].items()]
    out, head, frames = [], None, []

    def flush():
        if head is None:
            return
        tid, t = head
        for wtid, key, (a, b) in windows:
            if wtid == tid and a <= t <= b:
                out.append((key, frames))
                return

    for line in text.splitlines():
        if not line.strip():
            continue
        if not line.startswith((" ", "\t")):
            flush()
            parts = line.split()
            head, frames = None, []
            if len(parts) >= 3 and parts[0].isdigit() and parts[2].startswith("cpu-clock"):
                head = (int(parts[0]), float(parts[1].rstrip(":")))
        else:
            sym = line.split(None, 1)[1] if len(line.split(None, 1)) > 1 else "?"
            frames.append(short(sym.rsplit(" (", 1)[0].split("+0x")[0]))
    flush()
    return out


def short(symbol):
    """A symbol without its template arguments and ABI tags."""
    out, depth = [], 0
    for ch in symbol.replace("[abi:cxx11]", ""):
        depth += ch == "<"
        if depth == 0:
            out.append(ch)
        depth -= ch == ">" and depth > 0
    return "".join(out).replace("nlohmann::json_abi_v3_11_2::", "nlohmann::")


def profile_report(samples, top=25):
    """Per interval: samples, the functions they were in (self) and the functions on their
    call chains (inclusive), as shares of the interval's samples."""
    report = {}
    for key in ("inbox_to_registration", "registration_to_message"):
        mine = [f for k, f in samples if k == key]
        if not mine:
            continue
        own = collections.Counter(f[0] if f else "?" for f in mine)
        incl = collections.Counter(x for f in mine for x in set(f))
        report[key] = {
            "samples": len(mine),
            "self": {k: round(v / len(mine), 3) for k, v in own.most_common(top)},
            "inclusive": {k: round(v / len(mine), 3) for k, v in incl.most_common(top * 2)},
        }
    return report


class Side:
    def __init__(self, label, binary, extra, runner_cpu=None):
        self.label = label
        self.work = pathlib.Path(tempfile.mkdtemp(prefix=f"pelorin-turnstart-{label}."))
        self.stamps = self.work / "stamps.jsonl"
        self.srv = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_bench"]).start()
        self.dev = self.srv.control
        mine = os.sched_getaffinity(0)
        if runner_cpu is not None:
            os.sched_setaffinity(0, {runner_cpu})  # inherited by the runner and its threads
        try:
            self.proc = start_runner(binary, self.srv.url, self.work, self.stamps, extra)
        finally:
            os.sched_setaffinity(0, mine)
        marker = self.work / "w" / ".pelorin" / "quandrel-runtime.json"
        self.dev.wait_for(marker.exists, what="the session's runtime marker")
        time.sleep(2)  # settle: the session's first events, heartbeats
        cli = cli_pid(self.work)
        self.stdin_fd = pipe_fd(self.proc.pid, os.readlink(f"/proc/{cli}/fd/0"))
        if self.stdin_fd is None:
            sys.exit(f"{label}: the runner holds no descriptor on the CLI's standard input")
        self.n = 0

    def round(self, turns, profile=None):
        data = self.work / f"perf-{self.n}.data"
        events = ["-e", RECORDED]
        if profile is not None:
            # Every recorded event gets a call chain, which costs more than a system call: only
            # the calls that bound the intervals are recorded then.
            bounds = " || ".join(f"id == {nr}" for nr in (WRITE, SENDTO, RECVFROM))
            events = ["-e", "raw_syscalls:sys_enter", "--filter", bounds, "-e", "raw_syscalls:sys_exit",
                      "--filter", bounds, "-e", "sched:sched_switch",
                      "-e", "cpu-clock", "-c", "10000", "--call-graph", "dwarf,8192"]
        perf = subprocess.Popen(["perf", "record", "-q", "-o", str(data), *events,
                                 "-p", str(self.proc.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)  # attached to every thread
        plane = []
        for i in range(turns):
            self.n += 1
            seq = self.dev.requests(limit=1)[-1]["seq"]
            before = len(self.dev.messages())
            self.dev.send_message(f"turn start probe {self.n}")
            self.dev.wait_for(lambda: len(self.dev.messages()) > before, what="reply", interval=0.01)
            self.dev.wait_for(lambda: all(x["status"] == "done" for x in self.dev.inbox()),
                              what="done", interval=0.01)
            reqs = self.dev.requests(since=seq, path="/api/v1/agent/")
            user = [json.loads(x)["t"] for x in self.stamps.read_text().splitlines()
                    if json.loads(x)["event"] == "user"][-1]
            post = next(q for q in reqs if q["method"] == "POST" and q["path"].endswith("/agent/turns"))
            fetch = [q for q in reqs if q["method"] == "GET" and q["path"].endswith("/agent/inbox")
                     and q["seq"] < post["seq"]][-1]
            plane.append(user - fetch["at"])
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
        script = subprocess.run(["perf", "script", "-i", str(data), "-F", "tid,time,event,trace", "--ns"],
                                capture_output=True, text=True, check=True).stdout
        starts = []
        for tid, calls in parse(script).items():
            for s in turn_starts(calls, self.stdin_fd):
                s["tid"] = tid
                starts.append(s)
        if profile is not None:
            profile.extend(samples_inside(data, starts))
        data.unlink()
        if len(starts) != turns:
            # perf drops records when it cannot keep up (heavy sampling, a loaded machine).
            print(f"{self.label}: {len(starts)} turn starts found in the trace for {turns} turns",
                  file=sys.stderr, flush=True)
            if len(starts) < turns * 0.9:
                sys.exit(1)
        return starts, plane

    def close(self):
        if self.proc.poll() is None:
            stop(self.proc)
        self.srv.stop()


def traced_call_cost(rounds=3, loops=200000):
    """Seconds that recording adds to one system call: perf bench syscall basic, plain and
    traced, alternated; the median of the per-round differences."""
    def per_op(cmd):
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        return float(next(x for x in out.splitlines() if "usecs/op" in x).split()[0]) * 1e-6

    bench = ["perf", "bench", "syscall", "basic", "-l", str(loops)]
    diffs = []
    with tempfile.TemporaryDirectory() as d:
        for i in range(rounds):
            traced_cmd = ["perf", "record", "-q", "-o", f"{d}/b.data", "-e", EVENTS, "--", *bench]
            order = [bench, traced_cmd] if i % 2 == 0 else [traced_cmd, bench]
            got = {tuple(c): per_op(c) for c in order}
            diffs.append(got[tuple(traced_cmd)] - got[tuple(bench)])
    return statistics.median(diffs)


def us(x):
    return round(x * 1e6, 1)


def summary(starts, plane, cost):
    out = {}
    for key in ("inbox_to_registration", "registration_to_message"):
        xs = [s[key] for s in starts]
        calls = [len(s["calls_" + key]) for s in starts]
        kinds = collections.Counter(c for s in starts for c in s["calls_" + key])
        whole = [s[key] for s in starts if s["switches_" + key] == 0]
        out[key + "_us"] = {
            "median": us(statistics.median(xs)),
            # The turns whose thread left the CPU inside the interval, and the median of the others.
            "turns_switched_out": len(xs) - len(whole),
            "median_on_cpu_throughout": us(statistics.median(whole)) if whole else None,
            "p10": us(sorted(xs)[len(xs) // 10]),
            "p90": us(sorted(xs)[len(xs) * 9 // 10]),
            # Calls inside the interval (each traced), and what tracing may have added.
            "calls_median": statistics.median(calls),
            "calls_per_turn": {k: round(v / len(starts), 2) for k, v in kinds.most_common()},
            "tracing_bound": us((statistics.median(calls) + 1) * cost),
        }
    out["plane_inbox_answer_to_cli_read_ms_median"] = round(statistics.median(plane) * 1e3, 3)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build" / "bench" / "pelorin-runner-client"))
    ap.add_argument("--reference", help="a second runner binary (e.g. main), rounds alternated")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--turns", type=int, default=25, help="turns per round and side")
    ap.add_argument("--runner-arg", action="append", default=[], help="one more argument for both runners")
    ap.add_argument("--runner-cpu", type=int,
                    help="run each runner (and the CLI it starts) on this CPU alone, and the control "
                    "planes, perf and this script on the others of this process's CPUs")
    ap.add_argument("--profile", action="store_true",
                    help="also sample the CPU (every 10 us, with call chains) and print where the samples "
                    "inside the two intervals were; the intervals then include the sampling's cost")
    args = ap.parse_args()
    if args.runner_cpu is not None:
        others = os.sched_getaffinity(0) - {args.runner_cpu}
        if args.runner_cpu not in os.sched_getaffinity(0) or not others:
            sys.exit("--runner-cpu: one of this process's CPUs, with at least one other left")
        os.sched_setaffinity(0, others)
    sides = [("new", args.binary)] + ([("reference", args.reference)] if args.reference else [])
    extra = ["--heartbeat-interval", "5", "--poll-interval", "0.5", "--lease-interval", "5", *args.runner_arg]
    runners = {}
    starts = {label: [] for label, _ in sides}
    plane = {label: [] for label, _ in sides}
    pairs = {"inbox_to_registration": [], "registration_to_message": []}
    profiles = {label: [] for label, _ in sides}
    try:
        for label, binary in sides:
            runners[label] = Side(label, binary, extra, args.runner_cpu)
        for r in range(args.rounds):
            order = sides if r % 2 == 0 else sides[::-1]
            this = {}
            for label, _ in order:
                got, p = runners[label].round(args.turns, profiles[label] if args.profile else None)
                starts[label] += got
                plane[label] += p
                this[label] = got
                print(label, f"round {r}",
                      " ".join(f"{k} median {us(statistics.median(s[k] for s in got))} us"
                               for k in pairs), flush=True)
            if len(this) == 2:
                for k in pairs:
                    pairs[k].append(statistics.median(s[k] for s in this["reference"]) /
                                    statistics.median(s[k] for s in this["new"]))
    finally:
        for side in runners.values():
            side.close()
    cost = traced_call_cost()
    report = {"traced_call_cost_us": round(cost * 1e6, 3), "turns_per_side": args.rounds * args.turns}
    for label, _ in sides:
        report[label] = summary(starts[label], plane[label], cost)
        if args.profile:
            report[label]["profile"] = profile_report(profiles[label])
    if args.reference:
        report["speedup_reference_over_new_per_pair"] = {k: [round(x, 2) for x in v] for k, v in pairs.items()}
        report["speedup_median"] = {k: round(statistics.median(v), 2) for k, v in pairs.items()}
    print(json.dumps(report, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
