"""Firefox (Debian's firefox-esr) in headless mode, driven over WebDriver BiDi, the WebSocket
protocol Firefox itself serves: enough to load the console, run script in the page, type keys
and take screenshots. Its own background services are pointed at a closed loopback port."""
import asyncio
import base64
import itertools
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from console_browser import browser_missing

# Nothing but the page under test leaves the browser: every other request goes to a proxy on a
# closed loopback port, and the services that would call home are off.
PREFS = {
    "network.proxy.type": 1, "network.proxy.http": "127.0.0.1", "network.proxy.http_port": 9,
    "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": 9, "network.proxy.no_proxies_on": "127.0.0.2",
    "network.trr.mode": 5, "network.dns.disablePrefetch": True, "network.prefetch-next": False,
    "network.captive-portal-service.enabled": False, "network.connectivity-service.enabled": False,
    "app.update.enabled": False, "app.normandy.enabled": False, "extensions.update.enabled": False,
    "services.settings.server": "http://127.0.0.1:9/", "toolkit.telemetry.enabled": False,
    "datareporting.healthreport.uploadEnabled": False, "datareporting.policy.dataSubmissionEnabled": False,
    "browser.safebrowsing.malware.enabled": False, "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False, "browser.newtabpage.enabled": False,
    "browser.startup.homepage_override.mstone": "ignore", "browser.shell.checkDefaultBrowser": False,
    "media.gmp-manager.updateEnabled": False, "geo.enabled": False, "browser.aboutwelcome.enabled": False,
}


class Firefox:
    def __init__(self, proc, profile):
        self.proc, self.profile = proc, profile
        self.ids = itertools.count(1)
        self.errors = []
        self.loop = asyncio.new_event_loop()  # the tests are plain functions: one loop of its own
        self.session = self.ws = None

    def _run(self, coro):
        return self.loop.run_until_complete(asyncio.wait_for(coro, 60))

    async def _connect(self, url):
        import aiohttp
        self.session = aiohttp.ClientSession()
        self.ws = await self.session.ws_connect(url, max_msg_size=64 << 20)

    @classmethod
    def start(cls):
        binary = shutil.which("firefox-esr") or shutil.which("firefox")
        if not binary:
            return None, "firefox-esr is not installed"
        profile = tempfile.mkdtemp(prefix="pelorin-firefox-")
        with open(os.path.join(profile, "user.js"), "w") as f:
            for k, v in PREFS.items():
                f.write(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n")
        env = {**os.environ, "HOME": profile, "MOZ_HEADLESS": "1"}
        log_path = os.path.join(profile, "firefox.log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen([binary, "--headless", "--no-remote", "--profile", profile,
                                     "--remote-debugging-port", "0", "--width", "1360", "--height", "860",
                                     "about:blank"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        url = None
        while time.monotonic() < deadline and url is None and proc.poll() is None:
            with open(log_path, errors="replace") as log:
                m = re.search(r"WebDriver BiDi listening on (ws://\S+)", log.read())
            url = m and m.group(1)
            if url is None:
                time.sleep(0.05)
        if url is None:
            proc.kill()
            proc.wait()
            shutil.rmtree(profile, ignore_errors=True)
            return None, "firefox did not offer WebDriver BiDi"
        fx = cls(proc, profile)
        fx._run(fx._connect(url + "/session"))
        fx.call("session.new", capabilities={})
        fx.call("session.subscribe", events=["log.entryAdded"])
        fx.context = fx.call("browsingContext.getTree")["contexts"][0]["context"]
        return fx, None

    def call(self, method, **params):
        return self._run(self._call(method, params))

    async def _call(self, method, params):
        cid = next(self.ids)
        await self.ws.send_str(json.dumps({"id": cid, "method": method, "params": params}))
        while True:
            msg = await self.ws.receive_json()
            if msg.get("type") == "event":
                if msg["method"] == "log.entryAdded" and msg["params"].get("level") == "error":
                    self.errors.append(msg["params"].get("text"))
                continue
            if msg.get("id") == cid:
                if msg.get("type") == "error":
                    raise RuntimeError(f"{method}: {msg.get('error')}: {msg.get('message')}")
                return msg["result"]

    def navigate(self, url):
        self.call("browsingContext.navigate", context=self.context, url=url, wait="complete")

    def js(self, expression):
        """The value of an expression (a promise is awaited), as JSON."""
        res = self.call("script.evaluate", target={"context": self.context}, awaitPromise=True,
                        expression=f"(async () => JSON.stringify(await ({expression})))()")
        if res.get("type") == "exception":
            raise RuntimeError(res["exceptionDetails"].get("text"))
        return json.loads(res["result"]["value"]) if res["result"].get("value") is not None else None

    def wait(self, expression, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.js(expression)
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"firefox: timed out waiting for {what}")

    def type(self, text):
        keys = []
        for ch in text:
            value = "\ue007" if ch == "\n" else ch
            keys += [{"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]
        self.call("input.performActions", context=self.context,
                  actions=[{"type": "key", "id": "keyboard", "actions": keys}])

    def screenshot(self, path):
        data = self.call("browsingContext.captureScreenshot", context=self.context)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def quit(self):
        try:
            self.call("session.end")
        except Exception:  # noqa: BLE001 - Firefox may close the socket as it ends
            pass
        self._run(self.ws.close())
        self._run(self.session.close())
        self.loop.close()
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture(scope="module")
def firefox():
    fx, why = Firefox.start()
    if fx is None:
        browser_missing(why)
    yield fx
    fx.quit()
