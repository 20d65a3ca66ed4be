"""The development control plane's web console in headless Chromium against the real runner:
agents and runners with a command and its acknowledgement, a chat with an attachment and a
streamed reply, terminals in tabs, the workspace's files and the Git views. Each scenario saves
a screenshot of its view into its test folder."""
import base64
import os
import subprocess
import time

import pytest

from runner_harness import AGENT_ONE, dev, runners  # noqa: F401  (puts the peers on the path)
from client import DevServer  # noqa: E402
from console_browser import Page, chromium  # noqa: F401,E402
from console_firefox import firefox  # noqa: F401,E402

GIT_ENV = {"GIT_AUTHOR_NAME": "Dev Person", "GIT_AUTHOR_EMAIL": "dev@example.invalid",
           "GIT_COMMITTER_NAME": "Dev Person", "GIT_COMMITTER_EMAIL": "dev@example.invalid",
           "GIT_CONFIG_NOSYSTEM": "1", "HOME": "/nonexistent"}


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True,
                   env={**os.environ, **GIT_ENV})


@pytest.fixture
def devcp():
    """The development control plane with its web console on a port of its own."""
    srv = DevServer(["--invite-code", "INV-1", "--agent-token", AGENT_ONE, "--agent-id", "agt_one",
                     "--agent-name", "builder", "--web-port", "0"]).start()
    yield srv
    srv.stop()


@pytest.fixture
def workdir(tmp_path):
    """A working directory holding a repository with a commit and uncommitted changes."""
    w = tmp_path / "w"
    (w / "src").mkdir(parents=True)
    git(w, "init", "-q", "-b", "main")
    (w / "notes.txt").write_text("line one\nline two\nline three\n")
    (w / "src" / "app.py").write_text('def main():\n    print("hello")\n')
    git(w, "add", "-A")
    git(w, "commit", "-q", "-m", "First commit", "-m", "Adds the notes and the app.")
    (w / "src" / "app.py").write_text('def main():\n    print("hello, console")\n    return 0\n')
    git(w, "commit", "-q", "-am", "App: greet the console")
    (w / "notes.txt").write_text("line one\nline 2, changed\nline three\nline four\n")
    (w / "long.txt").write_text("".join(f"row {i}\n" for i in range(2300)))
    return w


@pytest.fixture
def console(devcp, runners, workdir, chromium, tmp_path):  # noqa: F811
    runner = runners(args=["--agent-token", AGENT_ONE, "--enable-terminal", "--enable-workspace"],
                     workdir=workdir, env={"SHELL": "/bin/sh", "QUANDREL_DEV_STEP_DELAY_MS": "150"}).start()
    runner.wait_ready()
    devcp.control.terminal.wait_connected()
    devcp.control.workspace.wait_connected()
    page = Page(chromium, devcp.console_url, tmp_path)
    yield page, runner
    page.close()  # before its control plane stops, so that no poll of this page fails later
    assert page.console_errors() == []
    assert devcp.control.violations() == []


def test_agents_view_shows_the_runner_live_and_acknowledges_commands(console, dev):
    page, _ = console
    page.open()
    row = page.wait_text("tr[data-agent=agt_one]", "ready")
    assert "builder" in row and "runner@" in row and "terminal on" in row and "workspace on" in row
    assert dev.lease()["fence"] == 1 and page.texts("tr[data-agent=agt_one] td.num")[0] == "1"
    page.screenshot("console-agents")

    page.open("#/agt_one/overview")
    page.wait_text(".lease-fence", "1")
    for kind in ("status", "cancel_turn"):
        page.click(f"button[data-command={kind}]")
        page.wait_text(f"tr[data-kind={kind}] td.ack", "applied")
    assert '"kind": "status"' in page.texts("tr[data-kind=status]")[0]
    assert [a["status"] for a in dev.acks()] == ["applied", "applied"]
    page.js("document.querySelector('table.commands').scrollIntoView({block: 'end'})")
    page.screenshot("console-runner")


def test_chat_sends_an_attachment_and_streams_the_reply(console, dev, tmp_path):
    page, _ = console
    page.open("#/agt_one/chat")
    attachment = tmp_path / "plan.md"
    attachment.write_text("# Plan\n1. look around\n")
    page.find(".composer input[type=file]").send_keys(str(attachment))
    page.wait_text(".pending-attachments", "plan.md")
    box = page.find(".composer textarea")
    box.send_keys("What is in your working directory?")
    box.send_keys("\n")  # Enter sends

    page.wait_text(".msg.user", "What is in your working directory?")
    page.wait_text(".chat .working", "builder is working on turn trn_")
    # Live: the turn's events show while the turn still runs, before its finish.
    page.wait(lambda: page.find_all(".event.tool") and not page.find_all(".event.finish"),
              "a tool event shown before the turn's finish", timeout=30)
    reply = page.wait_text(".msg.agent", "working directory holds")
    assert "notes.txt" in reply
    page.wait_text(".event.finish", "succeeded")
    assert "tokens" in page.wait_text(".event.usage", "in")
    order = page.js("return [...document.querySelectorAll('.chat-log > *')].map(e => e.className)")
    assert order.index("msg user") < order.index("event tool") < order.index("msg agent") \
        < order.index("event finish ok")
    assert "plan.md" in page.texts(".msg.user")[0]

    item = dev.inbox()[0]
    assert item["message"]["text"] == "What is in your working directory?" and item["status"] == "done"
    assert [a["filename"] for a in dev.attachments()] == ["plan.md"]
    assert dev.attachments()[0]["downloads"] >= 1
    page.screenshot("console-chat")


