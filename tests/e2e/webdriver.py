"""A small W3C WebDriver client for WebKitWebDriver (standard library only)."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    def __init__(self, status, value):
        super().__init__(f"{status}: {value.get('error')}: {value.get('message')}")
        self.error = value.get("error")


class Driver:
    """Starts WebKitWebDriver; each session starts the program itself."""

    def __init__(self, env, log=subprocess.DEVNULL, cwd=None):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], env=env, cwd=cwd,
            stdout=log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 20
        while True:
            try:
                self.call("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    raise RuntimeError("WebKitWebDriver antwortet nicht")
                time.sleep(0.1)

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(e.code, value)

    def session(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.call("POST", "/session", caps, timeout=120)
        return Session(self, value["sessionId"])

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Session:
    def __init__(self, driver, sid):
        self.d = driver
        self.sid = sid

    def call(self, method, path, body=None, timeout=60):
        return self.d.call(method, f"/session/{self.sid}{path}", body, timeout)

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def url(self):
        return self.call("GET", "/url")

    def title(self):
        return self.call("GET", "/title")

    def handles(self):
        return self.call("GET", "/window/handles")

    def handle(self):
        return self.call("GET", "/window")

    def switch(self, handle):
        self.call("POST", "/window", {"handle": handle})

    def rect(self, **r):
        return self.call("POST", "/window/rect", r) if r else self.call("GET", "/window/rect")

    def press(self, *keys):
        """Presses and releases each key in turn, as the keyboard would, in the current window."""
        steps = []
        for k in keys:
            steps += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
        self.call("DELETE", "/actions")

    def click(self, css):
        """Clicks the first element matching the CSS selector, as the pointer would."""
        found = self.call("POST", "/element", {"using": "css selector", "value": css})
        self.call("POST", f"/element/{next(iter(found.values()))}/click", {})

    def wheel(self, x, y, dy):
        """Turns the mouse wheel by dy pixels (negative: up) at the viewport point x, y."""
        step = {"type": "scroll", "x": int(x), "y": int(y), "deltaX": 0, "deltaY": int(dy), "duration": 0,
                "origin": "viewport"}
        self.call("POST", "/actions", {"actions": [{"type": "wheel", "id": "wheel", "actions": [step]}]})
        # Released, or the driver drops the next turn.
        self.call("DELETE", "/actions")

    def navigate(self, url):
        return self.call("POST", "/url", {"url": url})

    def end(self):
        try:
            self.d.call("DELETE", f"/session/{self.sid}", timeout=30)
        except Exception:
            pass
