"""Releases as scripts/release.sh makes them, end to end: the manifest names each package with its
URL, size and SHA-256; the Linux package is self-contained; the Debian package holds the executable,
the systemd unit and the sample settings; and a runner of release N, served a folder of releases by
the development release server, upgrades itself to release N+1 through that manifest, both with
`upgrade` and at start."""
import hashlib
import json
import os
import re
import shutil
import subprocess

import pytest

from runner_harness import AGENT_ONE, Runner, dev, devcp  # noqa: F401
from test_upgrade_support import (EXE_NAME, MANIFEST_PATH, NEW, OLD, ReleaseServer, builds,  # noqa: F401
                                  get_requests, install, release_dir, run, sha256, upgrade_env)

GLIBC = re.compile(r"^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|lib(c|m|pthread|dl|rt)\.so\.\d+)$")


def package_name(version):
    return f"{EXE_NAME}-{version}-linux-x86_64"


def manifest_of(version):
    return json.loads((release_dir() / version / "manifest.json").read_text())


@pytest.fixture
def releases(builds, tmp_path):
    """The release server over HTTPS serving the folder of releases the script wrote."""
    srv = ReleaseServer(["--release-dir", str(release_dir())], https=True, cert_dir=str(tmp_path / "certs")).start()
    try:
        yield srv
    finally:
        assert srv.stop() == 0


def test_manifest_names_every_package_with_url_size_and_digest(builds):
    for version in (OLD, NEW):
        doc = manifest_of(version)
        assert doc["version"] == version
        assert set(doc["assets"]) == {"linux-x86_64"}, doc  # no Windows executable in this checkout yet
        asset = doc["assets"]["linux-x86_64"]
        path = release_dir() / version / package_name(version)
        assert asset == {"file": package_name(version), "url": package_name(version),
                         "size": path.stat().st_size, "sha256": sha256(path)}


def test_linux_package_needs_only_glibc(builds):
    path = builds[NEW]
    if "SANITIZE" in os.environ.get("PELORIN_UPGRADE_E2E_CMAKE_ARGS", ""):
        pytest.skip("sanitizer builds use Debian's shared libraries")
    r = subprocess.run(["ldd", path], capture_output=True, text=True, check=True)
    libs = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
    assert libs and all(GLIBC.match(lib) for lib in libs), r.stdout


def test_debian_package_holds_the_executable_the_unit_and_the_sample_settings(builds, tmp_path):
    deb = release_dir() / NEW / f"{EXE_NAME}_{NEW}_amd64.deb"
    fields = subprocess.run(["dpkg-deb", "--field", str(deb), "Package", "Version", "Architecture", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    assert "Package: pelorin-runner-client\n" in fields and f"Version: {NEW}\n" in fields
    assert "Architecture: amd64\n" in fields and "Depends: libc6" in fields
    listing = subprocess.run(["dpkg-deb", "--contents", str(deb)], capture_output=True, text=True, check=True).stdout
    modes = {line.split()[-1]: (line.split()[0], line.split()[1]) for line in listing.splitlines()}
    assert modes["./usr/bin/pelorin-runner-client"] == ("-rwxr-xr-x", "root/root")
    assert modes["./lib/systemd/system/pelorin-runner@.service"][0] == "-rw-r--r--"
    assert "./usr/share/doc/pelorin-runner-client/pelorin-runner.env.example" in modes
    assert "./usr/share/doc/pelorin-runner-client/copyright" in modes
    assert modes["./"][0] == "drwxr-xr-x"

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    exe = root / "usr" / "bin" / "pelorin-runner-client"
    assert sha256(exe) == sha256(builds[NEW])
    usage = subprocess.run([str(exe), "-h"], capture_output=True, text=True)
    assert usage.returncode == 0 and "-api-url" in usage.stderr
    # The sample settings are comments and assignments only, and name no token value.
    sample = (root / "usr/share/doc/pelorin-runner-client/pelorin-runner.env.example").read_text()
    for line in sample.splitlines():
        assert line == "" or line.startswith("#") or re.match(r"^[A-Z_]+=\S*$", line), line
    assert not re.search(r"^PELORIN_(AGENT|JOIN)_TOKEN=", sample, re.M)
    for script in ("postinst", "prerm", "postrm"):
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True, check=True).stdout
        assert f"./{script}".encode() in control
    if shutil.which("systemd-analyze"):
        unit = (root / "lib/systemd/system/pelorin-runner@.service").read_text()
        copy = tmp_path / "pelorin-runner@pkg.service"
        copy.write_text(unit.replace("ExecStart=/usr/bin/pelorin-runner-client", f"ExecStart={exe}"))
        r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and r.stderr.strip() == "", r.stderr


def test_upgrade_command_takes_release_n_to_n_plus_1_through_the_written_manifest(builds, releases, clean_env,
                                                                                  tmp_path):
    exe = install(builds[OLD], tmp_path)
    env = upgrade_env(clean_env, releases, tmp_path)
    r = run([exe, "upgrade"], env, tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, f"已升级 Runner Client：{OLD} -> {NEW}\n请重启 Runner 进程使新版本生效。\n", ""), r.stderr
    assert sha256(exe) == manifest_of(NEW)["assets"]["linux-x86_64"]["sha256"]
    assert sha256(exe + ".old") == sha256(builds[OLD])
    again = run([exe, "upgrade", "-check"], env, tmp_path)
    assert (again.returncode, again.stdout) == (0, f"当前已是最新版本：{NEW}\n")
    fetched = [q["path"] for q in get_requests(releases, "/")]
    assert fetched == [MANIFEST_PATH, f"/{NEW}/{package_name(NEW)}", MANIFEST_PATH], fetched

    # The manual rollback the README gives: the backup back in place is release N again.
    os.replace(exe + ".old", exe)
    back = run([exe, "upgrade", "-check"], env, tmp_path)
    assert (back.returncode, back.stdout.splitlines()[0]) == (0, f"发现新版本：{NEW}（当前 {OLD}）")
    assert sha256(exe) == sha256(builds[OLD])


def test_release_n_upgrades_itself_at_start_and_release_n_plus_1_serves(builds, releases, clean_env, tmp_path,
                                                                         devcp, dev):
    exe = install(builds[OLD], tmp_path)
    env = {**upgrade_env(clean_env, releases, tmp_path), "QUANDREL_DEV_LOG": str(tmp_path / "quandrel.log")}
    runner = Runner(exe, devcp.url, tmp_path / "w", env, args=["--agent-token", AGENT_ONE]).start()
    try:
        runner.wait_ready(timeout=60)
        assert [r["version"] for r in dev.runners()] == [NEW]
    finally:
        code = runner.stop()
    assert code == 0, runner.text()
    assert [(r["current"], r["latest"]) for r in runner.records("Runner Client 新版校验通过，准备切换")] == [(OLD, NEW)]
    assert [r["version"] for r in runner.records("Runner 启动")] == [NEW]
    assert sha256(exe) == hashlib.sha256((release_dir() / NEW / package_name(NEW)).read_bytes()).hexdigest()
