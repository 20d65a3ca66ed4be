#!/usr/bin/python3
"""Idle footprint and per-turn latency of the runner host, against the development control
plane and the development agent CLI.

Footprint (default intervals, live session, no work): resident memory of the runner and of
the agent CLI, CPU time per minute, requests per minute, and TCP connections opened per hour
(counted by a relay in front of the control plane).

Latency of the host itself for one turn, per message: inbox item received -> user message
written to the CLI, and result read from the CLI -> reply posted, split at the control-plane
call in between (turn registration, usage report). Reference measured in the same run: one
HTTP round trip of a keep-alive client to the same control plane.

    /usr/bin/python3 bench/host_footprint.py [--binary B] [--window 120] [--turns 30] [--footprint-only] [--smaps]
        [--floor build/bench/bench/idle_floor_bench]

With --floor, the floor program (a bare program with the same libcurl, polling the same control
plane at the runner's intervals) runs through the same window and the runner's resident memory
is reported against it.
"""
import argparse
import http.client
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers" / "control_plane"))
from client import DevServer  # noqa: E402

STAMP_CLI = str(ROOT / "bench" / "host_stamp_cli.py")
QUANDREL = str(ROOT / "tests" / "peers" / "quandrel" / "quandrel.py")
TOKEN = "pa_" + "benchagent" + "0" * 22
TICKS = os.sysconf("SC_CLK_TCK")


