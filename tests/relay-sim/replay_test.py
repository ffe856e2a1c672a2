#!/usr/bin/python3
"""Recording with quandrel-tap and replaying with quandrel-relay-sim --replay.

A tap records a session with the synthetic market; the simulator replays the file; a second tap
(recording too) must print the same records, hold the same book, and receive the same envelopes
byte for byte, at the recorded pace divided by the speed. Damaged and foreign files are checked
against the simulator and quandrel-decode --recording.

    replay_test.py TAP SIM DECODE SOURCE_DIR [unittest arguments]
"""
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TAP = SIM = DECODE = SOURCE = None
SYMBOL = "QREP"
KEY = "k3y-SECRET-77"


class Sim:
    """A simulator on loopback; its standard error goes to a file the test can read."""

    def __init__(self, workdir, *args, name="sim"):
        self.err_path = pathlib.Path(workdir) / f"{name}.err"
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([SIM, "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "listening", (line, self.log())
        self.address = line[1]
        self.quic = None
        if "--quic" in args:
            q = self.proc.stdout.readline().split()
            assert q and q[0] == "quic", q
            self.quic = q[2]

    def url(self):
        return f"ws://{self.address}/api/ws/l2"

    def log(self):
        return self.err_path.read_text()

    def wait_log(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()
        self.err.close()


def run_tap(*args, timeout=120, env=None):
    p = subprocess.run([TAP, SYMBOL, *args], capture_output=True, text=True, timeout=timeout, env=env)
    lines = [json.loads(l) for l in p.stdout.splitlines()]
    return p.returncode, lines, p.stderr


def tap_until_closed(sim, connections, *args, env=None):
    """Runs the tap until the simulator has logged the end of `connections` connections, then
    stops it (SIGTERM: it ends its client, drains its channels, prints the book when asked).
    Ending on the simulator's word, not on a pause in the data, keeps a slow machine from
    cutting a run short."""
    tap = subprocess.Popen([TAP, SYMBOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=env)
    try:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and sim.log().count("connection closed after") < connections:
            time.sleep(0.05)
        ended = sim.log().count("connection closed after") >= connections
    finally:
        tap.send_signal(signal.SIGTERM)
        try:
            out, err = tap.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            # Seen once on a loaded machine: the tap's event loop kept running after the signal
            # although its consumers had ended. The tap is killed (a test stops what it starts)
            # and the test fails with what it said.
            tap.kill()
            out, err = tap.communicate(timeout=10)
            raise AssertionError(f"the tap did not end within 30 s of SIGTERM:\n{err[-3000:]}")
    assert ended, f"the simulator did not end {connections} connection(s):\n{sim.log()}"
    return tap.returncode, [json.loads(l) for l in out.splitlines()], err


def decode_recording(path):
    p = subprocess.run([DECODE, "--recording", str(path)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, (p.returncode, p.stderr)
    lines = [json.loads(l) for l in p.stdout.splitlines()]
    return lines[0], lines[1:], p.stderr


def plain_content(path):
    """The decompressed stream of a recording (after its 8-byte prefix)."""
    data = pathlib.Path(path).read_bytes()
    p = subprocess.run(["zstd", "-dcq"], input=data[8:], capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return data[:8] + p.stdout


def envelopes(records):
    """(kind, decoded envelope or error) per envelope record, times left out."""
    return [(r["kind"], r.get("envelope", r.get("error"))) for r in records if "bytes" in r]


def connection_marks(records):
    return [r["kind"] for r in records if "bytes" not in r]


# Crafted recordings, written without the recorder: a tiny file whose zstd frames unpack to far
# more than a replay may hold. zstd streams may be concatenated frames, so one compressed frame
# repeated gives a file of any unpacked size.
OPENED, LOST, WS = 4, 5, 1
MiB = 1024 * 1024


def zstd_frame(raw, *options):
    p = subprocess.run(["zstd", "-cq", "-3", *options], input=raw, capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return p.stdout


def record(kind, length, offset=0, body=True):
    head = struct.pack("<BQI", kind, offset, length)
    return head + (bytes(length) if body else b"")


def crafted(path, frames, symbol=SYMBOL):
    """A recording: its prefix, a frame with the header, then `frames` (compressed bytes)."""
    name = symbol.encode()
    header = struct.pack("<H", len(name)) + name + b"\x00" + struct.pack("<q", 0)
    pathlib.Path(path).write_bytes(b"QREC" + struct.pack("<HH", 1, 0) + zstd_frame(header) + b"".join(frames))
    return path


def peak_rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


class Workdir(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qrec-")
        self.dir = pathlib.Path(self._tmp.name)
        self.sims = []

    def tearDown(self):
        for s in self.sims:
            s.close()
        self._tmp.cleanup()

    def sim(self, *args, name="sim"):
        s = Sim(self.dir, *args, name=name)
        self.sims.append(s)
        return s


class RoundTripTest(Workdir):
    # Per connection: 40 envelopes, a gap every 7, an undecodable frame every 25, then a clean close.
    FEED = ("--rate", "400", "--count", "40", "--gap-every", "7", "--garbage-every", "25")

    def test_replay_gives_the_same_records_envelopes_and_book(self):
        live = self.sim(*self.FEED, name="live")
        # Two connections: the tap reconnects after the first close and is stopped after the
        # second, recording all of it.
        first = self.dir / "first.qrec"
        rc, got1, err = tap_until_closed(live, 2, "--remote", live.url(), "--api-key", KEY, "--record", str(first),
                                         "--dump-book")
        self.assertEqual(rc, 0, err)
        records1, book1 = got1[:-1], got1[-1]
        self.assertEqual(sum(1 for r in records1 if r["kind"] == "clear"), 2)
        self.assertEqual(records1.index({"kind": "clear"}, 1) * 2, len(records1))  # two equal halves
        self.assertEqual({r["kind"] for r in records1}, {"clear", "company", "depth", "trade", "rt_volume"})
        self.assertIn("L2 seq gap", err)
        self.assertNotIn(KEY.encode(), plain_content(first))
        self.assertEqual(first.stat().st_mode & 0o777, 0o600)

        header, recorded, _ = decode_recording(first)
        self.assertEqual((header["symbol"], header["transport"], header["format_version"]),
                         (SYMBOL, "ws", 1))
        self.assertEqual(connection_marks(recorded),
                         ["connection_opened", "connection_lost", "connection_opened", "connection_lost"])
        envs1 = envelopes(recorded)
        self.assertEqual(len(envs1), 2 * (40 + 1))  # 40 envelopes and one undecodable frame each
        self.assertTrue(any(kind == "websocket" and isinstance(e, str) for kind, e in envs1))

        replay = self.sim("--replay", str(first), "--speed", "max", name="replay")
        second = self.dir / "second.qrec"
        rc, got2, err2 = tap_until_closed(replay, 2, "--remote", replay.url(), "--record", str(second),
                                          "--dump-book")
        self.assertEqual(rc, 0, err2)
        records2, book2 = got2[:-1], got2[-1]
        self.assertEqual(records2, records1)
        self.assertEqual(book2, book1)
        _, replayed, _ = decode_recording(second)
        self.assertEqual(envelopes(replayed), envs1)
        log = replay.log()
        self.assertIn(f"replaying the recording of {SYMBOL}", log)
        self.assertIn("the recorded connection was lost here", log)
        self.assertIn("end of the recording after 41 envelopes, closing", log)

    def test_replay_over_quic_serves_the_same_envelopes(self):
        certs = self.dir / "certs"
        subprocess.run([os.path.join(SOURCE, "scripts", "make-test-certs"), str(certs)], check=True, timeout=60)
        quic_args = ("--quic", "127.0.0.1:0", "--cert", str(certs / "server.pem"), "--key",
                     str(certs / "server-key.pem"))
        env = dict(os.environ, SSL_CERT_FILE=str(certs / "ca.pem"))
        live = self.sim("--rate", "400", "--count", "60", "--gap-every", "9", *quic_args, name="live")
        first = self.dir / "quic.qrec"
        rc, got1, err = tap_until_closed(live, 1, "--protocol", "quic", "--quic-url", f"quic://{live.quic}",
                                         "--api-key", KEY, "--record", str(first), "--dump-book", env=env)
        self.assertEqual(rc, 0, err)
        header, recorded, _ = decode_recording(first)
        self.assertEqual(header["transport"], "quic")
        kinds = {kind for kind, _ in envelopes(recorded)}
        self.assertEqual(kinds, {"stream", "datagram"})
        content = plain_content(first)
        self.assertNotIn(KEY.encode(), content)
        self.assertNotIn(b"api_key", content)

        replay = self.sim("--replay", str(first), "--speed", "max", *quic_args, name="replay")
        second = self.dir / "quic2.qrec"
        rc, got2, err2 = tap_until_closed(replay, 1, "--protocol", "quic", "--quic-url", f"quic://{replay.quic}",
                                          "--record", str(second), "--dump-book", env=env)
        self.assertEqual(rc, 0, err2)
        _, replayed, _ = decode_recording(second)
        # Each envelope comes back by the channel it was recorded from, in the recorded order
        # within that channel. How the two channels interleave is not promised: QUIC orders no
        # datagram against a stream, so a client may take a depth datagram before a company line
        # sent on a stream before it. The replay holds each datagram until the streams before it
        # are acknowledged, which keeps every book change after the snapshot it changes: the
        # tap prints the same lines of each kind in the same order, and the same book at the end.
        for kind in ("stream", "datagram"):
            with self.subTest(channel=kind):
                self.assertEqual([e for k, e in envelopes(replayed) if k == kind],
                                 [e for k, e in envelopes(recorded) if k == kind])
        self.assertEqual(len(envelopes(replayed)), len(envelopes(recorded)))
        self.assertEqual({line.get("kind") for line in got2}, {line.get("kind") for line in got1})
        for kind in {line.get("kind") for line in got1}:
            with self.subTest(printed=kind):
                self.assertEqual([line for line in got2 if line.get("kind") == kind],
                                 [line for line in got1 if line.get("kind") == kind])
        self.assertNotIn("kind", got1[-1])
        self.assertEqual(got2[-1], got1[-1])  # the book, printed last


class PacingTest(Workdir):
    def test_replay_keeps_the_recorded_spacing(self):
        live = self.sim("--rate", "50", "--count", "60", name="live")
        first = self.dir / "paced.qrec"
        rc, _, err = tap_until_closed(live, 1, "--remote", live.url(), "--record", str(first))
        self.assertEqual(rc, 0, err)
        _, recorded, _ = decode_recording(first)
        times1 = [r["offset_ns"] for r in recorded if "bytes" in r]
        self.assertEqual(len(times1), 60)
        gaps1 = [b - a for a, b in zip(times1, times1[1:])]
        self.assertGreater(sum(gaps1) / 1e9, 0.9)  # about 1.2 s of feed

        for speed in (1, 10):
            with self.subTest(speed=speed):
                replay = self.sim("--replay", str(first), "--speed", str(speed), name=f"replay{speed}")
                out = self.dir / f"replayed{speed}.qrec"
                rc, _, err = tap_until_closed(replay, 1, "--remote", replay.url(), "--record", str(out))
                self.assertEqual(rc, 0, err)
                _, replayed, _ = decode_recording(out)
                times2 = [r["offset_ns"] for r in replayed if "bytes" in r]
                self.assertEqual(len(times2), 60)
                # Each envelope's time since the first, against the recorded one divided by the
                # speed, less the constant lag (the median difference). On a quiet machine both
                # stay below a few milliseconds; a loaded one wakes the reader or the simulator
                # late now and then, on either run. The bounds keep a wide margin to what no
                # pacing gives (a median of 60 ms at speed 10, 600 ms at speed 1, here).
                diffs = [((t2 - times2[0]) - (t1 - times1[0]) / speed) / 1e6 for t1, t2 in zip(times1, times2)]
                lag = sorted(diffs)[len(diffs) // 2]
                errors = sorted(abs(d - lag) for d in diffs)
                typical, mean = errors[len(errors) // 2], sum(errors) / len(errors)
                print(f"speed {speed}: lag {lag:.2f} ms, spacing error median {typical:.2f} ms, mean {mean:.2f} ms",
                      file=sys.stderr)
                self.assertLess(typical, 10.0, f"median spacing error {typical:.2f} ms at speed {speed}")
                self.assertLess(mean, 30.0, f"mean spacing error {mean:.2f} ms at speed {speed}")
                span = (times2[-1] - times2[0]) / 1e9
                self.assertAlmostEqual(span, (times1[-1] - times1[0]) / 1e9 / speed, delta=0.25)


class DamageTest(Workdir):
    def record_long(self):
        """About 2.5 s at 200 envelopes a second: several flushes."""
        live = self.sim("--rate", "200", "--count", "500", name="live")
        path = self.dir / "long.qrec"
        rc, _, err = tap_until_closed(live, 1, "--remote", live.url(), "--record", str(path))
        self.assertEqual(rc, 0, err)
        return path

    def test_cut_off_file_replays_every_whole_record_with_one_warning(self):
        full = self.record_long()
        _, all_records, _ = decode_recording(full)
        data = full.read_bytes()
        cut = self.dir / "cut.qrec"
        cut.write_bytes(data[:len(data) - 9])  # inside the last compressed block

        _, kept, warning = decode_recording(cut)
        self.assertEqual(warning.count("is cut off after"), 1, warning)
        self.assertGreater(len(envelopes(kept)), 0)
        self.assertLess(len(kept), len(all_records))
        self.assertEqual(kept, all_records[:len(kept)])

        replay = self.sim("--replay", str(cut), "--speed", "max", name="replay")
        out = self.dir / "from-cut.qrec"
        rc, _, err = tap_until_closed(replay, 1, "--remote", replay.url(), "--record", str(out))
        self.assertEqual(rc, 0, err)
        _, replayed, _ = decode_recording(out)
        self.assertEqual(envelopes(replayed), envelopes(kept))
        self.assertEqual(replay.log().count("is cut off after"), 1, replay.log())
        self.assertIn(f"end of the recording after {len(envelopes(kept))} envelopes", replay.log())

    def test_crashed_recorder_leaves_a_readable_file(self):
        live = self.sim("--rate", "200", name="live")
        path = self.dir / "crash.qrec"
        tap = subprocess.Popen([TAP, SYMBOL, "--remote", live.url(), "--record", str(path)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Wait for the first flush (at most a second after the start) to reach the file.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and (not path.exists() or path.stat().st_size < 2000):
                time.sleep(0.05)
        finally:
            tap.send_signal(signal.SIGKILL)
            tap.wait(10)
        _, kept, warning = decode_recording(path)
        self.assertIn("is cut off after", warning)
        self.assertGreater(len(envelopes(kept)), 10)
        self.assertEqual(connection_marks(kept), ["connection_opened"])

    def test_foreign_and_newer_files_are_refused(self):
        full = self.record_long()
        data = full.read_bytes()
        cases = {
            "empty": (b"", "is empty: not a recording"),
            "text": (b"time,price\n1,2\n", "is not a recording"),
            "newer": (data[:4] + bytes([2, 0]) + data[6:], "format version 2; this program reads up to version 1"),
        }
        for name, (content, message) in cases.items():
            with self.subTest(name):
                path = self.dir / f"{name}.qrec"
                path.write_bytes(content)
                p = subprocess.run([SIM, "--listen", "127.0.0.1:0", "--replay", str(path)], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertNotIn("listening", p.stdout)
                d = subprocess.run([DECODE, "--recording", str(path)], capture_output=True, text=True, timeout=30)
                self.assertEqual(d.returncode, 1)
                self.assertIn(message, d.stderr)
                self.assertEqual(d.stdout, "")

    def test_bad_speed_is_refused(self):
        full = self.record_long()
        for speed in ("0", "-1", "fast", "nan"):
            p = subprocess.run([SIM, "--listen", "127.0.0.1:0", "--replay", str(full), "--speed", speed],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 1, speed)
            self.assertIn("--speed must be a positive number or max", p.stderr)


class LoopTest(Workdir):
    def test_loop_starts_over_on_the_same_connection(self):
        live = self.sim("--rate", "400", "--count", "20", name="live")
        path = self.dir / "short.qrec"
        rc, _, err = tap_until_closed(live, 1, "--remote", live.url(), "--record", str(path))
        self.assertEqual(rc, 0, err)
        replay = self.sim("--replay", str(path), "--speed", "max", "--loop", name="replay")
        out = self.dir / "looped.qrec"
        rc, got, err = run_tap("--remote", replay.url(), "--record", str(out), "--exit-after-records", "200")
        self.assertEqual(rc, 0, err)
        _, replayed, _ = decode_recording(out)
        envs = envelopes(replayed)
        self.assertGreater(len(envs), 40)
        self.assertEqual(envs[20:40], envs[:20])
        self.assertEqual(connection_marks(replayed)[:1], ["connection_opened"])
        self.assertIn("starting over", replay.log())


class CraftedFileTest(Workdir):
    """A file that unpacks to gigabytes, or to millions of records, is replayed from disk: the
    simulator's peak memory stays far below what the file unpacks to, and it serves or reports
    what the file holds."""

    CAP_MIB = 100

    def cases(self):
        big = zstd_frame(record(WS, 16 * MiB))  # one 16 MiB envelope
        opened = zstd_frame(record(OPENED, 0) * 1_000_000)
        cut = zstd_frame(record(WS, 16 * MiB))[:-40]
        beyond_cap = zstd_frame(record(WS, 1000) + record(WS, 0xFFFFFFFF, body=False) + bytes(4096))
        wide = zstd_frame(record(WS, 1000) * 200_000, "--long=27")  # declares a 128 MiB window
        # name, frames, envelopes and connections counted at start-up, what serving one
        # connection ends with, and the WARN count
        return [
            # 128 MiB unpacked, past the cap, yet served well within the tap's 10 s silence limit
            # (the envelopes are not valid ones, so the tap hears nothing it can decode).
            ("8 envelopes of 16 MiB", [big] * 8, 8, 1, "end of the recording after 8 envelopes, closing", 0),
            ("4 M connection records", [opened] * 4, 0, 4_000_000, "dropping the connection after 0 envelopes", 0),
            ("16 MiB envelopes then a cut-off frame", [big] * 8 + [cut], 8, 1,
             "end of the recording after 8 envelopes, closing", 1),
            ("a declared length beyond the limit", [beyond_cap], 1, 1,
             "end of the recording after 1 envelopes, closing", 1),
            ("a frame with a 128 MiB window", [wide], 0, 1, "end of the recording after 0 envelopes, closing", 1),
        ]

    def test_crafted_files_replay_within_bounded_memory(self):
        for name, frames, envs, conns, served, warnings in self.cases():
            with self.subTest(name):
                path = crafted(self.dir / "crafted.qrec", frames)
                replay = self.sim("--replay", str(path), "--speed", "max", name="crafted")
                try:
                    self.assertRegex(replay.log(), rf": {envs} envelopes of {SYMBOL} over \w+ in {conns} connection")
                    rc, _, err = tap_until_closed(replay, 1, "--remote", replay.url())
                    self.assertEqual(rc, 0, err)
                    self.assertIn(served, replay.log())
                    self.assertEqual(replay.log().count("is cut off after"), warnings, replay.log())
                    peak = peak_rss_mib(replay.proc.pid)
                    print(f"{name}: peak RSS {peak:.0f} MiB", file=sys.stderr)
                    self.assertLess(peak, self.CAP_MIB, name)
                finally:
                    replay.close()
                    self.sims.remove(replay)
                    path.unlink()


if __name__ == "__main__":
    TAP, SIM, DECODE, SOURCE = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])
