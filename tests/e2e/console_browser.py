"""Headless Chromium, driven by chromium-driver through Selenium, on the development control
plane's web console; the page's own console errors fail the test that caused them."""
import os
import pathlib
import shutil

import pytest

SCREENSHOTS_ENV = "PELORIN_CONSOLE_SCREENSHOTS"  # a folder that also gets every screenshot (README)


def start_chromium():
    """A headless Chromium, or the reason there is none."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, f"python3-selenium is not installed: {e}"
    binary = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not binary or not driver:
        return None, "chromium and chromium-driver are not installed"
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1360,860", "--lang=en-US", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update",
                # whatever else the browser would fetch goes to a closed loopback port
                "--proxy-server=http://127.0.0.1:9", "--no-pings", "--disable-sync"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.set_capability("unhandledPromptBehavior", "ignore")
    try:
        return webdriver.Chrome(service=Service(driver), options=options), None
    except Exception as e:  # noqa: BLE001 - any failure to start is reported the same way
        return None, f"headless chromium did not start: {e}"


def browser_missing(why):
    """A browser that cannot start fails the test in CI and skips it elsewhere."""
    if os.environ.get("CI") == "true":
        pytest.fail(why)
    pytest.skip(why)


@pytest.fixture(scope="module")
def chromium():
    driver, why = start_chromium()
    if driver is None:
        browser_missing(why)
    yield driver
    driver.quit()


class Page:
    """The console in the browser: waits for page state by short polling, never by sleeping."""

    def __init__(self, driver, base_url, shots: pathlib.Path):
        self.d = driver
        self.base = base_url.rstrip("/")
        self.shots = shots
        self.d.get_log("browser")  # the log of earlier tests' pages

    def open(self, fragment=""):
        self.d.get(f"{self.base}/{fragment}")
        self.wait(lambda: self.js("return document.getElementById('live').textContent") == "live",
                  "the console reached the control plane")

    def close(self):
        """Leaves the console for an empty page: nothing of it runs on."""
        self.d.get("about:blank")

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def wait(self, predicate, what, timeout=30):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.d, timeout, poll_frequency=0.05).until(lambda _: predicate(), message=what)

    def click(self, css, what=None, timeout=30):
        """Clicks the first shown element matching css, found afresh if a refresh replaced it."""
        from selenium.common.exceptions import StaleElementReferenceException

        def clicked():
            try:
                el = next((e for e in self.find_all(css) if e.is_displayed()), None)
                if el is None:
                    return False
                el.click()
                return True
            except StaleElementReferenceException:
                return False
        self.wait(clicked, what or f"{css} clicked", timeout)

    def find(self, css):
        return self.d.find_element("css selector", css)

    def find_all(self, css):
        return self.d.find_elements("css selector", css)

    def visible_text(self, css):
        return [e.text for e in self.find_all(css) if e.is_displayed()]

    def wait_css(self, css, what=None, timeout=30):
        return self.wait(lambda: next((e for e in self.find_all(css) if e.is_displayed()), None),
                         what or f"{css} shown", timeout)

    def texts(self, css):
        """The rendered text of every shown element matching css, read in one step (live views
        replace their elements as they refresh)."""
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".filter(e => e.offsetParent !== null).map(e => e.innerText)", css)

    def wait_text(self, css, text, timeout=30):
        """The text of the first shown element matching css that contains text."""
        return self.wait(lambda: next((t for t in self.texts(css) if text in t), None),
                         f"{text!r} in {css}", timeout)

    def screenshot(self, name):
        path = self.shots / f"{name}.png"
        self.d.save_screenshot(str(path))
        extra = os.environ.get(SCREENSHOTS_ENV)
        if extra:
            os.makedirs(extra, exist_ok=True)
            shutil.copy(path, os.path.join(extra, f"{name}.png"))
        return path

    def console_errors(self):
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"]
