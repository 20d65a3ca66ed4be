#!/usr/bin/python3
"""Soak of the runner host: many inbox items while the development control plane injects
random 500s, dropped connections (before and after acting on the request) and slow answers on
every endpoint, and the agent CLI crashes in a few turns. Remote commands (some with repeated
ids) arrive meanwhile.

Reports: items completed, items lost (sent but never completed, must be 0), items
redelivered, duplicated effects (replies, error notices, usages, turn registrations, finishes,
completions and command results that took effect twice; must be 0; an item that the agent CLI
ran again after a redelivery registers a turn, posts a reply and a usage per run), commands
executed more than once (must be 0), the turns the agent CLI ran per distinct item (from the
development CLI's own log: every turn it started, also those whose results the runner could not
report), whether the runner stayed up, and its resident memory over the run.

    /usr/bin/python3 bench/host_soak.py [--items 500] [--batch 10] [--binary build/dev/pelorin-runner-client]

`--batch 0` lets the control plane return the whole inbox on every fetch.
"""
import argparse
import collections
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers" / "control_plane"))
from client import DevServer  # noqa: E402

QUANDREL = str(ROOT / "tests" / "peers" / "quandrel" / "quandrel.py")
TOKEN = "pa_" + "soakagent" + "0" * 23


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fault_label(rule):
    if rule.get("status"):
        return str(rule["status"])
    if rule.get("drop"):
        return "drop_after_acting" if rule.get("after") else "drop"
    return "delay"


def extra(counter):
    """Effects beyond the first, summed over their subjects."""
    return sum(n - 1 for n in counter.values() if n > 1)


