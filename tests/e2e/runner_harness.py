"""The real runner binary against the development control plane and the development agent
CLI, each a separate process: start, read the log, wait for records, stop, and find agent
CLI processes left behind."""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONTROL_PLANE = str(ROOT / "tests" / "peers" / "control_plane")
if CONTROL_PLANE not in sys.path:
    sys.path.insert(0, CONTROL_PLANE)

from client import DevControl, DevServer  # noqa: E402

QUANDREL = str(ROOT / "tests" / "peers" / "quandrel" / "quandrel.py")

# The README's longest time from a stop signal to the exit, beyond the shutdown grace; the
# service unit's and the cluster example's stop timeouts are the default grace (5 s) plus this.
SHUTDOWN_BEYOND_GRACE = 50

# The shortest intervals the configuration accepts.
FAST = ["--heartbeat-interval", "5", "--poll-interval", "0.5", "--lease-interval", "5"]

RECORD = re.compile(r'^time=\S+ level=(\w+) msg=("(?:[^"\\]|\\.)*"|\S+)(.*)$')
ATTR = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def _unquote(v):
    return json.loads(v) if v.startswith('"') else v


def parse_record(line):
    m = RECORD.match(line)
    if not m:
        return None
    rec = {"level": m.group(1), "msg": _unquote(m.group(2))}
    for k, v in ATTR.findall(m.group(3)):
        rec[k] = _unquote(v)
    return rec


def agent_token(n=0):
    return "pa_" + f"devagent{n:024d}"


class Runner:
    """One runner process; its standard error goes to a file that the test reads."""

    def __init__(self, client, url, workdir, env, args=(), name="runner", cgroup=None):
        self.client = client
        self.cgroup = cgroup  # a cgroup v2 directory the runner starts in
        self.url = url
        self.workdir = str(workdir)
        self.env = dict(env)
        self.args = list(args)
        self.log_path = pathlib.Path(workdir).parent / f"{name}.log"
        self.proc = None
        self.started_at = None

    def command(self):
        return [self.client, "--api-url", self.url, "--workdir", self.workdir,
                "--quandrel-bin", QUANDREL, *FAST, *self.args]

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.log = open(self.log_path, "ab")
        self.started_at = time.monotonic()
        join = None
        if self.cgroup:
            procs = os.path.join(self.cgroup, "cgroup.procs")

            def join():
                with open(procs, "w") as f:
                    f.write("0")
        self.proc = subprocess.Popen(self.command(), env=self.env, cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log, preexec_fn=join)
        return self

    # --- the log ---

    def text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def records(self, msg=None, **attrs):
        out = []
        for line in self.text().splitlines():
            rec = parse_record(line)
            if rec is None or (msg is not None and rec["msg"] != msg):
                continue
            if all(rec.get(k) == v for k, v in attrs.items()):
                out.append(rec)
        return out

    def wait_record(self, msg, count=1, timeout=30, **attrs):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.records(msg, **attrs)
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                found = self.records(msg, **attrs)
                if len(found) >= count:
                    return found
                raise AssertionError(f"runner exited ({self.proc.returncode}) before {msg!r}:\n"
                                     + self.text()[-4000:])
            time.sleep(0.05)
        raise AssertionError(f"no {count} x {msg!r} {attrs} within {timeout}s:\n" + self.text()[-4000:])

    def wait_ready(self, timeout=30):
        return self.wait_record("Runner 已启动", timeout=timeout)

    # --- the process ---

    def stop(self, sig=signal.SIGTERM, timeout=40):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("runner did not stop within %ss:\n%s" % (timeout, self.text()[-4000:]))
        self.log.close()
        return self.proc.returncode

    def wait_exit(self, timeout=40):
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is not None:
                self.log.close()

    def state(self):
        path = pathlib.Path(self.workdir) / ".pelorin" / "runner-state.json"
        return json.loads(path.read_text())

    def cli_pid(self):
        """The agent CLI process the runtime marker names."""
        path = pathlib.Path(self.workdir) / ".pelorin" / "quandrel-runtime.json"
        return json.loads(path.read_text())["pid"]


def cli_processes(workdir):
    """Pids of development agent CLI processes working in `workdir`."""
    out = []
    needle = "--workdir\0" + str(workdir) + "\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and "quandrel.py" in cmdline and needle in cmdline:
            out.append(int(entry))
    return out


def dev_log(path):
    """The development agent CLI's log records."""
    p = pathlib.Path(path)
    if not p.exists():
        return []
    return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]


def wait_for(predicate, timeout=30, interval=0.05, what="condition"):
    return DevControl.wait_for(predicate, timeout=timeout, interval=interval, what=what)


# --- fixtures (imported by the test modules) ---

import pytest  # noqa: E402

AGENT_ONE = agent_token(1)


@pytest.fixture
def devcp():
    """A development control plane with an invite code and one agent (AGENT_ONE)."""
    srv = DevServer(["--invite-code", "INV-1", "--agent-token", AGENT_ONE, "--agent-id", "agt_one",
                     "--agent-name", "one"]).start()
    yield srv
    srv.stop()


@pytest.fixture
def dev(devcp):
    return devcp.control


@pytest.fixture
def runners(client, clean_env, tmp_path, devcp):
    """Makes runners; at the end stops them and checks that no agent CLI is left behind."""
    made = []

    def make(args=None, workdir=None, env=None, name=None, cgroup=None):
        r = Runner(client, devcp.url, workdir or tmp_path / "w",
                   {**clean_env, "QUANDREL_DEV_LOG": str(tmp_path / "quandrel-dev.log"), **(env or {})},
                   args=["--agent-token", AGENT_ONE] if args is None else args,
                   name=name or f"runner{len(made) + 1}", cgroup=cgroup)
        made.append(r)
        return r

    yield make
    for r in made:
        if r.proc is not None and r.proc.poll() is None:
            r.stop()
    left = {r.workdir: cli_processes(r.workdir) for r in made}
    for pids in left.values():
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
    assert all(not pids for pids in left.values()), f"agent CLI processes left behind: {left}"


@pytest.fixture
def quandrel_log(tmp_path):
    return lambda: dev_log(tmp_path / "quandrel-dev.log")
