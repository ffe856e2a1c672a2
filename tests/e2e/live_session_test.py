"""A live session in the real quandrel-gui window against the relay simulator.

Starts its own X server (Xvfb). Two simulators listen on ephemeral loopback ports; the program
finds the first through its settings file (a private HOME) and is driven through WebKitWebDriver
like a user would: typing a symbol, keys, clicks and the settings dialog. A screenshot of the live
window is written to the artifacts directory.
"""

import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import quandrel_test  # noqa: E402
from quandrel_test import Display, Program, Simulator, http, settings_text  # noqa: E402

ARTIFACTS = None
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
PRICE = re.compile(r"^\d+\.\d{2}(\d{2})?$")


class Window:
    """User actions on the program's page through the WebDriver session of a Program."""

    def __init__(self, program):
        self.p = program

    def find(self, css):
        r = http("POST", self.p.url("/element"), {"using": "css selector", "value": css})
        value = r.get("value") if isinstance(r, dict) else None
        if not isinstance(value, dict) or ELEMENT not in value:
            raise AssertionError(f"no element {css}: {r}")
        return value[ELEMENT]

    def type_into(self, css, text):
        http("POST", self.p.url(f"/element/{self.find(css)}/value"), {"text": text})

    def clear(self, css):
        http("POST", self.p.url(f"/element/{self.find(css)}/clear"), {})

    def click(self, css):
        http("POST", self.p.url(f"/element/{self.find(css)}/click"), {})

    def keys(self, *chord, check=True):
        """Presses the keys in order and releases them in reverse (so ("\\ue009", ",") is Ctrl+,)."""
        acts = [{"type": "keyDown", "value": k} for k in chord]
        acts += [{"type": "keyUp", "value": k} for k in reversed(chord)]
        r = http("POST", self.p.url("/actions"),
                 {"actions": [{"type": "key", "id": "keyboard", "actions": acts}]})
        if check and not (r is None or r.get("value") is None):
            raise AssertionError(f"key action {chord!r} failed: {r}")

    def text(self, id_):
        return self.p.script("return document.getElementById(arguments[0]).textContent;", id_)

    def classes(self, id_):
        return self.p.script("return document.getElementById(arguments[0]).className;", id_)

    def wait_for(self, what, check, timeout=20):
        return quandrel_test.wait_for(what, check, timeout)

    def ladder(self):
        """The ladder as rows: class, the seven cell texts and the row's background colour."""
        return self.p.script(
            "return Array.from(document.querySelectorAll('#book-body tr')).map(tr => ({"
            "  cls: tr.className, bg: getComputedStyle(tr.cells[0]).backgroundColor,"
            "  cells: Array.from(tr.cells).map(c => c.textContent)}));")

    def tape(self):
        return self.p.script(
            "return Array.from(document.querySelectorAll('#tas-body tr')).map(tr => ({"
            "  cls: tr.className, cells: Array.from(tr.cells).map(c => c.textContent)}));")


def levels(rows):
    """The price levels shown: rows carrying a price in either price cell (sub-row 0 of a level)."""
    return [r for r in rows if r["cells"][2] or r["cells"][4]]


