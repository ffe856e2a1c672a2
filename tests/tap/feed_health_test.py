#!/usr/bin/python3
"""The feed's health as quandrel-tap --stats reports it, against the relay simulator.

The tap prints one stats line a second, with the feed's `state` ("live", "stale", "down"),
the `gaps` and `missed` messages of the current connection, the `reconnects` and the `age_ms`
of the newest data envelope. The simulator is stopped (SIGSTOP) and resumed, made quiet,
made to skip sequence numbers, killed and restarted; the line must tell each story.

    feed_health_test.py TAP SIM SOURCE_DIR [unittest arguments]
"""
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TAP = SIM = SOURCE = None
SYMBOL = "QHLT"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sim:
    """The simulator on loopback; its log goes to a file (fault lines are read from it)."""

    def __init__(self, *args, listen="127.0.0.1:0", env=None):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([SIM, "--listen", listen, "--log-level", "info", *args],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "listening", line
        self.address = line[1]
        self.quic = None
        if "--quic" in args:
            line = self.proc.stdout.readline().split()
            assert line[:2] == ["quic", "listening"], line
            self.quic = line[2]

    def url(self):
        return f"ws://{self.address}/api/ws/l2"

    def signal(self, sig):
        self.proc.send_signal(sig)

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.log.close()


class Tap:
    """quandrel-tap --stats, its lines and log read as they come."""

    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([TAP, SYMBOL, "--stats", "--log-level", "info", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.log = []
        self.last = None
        self.readers = [threading.Thread(target=self._read_lines, daemon=True),
                        threading.Thread(target=self._read_log, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_lines(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), json.loads(line)))

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def wait_for(self, what, timeout):
        """The first stats line (time, line) from now on for which `what` holds, or a failure."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no stats line within {timeout} s met the condition; last: {self.last}")
            try:
                at, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.last = line
            if what(line):
                return at, line

    def wait_log(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in l for l in self.log):
                return
            time.sleep(0.05)
        raise AssertionError(f"no log line with {text!r} within {timeout} s")

    def log_count(self, text):
        return sum(text in l for l in self.log)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        for reader in self.readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def state_is(state, **more):
    return lambda line: line["state"] == state and all(line[k] == v for k, v in more.items())


class Harness(unittest.TestCase):
    def setUp(self):
        self.stopped = []

    def start(self, sim, tap):
        self.addCleanup(sim.close)
        self.addCleanup(tap.close)
        return sim, tap

    def stall_round(self, sim, tap, silent_line):
        """Stop the relay until it is stale, resume it: live on the same connection. Then stop it
        past the silence limit: the warning, down, and after the resume a new connection."""
        tap.wait_for(lambda l: l["state"] == "live" and l["records"] > 0, 20)

        sim.signal(signal.SIGSTOP)
        stopped = time.monotonic()
        at, _ = tap.wait_for(state_is("stale"), 8)
        # Unresponsive means more than 3 s of silence; the tap prints once a second.
        self.assertGreater(at - stopped, 2.5)
        self.assertLess(at - stopped, 6.0)
        sim.signal(signal.SIGCONT)
        resumed = time.monotonic()
        at, line = tap.wait_for(state_is("live"), 6)
        self.assertLess(at - resumed, 3.0, "the first answer after the resume makes the feed live")
        self.assertEqual(line["reconnects"], 0, "the stall alone does not cost the connection")
        self.assertEqual(tap.log_count(silent_line), 0)

        sim.signal(signal.SIGSTOP)
        stopped = time.monotonic()
        tap.wait_log(silent_line, 16)
        self.assertGreater(time.monotonic() - stopped, 9.5)
        tap.wait_for(state_is("down"), 4)
        sim.signal(signal.SIGCONT)
        _, line = tap.wait_for(state_is("live", reconnects=1), 20)
        self.assertEqual(tap.log_count(silent_line), 1)


class WsStallTest(Harness):
    def test_stale_while_stopped_live_when_resumed_reconnected_after_the_limit(self):
        sim = Sim("--rate", "200")
        tap = Tap("--remote", sim.url())
        self.start(sim, tap)
        self.stall_round(sim, tap, f"L2 WS silent for 10s for {SYMBOL}, reconnecting")
        self.assertEqual(tap.log_count(f"L2 WS disconnected for {SYMBOL}, reconnecting in 5s..."), 1)


class QuicStallTest(Harness):
    def test_stale_while_stopped_live_when_resumed_reconnected_after_the_limit(self):
        certs = tempfile.TemporaryDirectory()
        self.addCleanup(certs.cleanup)
        subprocess.run([os.path.join(SOURCE, "scripts", "make-test-certs"), certs.name], check=True,
                       timeout=60, capture_output=True)
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs.name, "ca.pem"))
        sim = Sim("--rate", "200", "--quic", "127.0.0.1:0", "--cert", os.path.join(certs.name, "server.pem"),
                  "--key", os.path.join(certs.name, "server-key.pem"))
        tap = Tap("--protocol", "quic", "--quic-url", f"quic://{sim.quic}", env=env)
        self.start(sim, tap)
        self.stall_round(sim, tap, f"L2 QUIC silent for 10s for {SYMBOL}, reconnecting")
        self.assertEqual(tap.log_count(f"L2 QUIC disconnected for {SYMBOL}, reconnecting in 3s..."), 1)


class QuietTest(Harness):
    def test_a_quiet_relay_that_answers_stays_live_while_the_data_ages(self):
        sim = Sim("--rate", "200", "--quiet-after", "50")
        tap = Tap("--remote", sim.url())
        self.start(sim, tap)
        tap.wait_for(lambda l: l["records"] > 0, 20)
        _, first = tap.wait_for(lambda l: l["age_ms"] is not None and l["age_ms"] >= 1000, 10)
        ages = [first["age_ms"]]
        # Well past the 3 s after which an unanswered relay is stale.
        while ages[-1] < 6000:
            _, line = tap.wait_for(lambda l: True, 5)
            self.assertEqual(line["state"], "live", line)
            self.assertEqual(line["reconnects"], 0, line)
            ages.append(line["age_ms"])
        self.assertEqual(ages, sorted(ages), "the age of the newest data only grows")
        self.assertIn("no more data after 50 envelopes", sim.log_text())


class GapTest(Harness):
    def test_gaps_and_missed_match_what_the_relay_skipped(self):
        sim = Sim("--rate", "2000", "--count", "200", "--gap-every", "7")
        self.addCleanup(sim.close)
        p = subprocess.run([TAP, SYMBOL, "--stats", "--remote", sim.url(), "--exit-after-idle", "1.5"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        last = json.loads(p.stdout.splitlines()[-1])
        skipped = sim.log_text().count("fault injected: sequence number")
        self.assertEqual(skipped, 200 // 7)
        gap_lines = p.stderr.count("L2 seq gap: 1 messages missed")
        self.assertEqual(gap_lines, skipped)
        self.assertEqual((last["gaps"], last["missed"]), (skipped, skipped))
        self.assertEqual(last["reconnects"], 0)


class RestartTest(Harness):
    def test_down_while_the_relay_is_gone_and_the_reconnection_counted(self):
        listen = f"127.0.0.1:{free_port()}"
        sim = Sim("--rate", "200", listen=listen)
        tap = Tap("--remote", sim.url())
        self.addCleanup(tap.close)
        try:
            tap.wait_for(lambda l: l["state"] == "live" and l["records"] > 0, 20)
            sim.signal(signal.SIGKILL)
        finally:
            sim.close()
        _, line = tap.wait_for(state_is("down"), 4)
        self.assertEqual(line["reconnects"], 0)
        # Down for the whole pause, then the relay is back on the same address.
        tap.wait_for(state_is("down"), 4)
        sim = Sim("--rate", "200", listen=listen)
        self.addCleanup(sim.close)
        _, line = tap.wait_for(state_is("live", reconnects=1), 15)
        self.assertIsNotNone(line["age_ms"])


if __name__ == "__main__":
    TAP, SIM, SOURCE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
