"""The workspace bridge of the real runner (started with --enable-workspace) against the
development control plane: hello, listing, the transfer sequences, cancel, a dropped
connection and the reconnect with a fresh hello."""
import base64
import os
import pathlib
import shutil
import time

import pytest

from runner_harness import AGENT_ONE, dev, devcp, runners, wait_for  # noqa: F401


@pytest.fixture
def bridge(runners, dev, tmp_path):
    workdir = tmp_path / "w"
    (workdir / "docs").mkdir(parents=True)
    (workdir / "docs" / "note.md").write_text("note")
    r = runners(args=["--agent-token", AGENT_ONE, "--enable-workspace"], workdir=workdir).start()
    r.wait_ready()
    r.wait_record("外部工作区桥已启动")
    ws = dev.workspace
    conn = ws.wait_connected()
    yield r, ws, conn, workdir
    assert dev.violations() == []


def wait_final(ws, since, frame_id, final):
    """The runner's frames for an id since `since`, once one of type `final` is among them."""
    def ended():
        got = ws.frames(since=since, direction="in", frame_id=frame_id)
        return got if any(f["kind"] == "text" and f["json"].get("type") == final for f in got) else None
    return wait_for(ended, timeout=60, what=f"{final} for {frame_id}")


def temp_files(d):
    return [p.name for p in pathlib.Path(d).iterdir() if p.name.startswith(".pelorin-upload-")]


def test_hello_and_listing(bridge):
    r, ws, conn, workdir = bridge
    hello = conn["hello"]
    assert hello["agent_id"] == "agt_one"
    assert hello["root"] == str(workdir)
    assert hello.get("git", False) == (shutil.which("git") is not None)
    assert conn["headers"]["Authorization"] == "Bearer " + AGENT_ONE

    listing = ws.list("/")
    assert listing["type"] == "list_result"
    assert listing["root"] == str(workdir)
    names = [e["name"] for e in listing["entries"]]
    assert names[0] == "docs"                # directories first
    assert ".pelorin" not in names           # the runner's own directory stays hidden
    denied = ws.list("/.pelorin")
    assert (denied["code"], denied["message"]) == ("denied", "平台目录不可访问")
    assert ws.ping() == {"type": "pong"}


@pytest.mark.parametrize("size,pieces", [(0, []), (65536, [65536]), (65537, [65536, 1])])
def test_download_pieces(bridge, size, pieces):
    r, ws, conn, workdir = bridge
    data = os.urandom(size)
    (workdir / "f.bin").write_bytes(data)
    frames = ws.request({"type": "read", "id": f"dl-{size}", "path": "/f.bin"})
    start = frames[0]["json"]
    assert start["type"] == "read_start" and start["name"] == "f.bin"
    assert start.get("size") == (size or None)
    assert [f["size"] for f in frames if f["kind"] == "binary"] == pieces
    got = b"".join(base64.b64decode(f["payload_base64"]) for f in frames if f["kind"] == "binary")
    assert got == data
    assert frames[-1]["json"] == {"type": "done", "id": f"dl-{size}"}