def xterm_text(page, session):
    return page.js("const b = document.querySelector(`.term-box[data-session='${arguments[0]}'] .xterm-rows`);"
                   "return b ? b.innerText : ''", session)


def type_into(page, session, text):
    page.find(f".term-box[data-session='{session}'] textarea").send_keys(text)


def test_terminal_tabs_run_commands_and_report_exit_and_a_dropped_channel(console, dev):
    page, _ = console
    page.open("#/agt_one/terminal")
    page.click(".view.terminal button.primary")
    first = page.wait_css(".term-tab[data-state=ready]").get_attribute("data-session")
    type_into(page, first, "echo console-$((6*7))\n")
    page.wait(lambda: "console-42" in xterm_text(page, first).replace("$((6*7))", ""), "echo output")

    # The window shrinks: the terminal follows and the shell learns the new size.
    opened = next(f["json"] for f in dev.terminal.frames(direction="out")
                  if f["kind"] == "text" and f["json"].get("type") == "open")
    before = len(dev.terminal.frames(direction="out"))
    page.d.set_window_size(1000, 700)

    def resizes():
        return {(f["json"]["rows"], f["json"]["cols"]) for f in dev.terminal.frames(direction="out")[before:]
                if f["kind"] == "text" and f["json"].get("type") == "resize"}
    page.wait(resizes, "a resize sent")
    type_into(page, first, "stty size\n")
    page.wait(lambda: any(f"\n{r} {c}\n" in xterm_text(page, first) for r, c in resizes()), "stty shows the size")
    assert all(c < opened["cols"] for _, c in resizes())
    page.d.set_window_size(1360, 860)

    page.click(".view.terminal button.primary")
    page.wait(lambda: len(page.find_all(".term-tab[data-state=ready]")) == 2, "a second tab ready")
    second = [t.get_attribute("data-session") for t in page.find_all(".term-tab")][1]
    type_into(page, second, "exit 3\n")
    page.wait_text(f".term-tab[data-state=exited][data-session='{second}']", "exit 3")
    page.wait(lambda: "[process exited with code 3]" in xterm_text(page, second), "the exit code shown")
    assert dev.terminal.wait_exit(second)["code"] == 3

    page.click(f".term-tab[data-session='{first}']")
    type_into(page, first, "ls\n")
    page.wait(lambda: "notes.txt" in xterm_text(page, first), "ls output")
    page.screenshot("console-terminal")
    dev.terminal.drop()
    page.wait_text(".channel-banner", "terminal channel dropped")
    assert page.find(f".term-tab[data-session='{first}']").get_attribute("data-state") == "ended"
    page.wait(lambda: "the terminal channel dropped" in xterm_text(page, first), "the drop shown in the shell")
    page.screenshot("console-terminal-dropped")


DROP_FILE = """
const [name, text] = arguments;
const data = new DataTransfer();
data.items.add(new File([text], name, {type: "text/plain"}));
const target = document.querySelector(".view.files .dropzone");
for (const type of ["dragenter", "dragover", "drop"])
  target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
"""


def test_files_upload_by_drop_download_delete_and_show_the_runners_errors(console, workdir, tmp_path):
    page, _ = console
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    page.d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    page.open("#/agt_one/files")
    page.wait_css("tr[data-name='notes.txt']")
    assert not page.find_all("tr[data-name='.pelorin']")
    page.click("tr[data-name=src] a.dir")
    page.wait_css("tr[data-path='/src/app.py']", "the folder's listing")
    assert page.js("return document.querySelector('.view.files .crumbs').textContent") == "workspace/src"
    page.click(".crumbs a")
    page.wait_css("tr[data-name='notes.txt']", "back at the root")

    page.js(DROP_FILE, "dropped.txt", "dropped by the browser\n")
    page.wait_css("tr[data-name='dropped.txt']", "the dropped file listed")
    assert (workdir / "dropped.txt").read_text() == "dropped by the browser\n"

    page.click("tr[data-name='notes.txt'] button[data-action=download]")
    got = downloads / "notes.txt"
    page.wait(lambda: got.exists() and got.read_bytes() == (workdir / "notes.txt").read_bytes(), "downloaded")

    page.click("tr[data-name='dropped.txt'] button[data-action=delete]")
    page.d.switch_to.alert.accept()
    page.wait(lambda: not page.find_all("tr[data-name='dropped.txt']"), "the deleted file gone")
    assert not (workdir / "dropped.txt").exists()

    # A listing that is stale: the runner's own error message is shown.
    (workdir / "notes.txt").unlink()
    page.click("tr[data-name='notes.txt'] button[data-action=download]")
    page.wait_text(".view.files .error-banner", "文件或目录不存在 (not_found)")
    page.click(".view.files .toolbar button")  # Refresh
    page.wait(lambda: not page.find_all("tr[data-name='notes.txt']"), "the listing refreshed")
    page.js(DROP_FILE, "note-for-the-shot.md", "# hi\n")
    page.wait_css("tr[data-name='note-for-the-shot.md']")
    page.screenshot("console-files")


