#!/usr/bin/python3
"""Opens a page in headless Chromium and prints, as JSON, what the page recorded on its <body>
(data-first-track-ms, data-drawn-points, ...) once data-first-track-ms is set, in real time.

Chromium is driven through its DevTools protocol on a pipe (--remote-debugging-pipe: JSON
messages ended by NUL on file descriptors 3 and 4), so nothing but the page's own requests
leaves the browser and no time is virtual.

usage: page_time.py CHROMIUM URL PROFILE_DIR [TIMEOUT_SECONDS]
"""
import json
import os
import subprocess
import sys
import time


class Reader:
    """The browser's messages, one JSON object per NUL-ended piece."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def next(self):
        while b"\0" not in self.pending:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise SystemExit("chromium went away")
            self.pending += chunk
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text)


def main():
    chromium, url, profile = sys.argv[1:4]
    limit = float(sys.argv[4]) if len(sys.argv) > 4 else 60
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=1280,900", "--remote-debugging-pipe"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")

    def child_fds():
        os.dup2(to_browser_r, 3)
        os.dup2(from_browser_w, 4)

    browser = subprocess.Popen(args + ["about:blank"], preexec_fn=child_fds, pass_fds=(3, 4),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(to_browser_r)
    os.close(from_browser_w)
    reader = Reader(from_browser_r)
    ids = [0]

    def call(method, params=None, session=None):
        ids[0] += 1
        message = {"id": ids[0], "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(to_browser_w, json.dumps(message).encode() + b"\0")
        while True:
            answer = reader.next()
            if answer.get("id") == ids[0]:
                return answer.get("result", {})

    try:
        target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        call("Page.enable", session=session)
        started = time.monotonic()
        call("Page.navigate", {"url": url}, session=session)
        probe = ("JSON.stringify(document.body ? Object.assign({}, document.body.dataset) : {})")
        while time.monotonic() - started < limit:
            result = call("Runtime.evaluate", {"expression": probe, "returnByValue": True},
                          session=session)
            data = json.loads(result.get("result", {}).get("value", "{}"))
            if "firstTrackMs" in data:
                data["wallMs"] = round((time.monotonic() - started) * 1000)
                print(json.dumps(data))
                return 0
            time.sleep(0.02)
        print(json.dumps({"error": "the page recorded no first-track-ms within %g s" % limit}))
        return 1
    finally:
        browser.kill()
        browser.wait()


if __name__ == "__main__":
    sys.exit(main())
