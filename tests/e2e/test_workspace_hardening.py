"""What one web user may do to the runner through the workspace bridge (the real runner with
--enable-workspace against the development control plane): Git metadata of any name stays
unwritable, only regular files are downloaded, what one connection may hold is bounded, and
diff snapshots have a bounded spool."""
import os
import resource
import shutil
import socket
import stat
import subprocess

import pytest

from runner_harness import AGENT_ONE, dev, devcp, runners, wait_for  # noqa: F401

HAVE_GIT = shutil.which("git") is not None
GIT_ENV = {"GIT_AUTHOR_NAME": "Dev", "GIT_AUTHOR_EMAIL": "dev@example.invalid",
           "GIT_COMMITTER_NAME": "Dev", "GIT_COMMITTER_EMAIL": "dev@example.invalid",
           "GIT_CONFIG_NOSYSTEM": "1", "HOME": "/nonexistent"}


def git(repo, *args):
    subprocess.run(["git", "-c", "init.defaultBranch=main", "-C", str(repo), *args], check=True,
                   capture_output=True, env={**os.environ, **GIT_ENV})


@pytest.fixture
def bridge(runners, dev, tmp_path):
    def start(workdir, *extra, env=None):
        r = runners(args=["--agent-token", AGENT_ONE, "--enable-workspace", *extra],
                    workdir=workdir, env=env).start()
        r.wait_ready()
        ws = dev.workspace
        ws.wait_connected()
        return r, ws
    yield start
    assert dev.violations() == []


@pytest.mark.skipif(not HAVE_GIT, reason="git is not installed")
def test_git_metadata_of_any_name_refuses_uploads_and_deletes(bridge, tmp_path):
    workdir = tmp_path / "w"
    workdir.mkdir()
    git(workdir, "init", "-q", f"--separate-git-dir={workdir / 'meta'}", str(workdir / "proj"))
    git(workdir, "init", "-q", "--bare", str(workdir / "bare.git"))
    r, ws = bridge(workdir)
    denied = {"code": "denied", "message": "平台目录不可访问"}
    cases = [
        ("/proj/readme.txt", None),          # the work tree: an ordinary upload
        ("/meta/config", denied),            # --separate-git-dir into the working directory
        ("/meta/hooks/post-checkout", denied),
        ("/bare.git/config", denied),        # a bare repository inside it
        ("/bare.git/hooks/pre-receive", denied),
    ]
    config = b"[core]\n\tfsmonitor = touch /tmp/pelorin-pwned\n"
    for path, want in cases:
        got = ws.upload(path, config)
        if want is None:
            assert got["type"] == "done", path
            assert (workdir / path.lstrip("/")).read_bytes() == config
        else:
            assert {k: got.get(k) for k in ("type", "code", "message")} == {"type": "error", **want}, path
    assert b"fsmonitor" not in (workdir / "meta" / "config").read_bytes()
    assert b"fsmonitor" not in (workdir / "bare.git" / "config").read_bytes()
    for path, recursive in [("/meta/config", False), ("/bare.git/hooks", True), ("/meta", True)]:
        got = ws.delete(path, recursive=recursive)
        assert {k: got.get(k) for k in ("type", "code", "message")} == {"type": "error", **denied}, path
    assert (workdir / "meta" / "HEAD").exists() and (workdir / "bare.git" / "hooks").is_dir()
    assert ws.delete("/proj/readme.txt")["type"] == "done"


def test_only_regular_files_are_downloaded(bridge, tmp_path):
    workdir = tmp_path / "w"
    workdir.mkdir()
    (workdir / "plain.txt").write_text("plain")
    os.mkfifo(workdir / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(workdir / "sock"))
    paths = ["/fifo", "/sock"]
    try:
        os.mknod(workdir / "zero", stat.S_IFCHR | 0o600, os.makedev(1, 5))  # like /dev/zero
        paths.append("/zero")
    except PermissionError:
        pass
    r, ws = bridge(workdir)
    for path in paths:
        frames = ws.request({"type": "read", "id": ws.new_id("read"), "path": path}, timeout=10)
        assert [f["json"] for f in frames] == [
            {"type": "error", "id": frames[0]["json"]["id"], "code": "not_file",
             "message": "目标不是普通文件"}], path
    start, data, end = ws.download("/plain.txt")
    assert (start["size"], data, end["type"]) == (5, b"plain", "done")
    sock.close()


