"""Self-tests of the web console's server side, without a browser: the page and its libraries,
the guard against other sites and rebound host names, no credential in what the page reads, and
the relay between a browser socket and a (fake) runner's channel."""
import asyncio
import json
import struct
import urllib.parse

import aiohttp
import pytest

from client import DevServer

TOKEN = "pa_" + "c" * 32


@pytest.fixture
def console():
    srv = DevServer(["--agent-token", TOKEN, "--agent-id", "agt_web", "--web-port", "0"]).start()
    yield srv
    assert srv.stop() == 0


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


async def fetch(session, method, url, **kw):
    async with session.request(method, url, **kw) as r:
        return r.status, r.headers, await r.text()


def test_serves_the_page_and_its_pinned_libraries_but_nothing_beside_them(console):
    base = console.console_url

    async def go():
        async with aiohttp.ClientSession() as s:
            status, headers, page = await fetch(s, "GET", base)
            assert status == 200 and "<title>Pelorin dev console</title>" in page
            assert "default-src 'self'" in headers["Content-Security-Policy"]
            status, headers, _ = await fetch(s, "GET", base + "static/js/app.js")
            assert status == 200 and "javascript" in headers["Content-Type"]
            assert (await fetch(s, "GET", base + "vendor/xterm/lib/xterm.mjs"))[0] == 200
            for escape in ("vendor/xterm/..%2F..%2F..%2Fserver.py", "vendor/xterm/%2E%2E/%2E%2E/package.json",
                           "static/..%2Fweb_console.py"):
                assert (await fetch(s, "GET", base + escape))[0] == 404, escape
    run(go())


def test_refuses_other_sites_and_rebound_host_names(console, ):
    base = console.console_url
    host = urllib.parse.urlsplit(base).netloc
    body = {"agent": "agt_web", "kind": "status"}

    async def go():
        async with aiohttp.ClientSession() as s:
            cases = [({"Origin": "http://evil.example"}, 403),
                     ({"Origin": f"http://{host}"}, 200),
                     ({}, 200),  # not a browser
                     ({"Host": f"evil.example:{host.split(':')[1]}"}, 403)]
            for headers, want in cases:
                status, _, text = await fetch(s, "POST", base + "console/api/commands", json=body, headers=headers)
                assert status == want, (headers, text)
            status, _, _ = await fetch(s, "GET", base, headers={"Host": "rebound.example"})
            assert status == 403
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await s.ws_connect(base.replace("http", "ws") + "console/ws/terminal?agent=agt_web",
                                   headers={"Origin": "http://evil.example"})
            assert refused.value.status == 403
    run(go())
    assert [c["kind"] for c in console.control.commands()] == ["status", "status"]


def test_what_the_page_reads_carries_no_credential(console):
    dev = console.control
    dev.send_message("hello")

    async def go():
        async with aiohttp.ClientSession() as s:
            return [await fetch(s, "GET", console.console_url + path)
                    for path in ("console/api/agents", "console/api/chat?agent=agt_web",
                                 "console/api/commands?agent=agt_web")]
    for status, _, text in run(go()):
        assert status == 200 and TOKEN not in text and "pa_" not in text and "pr_" not in text


def test_relays_a_runner_channel_to_the_browser_and_says_when_it_drops(console):
    ws_base = console.url.replace("http", "ws")
    console_ws = console.console_url.replace("http", "ws") + "console/ws/terminal?agent=agt_web"

    async def go():
        async with aiohttp.ClientSession() as s:
            browser = await s.ws_connect(console_ws)
            first = json.loads((await browser.receive()).data)
            assert first == {"type": "console_status", "channel": "terminal", "connected": False, "hello": None}
            # Nothing to relay to yet: the browser hears why.
            await browser.send_str(json.dumps({"type": "open", "session_id": "s1"}))
            refused = json.loads((await browser.receive()).data)
            assert refused["type"] == "console_error" and refused["request"] == {"type": "open", "session_id": "s1"}

            runner = await s.ws_connect(ws_base + "/ws/runner/terminal?agent_id=agt_web",
                                        headers={"Authorization": "Bearer " + TOKEN})
            await runner.send_str(json.dumps({"type": "hello", "agent_id": "agt_web"}))
            assert json.loads((await browser.receive()).data) == {"type": "hello", "agent_id": "agt_web"}
            status = json.loads((await browser.receive()).data)
            assert status["connected"] is True and status["hello"] == {"type": "hello", "agent_id": "agt_web"}

            await browser.send_str(json.dumps({"type": "open", "session_id": "s1", "cols": 90, "rows": 20}))
            assert json.loads((await runner.receive()).data) == {"type": "open", "session_id": "s1", "cols": 90, "rows": 20}
            keys = struct.pack(">H", 2) + b"s1" + b"ls\r"
            await browser.send_bytes(keys)
            assert (await runner.receive()).data == keys
            output = struct.pack(">H", 2) + b"s1" + "été\r\n".encode()
            await runner.send_bytes(output)
            assert (await browser.receive()).data == output

            # A second page opens two shells, one ends, then the page goes away: the shell still
            # open is closed for it; the first page's shell stays.
            other = await s.ws_connect(console_ws)
            await other.receive()
            await other.send_str(json.dumps({"type": "open", "session_id": "s2"}))
            await other.send_str(json.dumps({"type": "open", "session_id": "s3"}))
            got = [json.loads((await runner.receive()).data) for _ in range(2)]
            assert got == [{"type": "open", "session_id": "s2"}, {"type": "open", "session_id": "s3"}]
            await runner.send_str(json.dumps({"type": "exit", "session_id": "s3", "code": 0}))
            assert json.loads((await other.receive()).data)["type"] == "exit"
            await other.close()
            assert json.loads((await runner.receive()).data) == {"type": "close", "session_id": "s2"}
            # what the runner said reached the first page too
            assert json.loads((await browser.receive()).data) == {"type": "exit", "session_id": "s3", "code": 0}

            await runner.close()
            dropped = json.loads((await browser.receive()).data)
            assert dropped["connected"] is False and dropped["type"] == "console_status"
            await browser.close()
    run(go())
    assert console.control.violations() == []


def test_a_page_that_goes_away_cancels_its_unfinished_transfers(console):
    ws_base = console.url.replace("http", "ws")
    console_ws = console.console_url.replace("http", "ws") + "console/ws/workspace?agent=agt_web"

    async def go():
        async with aiohttp.ClientSession() as s:
            runner = await s.ws_connect(ws_base + "/ws/runner/workspace?agent_id=agt_web",
                                        headers={"Authorization": "Bearer " + TOKEN})
            await runner.send_str(json.dumps({"type": "hello", "agent_id": "agt_web", "root": "/w"}))
            page = await s.ws_connect(console_ws)
            while json.loads((await page.receive()).data).get("connected") is not True:
                pass
            for rid in ("done-1", "open-1"):
                await page.send_str(json.dumps({"type": "read", "id": rid, "path": "/f"}))
                assert json.loads((await runner.receive()).data)["id"] == rid
            await runner.send_str(json.dumps({"type": "done", "id": "done-1"}))
            assert json.loads((await page.receive()).data) == {"type": "done", "id": "done-1"}
            await page.close()
            assert json.loads((await runner.receive()).data) == {"type": "cancel", "id": "open-1"}
            await runner.close()
    run(go())
    assert console.control.violations() == []
