"""Recording from the real quandrel-gui window: REC on, a few seconds of a live session, REC off.

Starts its own X server. The simulator demands an API key, which the program has from its
settings file (a private HOME). The file the window wrote must be private, must not hold the key,
and must replay: the simulator serves it (--replay) and quandrel-tap receives the session from it.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from live_session_test import Window  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import quandrel_test  # noqa: E402
from quandrel_test import Display, Program  # noqa: E402

TAP = DECODE = None
KEY = "e2e-REC-key-5150"

class KeyedSimulator(quandrel_test.Simulator):
    """The live-session simulator, refusing every connection without the key."""

    def __init__(self):
        simulator = quandrel_test.SIMULATOR
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [simulator, "--listen", "127.0.0.1:0", "--rate", "200", "--api-key", KEY],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "listening":
            raise RuntimeError(f"simulator did not start: {line!r}\n{self.output()}")
        self.port = int(line[1].rsplit(":", 1)[1])

class RecordingWindowTest(unittest.TestCase):
    def setUp(self):
        display = Display()
        self.addCleanup(display.stop)
        self.sim = KeyedSimulator()
        self.addCleanup(self.sim.stop)
        self.home = tempfile.mkdtemp(prefix="quandrel-e2e-rec-")
        config = os.path.join(self.home, ".config", "velmora", "quandrel-gui.json")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            json.dump({"remote": self.sim.url("l2"), "api_key": KEY, "luld_ws_url": self.sim.url("luld")}, f)
        self.program = Program([], home=self.home)
        self.addCleanup(self.program.stop)
        self.w = Window(self.program)
        self.scratch = tempfile.TemporaryDirectory(prefix="quandrel-e2e-replay-")
        self.addCleanup(self.scratch.cleanup)

    def test_rec_on_and_off_gives_a_file_that_replays_without_the_key(self):
        try:
            self.run_recording()
        except Exception as e:  # noqa: BLE001  (any failure: show what the processes said)
            raise AssertionError(f"{e}\n--- program ---\n{self.program.output()}"
                                 f"\n--- simulator ---\n{self.sim.output()}") from e

    def run_recording(self):
        w, p = self.w, self.program
        self.assertEqual(w.text("rec-btn"), "REC")
        self.assertNotIn("recording", w.classes("rec-btn").split())
        w.type_into("#symbol-input", "abat\ue007")
        w.wait_for("the connected status", lambda: w.text("status-text") == "ABAT")
        w.wait_for("live rows", lambda: p.invoke("get_state")[1]["company_info"] is not None)

        w.click("#rec-btn")
        w.wait_for("the REC button on", lambda: "recording" in w.classes("rec-btn").split())
        state = p.invoke("get_state")[1]
        self.assertIs(state["recording"], True)
        path = state["recording_file"]
        directory = os.path.join(self.home, ".local", "share", "velmora", "recordings")
        self.assertEqual(os.path.dirname(path), directory)
        self.assertTrue(os.path.basename(path).startswith("ABAT-"))
        self.assertIn(path, p.script("return document.getElementById('rec-btn').title;"))
        # A few seconds of the session; flushed at least once a second, so the file grows.
        time.sleep(3)
        w.wait_for("flushed data", lambda: os.path.getsize(path) > 2000)

        w.click("#rec-btn")
        w.wait_for("the REC button off", lambda: "recording" not in w.classes("rec-btn").split())
        self.assertIs(p.invoke("get_state")[1]["recording"], False)
        self.assertEqual(w.text("status-text"), "ABAT")  # the session goes on

        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(directory).st_mode & 0o777, 0o700)
        raw = open(path, "rb").read()
        plain = subprocess.run(["zstd", "-dcq"], input=raw[8:], capture_output=True, timeout=60)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        for blob in (raw, plain.stdout):
            self.assertNotIn(KEY.encode(), blob)

        decoded = subprocess.run([DECODE, "--recording", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        lines = [json.loads(l) for l in decoded.stdout.splitlines()]
        self.assertEqual(lines[0]["symbol"], "ABAT")
        recorded = [l for l in lines[1:] if "envelope" in l]
        self.assertGreater(len(recorded), 100)

        # The file replays: the tap receives exactly the recorded depth and trades from it.
        replay = subprocess.Popen([quandrel_test.SIMULATOR, "--listen", "127.0.0.1:0", "--replay", path,
                                   "--speed", "max"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            address = replay.stdout.readline().split()[1]
            tap = subprocess.run([TAP, "ABAT", "--remote", f"ws://{address}/api/ws/l2", "--exit-after-idle", "1.5"],
                                 capture_output=True, text=True, timeout=60)
        finally:
            replay.terminate()
            replay.wait(10)
            replay.stdout.close()
        self.assertEqual(tap.returncode, 0, tap.stderr)
        got = [json.loads(l) for l in tap.stdout.splitlines()]
        trades = [r for r in got if r["kind"] == "trade"]
        want = [e["envelope"] for e in recorded if e["envelope"]["type"] == "trade"]
        self.assertEqual([(t["time"], t["price"], t["size"]) for t in trades],
                         [(e["time"], e["price"], e["size"]) for e in want])
        self.assertGreater(sum(1 for r in got if r["kind"] == "depth"), 50)

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--tap", required=True)
    parser.add_argument("--decode", required=True)
    opts, rest = parser.parse_known_args()
    quandrel_test.BINARY = opts.binary
    quandrel_test.SIMULATOR = opts.simulator
    TAP, DECODE = opts.tap, opts.decode
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
