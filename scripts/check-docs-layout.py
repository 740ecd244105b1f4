"""Opens every page of the built reference in headless Chromium at each width, saves a
screenshot of the whole page, and fails when a page is wider than the window, when an
element cuts off its content at the right edge (a code block that neither wraps nor
scrolls), or when a word is broken across two lines (the project's name in the sidebar).

Usage: check-docs-layout.py SITE SHOTS  (SITE: the built HTML; SHOTS: where the
screenshots go, one folder per width)

One browser serves all pages through the DevTools protocol, over websocket-client: each
page is loaded, measured by a small script and captured without a new process.
"""

from __future__ import annotations

import base64
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import websocket

WIDTHS = (1280, 800)
HEIGHT = 900
BROWSERS = ("chromium", "chromium-browser", "google-chrome")

# Returns what is wrong with the page as laid out, as JSON.
MEASURE = r"""
(() => {
  const root = document.documentElement;
  const describe = (element) => {
    let text = element.tagName.toLowerCase();
    if (element.id) text += "#" + element.id;
    if (element.classList.length) text += "." + [...element.classList].join(".");
    return text + ' "' + element.textContent.trim().replace(/\s+/g, " ").slice(0, 60) + '"';
  };
  // Content wider than its box is cut off there, or scrolls: only code and tables may
  // scroll sideways (a sidebar that does hides the end of its entries).
  const clipped = [];
  const scrolling = [...document.body.querySelectorAll("pre")].filter(
    (element) => element.scrollWidth > element.clientWidth + 1).length;
  for (const element of document.body.querySelectorAll("*")) {
    const overflow = getComputedStyle(element).overflowX;
    if (overflow !== "visible" && element.scrollWidth > element.clientWidth + 1 && !element.matches("pre, table")) {
      clipped.push(describe(element) + ": " + element.scrollWidth + " px in " + element.clientWidth + " px");
    }
  }
  // A run of characters with no break opportunity between them (spaces, hyphens and
  // slashes are ones) that lies on two lines has been broken mid-word.
  const broken = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || !parent.offsetParent || getComputedStyle(parent).whiteSpace.startsWith("pre")) continue;
    for (const match of node.data.matchAll(/[^\s\-\/]+/g)) {
      if (match[0].length < 2) continue;
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.push(describe(parent) + ': "' + match[0] + '"');
    }
  }
  // What sticks out of the window: the innermost elements that do, to say what to fix.
  const inScroller = (element) => {
    for (let up = element.parentElement; up && up !== document.body; up = up.parentElement) {
      if (getComputedStyle(up).overflowX !== "visible") return true;
    }
    return false;
  };
  const sticking = [...document.body.querySelectorAll("*")].filter(
    (element) => element.getBoundingClientRect().right > root.clientWidth + 1 && !inScroller(element));
  const wide = sticking.filter((element) => !sticking.some((other) => other !== element && element.contains(other)))
    .slice(0, 5).map((element) => describe(element) + " reaches " + Math.round(element.getBoundingClientRect().right) + " px");
  return JSON.stringify(
    {window: root.clientWidth, page: root.scrollWidth, height: root.scrollHeight, clipped, broken, wide, scrolling});
})()
"""


