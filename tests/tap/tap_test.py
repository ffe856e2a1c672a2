#!/usr/bin/python3
"""quandrel-tap against the relay simulator.

An independent reader (python3-websockets + python3-msgpack) takes the same feed from the same
simulator (one market per connection, so every connection gets the same envelopes) and turns it
into the records the tap must print, by the feed client's dispatch rules. The tap's output must
be exactly that list, in that order, across all four kinds.

    tap_test.py TAP SIM [unittest arguments]
"""
import asyncio
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time
import unittest

import msgpack
import websockets

TAP = SIM = None
SYMBOL = "QTAP"


class Sim:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SIM, "--listen", "127.0.0.1:0", "--log-level", "warn", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "listening", line
        self.address = line[1]

    def url(self, query=""):
        return f"ws://{self.address}/api/ws/l2{query}"

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def expected_records(url):
    """Reads one connection until the simulator's book dump text; returns (records, dump)."""
    async def run():
        records = [{"kind": "clear"}]
        async with websockets.connect(url, compression=None, max_size=None) as ws:
            await ws.send(json.dumps({"action": "subscribe", "symbol": SYMBOL}, separators=(",", ":")))
            async for frame in ws:
                if isinstance(frame, str):
                    m = json.loads(frame)
                    if m.get("type") == "BookDump":
                        return records, m
                    if m.get("type") == "Ping":
                        await ws.send('{"action":"pong"}')
                    continue
                e = msgpack.unpackb(frame, raw=False)
                kind = e["type"]
                if kind == "depth":
                    op = e["operation"]
                    records.append({"kind": "depth", "position": e["position"],
                                    "side": "bid" if e["side"] == "bid" else "ask",
                                    "operation": 0 if op == 0 else 2 if op == 2 else 1,
                                    "price": e["price"], "size": e["size"], "exchange": e.get("exchange", "")})
                elif kind == "trade":
                    records.append({"kind": "trade", "time": e["time"], "price": e["price"], "size": e["size"],
                                    "exchange": e.get("exchange", "")})
                elif kind == "rt_volume":
                    records.append({"kind": "rt_volume", "total_volume": e["total_volume"], "vwap": e["vwap"]})
                elif kind == "contract_info":
                    records.append({"kind": "company", "long_name": e["long_name"], "industry": e["industry"],
                                    "category": e["category"]})
                elif kind == "snapshot":
                    for entry in e["bids"] + e["asks"]:
                        if isinstance(entry, dict):
                            p, s, pr, sz, ex = (entry["position"], entry["side"], entry["price"], entry["size"],
                                                entry.get("exchange", ""))
                        else:
                            p, s, pr, sz = entry[:4]
                            ex = entry[4] if len(entry) > 4 else ""
                        records.append({"kind": "depth", "position": p, "side": "bid" if s == "bid" else "ask",
                                        "operation": 0, "price": pr, "size": sz, "exchange": ex})
        raise AssertionError("connection ended before the book dump")
    return asyncio.run(run())


def apply(book, r):
    """The program's book rules: insert/update store the row, delete or size 0 removes it."""
    if r["kind"] == "clear":
        book.clear()
        return
    key = (r["side"], r["position"])
    if r["operation"] == 2 or r["size"] == 0:
        book.pop(key, None)
    else:
        book[key] = [r["position"], r["price"], r["size"], r["exchange"]]


def dump_of(book):
    rows = lambda side: [v for k, v in sorted(book.items()) if k[0] == side]
    return {"bids": rows("bid"), "asks": rows("ask")}


def run_tap(*args, timeout=60):
    p = subprocess.run([TAP, *args], capture_output=True, text=True, timeout=timeout)
    return p.returncode, [json.loads(l) for l in p.stdout.splitlines()], p.stderr


class PrintTest(unittest.TestCase):
    def test_prints_every_record_in_relay_order(self):
        sim = Sim("--count", "400", "--rate", "20000", "--seed", "7")
        try:
            want, dump = expected_records(sim.url())
            rc, got, err = run_tap(SYMBOL, "--remote", sim.url(), "--exit-after-idle", "1")
        finally:
            sim.close()
        self.assertEqual(rc, 0, err)
        self.assertGreater(len({r["kind"] for r in want}), 3, "the feed should mix the record kinds")
        self.assertEqual(got, want)
        # Members in the documented order, too.
        self.assertEqual(list(got[-1].keys())[0], "kind")
        self.assertNotIn("seq gap", err)

    def test_gaps_and_garbage_reach_the_log_not_the_output(self):
        sim = Sim("--count", "200", "--rate", "20000", "--gap-every", "50", "--garbage-every", "40")
        try:
            rc, got, err = run_tap(SYMBOL, "--remote", sim.url(), "--exit-after-idle", "1", "--log-level", "debug")
        finally:
            sim.close()
        self.assertEqual(rc, 0, err)
        self.assertIn("L2 seq gap: 1 messages missed", err)
        self.assertIn("Failed to decode msgpack L2 message: ", err)
        self.assertEqual(got[0], {"kind": "clear"})