class Relay:
    """A TCP relay on 127.0.0.2 that counts the connections it accepts."""

    def __init__(self, target_port):
        self.target = ("127.0.0.2", target_port)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.2", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.sock.accept()
            self.accepted += 1
            up = socket.create_connection(self.target)
            for a, b in ((conn, up), (up, conn)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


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


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def start_runner(binary, url, work, stamp_log, extra=(), cli=STAMP_CLI):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PELORIN_", "QUANDREL_"))}
    env.update(HOME=str(work), HOST_STAMP_LOG=str(stamp_log))
    log = work / "runner.log"
    proc = subprocess.Popen(
        [binary, "--api-url", url, "--agent-token", TOKEN, "--workdir", str(work / "w"),
         "--quandrel-bin", cli, *extra],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
    deadline = time.monotonic() + 30
    while 'msg="Runner 已启动"' not in log.read_text(errors="replace"):
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit("runner did not start:\n" + log.read_text(errors="replace"))
        time.sleep(0.05)
    return proc


def stop(proc):
    proc.terminate()
    proc.wait(40)


def cli_pid(work):
    return json.loads((work / "w" / ".pelorin" / "quandrel-runtime.json").read_text())["pid"]


def tree_rss(pid):
    """RSS of a process and its descendants."""
    total = rss_kib(pid)
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            children = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        total += sum(tree_rss(int(c)) for c in children)
    return total


def resident_by_mapping(pid):
    """Resident KiB per kind of mapping (smaps): the executable's code, its read-only data (the
    file's pages, and the private copies that relocation wrote: RELRO), its writable data, each
    library, the heap (brk and anonymous mappings), thread stacks, and the rest."""
    out = {}
    name, kind = None, None
    stacks = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            # A waiting thread's system call with its stack pointer: "nr a1 .. a6 sp pc".
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
            stacks.add(int(fields[7], 16))
        except (OSError, IndexError, ValueError):
            pass
    exe = os.path.realpath(f"/proc/{pid}/exe")
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                path = head[5] if len(head) > 5 else ""
                perms = head[1]
                if path == exe:
                    name = ("executable code" if "x" in perms else "executable writable data" if "w" in perms
                            else "executable read-only data")
                elif path.startswith("/"):
                    name = os.path.basename(path)
                elif path == "[heap]":
                    name = "heap (brk)"
                elif path == "[stack]":
                    name = "main thread stack"
                elif path:
                    name = path
                else:
                    name = "thread stacks" if any(lo <= sp < hi for sp in stacks) else "anonymous (allocator, TLS, guard)"
            elif head[0] == "Rss:":
                out[name] = out.get(name, 0) + int(head[1])
            elif head[0] == "Anonymous:" and name == "executable read-only data" and int(head[1]):
                # Pages the start-up relocated (RELRO): the runner's own memory, not the file's.
                copies = "executable read-only data, relocated (private copies)"
                out[name] -= int(head[1])
                out[copies] = out.get(copies, 0) + int(head[1])
    return dict(sorted(out.items(), key=lambda kv: -kv[1]))


def footprint(binary, window, smaps=False, floor=None, runner_args=()):
    work = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-footprint."))
    srv = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_bench"]).start()
    try:
        relay = Relay(urllib.parse.urlparse(srv.url).port)
        proc = start_runner(binary, f"http://127.0.0.2:{relay.port}", work, work / "stamps.jsonl",
                            extra=runner_args, cli=QUANDREL)
        floor_proc = None
        if floor:
            floor_proc = subprocess.Popen([floor, srv.url, TOKEN], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(10)  # settle: first lease, heartbeats, pools filled
        dev = srv.control
        r0, c0, t0, a0 = dev.state()["requests"], cpu_seconds(proc.pid), time.monotonic(), relay.accepted
        time.sleep(window)
        r1, c1, t1, a1 = dev.state()["requests"], cpu_seconds(proc.pid), time.monotonic(), relay.accepted
        minutes = (t1 - t0) / 60
        result = {
            "window_seconds": round(t1 - t0, 1),
            "runner_rss_kib": rss_kib(proc.pid),
            # The runner's own memory, apart from the pages of its executable and libraries.
            "runner_rss_anon_kib": status_kib(proc.pid, "RssAnon"),
            "runner_rss_file_kib": status_kib(proc.pid, "RssFile"),
            "agent_cli_rss_kib": tree_rss(cli_pid(work)),
            "runner_cpu_seconds_per_minute": round((c1 - c0) / minutes, 4),
            "requests_per_minute": round((r1 - r0) / minutes, 1),
            "tcp_connections_opened_in_window": a1 - a0,
            "tcp_connections_opened_per_hour": round((a1 - a0) / minutes * 60, 1),
            "tcp_connections_opened_since_start": a1,
            "runner_threads": status_kib(proc.pid, "Threads"),
        }
        if smaps:
            result["runner_resident_kib_by_mapping"] = resident_by_mapping(proc.pid)
        if floor_proc is not None:
            # The floor ran through the same window against the same control plane.
            result["floor_rss_kib"] = rss_kib(floor_proc.pid)
            result["floor_rss_anon_kib"] = status_kib(floor_proc.pid, "RssAnon")
            result["runner_vs_floor_rss"] = round(result["runner_rss_kib"] / result["floor_rss_kib"], 2)
            if smaps:
                result["floor_resident_kib_by_mapping"] = resident_by_mapping(floor_proc.pid)
            stop(floor_proc)
        stop(proc)
        return result
    finally:
        srv.stop()


def median_ms(xs):
    return round(statistics.median(xs) * 1000, 2)


def p90_ms(xs):
    return round(sorted(xs)[int(len(xs) * 0.9) - 1] * 1000, 2)


def latency(binary, turns):
    work = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-latency."))
    stamps = work / "stamps.jsonl"
    srv = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_bench"]).start()
    dev = srv.control
    try:
        proc = start_runner(binary, srv.url, work, stamps,
                            ["--heartbeat-interval", "5", "--poll-interval", "0.5", "--lease-interval", "5"])
        to_user, to_register, to_reply, to_usage = [], [], [], []
        for i in range(turns):
            seq = dev.requests(limit=1)[-1]["seq"]
            before = len(dev.messages())
            dev.send_message(f"latency probe {i}")
            dev.wait_for(lambda: len(dev.messages()) > before, what="reply")
            dev.wait_for(lambda: all(x["status"] == "done" for x in dev.inbox()), what="done")
            reqs = dev.requests(since=seq, path="/api/v1/agent/")
            events = [json.loads(line) for line in stamps.read_text().splitlines()]
            user = [e["t"] for e in events if e["event"] == "user"][-1]
            result = [e["t"] for e in events if e["event"] == "result"][-1]
            turn_post = next(q for q in reqs if q["method"] == "POST" and q["path"].endswith("/agent/turns"))
            # The inbox fetch that delivered the item is the last one before the registration.
            fetch = [q for q in reqs if q["method"] == "GET" and q["path"].endswith("/agent/inbox")
                     and q["seq"] < turn_post["seq"]][-1]
            usage = next(q for q in reqs if q["path"].endswith("/agent/usage"))
            reply = next(q for q in reqs if q["path"].endswith("/agent/messages"))
            to_user.append(user - fetch["at"])
            to_register.append(turn_post["at"] - fetch["at"])
            to_reply.append(reply["at"] - result)
            to_usage.append(usage["at"] - result)
        stop(proc)

        # Reference: one keep-alive HTTP round trip to the same control plane.
        host, port = "127.0.0.2", urllib.parse.urlparse(srv.url).port
        conn = http.client.HTTPConnection(host, port)
        trips = []
        for _ in range(200):
            t = time.monotonic()
            conn.request("POST", "/api/v1/agent/heartbeat", headers={"Authorization": "Bearer " + TOKEN})
            conn.getresponse().read()
            trips.append(time.monotonic() - t)
        conn.close()
        ref = statistics.median(trips)
        return {
            "turns": turns,
            "item_received_to_user_message_written_ms": {"median": median_ms(to_user), "p90": p90_ms(to_user)},
            "  of which inbox fetch to turn registration arriving_ms": median_ms(to_register),
            "result_read_to_reply_posted_ms": {"median": median_ms(to_reply), "p90": p90_ms(to_reply)},
            "  of which result to usage report arriving_ms": median_ms(to_usage),
            "reference_http_round_trip_ms": {"median": round(ref * 1000, 3), "p90": p90_ms(trips)},
            "ratio_item_to_user_vs_round_trip": round(statistics.median(to_user) / ref, 1),
            "ratio_result_to_reply_vs_round_trip": round(statistics.median(to_reply) / ref, 1),
        }
    finally:
        srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build" / "dev" / "pelorin-runner-client"))
    ap.add_argument("--window", type=float, default=120)
    ap.add_argument("--turns", type=int, default=30)
    ap.add_argument("--footprint-only", action="store_true", help="skip the latency turns")
    ap.add_argument("--runner-args", default="",
                    help="more flags for the idle runner, e.g. \"--enable-workspace --enable-terminal\"")
    ap.add_argument("--smaps", action="store_true", help="resident memory per kind of mapping")
    ap.add_argument("--floor", help="bench/idle_floor_bench, run beside the runner in the same window: "
                    "a bare program with the same libcurl polling at the same intervals")
    args = ap.parse_args()
    report = {}
    if not args.footprint_only:
        report["latency"] = latency(args.binary, args.turns)
    report["idle_footprint"] = footprint(args.binary, args.window, args.smaps, args.floor,
                                         args.runner_args.split())
    print(json.dumps(report, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
