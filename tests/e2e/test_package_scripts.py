"""The Debian package's maintainer scripts against a service manager of the test's own (a
`systemctl` on PATH that records its calls): an upgrade restarts the running instances one after
another, each back before the next goes down; a first install restarts none."""
import os
import pathlib
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
POSTINST = ROOT / "packaging" / "deb" / "postinst"

SYSTEMCTL = """#!/bin/sh
log={log}
case "$1" in
  list-units)
    printf 'pelorin-runner@alpha.service loaded active running Pelorin runner client (alpha)\\n'
    printf 'pelorin-runner@beta.service loaded active running Pelorin runner client (beta)\\n'
    printf 'pelorin-runner@gamma.service loaded active running Pelorin runner client (gamma)\\n' ;;
  try-restart)
    echo "begin $2 $(date +%s.%N)" >>"$log"; sleep 0.2; echo "end $2 $(date +%s.%N)" >>"$log" ;;
  *) echo "other $*" >>"$log" ;;
esac
"""


def run_postinst(tmp_path, *args):
    root, bin_dir, log = tmp_path / "root", tmp_path / "bin", tmp_path / "systemctl.log"
    (root / "run" / "systemd" / "system").mkdir(parents=True, exist_ok=True)
    (root / "etc" / "pelorin-runner").mkdir(parents=True, exist_ok=True)
    bin_dir.mkdir(exist_ok=True)
    for name, text in {"systemctl": SYSTEMCTL.format(log=log), "getent": "#!/bin/sh\nexit 0\n",
                       "chown": "#!/bin/sh\nexit 0\n"}.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    log.write_text("")
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "DPKG_ROOT": str(root), "HOME": str(tmp_path / "home")}
    r = subprocess.run(["sh", str(POSTINST), *args], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [line.split() for line in log.read_text().splitlines()]


def test_an_upgrade_restarts_the_running_instances_one_after_another(tmp_path):
    calls = run_postinst(tmp_path, "configure", "1.4.0")
    assert calls[0] == ["other", "daemon-reload"]
    restarts = [c for c in calls if c[0] in ("begin", "end")]
    assert [(c[0], c[1]) for c in restarts] == [
        ("begin", "pelorin-runner@alpha.service"), ("end", "pelorin-runner@alpha.service"),
        ("begin", "pelorin-runner@beta.service"), ("end", "pelorin-runner@beta.service"),
        ("begin", "pelorin-runner@gamma.service"), ("end", "pelorin-runner@gamma.service")], calls
    times = [float(c[2]) for c in restarts]
    assert times == sorted(times)


def test_a_first_install_restarts_nothing(tmp_path):
    calls = run_postinst(tmp_path, "configure")
    assert calls == [["other", "daemon-reload"]]