class StatsTest(unittest.TestCase):
    def test_counts_and_book_match_the_relay(self):
        sim = Sim("--count", "5000", "--firehose", "--seed", "3")
        try:
            want, dump = expected_records(sim.url())
            rc, got, err = run_tap(SYMBOL, "--remote", sim.url(), "--stats", "--dump-book", "--exit-after-idle", "1")
        finally:
            sim.close()
        self.assertEqual(rc, 0, err)
        *_, final, book = got
        kinds = [r["kind"] for r in want]
        depth = kinds.count("depth") + kinds.count("clear")
        self.assertEqual(final["records"], len(want))
        self.assertEqual((final["depth"], final["trade"], final["rt_volume"], final["company"]),
                         (depth, kinds.count("trade"), kinds.count("rt_volume"), kinds.count("company")))
        self.assertEqual(final["book_updates"], depth - 1)
        # The book the records make, by the program's book rules (the simulator's own dump is
        # not used: it describes the simulator's model, not what it sent).
        expected_book = {}
        for r in want:
            if r["kind"] in ("depth", "clear"):
                apply(expected_book, r)
        self.assertEqual(book, dump_of(expected_book))
        self.assertEqual(final["book_rows"], len(expected_book))
        self.assertGreaterEqual(final["span_seconds"], 0.0)
        self.assertEqual(list(final.keys())[:7],
                         ["records", "depth", "trade", "rt_volume", "company", "book_rows", "span_seconds"])