def duplicated_effects(inbox, turns, messages, usages, acks, violations, cli_turns):
    """Effects that took place more than once for one logical operation. An item the agent CLI ran
    again after a redelivery registers a turn per run: a registration is duplicated only beyond the
    runs of its item."""
    item_of_text = {}
    for item in inbox:
        m = re.fullmatch(r"soak item (\d+)( scenario:crash)?", str(item["message"].get("text", "")))
        if m:
            item_of_text[m.group(1)] = item["delivery_id"]

    def delivery_of(message):
        # The development agent CLI quotes the prompt (after the runner's source line) in its reply.
        m = re.search(r"soak item (\d+)", message["text"])
        return item_of_text.get(m.group(1)) if m else None

    turn_delivery = {t["id"]: t["delivery_id"] for t in turns}
    replies = collections.Counter(delivery_of(m) for m in messages if not m["error"] and delivery_of(m))
    # An error notice names no item; per turn then, where there is one.
    notices = collections.Counter(m["turn_id"] for m in messages if m["error"] and m["turn_id"])
    usage = collections.Counter(turn_delivery.get(u["turn_id"], u["turn_id"]) for u in usages if u["turn_id"])
    registrations = collections.Counter(t["delivery_id"] for t in turns)
    runs = {item_of_text[str(n)]: count for n, count in cli_turns.items() if str(n) in item_of_text}
    results = collections.Counter(a["command_id"] for a in acks)

    def beyond_runs(per_delivery):
        # Each run of an item reports under keys of its own: one effect per run is no duplicate.
        return sum(max(0, n - max(1, runs.get(d, 0))) for d, n in per_delivery.items())

    return {
        "replies": beyond_runs(replies),
        "error_notices": extra(notices),
        "usages": beyond_runs(usage),
        "turn_registrations": beyond_runs(registrations),
        "finishes": sum(1 for v in violations if "finished twice" in v["problem"]),
        "completions": sum(1 for v in violations if "marked done twice" in v["problem"]),
        "command_results": extra(results),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--items", type=int, default=500)
    ap.add_argument("--binary", default=str(ROOT / "build" / "dev" / "pelorin-runner-client"))
    ap.add_argument("--fault-rate", type=float, default=0.03, help="probability of each fault kind")
    ap.add_argument("--crash-every", type=int, default=100, help="every Nth item crashes the CLI")
    ap.add_argument("--batch", type=int, default=10, help="items per inbox fetch (0: the whole inbox)")
    ap.add_argument("--send-group", type=int, default=10, help="items queued at a time")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="pelorin-soak."))
    srv = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_soak"]).start()
    dev = srv.control
    dev.settings(inbox_batch=args.batch)
    log_path = work / "runner.log"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PELORIN_", "QUANDREL_"))}
    env["HOME"] = str(work)
    cli_log = work / "quandrel-dev.log"
    env["QUANDREL_DEV_LOG"] = str(cli_log)
    runner = subprocess.Popen(
        [args.binary, "--api-url", srv.url, "--agent-token", TOKEN, "--workdir", str(work / "w"),
         "--quandrel-bin", QUANDREL, "--heartbeat-interval", "5", "--poll-interval", "0.5",
         "--lease-interval", "5"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log_path, "wb"))
    try:
        deadline = time.monotonic() + 30
        while 'msg="Runner 已启动"' not in log_path.read_text(errors="replace"):
            if time.monotonic() > deadline or runner.poll() is not None:
                sys.exit("runner did not start:\n" + log_path.read_text(errors="replace"))
            time.sleep(0.1)

        # Faults on every platform endpoint (the control API under /_dev is never faulted).
        rate = args.fault_rate
        dev.fail("*", "/api/*", status=500, probability=rate, seed=args.seed)
        dev.fail("*", "/api/*", drop=True, probability=rate, seed=args.seed + 1)
        dev.fail("*", "/api/*", delay=1.5, probability=rate, seed=args.seed + 2)
        # Acted on, then the connection closes without an answer.
        dev.fail("*", "/api/*", drop=True, after=True, probability=rate, seed=args.seed + 3)

        started = time.monotonic()
        samples = []  # (items done, seconds, rss KiB)
        command_ids = []
        sent = 0
        crashes = 0
        while True:
            inbox = dev.inbox()
            done = sum(1 for i in inbox if i["status"] == "done")
            pending = len(inbox) - done
            if sent < args.items and pending < 2 * args.send_group:
                for _ in range(min(args.send_group, args.items - sent)):
                    sent += 1
                    text = f"soak item {sent}"
                    if args.crash_every and sent % args.crash_every == args.crash_every // 2:
                        text += " scenario:crash"
                        crashes += 1
                    dev.send_message(text)
                    if sent % 50 == 0:
                        cid = f"soak-status-{sent}"
                        dev.command("status", cmd_id=cid)
                        command_ids.append(cid)
                    if sent % 100 == 0:
                        cid = f"soak-restart-{sent}"
                        dev.command("restart", cmd_id=cid)
                        dev.command("restart", cmd_id=cid)  # the same id twice
                        command_ids.append(cid)
            if runner.poll() is not None:
                break
            samples.append((done, time.monotonic() - started, rss_kib(runner.pid)))
            if sent >= args.items and done >= args.items:
                break
            if time.monotonic() - started > args.timeout:
                break
            time.sleep(1)

        faults = dev.faults()
        dev.clear_faults()
        stayed_up = runner.poll() is None
        elapsed = time.monotonic() - started
        inbox = dev.inbox()
        turns = dev.turns()
        violations = dev.violations()
        per_delivery = collections.Counter(t["delivery_id"] for t in turns)
        finishes = collections.Counter((t.get("finish") or {}).get("status", "open") for t in turns)
        text = log_path.read_text(errors="replace")
        applied = collections.Counter(re.findall(r'msg="Runner 命令已应用" kind=\S+ command=(\S+)', text))
        requests = dev.state()["requests"]
        messages = dev.messages()
        usages = dev.usage()
        acks = dev.acks()
        replays = len(dev.idempotency()["replays"])
    finally:
        if runner.poll() is None:
            runner.send_signal(signal.SIGTERM)
            try:
                runner.wait(40)
            except subprocess.TimeoutExpired:
                runner.kill()
        srv.stop()

    # Turns the agent CLI started, per item: the item's number is in its text.
    cli_turns = collections.Counter()
    for line in cli_log.read_text(errors="replace").splitlines() if cli_log.exists() else []:
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        m = re.search(r"soak item (\d+)\b", rec.get("text", "")) if rec.get("kind") == "turn_start" else None
        if m:
            cli_turns[int(m.group(1))] += 1

    done_items = [i for i in inbox if i["status"] == "done"]
    duplicated = duplicated_effects(inbox, turns, messages, usages, acks, violations, cli_turns)
    redelivered = [i for i in inbox if i["deliveries"] > 1]
    warm = [s for s in samples if s[0] >= len(inbox) * 0.2]
    report = {
        "items_sent": sent,
        "items_done": len(done_items),
        "items_not_done": [i["delivery_id"] for i in inbox if i["status"] != "done"],
        "items_lost": sent - len(done_items),
        "cli_turns": sum(cli_turns.values()),
        "cli_turns_per_distinct_item": round(sum(cli_turns.values()) / len(cli_turns), 3) if cli_turns else None,
        "cli_turns_max_for_one_item": max(cli_turns.values(), default=0),
        "inbox_batch": args.batch,
        "items_redelivered": len(redelivered),
        "items_with_more_than_one_turn": sum(1 for n in per_delivery.values() if n > 1),
        "turn_finishes": dict(finishes),
        "crash_items": crashes,
        "duplicated_effects": duplicated,
        "duplicated_effects_total": sum(duplicated.values()),
        "repeats_answered_from_idempotency_store": replays,
        "done_twice_violations": [v for v in violations if "twice" in v["problem"]],
        "other_violations": len([v for v in violations if "twice" not in v["problem"]]),
        "commands_applied_more_than_once": {k: n for k, n in applied.items() if n > 1},
        "commands_applied": sum(1 for c in command_ids if applied.get(c)),
        "commands_queued": len(command_ids),
        "runner_stayed_up": stayed_up,
        "exit_code_after_sigterm": runner.returncode,
        "seconds": round(elapsed, 1),
        "requests_seen_by_control_plane": requests,
        "faults_applied": {fault_label(f): f["applied"] for f in faults} if faults else {},
        "rss_kib_first_after_warmup": warm[0][2] if warm else None,
        "rss_kib_last": samples[-1][2] if samples else None,
        "rss_kib_max_after_warmup": max((s[2] for s in warm), default=None),
        "log": str(log_path),
    }
    print(json.dumps(report, indent=2, ensure_ascii=False))
    ok = (stayed_up and not report["items_not_done"] and not report["items_lost"]
          and not report["done_twice_violations"]
          and not report["commands_applied_more_than_once"] and not report["duplicated_effects_total"])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
