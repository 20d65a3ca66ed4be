#!/usr/bin/python3
"""Cost of the status endpoint on an idle runner (default intervals, live session, no work),
against the development control plane and the development agent CLI.

Three runners side by side in each round, each with a control plane of its own:
  off     no --status-addr (the reference)
  on      --status-addr, never asked
  scraped --status-addr, GET /metrics once a second (plus /healthz and /readyz every 10 s)
After start-up and a settling time, each runner's CPU time (utime + stime) and resident memory
(VmRSS, its anonymous part RssAnon, and VmHWM for the peak) are read over the same window. The
rest of VmRSS is file-backed: pages of the executable's and the libraries' code, shared by every
runner of the host that runs the same build. The figures are differences
against the `off` runner of the same round, taken round by round; the order in which the
three start changes from round to round.

    /usr/bin/python3 bench/status_endpoint_bench.py [--binary B] [--rounds 3] [--window 60] [--settle 15]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers" / "control_plane"))
from client import DevServer  # noqa: E402

QUANDREL = str(ROOT / "tests" / "peers" / "quandrel" / "quandrel.py")
TOKEN = "pa_" + "benchagent" + "0" * 22
TICKS = os.sysconf("SC_CLK_TCK")
KINDS = ["off", "on", "scraped"]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


class Runner:
    def __init__(self, binary, kind, tmp):
        self.kind = kind
        self.cp = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_bench"]).start()
        self.workdir = pathlib.Path(tmp) / kind
        self.workdir.mkdir()
        self.log = open(pathlib.Path(tmp) / f"{kind}.log", "wb")
        args = [binary, "--api-url", self.cp.url, "--agent-token", TOKEN, "--workdir", str(self.workdir),
                "--quandrel-bin", QUANDREL]
        if kind != "off":
            args += ["--status-addr", "127.0.0.2:0"]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PELORIN_", "QUANDREL_"))}
        env["HOME"] = str(self.workdir)
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        self.log_path = pathlib.Path(tmp) / f"{kind}.log"
        self.addr = None
        self.stop_scrape = threading.Event()

    def wait_started(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log_path.read_text(errors="replace")
            for line in text.splitlines():
                if "状态端点已启动" in line:
                    self.addr = line.split("addr=")[1].split()[0]
            if "Runner 已启动" in text:
                return
            if self.proc.poll() is not None:
                raise SystemExit(f"{self.kind} runner exited:\n{text}")
            time.sleep(0.1)
        raise SystemExit(f"{self.kind} runner did not start")

    def scrape(self):
        n = 0
        while not self.stop_scrape.wait(1.0):
            for path in ["/metrics"] + (["/healthz", "/readyz"] if n % 10 == 0 else []):
                try:
                    with urllib.request.urlopen(f"http://{self.addr}{path}", timeout=5) as r:
                        r.read()
                except OSError as e:
                    if getattr(e, "code", 200) not in (200, 503):
                        raise
            n += 1

    def stop(self):
        self.stop_scrape.set()
        self.proc.terminate()
        self.proc.wait(60)
        self.log.close()
        self.cp.stop()


def one_round(binary, order, window, settle):
    with tempfile.TemporaryDirectory(prefix="pelorin-status-bench-") as tmp:
        runners = {k: Runner(binary, k, tmp) for k in order}
        try:
            for r in runners.values():
                r.wait_started()
            scraper = threading.Thread(target=runners["scraped"].scrape, daemon=True)
            scraper.start()
            time.sleep(settle)
            before = {k: cpu_ticks(r.proc.pid) for k, r in runners.items()}
            t0 = time.monotonic()
            time.sleep(window)
            elapsed = time.monotonic() - t0
            out = {}
            for k, r in runners.items():
                out[k] = {"cpu_s": (cpu_ticks(r.proc.pid) - before[k]) / TICKS,
                          "rss_kib": status_kib(r.proc.pid, "VmRSS"),
                          "anon_kib": status_kib(r.proc.pid, "RssAnon"),
                          "hwm_kib": status_kib(r.proc.pid, "VmHWM")}
            return out, elapsed
        finally:
            for r in runners.values():
                r.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build" / "release" / "pelorin-runner-client"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--window", type=float, default=60)
    ap.add_argument("--settle", type=float, default=15)
    a = ap.parse_args()
    rows = []
    for i in range(a.rounds):
        order = KINDS[i % 3:] + KINDS[:i % 3]
        figures, elapsed = one_round(a.binary, order, a.window, a.settle)
        rows.append((figures, elapsed))
        line = "  ".join(f"{k}: cpu {f['cpu_s'] * 1000:.0f} ms rss {f['rss_kib']} KiB (anon {f['anon_kib']}) "
                         f"hwm {f['hwm_kib']} KiB"
                         for k, f in figures.items())
        print(f"round {i + 1} ({elapsed:.0f} s, start order {','.join(order)}): {line}", flush=True)
    for kind in ("on", "scraped"):
        rss = [f[kind]["rss_kib"] - f["off"]["rss_kib"] for f, _ in rows]
        hwm = [f[kind]["hwm_kib"] - f["off"]["hwm_kib"] for f, _ in rows]
        anon = [f[kind]["anon_kib"] - f["off"]["anon_kib"] for f, _ in rows]
        cpu = [100 * (f[kind]["cpu_s"] - f["off"]["cpu_s"]) / e for f, e in rows]
        print(f"{kind} - off, per round: RSS {rss} KiB (median {statistics.median(rss)}), "
              f"of it anonymous {anon} KiB (median {statistics.median(anon)}), "
              f"peak {hwm} KiB (median {statistics.median(hwm)}), "
              f"CPU {[round(c, 4) for c in cpu]} % of one core (median {statistics.median(cpu):.4f} %)")


if __name__ == "__main__":
    main()