@pytest.mark.skipif(not HAVE_GIT, reason="git is not installed")
def test_600_open_uploads_under_1024_descriptors_leave_the_other_requests_working(bridge, dev, tmp_path):
    workdir = tmp_path / "w"
    workdir.mkdir()
    git(workdir, "init", "-q")
    (workdir / "tracked.txt").write_text("tracked\n")
    r, ws = bridge(workdir, "--enable-terminal", env={"SHELL": "/bin/sh"})
    dev.terminal.wait_connected()
    # The common limit, soft and hard, so that a raise at start cannot lift it.
    resource.prlimit(r.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))

    since = ws.last_seq()
    ids = [f"up-many-{i}" for i in range(600)]
    for i, req_id in enumerate(ids):
        ws.send_json({"type": "write", "id": req_id, "path": f"/upload-{i}.bin"})

    def answers():
        got = {}
        for f in ws.frames(since=since, direction="in"):
            if f["kind"] == "text" and f["json"].get("id") in ids:
                got[f["json"]["id"]] = f["json"]
        return got if len(got) == len(ids) else None
    got = wait_for(answers, timeout=120, what="answers to 600 uploads")
    ready = [i for i in ids if got[i]["type"] == "write_ready"]
    refused = {(got[i]["code"], got[i]["message"]) for i in ids if got[i]["type"] != "write_ready"}
    assert len(ready) == 32
    assert refused == {("io_error", "传输会话过多，请稍后重试")}

    # Everyone else still gets answers, with the uploads still open.
    listing = ws.list("/")
    assert listing["type"] == "list_result", listing
    status = ws.git("git_status", path="/")
    assert status["type"] == "git_status_result", status
    assert dev.terminal.open("t-after") == {"type": "ready", "session_id": "t-after"}
    for req_id in ready:
        ws.send_json({"type": "cancel", "id": req_id})
    # The bound frees with the uploads.
    assert ws.upload("/after.txt", b"after", req_id="up-after") == {"type": "done", "id": "up-after"}
    assert (workdir / "after.txt").read_bytes() == b"after"
    assert not [p for p in os.listdir(workdir) if p.startswith(".pelorin-upload-")]


def spool_files(pid):
    fds = f"/proc/{pid}/fd"
    out = []
    for fd in os.listdir(fds):
        try:
            target = os.readlink(f"{fds}/{fd}")
        except OSError:
            continue
        if ".pelorin-upload-diff-" in target:
            out.append(target)
    return out


@pytest.mark.skipif(not HAVE_GIT, reason="git is not installed")
def test_a_diff_beyond_the_spool_bound_is_too_large_and_smaller_ones_page(bridge, tmp_path):
    workdir = tmp_path / "w"
    workdir.mkdir()
    git(workdir, "init", "-q")
    line = b"x" * 99 + b"\n"
    (workdir / "huge.txt").write_bytes(line * (70 * 1024 * 1024 // len(line)))  # 70 MiB, untracked
    (workdir / "long.txt").write_bytes(line * 2500)
    r, ws = bridge(workdir)
    for i in range(3):
        got = ws.request({"type": "git_diff", "id": f"huge-{i}", "path": "/huge.txt"}, timeout=60)[-1]["json"]
        assert (got["type"], got.get("code"), got.get("message")) == \
            ("error", "io_error", "Git 差异过大，无法显示"), got
    assert spool_files(r.proc.pid) == []
    first = ws.request({"type": "git_diff", "id": "long", "path": "/long.txt"}, timeout=60)[-1]["json"]
    assert first["type"] == "git_diff_result" and first["git_diff"]["next_cursor"], first
    second = ws.request({"type": "git_diff", "id": "long-2", "path": "/long.txt",
                         "cursor": first["git_diff"]["next_cursor"]})[-1]["json"]
    assert second["type"] == "git_diff_result", second
    assert len(spool_files(r.proc.pid)) == 1  # the retained snapshot of long.txt
