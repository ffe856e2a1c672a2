#!/usr/bin/python3
"""The feed clients against a hostile relay: one table of what the relay does and what the client
must do about it (retry, stop, or keep within a bound and count the hits).

The relay is hostile_relay.py (raw WebSocket framing on loopback). The QUIC cases use the relay
simulator's faults: the auth line never answered (the connection kept alive), and an auth reply
that refuses. The client is quandrel-tap, or the real window (quandrel-gui under a private Xvfb,
driven through WebKitWebDriver) where what matters is on the page.

  - A stall ends in one WARN naming the stage and the symbol, then another attempt; the relay
    sees each abandoned connection hung up, the tap holds as many sockets in its second pause as
    in its first, and SIGINT in the stalled state ends the tap well within 5 s (the real figure
    is printed).
  - A bound keeps the book, the texts and the parser's work within their limits, counts each hit
    in the tap's --stats, logs it once per connection, and the client keeps serving the
    connection (it answers the relay's keep-alive, and never reconnects).
  - In the window, the web process stays within 1 GB and the page answers a script within 2 s.

Each case is its own test, so that a test runner can run the slow ones side by side:

    hostile_test.py --bin-dir DIR --source DIR [--case NAME]   # all cases, or one
    hostile_test.py --list                                     # "NAME ROW SECONDS CPU NEEDS" lines
"""
import argparse
import asyncio
import collections
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import quandrel_test  # noqa: E402
from hostile_relay import (HostileRelay, PeerGone, dribble, envelope, never_answer,  # noqa: E402
                           never_read, ping_flood)

TAP = SIM = GUI = SOURCE = None
SYMBOL = "QHOST"
ROW_BOUND = 10000
TEXT_BOUND = 256
VENUE_BOUND = 50
STOP_LIMIT_S = 5.0
WEB_PROCESS_LIMIT_MB = 1024
SCRIPT_LIMIT_S = 2.0


# ---- what the relay sends

def msgpack_str(s):
    b = s.encode()
    if len(b) < 32:
        return bytes([0xA0 | len(b)]) + b
    if len(b) < 256:
        return b"\xd9" + bytes([len(b)]) + b
    if len(b) < 1 << 16:
        return b"\xda" + struct.pack(">H", len(b)) + b
    return b"\xdb" + struct.pack(">I", len(b)) + b


def snapshot_bytes(seq, first_position, rows, price=10.0, exchange=None):
    """A snapshot envelope with `rows` bid entries at positions first_position…, packed by hand:
    a million entries in well under the client's 16 MiB frame limit (16 bytes each)."""
    entry_head = b"\x94\xd2"  # [position (int 32), side, price (float 32), size]
    tail = b"\xa3bid\xca" + struct.pack(">f", price) + b"\x01"
    if exchange is not None:  # [position, side, price, size, exchange]
        entry_head = b"\x95\xd2"
        tail += msgpack_str(exchange)
    entries = b"".join(entry_head + struct.pack(">i", first_position + i) + tail for i in range(rows))
    head = b"\x85" + msgpack_str("seq") + b"\xcf" + struct.pack(">Q", seq)
    head += msgpack_str("type") + msgpack_str("snapshot") + msgpack_str("symbol") + msgpack_str(SYMBOL)
    head += msgpack_str("bids") + b"\xdd" + struct.pack(">I", rows)
    return head + entries + msgpack_str("asks") + b"\x90"


def depth(seq, position, exchange="NSDQ"):
    return envelope(seq, "depth", symbol=SYMBOL, position=position, operation=0, side="ask",
                    price=11.0, size=5, exchange=exchange)


# ---- behaviours that load the client: each ends by proving the client still serves the
# connection (a pong to the relay's keep-alive) and returns True. On the LULD path (the window
# opens one beside the Level II connection) they only hold the connection.

def level_two_only(behaviour):
    async def serve(peer):
        await peer.read_request()
        if peer.path.endswith("/luld"):
            await peer.send_raw(peer.upgrade_reply(_key(peer.request)))
            await peer.hold()
            return None
        return await behaviour(peer)
    serve.__name__ = behaviour.__name__
    return serve


def _key(request):
    for line in request.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            return value.strip()
    raise PeerGone()