def test_uploads_duplicates_and_cancel(bridge):
    r, ws, conn, workdir = bridge
    (workdir / "over.txt").write_text("old content")
    assert ws.upload("/over.txt", b"new" * 50000, req_id="up-over") == {"type": "done", "id": "up-over"}
    assert (workdir / "over.txt").read_bytes() == b"new" * 50000

    # A second write with the id of an upload in progress is refused; the first goes on.
    first = ws.request({"type": "write", "id": "up-dup", "path": "/dup.txt"})[-1]["json"]
    assert first == {"type": "write_ready", "id": "up-dup"}
    ws.send_binary("up-dup", b"first ")
    again = ws.request({"type": "write", "id": "up-dup", "path": "/other.txt"})[-1]["json"]
    assert again == {"type": "error", "id": "up-dup", "code": "io_error", "message": "传输会话已存在"}
    ws.send_binary("up-dup", b"upload")
    assert ws.request({"type": "write_end", "id": "up-dup"})[-1]["json"] == {"type": "done", "id": "up-dup"}
    assert (workdir / "dup.txt").read_bytes() == b"first upload"
    assert not (workdir / "other.txt").exists()

    # Cancel discards the upload without an answer; write_end then finds no session.
    ws.request({"type": "write", "id": "up-c", "path": "/over.txt"})
    ws.send_binary("up-c", b"never")
    since = ws.last_seq()
    ws.send_json({"type": "cancel", "id": "up-c"})
    end = ws.request({"type": "write_end", "id": "up-c"})
    assert [f["json"] for f in end] == [{"type": "error", "id": "up-c", "code": "io_error",
                                         "message": "传输会话不存在"}]
    assert all(f.get("id") != "up-c" or f["seq"] >= end[0]["seq"]
               for f in ws.frames(since=since, direction="in"))
    assert (workdir / "over.txt").read_bytes() == b"new" * 50000
    assert temp_files(workdir) == []


def test_download_duplicate_id_and_cancel(bridge):
    r, ws, conn, workdir = bridge
    big = os.urandom(48 << 20)
    (workdir / "big.bin").write_bytes(big)
    since = ws.last_seq()
    ws.send_json({"type": "read", "id": "dl-big", "path": "/big.bin"})
    ws.send_json({"type": "read", "id": "dl-big", "path": "/docs/note.md"})
    frames = wait_final(ws, since, "dl-big", "done")
    texts = [f["json"] for f in frames if f["kind"] == "text"]
    assert {"type": "error", "id": "dl-big", "code": "io_error", "message": "传输会话已存在"} in texts
    assert sum(f["size"] for f in frames if f["kind"] == "binary") == len(big)

    # A cancel that comes while the download runs ends it without a final
    # message; one that comes after the end finds nothing. Either sequence is
    # valid; the first must happen at least once.
    cancelled = 0
    for attempt in range(5):
        req = f"dl-cancel-{attempt}"
        since = ws.last_seq()
        ws.send_json({"type": "read", "id": req, "path": "/big.bin"})
        ws.send_json({"type": "cancel", "id": req})
        time.sleep(1)
        got = ws.frames(since=since, direction="in", frame_id=req)
        kinds = [f["json"]["type"] for f in got if f["kind"] == "text"]
        sent = sum(f["size"] for f in got if f["kind"] == "binary")
        if kinds == ["read_start", "done"]:
            assert sent == len(big)
        else:
            assert kinds in ([], ["read_start"]) and sent < len(big)
            cancelled += 1
    assert cancelled > 0


def test_dropped_connection_reconnects_and_leaves_no_temporary_file(bridge, dev):
    r, ws, conn, workdir = bridge
    (workdir / "keep.txt").write_text("original")
    ws.request({"type": "write", "id": "up-drop", "path": "/keep.txt"})
    ws.send_binary("up-drop", b"half of the new content")
    wait_for(lambda: temp_files(workdir), what="temporary upload file")
    ws.drop(abort=True)
    again = ws.wait_connected(after=conn["n"])
    assert again["hello"] == conn["hello"]
    assert (workdir / "keep.txt").read_text() == "original"
    assert temp_files(workdir) == []
    end = ws.request({"type": "write_end", "id": "up-drop"})[-1]["json"]
    assert end == {"type": "error", "id": "up-drop", "code": "io_error", "message": "传输会话不存在"}

    # A close handshake from the control plane: the same, with a fresh hello.
    ws.drop(abort=False)
    third = ws.wait_connected(after=again["n"])
    assert third["hello"] == conn["hello"]
    assert ws.delete("/docs", recursive=True)["type"] == "done"
    assert not (workdir / "docs").exists()


def test_stop_closes_the_bridge(bridge):
    r, ws, conn, workdir = bridge
    assert r.stop() == 0
    wait_for(lambda: not ws.status()["connected"], what="connection closed")
    assert r.records("RunnerHost 已关闭")
