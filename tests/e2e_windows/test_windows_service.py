"""The Windows runner as a Windows service under wine, with wine's own service control manager
(services.exe) and sc.exe, against the Linux development control plane on 127.0.0.2.

What wine's manager does not do, and so is not shown here: it keeps no failure actions (the
failure-actions call succeeds and stores nothing, the failure-actions flag is refused), so the
restart after a failure is not seen; the tests check the exit codes that decide it instead. It
starts automatic services whenever the prefix starts (the next sc command after the prefix went
idle brings a stopped one back), so the tests install with --start=demand, and a program of the
test keeps the prefix and its services.exe up from the installation to the removal."""
import os
import re
import shutil
import subprocess
import time
import uuid

import pytest

import wine_runner
from runner_harness import AGENT_ONE, FAST, dev, devcp, parse_record, wait_for  # noqa: F401
from wine_runner import WINE, windows_path

if wine_runner.missing() is not None and os.environ.get("PELORIN_REQUIRE_WINDOWS_SMOKE") == "1":
    raise RuntimeError(f"the Windows service tests cannot run: {wine_runner.missing()}")
pytestmark = pytest.mark.skipif(wine_runner.missing() is not None,
                                reason=wine_runner.missing() or "")

STATES = {1: "STOPPED", 2: "START_PENDING", 3: "STOP_PENDING", 4: "RUNNING"}
SERVICES_KEY = r"HKLM\System\CurrentControlSet\Services"


