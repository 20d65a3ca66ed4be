"""Shared pieces of the self-upgrade scenarios (no tests here): builds of the program stamped with
release versions, the development release server, an installed copy of a build in the test's own
directory, and the environment that points the copy at the release server.

The machines that run these tests are containers (/.dockerenv exists), where the runner never
replaces itself. Test builds honour PELORIN_UPGRADE_TEST_CONTAINER_MARKER, which names the file to
look for instead; release builds ignore it."""
import contextlib
import fcntl
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONTROL_PLANE = ROOT / "tests" / "peers" / "control_plane"
if str(CONTROL_PLANE) not in sys.path:
    sys.path.insert(0, str(CONTROL_PLANE))

from client_release import ReleaseServer  # noqa: E402

OLD, NEW = "1.4.0", "1.5.0"
START_URL_MESSAGE = "启动自动升级的 manifest、下载和重定向地址必须使用 HTTPS 且不能携带用户信息"
MANIFEST_PATH = "/pelorin-runner-client-latest.json"
EXE_NAME = "pelorin-runner-client"


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("PELORIN_UPGRADE_E2E_BUILD_DIR") or ROOT / "build" / "e2e-upgrade")


def release_dir() -> pathlib.Path:
    """Where the releases built for the tests are kept, a folder per version (scripts/release.sh)."""
    return build_dir() / "releases"


def versioned_build(version: str) -> str:
    """The Linux package of release `version`, made by scripts/release.sh with the test hooks on
    (one build folder for every version: a new version recompiles one file). The release folder
    also holds the Debian package and the manifest. PELORIN_UPGRADE_E2E_CMAKE_ARGS adds settings,
    e.g. -DPELORIN_SANITIZE=address (then with Debian's shared libraries)."""
    out = release_dir() / version
    out.parent.mkdir(parents=True, exist_ok=True)
    # Test processes running side by side share the build folder: one builds, the others wait.
    with open(build_dir() / ".build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _build(out, version)
        return str(out / f"{EXE_NAME}-{version}-linux-x86_64")


def _build(out: pathlib.Path, version: str):
    extra = os.environ.get("PELORIN_UPGRADE_E2E_CMAKE_ARGS", "")
    # scripts/test.sh builds the releases ahead of the scenarios, while other stages run, and tags
    # that run: a release made in it with the same settings is taken as it is.
    tag = os.environ.get("PELORIN_UPGRADE_E2E_BUILD_TAG", "")
    stamp = out / ".e2e-build-tag"
    if tag and stamp.is_file() and stamp.read_text() == f"{tag}\n{extra}":
        return
    stamp.unlink(missing_ok=True)
    env = {**os.environ, "PELORIN_RELEASE_BUILD_DIR": str(build_dir() / "build"), "PELORIN_RELEASE_WINDOWS": "0",
           "PELORIN_RELEASE_CMAKE_ARGS": f"-DPELORIN_UPGRADE_TEST_HOOKS=ON {extra}"}
    if "SANITIZE" in extra:
        env["PELORIN_RELEASE_SELF_CONTAINED"] = "0"
    r = subprocess.run([str(ROOT / "scripts" / "release.sh"), version, str(out)], capture_output=True, text=True,
                       env=env)
    if r.returncode != 0:
        pytest.fail(f"release {version} failed:\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}")
    if tag:
        stamp.write_text(f"{tag}\n{extra}")


@pytest.fixture(scope="session")
def builds():
    return {OLD: versioned_build(OLD), NEW: versioned_build(NEW)}


def runner_script(body: str, version: str) -> bytes:
    """A stand-in package of release `version` that passes the upgrade's trial run: it answers -h
    with the runner's usage and --version with that version, and otherwise runs `body`."""
    return ("#!/bin/sh\nif [ \"$1\" = -h ]; then printf 'Usage of pelorin-runner:\\n  -api-url string\\n' >&2;"
            " exit 0; fi\n"
            f"if [ \"$1\" = --version ]; then echo 'pelorin-runner-client {version}'; exit 0; fi\n" + body).encode()


def sha256(path) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def install(src, tmp_path) -> str:
    """A copy of a build at tmp/bin/pelorin-runner-client: the executable an upgrade replaces."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    exe = bin_dir / EXE_NAME
    shutil.copy2(src, exe)
    return str(exe)


@contextlib.contextmanager
def release_server(tmp_path, package=None, version=NEW):
    """The release server over HTTP and HTTPS; with `package`, that file is published as `version`."""
    args = []
    if package:
        args = ["--version", version, "--package", package, "--asset-key", "linux-x86_64"]
    srv = ReleaseServer(args, https=True, cert_dir=str(tmp_path / "certs")).start()
    try:
        yield srv
    finally:
        assert srv.stop() == 0


def upgrade_env(base_env, rel, tmp_path, manifest_url=None, outside_container=True):
    env = dict(base_env)
    env["PELORIN_RUNNER_UPGRADE_MANIFEST"] = manifest_url or rel.https_url + MANIFEST_PATH
    env["SSL_CERT_FILE"] = env["CURL_CA_BUNDLE"] = rel.ca_file
    env.pop("PELORIN_RUNNER_CLIENT_CONTAINER", None)
    env.pop("_PELORIN_RUNNER_UPGRADE_HANDOFF", None)
    if outside_container:
        env["PELORIN_UPGRADE_TEST_CONTAINER_MARKER"] = str(tmp_path / "no-dockerenv")
    return env


def runner_args(workdir):
    return ["--api-url", "http://127.0.0.2:9", "--agent-token", "pa_e2e", "--quandrel-bin", "sh",
            "--workdir", str(workdir)]


@contextlib.contextmanager
def runner_lock_held(workdir):
    """Holds the state-file lock of `workdir`, so a runner started there stops right after its
    start-up records (exit 1) instead of running on."""
    lock = pathlib.Path(workdir) / ".pelorin" / "runner-state.json.lock"
    lock.parent.mkdir(parents=True, exist_ok=True)
    with open(lock, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield


def records(stderr):
    return [line for line in stderr.splitlines() if line.startswith("time=")]


def with_msg(recs, msg):
    return [r for r in recs if f'msg="{msg}"' in r or f"msg={msg} " in r or r.endswith(f"msg={msg}")]


def get_requests(rel, path):
    return [r for r in rel.control.requests(method="GET") if r["path"].startswith(path)]


def run(cmd, env, cwd, timeout=90):
    return subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def has_test_hooks(binary, base_env, tmp_path) -> bool:
    """Whether the build honours the container-marker setting (release builds do not)."""
    env = dict(base_env)
    env.pop("PELORIN_RUNNER_CLIENT_CONTAINER", None)
    env["PELORIN_UPGRADE_TEST_CONTAINER_MARKER"] = str(tmp_path / "no-dockerenv")
    r = run([binary, "upgrade", "-manifest-url", "http://127.0.0.2:1/m.json"], env, tmp_path)
    return "容器内不能原地升级" not in r.stderr


def attr(record, key):
    m = re.search(rf'(?:^| ){key}=("(?:[^"\\]|\\.)*"|\S+)', record)
    return m.group(1).strip('"') if m else None


if __name__ == "__main__":
    # scripts/test.sh: the releases of the scenarios, built ahead of them.
    for v in (OLD, NEW):
        print(versioned_build(v))
