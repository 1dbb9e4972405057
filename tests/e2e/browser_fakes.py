"""The two real programs at the caller's end of the browser test: nginx as the box's gateway (a
page at /, /translation-api/ passed to the service with the user header added, unbuffered), and
headless Chromium driven through its DevTools protocol over a pipe, with the standard library
only.

Both run inside the test's network namespace (see harness) and are stopped by their own PIDs.
"""

import base64
import contextlib
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import fakes
import harness

CHROMIUM = "/usr/bin/chromium"
# How long Chromium may take to start, and one DevTools command to complete.
BROWSER_START_TIMEOUT = 60.0
COMMAND_TIMEOUT = 30.0


def _pipe():
    """A pipe whose two ends are numbered above 4, so that a child can be handed them as its fds
    3 and 4 without either being overwritten first."""
    ends = []
    for fd in os.pipe():
        ends.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
        os.close(fd)
    return ends


class Gateway(fakes.Launched):
    """nginx on address:port in one foreground process, as the box's gateway puts it in front of
    the service: the files of `root` at /, and /translation-api/ passed unchanged to the service
    on 127.0.0.1:8080 with `X-QV-User-ID: <user_id>` set and no response buffering."""

    def __init__(self, root, user_id, address="127.0.0.1", port=80):
        self.address, self.port = address, port
        self.url = f"http://{address}:{port}"
        self.dir = tempfile.mkdtemp(prefix="e2e-gateway-")
        self.error_log_file = os.path.join(self.dir, "error.log")
        self.access_log_file = os.path.join(self.dir, "access.log")
        temp = " ".join(f"{kind}_temp_path {self.dir}/{kind};"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.error_log_file} info;
events {{ worker_connections 64; }}
http {{
  {temp}
  types {{ text/html html; }}
  log_format gateway '$request $status $body_bytes_sent $request_time';
  access_log {self.access_log_file} gateway;
  server {{
    listen {address}:{port};
    root {root};
    index index.html;
    location /translation-api/ {{
      proxy_pass http://127.0.0.1:{harness.PORT};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-QV-User-ID {user_id};
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
"""
        self.config_file = os.path.join(self.dir, "nginx.conf")
        with open(self.config_file, "w") as f:
            f.write(config)
        self._start(["nginx", "-p", self.dir, "-e", self.error_log_file, "-c", self.config_file],
                    address, port, lambda: self.error_log()[-2000:])

    def error_log(self):
        return fakes.read_text(self.error_log_file) + self.output()

    def access_log(self):
        return fakes.read_text(self.access_log_file)


class DevToolsError(AssertionError):
    """A DevTools command failed, or a page script threw."""


class Chromium:
    """Headless Chromium with a fresh profile, its DevTools protocol on fds 3 and 4
    (--remote-debugging-pipe: one JSON message per NUL-terminated record)."""

    FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-default-browser-check", "--no-proxy-server", "--hide-scrollbars",
             "--mute-audio", "--window-size=1000,640", "--remote-debugging-pipe")

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="e2e-chromium-")
        self.log_file = os.path.join(self.dir, "chromium.log")
        self._log = open(self.log_file, "wb")
        self._next_id = 0
        self._responses = {}
        self._events = []
        self._cond = threading.Condition()
        self._closed = False
        # Two pipes: the browser reads commands on its fd 3 and writes answers on its fd 4.
        to_browser_r, self._to_browser = _pipe()
        self._from_browser, from_browser_w = _pipe()
        command = ["bash", "-c",
                   f'exec "$@" 3<&{to_browser_r} 4>&{from_browser_w} '
                   f'{to_browser_r}<&- {from_browser_w}>&-',
                   "bash", CHROMIUM, *self.FLAGS, f"--user-data-dir={self.dir}/profile",
                   "about:blank"]
        env = {"HOME": self.dir, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT,
                                        pass_fds=(to_browser_r, from_browser_w))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()
        try:
            self.send("Browser.getVersion", timeout=BROWSER_START_TIMEOUT)
        except BaseException:
            self.close()
            raise

    # --- the protocol

    def _read_loop(self):
        buffer = b""
        while True:
            try:
                data = os.read(self._from_browser, 65536)
            except OSError:
                data = b""
            if not data:
                with self._cond:
                    self._closed = True
                    self._cond.notify_all()
                return
            buffer += data
            while b"\0" in buffer:
                record, buffer = buffer.split(b"\0", 1)
                message = json.loads(record)
                with self._cond:
                    if "id" in message:
                        self._responses[message["id"]] = message
                    else:
                        self._events.append(message)
                    self._cond.notify_all()

    def send(self, method, params=None, session=None, timeout=COMMAND_TIMEOUT):
        """Runs one DevTools command (on a page's session when given); returns its result."""
        with self._cond:
            self._next_id += 1
            message_id = self._next_id
        message = {"id": message_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._cond:
            while message_id not in self._responses:
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise DevToolsError(f"no answer to {method} within {timeout} s "
                                        f"(browser gone: {self._closed}); log: {self.log()}")
                self._cond.wait(left)
            answer = self._responses.pop(message_id)
        if "error" in answer:
            raise DevToolsError(f"{method}: {answer['error']}")
        return answer["result"]

    def wait_event(self, method, session=None, timeout=COMMAND_TIMEOUT):
        """The first event `method` (of `session`) not yet taken, waiting for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, event in enumerate(self._events):
                    if event["method"] == method and event.get("sessionId") == session:
                        return self._events.pop(i)["params"]
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise DevToolsError(f"no {method} event within {timeout} s")
                self._cond.wait(left)

    # --- pages

    def open_page(self, url):
        """A new tab showing `url`, loaded."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        self.send("Page.enable", session=session)
        self.send("Runtime.enable", session=session)
        navigated = self.send("Page.navigate", {"url": url}, session=session)
        if navigated.get("errorText"):
            raise DevToolsError(f"navigating to {url}: {navigated['errorText']}")
        self.wait_event("Page.loadEventFired", session)
        return page

    def log(self):
        return fakes.read_text(self.log_file)[-3000:]

    def close(self):
        if self.process.poll() is None and not self._closed:
            with contextlib.suppress(DevToolsError, OSError):
                self.send("Browser.close", timeout=10)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(10)
        fakes.stop_process(self.process)
        for fd in (self._to_browser, self._from_browser):
            with contextlib.suppress(OSError):
                os.close(fd)
        self._reader.join(5)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    """One tab of a Chromium, reached through its DevTools session."""

    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def evaluate(self, expression, timeout=COMMAND_TIMEOUT):
        """The value of a JavaScript expression, awaited when it is a promise; a script that
        throws raises DevToolsError with its message."""
        result = self.browser.send(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True},
            session=self.session, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise DevToolsError(f"page script failed: {text}")
        return result["result"].get("value")

    def call(self, function, *args, timeout=COMMAND_TIMEOUT):
        """Calls window.<function>(*args) with JSON arguments and returns its awaited value."""
        arguments = ", ".join(json.dumps(arg, ensure_ascii=False) for arg in args)
        return self.evaluate(f"window.{function}({arguments})", timeout)

    def screenshot(self, path):
        """Saves a PNG of the visible page at `path`."""
        data = self.browser.send("Page.captureScreenshot", {"format": "png"},
                                 session=self.session)["data"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path