def test_git_views_page_a_diff_side_by_side_and_inline_and_show_history(console, workdir):
    page, _ = console
    page.open("#/agt_one/git")
    page.click(".changes a[data-path='/notes.txt']")
    page.wait_css(".diff.split .diff-table")
    assert "line two" in page.wait_text(".diff.split tr.pair", "line 2, changed")
    assert page.js("return [...document.querySelector('.diff.split tr.pair').querySelectorAll('td.code')]"
                   ".map(c => c.className)") == ["code del", "code add"]
    page.screenshot("console-git-diff")

    page.click("button[data-layout=inline]")
    page.wait_css(".diff.inline tr.line.add")
    removed = page.find(".diff.inline tr.line.del")
    assert [c.text for c in removed.find_elements("css selector", "td")] == ["2", "", "−", "line two"]

    # The file changes under the diff: a refresh says so, a reload shows the change.
    (workdir / "notes.txt").write_text("line one\nline 2, changed again\nline three\n")
    page.click(".view.git .toolbar > button")  # Refresh
    page.wait_text(".git-pane .stale", "changed since this diff was taken")
    page.click(".git-pane .stale button")
    page.wait_text(".diff.inline", "line 2, changed again")
    assert not page.find_all(".git-pane .stale")

    # An untracked file of 2300 lines comes in pages of at most 1000 lines.
    page.click(".changes a[data-path='/long.txt']")
    page.wait_text(".git-pane button.more", "next page")
    assert "row 998" in page.find(".diff").text and "row 1500" not in page.find(".diff").text
    while page.find_all(".git-pane button.more"):
        page.click(".git-pane button.more")
        page.wait(lambda: not page.find_all(".git-pane button.more[disabled]"), "the page loaded")
    page.wait(lambda: "row 2299" in page.find(".diff").text, "the last page shown")

    page.click(".segmented .seg:nth-child(2)")  # History
    page.wait_text(".commits a", "App: greet the console")
    assert "First commit" in page.find(".commits").text
    page.click(".commits a")
    page.wait_text(".commit-meta", "src/app.py")
    page.click("button[data-layout=split]")
    page.wait_text(".diff.split tr.pair", 'print("hello, console")')
    page.screenshot("console-git-history")


def test_firefox_shows_every_view_and_runs_a_terminal(devcp, runners, workdir, firefox, tmp_path, dev):  # noqa: F811
    """The same console in Firefox: each view renders what the runner answers, and a shell runs."""
    runner = runners(args=["--agent-token", AGENT_ONE, "--enable-terminal", "--enable-workspace"],
                     workdir=workdir, env={"SHELL": "/bin/sh"}).start()
    runner.wait_ready()
    dev.terminal.wait_connected()
    dev.workspace.wait_connected()
    fx = firefox
    base = devcp.console_url
    text = "(sel) => [...document.querySelectorAll(sel)].filter(e => e.offsetParent).map(e => e.innerText).join('\\n')"

    def shown(css, needle):
        return fx.wait(f"({text})({css!r}).includes({needle!r})", f"{needle!r} in {css}")

    fx.navigate(base)
    shown("tr[data-agent=agt_one]", "ready")
    fx.navigate(base + "#/agt_one/chat")
    fx.js("(() => { const t = document.querySelector('.composer textarea'); t.value = 'Hello from Firefox';"
          " document.querySelector('.composer').requestSubmit(); return true })()")
    shown(".msg.agent", "Hello from Firefox")
    shown(".event.finish", "succeeded")
    fx.navigate(base + "#/agt_one/files")
    shown(".files-table", "notes.txt")
    fx.navigate(base + "#/agt_one/git")
    shown(".changes", "/notes.txt")
    fx.js("(() => { document.querySelector('.changes a[data-path=\"/notes.txt\"]').click(); return true })()")
    shown(".diff.split", "line 2, changed")
    fx.navigate(base + "#/agt_one/terminal")
    fx.wait("!document.querySelector('.view.terminal button.primary').disabled", "the terminal channel")
    fx.js("(() => { document.querySelector('.view.terminal button.primary').click(); return true })()")
    fx.wait("document.querySelector('.term-tab[data-state=ready]') !== null", "a ready shell")
    fx.type("echo firefox-$((5*5))\n")
    shown(".xterm-rows", "firefox-25")
    fx.type("exit 3\n")
    shown(".term-tab", "exit 3")
    fx.screenshot(tmp_path / "firefox-terminal.png")
    fx.navigate(base + "#/agt_one/chat")
    shown(".event.finish", "succeeded")
    fx.screenshot(tmp_path / "firefox-chat.png")
    fx.navigate("about:blank")
    assert fx.errors == []
    assert dev.violations() == []
