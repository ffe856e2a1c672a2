"""The chart in the real quandrel-gui window fed by a replay: quandrel-tap records a few seconds
of the simulator's market, the simulator replays the file (--replay, looping) and the window,
started with --chart, must fill its chart as it does live: columns with data arrive tick after
tick, the newest column's best bid is the ladder's, and the heatmap has the bid hue at the best
bid's row. The replay runs at half speed, so that the checks fit in its first pass: a looping
replay inserts the recorded book again on top of the one it has built (no clear in between),
which is no book to judge a chart by.

Starts its own X server, simulators and tap; drives the page through WebKitWebDriver.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_options_health_test import assert_bid_colour_at_the_best_bid, wait_for  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import quandrel_test  # noqa: E402
from quandrel_test import Display, Program  # noqa: E402

TAP = None

# The page's chart store, read through the page's own module: its column count, and the newest
# column's time, flags, cell counts and best bid as a price.
CHART_STORE = """
const done = arguments[arguments.length - 1];
import('./chart.js').then(m => {
  const s = m.store;
  const c = s.columns[s.columns.length - 1];
  done({count: s.first + s.columns.length, tick: s.tick,
        newest: c === undefined ? null : {t: c.t, flags: c.flags, bids: c.bids.length / 2,
                                          asks: c.asks.length / 2, bb: c.bb}});
}, e => done('error: ' + e));
"""

BEST_BID_TEXT = ("const r = Array.from(document.querySelectorAll('#book-body tr'))"
                 "  .find(tr => tr.cells[2].textContent);"
                 "return r ? r.cells[2].textContent : null;")


class ChartReplayTest(unittest.TestCase):
    def setUp(self):
        display = Display()
        self.addCleanup(display.stop)
        self.scratch = tempfile.TemporaryDirectory(prefix="quandrel-e2e-chart-replay-")
        self.addCleanup(self.scratch.cleanup)

    def record(self):
        """A recording of the simulator's ABAT: a tap until it has 1,000 records (some 10 s)."""
        sim = quandrel_test.Simulator(seed=11)
        self.addCleanup(sim.stop)
        path = os.path.join(self.scratch.name, "ABAT.rec")
        tap = subprocess.run([TAP, "ABAT", "--remote", sim.url("l2"), "--stats", "--record", path,
                              "--exit-after-records", "1000"], capture_output=True, text=True, timeout=60)
        self.assertEqual(tap.returncode, 0, tap.stderr)
        sim.stop()
        return path

    def replay(self, path):
        log = open(os.path.join(self.scratch.name, "replay.err"), "w")
        self.addCleanup(log.close)
        proc = subprocess.Popen([quandrel_test.SIMULATOR, "--listen", "127.0.0.1:0", "--replay", path,
                                 "--speed", "0.5"], stdout=subprocess.PIPE, stderr=log, text=True)
        self.addCleanup(lambda: (quandrel_test.stop_process(proc), proc.stdout.close()))
        line = proc.stdout.readline().split()
        self.assertTrue(line and line[0] == "listening", line)
        return f"ws://{line[1]}/api/ws/l2"

    def test_a_replay_fills_the_chart_as_live(self):
        url = self.replay(self.record())
        p = Program(["--remote", url, "--chart", "ABAT"])
        self.addCleanup(p.stop)
        try:
            self.check_chart(p)
        except Exception as e:  # noqa: BLE001  (any failure: show what the program said)
            raise AssertionError(f"{e}\n--- program ---\n{p.output()}") from e

    def check_chart(self, p):
        def store():
            r = quandrel_test.http("POST", p.url("/execute/async"), {"script": CHART_STORE, "args": []})["value"]
            self.assertIsInstance(r, dict, r)
            return r

        def with_data():
            s = store()
            n = s["newest"]
            return s if n and not n["flags"] & 2 and n["bids"] > 0 and n["asks"] > 0 else None

        first = wait_for("chart columns with the replayed book", with_data, 30)
        time.sleep(2.0)
        later = store()
        # About 20 ticks in 2 s; a loaded machine may skip some, never send none.
        self.assertGreaterEqual(later["count"] - first["count"], 8, (first, later))
        self.assertGreater(later["newest"]["t"], first["newest"]["t"])
        self.assertAlmostEqual(later["tick"], 0.01)

        def same_best_bid():
            s = store()
            text = p.script(BEST_BID_TEXT)
            bb = s["newest"]["bb"]
            return (bb, text) if bb is not None and text and f"{bb * s['tick']:.2f}" == text else None

        wait_for("the chart's best bid equal to the ladder's", same_best_bid, 20)
        assert_bid_colour_at_the_best_bid(self, p)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--tap", required=True)
    opts, rest = parser.parse_known_args()
    quandrel_test.BINARY = opts.binary
    quandrel_test.SIMULATOR = opts.simulator
    TAP = opts.tap
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