async def _subscribed(peer):
    """The upgrade (its request already read), then the client's subscribe frame."""
    await peer.send_raw(peer.upgrade_reply(_key(peer.request)))
    while True:
        opcode, payload = await peer.recv()
        if opcode == 0x1:
            return payload.decode()


@level_two_only
async def snapshots_at_fresh_positions(peer):
    await _subscribed(peer)
    for i in range(8):
        await peer.send_binary(snapshot_bytes(i + 1, 2000 + i * 1_000_000, 1_000_000))
    await peer.send_binary(depth(9, 1))
    return await peer.wait_pong(deadline=60)


@level_two_only
async def venues_at_one_price(peer):
    await _subscribed(peer)
    await peer.send_binary(snapshot_bytes(1, 0, 100_000, exchange="V"))
    return await peer.wait_pong(deadline=60)


@level_two_only
async def long_texts(peer):
    await _subscribed(peer)
    await peer.send_binary(envelope(1, "contract_info", symbol=SYMBOL, long_name="N" * 200_000,
                                    industry="I", category="C"))
    await peer.send_binary(envelope(2, "trade", symbol=SYMBOL, time="1" * 20_000, price=10.0, size=1,
                                    exchange="X" * 20_000))
    # A venue of 100 KB of two-byte characters: the cut must fall between characters.
    await peer.send_binary(depth(3, 1, exchange="é" * 50_000))
    await peer.send_binary(envelope(4, "depth_status", symbol=SYMBOL, message="S" * 100_000))
    return await peer.wait_pong()


@level_two_only
async def nested_text_frame(peer):
    await _subscribed(peer)
    await peer.send_text("[" * 15_900_000)
    await peer.send_binary(depth(1, 1))
    return await peer.wait_pong()


@level_two_only
async def deep_small_text_frame(peer):
    await _subscribed(peer)
    await peer.send_text('{"type":"Status","data":' + "[" * 100_000 + "]" * 100_000 + "}")
    await peer.send_binary(depth(1, 1))
    return await peer.wait_pong()


def luld_feed(connected, bands):
    """LULD: sends the bands the test appends to the list `bands`, in order, until it appends
    None; `connected` is set once the window's LULD feed has subscribed. A later LULD connection
    (the window may connect again) gets every band from the first, so that the page ends in the
    same state. The Level II connection gets a depth update a second, so that it is never silent."""
    async def serve(peer):
        await peer.read_request()
        await _subscribed(peer)
        if not peer.path.endswith("/luld"):
            seq = 0
            while not peer.relay.closing:
                seq += 1
                await peer.send_binary(depth(seq, 1))
                await asyncio.sleep(1)
            return None
        connected.set()
        sent = 0
        while not peer.relay.closing:
            while sent < len(bands):
                if bands[sent] is None:
                    await peer.hold()
                    return True
                await peer.send_text(json.dumps({"type": "Luld", "data": bands[sent]}))
                sent += 1
            await asyncio.sleep(0.05)
        return True
    return serve


# ---- the tap

def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