class AlertTest(unittest.TestCase):
    """--alert: each alert line follows the record that fired it, as a model of the rules computed
    from the printed records themselves says."""

    def test_alerts_fire_after_the_records_that_cross_their_levels(self):
        sim = Sim("--count", "600", "--rate", "20000", "--seed", "7")
        try:
            want, _ = expected_records(sim.url())
            trades = [r for r in want if r["kind"] == "trade"]
            self.assertGreater(len(trades), 5)
            level = sorted(t["price"] for t in trades)[len(trades) // 2]
            big = sorted(t["size"] for t in trades)[-3]
            # A bid level the book reaches some time after its first best bid.
            book, bids = {}, []
            for r in want:
                if r["kind"] in ("clear", "depth"):
                    apply(book, r)
                    bids.append(max((v[1] for k, v in book.items() if k[0] == "bid"), default=None))
            bid_level = max(b for b in bids if b is not None)
            rc, got, err = run_tap(SYMBOL, "--remote", sim.url(), "--exit-after-idle", "1",
                                   "--alert", f"last>={level}", "--alert", f"print>={big},repeat",
                                   "--alert", f"bid>={bid_level}")
        finally:
            sim.close()
        self.assertEqual(rc, 0, err)
        records = [r for r in got if r["kind"] != "alert"]
        self.assertEqual(records, want)

        expected, book, last_fired = [], {}, False
        for r in want:
            expected.append(r)
            if r["kind"] == "trade":
                if not last_fired and r["price"] >= level:
                    last_fired = True
                    expected.append(("1", "last", r["price"]))
                if r["size"] >= big:
                    expected.append(("2", "print", r["size"]))
            elif r["kind"] in ("clear", "depth"):
                apply(book, r)
                best = max((v[1] for k, v in book.items() if k[0] == "bid"), default=None)
                if best is not None and best >= bid_level and not any(
                        isinstance(e, tuple) and e[0] == "3" for e in expected):
                    expected.append(("3", "bid", best))
        shown = [r if r["kind"] != "alert" else (r["id"], r["when"], r["value"]) for r in got]
        self.assertEqual(shown, expected)
        fired = [r for r in got if r["kind"] == "alert"]
        self.assertEqual(fired[0]["symbol"], SYMBOL)
        self.assertTrue(any(r["what"].startswith("print of ") for r in fired), fired)

    def test_a_malformed_alert_is_refused_before_connecting(self):
        for expr, says in (("last>=abc", "the value must be a number"), ("last=5", "expected <when><op><value>"), ("last>5", "operator"),
                           ("bid<=-1", "price must be a number above 0"),
                           ("print>=10,repeat=3", "repeat must be true or false"),
                           ("luld~1", "no LULD feed")):
            p = subprocess.run([TAP, SYMBOL, "--remote", "ws://127.0.0.1:9/api/ws/l2", "--alert", expr],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 2, (expr, p.stderr))
            self.assertIn(says, p.stderr, expr)
            self.assertEqual(p.stdout, "")


class StopTest(unittest.TestCase):
    def test_signal_closes_the_connection_and_exits_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                sim = Sim("--rate", "500")
                try:
                    tap = subprocess.Popen([TAP, SYMBOL, "--remote", sim.url()], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                    first = tap.stdout.readline()
                    self.assertEqual(json.loads(first), {"kind": "clear"})
                    tap.send_signal(sig)
                    out, err = tap.communicate(timeout=10)
                finally:
                    sim.close()
                self.assertEqual(tap.returncode, 0, err)
                self.assertIn(f"L2 WS task: shutdown signal for {SYMBOL}, closing", err)


class ApiKeyTest(unittest.TestCase):
    KEY = "k&y =+%/é"

    def test_key_reaches_the_relay_and_never_the_log(self):
        sim = Sim("--api-key", self.KEY, "--count", "50", "--rate", "20000")
        try:
            rc, got, err = run_tap(SYMBOL, "--remote", sim.url("?v=1"), "--api-key", self.KEY,
                                   "--exit-after-idle", "1", "--log-level", "debug")
            self.assertEqual(rc, 0, err)
            self.assertGreater(len(got), 10)
            self.assertNotIn("k&y", err)

            tap = subprocess.Popen([TAP, SYMBOL, "--remote", sim.url("?v=1"), "--api-key", "wrong key"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 20
            line = ""
            while time.monotonic() < deadline and "connect failed" not in line:
                line = tap.stderr.readline()
            tap.send_signal(signal.SIGTERM)
            out, rest = tap.communicate(timeout=10)
        finally:
            sim.close()
        self.assertIn(f"L2 WS connect failed ({sim.url('?v=1&api_key=***')}): ", line)
        self.assertEqual(tap.returncode, 0)
        self.assertEqual(out, "")
        for text in (line, rest):
            self.assertNotIn("wrong", text)


def cpu_seconds(pid):
    """User plus system time of a running process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def unused_udp_port_below_ephemeral():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for port in random.sample(range(max(1024, low - 8192), low), 64):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError("no unused UDP port below the ephemeral range")


class QuicUnreachableTest(unittest.TestCase):
    def test_idle_until_the_handshake_times_out_then_retries(self):
        # A UDP port nobody listens on: every packet the tap sends is answered with an ICMP
        # port-unreachable. It lies below the ephemeral range, so that no simulator another test
        # starts meanwhile (they all bind port 0) can take it during the 30 s.
        port = unused_udp_port_below_ephemeral()
        started = time.monotonic()
        tap = subprocess.Popen([TAP, SYMBOL, "--protocol", "quic", "--quic-url", f"quic://127.0.0.1:{port}"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        try:
            error_at = None
            deadline = started + 60
            while time.monotonic() < deadline:
                line = tap.stderr.readline()
                if not line:
                    break
                lines.append(line)
                if error_at is None and f"L2 QUIC connection error for {SYMBOL}: " in line:
                    error_at = time.monotonic()
                if f"L2 QUIC disconnected for {SYMBOL}, reconnecting in 3s..." in line:
                    break
            cpu = cpu_seconds(tap.pid)
        finally:
            tap.send_signal(signal.SIGTERM)
            out, rest = tap.communicate(timeout=10)
        log = "".join(lines) + rest
        # Waiting is idle: well under a second of CPU in those 30 s (a spinning reader burns most of them).
        self.assertLess(cpu, 0.5, f"{cpu:.2f} s of CPU in {time.monotonic() - started:.1f} s")
        self.assertIsNotNone(error_at, log)
        # The refusals do not end the attempt: the 30-second bound on the handshake does (the
        # transport names it the idle or the handshake timeout, both 30 s).
        self.assertRegex(log, f"L2 QUIC connection error for {SYMBOL}: (handshake )?timed out\n")
        self.assertGreater(error_at - started, 25, log)
        self.assertIn(f"L2 QUIC disconnected for {SYMBOL}, reconnecting in 3s...", log)
        self.assertEqual(tap.returncode, 0, log)
        self.assertEqual(out, "")


if __name__ == "__main__":
    os.environ["NO_COLOR"] = "1"
    TAP, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
