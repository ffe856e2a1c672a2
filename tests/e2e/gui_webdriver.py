"""Drives the real quandrel-gui window through WebKitWebDriver (W3C WebDriver over HTTP).

Run under an X server (xvfb-run). The program is started here with WEBKIT_INSPECTOR_SERVER set,
which is what allows automation, and the driver attaches to it with --target; so this script
owns the process and checks its exit status itself.
"""

import argparse
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import quandrel_test  # noqa: E402
from quandrel_test import Program, http, window_titles  # noqa: E402


class GuiTest(unittest.TestCase):
    def start(self, *args):
        p = Program(list(args))
        self.addCleanup(p.stop)
        return p

    def test_page_bridge_state_and_close(self):
        p = self.start("--depth", "5", "--ibkr-rows", "20")

        # Title of the document and of the window.
        self.assertEqual(http("GET", p.url("/title"))["value"], "velmoraL2")
        self.assertIn('"velmoraL2"', window_titles())
        self.assertEqual(http("GET", p.url("/url"))["value"], "app://localhost/index.html")

        # Start values, before any connection.
        self.assertEqual(p.invoke("get_state"), ("ok", {
            "symbol": None, "connected": False, "depth": 5, "ibkr_rows": 20,
            "company_info": None, "stats_visible": True, "always_on_top": False,
            "luld_enabled": False, "recording": False, "recording_file": None,
            "recording_error": None, "feed_health": None}))
        self.assertEqual(p.invoke("get_settings"), ("ok", {
            "remote": "ws://127.0.0.1:30083/api/ws/l2", "api_key": "",
            "luld_ws_url": "ws://127.0.0.1:30083/api/ws/luld"}))

        # set_depth 0 stores 10.
        self.assertEqual(p.invoke("set_depth", {"depth": 0}), ("ok", None))
        self.assertEqual(p.invoke("get_state")[1]["depth"], 10)

        # The bridge rejects bad arguments with its own text, before the command runs.
        kind, text = p.invoke("set_depth", {"depth": "12"})
        self.assertEqual(kind, "error")
        self.assertIn("depth must be an unsigned integer", text)
        self.assertEqual(p.invoke("set_depth", {})[0], "error")
        self.assertEqual(p.invoke("no_such_command"), ("error", "unknown command: no_such_command"))
        self.assertEqual(p.invoke("get_state")[1]["depth"], 10)

        # The content security policy is in force: no eval, no inline script.
        self.assertEqual(p.script("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"),
                         "EvalError")
        self.assertIs(p.script(
            "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
            "document.body.appendChild(s); return window.__inline === undefined;"), True)

        # Navigation elsewhere is refused; the page stays.
        p.script("window.location.href = 'http://127.0.0.1:9/elsewhere'; return null;")
        time.sleep(0.5)
        self.assertEqual(http("GET", p.url("/url"))["value"], "app://localhost/index.html")
        self.assertEqual(p.invoke("get_state")[0], "ok")

        # close_window ends the program with status 0.
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())

    def test_luld_enabled_on_the_command_line_shows_as_a_checked_switch(self):
        p = self.start("--luld-enabled")
        self.assertIs(p.invoke("get_state")[1]["luld_enabled"], True)
        # The page has asked get_state once it has loaded; wait for its answer to be applied.
        deadline = time.monotonic() + 20
        checked = None
        while time.monotonic() < deadline:
            checked = p.script("return document.getElementById('luld-checkbox').checked")
            if checked:
                break
            time.sleep(0.2)
        self.assertIs(checked, True)
        # Switched off from the page, the program follows.
        p.script("document.getElementById('luld-checkbox').click(); return null;")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.invoke("get_state")[1]["luld_enabled"]:
            time.sleep(0.2)
        self.assertIs(p.invoke("get_state")[1]["luld_enabled"], False)
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())

    def test_smallest_window_cuts_no_time_price_or_control(self):
        """WebKit draws characters a little wider than Chromium (whole pixels): the longest tape
        and ladder texts and every toolbar control still fit at 500 x 300."""
        p = self.start()
        http("POST", p.url("/window/rect"), {"width": 500, "height": 300})
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.script("return window.innerWidth") != 500:
            time.sleep(0.2)
        self.assertEqual(p.script("return [window.innerWidth, window.innerHeight]"), [500, 300])

        def level(price, venues):
            return {"price": price, "total_size": sum(v[1] for v in venues), "exchanges": venues}
        depth = {"bids": [level(1248.76, [["EDGEA", 26000], ["", 100]])],
                 "asks": [level(12345.67, [["PEARL", 26000]])],
                 "spread": None, "best_bid": None, "best_ask": None, "update_count": 1,
                 "pressure": 1.0, "pressure_z": None, "cumulative_delta": 0.0, "upticks": 0,
                 "downticks": 0, "total_volume": 0.0, "vwap": 0.0}
        trades = [{"time": "09:30:05.123", "price": 1248.76, "size": 999999, "exchange": "EDGEA"},
                  {"time": "23:59:59.999", "price": 0.0183, "size": 100000, "exchange": "PEARL"}]
        batch = ["depth-update", depth]
        for t in trades:
            batch += ["trade-update", t]
        p.script("window.__QUANDREL_DELIVER__(arguments[0]); return null;", batch)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.script(
                "return document.querySelectorAll('#tas-body tr').length") != 2:
            time.sleep(0.2)
        cut = p.script("""
            return Array.from(document.querySelectorAll(
                '#tas-body td, #book-body td.bid-price, #book-body td.ask-price'))
              .filter(c => c.scrollWidth > c.clientWidth)
              .map(c => [c.textContent, c.clientWidth, c.scrollWidth]);""")
        self.assertEqual(cut, [])
        self.assertEqual(p.script(
            "return Array.from(document.querySelectorAll('#book-body td.bid-price, #book-body td.ask-price'))"
            ".map(c => c.textContent).filter(t => t)"), ["1248.76", "12345.67"])
        outside_script = """
            return ['symbol-input', 'connect-btn', 'status-dot', 'depth-slider', 'depth-value',
                    'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'rec-btn', 'settings-btn']
              .filter(id => {
                const r = document.getElementById(id).getBoundingClientRect();
                return !(r.width > 0 && r.left >= 0 && r.right <= 500 && r.top >= 0 && r.bottom <= 300);
              });"""
        self.assertEqual(p.script(outside_script), [])
        # The connected look: the longest connect-button text and a recording REC button.
        p.script("document.getElementById('connect-btn').textContent = 'Disconnect';"
                 "document.getElementById('rec-btn').classList.add('recording'); return null;")
        self.assertEqual(p.script(outside_script), [])
        # Just below the usual width, where the ladder's proportions take over.
        http("POST", p.url("/window/rect"), {"width": 735, "height": 300})
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.script("return window.innerWidth") != 735:
            time.sleep(0.2)
        self.assertEqual(p.script("""
            return Array.from(document.querySelectorAll('#book-body td.bid-price, #book-body td.ask-price'))
              .filter(c => c.scrollWidth > c.clientWidth).map(c => c.textContent);"""), [])
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())

    def test_malformed_command_line_starts_with_defaults_and_says_so(self):
        p = self.start("ABAT", "--depth", "x")
        state = p.invoke("get_state")[1]
        self.assertEqual(state["depth"], 15)
        self.assertIsNone(state["symbol"])
        out = p.output()
        self.assertRegex(out, r"warn(ing)? +quandrel_gui: Ignoring the command line \(--depth")
        self.assertNotIn("\x1b[", out)  # NO_COLOR
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    opts, rest = parser.parse_known_args()
    quandrel_test.BINARY = opts.binary
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