class DevTools:
    """The few DevTools protocol calls this check needs, on one page target."""

    def __init__(self, url: str) -> None:
        self.socket = websocket.create_connection(url, timeout=30, suppress_origin=True)
        self.ids = itertools.count(1)
        self.events: list[str] = []  # arrived while waiting for an answer

    def call(self, method: str, **params: Any) -> dict[str, Any]:
        number = next(self.ids)
        self.socket.send(json.dumps({"id": number, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") != number:
                self.events.append(message.get("method", ""))
            elif "error" in message:
                raise RuntimeError(f"{method}: {message['error']}")
            else:
                return dict(message.get("result", {}))

    def wait_for(self, event: str) -> None:
        while event not in self.events:
            self.events.append(json.loads(self.socket.recv()).get("method", ""))
        self.events.clear()

    def window(self, width: int, height: int) -> None:
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1, mobile=False)

    def open(self, url: str) -> None:
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired")


def start_browser(profile: str) -> tuple[subprocess.Popen[bytes], str]:
    browser = next((found for name in BROWSERS if (found := shutil.which(name))), None)
    if browser is None:
        sys.exit("check-docs-layout: no Chromium found (Debian: apt-get install chromium)")
    # As root Chromium refuses to start without --no-sandbox; the pages are our own.
    options = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--remote-debugging-port=0"]
    process = subprocess.Popen(
        [browser, *options, f"--user-data-dir={profile}", "about:blank"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    port_file = Path(profile) / "DevToolsActivePort"
    deadline = time.monotonic() + 30
    while not port_file.is_file() or len(port_file.read_text().splitlines()) < 2:
        if process.poll() is not None or time.monotonic() > deadline:
            os.killpg(process.pid, signal.SIGKILL)
            sys.exit("check-docs-layout: Chromium did not start")
        time.sleep(0.05)
    port = port_file.read_text().splitlines()[0]
    return process, port


def page_target(port: str) -> str:
    from urllib.request import urlopen

    with urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as answer:
        targets = json.load(answer)
    return next(str(t["webSocketDebuggerUrl"]) for t in targets if t["type"] == "page")


def check(site: Path, shots: Path) -> tuple[list[str], dict[int, int]]:
    """The faults found, and how many code blocks scroll sideways at each width."""
    pages = sorted(path for path in site.rglob("*.html") if "_static" not in path.parts)
    faults = []
    scrolling = dict.fromkeys(WIDTHS, 0)
    with tempfile.TemporaryDirectory(prefix="docs-layout-", ignore_cleanup_errors=True) as profile:
        process, port = start_browser(profile)
        try:
            tools = DevTools(page_target(port))
            tools.call("Page.enable")
            for width in WIDTHS:
                tools.window(width, HEIGHT)
                for page in pages:
                    name = page.relative_to(site).as_posix()
                    tools.open(page.as_uri())
                    answer = tools.call("Runtime.evaluate", expression=MEASURE, returnByValue=True)
                    found = json.loads(answer["result"]["value"])
                    scrolling[width] += found["scrolling"]
                    if found["page"] > found["window"]:
                        wide = "; ".join(found["wide"])
                        faults.append(f"{name} at {width} px: the page is {found['page']} px wide: {wide}")
                    faults += [f"{name} at {width} px: cut off: {item}" for item in found["clipped"]]
                    faults += [f"{name} at {width} px: broken mid-word: {item}" for item in found["broken"]]
                    # A window as tall as the page shows it whole, with the scroll bars that
                    # a capture beyond the window would leave out.
                    tools.window(width, found["height"])
                    shot = tools.call("Page.captureScreenshot", format="png")
                    tools.window(width, HEIGHT)
                    target = shots / str(width) / (name.removesuffix(".html").replace("/", "-") + ".png")
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(base64.b64decode(shot["data"]))
        finally:
            # The browser's own helper processes share its new session's process group.
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=30)
    return faults, scrolling


def main() -> int:
    site, shots = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    shutil.rmtree(shots, ignore_errors=True)
    started = time.monotonic()
    faults, scrolling = check(site, shots)
    for fault in faults:
        print(f"[docs-layout] {fault}", file=sys.stderr)
    seconds = time.monotonic() - started
    count = len(list(shots.rglob("*.png")))
    scrolls = ", ".join(f"{number} at {width} px" for width, number in scrolling.items())
    print(
        f"[docs-layout] {count} screenshots in {os.path.relpath(shots)} ({seconds:.1f} s); "
        f"code blocks that scroll sideways: {scrolls}; {len(faults)} faults"
    )
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
