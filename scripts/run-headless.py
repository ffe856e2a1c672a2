"""Shows a running quandrel-gui on a machine without a screen (called by scripts/run).

Attaches WebKitWebDriver to the program (started with WEBKIT_INSPECTOR_SERVER), waits until the
page is up and, when a symbol was given, until the ladder shows live rows; writes a screenshot of
the X display, prints its path, then closes the window through the page's bridge.

    run-headless.py DRIVER_PORT SCREENSHOT WANT_LIVE(0|1) [QUIC_LOG]

With QUIC_LOG (the program's log, for a program started with --protocol quic) the live rows
count only once that log shows the QUIC subscription, and the exit status is 1 when no live
data arrived over QUIC.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import quandrel_test  # noqa: E402


def http(method, url, body=None, timeout=30):
    """The WebDriver call, or None while the driver is not answering yet."""
    try:
        return quandrel_test.http(method, url, body, timeout)
    except OSError:
        return None


def main():
    driver_port, screenshot, want_live = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    quic_log = sys.argv[4] if len(sys.argv) > 4 else None
    base = f"http://127.0.0.1:{driver_port}"
    session = None
    deadline = time.monotonic() + 60
    while session is None and time.monotonic() < deadline:
        r = http("POST", base + "/session",
                 {"capabilities": {"alwaysMatch": {"browserName": "quandrel-gui"}}}, timeout=10)
        if isinstance(r, dict) and "sessionId" in (r.get("value") or {}):
            session = r["value"]["sessionId"]
        else:
            time.sleep(0.3)
    if session is None:
        print("run: the window did not come up", file=sys.stderr)
        return 1

    def script(body):
        r = http("POST", f"{base}/session/{session}/execute/sync", {"script": body, "args": []})
        return (r or {}).get("value")

    state = "page"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if script("return document.readyState === 'complete' && !!window.__QUANDREL__") is True:
            break
        time.sleep(0.2)
    live = False
    if want_live:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if (script("return document.querySelectorAll('#book-body tr').length > 0") is True
                    and (quic_log is None or subscribed_over_quic(quic_log))):
                live = True
                state = "live data over QUIC" if quic_log else "live data"
                time.sleep(1.0)  # let a few updates and trades arrive
                break
            time.sleep(0.3)
        else:
            state = "page (no live data over QUIC yet)" if quic_log else "page (no live data yet)"

    subprocess.run(["import", "-window", "root", screenshot], check=True)
    print(f"run: window showing {state}; screenshot: {screenshot}")
    if quic_log:
        print(f"run: the program's log: {quic_log}")
    http("POST", f"{base}/session/{session}/execute/async", {
        "script": "const done = arguments[0];"
                  "window.__QUANDREL__.invoke('close_window', {}).then(done, done);",
        "args": []})
    return 1 if quic_log and not live else 0


def subscribed_over_quic(log_path):
    """True once the program's log shows its QUIC client subscribed."""
    try:
        with open(log_path, errors="replace") as f:
            return "L2 QUIC: authenticated and subscribed to " in f.read()
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
