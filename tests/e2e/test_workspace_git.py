"""The read-only Git views of the real runner (started with --enable-workspace) against the
development control plane: status, a paged working-tree diff, history, commit detail, a
commit's diff, refusals, and snapshots that end with their connection."""
import os
import shutil
import subprocess

import pytest

from runner_harness import AGENT_ONE, dev, devcp, runners  # noqa: F401

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")

GIT_ENV = {"GIT_AUTHOR_NAME": "Dev", "GIT_AUTHOR_EMAIL": "dev@example.invalid",
           "GIT_COMMITTER_NAME": "Dev", "GIT_COMMITTER_EMAIL": "dev@example.invalid",
           "GIT_CONFIG_NOSYSTEM": "1", "HOME": "/nonexistent"}


def git(repo, *args):
    out = subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True,
                         env={**os.environ, **GIT_ENV})
    return out.stdout.strip()


def commit(repo, message):
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)
    return git(repo, "rev-parse", "HEAD")


@pytest.fixture
def repo_bridge(runners, dev, tmp_path):
    workdir = tmp_path / "w"
    workdir.mkdir()
    git(workdir, "init", "-q", "-b", "main")
    (workdir / "long.txt").write_text("".join(f"line {i}\n" for i in range(2500)))
    (workdir / "small.txt").write_text("one\n")
    first = commit(workdir, "first")
    (workdir / "small.txt").write_text("two\n")
    second = commit(workdir, "second: small")
    (workdir / "long.txt").write_text("".join(f"changed {i}\n" for i in range(2500)))
    (workdir / "new.txt").write_text("no end of line")
    r = runners(args=["--agent-token", AGENT_ONE, "--enable-workspace"], workdir=workdir).start()
    r.wait_ready()
    ws = dev.workspace
    conn = ws.wait_connected()
    yield ws, conn, workdir, first, second
    assert dev.violations() == []


def ask(ws, message):
    return ws.request({"id": ws.new_id(message["type"]), **message}, timeout=60)[-1]["json"]


def test_every_view_answers_through_the_runner(repo_bridge):
    ws, conn, workdir, first, second = repo_bridge
    assert conn["hello"]["git"] is True
    assert conn["hello"]["git_history"] is True

    status = ask(ws, {"type": "git_status", "path": "/", "watch_path": "/long.txt"})
    assert status["type"] == "git_status_result", status
    st = status["git_status"]
    assert (st["root"], st["branch"], st["head"]) == ("/", "main", second)
    changes = {c["path"]: c for c in st["changes"]}
    assert set(changes) == {"/long.txt", "/new.txt"}
    assert changes["/long.txt"]["xy"] == ".M"
    revision = changes["/long.txt"]["revision"]

    # The working-tree diff of a long file comes in pages tied to one snapshot.
    page0 = ask(ws, {"type": "git_diff", "path": "/long.txt"})
    assert page0["type"] == "git_diff_result", page0
    assert page0["git_diff"]["revision"] == revision
    cursor = page0["git_diff"]["next_cursor"]
    assert cursor
    patches = [page0["git_diff"]["patch"]]
    while cursor:
        page = ask(ws, {"type": "git_diff", "path": "/long.txt", "cursor": cursor})
        assert page["type"] == "git_diff_result", page
        patches.append(page["git_diff"]["patch"])
        cursor = page["git_diff"].get("next_cursor")
    whole = "".join(patches)
    assert whole.count("\n-line ") + whole.startswith("-line ") == 2500
    assert whole.count("\n+changed ") == 2500
    assert "\n-line 1500\n" in whole

    untracked = ask(ws, {"type": "git_diff", "path": "/new.txt"})
    assert untracked["type"] == "git_diff_result", untracked
    assert "+no end of line\n\\ No newline at end of file" in untracked["git_diff"]["patch"]

    log = ask(ws, {"type": "git_log", "repo": "/"})
    assert log["type"] == "git_log_result", log
    assert log["git_log"]["head"] == second
    assert [c["sha"] for c in log["git_log"]["commits"]] == [second, first]
    assert "next_cursor" not in log["git_log"]

    found = ask(ws, {"type": "git_log", "repo": "/", "query": "small"})
    assert [c["sha"] for c in found["git_log"]["commits"]] == [second]

    detail = ask(ws, {"type": "git_commit", "repo": "/", "commit": second})
    assert detail["type"] == "git_commit_result", detail
    assert detail["git_commit"]["parent"] == first
    assert [f["path"] for f in detail["git_commit"]["files"]] == ["/small.txt"]
    assert detail["git_commit"]["additions"] == 1

    cdiff = ask(ws, {"type": "git_commit_diff", "repo": "/", "commit": second, "path": "/small.txt"})
    assert cdiff["type"] == "git_commit_diff_result", cdiff
    assert "-one\n+two\n" in cdiff["git_diff"]["patch"]
    assert "revision" not in cdiff["git_diff"]

    # A new connection forgets the snapshots of the old one.
    ws.drop()
    ws.wait_connected(after=conn["n"])
    expired = ask(ws, {"type": "git_diff", "path": "/long.txt", "cursor": page0["git_diff"]["next_cursor"]})
    assert (expired["type"], expired["code"], expired["message"]) == ("error", "diff_expired",
                                                                      "差异快照已失效，请重新加载")


@pytest.mark.parametrize("message,code,text", [
    ({"type": "git_commit", "repo": "/", "commit": "HEAD"}, "invalid_path", "Git 提交 ID 不合法"),
    ({"type": "git_status", "path": "/../.."}, "invalid_path", "Git 路径不合法"),
    ({"type": "git_diff", "path": "/../outside.txt"}, "invalid_path", "Git 路径不合法"),
    ({"type": "git_status", "path": "/.pelorin"}, "denied", "平台目录不可访问"),
])
def test_refusals(repo_bridge, message, code, text):
    ws, _, _, _, _ = repo_bridge
    answer = ask(ws, message)
    assert (answer["type"], answer["code"], answer["message"]) == ("error", code, text)


def test_working_directory_inside_a_larger_repository_shows_only_its_own_part(runners, dev, tmp_path):
    outer = tmp_path / "outer"
    workdir = outer / "project"
    workdir.mkdir(parents=True)
    git(outer, "init", "-q", "-b", "main")
    (outer / "secret.txt").write_text("outside\n")
    (workdir / "app.txt").write_text("v1\n")
    commit(outer, "both")
    (outer / "secret.txt").write_text("changed outside\n")
    (workdir / "app.txt").write_text("v2\n")
    r = runners(args=["--agent-token", AGENT_ONE, "--enable-workspace"], workdir=workdir).start()
    r.wait_ready()
    ws = dev.workspace
    ws.wait_connected()
    status = ask(ws, {"type": "git_status", "path": "/"})
    assert status["type"] == "git_status_result", status
    assert status["git_status"]["root"] == "/"
    assert [c["path"] for c in status["git_status"]["changes"]] == ["/app.txt"]
    diff = ask(ws, {"type": "git_diff", "path": "/app.txt"})
    assert "-v1\n+v2\n" in diff["git_diff"]["patch"]
    assert "secret" not in diff["git_diff"]["patch"]
    assert dev.violations() == []
