"""The Windows runner (build/windows/pelorin-runner-client.exe) under wine against the Linux
development control plane on 127.0.0.2, with the Windows-built development agent CLI: a
message answered end to end, a shell on the terminal channel, a listing and a download on the
workspace channel, and a clean stop on the console interrupt with nothing of the run left."""
import json
import os
import pathlib
import shutil
import signal

import pytest

import wine_runner
from runner_harness import AGENT_ONE, dev, devcp, wait_for  # noqa: F401
from wine_runner import WineRunner, windows_path

# scripts/test.sh runs the smoke right after the Windows build: there a missing
# piece is a fault, not a reason to skip.
if wine_runner.missing() is not None and os.environ.get("PELORIN_REQUIRE_WINDOWS_SMOKE") == "1":
    raise RuntimeError(f"the Windows smoke cannot run: {wine_runner.missing()}")
pytestmark = pytest.mark.skipif(wine_runner.missing() is not None,
                                reason=wine_runner.missing() or "")


@pytest.fixture
def runner(devcp, tmp_path):
    """A Windows runner with both bridges, ready; afterwards stopped with the console interrupt,
    which must end it with exit code 0, its shutdown record, and no process of its own left."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy(wine_runner.SHELL, bin_dir / "powershell.exe")
    marker = str(tmp_path)
    env = wine_runner.wine_env({k: v for k, v in os.environ.items()
                                if not k.startswith(("PELORIN_", "QUANDREL_"))},
                               tmp_path / "home", bin_dir, marker)
    (tmp_path / "home").mkdir()
    wine_runner.prepare_prefix(env)
    workdir = tmp_path / "w"
    (workdir / "docs").mkdir(parents=True)
    (workdir / "docs" / "note.md").write_bytes(b"line one\nline two\r\n\x00\xff end")
    r = WineRunner(str(wine_runner.CLIENT), devcp.url, workdir, env,
                   args=["--agent-token", AGENT_ONE, "--enable-terminal", "--enable-workspace"])
    r.start()
    try:
        r.wait_ready(timeout=120)
        yield r
    finally:
        try:
            code = r.stop(sig=signal.SIGINT, timeout=60)
        finally:
            left = wine_runner.end_leftovers(marker, env)
    assert code == 0, r.text()[-4000:]
    closed = r.records("RunnerHost 已关闭")
    assert closed and closed[0]["reason"] == "signal:interrupt", r.text()[-4000:]
    assert left == [], f"processes of the run left behind: {left}"


def test_message_is_answered_end_to_end(runner, dev):
    content = b"first\nsecond\r\nthird\n"
    att = dev.add_attachment("plan.txt", content, "text/plain")["id"]
    sent = dev.send_message("hello from the smoke",
                            attachments=[{"id": att, "filename": "plan.txt", "content_type": "text/plain"}])
    wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], timeout=120, what="completion")

    turns = dev.turns()
    assert len(turns) == 1 and turns[0]["delivery_id"] == sent["delivery_id"]
    assert turns[0]["finish"]["status"] == "succeeded"
    replies = dev.messages()
    assert len(replies) == 1 and replies[0]["error"] is False
    assert replies[0]["turn_id"] == turns[0]["id"]
    assert replies[0]["text"].startswith("You said: [Pelorin 消息来源：用户]\nhello from the smoke")
    # The attachment is staged byte for byte (no newline translation) and named to the agent
    # by its Windows path.
    staged = pathlib.Path(runner.workdir) / ".pelorin" / "attachments" / att / "plan.txt"
    assert staged.read_bytes() == content
    assert windows_path(staged) in replies[0]["text"]
    assert dev.usage() and dev.violations() == []


def test_terminal_opens_a_shell_that_answers(runner, dev):
    term = dev.terminal
    term.wait_connected(timeout=60)
    assert term.open("s1", cols=200, rows=30, timeout=60) == {"type": "ready", "session_id": "s1"}
    # The typed line is echoed as typed; only the shell's own answer holds the product and the
    # working directory it started in.
    term.input("s1", "set /a 6*7+1000 & cd\r")
    out = term.wait_output("s1", "1042", timeout=60)
    assert windows_path(runner.workdir).lower() in out.lower()
    since = term.last_seq()
    term.input("s1", "exit 3\r")
    assert term.wait_exit("s1", since, timeout=60) == {"type": "exit", "session_id": "s1", "code": 3}
    assert dev.violations() == []


def test_workspace_lists_and_downloads(runner, dev):
    ws = dev.workspace
    conn = ws.wait_connected(timeout=60)
    assert conn["hello"]["agent_id"] == "agt_one"
    assert conn["hello"]["root"] == windows_path(runner.workdir)
    listing = ws.list("/")
    assert listing["type"] == "list_result"
    names = [e["name"] for e in listing["entries"]]
    assert "docs" in names and ".pelorin" not in names
    inner = ws.list("/docs")
    assert [e["name"] for e in inner["entries"]] == ["note.md"]
    start, data, final = ws.download("/docs/note.md", req_id="dl-note")
    assert start["type"] == "read_start" and start["name"] == "note.md"
    assert data == b"line one\nline two\r\n\x00\xff end"
    assert final == {"type": "done", "id": "dl-note"}
    assert dev.violations() == []


# The CLI as npm installs it: a .cmd shim found on PATH (through PATHEXT) for the bare name
# "quandrel", in the form cmd-shim writes for a program without an interpreter.
CMD_SHIM = ("@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\n"
            "SETLOCAL\r\nCALL :find_dp0\r\n\"%dp0%\\quandrel-dev.exe\"   %*\r\n")
HOSTILE_PROMPT = ("Review carefully.\nx\" & echo INJECTED> pwned.txt & rem \"\r\n"
                  "| < > ^ %PATH% !x! ( ) 100% trailing\\")


def test_a_cmd_shim_cli_gets_a_hostile_prompt_whole_and_its_tree_ends_with_the_runner(devcp, dev,
                                                                                     tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy(wine_runner.QUANDREL, bin_dir / "quandrel-dev.exe")
    (bin_dir / "quandrel.cmd").write_bytes(CMD_SHIM.encode())
    tree = tmp_path / "tree"
    tree.mkdir()
    args_file = tmp_path / "cli-args.json"
    marker = str(tmp_path)
    env = wine_runner.wine_env({k: v for k, v in os.environ.items()
                                if not k.startswith(("PELORIN_", "QUANDREL_"))},
                               tmp_path / "home", bin_dir, marker)
    env["QUANDREL_DEV_ARGS_FILE"] = windows_path(args_file)
    # A helper the CLI leaves in the background, whose own child's parent ends at once.
    env["QUANDREL_DEV_BACKGROUND"] = (f"\"{windows_path(wine_runner.TREE_HELPER)}\" orphan "
                                      f"\"{windows_path(tree)}\"")
    (tmp_path / "home").mkdir()
    wine_runner.prepare_prefix(env)
    dev.set_config({"system_prompt": HOSTILE_PROMPT}, merge=True)
    workdir = tmp_path / "w"
    workdir.mkdir()
    r = ShimRunner(str(wine_runner.CLIENT), devcp.url, workdir, env, args=["--agent-token", AGENT_ONE])
    r.start()
    try:
        r.wait_ready(timeout=120)
        dev.send_message("hello through the shim")
        wait_for(lambda: [i for i in dev.inbox() if i["status"] == "done"], timeout=120,
                 what="completion")
        assert dev.messages() and dev.messages()[0]["error"] is False
        args = json.loads(args_file.read_bytes())
        assert args[args.index("--append-system-prompt") + 1] == HOSTILE_PROMPT
        assert not (workdir / "pwned.txt").exists() and not (bin_dir / "pwned.txt").exists()
        wait_for(lambda: (tree / "pid-0").exists(), timeout=60, what="the background helper")
    finally:
        try:
            code = r.stop(sig=signal.SIGINT, timeout=60)
        finally:
            left = wine_runner.end_leftovers(marker, env)
    assert code == 0, r.text()[-4000:]
    assert left == [], f"processes of the run left behind: {left}"


class ShimRunner(WineRunner):
    """The Windows runner with the default agent CLI name, found on PATH."""

    def command(self):
        return [wine_runner.WINE, str(wine_runner.CLIENT), "--api-url", self.url,
                "--workdir", windows_path(self.workdir), "--quandrel-bin", "quandrel",
                *wine_runner.FAST, *self.args]