class LiveSessionTest(unittest.TestCase):
    def setUp(self):
        display = Display()
        self.addCleanup(display.stop)
        self.first = Simulator(seed=7)
        self.addCleanup(self.first.stop)
        self.second = Simulator(seed=8)
        self.addCleanup(self.second.stop)
        self.home = tempfile.mkdtemp(prefix="quandrel-e2e-live-")
        self.config = os.path.join(self.home, ".config", "velmora", "quandrel-gui.json")
        os.makedirs(os.path.dirname(self.config))
        with open(self.config, "w") as f:
            f.write(settings_text(self.first.url("l2"), self.first.url("luld")))
        os.chmod(self.config, 0o644)
        self.program = Program([], home=self.home)  # Program.stop removes the home
        self.addCleanup(self.program.stop)
        self.w = Window(self.program)

    def fail_with_logs(self, e):
        raise AssertionError(f"{e}\n--- program ---\n{self.program.output()}"
                             f"\n--- simulator ---\n{self.first.output()}") from e

    def test_live_session_in_the_window(self):
        try:
            self.run_session()
        except Exception as e:  # noqa: BLE001  (any failure: show what the processes said)
            self.fail_with_logs(e)

    def run_session(self):
        w, p = self.w, self.program

        # The settings file is what the program uses.
        self.assertEqual(p.invoke("get_settings")[1]["remote"], self.first.url("l2"))
        self.assertEqual(w.text("status-text"), "Disconnected")

        # Typing a symbol and Enter connects; the field gets the cleaned symbol.
        w.type_into("#symbol-input", " abat\ue007")
        w.wait_for("the connected status", lambda: w.text("status-text") == "ABAT")
        self.assertEqual(p.script("return document.getElementById('symbol-input').value;"), "ABAT")
        self.assertIn("connected", w.classes("status-dot").split())
        self.assertEqual(w.text("connect-btn"), "Disconnect")
        self.assertIn("connected to /api/ws/l2", self.first.output())

        # The ladder fills with levels on both sides, coloured in bands of six.
        rows = w.wait_for("at least seven ladder levels", lambda: (
            lambda r: r if len(levels(r)) >= 7 else None)(w.ladder()))
        lv = levels(rows)
        self.assertLessEqual(len(lv), 15)
        for i, r in enumerate(lv):
            self.assertIn(f"price-color-{i % 6}", r["cls"].split(), r)
        self.assertEqual(lv[0]["bg"], lv[6]["bg"])
        self.assertEqual(len({r["bg"] for r in lv[:6]}), 6, [r["bg"] for r in lv[:6]])
        bids = [float(r["cells"][2]) for r in lv if r["cells"][2]]
        asks = [float(r["cells"][4]) for r in lv if r["cells"][4]]
        self.assertTrue(bids and asks, lv)
        self.assertEqual(bids, sorted(bids, reverse=True))
        self.assertEqual(asks, sorted(asks))
        self.assertLess(bids[0], asks[0])
        for r in rows:
            self.assertEqual(r["cells"][3], "\u2502")
        for id_ in ("tob-bid", "tob-ask"):
            self.assertRegex(w.text(id_), PRICE)
        self.assertTrue(w.text("update-count").startswith("Updates: "))

        # Trades arrive on the tape, newest first, each with a tick class.
        tape = w.wait_for("three trades on the tape", lambda: (
            lambda t: t if len(t) >= 3 else None)(w.tape()))
        # A row's classes: its tick class, then "tas-large" for a large print (at least the
        # default 10,000 shares).
        ticks = []
        for row in tape:
            self.assertEqual(len(row["cells"]), 4)
            self.assertRegex(row["cells"][1], PRICE)
            self.assertRegex(row["cells"][2], r"^\d+$")
            classes = row["cls"].split()
            self.assertIn(classes[0], ("tas-up", "tas-down", "tas-flat"))
            self.assertEqual(classes[1:], ["tas-large"] if int(row["cells"][2]) >= 10000 else [], row)
            ticks.append(classes[0])
        # Each tick class follows from the trade below it; the first trade since connecting is flat.
        for i, (newer, older) in enumerate(zip(tape, tape[1:])):
            a, b = float(newer["cells"][1]), float(older["cells"][1])
            want = "tas-up" if a > b else "tas-down" if a < b else "tas-flat"
            self.assertEqual(ticks[i], want, (newer, older))
        if len(tape) < 200:
            self.assertEqual(ticks[-1], "tas-flat", tape[-1])

        # Statistics are filled in.
        self.assertRegex(w.wait_for("pressure", lambda: (
            lambda t: t if t != "--" else None)(w.text("stat-pressure"))), r"^\d+\.\d\d$")
        self.assertRegex(w.text("stat-delta"), r"^[+-]\d+\.\d$")
        self.assertRegex(w.text("stat-ticks"), r"^↑\d+ ↓\d+$")

        # The company line.
        company = w.wait_for("the company line", lambda: w.text("company-info").strip())
        info = p.invoke("get_state")[1]["company_info"]
        self.assertTrue(info and info["long_name"], info)
        expected = info["long_name"]
        if info["industry"] or info["category"]:
            expected += f" | {info['industry']} / {info['category']}"
        self.assertEqual(company, expected)

        # LULD on: the feed connects and the band shows.
        w.click("#luld-checkbox")
        w.wait_for("the LULD dot", lambda: "connected" in w.classes("luld-dot").split())
        w.wait_for("the LULD bar", lambda: p.script(
            "return getComputedStyle(document.getElementById('luld-bar')).display === 'flex';"))
        up, down = float(w.text("luld-up")), float(w.text("luld-down"))
        self.assertRegex(w.text("luld-up"), PRICE)
        self.assertLess(down, up)
        self.assertIn("connected to /api/ws/luld", self.first.output())

        screenshot = os.path.join(ARTIFACTS, "live_session.png")
        subprocess.run(["import", "-window", "root", screenshot], check=True, timeout=30)

        # + and - change the depth when the focus is not in a text field.
        p.script("document.activeElement.blur(); return null;")
        w.keys("+")
        w.keys("+")
        w.keys("-")
        self.assertEqual(w.text("depth-value"), "16")
        w.wait_for("the depth in the back end", lambda: p.invoke("get_state")[1]["depth"] == 16)
        self.assertEqual(p.script("return document.getElementById('depth-slider').value;"), "16")
        # Typing "+" into the symbol field is just text.
        w.type_into("#symbol-input", "+")
        self.assertEqual(w.text("depth-value"), "16")
        w.clear("#symbol-input")
        w.type_into("#symbol-input", "ABAT")
        p.script("document.activeElement.blur(); return null;")

        # Ctrl+, opens the settings dialog with the settings in use; Save stores new URLs.
        w.keys("\ue009", ",")
        w.wait_for("the settings dialog", lambda: "hidden" not in w.classes("settings-overlay"))
        self.assertEqual(p.script("return document.getElementById('settings-remote').value;"),
                         self.first.url("l2"))
        w.clear("#settings-remote")
        w.type_into("#settings-remote", self.second.url("l2"))
        w.clear("#settings-luld")
        w.type_into("#settings-luld", self.second.url("luld"))
        w.click("#settings-save")
        w.wait_for("the dialog to close", lambda: "hidden" in w.classes("settings-overlay"))
        self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o600)
        with open(self.config) as f:
            saved = json.load(f)
        self.assertEqual(saved["remote"], self.second.url("l2"))
        self.assertEqual(saved["luld_ws_url"], self.second.url("luld"))
        self.assertIsNone(saved["api_key"])
        # Saving while connected reconnects through the new address.
        w.wait_for("the reconnect to the new relay",
                   lambda: "connected to /api/ws/l2" in self.second.output())
        w.wait_for("the connected status", lambda: w.text("status-text") == "ABAT")

        # The connect button disconnects; the symbol stays in the field.
        w.click("#connect-btn")
        # "Disconnected" with the time the session ended.
        w.wait_for("the disconnected status",
                   lambda: re.fullmatch(r"Disconnected \d\d:\d\d:\d\d", w.text("status-text")))
        self.assertIn("disconnected", w.classes("status-dot").split())
        self.assertEqual(w.text("connect-btn"), "Connect")
        self.assertEqual(p.script("return document.getElementById('symbol-input').value;"), "ABAT")
        self.assertIs(p.invoke("get_state")[1]["connected"], False)

        # Ctrl+W closes the window; the program ends cleanly. (The driver may lose the window
        # before it answers the key action, so its answer is not judged.)
        w.keys("\ue009", "w", check=False)
        self.assertEqual(p.wait_exit(), 0, p.output())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--artifacts", required=True)
    opts, rest = parser.parse_known_args()
    quandrel_test.BINARY = opts.binary
    quandrel_test.SIMULATOR = opts.simulator
    ARTIFACTS = opts.artifacts
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