class Wine:
    """Programs of the prefix, with a keeper that holds the prefix (and its services.exe) up."""

    def __init__(self, env):
        self.env = env
        self.keeper = subprocess.Popen([WINE, "cmd"], env=env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *args, timeout=120):
        return subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def client(self, *args, timeout=180):
        p = self.run(str(wine_runner.CLIENT), *args, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")

    def query(self, name):
        """(state, win32 exit code, service exit code), or None when there is no such service."""
        out = self.run("sc", "query", name).stdout.decode(errors="replace")
        state = re.search(r"STATE\s*:\s*(\d+)", out)
        if not state:
            return None
        win32 = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        specific = re.search(r"SERVICE_EXIT_CODE\s*:\s*(\d+)", out)
        return STATES.get(int(state.group(1)), state.group(1)), int(win32.group(1)), int(specific.group(1))

    def wait_state(self, name, want, timeout=120):
        seen = []

        def reached():
            q = self.query(name)
            seen.append(q)
            return q if q and q[0] == want else None
        try:
            return wait_for(reached, timeout=timeout, interval=0.3, what=f"{name} {want}")
        except (AssertionError, TimeoutError):
            raise AssertionError(f"{name} never {want}; seen {seen[-5:]}; log {log_records(name)[-5:]}") from None

    def start(self, name):
        p = self.run("sc", "start", name)
        assert p.returncode == 0, (p.stdout + p.stderr).decode(errors="replace")

    def wait_log(self, name, msg, timeout=120):
        try:
            return wait_for(lambda: log_records(name, msg), timeout=timeout, interval=0.2, what=msg)
        except TimeoutError:
            raise AssertionError(f"no {msg!r} from {name}: {self.query(name)}; log {log_records(name)[-5:]}") from None

    def registry(self, name, tmp_path):
        """The service's registry key as text (exported: reg's own output loses non-ASCII)."""
        out = tmp_path / f"{name}.reg"
        self.run("reg", "export", f"{SERVICES_KEY}\\{name}", windows_path(out), "/y")
        return out.read_bytes().decode("utf-16") if out.exists() else ""

    def close(self):
        self.keeper.stdin.close()
        try:
            self.keeper.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.keeper.kill()
            self.keeper.wait()
        # Until the prefix has shut down (its services.exe last): a test started while it goes
        # down had its service start requests lost with it.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120, check=False)


@pytest.fixture
def wine(tmp_path):
    env = wine_runner.wine_env({k: v for k, v in os.environ.items()
                                if not k.startswith(("PELORIN_", "QUANDREL_"))},
                               tmp_path / "home", tmp_path, str(tmp_path))
    (tmp_path / "home").mkdir()
    wine_runner.prepare_prefix(env)
    w = Wine(env)
    yield w
    w.close()


@pytest.fixture
def service(wine):
    """A fresh service name; whatever the test installed under it is removed at the end."""
    name = "pelorin-e2e-" + uuid.uuid4().hex[:8]
    yield name
    if wine.query(name) is not None:
        wine.client("service", "uninstall", name)
    shutil.rmtree(data_dir(name), ignore_errors=True)


def data_dir(name):
    return wine_runner.PREFIX / "drive_c" / "ProgramData" / "Pelorin" / name


def log_records(name, msg=None):
    path = data_dir(name) / "logs" / "runner.log"
    text = path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""
    recs = [r for r in map(parse_record, text.splitlines()) if r]
    return [r for r in recs if msg is None or r["msg"] == msg]


def runner_flags(devcp, workdir, *extra):
    return ["--api-url", devcp.url, "--workdir", windows_path(workdir),
            "--quandrel-bin", windows_path(wine_runner.QUANDREL), *FAST, *extra]


def test_service_runs_after_an_accepted_heartbeat_and_stops_in_order(wine, service, devcp, dev, tmp_path):
    code, out = wine.client("service", "install", service, "--start=demand", "--",
                            *runner_flags(devcp, tmp_path / "w", "--agent-token", AGENT_ONE,
                                          "--shutdown-grace", "20"))
    assert code == 0, out
    # The command line the manager keeps is readable by every user: no token there.
    key = wine.registry(service, tmp_path)
    assert '"Start"=dword:00000003' in key, key  # demand, as asked
    # The system's shut-down waits for the orderly stop: the grace and 50 s.
    assert '"PreshutdownTimeout"=dword:%08x' % 70000 in key, key
    assert f"service run {service} --" in key and "--api-url" in key, key
    assert AGENT_ONE not in key, key
    assert AGENT_ONE in (data_dir(service) / "credentials.json").read_text()

    # Heartbeats refused: the runner starts, but the service stays "start pending".
    dev.fail("POST", "/api/v1/runner/heartbeat", status=503)
    wine.start(service)
    wine.wait_log(service, "Runner 已启动")
    wait_for(lambda: len(dev.heartbeats()) == 0 and dev.runners(), timeout=30, what="registered")
    time.sleep(2)  # several refused heartbeats at the FAST interval
    assert wine.query(service)[0] == "START_PENDING"

    dev.clear_faults()
    wine.wait_state(service, "RUNNING")
    assert dev.heartbeats(), "running before an accepted heartbeat"
    # The heartbeat's state, in the service's description.
    wait_for(lambda: "心跳正常：" in wine.registry(service, tmp_path), timeout=30, what="status")

    stopped = wine.run("sc", "stop", service)
    assert stopped.returncode == 0, stopped.stdout + stopped.stderr
    assert wine.wait_state(service, "STOPPED") == ("STOPPED", 0, 0)
    stop = log_records(service, "RunnerHost 收到停止请求")
    assert stop and stop[0]["reason"] == "signal:terminated", log_records(service)
    assert log_records(service, "RunnerHost 已关闭")
    exit_rec = log_records(service, "Runner 进程退出")
    assert exit_rec and exit_rec[-1]["exit_code"] == "0" and exit_rec[-1]["reason"] == "normal"
    assert "心跳正常" not in wine.registry(service, tmp_path)

    code, out = wine.client("service", "uninstall", service)
    assert code == 0, out
    assert wine.query(service) is None
    assert not (data_dir(service) / "credentials.json").exists()
    assert (data_dir(service) / "logs" / "runner.log").exists()


def test_exit_codes_tell_the_manager_when_a_restart_helps(wine, service, devcp, tmp_path):
    # No credentials: a host error, exit 2, which a restart would only repeat: no error code.
    code, out = wine.client("service", "install", service, "--start=demand", "--", *runner_flags(devcp, tmp_path / "a"))
    assert code == 0, out
    assert not (data_dir(service) / "credentials.json").exists()
    wine.start(service)
    assert wine.wait_state(service, "STOPPED") == ("STOPPED", 0, 2)
    assert log_records(service, "Runner 进程退出")[-1]["reason"] == "host_error"
    assert wine.client("service", "uninstall", service)[0] == 0

    # An unreadable state file: exit 1, reported as a service error (the manager's recovery).
    state = tmp_path / "b" / ".pelorin" / "runner-state.json"
    state.parent.mkdir(parents=True)
    state.write_text("{not json")
    code, out = wine.client("service", "install", service, "--start=demand", "--",
                            *runner_flags(devcp, tmp_path / "b", "--agent-token", AGENT_ONE))
    assert code == 0, out
    wine.start(service)
    ERROR_SERVICE_SPECIFIC_ERROR = 1066
    assert wine.wait_state(service, "STOPPED") == ("STOPPED", ERROR_SERVICE_SPECIFIC_ERROR, 1)
    assert log_records(service, "Runner 进程退出")[-1]["reason"] == "unhandled_exception"


def test_install_refuses_what_would_not_run(wine, service, devcp, tmp_path):
    # A configuration error is found at installation, and nothing is installed.
    code, out = wine.client("service", "install", service, "--start=demand", "--", "--api-url", "http://localhost:1",
                            "--agent-token", AGENT_ONE)
    assert code == 2 and "Runner 配置错误" in out, out
    assert wine.query(service) is None
    code, out = wine.client("service", "install", "bad name", "--", *runner_flags(devcp, tmp_path / "w"))
    assert code == 2, out
    code, out = wine.client("service", "install", service, "--start=never", "--",
                            *runner_flags(devcp, tmp_path / "w"))
    assert code == 2 and wine.query(service) is None, out
    # By default the service starts with the system.
    code, out = wine.client("service", "install", service, "--", *runner_flags(devcp, tmp_path / "w"))
    assert code == 0, out
    assert '"Start"=dword:00000002' in wine.registry(service, tmp_path)
    code, out = wine.client("service", "install", service, "--start=demand", "--",
                            *runner_flags(devcp, tmp_path / "w"))
    assert code == 1 and "服务已存在" in out, out
    code, out = wine.client("service", "uninstall", service + "-none")
    assert code == 1 and "服务不存在" in out, out


def test_a_service_waiting_for_the_control_plane_stops_at_once(wine, service, tmp_path):
    code, out = wine.client("service", "install", service, "--start=demand", "--", "--api-url", "http://127.0.0.2:9",
                            "--agent-token", AGENT_ONE, "--workdir", windows_path(tmp_path / "w"),
                            "--quandrel-bin", windows_path(wine_runner.QUANDREL))
    assert code == 0, out
    wine.start(service)
    wine.wait_log(service, "等待 Pelorin 控制面可用")
    assert wine.query(service)[0] == "START_PENDING"
    stopped = wine.run("sc", "stop", service)
    assert stopped.returncode == 0, stopped.stdout + stopped.stderr
    assert wine.wait_state(service, "STOPPED", timeout=30) == ("STOPPED", 0, 0)
    assert log_records(service, "Runner 进程退出")[-1]["reason"] == "normal"
