#!/usr/bin/env python3
"""Opens a page in a headless browser, waits until the page shows its
outcome, keeps a screenshot and prints the page's text.

Chromium is driven through its DevTools protocol on a pipe
(--remote-debugging-pipe: JSON messages ended by a zero byte on fds 3 and
4), Firefox through Marionette (length-prefixed JSON on a local TCP port
that Firefox picks itself and writes into the profile). Both browsers use
the profile folder they are given, whose NSS database the caller prepared.

    browser_driver.py chromium|firefox BINARY PROFILE URL SCREENSHOT TIMEOUT

Waits until the element "outcome" has a class (the example page sets "ok"
or "fail" when it has done). Exit status: 0 the page finished, 2 it did not
within TIMEOUT seconds (the screenshot and text are kept all the same), 1
the browser could not be driven. The browser's own output goes to standard
error.
"""

import base64
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

DONE = ('(() => { const o = document.getElementById("outcome");'
        ' return o !== null && o.className !== ""; })()')
TEXT = 'document.body ? document.body.innerText : ""'
WIDTH, HEIGHT = 1000, 700


class DriverError(Exception):
    pass


def wait_until(deadline, what, poll):
    while time.monotonic() < deadline:
        value = poll()
        if value is not None:
            return value
        time.sleep(0.1)
    raise DriverError("timed out waiting for " + what)


# ---- Chromium: DevTools protocol over a pipe ----

class Chromium:
    def __init__(self, binary, profile):
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()

        def child_fds():
            # The browser reads commands on fd 3 and writes replies on fd 4.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--remote-debugging-pipe", "--user-data-dir=" + profile,
             "--window-size=%d,%d" % (WIDTH, HEIGHT), "about:blank"],
            stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr,
            close_fds=False, preexec_fn=child_fds, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.out = to_browser_w
        self.inp = from_browser_r
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" not in self.buffer:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise DriverError(method + ": no answer")
                ready, _, _ = select.select([self.inp], [], [], left)
                if not ready:
                    continue
                chunk = os.read(self.inp, 1 << 20)
                if not chunk:
                    raise DriverError(method + ": the browser closed its pipe")
                self.buffer += chunk
            text, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(text)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise DriverError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def screenshot(self):
        return base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])

    def quit(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except (DriverError, OSError):
            pass
        end(self.proc)


# ---- Firefox: Marionette ----

FIREFOX_PREFS = {
    "marionette.port": 0,  # Firefox picks a free port and writes it down
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "about:blank",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "extensions.update.enabled": False,
}


class Firefox:
    def __init__(self, binary, profile):
        self.profile = profile
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            for name, value in FIREFOX_PREFS.items():
                prefs.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        env = dict(os.environ, MOZ_HEADLESS_WIDTH=str(WIDTH), MOZ_HEADLESS_HEIGHT=str(HEIGHT))
        self.proc = subprocess.Popen(
            [binary, "--headless", "--marionette", "--no-remote", "--new-instance",
             "--profile", profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr, env=env,
            start_new_session=True)
        self.sock = None
        self.buffer = b""
        self.next_id = 0

    def active_port(self):
        try:
            with open(os.path.join(self.profile, "MarionetteActivePort")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def connect(self, deadline):
        port = wait_until(deadline, "Marionette's port", self.active_port)

        def attempt():
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                return None

        self.sock = wait_until(deadline, "Marionette to accept", attempt)
        self.read()  # the greeting: application type and protocol level
        self.command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"pageLoadStrategy": "none"}}})

    def read(self):
        while True:
            if b":" in self.buffer:
                size, rest = self.buffer.split(b":", 1)
                if len(rest) >= int(size):
                    self.buffer = rest[int(size):]
                    return json.loads(rest[:int(size)])
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise DriverError("Marionette closed the connection")
            self.buffer += chunk

    def command(self, name, params=None):
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            reply = self.read()
            if isinstance(reply, list) and len(reply) == 4 and reply[0] == 1 and reply[1] == self.next_id:
                if reply[2] is not None:
                    raise DriverError(name + ": " + json.dumps(reply[2]))
                return reply[3]

    def open(self, url):
        self.command("WebDriver:Navigate", {"url": url})

    def evaluate(self, expression):
        return self.command("WebDriver:ExecuteScript",
                            {"script": "return " + expression + ";", "args": []}).get("value")

    def screenshot(self):
        return base64.b64decode(self.command("WebDriver:TakeScreenshot", {"full": False})["value"])

    def quit(self):
        try:
            if self.sock is not None:
                self.sock.settimeout(5)
                self.command("Marionette:Quit", {"flags": ["eForceQuit"]})
        except (DriverError, OSError, ValueError):
            pass
        end(self.proc)


def settled(browser, expression):
    """The expression's value, or None while the page is still changing
    (an evaluation that races a navigation fails)."""
    try:
        return browser.evaluate(expression)
    except DriverError:
        return None


def end(proc):
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    if len(sys.argv) != 7 or sys.argv[1] not in ("chromium", "firefox"):
        sys.stderr.write(__doc__)
        return 1
    kind, binary, profile, url, screenshot, timeout = sys.argv[1:]
    sys.stdout.reconfigure(encoding="utf-8")
    deadline = time.monotonic() + float(timeout)
    os.makedirs(profile, exist_ok=True)
    browser = Chromium(binary, profile) if kind == "chromium" else Firefox(binary, profile)
    status = 1
    try:
        if kind == "firefox":
            browser.connect(deadline)
        browser.open(url)
        try:
            wait_until(deadline, "the page's outcome", lambda: True if settled(browser, DONE) else None)
            status = 0
        except DriverError as e:
            sys.stderr.write("browser_driver: %s\n" % e)
            status = 2
        with open(screenshot, "wb") as f:
            f.write(browser.screenshot())
        sys.stdout.write(browser.evaluate(TEXT) or "")
        sys.stdout.write("\n")
    except (DriverError, OSError, ValueError, KeyError) as e:
        sys.stderr.write("browser_driver: %s: %s\n" % (kind, e))
        status = 1
    finally:
        browser.quit()
    return status


if __name__ == "__main__":
    sys.exit(main())
