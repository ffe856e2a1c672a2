"""The real quandrel-gui window against the relay simulator: display options and feed health.

- A tape minimum set in the settings dialog hides smaller trades from then on; Flow on brings
  flow cells with changes into the ladder; a restart with the same HOME restores both and
  pre-fills the last symbol without connecting.
- Ctrl+= and Ctrl+- zoom the whole page and the zoom is saved; Totals and the tape's length
  come back after a restart with the zoom; Ctrl+0 goes back to 100 %.
- The simulator stopped (SIGSTOP): the readout turns "stale" and the book is dimmed; resumed
  (SIGCONT): "live" again and the book back to normal.

Starts its own X server (Xvfb) and simulator, drives the page through WebKitWebDriver.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_session_test  # noqa: E402  (Window)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import quandrel_test  # noqa: E402
from quandrel_test import Program  # noqa: E402


def wait_for(what, fn, timeout):
    """The window tests' polling wait (live_session_test.Window.wait_for), without a window."""
    return live_session_test.Window.wait_for(None, what, fn, timeout)


TAPE_ROWS = """
return Array.from(document.querySelectorAll('#tas-body tr'))
  .filter(tr => !tr.classList.contains('tas-gap') && tr.cells.length === 4)
  .map(tr => [tr.cells[0].textContent, parseInt(tr.cells[2].textContent.replace(/,/g, ''), 10),
              tr.cells[1].textContent, tr.cells[3].textContent]);
"""


def rows_above(rows, marked):
    """The tape's rows written after `marked` (the tape's rows at some moment, newest first): those
    above the first place from the top where the newest few of them stand again, or None while
    they are not yet followed by anything. A tape row's time cannot tell: Save reconnects, and the
    simulator starts each subscription's market again at the opening, so times repeat."""
    head = marked[:3]
    for i in range(len(rows) - len(head) + 1):
        if rows[i:i + len(head)] == head:
            return rows[:i]
    return None


# In the newest strips (at the right edge of the heatmap, left of the canvas's 12 px under the
# axis, 2 px each), the best bid's step line and, just above it, the cell it runs through. A
# trade's circle may cover a cell, so several strips are read.
BEST_BID_PROBE = ("const c = document.getElementById('chart-canvas');"
                  "const r = window.devicePixelRatio; const out = [];"
                  "const g = c.getContext('2d', {willReadFrequently: true});"
                  "for (let k = 0; k < 10; k++) {"
                  "  const x = c.width - Math.round((13 + 2 * k) * r);"
                  "  const d = g.getImageData(x, 0, 1, c.height).data;"
                  "  for (let y = 2; y < c.height; y++) {"
                  "    const i = 4 * y;"
                  "    if (d[i] === 120 && d[i + 1] === 255 && d[i + 2] === 200) {"
                  "      const j = 4 * (y - Math.round(r)); out.push([d[j], d[j + 1], d[j + 2]]); break;"
                  "    }"
                  "  }"
                  "}"
                  "return out.length === 10 ? out : null;")


