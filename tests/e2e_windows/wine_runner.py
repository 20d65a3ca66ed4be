"""The Windows runner under wine: its build's programs, a wine prefix of the smoke's own under
the build folder, Windows forms of the test's paths, and the Windows processes a test left."""
import getpass
import os
import pathlib
import shutil
import subprocess
import time

from runner_harness import FAST, ROOT, Runner

BUILD = pathlib.Path(os.environ.get("PELORIN_WINDOWS_BUILD") or ROOT / "build" / "windows")
CLIENT = BUILD / "pelorin-runner-client.exe"
QUANDREL = BUILD / "tests" / "peers" / "quandrel_win" / "quandrel-dev.exe"
# Wine has no PowerShell: the runner's shell is this stand-in, which runs wine's cmd.exe.
SHELL = BUILD / "tests" / "unit" / "pelorin_test_conpty_shell.exe"
# Starts a chain of itself (tests/support/windows/tree_helper.cpp).
TREE_HELPER = BUILD / "tests" / "unit" / "pelorin_test_tree_helper.exe"
PREFIX = BUILD / "wine-e2e"
WINE = shutil.which("wine")


def missing():
    """Why the smoke cannot run here, or None."""
    if WINE is None:
        return "wine is not installed"
    for f in (CLIENT, QUANDREL, SHELL, TREE_HELPER):
        if not f.exists():
            return f"the Windows build has no {f.relative_to(BUILD)} (cmake --build --preset windows)"
    return None


def windows_path(p):
    """A Linux path as programs under wine see it (wine maps / to drive Z:)."""
    return "Z:" + str(p).replace("/", "\\")


def wine_env(base, home, bin_dir, marker):
    env = {k: v for k, v in base.items() if not k.startswith(("WINE", "DISPLAY", "WAYLAND"))}
    env.update(HOME=str(home), WINEPREFIX=str(PREFIX), WINEDEBUG="-all",
               # No Mono, Gecko or menu entries when the prefix is made.
               WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
               WINEPATH=windows_path(bin_dir), PELORIN_SMOKE_MARK=marker)
    return env


def prepare_prefix(env):
    """Makes the prefix on first use (that takes a while), then gives the user a fresh profile
    folder, so that %USERPROFILE% holds nothing of an earlier run."""
    subprocess.run([WINE, "cmd", "/c", "ver"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
    profile = PREFIX / "drive_c" / "users" / getpass.getuser()
    shutil.rmtree(profile, ignore_errors=True)
    for sub in ("AppData/Roaming", "AppData/Local/Temp", "Temp"):
        (profile / sub).mkdir(parents=True, exist_ok=True)
    return profile


def marked_processes(marker):
    """Pids of live processes whose environment carries the test's marker: every Windows
    process the runner started inherits it."""
    needle = f"PELORIN_SMOKE_MARK={marker}".encode()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and needle in environ:
            out.append(int(entry))
    return out


def end_leftovers(marker, env, timeout=60):
    """Waits for every process of the run to end (wine's own services end a few seconds after
    the last program of the prefix), then ends whatever is left with the prefix's wineserver and
    returns what was left, as command lines."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not marked_processes(marker):
            return []
        time.sleep(0.2)
    left = []
    for pid in marked_processes(marker):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                left.append(f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    subprocess.run(["wineserver", "-k"], env=env, timeout=60, check=False)
    return left


class WineRunner(Runner):
    """The Windows runner started through wine, with Windows paths for its working directory
    and the Windows-built development agent CLI."""

    def command(self):
        return [WINE, str(CLIENT), "--api-url", self.url, "--workdir", windows_path(self.workdir),
                "--quandrel-bin", windows_path(QUANDREL), *FAST, *self.args]