class Tap:
    """quandrel-tap at log level info, its log read as it comes."""

    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([TAP, SYMBOL, "--log-level", "info", *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def count(self, text):
        return sum(text in line for line in list(self.log))

    def sockets(self):
        return quandrel_test.fd_kinds(self.proc.pid).get("socket", 0)

    def interrupt(self):
        """SIGINT; the seconds until the tap has ended."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"SIGINT did not end the tap within {STOP_LIMIT_S} s\n{self.dump()}")
        return time.monotonic() - start

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.reader.join(5)
        self.proc.stderr.close()

    def dump(self):
        return "".join(self.log)


class QuicSim:
    """The relay simulator serving QUIC with one fault; its log goes to a file."""

    def __init__(self, certs, *fault, binary=None):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [binary or SIM, "--listen", "127.0.0.1:0", "--log-level", "info", "--quic", "127.0.0.1:0",
             "--cert", os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server-key.pem"), *fault],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "listening", line
        line = self.proc.stdout.readline().split()
        assert line[:2] == ["quic", "listening"], line
        self.quic = line[2]

    def log_count(self, text):
        self.log.seek(0)
        return self.log.read().count(text)

    def close(self):
        quandrel_test.stop_process(self.proc)
        self.proc.stdout.close()
        self.log.close()


def hung_up(result):
    """Whether a stalling behaviour's result says the client let go of its connection."""
    return result is True or isinstance(result, (PeerGone, asyncio.IncompleteReadError, ConnectionError))


# ---- the table: rows of the review's table of relay behaviours

# cost: about the seconds the case takes; cpu: the share of a core its processes keep busy, in
# hundredths (their CPU time over the wall time), for a test runner that shares the cores out.
Case = collections.namedtuple("Case", "name row cost cpu needs run params")

CASES = [
    # Stalls over WebSocket: (behaviour, stage in the WARN, seconds for the third attempt to stall)
    Case("upgrade_never_answered", 1, 31, 2, "tap", "stall", (never_answer, "upgrade", 1.0)),
    Case("upgrade_dribbled", 1, 33, 2, "tap", "stall", (dribble, "upgrade", 3.0)),
    Case("request_never_read", 1, 31, 2, "tap", "stall", (never_read, "upgrade", 1.0)),
    Case("ping_flood_nothing_read", 3, 40, 25, "tap", "stall", (ping_flood, "keep-alive reply", 3.0)),
    # QUIC: (simulator fault, the WARN's error text, the simulator's line for each attempt)
    Case("quic_auth_never_answered", 2, 28, 2, "tap sim", "quic",
         (["--silent-auth"], "no auth reply within 10s", "QUIC auth line left unanswered")),
    Case("quic_auth_refused", 6, 8, 2, "tap sim", "quic",
         (["--auth-reply", '{"ok":false,"error":"invalid api key"}'], "QUIC auth failed: invalid api key",
          "QUIC connection established")),
    # Bounds: (behaviour, check(stats, book) on the tap's last stats line and book)
    Case("book_rows_fresh_positions", 4, 6, 75, "tap", "bound",
         (snapshots_at_fresh_positions,
          lambda s, b: (s["book_rows"] == ROW_BOUND + 1 and len(b["bids"]) == ROW_BOUND
                        and s["bounds"]["book_rows"] == 8_000_000 - ROW_BOUND))),
    Case("book_rows_venues_at_one_price", 5, 2, 10, "tap", "bound",
         (venues_at_one_price,
          lambda s, b: (s["book_rows"] == ROW_BOUND and s["bounds"]["book_rows"] == 100_000 - ROW_BOUND))),
    Case("text_lengths", 8, 2, 5, "tap", "bound",
         (long_texts,
          lambda s, b: (s["bounds"]["text"] == 5 and s["company"] == 1 and s["trade"] == 1
                        and len(b["asks"][0][3].encode()) == TEXT_BOUND and b["asks"][0][3] == "é" * 128))),
    Case("json_size", 9, 2, 20, "tap", "bound",
         (nested_text_frame,
          lambda s, b: s["bounds"]["json_size"] == 1 and s["bounds"]["json_depth"] == 0 and s["depth"] == 2)),
    Case("json_depth", 9, 2, 5, "tap", "bound",
         (deep_small_text_frame,
          lambda s, b: s["bounds"]["json_depth"] == 1 and s["bounds"]["json_size"] == 0 and s["depth"] == 2)),
    # The window: (behaviour, the most ladder rows the page may show)
    Case("window_book_rows_fresh_positions", 4, 6, 70, "gui", "window",
         (snapshots_at_fresh_positions, VENUE_BOUND + 1)),
    Case("window_venues_at_one_price", 5, 3, 20, "gui", "window", (venues_at_one_price, VENUE_BOUND + 1)),
    # LULD bands in the window: (what, the band, the limits shown or None for none)
    Case("window_luld_bands", 7, 3, 15, "gui", "luld", ([
        ("an upper limit that is not a number",
         {"symbol": SYMBOL, "limit_up": "12.5", "limit_down": 9.5, "indicator": "A"}, None),
        ("another symbol's band", {"symbol": "OTHER", "limit_up": 31.25, "limit_down": 28.75}, None),
        ("a band of the session's symbol", {"symbol": SYMBOL, "limit_up": 20.5, "limit_down": 18.5}, [20.5, 18.5]),
    ],)),
]


class HostileTest(unittest.TestCase):
    """One test per row of CASES (test_<name>)."""

    # -- stalls: two rounds that each end with the WARN, then SIGINT once the third attempt has
    # had `settle` seconds to stall.
    def stalled_rounds(self, tap, warning, disconnected, attempts, settle):
        sockets = []
        for n in (1, 2):
            quandrel_test.wait_for(f"round {n} to end\n{tap.dump()}", lambda: tap.count(disconnected) >= n, 30)
            sockets.append(tap.sockets())
            self.assertEqual(tap.count(warning), n, tap.dump())
        self.assertEqual(sockets[0], sockets[1], "the second pause holds as many sockets as the first")
        quandrel_test.wait_for(f"a third attempt\n{tap.dump()}", lambda: attempts() >= 3, 15)
        time.sleep(settle)
        took = tap.interrupt()
        print(f"\n  SIGINT ended the tap in {took * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(took, STOP_LIMIT_S)

    def run_stall(self, behaviour, stage, settle):
        relay = HostileRelay(behaviour)
        tap = Tap("--remote", relay.url())
        try:
            self.stalled_rounds(tap, f"L2 WS {stage} timed out after 10s for {SYMBOL}",
                                f"L2 WS disconnected for {SYMBOL}, reconnecting in 5s...",
                                relay.attempts, settle)
            self.assertTrue(relay.settle(5), "the relay still holds a connection the tap left")
        finally:
            tap.close()
            relay.close()
        self.assertGreaterEqual(relay.attempts(), 3)
        self.assertEqual(len(relay.results), relay.attempts())
        self.assertTrue(all(hung_up(r) for r in relay.results),
                        f"every connection hung up by the tap: {relay.results}")
        # Only the flood answers the upgrade; then every attempt subscribes.
        self.assertEqual(tap.count("L2 WS connected, subscribed"),
                         relay.attempts() if behaviour is ping_flood else 0, tap.dump())

    def run_quic(self, fault, error, attempt_line):
        certs = tempfile.TemporaryDirectory()
        self.addCleanup(certs.cleanup)
        subprocess.run([os.path.join(SOURCE, "scripts", "make-test-certs"), certs.name], check=True,
                       timeout=60, capture_output=True)
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs.name, "ca.pem"))
        sim = QuicSim(certs.name, *fault)
        tap = Tap("--protocol", "quic", "--quic-url", f"quic://{sim.quic}", env=env)
        try:
            self.stalled_rounds(tap, f"L2 QUIC connection error for {SYMBOL}: {error}",
                                f"L2 QUIC disconnected for {SYMBOL}, reconnecting in 3s...",
                                lambda: sim.log_count(attempt_line), 1.0)
        finally:
            tap.close()
            sim.close()
        self.assertEqual(tap.count("authenticated and subscribed"), 0, tap.dump())

    # -- bounds in the tap
    def run_bound(self, behaviour, check):
        relay = HostileRelay(behaviour)
        tap = subprocess.Popen([TAP, SYMBOL, "--remote", relay.url(), "--stats", "--dump-book",
                                "--log-level", "warn"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(relay.done.wait(120), "the relay's script did not finish")
            self.assertIs(relay.results[0], True, f"the client stopped serving: {relay.results[0]!r}")
            time.sleep(1.5)  # one more stats tick after the last envelope was handled
            rss = peak_rss_mb(tap.pid)
            tap.send_signal(signal.SIGINT)
            out, err = tap.communicate(timeout=10)
        finally:
            if tap.poll() is None:
                tap.kill()
                tap.communicate()
            relay.close()
        self.assertEqual(tap.returncode, 0, err)
        lines = [json.loads(line) for line in out.splitlines()]
        stats, book = lines[-2], lines[-1]
        print(f"\n  peak RSS {rss:.0f} MB, stats {json.dumps(stats)}", file=sys.stderr)
        self.assertTrue(check(stats, book), json.dumps(stats))
        self.assertEqual(relay.connections, 1, "the client reconnected")
        warns = [line for line in err.splitlines() if "bound" in line or "side is full" in line]
        self.assertLessEqual(len(warns), 2, err[-2000:])  # one per bound hit on the connection

    # -- the window
    def start_window(self, relay, *args):
        display = quandrel_test.Display()
        self.addCleanup(display.stop)
        quandrel_test.BINARY = GUI
        program = quandrel_test.Program(["--remote", relay.url(), "--luld-ws-url", relay.url("/api/ws/luld"),
                                         *args, SYMBOL])
        self.addCleanup(program.stop)
        return program

    def run_window(self, behaviour, most_rows):
        served = []

        async def then_hold(peer):  # the page keeps what it was sent while the test reads it
            result = await behaviour(peer)
            if result is not None:
                served.append(result)
                await peer.hold()
            return result

        relay = HostileRelay(then_hold)
        self.addCleanup(relay.close)
        program = self.start_window(relay)
        web_mb, script_s = [], []

        def sample():
            web = [s["rss_kb"] / 1024 for s in quandrel_test.tree_status(program.proc.pid).values()
                   if s["name"].startswith("WebKitWebProc")]
            web_mb.append(max(web, default=0))
            start = time.monotonic()
            answer = program.script("return 6 * 7;")
            script_s.append(time.monotonic() - start)
            self.assertEqual(answer, 42)

        deadline = time.monotonic() + 120
        while not served and time.monotonic() < deadline:
            sample()
            time.sleep(0.25)
        for _ in range(8):  # the page's work after the last envelope
            sample()
            time.sleep(0.25)
        sizes = quandrel_test.page_sizes(program)
        more = program.script("return Array.from(document.querySelectorAll('#book-body td'))"
                              ".map(td => td.textContent).filter(t => /more/.test(t));")
        print(f"\n  web process at most {max(web_mb):.0f} MB, a script answered in at most "
              f"{max(script_s) * 1000:.0f} ms; page {sizes}, {more}", file=sys.stderr)
        self.assertEqual(served, [True], f"the window stopped serving: {relay.results!r}")
        self.assertEqual(relay.paths.count("/api/ws/l2"), 1, f"the window reconnected: {relay.paths}")
        self.assertLessEqual(max(web_mb), WEB_PROCESS_LIMIT_MB)
        self.assertLess(max(script_s), SCRIPT_LIMIT_S)
        if most_rows is not None:
            self.assertLessEqual(sizes["ladder_rows"], most_rows)
            self.assertEqual(more, [f"+{ROW_BOUND - VENUE_BOUND} more"], more)
            # The cut venues are a hit of the venues bound: one warning on the connection.
            warned = program.output().count("Relay data beyond the venues bound (50) for ")
            self.assertEqual(warned, 1, program.output()[-4000:])

    def run_luld(self, cases):
        connected, bands = threading.Event(), []
        relay = HostileRelay(luld_feed(connected, bands))
        self.addCleanup(relay.close)
        self.addCleanup(bands.append, None)
        program = self.start_window(relay, "--luld-enabled")
        self.assertTrue(connected.wait(20), "the window's LULD feed did not connect")
        shown = ("return [document.getElementById('luld-up').textContent,"
                 " document.getElementById('luld-down').textContent];")
        for name, band, expected in cases:
            with self.subTest(name):
                bands.append(band)
                if expected is None:
                    time.sleep(1.0)  # the band has reached the page
                    self.assertEqual(program.script(shown), ["--", "--"], f"{name} is shown")
                else:
                    got = quandrel_test.wait_for(
                        f"{name} (connections: {relay.paths})",
                        lambda: (lambda t: t if t != ["--", "--"] else None)(program.script(shown)), timeout=10)
                    self.assertEqual([float(t) for t in got], expected)


def _make_test(case):
    def test(self):
        getattr(self, "run_" + case.run)(*case.params)
    test.__doc__ = f"row {case.row}: {case.name.replace('_', ' ')}"
    return test


for _case in CASES:
    setattr(HostileTest, "test_" + _case.name, _make_test(_case))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir")
    parser.add_argument("--source", default=os.path.join(HERE, "..", ".."))
    parser.add_argument("--case", action="append", default=[])
    parser.add_argument("--list", action="store_true")
    args, rest = parser.parse_known_args()
    if args.list:
        for c in CASES:
            print(c.name, c.row, c.cost, c.cpu, ",".join(c.needs.split()))
        sys.exit(0)
    bins = quandrel_test.bin_dir(args.bin_dir)
    TAP, SIM, GUI = (os.path.join(bins, n) for n in ("quandrel-tap", "quandrel-relay-sim", "quandrel-gui"))
    SOURCE = os.path.abspath(args.source)
    names = [f"HostileTest.test_{c}" for c in args.case]
    unittest.main(argv=[sys.argv[0], "-v", *rest, *names])