def assert_bid_colour_at_the_best_bid(test, p):
    """The chart pane of `p` (shown, fed) has the bid hue in the best bid's row of most of its
    newest strips."""
    found = wait_for("the best bid's line in the newest strips", lambda: p.script(BEST_BID_PROBE), 30)
    bid_coloured = [c for c in found if c[1] > c[0] + 20 and c[1] > 40]
    test.assertGreaterEqual(len(bid_coloured), 5, f"no bid colour at the best bid's row: {found}")


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = quandrel_test.Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def simulator(self):
        sim = quandrel_test.Simulator(seed=7)
        self.addCleanup(sim.stop)
        return sim

    def start(self, args, home):
        p = Program(args, home=home)
        self.addCleanup(p.stop)
        return p

    def test_tape_minimum_and_flow_apply_and_survive_a_restart(self):
        sim = self.simulator()
        home = tempfile.mkdtemp(prefix="quandrel-e2e-display-")
        p = self.start(["--remote", sim.url("l2"), "ABAT"], home)
        wait_for("trades on the tape", lambda: len(p.script(TAPE_ROWS)) >= 5, 30)

        # The minimum through the dialog, as a user sets it.
        p.script("document.getElementById('settings-btn').click(); return null;")
        wait_for("the settings dialog", lambda: p.script(
            "return getComputedStyle(document.getElementById('settings-overlay')).display !== 'none';"), 10)
        p.script("const f = document.getElementById('settings-tape-min'); f.value = '500';"
                 "f.dispatchEvent(new Event('input', {bubbles: true}));"
                 "document.getElementById('settings-save').click(); return null;")
        wait_for("the saved minimum", lambda: p.invoke("get_display")[1]["tape_min"] == 500, 10)
        # The page takes the minimum with save_display's answer and closes the dialog after it.
        wait_for("the dialog closed", lambda: p.script(
            "return getComputedStyle(document.getElementById('settings-overlay')).display === 'none';"), 10)
        # Trades received before that may still be on their way to the tape (it waits up to a few
        # frames); the ones above this mark arrived well after it.
        time.sleep(1.0)
        marked = p.script(TAPE_ROWS)
        self.assertGreaterEqual(len(marked), 3, "the tape lost its trades")

        def after_mark():
            newer = rows_above(p.script(TAPE_ROWS), marked)
            return newer if newer is not None and len(newer) >= 5 else None

        newer = wait_for("trades after the save", after_mark, 40)
        self.assertEqual([r for r in newer if r[1] < 500], [], "a trade under the minimum reached the tape")

        # Flow on: the ladder shows changes over five seconds.
        p.script("document.getElementById('flow-checkbox').click(); return null;")
        wait_for("flow changes in the ladder", lambda: p.script(
            "return document.querySelectorAll('#book-body .flow-add, #book-body .flow-pull').length;"), 30)

        # Closed and started again with the same HOME, no symbol on the command line.
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())
        again = tempfile.mkdtemp(prefix="quandrel-e2e-display-")
        shutil.rmtree(again)
        shutil.copytree(home, again)
        q = self.start(["--remote", sim.url("l2")], again)
        ok, display = q.invoke("get_display")
        self.assertEqual(ok, "ok")
        self.assertEqual((display["tape_min"], display["flow"], display["last_symbol"]), (500, True, "ABAT"))
        wait_for("the restored page", lambda: q.script(
            "return document.getElementById('flow-checkbox').checked"
            " && document.getElementById('symbol-input').value === 'ABAT';"), 15)
        state = q.invoke("get_state")[1]
        self.assertFalse(state["connected"], "the last symbol was connected without the user")

    def test_zoom_keys_totals_and_tape_length_survive_a_restart(self):
        home = tempfile.mkdtemp(prefix="quandrel-e2e-zoom-")
        display_file = os.path.join(home, ".config", "velmora", "quandrel-gui-display.json")
        p = self.start([], home)
        width = p.script("return window.innerWidth;")

        def keys(program, key):
            """Ctrl+key as the keyboard sends it, through the window (WebDriver's key actions)."""
            ctrl = "\ue009"
            program_actions = [{"type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": ctrl}, {"type": "keyDown", "value": key},
                {"type": "keyUp", "value": key}, {"type": "keyUp", "value": ctrl}]}]
            quandrel_test.http("POST", program.url("/actions"), {"actions": program_actions})

        def css_width_at(program, percent):
            want = width * 100 / percent
            wait_for(f"the page at {percent} %", lambda: abs(program.script("return window.innerWidth;") - want) <= 2, 10)

        def saved_zoom(percent):
            def read():
                with open(display_file) as f:
                    return json.load(f).get("zoom") == percent
            wait_for(f"zoom {percent} saved", read, 10)

        keys(p, "=")
        keys(p, "=")
        css_width_at(p, 125)
        saved_zoom(125)
        keys(p, "-")
        css_width_at(p, 110)
        saved_zoom(110)
        # The page's own keys do not see them: the depth stays.
        self.assertEqual(p.invoke("get_state")[1]["depth"], 15)

        p.script("document.getElementById('totals-checkbox').click(); return null;")
        ok, _ = p.invoke("save_display", {"tape_min": 0, "large_print": 10000, "tape_colours": "tick",
                                          "tape_rows": 5000, "high_contrast": False})
        self.assertEqual(ok, "ok")
        wait_for("Totals saved", lambda: p.invoke("get_display")[1]["totals"] is True, 10)
        p.close_window()
        self.assertEqual(p.wait_exit(), 0, p.output())

        again = tempfile.mkdtemp(prefix="quandrel-e2e-zoom-")
        shutil.rmtree(again)
        shutil.copytree(home, again)
        shutil.rmtree(home)
        display_file = os.path.join(again, ".config", "velmora", "quandrel-gui-display.json")
        q = self.start([], again)
        css_width_at(q, 110)
        display = q.invoke("get_display")[1]
        self.assertEqual((display["totals"], display["tape_rows"]), (True, 5000))
        wait_for("the restored Totals", lambda: q.script(
            "return document.getElementById('totals-checkbox').checked"
            " && document.querySelectorAll('#book-fixed-table th.total-head').length === 2;"), 10)
        keys(q, "0")
        css_width_at(q, 100)
        saved_zoom(100)

    def test_chart_on_at_start_shows_colour_at_the_best_bids_row(self):
        sim = self.simulator()
        p = self.start(["--remote", sim.url("l2"), "--chart", "ABAT"], None)
        wait_for("the chart pane", lambda: p.script(
            "return !document.getElementById('chart-pane').classList.contains('hidden')"
            " && document.getElementById('chart-checkbox').checked;"), 20)
        assert_bid_colour_at_the_best_bid(self, p)
        self.assertTrue(p.invoke("get_display")[1]["chart"])

    def test_a_stopped_relay_turns_stale_and_live_again(self):
        sim = self.simulator()
        p = self.start(["--remote", sim.url("l2"), "ABAT"], None)
        # The readout's state (while it is shown), whether the book is dimmed, the status dot.
        health = ("const h = document.getElementById('feed-health');"
                  "return [h.hidden ? 'hidden' : h.className,"
                  " document.getElementById('book-side').classList.contains('stale'),"
                  " document.getElementById('status-dot').className];")
        live = lambda: (lambda h: h if h[0] == "live" and not h[1] else None)(p.script(health))  # noqa: E731
        wait_for("a live feed and a book not dimmed", live, 30)

        os.kill(sim.proc.pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            seen = wait_for("the stale readout", lambda: (lambda h: h if h[0] == "stale" else None)(p.script(health)), 8)
            self.assertGreater(time.monotonic() - stopped, 2.0, "stale before the relay was silent for 3 s")
            self.assertTrue(seen[1], "the book is not dimmed while stale")
            self.assertNotIn("connected", seen[2].split())
        finally:
            os.kill(sim.proc.pid, signal.SIGCONT)
        back = wait_for("the live readout and the book not dimmed", live, 5)
        self.assertIn("connected", back[2].split())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--simulator", required=True)
    opts, rest = parser.parse_known_args()
    quandrel_test.BINARY = opts.binary
    quandrel_test.SIMULATOR = opts.simulator
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
