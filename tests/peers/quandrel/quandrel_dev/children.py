"""Background grandchildren that only die when the whole process tree is terminated."""

import signal
import subprocess

from .scenarios import setting


def _reset_signals():
    # An ignored SIGTERM would survive exec; the grandchild must be an ordinary process.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def spawn(count):
    """Starts `count` copies of `sleep N` with no open descriptors of ours; returns their pids."""
    seconds = setting("QUANDREL_DEV_CHILD_SECONDS")
    new_session = setting("QUANDREL_DEV_CHILD_NEW_SESSION") not in ("", "0")
    pids = []
    for _ in range(count):
        child = subprocess.Popen(["sleep", seconds], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, close_fds=True, cwd="/",
                                 start_new_session=new_session, preexec_fn=_reset_signals)
        pids.append(child.pid)
    return pids


def _ignore_sigterm():
    _reset_signals()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # kept across exec: only SIGKILL ends them


def spawn_stubborn():
    """Starts two `sleep N` that ignore SIGTERM: the first in our process group, the second in a
    session of its own (setsid), as a daemonising tool would. Returns their pids."""
    seconds = setting("QUANDREL_DEV_CHILD_SECONDS")
    pids = []
    for new_session in (False, True):
        child = subprocess.Popen(["sleep", seconds], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, close_fds=True, cwd="/",
                                 start_new_session=new_session, preexec_fn=_ignore_sigterm)
        pids.append(child.pid)
    return pids


def spawn_detached():
    """Starts `sleep N` the way a daemon detaches: with an empty environment, in a session of its
    own, and its parent gone at once (so it is nobody's descendant but the nearest subreaper's).
    Returns its pid."""
    seconds = setting("QUANDREL_DEV_CHILD_SECONDS")
    sh = subprocess.Popen(["/bin/sh", "-c", f"/usr/bin/setsid /bin/sleep {seconds} </dev/null >/dev/null 2>&1 & echo $!"],
                          env={}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          close_fds=True, cwd="/", preexec_fn=_reset_signals)
    out, _ = sh.communicate()
    return [int(out.split()[0])]


def reap_quietly():
    """Lets finished grandchildren be reaped so that they do not linger as zombies."""
    try:
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    except (ValueError, OSError):
        pass
